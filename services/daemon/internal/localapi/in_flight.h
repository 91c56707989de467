// The in-flight flag of an action task.
#pragma once

#include <atomic>

namespace qm::localapi::detail {

// Clears an in-flight flag once the last copy of it goes: when the action's
// task is done with it, however the task ended, or when the task never
// started.
class InFlight {
 public:
  explicit InFlight(std::atomic<bool>& flag) : flag_(flag) {}
  ~InFlight() { flag_.store(false); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace qm::localapi::detail
