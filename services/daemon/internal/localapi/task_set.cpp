/*
 * Runs each body on its own thread and shares a done flag with it, so Start can drop ended entries
 * without waiting on running ones.
 */
#include "services/daemon/internal/localapi/task_set.h"

#include "pkg/base/task.h"

namespace qm::localapi::detail {

TaskSet::~TaskSet() {
  // Joined outside the lock, since a body waiting for mu_ in Start could otherwise never end.
  std::vector<Entry> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

void TaskSet::Start(std::string name, std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  std::erase_if(tasks_, [](const Entry& e) { return e.done->load(); });
  auto thread =
      base::StartTask(std::move(name), report_, [body = std::move(body), done](std::stop_token) {
        // A destructor sets the flag, so a body that throws counts as ended too.
        struct MarkDone {
          std::atomic<bool>& done;
          ~MarkDone() { done.store(true); }
        } mark{*done};
        body();
      });
  tasks_.push_back({std::move(done), std::move(thread)});
}

}  // namespace qm::localapi::detail
