/*
 * Polls the cases in random order and, if none is ready and there is no Default, registers one
 * shared waiter with each source and sleeps until a poll succeeds or the deadline passes. The
 * handler is run by Fire only after the waiter has been removed again.
 */
#include "pkg/base/select.h"

#include <chrono>
#include <thread>

namespace qm::base {

namespace {

// A small per-thread generator: fairness needs no cryptographic quality.
uint64_t NextRandom() {
  thread_local uint64_t state = [] {
    uint64_t seed =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed ^= std::hash<std::thread::id>{}(std::this_thread::get_id());
    // The state must not be zero: shifts and xors would keep it there for good.
    return seed | 1;
  }();
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1DULL;
}

}  // namespace

Select::Select() : waiter_(std::make_shared<Waiter>()) {}

Select::~Select() = default;

size_t Select::Add(std::unique_ptr<Case> c) {
  cases_.push_back(std::move(c));
  order_.push_back(static_cast<uint32_t>(cases_.size() - 1));
  return cases_.size() - 1;
}

std::optional<size_t> Select::PollAll() {
  // Shuffles in place, starting from whatever order the last call left.
  for (size_t n = order_.size(); n > 1; --n) {
    std::swap(order_[n - 1], order_[NextRandom() % n]);
  }
  for (uint32_t i : order_) {
    // Stops at the first success, because Poll may already have taken a value that only this
    // case's Run hands on.
    if (cases_[i] && cases_[i]->Poll()) return i;
  }
  return std::nullopt;
}

size_t Select::Fire(size_t i) {
  cases_[i]->Run();
  return i;
}

std::optional<size_t> Select::Run(Mode mode, SteadyTime deadline, Clock* clock) {
  if (auto ready = PollAll()) return Fire(*ready);
  if (default_index_) {
    default_fn_();
    return *default_index_;
  }
  if (mode == Mode::kTry) return std::nullopt;

  // The deadline is one more source, on its own clock.
  std::optional<Timer> timer;
  if (mode == Mode::kDeadline) {
    const SteadyTime now = clock->SteadyNow();
    timer = clock->NewTimer(deadline <= now ? Duration::zero() : deadline - now);
  }
  std::optional<size_t> ready;
  {
    struct Unregister {
      Select& s;
      std::optional<Timer>& timer;
      ~Unregister() {
        for (const auto& c : s.cases_) {
          if (c) c->RemoveWaiter(s.waiter_.get());
        }
        if (timer) timer->RemoveWaiter(s.waiter_.get());
      }
    } unregister{*this, timer};
    for (const auto& c : cases_) {
      if (c) c->AddWaiter(waiter_);
    }
    if (timer) timer->AddWaiter(waiter_);
    // Registered first, then checked: a change after the check sets the
    // waiter's sticky signal, so it cannot be missed.
    while (true) {
      waiter_->Reset();
      if ((ready = PollAll())) break;
      // Checked after the cases, so one that is ready at the deadline still wins.
      if (timer && timer->TryTake()) return std::nullopt;
      waiter_->Wait();
    }
  }
  return Fire(*ready);
}

// Safe to dereference: only kTry and an expired timer give nullopt.
size_t Select::Wait() { return *Run(Mode::kBlock, {}, nullptr); }

std::optional<size_t> Select::Wait(SteadyTime deadline, Clock& clock) {
  return Run(Mode::kDeadline, deadline, &clock);
}

std::optional<size_t> Select::TryOnce() { return Run(Mode::kTry, {}, nullptr); }

}  // namespace qm::base
