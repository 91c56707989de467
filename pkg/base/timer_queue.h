// Internal: the ordered set of due callbacks behind deadlines, tickers and
// timers, and the one process-wide thread that runs them in real time.
//
// One thread serves every deadline in the process, so a Context with a
// timeout costs a map entry, not a thread. The thread sleeps on a timerfd
// that Schedule and Cancel set to the earliest due time themselves, so it
// wakes only when an entry is due: a deadline cancelled before it passes (a
// request that answered in time) and a new earliest entry never wake it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

namespace qm::base::detail {

// Not synchronised: the owner guards it.
class TimerQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Fn = std::function<void()>;

  uint64_t Add(TimePoint due, Fn fn);
  // False when id is not (or no longer) queued.
  bool Remove(uint64_t id);
  bool Empty() const { return entries_.empty(); }
  size_t Size() const { return entries_.size(); }
  // Precondition: !Empty().
  TimePoint NextDue() const { return entries_.begin()->first.first; }
  // The earliest entry's id. Precondition: !Empty().
  uint64_t NextID() const { return entries_.begin()->first.second; }
  // Takes out the earliest entry. Precondition: !Empty().
  Fn PopNext();

 private:
  std::map<std::pair<TimePoint, uint64_t>, Fn> entries_;  // ties run in order of Add
  std::unordered_map<uint64_t, TimePoint> due_of_;
  uint64_t next_id_ = 1;
};

// Runs callbacks at their due time on one shared thread. Callbacks must be
// short and must not throw; they run without any TimerService lock held, so
// they may Schedule and Cancel.
class TimerService {
 public:
  using TimePoint = TimerQueue::TimePoint;

  // The service thread's OS name (at most 15 bytes), for debuggers and top.
  static constexpr const char* kThreadName = "qm-timers";

  // Runs fn on the process-wide service (started on first use) once due
  // passes. Returns an id for Cancel (never 0), or 0 once process-exit
  // teardown has begun; then fn never runs.
  static uint64_t Schedule(TimePoint due, TimerQueue::Fn fn);
  // True when the entry was removed before it ran. Cancelling an entry that
  // is running does not wait for it. Cancel(0) does nothing.
  static bool Cancel(uint64_t id);
  // For tests: how long until the thread's sleep ends by itself; nullopt
  // when it sleeps until something is scheduled (or has no timerfd).
  static std::optional<std::chrono::nanoseconds> ArmedIn();

  TimerService();
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

 private:
  static TimerService& Get();
  void Loop();
  // Sets the timerfd to the earliest entry's due time (disarms it when the
  // queue is empty). Without a timerfd, wakes the thread's condition wait.
  void ArmLocked();

  std::mutex mu_;
  std::condition_variable cv_;  // the wait when no timerfd could be made
  TimerQueue queue_;
  bool stopping_ = false;
  int timer_fd_ = -1;   // CLOCK_MONOTONIC, the clock of std::chrono::steady_clock
  std::thread thread_;  // joined by the destructor
};

}  // namespace qm::base::detail
