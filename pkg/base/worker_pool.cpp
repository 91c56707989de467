/*
 * Runs submitted jobs on threads that are started on demand, up to a fixed maximum, and kept for
 * later jobs. Submit queues a job under the shared lock and adds a worker when the idle ones
 * cannot cover the queue; Loop takes jobs in order and runs them unlocked. Stop discards what is
 * still queued and waits for running jobs only. Workers co-own the shared state, so it outlives
 * the pool if they are detached.
 */
#include "pkg/base/worker_pool.h"

#include <algorithm>
#include <system_error>

#include "pkg/base/task.h"

namespace qm::base {

WorkerPool::WorkerPool(std::string name, ReportFunc report, size_t max_workers)
    : name_(std::move(name)),
      report_(std::move(report)),
      max_(std::max<size_t>(1, max_workers)),
      shared_(std::make_shared<Shared>()) {}

WorkerPool::~WorkerPool() { Stop(std::nullopt, RealClock()); }

bool WorkerPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopping) return false;
    shared_->jobs.push_back(std::move(job));
    // A woken worker counts as idle until it takes its job, so both numbers stay comparable: two
    // queued jobs and one idle worker start a second thread.
    if (shared_->jobs.size() > shared_->idle && workers_.size() < max_) {
      try {
        workers_.push_back(StartTask(
            name_, report_, [shared = shared_, name = name_, report = report_](std::stop_token) {
              Loop(*shared, name, report);
            }));
      } catch (const std::system_error&) {
        if (!workers_.empty()) return true;  // a running worker takes it later
        shared_->jobs.pop_back();
        throw;
      }
    }
  }
  // Woken while the lock is still held, the worker would only sleep again on it.
  shared_->cv.notify_one();
  return true;
}

void WorkerPool::Stop(std::optional<SteadyTime> until, Clock& clock) {
  std::vector<std::jthread> workers;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopping) return;
    shared_->stopping = true;
    dropped.swap(shared_->jobs);
    workers.swap(workers_);
    // With nothing running, no worker would signal the drain, so it is done here; otherwise the
    // last busy worker does it.
    if (shared_->busy == 0) shared_->drained.second();
  }
  shared_->cv.notify_all();
  // Destroying jobs can run the destructors of whatever they captured, so it happens outside the
  // lock.
  dropped.clear();
  const Context& drained = shared_->drained.first;
  if (!until) {
    drained.Wait();
  } else if (!drained.WaitUntil(*until, clock)) {
    // A jthread left attached would join on destruction and wait past the deadline.
    for (std::jthread& w : workers) w.detach();
  }
}

size_t WorkerPool::Workers() const {
  std::lock_guard lock(shared_->mu);
  return workers_.size();
}

size_t WorkerPool::Idle() const {
  std::lock_guard lock(shared_->mu);
  return shared_->idle;
}

void WorkerPool::Loop(Shared& shared, const std::string& name, const ReportFunc& report) {
  std::unique_lock lock(shared.mu);
  while (true) {
    ++shared.idle;
    shared.cv.wait(lock, [&] { return shared.stopping || !shared.jobs.empty(); });
    --shared.idle;
    if (shared.stopping) return;
    auto job = std::move(shared.jobs.front());
    shared.jobs.pop_front();
    ++shared.busy;
    lock.unlock();
    RunGuarded(name, report, job);
    job = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
    if (--shared.busy == 0 && shared.stopping) shared.drained.second();
  }
}

}  // namespace qm::base
