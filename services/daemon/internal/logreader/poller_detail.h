// Internals of poller.cpp that its tests call directly; not for other packages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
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

// Failures of one kind (the same text) while they last: the first is
// reported, the repeats only counted, so a log that stays unreadable gives
// one line instead of one per pass. At most kMaxKinds kinds are followed at
// once; failures beyond them are reported every time.
class ErrorSeries {
 public:
  static constexpr size_t kMaxKinds = 16;

  // Whether err is to be reported: false for a repeat of a failing kind.
  bool Add(const base::Error& err);
  // A pass succeeded: ends every series and returns the kinds that failed
  // more than once, with how many times each failed, in text order.
  std::vector<std::pair<std::string, uint64_t>> End();

 private:
  std::mutex mu_;  // passes, resyncs and watcher errors come from two tasks
  std::map<std::string, uint64_t> failing_;
};

}  // namespace qm::logreader::detail
