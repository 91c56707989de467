// The progress record of the history resync, behind
// GET /api/v1/system/resync-history.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace qm::localapi::detail {

// The phases a resync passes through; empty before the first start.
inline constexpr std::string_view kResyncRunning = "running";
inline constexpr std::string_view kResyncComplete = "complete";
inline constexpr std::string_view kResyncFailed = "failed";

// Phase, times and last error of the latest resync. Each start counts a new
// generation, and only the run of the current generation may finish the
// record, so a late run never overwrites a newer one. One lock, held only
// while the fields are read or written. Times are the clock's wall time.
class ResyncStatusState {
 public:
  explicit ResyncStatusState(base::Clock& clock) : clock_(clock) {}

  struct Snapshot {
    std::string phase;  // "" (never started), "running", "complete" or "failed"
    std::optional<base::TimePoint> started_at;
    std::optional<base::TimePoint> updated_at;
    std::string error;  // of the last failure; empty otherwise
  };

  // A new generation: "running", both times now, no error. Returns it.
  uint64_t Start();
  // With the current generation: "failed" with err's text, or "complete"
  // without err; updated now. A stale generation changes nothing.
  void Finish(uint64_t generation, const std::optional<base::Error>& err);
  Snapshot Get() const;

 private:
  base::Clock& clock_;
  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  Snapshot snapshot_;
};

}  // namespace qm::localapi::detail
