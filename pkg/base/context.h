// Context: cancellation plus an optional deadline, derived from a parent.
//
// A Context ends when it is cancelled, when its deadline passes, or when its
// parent ends; its Err() then reads "context canceled" or "context deadline
// exceeded". Every blocking call in the daemon takes one. Copies share state.
//
// Deadlines run on the real steady clock: one shared timer thread ends each
// context at its deadline (running its AfterCancel callbacks and waking its
// waiters), and Done/Err compare the deadline themselves, so they are exact
// even before that thread gets to it. A parent and its children do not keep
// one another alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "pkg/base/error.h"

namespace qm::base {

// Sentinels; compare with Is().
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Waiter;  // see select.h

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never ends.
  static Context Background();

  // True once the context has ended. Never blocks.
  bool Done() const;

  // Why it ended (ErrCanceled or ErrDeadlineExceeded), or nullopt while live.
  std::optional<Error> Err() const;

  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `until` passes; returns Done().
  bool WaitUntil(Clock::time_point until) const;
  void Wait() const;

  // Runs fn once when the context ends (at once, on this thread, if it has
  // already ended). The returned handle unregisters fn when destroyed;
  // destroying it waits for a running fn to finish. fn must not block long:
  // it runs on the cancelling thread (for a deadline, the shared timer
  // thread, which logs and survives an exception; elsewhere an exception
  // reaches whoever cancelled, once the rest of the tree has ended).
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
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

// A child that never ends (neither the parent's cancellation nor its
// deadline reach it), for work that must outlive its caller's context.
Context WithoutCancel(const Context& parent);

// Sleeps for d or until ctx ends; returns true when the full time passed.
bool SleepFor(const Context& ctx, Context::Clock::duration d);

}  // namespace qm::base
