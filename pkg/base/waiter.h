// Waiter: the wake-up signal that Select hands to every source it waits on.
//
// A source (Chan, Context, Ticker, Timer) keeps the registered waiters and
// calls Notify on every change a waiting Select could care about. The signal
// is sticky: a Notify that comes before the wait is not lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace qm::base {

class Waiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Sets the signal and wakes a waiting thread. Safe from any thread, also
  // while the caller holds its own lock (Waiter takes no other lock).
  void Notify() {
    bool was_notified;
    {
      std::lock_guard lock(mu_);
      was_notified = std::exchange(notified_, true);
    }
    if (!was_notified) cv_.notify_one();
  }

  // Clears the signal; call before re-checking the sources.
  void Reset() {
    std::lock_guard lock(mu_);
    notified_ = false;
  }

  // Waits until notified or until passes; true when notified.
  bool WaitUntil(Clock::time_point until) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, until, [this] { return notified_; });
  }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return notified_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

}  // namespace qm::base
