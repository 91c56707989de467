// File identity and attributes: whether two opened files are the same file,
// and a file's size, modification time and kind.
//
// On Linux "the same file" is the same device and inode number. Inode numbers
// are reused: a file deleted and created again often gets its old number back
// at once (ext4 does this routinely). So an identity also carries the inode's
// generation number (FS_IOC_GETVERSION, which ext2/3/4 and a few others
// change on every reuse) and the file's birth time, each where the file system
// keeps one. Where a file system has neither, a re-created file that got the
// old inode number reads as the same file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace qm::platform {

enum class FileKind { kRegular, kDirectory, kSymlink, kOther };

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  std::optional<uint32_t> generation;  // only from StatFile, where supported
  std::optional<int64_t> birth_ns;     // nanoseconds since the epoch, where kept
};

// True when a and b name the same file. A part known on only one side
// (generation, birth time) is not compared.
bool SameFile(const FileIdentity& a, const FileIdentity& b);

struct FileInfo {
  FileIdentity identity;
  int64_t size = 0;
  std::chrono::system_clock::time_point mod_time;  // nanosecond precision
  FileKind kind = FileKind::kOther;

  bool IsRegular() const { return kind == FileKind::kRegular; }
  bool IsDir() const { return kind == FileKind::kDirectory; }
};

// Attributes of the open file fd, with its generation where the file system
// has one. path only names the file in errors ("stat <path>: <reason>").
base::Result<FileInfo> StatFile(int fd, const std::string& path);

// Attributes of the file at path, following symbolic links, without the
// generation (reading it needs an open file). Fails with a base::PathError
// ("stat <path>: <reason>"); base::IsNotExist holds for a missing path.
base::Result<FileInfo> StatPath(const std::string& path);

// As StatPath, but a symbolic link is described itself (kind kSymlink).
base::Result<FileInfo> LstatPath(const std::string& path);

// The files behind this process's standard output and standard error, for
// each that is a regular file (a redirection to a file): the daemon's own
// log output. Empty when both go to terminals, pipes or nowhere.
std::vector<FileIdentity> StandardOutputFiles();

}  // namespace qm::platform
