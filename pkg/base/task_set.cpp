#include "pkg/base/task_set.h"

#include <algorithm>

#include "pkg/base/task.h"

namespace qm::base {

TaskSet::~TaskSet() { Wait(); }

void TaskSet::Start(std::string name, std::function<void()> body) {
  Start(std::move(name), report_, std::move(body));
}

void TaskSet::Start(std::string name, ReportFunc report, std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<Entry> ended;
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      ended.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto thread = StartTask(std::move(name), std::move(report),
                          [body = std::move(body), done](std::stop_token) {
                            struct MarkDone {
                              std::atomic<bool>& done;
                              ~MarkDone() { done.store(true); }
                            } mark{*done};
                            body();
                          });
  tasks_.push_back({std::move(done), std::move(thread)});
  // ended's threads are joined here, after their bodies returned.
}

size_t TaskSet::Running() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const Entry& e) { return !e.done->load(); }));
}

void TaskSet::Wait() {
  std::vector<Entry> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

}  // namespace qm::base
