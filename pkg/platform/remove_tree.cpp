#include "pkg/platform/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "pkg/base/os_error.h"
#include "pkg/base/path.h"

namespace qm::platform {
namespace {

using First = std::optional<base::Error>;

void Note(First& first, const char* op, const std::string& path, int errnum) {
  const base::Error err = base::PathError(op, path, errnum);
  if (!first && !base::IsNotExist(err)) first = err;
}

// Whether the folder open at fd is the root of a mount (a bind mount of a
// folder elsewhere included), which is not ours to empty.
bool IsMountRoot(int fd, dev_t parent_dev) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0) {
    return false;
  }
  if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  return makedev(stx.stx_dev_major, stx.stx_dev_minor) != parent_dev;
}

void RemoveAt(int parent_fd, dev_t parent_dev, const std::string& name, const std::string& path,
              First& first);

// Removes every entry of the folder fd (which it takes and closes).
void RemoveEntries(int fd, const std::string& path, First& first) {
  struct stat st {};
  DIR* dir = ::fstat(fd, &st) == 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    Note(first, "fdopendir", path, errno);
    ::close(fd);
    return;
  }
  std::vector<std::string> children;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view child = e->d_name;
    if (child != "." && child != "..") children.emplace_back(child);
  }
  for (const auto& child : children) {
    RemoveAt(::dirfd(dir), st.st_dev, child, path + "/" + child, first);
  }
  ::closedir(dir);
}

// Removes name inside the directory parent_fd; path names it in errors.
void RemoveAt(int parent_fd, dev_t parent_dev, const std::string& name, const std::string& path,
              First& first) {
  // O_NOFOLLOW: a link (even one to a directory) fails here and is unlinked below.
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0) Note(first, "unlinkat", path, errno);
    return;
  }
  if (IsMountRoot(fd, parent_dev)) {
    ::close(fd);
  } else {
    RemoveEntries(fd, path, first);
  }
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) Note(first, "unlinkat", path, errno);
}

}  // namespace

base::Result<void> RemoveTree(const std::string& path) {
  const std::string clean = base::PathClean(path);
  const std::string parent = base::PathDir(clean);
  const std::string name = clean.substr(clean.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") {
    return base::Fail(base::PathError("unlinkat", clean, EINVAL));
  }
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) {
    const base::Error err = base::PathError("open", parent, errno);
    if (base::IsNotExist(err)) return {};
    return base::Fail(err);
  }
  First first;
  struct stat st {};
  if (::fstat(parent_fd, &st) != 0) {
    Note(first, "fstat", parent, errno);
  } else {
    RemoveAt(parent_fd, st.st_dev, name, clean, first);
  }
  ::close(parent_fd);
  if (first) return base::Fail(*first);
  return {};
}

base::Result<void> RemoveTreeAt(int dir_fd, const std::string& path) {
  // A descriptor of our own that can be read, whatever dir_fd was opened with.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  First first;
  RemoveEntries(fd, path, first);
  if (first) return base::Fail(*first);
  return {};
}

}  // namespace qm::platform
