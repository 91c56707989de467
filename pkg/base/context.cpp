#include "pkg/base/context.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/base/timer_queue.h"
#include "pkg/base/waiter.h"

namespace qm::base {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

// Ownership: handles (Context copies, CancelFuncs, Registrations) own the
// state. A parent knows its children only weakly and a child its parent only
// weakly, so neither keeps the other alive; a child copies the parent's
// deadline and arms its own timer, so it needs nothing from the parent but
// the cancellation the parent pushes down.
struct ContextState {
  using Clock = Context::Clock;

  explicit ContextState(bool can_end) : can_end(can_end) {}
  ~ContextState();

  // Fixed before the state is shared.
  const bool can_end;
  std::optional<Clock::time_point> deadline;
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
  uint64_t timer_id = 0;
  uint64_t running_callback = 0;
  std::thread::id running_thread;

  bool DeadlinePassed() const { return deadline && Clock::now() >= *deadline; }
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
  uint64_t timer_id;
  const Error& reason = s->DeadlinePassed() ? ErrDeadlineExceeded : err;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = reason;
    s->done.store(true, std::memory_order_release);
    children.swap(s->children);
    waiters.swap(s->waiters);
    timer_id = std::exchange(s->timer_id, 0);
  }
  s->cv.notify_all();
  detail::TimerService::Cancel(timer_id);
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

std::pair<Context, CancelFunc> Derive(const Context& parent,
                                      std::optional<Context::Clock::time_point> deadline) {
  const StatePtr& p = parent.state();
  auto child = std::make_shared<ContextState>(true);
  child->deadline = p->deadline;
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;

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
  } else if (child->deadline) {
    std::lock_guard lock(child->mu);
    std::weak_ptr<ContextState> weak = child;
    child->timer_id = detail::TimerService::Schedule(*child->deadline, [weak] {
      if (auto s = weak.lock()) CancelState(s, ErrDeadlineExceeded, false);
    });
  }
  CancelFunc cancel = [child] {
    // A local owner: a callback may destroy this very function while it runs.
    const StatePtr keep = child;
    CancelState(keep, ErrCanceled, false);
  };
  return {ContextAccess::Make(child), std::move(cancel)};
}

Context::Clock::time_point SaturatingAdd(Context::Clock::time_point t, Context::Clock::duration d) {
  if (d > Context::Clock::time_point::max() - t) return Context::Clock::time_point::max();
  return t + d;
}

}  // namespace

ContextState::~ContextState() {
  detail::TimerService::Cancel(timer_id);
  RemoveFromParent(*this);
}

Context Context::Background() {
  static const StatePtr background = std::make_shared<ContextState>(false);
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

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::WaitUntil(Clock::time_point until) const {
  ContextState& s = *state_;
  if (s.deadline && *s.deadline < until) until = *s.deadline;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait_until(lock, until, [&s] { return s.err.has_value(); });
  }
  return Done();
}

void Context::Wait() const {
  ContextState& s = *state_;
  if (s.deadline) {
    WaitUntil(*s.deadline);
    return;
  }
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
  return Derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  return Derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return Derive(parent, SaturatingAdd(Context::Clock::now(), timeout));
}

Context WithoutCancel(const Context&) {
  // Nothing but cancellation and the deadline flows from a parent, and the
  // child takes neither: it is a root of its own.
  return Context::Background();
}

bool SleepFor(const Context& ctx, Context::Clock::duration d) {
  if (d <= Context::Clock::duration::zero()) return !ctx.Done();
  return !ctx.WaitUntil(SaturatingAdd(Context::Clock::now(), d));
}

}  // namespace qm::base
