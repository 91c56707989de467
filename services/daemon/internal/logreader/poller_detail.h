// Internals of poller.cpp that its tests call directly; not for other packages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "pkg/base/context.h"
#include "services/daemon/internal/logreader/entry.h"

namespace qm::logreader::detail {

struct ScanOutcome {
  int64_t pos = 0;       // just past the last line handled
  size_t delivered = 0;  // entries sink took
  bool stopped = false;  // ended early: ctx was done, or sink refused an entry
};

// Reads the lines of fd from its current offset (taken as 0) to its end the
// way a pass of the live log does, handing the deliverable ones to sink
// (false: stop). Ends early once ctx is done, even over lines sink never sees.
ScanOutcome ScanFile(int fd, const base::Context& ctx, const std::function<bool(LogEntry&&)>& sink);

}  // namespace qm::logreader::detail
