/*
 * Reads a directory to its end, giving each entry a kind, then closes it and sorts by name. The
 * kind comes from the directory entry itself where the file system supplies it, and from fstatat
 * otherwise. A read that fails part way returns an error, not a partial list.
 */
#include "pkg/platform/read_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/base/os_error.h"

namespace qm::platform {
namespace {

FileKind KindOfType(int dir_fd, const char* name, unsigned char type) {
  switch (type) {
    case DT_REG:
      return FileKind::kRegular;
    case DT_DIR:
      return FileKind::kDirectory;
    case DT_LNK:
      return FileKind::kSymlink;
    case DT_UNKNOWN:
      break;  // some file systems leave the type to a stat
    default:
      return FileKind::kOther;
  }
  struct stat st;
  // An entry that has gone since it was listed becomes kOther and does not fail the listing.
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return FileKind::kOther;
  if (S_ISREG(st.st_mode)) return FileKind::kRegular;
  if (S_ISDIR(st.st_mode)) return FileKind::kDirectory;
  if (S_ISLNK(st.st_mode)) return FileKind::kSymlink;
  return FileKind::kOther;
}

}  // namespace

base::Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::PathError("open", dir, errno));
  std::vector<DirEntry> entries;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared each round because fstatat in KindOfType may have set it.
    errno = 0;
    struct dirent* ent = readdir(d);
    if (ent == nullptr) break;
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    entries.push_back(DirEntry{ent->d_name, KindOfType(dirfd(d), ent->d_name, ent->d_type)});
  }
  // Saved first, because closedir may change errno.
  int err = errno;
  closedir(d);
  if (err != 0) return base::Fail(base::PathError("read", dir, err));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace qm::platform
