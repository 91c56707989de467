// Clock: wall time, monotonic time, tickers and timers behind one interface,
// so code whose timing matters takes a Clock& and tests drive a FakeClock
// instead of sleeping.
//
// Tickers and timers hold at most one pending tick (a tick nobody took is
// dropped, not queued) and can be waited on with Select (select.h). A Clock
// must outlive the tickers, timers and context deadlines (context.h) made on
// it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "pkg/base/timer_queue.h"

namespace qm::base {

class Waiter;

// What a tick carries: the clock's wall time when it fired.
using TimePoint = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

namespace detail {
struct TickState;
struct FuncState;

// t + d, held at the ends of the range instead of overflowing.
constexpr SteadyTime SaturatingAdd(SteadyTime t, Duration d) {
  if (d > Duration::zero() && t > SteadyTime::max() - d) return SteadyTime::max();
  if (d < Duration::zero() && t < SteadyTime::min() - d) return SteadyTime::min();
  return t + d;
}
}  // namespace detail

struct ContextState;  // context.cpp

// Ticks every period until stopped. Destroying it stops it.
class Ticker {
 public:
  Ticker(Ticker&&) noexcept;
  Ticker& operator=(Ticker&&) noexcept;
  ~Ticker();

  // No more ticks; a pending one is discarded.
  void Stop();
  // Restarts with a new period, counted from now; a pending tick is
  // discarded. A period <= 0 stops the ticker.
  void Reset(Duration period);

  // Takes the pending tick, if any.
  std::optional<TimePoint> TryTake();

  // Internal, for Select.
  void AddWaiter(const std::shared_ptr<Waiter>& w);
  void RemoveWaiter(const Waiter* w);

 private:
  friend class Clock;
  explicit Ticker(std::shared_ptr<detail::TickState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TickState> state_;
};

// Fires once, d after it was made or last Reset. Destroying it stops it.
class Timer {
 public:
  Timer(Timer&&) noexcept;
  Timer& operator=(Timer&&) noexcept;
  ~Timer();

  // Prevents the firing and discards a pending tick; true when the timer
  // was still due to fire.
  bool Stop();
  // Fires d from now instead (at once when d <= 0); a pending tick is
  // discarded. True when the timer was still due to fire.
  bool Reset(Duration d);

  // Takes the tick once it has fired, if nobody took it yet.
  std::optional<TimePoint> TryTake();

  // Internal, for Select.
  void AddWaiter(const std::shared_ptr<Waiter>& w);
  void RemoveWaiter(const Waiter* w);

 private:
  friend class Clock;
  explicit Timer(std::shared_ptr<detail::TickState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TickState> state_;
};

// A callback waiting on a clock, made by Clock::AfterFunc. Move-only;
// destroying it stops it. An empty one (default-made or moved from) does
// nothing.
class FuncTimer {
 public:
  FuncTimer() = default;
  FuncTimer(FuncTimer&&) noexcept;
  // Stops the timer it held before taking the other one.
  FuncTimer& operator=(FuncTimer&&) noexcept;
  ~FuncTimer();

  // Prevents the call if it has not begun; true when it did so. When the
  // call is running on another thread, waits for it to return (the callback
  // itself may Stop its own timer: that does not wait). Once Stop returns
  // the callback is not running and never will, so what it refers to may be
  // freed.
  bool Stop();

 private:
  friend class Clock;
  explicit FuncTimer(std::shared_ptr<detail::FuncState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::FuncState> state_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall time.
  virtual TimePoint Now() const = 0;
  // Monotonic time, for measuring intervals.
  virtual SteadyTime SteadyNow() const = 0;
  Duration Since(SteadyTime start) const { return SteadyNow() - start; }
  // SteadyNow to within a few milliseconds, for a check made on every item of
  // a long loop against a period of a second or more: the real clock reads
  // it without asking the hardware. Compare it only with itself.
  virtual SteadyTime CoarseSteadyNow() const { return SteadyNow(); }

  // A ticker with this period; one whose period is <= 0 never ticks.
  Ticker NewTicker(Duration period);
  Timer NewTimer(Duration d);

  // Calls fn once, when d has passed on this clock (d <= 0: at the next
  // chance): on the shared timer thread for RealClock() (keep it short; an
  // exception is logged there and goes no further), inside Advance for a
  // FakeClock (an exception reaches the caller of Advance). The returned
  // FuncTimer stops it; fn's captures are released once it ran or stopped.
  [[nodiscard]] FuncTimer AfterFunc(Duration d, std::function<void()> fn);

 protected:
  friend struct detail::TickState;
  friend struct detail::FuncState;
  friend struct ContextState;  // a context's deadline ends it on its clock
  // Runs fn once SteadyNow() reaches due; returns an id for Unschedule.
  // fn must run without any lock of the clock held. period is the ticker's
  // that armed it, zero for a one-shot wait.
  virtual uint64_t Schedule(SteadyTime due, std::function<void()> fn, Duration period) = 0;
  virtual void Unschedule(uint64_t id) = 0;
};

// The process-wide real clock; its tickers and timers share one thread.
Clock& RealClock();

// A clock that moves only when told to. Tickers, timers and context
// deadlines fire inside Advance, on the calling thread, in time order, with
// none of the clock's locks held (an exception from a deadline's AfterCancel
// callback reaches the caller of Advance). A callback must not Advance the
// clock that runs it.
class FakeClock final : public Clock {
 public:
  // Starts at wall time start (a fixed instant by default).
  explicit FakeClock(TimePoint start = DefaultStart());

  TimePoint Now() const override;
  SteadyTime SteadyNow() const override;

  // Moves time forward by d, firing every ticker and timer that falls due,
  // each at its own instant (a ticker passed over several periods ticks for
  // each, keeping at most one pending).
  void Advance(Duration d);

  // Number of armed tickers and timers.
  size_t PendingTimers() const;
  // As PendingTimers, leaving out the tickers of this period: a test that
  // looks for the waits of the code under test tells them apart from a
  // ticker that comes and goes on its own (one armed only while work waits).
  size_t PendingTimersExcept(Duration ticker_period) const;
  // The armed tickers of this period, counted at one instant (the difference
  // of the two counts above, read apart, can see a wait come in between).
  size_t PendingTickers(Duration period) const;
  // Waits (in real time, up to timeout) until at least n tickers and timers
  // are armed, so a test knows the code under test is waiting on the clock.
  // True when they are.
  bool WaitForTimers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  static TimePoint DefaultStart();

 private:
  uint64_t Schedule(SteadyTime due, std::function<void()> fn, Duration period) override;
  void Unschedule(uint64_t id) override;
  size_t TickersOfLocked(Duration period) const;  // armed tickers of period; mu_ held

  const TimePoint wall_start_;
  std::mutex advance_mu_;  // one Advance at a time
  mutable std::mutex mu_;
  mutable std::condition_variable armed_cv_;
  SteadyTime now_;
  detail::TimerQueue queue_;
  std::unordered_map<uint64_t, Duration> ticker_period_;  // the queue's ticker entries
};

}  // namespace qm::base
