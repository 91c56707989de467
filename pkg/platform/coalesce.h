// Request coalescing: one fetch per key at a time, however many callers ask
// for that key at once. Callers that arrive while a fetch of their key runs
// wait for it and all receive its result (value or error); nothing is kept
// once it has been handed out, so the next call after it starts a new fetch
// (a cache in front decides whether one is needed).
//
// Two kinds, for the two ways a fetch may relate to its callers:
//
//   CallerGroup: the first caller runs the fetch on its own thread under its
//   own context; when that context ends the fetch fails and so does every
//   caller sharing it. A later caller may still leave earlier, when its own
//   context ends (it then gets that context's error).
//
//     platform::CallerGroup<std::string, EntryPtr> sf;
//     auto entry = sf.Do(ctx, key, [&](const base::Context& c) { return Fetch(c, key); });
//
//   TaskGroup: the fetch runs on a task of its own (under the crash guard,
//   with the group's own time limit), so it goes on to its end and can fill
//   a cache even when every caller has left. Every caller, the first
//   included, waits until the result or the end of its own context.
//
//     platform::TaskGroup<std::string, EntryPtr> sf({.task_name = "identity-fetch",
//                                                    .work_timeout = 50s});
//     auto entry = sf.Do(ctx, key, [this, key](const base::Context& c) -> Result<EntryPtr> {
//       auto e = FetchWithRetry(c, key);
//       if (e) Store(*e);  // inside the work: the cache fills even if nobody waits
//       return e;
//     });
//
// A fetch that throws hands its callers "coalesce: fetch of a key failed with a
// fault" (the exception itself goes on: to the first caller for CallerGroup,
// to the crash guard for TaskGroup). Value is copied to every caller: make it
// cheap to copy (a shared_ptr to an immutable entry). Both groups are safe to
// use from many threads; neither holds a lock while a fetch runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/task_set.h"

namespace qm::platform {

namespace detail {

// One fetch in flight and the result its callers wait for.
template <class Value>
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<Value>> result;
  size_t callers = 0;  // joined so far; guarded by the Flights lock

  void Finish(base::Result<Value> r) {
    {
      std::lock_guard lock(mu);
      if (result) return;
      result = std::move(r);
    }
    cv.notify_all();
  }

  // The result, or ctx's error once ctx ends first.
  base::Result<Value> Wait(const base::Context& ctx) {
    // Registered before the lock is taken: it may run at once, here.
    base::Context::Registration wake = ctx.AfterCancel([this] {
      { std::lock_guard lock(mu); }
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return result.has_value() || ctx.Done(); });
    if (result) return *result;
    return base::Fail(*ctx.Err());
  }
};

inline const base::Error& FaultError() {
  static const base::Error err("coalesce: fetch of a key failed with a fault");
  return err;
}

// The calls in flight, by key.
template <class Key, class Value, class Hash>
class Flights {
 public:
  using CallPtr = std::shared_ptr<Call<Value>>;

  // The call in flight for key, and whether this caller just started it.
  std::pair<CallPtr, bool> Join(const Key& key) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = calls_.try_emplace(key);
    if (inserted) it->second = std::make_shared<Call<Value>>();
    ++it->second->callers;
    return {it->second, inserted};
  }

  // Hands r to every caller of call; a new call of key may start from now.
  void Finish(const Key& key, const CallPtr& call, base::Result<Value> r) {
    {
      std::lock_guard lock(mu_);
      if (auto it = calls_.find(key); it != calls_.end() && it->second == call) calls_.erase(it);
    }
    call->Finish(std::move(r));
  }

  // Finishes call with the fault error unless it finished normally; for the
  // unwinding of a throwing fetch.
  struct FaultGuard {
    Flights& flights;
    const Key& key;
    const CallPtr& call;
    bool finished = false;
    ~FaultGuard() {
      if (!finished) flights.Finish(key, call, base::Fail(FaultError()));
    }
  };

  size_t InFlight() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

  size_t Callers(const Key& key) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->callers;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<Key, CallPtr, Hash> calls_;
};

}  // namespace detail

// Coalescing where the first caller runs the fetch under its own context.
template <class Key, class Value, class Hash = std::hash<Key>>
class CallerGroup {
 public:
  using Fetch = std::function<base::Result<Value>(const base::Context&)>;

  // Runs fetch(ctx) when no fetch of key is in flight, else waits for the one
  // that is, until its result or the end of ctx (then ctx's error).
  base::Result<Value> Do(const base::Context& ctx, const Key& key, const Fetch& fetch) {
    auto [call, first] = flights_.Join(key);
    if (!first) return call->Wait(ctx);
    typename detail::Flights<Key, Value, Hash>::FaultGuard guard{flights_, key, call};
    base::Result<Value> r = fetch(ctx);
    guard.finished = true;
    flights_.Finish(key, call, r);
    return r;
  }

  // Fetches running now.
  size_t InFlight() const { return flights_.InFlight(); }
  // Callers that have joined the fetch of key in flight, the first included
  // (those that left early too); 0 when none is.
  size_t Callers(const Key& key) const { return flights_.Callers(key); }

 private:
  detail::Flights<Key, Value, Hash> flights_;
};

struct TaskGroupOptions {
  // The crash guard's name of each fetch task (its thread name cut to 15 bytes).
  std::string task_name = "coalesce";
  // Receives a fault of a fetch task; may be empty.
  base::ReportFunc report{};
  // Time limit of each fetch, on clock; zero: none (the fetch must then end
  // by itself).
  base::Duration work_timeout{};
  base::Clock* clock = &base::RealClock();
  // Fetches running at once, on a pool of that many workers; more wait for
  // one to end.
  size_t max_workers = base::kShortTaskWorkers;
};

// Coalescing where the fetch runs on a task of its own. Destroying the group
// ends the context of every running fetch and waits for them.
template <class Key, class Value, class Hash = std::hash<Key>>
class TaskGroup {
 public:
  using Fetch = std::function<base::Result<Value>(const base::Context&)>;

  explicit TaskGroup(TaskGroupOptions options = {}) : options_(std::move(options)) {
    std::tie(root_, stop_) = base::WithCancel(base::Context::Background());
  }
  ~TaskGroup() { stop_(); }  // tasks_, destroyed first, waits for the fetches
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fetch on a new task when no fetch of key is in flight, then waits
  // for the one in flight until its result or the end of ctx (then ctx's
  // error; the fetch goes on). fetch gets a context that ends only at the
  // group's time limit or destruction.
  base::Result<Value> Do(const base::Context& ctx, const Key& key, Fetch fetch) {
    auto [call, first] = flights_.Join(key);
    if (first) Start(key, call, std::move(fetch));
    return call->Wait(ctx);
  }

  // Fetches running now.
  size_t InFlight() const { return flights_.InFlight(); }
  // Callers that have joined the fetch of key in flight, the first included
  // (those that left early too); 0 when none is.
  size_t Callers(const Key& key) const { return flights_.Callers(key); }

 private:
  using CallPtr = typename detail::Flights<Key, Value, Hash>::CallPtr;

  void Start(const Key& key, const CallPtr& call, Fetch fetch) {
    auto body = [this, key, call, fetch = std::move(fetch)] {
      auto [ctx, cancel] = options_.work_timeout > base::Duration::zero()
                               ? base::WithTimeout(root_, options_.work_timeout, *options_.clock)
                               : base::WithCancel(root_);
      typename detail::Flights<Key, Value, Hash>::FaultGuard guard{flights_, key, call};
      base::Result<Value> r = fetch(ctx);
      guard.finished = true;
      cancel();
      flights_.Finish(key, call, std::move(r));
    };
    tasks_.Start(options_.task_name, std::move(body));
  }

  const TaskGroupOptions options_;
  base::Context root_ = base::Context::Background();
  base::CancelFunc stop_;
  detail::Flights<Key, Value, Hash> flights_;
  base::TaskSet tasks_{options_.report, options_.max_workers};  // last: waited for first
};

}  // namespace qm::platform
