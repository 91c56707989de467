/*
 * Turns statx results into file attributes and identities, and decides whether two identities name
 * one file. StatFile, StatPath and LstatPath differ in the descriptor, path and flags they hand to
 * StatAt, whose result FromStatx converts; StatFile then adds the inode generation through an
 * ioctl. SameFile compares what was gathered, while StandardOutputFiles uses plain fstat and fills
 * in device and inode alone.
 */
#include "pkg/platform/file_identity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/os_error.h"

namespace qm::platform {
namespace {

FileKind KindOf(uint32_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISLNK(mode)) return FileKind::kSymlink;
  return FileKind::kOther;
}

int64_t ToNanos(const struct statx_timestamp& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileInfo FromStatx(const struct statx& sx) {
  FileInfo info;
  info.identity.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  info.identity.inode = sx.stx_ino;
  // The kernel leaves this mask bit clear where it has no birth time; without the check a zero
  // would pass for a real birth at the epoch.
  if (sx.stx_mask & STATX_BTIME) info.identity.birth_ns = ToNanos(sx.stx_btime);
  info.size = static_cast<int64_t>(sx.stx_size);
  info.mod_time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ToNanos(sx.stx_mtime))));
  info.kind = KindOf(sx.stx_mode);
  return info;
}

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

base::Result<FileInfo> StatAt(int dirfd, const char* path, int flags, const std::string& name) {
  struct statx sx {};
  if (statx(dirfd, path, flags, kStatxMask, &sx) != 0)
    return base::Fail(base::PathError("stat", name, errno));
  return FromStatx(sx);
}

}  // namespace

// Not transitive, so unfit as the equality of a hash or set: generations 7 and 8 differ, yet each
// matches an identity that has none.
bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  if (a.device != b.device || a.inode != b.inode) return false;
  if (a.generation && b.generation && *a.generation != *b.generation) return false;
  if (a.birth_ns && b.birth_ns && *a.birth_ns != *b.birth_ns) return false;
  return true;
}

base::Result<FileInfo> StatFile(int fd, const std::string& path) {
  // An empty path with AT_EMPTY_PATH describes fd itself, so a rename after the open changes
  // nothing.
  auto info = StatAt(fd, "", AT_EMPTY_PATH, path);
  if (!info) return info;
  // ENOTTY/EOPNOTSUPP: the file system keeps no generation; identity then
  // rests on device, inode and birth time.
  unsigned int generation = 0;
  if (ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) info->identity.generation = generation;
  return info;
}

base::Result<FileInfo> StatPath(const std::string& path) {
  return StatAt(AT_FDCWD, path.c_str(), 0, path);
}

base::Result<FileInfo> LstatPath(const std::string& path) {
  return StatAt(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, path);
}

std::vector<FileIdentity> StandardOutputFiles() {
  std::vector<FileIdentity> files;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st {};
    // A closed descriptor fails fstat and is skipped; two descriptors on one file yield two
    // entries.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    files.push_back(id);
  }
  return files;
}

}  // namespace qm::platform
