/*
 * Turns errno values into errors that read well yet keep the number as a detail, so callers can
 * test the code instead of the text.
 */
#include "pkg/platform/os_error.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace qm::platform {

base::Error OsError(std::string_view op, std::string_view path, int code) {
  std::string subject(op);
  if (!op.empty() && !path.empty()) subject += ' ';
  subject += path;
  std::string reason = std::strerror(code);
  return base::Error::WithDetail(subject.empty() ? reason : fmt::format("{}: {}", subject, reason),
                                 base::Errno{code});
}

int OsErrorCodeOf(const base::Error& err) {
  const base::Errno* detail = err.As<base::Errno>();
  return detail ? detail->value : 0;
}

// Other codes, ENOTDIR included, give false, as does an error without an errno.
bool IsNotExist(const base::Error& err) { return OsErrorCodeOf(err) == ENOENT; }

}  // namespace qm::platform
