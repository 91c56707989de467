#include "pkg/base/clock.h"

#include <time.h>

#include <thread>
#include <vector>

#include "pkg/base/waiter.h"

namespace qm::base {

namespace detail {

// Shared by a Ticker or Timer and the clock's queue entry (which holds it
// weakly, so a dropped ticker is freed at once). Lock order: mu, then the
// clock's own lock; the clock runs entries without its lock held.
struct TickState : std::enable_shared_from_this<TickState> {
  explicit TickState(Clock& c) : clock(c) {}

  Clock& clock;
  std::mutex mu;
  Duration period{0};  // zero for a one-shot timer
  SteadyTime due;
  uint64_t entry = 0;       // the clock's queue entry while armed
  uint64_t generation = 0;  // bumped on Stop/Reset, so a stale firing does nothing
  bool armed = false;
  std::optional<TimePoint> pending;
  std::vector<std::shared_ptr<Waiter>> waiters;

  void ArmLocked(SteadyTime at) {
    due = at;
    armed = true;
    std::weak_ptr<TickState> weak = weak_from_this();
    entry = clock.Schedule(
        at,
        [weak, g = generation] {
          if (auto s = weak.lock()) s->Fire(g);
        },
        period);
  }

  // Returns whether it was armed.
  bool DisarmLocked() {
    bool was_armed = std::exchange(armed, false);
    ++generation;
    if (entry != 0) clock.Unschedule(std::exchange(entry, 0));
    pending.reset();
    return was_armed;
  }

  void SetPendingLocked() {
    if (!pending) pending = clock.Now();  // an untaken tick stays; the new one drops
    for (const auto& w : waiters) w->Notify();
  }

  void Fire(uint64_t g) {
    std::lock_guard lock(mu);
    if (g != generation || !armed) return;
    entry = 0;
    SetPendingLocked();
    if (period <= Duration::zero()) {
      armed = false;
      return;
    }
    // Stay on the original grid; skip the periods a late firing passed over.
    SteadyTime next = SaturatingAdd(due, period);
    SteadyTime now = clock.SteadyNow();
    if (next <= now) next += ((now - next) / period + 1) * period;
    ArmLocked(next);
  }

  std::optional<TimePoint> Take() {
    std::lock_guard lock(mu);
    return std::exchange(pending, std::nullopt);
  }

  void AddWaiter(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu);
    waiters.push_back(w);
    if (pending) w->Notify();
  }

  void RemoveWaiter(const Waiter* w) {
    std::lock_guard lock(mu);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->get() == w) {
        *it = std::move(waiters.back());
        waiters.pop_back();
        return;
      }
    }
  }
};

// Shared by a FuncTimer and the clock's queue entry (which holds it
// strongly until it runs or is unscheduled). Lock order: mu, then the
// clock's own lock.
struct FuncState {
  enum class Phase { kPending, kRunning, kDone };

  explicit FuncState(Clock& c) : clock(c) {}

  Clock& clock;
  std::mutex mu;
  std::condition_variable done_cv;
  Phase phase = Phase::kPending;
  std::thread::id runner;
  uint64_t entry = 0;
  std::function<void()> fn;

  void Fire() {
    std::function<void()> f;
    {
      std::lock_guard lock(mu);
      if (phase != Phase::kPending) return;
      phase = Phase::kRunning;
      runner = std::this_thread::get_id();
      entry = 0;
      f = std::move(fn);
    }
    // The captures go before a waiting Stop returns, on every way out.
    struct Finish {
      FuncState& s;
      std::function<void()>& f;
      ~Finish() {
        f = nullptr;
        std::lock_guard lock(s.mu);
        s.phase = Phase::kDone;
        s.done_cv.notify_all();
      }
    } finish{*this, f};
    f();
  }

  bool Stop() {
    std::unique_lock lock(mu);
    if (phase == Phase::kPending) {
      phase = Phase::kDone;
      const uint64_t id = std::exchange(entry, 0);
      std::function<void()> dropped = std::move(fn);
      lock.unlock();
      if (id != 0) clock.Unschedule(id);
      return true;
    }
    if (phase == Phase::kRunning && runner != std::this_thread::get_id()) {
      done_cv.wait(lock, [&] { return phase == Phase::kDone; });
    }
    return false;
  }
};

}  // namespace detail

// FuncTimer

FuncTimer::FuncTimer(FuncTimer&&) noexcept = default;

FuncTimer& FuncTimer::operator=(FuncTimer&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

FuncTimer::~FuncTimer() { Stop(); }

bool FuncTimer::Stop() { return state_ ? state_->Stop() : false; }

// Ticker

Ticker::Ticker(Ticker&&) noexcept = default;

Ticker& Ticker::operator=(Ticker&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->DisarmLocked();
}

void Ticker::Reset(Duration period) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->DisarmLocked();
  state_->period = period;
  if (period > Duration::zero()) {
    state_->ArmLocked(detail::SaturatingAdd(state_->clock.SteadyNow(), period));
  }
}

std::optional<TimePoint> Ticker::TryTake() { return state_ ? state_->Take() : std::nullopt; }

void Ticker::AddWaiter(const std::shared_ptr<Waiter>& w) {
  if (state_) state_->AddWaiter(w);
}

void Ticker::RemoveWaiter(const Waiter* w) {
  if (state_) state_->RemoveWaiter(w);
}

// Timer

Timer::Timer(Timer&&) noexcept = default;

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->DisarmLocked();
}

bool Timer::Reset(Duration d) {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  bool was_armed = state_->DisarmLocked();
  if (d <= Duration::zero()) {
    state_->SetPendingLocked();
  } else {
    state_->ArmLocked(detail::SaturatingAdd(state_->clock.SteadyNow(), d));
  }
  return was_armed;
}

std::optional<TimePoint> Timer::TryTake() { return state_ ? state_->Take() : std::nullopt; }

void Timer::AddWaiter(const std::shared_ptr<Waiter>& w) {
  if (state_) state_->AddWaiter(w);
}

void Timer::RemoveWaiter(const Waiter* w) {
  if (state_) state_->RemoveWaiter(w);
}

// Clock

Ticker Clock::NewTicker(Duration period) {
  auto s = std::make_shared<detail::TickState>(*this);
  s->period = period;
  if (period > Duration::zero()) {
    std::lock_guard lock(s->mu);
    s->ArmLocked(detail::SaturatingAdd(SteadyNow(), period));
  }
  return Ticker(std::move(s));
}

Timer Clock::NewTimer(Duration d) {
  auto s = std::make_shared<detail::TickState>(*this);
  std::lock_guard lock(s->mu);
  if (d <= Duration::zero()) {
    s->SetPendingLocked();
  } else {
    s->ArmLocked(detail::SaturatingAdd(SteadyNow(), d));
  }
  return Timer(std::move(s));
}

FuncTimer Clock::AfterFunc(Duration d, std::function<void()> fn) {
  auto s = std::make_shared<detail::FuncState>(*this);
  s->fn = std::move(fn);
  const SteadyTime due = d > Duration::zero() ? detail::SaturatingAdd(SteadyNow(), d) : SteadyNow();
  std::lock_guard lock(s->mu);  // a firing waits until entry is recorded
  s->entry = Schedule(
      due, [s] { s->Fire(); }, Duration::zero());
  return FuncTimer(std::move(s));
}

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  SteadyTime CoarseSteadyNow() const override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  }

 private:
  uint64_t Schedule(SteadyTime due, std::function<void()> fn, Duration) override {
    return detail::TimerService::Schedule(due, std::move(fn));
  }
  void Unschedule(uint64_t id) override { detail::TimerService::Cancel(id); }
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

// FakeClock

TimePoint FakeClock::DefaultStart() {
  using namespace std::chrono;
  return sys_days{year{2026} / January / 1};
}

FakeClock::FakeClock(TimePoint start) : wall_start_(start), now_(std::chrono::hours(1)) {}

TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_start_ +
         std::chrono::duration_cast<TimePoint::duration>(now_ - SteadyTime(std::chrono::hours(1)));
}

SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard advancing(advance_mu_);
  std::unique_lock lock(mu_);
  const SteadyTime target = detail::SaturatingAdd(now_, d);
  while (!queue_.Empty() && queue_.NextDue() <= target) {
    if (queue_.NextDue() > now_) now_ = queue_.NextDue();
    ticker_period_.erase(queue_.NextID());
    std::function<void()> fn = queue_.PopNext();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
  if (target > now_) now_ = target;
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return queue_.Size();
}

size_t FakeClock::PendingTimersExcept(Duration ticker_period) const {
  std::lock_guard lock(mu_);
  return queue_.Size() - TickersOfLocked(ticker_period);
}

size_t FakeClock::PendingTickers(Duration period) const {
  std::lock_guard lock(mu_);
  return TickersOfLocked(period);
}

size_t FakeClock::TickersOfLocked(Duration period) const {
  size_t n = 0;
  for (const auto& [id, p] : ticker_period_) n += p == period;
  return n;
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return armed_cv_.wait_for(lock, timeout, [&] { return queue_.Size() >= n; });
}

uint64_t FakeClock::Schedule(SteadyTime due, std::function<void()> fn, Duration period) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = queue_.Add(due, std::move(fn));
    if (period > Duration::zero()) ticker_period_.emplace(id, period);
  }
  armed_cv_.notify_all();
  return id;
}

void FakeClock::Unschedule(uint64_t id) {
  std::lock_guard lock(mu_);
  queue_.Remove(id);
  ticker_period_.erase(id);
}

}  // namespace qm::base
