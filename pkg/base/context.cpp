#include "pkg/base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/base/select.h"
#include "pkg/base/waiter.h"

namespace qm::base {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

// Ownership: handles (Context copies, CancelFuncs, Registrations) own the
// state. A parent knows its children only weakly and a child its parent only
// weakly, so neither keeps the other alive; a child copies the parent's
// deadlines and arms its own end at each, so it needs nothing from the parent
// but the cancellation the parent pushes down.
struct ContextState {
  // A deadline and the clock it is judged on.
  struct DeadlineOn {
    Clock* clock;
    SteadyTime at;
  };

  ContextState(bool can_end, Clock& clock) : can_end(can_end), clock(&clock) {}
  ~ContextState();

  // Fixed before the state is shared.
  const bool can_end;
  Clock* clock;                       // DeadlineClock()
  std::vector<DeadlineOn> deadlines;  // at most one per clock
  std::weak_ptr<ContextState> parent;
  uint64_t id_in_parent = 0;

  std::atomic<bool> done{false};  // mirrors err.has_value()

  std::mutex mu;
  std::condition_variable cv;  // end of the context; end of a running callback
  std::optional<Error> err;
  std::unordered_map<uint64_t, std::weak_ptr<ContextState>> children;
  std::map<uint64_t, std::function<void()>> callbacks;  // run in order of registration
  std::vector<std::shared_ptr<Waiter>> waiters;
  uint64_t next_id = 1;
  std::vector<uint64_t> timer_ids;  // one per deadline while armed, in the same order
  uint64_t running_callback = 0;
  std::thread::id running_thread;

  bool DeadlinePassed() const {
    for (const DeadlineOn& d : deadlines) {
      if (d.clock->SteadyNow() >= d.at) return true;
    }
    return false;
  }

  // Has each deadline's clock end this context when it passes. Precondition:
  // mu held, not ended, not armed yet.
  void ArmLocked(const std::weak_ptr<ContextState>& self);
  // Undoes ArmLocked for ids taken out of timer_ids.
  void Disarm(const std::vector<uint64_t>& ids);
};

struct ContextAccess {
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
};

namespace {

using StatePtr = std::shared_ptr<ContextState>;

void RemoveFromParent(ContextState& s) {
  if (auto parent = s.parent.lock()) {
    std::lock_guard lock(parent->mu);
    parent->children.erase(s.id_in_parent);
  }
}

// Runs every callback even when one throws; returns the first exception.
std::exception_ptr RunCallbacks(ContextState& s) {
  std::exception_ptr first_fault;
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard lock(s.mu);
      if (s.callbacks.empty()) return first_fault;
      auto first = s.callbacks.begin();
      fn = std::move(first->second);
      s.running_callback = first->first;
      s.running_thread = std::this_thread::get_id();
      s.callbacks.erase(first);
    }
    struct Finish {
      ContextState& s;
      ~Finish() {
        {
          std::lock_guard lock(s.mu);
          s.running_callback = 0;
          s.running_thread = {};
        }
        s.cv.notify_all();
      }
    } finish{s};
    try {
      fn();
    } catch (...) {
      if (!first_fault) first_fault = std::current_exception();
    }
  }
}

// Ends s with err (or with ErrDeadlineExceeded once its deadline has passed,
// so the answer matches what Done/Err already reported) and everything below it.
// A throwing callback does not stop the rest of the tree from ending: the
// first exception is rethrown once everything has ended.
void CancelState(const StatePtr& s, const Error& err, bool from_parent) {
  std::unordered_map<uint64_t, std::weak_ptr<ContextState>> children;
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::vector<uint64_t> timer_ids;
  const Error& reason = s->DeadlinePassed() ? ErrDeadlineExceeded : err;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = reason;
    s->done.store(true, std::memory_order_release);
    children.swap(s->children);
    waiters.swap(s->waiters);
    timer_ids.swap(s->timer_ids);
  }
  s->cv.notify_all();
  s->Disarm(timer_ids);
  for (const auto& w : waiters) w->Notify();
  std::exception_ptr first_fault;
  for (const auto& [id, weak_child] : children) {
    if (auto child = weak_child.lock()) {
      try {
        CancelState(child, reason, true);
      } catch (...) {
        if (!first_fault) first_fault = std::current_exception();
      }
    }
  }
  if (std::exception_ptr fault = RunCallbacks(*s); fault && !first_fault) first_fault = fault;
  // A parent that cancels has already let go of its children.
  if (!from_parent) RemoveFromParent(*s);
  if (first_fault) std::rethrow_exception(first_fault);
}

// Cancels s now when its deadline has passed but the timer has not fired yet.
void ExpireIfDue(const StatePtr& s) {
  if (!s->done.load(std::memory_order_acquire) && s->DeadlinePassed()) {
    CancelState(s, ErrDeadlineExceeded, false);
  }
}

std::pair<Context, CancelFunc> Derive(const Context& parent, Clock* clock,
                                      std::optional<SteadyTime> deadline) {
  const StatePtr& p = parent.state();
  auto child = std::make_shared<ContextState>(true, clock ? *clock : *p->clock);
  child->deadlines = p->deadlines;
  if (deadline) {
    auto same_clock =
        std::find_if(child->deadlines.begin(), child->deadlines.end(),
                     [clock](const ContextState::DeadlineOn& d) { return d.clock == clock; });
    if (same_clock == child->deadlines.end()) {
      child->deadlines.push_back({clock, *deadline});
    } else if (*deadline < same_clock->at) {
      same_clock->at = *deadline;
    }
  }

  std::optional<Error> parent_err;
  if (p->can_end) {
    child->parent = p;
    std::lock_guard lock(p->mu);
    if (p->err) {
      parent_err = p->err;
    } else {
      child->id_in_parent = p->next_id++;
      p->children.emplace(child->id_in_parent, child);
    }
  }
  if (parent_err) {
    CancelState(child, *parent_err, true);
  } else if (child->DeadlinePassed()) {
    CancelState(child, ErrDeadlineExceeded, false);
  } else if (!child->deadlines.empty()) {
    {
      std::lock_guard lock(child->mu);
      if (!child->err) child->ArmLocked(child);  // else the parent ended it meanwhile
    }
    // A FakeClock moved past a deadline just before it was armed would only
    // fire it at its next Advance.
    ExpireIfDue(child);
  }
  CancelFunc cancel = [child] {
    // A local owner: a callback may destroy this very function while it runs.
    const StatePtr keep = child;
    CancelState(keep, ErrCanceled, false);
  };
  return {ContextAccess::Make(child), std::move(cancel)};
}

}  // namespace

void ContextState::ArmLocked(const std::weak_ptr<ContextState>& self) {
  for (const DeadlineOn& d : deadlines) {
    timer_ids.push_back(d.clock->Schedule(
        d.at,
        [self] {
          if (auto s = self.lock()) CancelState(s, ErrDeadlineExceeded, false);
        },
        Duration::zero()));
  }
}

void ContextState::Disarm(const std::vector<uint64_t>& ids) {
  for (size_t i = 0; i < ids.size(); ++i) deadlines[i].clock->Unschedule(ids[i]);
}

ContextState::~ContextState() {
  Disarm(timer_ids);
  RemoveFromParent(*this);
}

Context Context::Background() {
  static const StatePtr background = std::make_shared<ContextState>(false, RealClock());
  return Context(background);
}

bool Context::Done() const {
  // Pure: the deadline is compared here, so callers holding their own locks
  // see it on time without this call running anyone's callbacks.
  return state_->done.load(std::memory_order_acquire) || state_->DeadlinePassed();
}

std::optional<Error> Context::Err() const {
  if (!state_->can_end) return std::nullopt;
  {
    std::lock_guard lock(state_->mu);
    if (state_->err) return state_->err;
  }
  if (state_->DeadlinePassed()) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<SteadyTime> Context::Deadline() const {
  for (const ContextState::DeadlineOn& d : state_->deadlines) {
    if (d.clock == state_->clock) return d.at;
  }
  return std::nullopt;
}

Clock& Context::DeadlineClock() const { return *state_->clock; }

bool Context::WaitUntil(SteadyTime until, Clock& clock) const {
  if (until <= clock.SteadyNow()) return Done();
  std::optional<Timer> timer;
  if (until != SteadyTime::max()) timer = clock.NewTimer(until - clock.SteadyNow());
  Select select;
  select.Done(*this, [] {});
  if (timer) select.Fired(*timer, [](TimePoint) {});
  select.Wait();
  return Done();
}

void Context::Wait() const {
  // Every deadline's clock ends the context when it passes, so the end of
  // the context is all there is to wait for.
  // Its own reference: the owner may cancel and drop the last handle while
  // this thread is still waking.
  const std::shared_ptr<ContextState> keep = state_;
  ContextState& s = *keep;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&s] { return s.err.has_value(); });
}

void Context::AddWaiter(const std::shared_ptr<Waiter>& w) const {
  if (!state_->can_end) return;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      state_->waiters.push_back(w);
      return;
    }
  }
  w->Notify();
}

void Context::RemoveWaiter(const Waiter* w) const {
  if (!state_->can_end) return;
  std::lock_guard lock(state_->mu);
  auto& ws = state_->waiters;
  for (auto it = ws.begin(); it != ws.end(); ++it) {
    if (it->get() == w) {
      *it = std::move(ws.back());
      ws.pop_back();
      return;
    }
  }
}

Context::Registration Context::AfterCancel(std::function<void()> fn) const {
  Registration reg;
  if (!state_->can_end) return reg;
  ExpireIfDue(state_);
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Registration old(std::move(*this));
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!state_) return;
  ContextState& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.callbacks.erase(id_) > 0) return;
  // Already taken by the cancelling thread: wait for it to finish, unless
  // this is that thread (fn dropping its own registration).
  if (s.running_thread == std::this_thread::get_id()) return;
  s.cv.wait(lock, [&s, this] { return s.running_callback != id_; });
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Derive(parent, nullptr, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline,
                                            Clock& clock) {
  return Derive(parent, &clock, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return Derive(parent, &clock, detail::SaturatingAdd(clock.SteadyNow(), timeout));
}

Context WithoutCancel(const Context&) {
  // Nothing but cancellation and the deadline flows from a parent, and the
  // child takes neither: it is a root of its own.
  return Context::Background();
}

bool SleepFor(const Context& ctx, Duration d, Clock& clock) {
  if (d <= Duration::zero()) return !ctx.Done();
  return !ctx.WaitUntil(detail::SaturatingAdd(clock.SteadyNow(), d), clock);
}

}  // namespace qm::base
