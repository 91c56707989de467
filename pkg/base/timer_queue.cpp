#include "pkg/base/timer_queue.h"

#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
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

TimerService::TimerService()
    : timer_fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)), thread_([this] { Loop(); }) {}

TimerService::~TimerService() {
  service_gone.store(true);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (timer_fd_ >= 0) {
      // Expires at once: the thread leaves its read and sees stopping_.
      const struct itimerspec now {
        .it_interval = {}, .it_value = {.tv_sec = 0, .tv_nsec = 1 }
      };
      ::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &now, nullptr);
    }
  }
  cv_.notify_one();
  thread_.join();
  if (timer_fd_ >= 0) ::close(timer_fd_);
}

void TimerService::ArmLocked() {
  if (timer_fd_ < 0) {
    cv_.notify_one();
    return;
  }
  struct itimerspec at {};  // all zero disarms
  if (!queue_.Empty()) {
    const int64_t ns = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(queue_.NextDue().time_since_epoch())
               .count());
    at.it_value = {.tv_sec = static_cast<time_t>(ns / 1'000'000'000),
                   .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
  }
  ::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &at, nullptr);
}

uint64_t TimerService::Schedule(TimePoint due, TimerQueue::Fn fn) {
  if (service_gone.load()) return 0;
  TimerService& s = Get();
  std::lock_guard lock(s.mu_);
  const bool earliest = s.queue_.Empty() || due < s.queue_.NextDue();
  const uint64_t id = s.queue_.Add(due, std::move(fn));
  if (earliest) s.ArmLocked();
  return id;
}

bool TimerService::Cancel(uint64_t id) {
  if (id == 0 || service_gone.load()) return false;
  TimerService& s = Get();
  std::lock_guard lock(s.mu_);
  const bool earliest = !s.queue_.Empty() && s.queue_.NextID() == id;
  if (!s.queue_.Remove(id)) return false;
  // Left armed, the timerfd would wake the thread at a time nothing is due.
  if (earliest && s.timer_fd_ >= 0) s.ArmLocked();
  return true;
}

std::optional<std::chrono::nanoseconds> TimerService::ArmedIn() {
  TimerService& s = Get();
  std::lock_guard lock(s.mu_);
  struct itimerspec left {};
  if (s.timer_fd_ < 0 || ::timerfd_gettime(s.timer_fd_, &left) != 0) return std::nullopt;
  if (left.it_value.tv_sec == 0 && left.it_value.tv_nsec == 0) return std::nullopt;
  return std::chrono::seconds(left.it_value.tv_sec) +
         std::chrono::nanoseconds(left.it_value.tv_nsec);
}

void TimerService::Loop() {
  // A new thread starts with its creator's name: whichever task set the
  // first deadline of the process. Say what this one is instead.
  ::pthread_setname_np(::pthread_self(), kThreadName);
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.Empty() || std::chrono::steady_clock::now() < queue_.NextDue()) {
      if (timer_fd_ < 0) {
        if (queue_.Empty()) {
          cv_.wait(lock);
        } else {
          cv_.wait_until(lock, queue_.NextDue());
        }
        continue;
      }
      // The timerfd stays set to the earliest due time while the lock is
      // released, so nothing scheduled in between is missed.
      lock.unlock();
      uint64_t expirations = 0;
      [[maybe_unused]] ssize_t n = ::read(timer_fd_, &expirations, sizeof expirations);
      lock.lock();
      continue;
    }
    TimerQueue::Fn fn = queue_.PopNext();
    if (timer_fd_ >= 0) ArmLocked();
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
