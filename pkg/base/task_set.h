// TaskSet: owns the short background tasks an object starts and does not
// wait for (a click's action, a send, a check), so that nothing is detached.
//
//   base::TaskSet tasks(report);
//   tasks.Start("heartbeat-dispatch", [=] { send(ctx); });
//   ...  // destroying the set waits for every task
//
// Each task runs under the crash guard (StartTask) with its name. Tasks
// that have ended are joined when the next one starts; the rest when the
// set is destroyed, which waits for them: a task must end by itself (its
// own deadline or context). Start is safe from any task, a task of the set
// included; Wait and the destructor must not run on a task of the set.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/guard.h"

namespace qm::base {

class TaskSet {
 public:
  // report receives the fault of a task started without one of its own.
  explicit TaskSet(ReportFunc report = nullptr) : report_(std::move(report)) {}
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts body on a task named name. Throws std::system_error when no
  // thread can be made (body is then destroyed unrun).
  void Start(std::string name, std::function<void()> body);
  // As above, with the fault going to report instead.
  void Start(std::string name, ReportFunc report, std::function<void()> body);

  // Tasks started and not yet ended.
  size_t Running() const;
  // Waits until every task started before the call has ended.
  void Wait();

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  const ReportFunc report_;
  mutable std::mutex mu_;  // guards tasks_
  std::vector<Entry> tasks_;
};

}  // namespace qm::base
