// FailureMemory: a failed fetch remembered per key for a while, so repeated
// lookups answer at once instead of asking again a server that just failed
// (and waiting out its time limits each time). Safe from many tasks.
//
// CachedFetch is the lookup shape built on it: the cache, then the failure
// memory, then one coalesced fetch per key (coalesce.h) that fills the cache
// or remembers its failure.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace qm::platform {

class FailureMemory {
 public:
  // Failures are remembered for ttl on clock, which must outlive this.
  FailureMemory(base::Duration ttl, base::Clock& clock) : ttl_(ttl), clock_(clock) {}

  // The failure remembered for key if it is younger than ttl, else nullopt.
  std::optional<base::Error> Recent(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = failures_.find(key);
    if (it == failures_.end() || clock_.Now() - it->second.at >= ttl_) return std::nullopt;
    return it->second.error;
  }
  // Remembers err for key from now on, replacing an older failure.
  void Remember(const std::string& key, const base::Error& err) {
    std::lock_guard lock(mu_);
    failures_.insert_or_assign(key, Failure{err, clock_.Now()});
  }
  // Forgets key's failure (after a success).
  void Forget(const std::string& key) {
    std::lock_guard lock(mu_);
    failures_.erase(key);
  }

 private:
  struct Failure {
    base::Error error;
    base::TimePoint at;
  };
  const base::Duration ttl_;
  base::Clock& clock_;
  mutable std::mutex mu_;  // guards failures_
  std::unordered_map<std::string, Failure> failures_;
};

// A value for key: cached() when it gives one (may be empty: no cache to
// look at), else the failure remembered for key, else the result of one
// fetch of key shared through group (a CallerGroup or TaskGroup) by every
// caller asking at once. A caller whose context has already ended starts no
// fetch (nobody needs it) and gets that context's error; a later caller
// fetches. The shared fetch looks at the cache and the memory
// again first (another fetch may just have ended), does not fetch for a
// context that has already ended, and then stores the value or remembers
// the failure. What it captures must outlive a TaskGroup's fetch task.
template <class Value, class Group>
base::Result<Value> CachedFetch(const base::Context& ctx, Group& group, FailureMemory& failures,
                                const std::string& key, std::function<Value()> cached,
                                std::function<base::Result<Value>(const base::Context&)> fetch,
                                std::function<void(const Value&)> store) {
  if (cached) {
    if (Value v = cached()) return v;
  }
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (auto err = failures.Recent(key)) return base::Fail(*err);
  return group.Do(ctx, key,
                  [&failures, key, cached = std::move(cached), fetch = std::move(fetch),
                   store = std::move(store)](const base::Context& c) -> base::Result<Value> {
                    if (cached) {
                      if (Value v = cached()) return v;
                    }
                    if (auto err = failures.Recent(key)) return base::Fail(*err);
                    // A caller already gone says nothing about the server.
                    if (auto err = c.Err()) return base::Fail(*err);
                    auto fetched = fetch(c);
                    if (!fetched) {
                      failures.Remember(key, fetched.error());
                      return fetched;
                    }
                    store(*fetched);
                    failures.Forget(key);
                    return fetched;
                  });
}

}  // namespace qm::platform
