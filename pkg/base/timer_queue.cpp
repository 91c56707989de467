#include "pkg/base/timer_queue.h"

#include <pthread.h>

#include <atomic>
#include <exception>

#include "pkg/base/log.h"

namespace qm::base::detail {

uint64_t TimerQueue::Add(TimePoint due, Fn fn) {
  uint64_t id = next_id_++;
  entries_.emplace(std::pair{due, id}, std::move(fn));
  due_of_.emplace(id, due);
  return id;
}

bool TimerQueue::Remove(uint64_t id) {
  auto it = due_of_.find(id);
  if (it == due_of_.end()) return false;
  entries_.erase(std::pair{it->second, id});
  due_of_.erase(it);
  return true;
}

TimerQueue::Fn TimerQueue::PopNext() {
  auto first = entries_.begin();
  Fn fn = std::move(first->second);
  due_of_.erase(first->first.second);
  entries_.erase(first);
  return fn;
}

namespace {
// Set once the service's destructor has begun (static teardown): later
// callers must not touch it. Trivially destructible, so always readable.
std::atomic<bool> service_gone{false};
}  // namespace

TimerService& TimerService::Get() {
  static TimerService service;
  return service;
}

TimerService::TimerService() : thread_([this] { Loop(); }) {}

TimerService::~TimerService() {
  service_gone.store(true);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

uint64_t TimerService::Schedule(TimePoint due, TimerQueue::Fn fn) {
  if (service_gone.load()) return 0;
  TimerService& s = Get();
  bool earliest;
  uint64_t id;
  {
    std::lock_guard lock(s.mu_);
    earliest = s.queue_.Empty() || due < s.queue_.NextDue();
    id = s.queue_.Add(due, std::move(fn));
  }
  if (earliest) s.cv_.notify_one();
  return id;
}

bool TimerService::Cancel(uint64_t id) {
  if (id == 0 || service_gone.load()) return false;
  TimerService& s = Get();
  std::lock_guard lock(s.mu_);
  return s.queue_.Remove(id);
}

void TimerService::Loop() {
  // A new thread starts with its creator's name: whichever task set the
  // first deadline of the process. Say what this one is instead.
  ::pthread_setname_np(::pthread_self(), kThreadName);
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.Empty()) {
      cv_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < queue_.NextDue()) {
      cv_.wait_until(lock, queue_.NextDue());
      continue;
    }
    TimerQueue::Fn fn = queue_.PopNext();
    lock.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      // A throwing callback must not end the one thread every deadline needs.
      Logf("[daemon] panic in timer callback: {}", e.what());
    } catch (...) {
      Log("[daemon] panic in timer callback: unknown exception");
    }
    fn = nullptr;  // drop captured state before taking the lock again
    lock.lock();
  }
}

}  // namespace qm::base::detail
