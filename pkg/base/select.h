// Select: waits on several sources at once and runs exactly one ready case.
//
//   base::Select()
//       .Recv(entries, [&](std::optional<LogEntry> e) { ... })  // nullopt: closed
//       .Done(ctx, [&] { ... })
//       .Tick(ticker, [&](base::TimePoint) { ... })
//       .Wait();
//
// Sources: receiving from a Chan (a value, or nullopt once it is closed and
// drained), sending to a Chan, a Context ending, a Ticker tick, a Timer
// firing, and a Default case that makes the Select non-blocking. When
// several cases are ready one is picked at random, so no source starves.
// The handler runs on the calling thread after the Select has unregistered
// from every source, so it may use them freely (and may throw).
//
// A Select may be waited on again (build it once outside a loop to save the
// set-up); a Send case that delivered its value is not ready any more.
// The sources must outlive the Select.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/waiter.h"

namespace qm::base {

class Select {
 public:
  Select();
  ~Select();
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // fn(std::optional<T>): a value, or nullopt once ch is closed and drained.
  // A null ChanPtr is never ready (a way to switch a case off).
  template <class T, class F>
  Select& Recv(Chan<T>& ch, F&& fn);
  template <class T, class F>
  Select& Recv(const ChanPtr<T>& ch, F&& fn);

  // Sends value when there is room; fn(bool sent): false when ch was closed
  // (the value is dropped). If another case runs, the value stays unsent.
  template <class T, class F>
  Select& Send(Chan<T>& ch, std::type_identity_t<T> value, F&& fn);
  template <class T, class F>
  Select& Send(const ChanPtr<T>& ch, std::type_identity_t<T> value, F&& fn);

  // fn(): ctx has ended.
  template <class F>
  Select& Done(const Context& ctx, F&& fn);

  // fn(TimePoint): the ticker ticked / the timer fired.
  template <class F>
  Select& Tick(Ticker& ticker, F&& fn);
  template <class F>
  Select& Fired(Timer& timer, F&& fn);

  // fn(): nothing was ready; Wait then never blocks.
  template <class F>
  Select& Default(F&& fn);

  // Runs one case, waiting as long as it takes; returns its index (cases are
  // numbered in the order they were added, Default included).
  size_t Wait();
  // As Wait, but gives up once clock reaches deadline: nullopt, and nothing
  // ran.
  std::optional<size_t> Wait(SteadyTime deadline, Clock& clock = RealClock());
  // Runs a case that is ready now (or Default), else returns nullopt.
  std::optional<size_t> TryOnce();

 private:
  struct Case {
    virtual ~Case() = default;
    // Takes what makes the case ready (a value, a tick) and keeps it for Run.
    virtual bool Poll() = 0;
    virtual void Run() = 0;
    virtual void AddWaiter(const std::shared_ptr<Waiter>& w) = 0;
    virtual void RemoveWaiter(const Waiter* w) = 0;
  };

  template <class T, class F>
  struct RecvCase;
  template <class T, class F>
  struct SendCase;
  template <class F>
  struct DoneCase;
  template <class Source, class F>
  struct TickCase;

  enum class Mode { kBlock, kDeadline, kTry };
  std::optional<size_t> Run(Mode mode, SteadyTime deadline, Clock* clock);
  // The index of a ready case that was polled successfully, trying the cases
  // in a fresh random order.
  std::optional<size_t> PollAll();
  size_t Fire(size_t i);
  size_t Add(std::unique_ptr<Case> c);

  std::vector<std::unique_ptr<Case>> cases_;  // null at the Default's index
  std::vector<uint32_t> order_;
  std::optional<size_t> default_index_;
  std::function<void()> default_fn_;
  std::shared_ptr<Waiter> waiter_;
};

// Case implementations.

template <class T, class F>
struct Select::RecvCase final : Case {
  RecvCase(Chan<T>* ch, F fn) : ch(ch), fn(std::move(fn)) {}
  bool Poll() override { return ch && ch->PollRecv(value) != Chan<T>::Poll::kNotReady; }
  void Run() override {
    std::optional<T> v = std::exchange(value, std::nullopt);
    fn(std::move(v));
  }
  void AddWaiter(const std::shared_ptr<Waiter>& w) override {
    if (ch) ch->AddWaiter(w);
  }
  void RemoveWaiter(const Waiter* w) override {
    if (ch) ch->RemoveWaiter(w);
  }
  Chan<T>* ch;
  F fn;
  std::optional<T> value;  // stays empty when the case fired for a closed chan
};

template <class T, class F>
struct Select::SendCase final : Case {
  SendCase(Chan<T>* ch, T v, F fn) : ch(ch), value(std::move(v)), fn(std::move(fn)) {}
  bool Poll() override {
    if (!ch || !value) return false;
    switch (ch->PollSend(*value)) {
      case Chan<T>::Poll::kDone:
        sent = true;
        break;
      case Chan<T>::Poll::kClosed:
        sent = false;
        break;
      case Chan<T>::Poll::kNotReady:
        return false;
    }
    value.reset();
    return true;
  }
  void Run() override { fn(sent); }
  void AddWaiter(const std::shared_ptr<Waiter>& w) override {
    if (ch) ch->AddWaiter(w);
  }
  void RemoveWaiter(const Waiter* w) override {
    if (ch) ch->RemoveWaiter(w);
  }
  Chan<T>* ch;
  std::optional<T> value;
  F fn;
  bool sent = false;
};

template <class F>
struct Select::DoneCase final : Case {
  DoneCase(const Context& ctx, F fn) : ctx(ctx), fn(std::move(fn)) {}
  bool Poll() override { return ctx.Done(); }
  void Run() override { fn(); }
  void AddWaiter(const std::shared_ptr<Waiter>& w) override { ctx.AddWaiter(w); }
  void RemoveWaiter(const Waiter* w) override { ctx.RemoveWaiter(w); }
  Context ctx;
  F fn;
};

template <class Source, class F>
struct Select::TickCase final : Case {
  TickCase(Source& src, F fn) : src(src), fn(std::move(fn)) {}
  bool Poll() override {
    tick = src.TryTake();
    return tick.has_value();
  }
  void Run() override { fn(*tick); }
  void AddWaiter(const std::shared_ptr<Waiter>& w) override { src.AddWaiter(w); }
  void RemoveWaiter(const Waiter* w) override { src.RemoveWaiter(w); }
  Source& src;
  F fn;
  std::optional<TimePoint> tick;
};

template <class T, class F>
Select& Select::Recv(Chan<T>& ch, F&& fn) {
  Add(std::make_unique<RecvCase<T, std::decay_t<F>>>(&ch, std::forward<F>(fn)));
  return *this;
}

template <class T, class F>
Select& Select::Recv(const ChanPtr<T>& ch, F&& fn) {
  Add(std::make_unique<RecvCase<T, std::decay_t<F>>>(ch.get(), std::forward<F>(fn)));
  return *this;
}

template <class T, class F>
Select& Select::Send(Chan<T>& ch, std::type_identity_t<T> value, F&& fn) {
  Add(std::make_unique<SendCase<T, std::decay_t<F>>>(&ch, std::move(value), std::forward<F>(fn)));
  return *this;
}

template <class T, class F>
Select& Select::Send(const ChanPtr<T>& ch, std::type_identity_t<T> value, F&& fn) {
  Add(std::make_unique<SendCase<T, std::decay_t<F>>>(ch.get(), std::move(value),
                                                     std::forward<F>(fn)));
  return *this;
}

template <class F>
Select& Select::Done(const Context& ctx, F&& fn) {
  Add(std::make_unique<DoneCase<std::decay_t<F>>>(ctx, std::forward<F>(fn)));
  return *this;
}

template <class F>
Select& Select::Tick(Ticker& ticker, F&& fn) {
  Add(std::make_unique<TickCase<Ticker, std::decay_t<F>>>(ticker, std::forward<F>(fn)));
  return *this;
}

template <class F>
Select& Select::Fired(Timer& timer, F&& fn) {
  Add(std::make_unique<TickCase<Timer, std::decay_t<F>>>(timer, std::forward<F>(fn)));
  return *this;
}

template <class F>
Select& Select::Default(F&& fn) {
  default_index_ = Add(nullptr);
  default_fn_ = std::forward<F>(fn);
  return *this;
}

}  // namespace qm::base
