// BatchBuffer: collects events in memory and hands them in batches to a
// flush function (in the system, the dispatcher's SendBatch).
//
// One background task, the flusher, does every flush, so batches never
// overlap and each event is handed to exactly one flush: every interval
// while events wait (the timer starts with the first event queued and stops
// at a tick that leaves none), as soon as size events wait, on FlushNow, and
// once more at Close. The buffer neither retries nor stores: what a flush
// cannot deliver is the flush function's business (SendBatch puts it into
// the ring).
//
// The flusher is Run(ctx), which its owner starts as the task "batch-buffer"
// under the crash guard and which returns when Close has flushed one last
// time, or when ctx ends:
//
//   dispatch::BatchBuffer batches({.size = 25, .interval = 750ms,
//                                  .flush_fn = send_batch, .stamp = stamp, .ring = &ring});
//   auto flusher = base::StartTask(std::string(recovery::kTaskBatchBuffer), report,
//                                  [&](std::stop_token) { batches.Run(run_ctx); });
//   batches.Add(event);            // never blocks on delivery
//   batches.FlushNow();            // after a pick, say
//   batches.Close(shutdown_ctx);   // final flush; returns by the deadline + 250 ms
//
// Should the flusher die of a fault (logged and reported by the crash
// guard), the events it held and every later Add go into ring (when given)
// instead of waiting in memory for a flush that never comes.
//
// What waits here is undelivered too: every Add counts as a change of ring
// (RingBuffer::NoteOutsideChange), and Pending() gives the ring's saver the
// events to write beside the ring's own.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "services/contract/event.h"
#include "services/daemon/internal/dispatch/ring_buffer.h"

namespace qm::dispatch {

struct BatchBufferConfig {
  // Waiting events that trigger a flush; also the queue's initial capacity.
  size_t size = 25;
  // Period of the flush timer, which runs only while events wait.
  base::Duration interval = std::chrono::milliseconds(750);
  // Delivers one batch; may fill the events' ids.
  std::function<base::Result<void>(const base::Context&, std::vector<contract::DaemonEvent>&)>
      flush_fn;
  // Stamps each accepted event before it is queued (the dispatcher's
  // StampSeq); required.
  std::function<void(contract::DaemonEvent&)> stamp;
  // Called after a flush whose error is ErrReauthRequired; optional.
  std::function<void()> on_err_reauth_required;
  // Takes the events once the flusher has died of a fault; optional, not
  // owned, must outlive the buffer.
  RingBuffer* ring = nullptr;
  // Times the flush timer and Close's grace; not owned.
  base::Clock* clock = &base::RealClock();
};

class BatchBuffer {
 public:
  // Starts nothing.
  explicit BatchBuffer(BatchBufferConfig config);
  // Ends a Run still going (without a final flush under a context of its
  // own when Close was not called: what waits goes into the ring) and waits
  // for it.
  ~BatchBuffer();
  BatchBuffer(const BatchBuffer&) = delete;
  BatchBuffer& operator=(const BatchBuffer&) = delete;

  // The flusher: flushes on the timer, at the size and on FlushNow until
  // Close, then flushes once more under Close's context and returns. When
  // ctx ends first it returns after a last flush under an ended context (the
  // dispatcher then puts every event into the ring at once). Call once, on
  // the task that owns it (the crash guard's "batch-buffer"); a fault inside
  // a flush escapes to that guard after the events went into the ring.
  void Run(const base::Context& ctx);

  // Queues the event, or drops it with a log line when it is not emittable
  // (no id, no sequence). Gives it an id when it has none and stamps it
  // before queuing, so sequence numbers follow the order of the calls.
  // Never blocks on delivery.
  void Add(contract::DaemonEvent event);

  // Asks for a flush at once; a request while one is pending is dropped.
  void FlushNow();

  // The encoded events queued and those of the batch being flushed, until
  // the flush returns (the dispatcher holds that batch in the ring too: a
  // save writes each event once). Safe from any task.
  std::vector<std::string> Pending();

  // Stops the flusher after one final flush of what is queued, under ctx,
  // and waits for it: returns once Run has finished, and at the latest 250
  // ms after ctx ends (a flush still running sees its context cancelled when
  // ctx ends). Without a Run going, flushes once on the caller's task. A
  // second call only waits. Events added after Close are queued but never
  // flushed.
  void Close(const base::Context& ctx);

 private:
  enum class FlusherState { kNotStarted, kRunning, kFinished };

  void FlushWith(const base::Context& ctx);
  // After a fault of the flusher: the batch in flight and the queue go into
  // the ring, and so does every later Add.
  void Salvage();
  void ToRing(const contract::DaemonEvent& event);

  BatchBufferConfig cfg_;
  base::Clock& clock_;
  std::mutex mu_;
  std::vector<contract::DaemonEvent> queue_;  // guarded by mu_
  // The flusher's batch being flushed: swapped and cleared under mu_, read
  // by the flush without it.
  std::vector<contract::DaemonEvent> in_flight_;
  bool flusher_dead_ = false;  // guarded by mu_
  base::Chan<char> flush_ch_{1};
  base::Chan<char> arm_ch_{1};    // an event went into an empty queue
  base::Chan<char> done_{1};      // closed by the first Close
  base::Chan<char> finished_{1};  // closed when Run ends
  std::once_flag close_once_;
  std::mutex close_mu_;
  std::optional<base::Context> close_ctx_;          // guarded by close_mu_
  FlusherState state_ = FlusherState::kNotStarted;  // guarded by close_mu_
  base::Context flush_ctx_;
  base::CancelFunc cancel_flush_;
  base::Context::Registration close_cancels_flush_;
};

}  // namespace qm::dispatch
