// Chan<T>: a bounded, closable queue between tasks.
//
// The daemon's task-to-task queues (log entries, poller errors, click queues,
// flush requests) are Chans. Receivers see every value sent before Close;
// after Close, Recv drains what is left and then reports closed.
// Select (select.h) waits on several Chans, tickers, timers and a Context.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/waiter.h"

namespace qm::base {

enum class SendResult { kSent, kClosed, kContextDone };

template <class T>
class Chan {
 public:
  // capacity >= 1; 0 is treated as 1 (no unbuffered hand-off here).
  explicit Chan(size_t capacity);

  // Waits for room; gives up when ctx ends or the channel is closed (v is
  // then dropped). An ended ctx wins over room: nothing is sent after it ends.
  SendResult Send(T v, const Context& ctx);
  // Waits for room without a way out other than Close. Prefer Send with ctx.
  SendResult Send(T v);

  // Sends when there is room now; false (value dropped) when full or closed.
  bool TrySend(T v);

  // Waits for a value; nullopt once closed and drained, or when ctx ends
  // (also when values are waiting: drain with TryRecv or Recv()).
  std::optional<T> Recv(const Context& ctx);
  std::optional<T> Recv();

  // A value if one is waiting now.
  std::optional<T> TryRecv();

  // No more sends; idempotent. Waiting senders get kClosed.
  void Close();

  bool Closed() const;
  size_t Len() const;
  size_t Cap() const;

  // Internal, for Select: register/unregister a waiter woken on any change.
  void AddWaiter(const std::shared_ptr<Waiter>& w);
  void RemoveWaiter(const Waiter* w);

  // Internal, for Select: non-blocking steps that say why they did nothing.
  enum class Poll { kDone, kNotReady, kClosed };
  // kDone: a value was moved into out. kClosed: closed and drained.
  Poll PollRecv(std::optional<T>& out);
  // kDone: v was moved in. Otherwise v is left as it was.
  Poll PollSend(T& v);

 private:
  void PushLocked(T&& v);
  T PopLocked();
  void NotifyWaitersLocked();

  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::vector<std::optional<T>> ring_;  // fixed size: no allocation per value
  size_t head_ = 0;
  size_t len_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <class T>
ChanPtr<T> MakeChan(size_t capacity) {
  return std::make_shared<Chan<T>>(capacity);
}

}  // namespace qm::base

#include "pkg/base/chan.inl"  // template definitions
