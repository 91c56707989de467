#include "pkg/base/log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "pkg/base/file.h"
#include "pkg/base/own_file.h"
#include "pkg/base/text.h"

namespace qm::base {
namespace {

Error NotRegular(const std::string& path, mode_t mode) {
  return Errorf("{} is not a regular file ({})", Quote(path), FileTypeName(mode));
}

// Opens the file the daemon may append to at path, or says why not. The
// look-up first keeps a FIFO or device from being opened at all; the flags
// keep a link swapped in meanwhile from being followed and a FIFO from
// blocking, and the descriptor is checked once more.
Result<std::pair<UniqueFd, uint64_t>> OpenRegular(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Fail(NotRegular(path, st.st_mode));
  }
  auto fd = OpenFile(
      path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (!fd) {
    if (fd.error().As<Errno>() && fd.error().As<Errno>()->value == ELOOP) {
      return Fail(NotRegular(path, S_IFLNK));
    }
    return Fail(fd.error());
  }
  if (::fstat(fd->Get(), &st) != 0) return Fail(PathError("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path, st.st_mode));
  // Another user could read what is appended, or the lines would land in
  // a file of the player's under another name.
  if (auto own = CheckOwnEntry(st, Quote(path)); !own) return Fail(own.error());
  return std::pair(std::move(*fd), static_cast<uint64_t>(st.st_size));
}

// Standard error only: the file is what failed.
void WriteStderr(std::string_view message) {
  char stamp[32] = "";
  const time_t now = ::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local)) ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  const std::string line = std::string(stamp) + std::string(message) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

LogFile::LogFile(std::string path, UniqueFd fd, uint64_t size, uint64_t rotate_at)
    : path_(std::move(path)), fd_(std::move(fd)), size_(size), rotate_at_(rotate_at) {}

Result<std::unique_ptr<LogFile>> LogFile::Open(const std::string& path, uint64_t rotate_at) {
  auto opened = OpenRegular(path);
  if (!opened) return Fail(opened.error());
  return std::unique_ptr<LogFile>(
      new LogFile(path, std::move(opened->first), opened->second, rotate_at));
}

void LogFile::Report(const Error& err) {
  if (reported_) return;
  reported_ = true;
  WriteStderr(
      fmt::format("[daemon] warn: daemon log {}: {} — its entries go to standard error only",
                  Quote(path_), err.message()));
}

void LogFile::Rotate() {
  const std::string old = path_ + ".1";
  if (::rename(path_.c_str(), old.c_str()) != 0) {
    Report(Errorf("rotate to {}: {}", Quote(old), StrError(errno)));
    size_ = 0;  // go on in this file; the next try comes a whole limit later
    return;
  }
  auto opened = OpenRegular(path_);
  if (!opened) {
    fd_ = UniqueFd();
    Report(opened.error());
    return;
  }
  fd_ = std::move(opened->first);
  size_ = opened->second;
}

void LogFile::Append(std::string_view entry) {
  if (!fd_.Valid()) return;
  if (size_ > 0 && size_ + entry.size() > rotate_at_) {
    Rotate();
    if (!fd_.Valid()) return;
  }
  while (!entry.empty()) {
    const ssize_t n = ::write(fd_.Get(), entry.data(), entry.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Report(PathError("write", path_, n < 0 ? errno : ENOSPC));
      return;
    }
    size_ += static_cast<uint64_t>(n);
    entry.remove_prefix(static_cast<size_t>(n));
  }
  reported_ = false;
}

}  // namespace qm::base
