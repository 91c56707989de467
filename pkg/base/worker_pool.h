// WorkerPool: runs jobs on a few long-lived worker tasks instead of a
// thread each.
//
//   base::WorkerPool pool("localapi", report, 16);
//   pool.Submit([=] { Handle(request); });
//   ...
//   pool.Stop(clock.SteadyNow() + 5s, clock);  // or destroy it: waits for the jobs
//
// Workers are started on demand, one whenever a job finds none idle, up to
// max_workers, and then kept: an idle worker sleeps on a condition variable
// (no timer, no wake-up) until the next job or the stop. Jobs beyond that
// wait in order of Submit. Each job runs under the crash guard with the
// pool's name and report; a fault ends the job, not its worker.
//
// What the workers share lives apart from the pool, so a worker left behind
// by a bounded stop outlives the pool safely (the job must not refer to the
// pool itself then).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/guard.h"

namespace qm::base {

class WorkerPool {
 public:
  WorkerPool(std::string name, ReportFunc report, size_t max_workers);
  // Stop without a bound: waits for the running jobs.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job. False once the stop has begun (job is destroyed unrun).
  // Throws std::system_error when no worker runs and none can be made (job
  // is then destroyed unrun); when some worker runs, job waits for it.
  bool Submit(std::function<void()> job);

  // Drops the waiting jobs and waits for the running ones until until on
  // clock (for ever without it); then joins the workers, or, when a job
  // still runs, leaves them all to end on their own. Only the first call
  // acts. Must not run on a worker of this pool.
  void Stop(std::optional<SteadyTime> until, Clock& clock);

  // Workers started so far (idle ones included), and those idle now.
  size_t Workers() const;
  size_t Idle() const;

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    size_t idle = 0;
    size_t busy = 0;
    bool stopping = false;
    // Ends once stopping and no job runs.
    std::pair<Context, CancelFunc> drained = WithCancel(Context::Background());
  };

  static void Loop(Shared& shared, const std::string& name, const ReportFunc& report);

  const std::string name_;
  const ReportFunc report_;
  const size_t max_;
  const std::shared_ptr<Shared> shared_;
  std::vector<std::jthread> workers_;  // under shared_->mu
};

}  // namespace qm::base
