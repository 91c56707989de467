// TaskSet: owns the short background tasks an object starts and does not
// wait for (a click's action, a send, a check), so that nothing is detached.
//
//   base::TaskSet tasks(report);
//   tasks.Start("heartbeat-dispatch", [=] { send(ctx); });
//   ...  // destroying the set waits for every task
//
// The tasks run on a small pool of workers (WorkerPool), not a thread each:
// a worker is made only when every one made so far is busy, at most
// max_workers of them, and idle ones sleep without waking until the next
// task; a task started while all are busy waits for one. Each task runs
// under the crash guard with its own name. Destroying the set waits for
// every task, then joins the workers: a task must end by itself (its own
// deadline or context). Start is safe from any task, a task of the set
// included; Wait and the destructor must not run on a task of the set.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "pkg/base/guard.h"
#include "pkg/base/worker_pool.h"

namespace qm::base {

// Workers of a TaskSet unless told otherwise: room for the few long waits
// that may overlap (a sign-in, a download, a sync's retry window) with the
// periodic sends still going.
inline constexpr size_t kShortTaskWorkers = 8;

class TaskSet {
 public:
  // report receives the fault of a task started without one of its own.
  explicit TaskSet(ReportFunc report = nullptr, size_t max_workers = kShortTaskWorkers);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts body as a task named name. Throws std::system_error when no
  // worker runs and none can be made (body is then destroyed unrun).
  void Start(std::string name, std::function<void()> body);
  // As above, with the fault going to report instead.
  void Start(std::string name, ReportFunc report, std::function<void()> body);

  // Tasks started and not yet ended (waiting for a worker included).
  size_t Running() const;
  // Waits until every task started before the call has ended.
  void Wait();
  // Workers made so far, for tests.
  size_t Workers() const { return pool_.Workers(); }

 private:
  void End(uint64_t id);

  const ReportFunc report_;
  mutable std::mutex mu_;  // guards next_ and open_
  std::condition_variable ended_;
  uint64_t next_ = 0;
  std::set<uint64_t> open_;  // tasks started and not yet ended
  WorkerPool pool_;          // last: stopped before what its tasks use goes
};

}  // namespace qm::base
