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

#include "pkg/base/context.h"

namespace qm::base {

enum class SendResult { kSent, kClosed, kContextDone };

template <class T>
class Chan {
 public:
  // capacity >= 1; 0 is treated as 1 (no unbuffered hand-off here).
  explicit Chan(size_t capacity);

  // Waits for room; gives up when ctx ends or the channel is closed.
  SendResult Send(T v, const Context& ctx);
  // Waits for room without a way out other than Close. Prefer Send with ctx.
  SendResult Send(T v);

  // Sends when there is room now; false (value dropped) when full or closed.
  bool TrySend(T v);

  // Waits for a value; nullopt once closed and drained, or when ctx ends.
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
};

template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <class T>
ChanPtr<T> MakeChan(size_t capacity) {
  return std::make_shared<Chan<T>>(capacity);
}

}  // namespace qm::base

#include "pkg/base/chan.inl"  // template definitions
