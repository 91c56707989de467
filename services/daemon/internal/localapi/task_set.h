// The background tasks a server starts (the actions, the uninstall's exit).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/guard.h"

namespace qm::localapi::detail {

// Runs bodies on tasks of their own under the crash guard and owns them:
// tasks that have ended are joined when the next one starts, the rest when
// the set is destroyed (which waits for them). Safe from any task.
class TaskSet {
 public:
  explicit TaskSet(base::ReportFunc report) : report_(std::move(report)) {}
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts body under the guard named name. Throws std::system_error when
  // no thread can be made (body is then destroyed unrun).
  void Start(std::string name, std::function<void()> body);

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  const base::ReportFunc report_;
  std::mutex mu_;  // guards tasks_
  std::vector<Entry> tasks_;
};

// Clears an in-flight flag once the last copy of it goes: when the action's
// task is done with it, however the task ended, or when the task never
// started.
class InFlight {
 public:
  explicit InFlight(std::atomic<bool>& flag) : flag_(flag) {}
  ~InFlight() { flag_.store(false); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace qm::localapi::detail
