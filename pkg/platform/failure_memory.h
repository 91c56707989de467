// FailureMemory: a failed fetch remembered per key for a while, so repeated
// lookups answer at once instead of asking again a server that just failed
// (and waiting out its time limits each time). Safe from many tasks.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "pkg/base/clock.h"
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

}  // namespace qm::platform
