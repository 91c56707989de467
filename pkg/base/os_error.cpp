#include "pkg/base/os_error.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <unistd.h>

#include <utility>

namespace qm::base {

std::string StrError(int errnum) {
  char buf[256];
  return ::strerror_r(errnum, buf, sizeof buf);  // GNU form: returns the text
}

Error PathError(std::string_view op, const std::string& path, int errnum) {
  return Error::WithDetail(fmt::format("{} {}: {}", op, path, StrError(errnum)), Errno{errnum});
}

bool IsNotExist(const Error& err) {
  // As() finds only the nearest Errno; a join may hold a missing path beside
  // other failures, so every error of the tree is asked.
  if (const Errno* code = err.As<Errno>(); code != nullptr && code->value == ENOENT) return true;
  if (const Error* cause = err.cause(); cause != nullptr && IsNotExist(*cause)) return true;
  for (const Error& joined : err.joined()) {
    if (IsNotExist(joined)) return true;
  }
  return false;
}

UniqueFd::UniqueFd(UniqueFd&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

int UniqueFd::Release() { return std::exchange(fd_, -1); }

void UniqueFd::Reset() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<void> UniqueFd::Close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  // Not retried on EINTR: the descriptor is gone already, and a retry could
  // close one another task has just been given.
  if (::close(fd) != 0) {
    return Fail(PathError("close", name_.empty() ? fmt::format("fd {}", fd) : name_, errno));
  }
  return {};
}

Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return UniqueFd(fd, path);
}

}  // namespace qm::base
