// Context: cancellation plus an optional deadline, derived from a parent.
//
// A Context ends when it is cancelled, when its deadline passes, or when its
// parent ends; its Err() then reads "context canceled" or "context deadline
// exceeded". Every blocking call in the daemon takes one. Copies share state.
//
// A deadline is on a Clock (the real one unless WithDeadline/WithTimeout is
// given another) and is judged on that clock only: Done/Err compare it with
// that clock's SteadyNow(), so they are exact even before the end is
// delivered, and the clock ends the context at the deadline (running its
// AfterCancel callbacks and waking its waiters): the real clock on its shared
// timer thread, a FakeClock inside Advance. A child keeps every deadline of
// its parent on the parent's clock and adds its own on its own clock, so each
// ends it when its clock passes it; a test advancing a FakeClock ends exactly
// the contexts whose deadline is on that clock. The clock must outlive every
// context that carries a deadline on it. A parent and its children do not
// keep one another alive.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, 5s, clock);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace qm::base {

// Sentinels; compare with Is().
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Waiter;  // see select.h

class Context {
 public:
  // The root: never ends; its clock is RealClock().
  static Context Background();

  // True once the context has ended. Never blocks.
  bool Done() const;

  // Why it ended (ErrCanceled or ErrDeadlineExceeded), or nullopt while live.
  std::optional<Error> Err() const;

  // The earliest deadline along the chain that is on DeadlineClock(), as
  // that clock's SteadyNow() reads it; nullopt when there is none (deadlines
  // of ancestors on other clocks still end the context but are not shown).
  std::optional<SteadyTime> Deadline() const;
  // The clock of this context's own deadline: the one given to WithDeadline
  // or WithTimeout, the parent's for WithCancel, RealClock() for Background.
  Clock& DeadlineClock() const;

  // Blocks until the context ends or clock reaches until; returns Done().
  bool WaitUntil(SteadyTime until, Clock& clock = RealClock()) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs fn once when the context ends (at once, on this thread, if it has
  // already ended). The returned handle unregisters fn when destroyed;
  // destroying it waits for a running fn to finish. fn must not block long:
  // it runs on the cancelling thread (for a real-clock deadline, the shared
  // timer thread, which logs and survives an exception; for a FakeClock
  // deadline, the thread in Advance; elsewhere an exception reaches whoever
  // cancelled, once the rest of the tree has ended).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    friend class Context;
    std::shared_ptr<struct ContextState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration AfterCancel(std::function<void()> fn) const;

  // Internal, for Select: register/unregister a waiter woken when the
  // context ends (at once if it has already ended).
  void AddWaiter(const std::shared_ptr<Waiter>& w) const;
  void RemoveWaiter(const Waiter* w) const;

  // Internal: shared state, used by Select and derivations.
  const std::shared_ptr<struct ContextState>& state() const { return state_; }

 private:
  explicit Context(std::shared_ptr<struct ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<struct ContextState> state_;

  friend struct ContextAccess;
};

// Cancels its context; idempotent and safe from any thread.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends once clock reaches deadline (at once if it has).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline,
                                            Clock& clock = RealClock());
// WithDeadline at clock.SteadyNow() + timeout (a huge timeout saturates).
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           Clock& clock = RealClock());

// A child that never ends (neither the parent's cancellation nor its
// deadline reach it), for work that must outlive its caller's context.
Context WithoutCancel(const Context& parent);

// Sleeps until clock has moved d on, or until ctx ends; returns true when the
// full time passed and ctx is still live.
bool SleepFor(const Context& ctx, Duration d, Clock& clock = RealClock());

}  // namespace qm::base
