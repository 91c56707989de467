/*
 * Keeps the latest resync's record under one lock, with the generation number deciding who may
 * finish it. After two calls of Start have returned 1 and 2, Finish(1, ...) returns without
 * touching the running record of 2.
 */
#include "services/daemon/internal/localapi/resync_status.h"

namespace qm::localapi::detail {

uint64_t ResyncStatusState::Start() {
  const base::TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  snapshot_ = {std::string(kResyncRunning), now, now, ""};
  return ++generation_;
}

void ResyncStatusState::Finish(uint64_t generation, const std::optional<base::Error>& err) {
  const base::TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  if (generation != generation_) return;
  snapshot_.updated_at = now;
  snapshot_.phase = std::string(err ? kResyncFailed : kResyncComplete);
  snapshot_.error = err ? err->message() : "";
}

ResyncStatusState::Snapshot ResyncStatusState::Get() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

}  // namespace qm::localapi::detail
