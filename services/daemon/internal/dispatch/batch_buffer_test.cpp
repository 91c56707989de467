#include "services/daemon/internal/dispatch/batch_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/dispatch/dispatcher.h"
#include "services/daemon/internal/recovery/recovery.h"

namespace qm::dispatch {
namespace {

using namespace std::chrono_literals;
using contract::DaemonEvent;
using testutil::WaitFor;

DaemonEvent Event(std::string type, std::string payload = R"({"n":1})") {
  DaemonEvent e;
  e.type = std::move(type);
  e.payload.text = std::move(payload);
  return e;
}

// A flush function that records every batch, and optionally fails or blocks.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<DaemonEvent>> batches;
  std::vector<base::Context> contexts;
  std::function<base::Result<void>(const base::Context&)> outcome;

  base::Result<void> Flush(const base::Context& ctx, std::vector<DaemonEvent>& events) {
    {
      std::lock_guard lock(mu);
      batches.push_back(events);
      contexts.push_back(ctx);
    }
    cv.notify_all();
    return outcome ? outcome(ctx) : base::Result<void>{};
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return batches.size();
  }
  std::vector<DaemonEvent> Batch(size_t i) {
    std::lock_guard lock(mu);
    return batches.at(i);
  }
};

struct Fixture {
  base::FakeClock clock;
  Recorder rec;
  std::atomic<uint64_t> seq{0};
  std::atomic<int> reauth_calls{0};
  RingBuffer ring{1000};

  BatchBufferConfig Config() {
    return {.size = 25,
            .interval = 750ms,
            .flush_fn = [this](const base::Context& ctx,
                               std::vector<DaemonEvent>& ev) { return rec.Flush(ctx, ev); },
            .stamp = [this](DaemonEvent& e) { e.sequence = ++seq; },
            .on_err_reauth_required = [this] { ++reauth_calls; },
            .ring = &ring,
            .clock = &clock};
  }
};

// The flusher as its owner runs it: Run on the task "batch-buffer" under the
// crash guard, until the context ends (at destruction) or Close.
class Flusher {
 public:
  explicit Flusher(BatchBuffer& buffer, base::ReportFunc report = {}) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    task_ = base::StartTask(std::string(recovery::kTaskBatchBuffer), std::move(report),
                            [&buffer, ctx](std::stop_token) { buffer.Run(ctx); });
  }
  ~Flusher() { Stop(); }
  // Ends the run's context and waits for Run to return.
  void Stop() {
    cancel_();
    if (task_.joinable()) task_.join();
  }

 private:
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::jthread task_;
};

TEST(BatchBuffer, DropsUnEmittableEventsAndQueuesTheRest) {
  Fixture f;
  BatchBuffer buffer(f.Config());
  base::LogCapture logs;
  struct Case {
    std::string type, payload;
    bool queued;
  };
  const std::vector<Case> cases = {
      {"", "{}", false},        {"a", "", false},  {"a", " \t\n", false}, {"a", "null", false},
      {"a", " null \n", false}, {"a", "{}", true}, {"a", "[]", true},
  };
  for (const Case& c : cases) buffer.Add(Event(c.type, c.payload));
  EXPECT_EQ(f.seq.load(), 2u) << "dropped events consume no sequence number";
  buffer.Close(base::Context::Background());  // no Run going: flushes on this task
  ASSERT_EQ(f.rec.Count(), 1u);
  const auto batch = f.rec.Batch(0);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].payload.text, "{}");
  EXPECT_EQ(batch[1].payload.text, "[]");
  EXPECT_EQ(logs.Messages(),
            (std::vector<std::string>{
                "[batchbuffer] dropping un-emittable event type=\"\" payload_bytes=2 (the BFF "
                "would reject the whole batch)",
                "[batchbuffer] dropping un-emittable event type=\"a\" payload_bytes=0 (the BFF "
                "would reject the whole batch)",
                "[batchbuffer] dropping un-emittable event type=\"a\" payload_bytes=3 (the BFF "
                "would reject the whole batch)",
                "[batchbuffer] dropping un-emittable event type=\"a\" payload_bytes=4 (the BFF "
                "would reject the whole batch)",
                "[batchbuffer] dropping un-emittable event type=\"a\" payload_bytes=7 (the BFF "
                "would reject the whole batch)",
            }));
}

TEST(BatchBuffer, FlushesAtTheSizeOnTheTimerAndOnDemand) {
  Fixture f;
  BatchBuffer buffer(f.Config());
  Flusher flusher(buffer);

  // The 25th waiting event flushes without the timer; the 24th does not.
  for (int i = 0; i < 25; ++i) {
    DaemonEvent e = Event("draft.pick");
    if (i == 3) e.event_id = "kept-id";
    buffer.Add(e);
  }
  ASSERT_TRUE(WaitFor([&] { return f.rec.Count() >= 1; }));
  ASSERT_TRUE(f.clock.WaitForTimers(1));  // armed by the first event
  auto batch = f.rec.Batch(0);
  ASSERT_EQ(batch.size(), 25u);
  for (size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(batch[i].sequence, i + 1) << "stamped in the order of Add";
    EXPECT_EQ(batch[i].event_id.size(), i == 3 ? 7u : 36u);
  }
  EXPECT_EQ(batch[3].event_id, "kept-id");

  // The timer flushes what waits.
  for (int i = 0; i < 3; ++i) buffer.Add(Event("quest.progress"));
  f.clock.Advance(750ms);
  ASSERT_TRUE(WaitFor([&] { return f.rec.Count() >= 2; }));
  EXPECT_EQ(f.rec.Batch(1).size(), 3u);

  // A request flushes at once.
  buffer.Add(Event("draft.started"));
  buffer.FlushNow();
  ASSERT_TRUE(WaitFor([&] { return f.rec.Count() >= 3; }));
  EXPECT_EQ(f.rec.Batch(2).size(), 1u);

  // An empty queue at a tick, a request or the close calls nothing.
  f.clock.Advance(750ms * 3);
  buffer.FlushNow();
  buffer.Close(base::Context::Background());
  EXPECT_EQ(f.rec.Count(), 3u);
}

// An idle buffer arms no timer: the first event queued starts the ticker, so
// it is flushed one interval later, and a tick that leaves nothing waiting
// stops it.
TEST(BatchBuffer, TheTimerRunsOnlyWhileEventsWait) {
  Fixture f;
  BatchBuffer buffer(f.Config());
  Flusher flusher(buffer);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    buffer.Add(Event("quest.progress"));
    ASSERT_TRUE(f.clock.WaitForTimers(1));
    f.clock.Advance(749ms);
    buffer.Add(Event("quest.progress"));  // waits for the same tick
    EXPECT_EQ(f.rec.Count(), static_cast<size_t>(round - 1));
    f.clock.Advance(1ms);
    ASSERT_TRUE(WaitFor([&] { return f.rec.Count() == static_cast<size_t>(round); }));
    EXPECT_EQ(f.rec.Batch(round - 1).size(), 2u);
    ASSERT_TRUE(WaitFor([&] { return f.clock.PendingTimers() == 0; })) << "disarmed when empty";
    f.clock.Advance(750ms * 4);
    EXPECT_EQ(f.rec.Count(), static_cast<size_t>(round));
  }
}

TEST(BatchBuffer, ReauthErrorCallsTheCallbackOncePerFailedFlush) {
  Fixture f;
  int calls = 0;
  f.rec.outcome = [&](const base::Context&) -> base::Result<void> {
    ++calls;
    if (calls == 1) return base::Fail(base::Wrap(ErrReauthRequired, "deeper"));
    if (calls == 2) return base::Fail(base::Error("BFF returned 500"));
    return base::Fail(ErrReauthRequired);
  };
  BatchBuffer buffer(f.Config());
  Flusher flusher(buffer);
  base::LogCapture logs;
  for (int round = 1; round <= 3; ++round) {
    buffer.Add(Event("a"));
    buffer.Add(Event("b"));
    buffer.FlushNow();
    ASSERT_TRUE(WaitFor([&] { return f.rec.Count() >= static_cast<size_t>(round); }));
  }
  buffer.Close(base::Context::Background());
  EXPECT_EQ(f.reauth_calls.load(), 2);
  EXPECT_EQ(logs.Messages(), (std::vector<std::string>{
                                 "[batchbuffer] flush error (2 events): deeper: reauth required: "
                                 "user interaction needed",
                                 "[batchbuffer] flush error (2 events): BFF returned 500",
                                 "[batchbuffer] flush error (2 events): reauth required: user "
                                 "interaction needed",
                             }));
  EXPECT_EQ(f.ring.Len(), 0u) << "a failed batch is the flush function's business";
}

TEST(BatchBuffer, CloseFlushesUnderTheCallersContext) {
  Fixture f;
  BatchBuffer buffer(f.Config());
  Flusher flusher(buffer);
  for (int i = 0; i < 3; ++i) buffer.Add(Event("a"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s, f.clock);
  buffer.Close(ctx);
  ASSERT_EQ(f.rec.Count(), 1u);
  EXPECT_EQ(f.rec.Batch(0).size(), 3u);
  EXPECT_EQ(f.rec.contexts[0].Deadline(), ctx.Deadline());

  // A second Close only waits; an Add after Close is never flushed.
  buffer.Add(Event("late"));
  buffer.Close(ctx);
  EXPECT_EQ(f.rec.Count(), 1u);
  cancel();
}

TEST(BatchBuffer, CloseWithAnEndedContextStillFlushesOnce) {
  Fixture f;
  f.rec.outcome = [](const base::Context& ctx) -> base::Result<void> {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    return {};
  };
  BatchBuffer buffer(f.Config());
  Flusher flusher(buffer);
  buffer.Add(Event("a"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::LogCapture logs;
  buffer.Close(ctx);  // the flusher ends at once, so no grace is needed
  ASSERT_TRUE(WaitFor([&] { return f.rec.Count() == 1; }));
  EXPECT_TRUE(f.rec.contexts[0].Done());
  ASSERT_TRUE(WaitFor(
      [&] { return logs.Contains("[batchbuffer] flush error (1 events): context canceled"); }));
}

TEST(BatchBuffer, CloseReturnsAQuarterSecondAfterTheDeadline) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  f.rec.outcome = [&](const base::Context& ctx) -> base::Result<void> {
    if (++calls == 1) {
      ctx.Wait();  // a periodic flush that honours its context
      return base::Fail(*ctx.Err());
    }
    std::unique_lock lock(mu);  // the final flush, stuck whatever its context says
    cv.wait(lock, [&] { return release; });
    return {};
  };
  // No periodic tick within the test: a tick waiting when the first flush
  // ends could be served instead of the final flush, keeping the ticker armed.
  BatchBufferConfig cfg = f.Config();
  cfg.interval = 1h;
  BatchBuffer buffer(std::move(cfg));
  Flusher flusher(buffer);
  buffer.Add(Event("a"));
  ASSERT_TRUE(f.clock.WaitForTimers(1));  // the ticker, armed by the event
  buffer.FlushNow();
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }));
  buffer.Add(Event("b"));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s, f.clock);
  std::atomic<bool> returned{false};
  std::thread closer([&, ctx = ctx] {
    buffer.Close(ctx);
    returned = true;
  });
  // The deadline cancels the running flush; the final flush then hangs.
  ASSERT_TRUE(f.clock.WaitForTimers(2));  // the ticker and the close deadline
  f.clock.Advance(5s);
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 2; }));
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  EXPECT_FALSE(returned.load());
  f.clock.Advance(249ms);
  EXPECT_FALSE(returned.load());
  f.clock.Advance(1ms);
  ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
  closer.join();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(f.rec.Batch(1).size(), 1u);
  cancel();
}

// What waits here is undelivered too: each Add moves the ring's change
// count (its saver wakes), and Pending gives the saver the queued events and
// the batch being flushed, as encoded, until that flush returns.
TEST(BatchBuffer, PendingHoldsTheQueueAndTheBatchInFlightUntilItsFlushReturns) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  f.rec.outcome = [&](const base::Context&) -> base::Result<void> {
    std::unique_lock lock(mu);  // a cloud that does not answer
    cv.wait(lock, [&] { return release; });
    return {};
  };
  BatchBuffer buffer(f.Config());
  Flusher flusher(buffer);
  auto ids = [](const std::vector<std::string>& encoded) {
    std::vector<std::string> out;
    for (const std::string& e : encoded) {
      auto v = base::json::Parse(e);
      out.push_back(v ? std::string(base::json::Node(*v)["type"].Str()) : "?");
    }
    return out;
  };
  EXPECT_TRUE(buffer.Pending().empty());
  uint64_t changes = f.ring.Changes();
  buffer.Add(Event("first"));
  EXPECT_GT(f.ring.Changes(), changes);
  buffer.FlushNow();
  ASSERT_TRUE(WaitFor([&] { return f.rec.Count() == 1; }));
  changes = f.ring.Changes();
  buffer.Add(Event("second"));
  EXPECT_GT(f.ring.Changes(), changes);
  EXPECT_EQ(ids(buffer.Pending()), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(f.ring.Len(), 0u) << "nothing goes into the ring itself";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitFor([&] { return ids(buffer.Pending()) == std::vector<std::string>{"second"}; }));
  buffer.Close(base::Context::Background());
  EXPECT_TRUE(buffer.Pending().empty());
}

TEST(BatchBuffer, AFaultInTheFlusherSendsEveryEventToTheRing) {
  Fixture f;
  f.rec.outcome = [](const base::Context&) -> base::Result<void> {
    throw std::runtime_error("boom");
  };
  std::vector<std::string> reported;
  std::mutex report_mu;
  BatchBufferConfig config = f.Config();
  base::ReportFunc config_report = [&](const base::Error& e) {
    std::lock_guard lock(report_mu);
    reported.push_back(e.message());
  };
  BatchBuffer buffer(config);
  base::LogCapture logs;
  Flusher flusher(buffer, config_report);
  for (int i = 0; i < 25; ++i) buffer.Add(Event("a", fmt::format(R"({{"i":{}}})", i)));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(report_mu);
    return !reported.empty();
  }));
  EXPECT_EQ(reported, std::vector<std::string>{"boom"});
  EXPECT_TRUE(logs.Contains("[daemon] goroutine panic name=batch-buffer err=boom\nstack:\n"));

  // The batch in flight is in the ring, and so is every later event.
  buffer.Add(Event("b", R"({"late":true})"));
  buffer.Close(base::Context::Background());  // returns at once: the flusher is gone
  const auto items = f.ring.Drain();
  ASSERT_EQ(items.size(), 26u);
  for (int i = 0; i < 25; ++i) {
    auto e = base::json::DecodeWhole<DaemonEvent>(items[i].bytes);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->payload.text, fmt::format(R"({{"i":{}}})", i));
    EXPECT_EQ(e->sequence, static_cast<uint64_t>(i + 1));
  }
  EXPECT_NE(items[25].bytes.find(R"("payload":{"late":true})"), std::string::npos)
      << items[25].bytes;
  EXPECT_EQ(f.rec.Count(), 1u);
}

TEST(BatchBuffer, RunEndsWithItsContextAndHandsWhatWaitsToAnEndedFlush) {
  Fixture f;
  f.rec.outcome = [](const base::Context& ctx) -> base::Result<void> {
    if (ctx.Done()) return base::Fail(*ctx.Err());  // as SendBatch: into the ring at once
    return {};
  };
  BatchBuffer buffer(f.Config());
  Flusher flusher(buffer);
  buffer.Add(Event("a"));
  ASSERT_TRUE(f.clock.WaitForTimers(1));  // Run is going: it armed the ticker
  buffer.Add(Event("b"));
  flusher.Stop();  // Run returns once its context ends
  ASSERT_EQ(f.rec.Count(), 1u);
  EXPECT_EQ(f.rec.Batch(0).size(), 2u);
  EXPECT_TRUE(f.rec.contexts[0].Done()) << "nothing waits on the network after the end";

  // Close after the run has ended flushes what came since on its own task.
  buffer.Add(Event("c"));
  buffer.Close(base::Context::Background());
  ASSERT_EQ(f.rec.Count(), 2u);
  EXPECT_FALSE(f.rec.contexts[1].Done());
}

TEST(BatchBuffer, CloseBeforeRunFlushesOnceAndRunThenReturnsAtOnce) {
  Fixture f;
  BatchBuffer buffer(f.Config());
  buffer.Add(Event("a"));
  buffer.Close(base::Context::Background());
  EXPECT_EQ(f.rec.Count(), 1u);
  buffer.Run(base::Context::Background());  // would block for ever if it ran its loop
  buffer.Close(base::Context::Background());
  EXPECT_EQ(f.rec.Count(), 1u);
}

}  // namespace
}  // namespace qm::dispatch
