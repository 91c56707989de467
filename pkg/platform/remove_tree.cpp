#include "pkg/platform/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "pkg/base/os_error.h"
#include "pkg/base/path.h"

namespace qm::platform {
namespace {

// Removes name inside the directory parent_fd; path names it in errors.
void RemoveAt(int parent_fd, const std::string& name, const std::string& path,
              std::optional<base::Error>& first) {
  auto note = [&](const char* op, int errnum) {
    const base::Error err = base::PathError(op, path, errnum);
    if (!first && !base::IsNotExist(err)) first = err;
  };
  // O_NOFOLLOW: a link (even one to a directory) fails here and is unlinked below.
  const int fd = openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (unlinkat(parent_fd, name.c_str(), 0) != 0) note("unlinkat", errno);
    return;
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    note("fdopendir", errno);
    close(fd);
    return;
  }
  std::vector<std::string> children;
  while (dirent* e = readdir(dir)) {
    const std::string_view child = e->d_name;
    if (child != "." && child != "..") children.emplace_back(child);
  }
  for (const auto& child : children) RemoveAt(dirfd(dir), child, path + "/" + child, first);
  closedir(dir);
  if (unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) note("unlinkat", errno);
}

}  // namespace

base::Result<void> RemoveTree(const std::string& path) {
  const std::string clean = base::PathClean(path);
  const std::string parent = base::PathDir(clean);
  const std::string name = clean.substr(clean.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") {
    return base::Fail(base::PathError("unlinkat", clean, EINVAL));
  }
  const int parent_fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) {
    const base::Error err = base::PathError("open", parent, errno);
    if (base::IsNotExist(err)) return {};
    return base::Fail(err);
  }
  std::optional<base::Error> first;
  RemoveAt(parent_fd, name, clean, first);
  close(parent_fd);
  if (first) return base::Fail(*first);
  return {};
}

}  // namespace qm::platform
