/*
 * Reads and raises the soft RLIMIT_NOFILE limit, reporting a failed read as 0.
 */
#include "pkg/base/open_files.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace qm::base {
namespace {

size_t AsSize(rlim_t limit) {
  return limit == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(limit);
}

}  // namespace

size_t OpenFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  return AsSize(files.rlim_cur);
}

size_t RaiseOpenFileLimit(size_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  // With a hard limit of 4096, a wanted 10000 gives 4096.
  const rlim_t target = std::min<rlim_t>(files.rlim_max, wanted);
  if (files.rlim_cur < target) {
    rlimit raised = files;
    raised.rlim_cur = target;
    // files changes only on success, so the return value is the limit really in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  return AsSize(files.rlim_cur);
}

}  // namespace qm::base
