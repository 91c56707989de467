#include "services/daemon/internal/dispatch/batch_buffer.h"

#include <utility>

#include "pkg/base/log.h"
#include "pkg/base/select.h"
#include "pkg/base/text.h"
#include "services/daemon/internal/dispatch/dispatcher.h"
#include "services/daemon/internal/dispatch/envelope.h"

namespace qm::dispatch {
namespace {

constexpr base::Duration kCloseGrace = std::chrono::milliseconds(250);

// A context that has already ended: a flush under it puts everything into
// the ring at once instead of waiting on the network.
base::Context EndedContext() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  return ctx;
}

}  // namespace

BatchBuffer::BatchBuffer(BatchBufferConfig config)
    : cfg_(std::move(config)),
      clock_(cfg_.clock ? *cfg_.clock : base::RealClock()),
      flush_ctx_(base::Context::Background()) {
  queue_.reserve(cfg_.size);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  flush_ctx_ = ctx;
  cancel_flush_ = cancel;
}

BatchBuffer::~BatchBuffer() {
  cancel_flush_();
  done_.Close();
  bool running = false;
  {
    std::lock_guard lock(close_mu_);
    running = state_ == FlusherState::kRunning;
  }
  if (running) base::Select().Recv(finished_, [](std::optional<char>) {}).Wait();
}

void BatchBuffer::Run(const base::Context& ctx) {
  {
    std::lock_guard lock(close_mu_);
    if (state_ != FlusherState::kNotStarted) return;
    state_ = FlusherState::kRunning;
  }
  // Runs before the crash guard sees a fault, so Close stops waiting at once.
  struct FinishOnExit {
    BatchBuffer& buffer;
    ~FinishOnExit() {
      {
        std::lock_guard lock(buffer.close_mu_);
        buffer.state_ = FlusherState::kFinished;
      }
      buffer.finished_.Close();
    }
  } finish{*this};
  try {
    // Armed by the first event queued, disarmed by a tick that leaves
    // nothing waiting: an idle daemon is not woken for an empty queue.
    base::Ticker ticker = clock_.NewTicker(base::Duration::zero());
    bool armed = false;
    bool running = true;
    base::Select wait;
    wait.Recv(done_, [&](std::optional<char>) { running = false; })
        .Done(ctx, [&] { running = false; })
        .Recv(arm_ch_,
              [&](std::optional<char>) {
                if (!armed) ticker.Reset(cfg_.interval);
                armed = true;
              })
        .Tick(ticker,
              [&](base::TimePoint) {
                FlushWith(flush_ctx_);
                std::lock_guard lock(mu_);
                if (queue_.empty()) {
                  ticker.Stop();
                  armed = false;
                }
              })
        .Recv(flush_ch_, [&](std::optional<char>) { FlushWith(flush_ctx_); });
    while (running) wait.Wait();
    ticker.Stop();
    std::optional<base::Context> final_ctx;
    {
      std::lock_guard lock(close_mu_);
      final_ctx = close_ctx_;
    }
    // Ended without Close (the owner stops, or the buffer is being
    // destroyed): nothing may wait on the network now, so the last flush
    // puts everything in the ring.
    FlushWith(final_ctx ? *final_ctx : EndedContext());
  } catch (...) {
    Salvage();
    throw;  // the crash guard logs and reports it
  }
}

void BatchBuffer::Add(contract::DaemonEvent event) {
  if (!detail::Emittable(event)) {
    base::Logf(
        "[batchbuffer] dropping un-emittable event type={} payload_bytes={} (the BFF would "
        "reject the whole batch)",
        base::Quote(event.type), event.payload.text.size());
    return;
  }
  EnsureEventID(event);
  // Before the lock, so that sequence numbers follow the order of the calls.
  if (cfg_.stamp) cfg_.stamp(event);
  size_t waiting = 0;
  {
    std::lock_guard lock(mu_);
    if (!flusher_dead_) {
      queue_.push_back(std::move(event));
      waiting = queue_.size();
    }
  }
  if (waiting == 0) {
    ToRing(event);
    return;
  }
  if (cfg_.ring != nullptr) cfg_.ring->NoteOutsideChange();
  if (waiting == 1) arm_ch_.TrySend(0);
  if (waiting >= cfg_.size) flush_ch_.TrySend(0);
}

void BatchBuffer::FlushNow() { flush_ch_.TrySend(0); }

std::vector<std::string> BatchBuffer::Pending() {
  std::vector<contract::DaemonEvent> copies;
  {
    std::lock_guard lock(mu_);
    copies.reserve(in_flight_.size() + queue_.size());
    copies.insert(copies.end(), in_flight_.begin(), in_flight_.end());
    copies.insert(copies.end(), queue_.begin(), queue_.end());
  }
  std::vector<std::string> out;
  out.reserve(copies.size());
  for (const contract::DaemonEvent& event : copies) {
    // One that cannot be encoded is dropped at its flush as well.
    if (auto bytes = EncodeEvent(event)) out.push_back(std::move(*bytes));
  }
  return out;
}

void BatchBuffer::Close(const base::Context& ctx) {
  bool flush_here = false;
  std::call_once(close_once_, [&] {
    {
      std::lock_guard lock(close_mu_);
      close_ctx_ = ctx;
      flush_here = state_ != FlusherState::kRunning;
      // A Run that starts after this returns at once: one flusher at a time.
      if (flush_here) state_ = FlusherState::kFinished;
    }
    close_cancels_flush_ = ctx.AfterCancel([cancel = cancel_flush_] { cancel(); });
    done_.Close();
  });
  if (flush_here) {
    FlushWith(ctx);
    return;
  }
  {
    std::lock_guard lock(close_mu_);
    if (state_ != FlusherState::kRunning) return;
  }
  bool finished = false;
  base::Select()
      .Recv(finished_, [&](std::optional<char>) { finished = true; })
      .Done(ctx, [] {})
      .Wait();
  if (finished) return;
  static_cast<void>(base::Select()
                        .Recv(finished_, [](std::optional<char>) {})
                        .Wait(clock_.SteadyNow() + kCloseGrace, clock_));
}

void BatchBuffer::FlushWith(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return;
    in_flight_.swap(queue_);
    queue_.reserve(cfg_.size);
  }
  auto flushed = cfg_.flush_fn(ctx, in_flight_);
  const size_t count = in_flight_.size();
  {
    std::lock_guard lock(mu_);
    in_flight_.clear();
  }
  if (flushed) return;
  base::Logf("[batchbuffer] flush error ({} events): {}", count, flushed.error().message());
  if (base::Is(flushed.error(), ErrReauthRequired) && cfg_.on_err_reauth_required) {
    cfg_.on_err_reauth_required();
  }
}

void BatchBuffer::Salvage() {
  if (cfg_.ring == nullptr) return;
  std::vector<contract::DaemonEvent> pending;
  {
    std::lock_guard lock(mu_);
    pending = std::move(in_flight_);
    in_flight_.clear();
    flusher_dead_ = true;
    for (auto& event : queue_) pending.push_back(std::move(event));
    queue_.clear();
  }
  for (const auto& event : pending) ToRing(event);
}

void BatchBuffer::ToRing(const contract::DaemonEvent& event) {
  if (cfg_.ring == nullptr) return;
  auto bytes = EncodeEvent(event);
  if (!bytes) {
    base::Logf("[batchbuffer] dropping event that cannot be encoded seq={} type={}: {}",
               event.sequence, event.type, bytes.error().message());
    return;
  }
  cfg_.ring->Enqueue(*bytes);
}

}  // namespace qm::dispatch
