// Template definitions for chan.h; include chan.h, not this file.
#pragma once

#include <utility>

namespace qm::base {

template <class T>
Chan<T>::Chan(size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}

template <class T>
void Chan<T>::PushLocked(T&& v) {
  ring_[(head_ + len_) % ring_.size()].emplace(std::move(v));
  ++len_;
  not_empty_.notify_one();
  NotifyWaitersLocked();
}

template <class T>
T Chan<T>::PopLocked() {
  std::optional<T>& slot = ring_[head_];
  T v = std::move(*slot);
  slot.reset();
  head_ = (head_ + 1) % ring_.size();
  --len_;
  not_full_.notify_one();
  NotifyWaitersLocked();
  return v;
}

template <class T>
void Chan<T>::NotifyWaitersLocked() {
  for (const auto& w : waiters_) w->Notify();
}

template <class T>
SendResult Chan<T>::Send(T v, const Context& ctx) {
  if (ctx.Done()) return SendResult::kContextDone;
  {
    std::lock_guard lock(mu_);
    if (closed_) return SendResult::kClosed;
    if (len_ < ring_.size()) {
      PushLocked(std::move(v));
      return SendResult::kSent;
    }
  }
  // Registered before taking mu_: the callback takes mu_, and runs at once
  // when ctx has already ended. Declared before the lock, so it is dropped
  // after mu_ is released. A deadline needs no timed wait: its clock ends
  // ctx when it passes, which runs the callback.
  auto wake = ctx.AfterCancel([this] {
    std::lock_guard lock(mu_);
    not_full_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (true) {
    if (ctx.Done()) {
      // A wake-up meant for a sender must not die with this one.
      if (len_ < ring_.size()) not_full_.notify_one();
      return SendResult::kContextDone;
    }
    if (closed_) return SendResult::kClosed;
    if (len_ < ring_.size()) {
      PushLocked(std::move(v));
      return SendResult::kSent;
    }
    not_full_.wait(lock);
  }
}

template <class T>
SendResult Chan<T>::Send(T v) {
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [this] { return closed_ || len_ < ring_.size(); });
  if (closed_) return SendResult::kClosed;
  PushLocked(std::move(v));
  return SendResult::kSent;
}

template <class T>
bool Chan<T>::TrySend(T v) {
  return PollSend(v) == Poll::kDone;
}

template <class T>
std::optional<T> Chan<T>::Recv(const Context& ctx) {
  if (ctx.Done()) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    if (len_ > 0) return PopLocked();
    if (closed_) return std::nullopt;
  }
  auto wake = ctx.AfterCancel([this] {
    std::lock_guard lock(mu_);
    not_empty_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (true) {
    if (ctx.Done()) {
      // A wake-up meant for a receiver must not die with this one.
      if (len_ > 0) not_empty_.notify_one();
      return std::nullopt;
    }
    if (len_ > 0) return PopLocked();
    if (closed_) return std::nullopt;
    not_empty_.wait(lock);
  }
}

template <class T>
std::optional<T> Chan<T>::Recv() {
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [this] { return closed_ || len_ > 0; });
  if (len_ > 0) return PopLocked();
  return std::nullopt;
}

template <class T>
std::optional<T> Chan<T>::TryRecv() {
  std::optional<T> out;
  PollRecv(out);
  return out;
}

template <class T>
typename Chan<T>::Poll Chan<T>::PollRecv(std::optional<T>& out) {
  std::lock_guard lock(mu_);
  if (len_ > 0) {
    out.emplace(PopLocked());
    return Poll::kDone;
  }
  return closed_ ? Poll::kClosed : Poll::kNotReady;
}

template <class T>
typename Chan<T>::Poll Chan<T>::PollSend(T& v) {
  std::lock_guard lock(mu_);
  if (closed_) return Poll::kClosed;
  if (len_ == ring_.size()) return Poll::kNotReady;
  PushLocked(std::move(v));
  return Poll::kDone;
}

template <class T>
void Chan<T>::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  not_empty_.notify_all();
  not_full_.notify_all();
  NotifyWaitersLocked();
}

template <class T>
bool Chan<T>::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

template <class T>
size_t Chan<T>::Len() const {
  std::lock_guard lock(mu_);
  return len_;
}

template <class T>
size_t Chan<T>::Cap() const {
  return ring_.size();
}

template <class T>
void Chan<T>::AddWaiter(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mu_);
  waiters_.push_back(w);
}

template <class T>
void Chan<T>::RemoveWaiter(const Waiter* w) {
  std::lock_guard lock(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->get() == w) {
      *it = std::move(waiters_.back());
      waiters_.pop_back();
      return;
    }
  }
}

}  // namespace qm::base
