#include "pkg/base/task_set.h"

namespace qm::base {

TaskSet::TaskSet(ReportFunc report, size_t max_workers)
    : report_(std::move(report)), pool_("short-task", nullptr, max_workers) {}

TaskSet::~TaskSet() {
  {
    // Every task, those started by tasks while this waits included.
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return open_.empty(); });
  }
  pool_.Stop(std::nullopt, RealClock());
}

void TaskSet::Start(std::string name, std::function<void()> body) {
  Start(std::move(name), report_, std::move(body));
}

void TaskSet::Start(std::string name, ReportFunc report, std::function<void()> body) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_++;
    open_.insert(id);
  }
  struct Job {
    TaskSet* set;
    uint64_t id;
    std::string name;
    ReportFunc report;
    std::function<void()> body;
    void operator()() {
      RunGuarded(name, report, body);
      body = nullptr;  // its captures go before the task counts as ended
      set->End(id);
    }
  };
  try {
    // A job the pool drops unrun (the set is being destroyed) never ends
    // its task: none is left for Wait then.
    if (!pool_.Submit(Job{this, id, std::move(name), std::move(report), std::move(body)})) End(id);
  } catch (...) {
    End(id);
    throw;
  }
}

void TaskSet::End(uint64_t id) {
  std::lock_guard lock(mu_);
  open_.erase(id);
  ended_.notify_all();
}

size_t TaskSet::Running() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

void TaskSet::Wait() {
  std::unique_lock lock(mu_);
  const uint64_t before = next_;
  ended_.wait(lock, [&] { return open_.empty() || *open_.begin() >= before; });
}

}  // namespace qm::base
