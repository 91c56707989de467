// Waiter: the wake-up signal that Select hands to every source it waits on.
//
// A source (Chan, Context, Ticker, Timer) keeps the registered waiters and
// calls Notify on every change a waiting Select could care about. The signal
// is sticky: a Notify that comes before the wait is not lost. A wait with a
// deadline is a Timer (clock.h) among the sources, so it runs on any Clock.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

namespace qm::base {

class Waiter {
 public:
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
