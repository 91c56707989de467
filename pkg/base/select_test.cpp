/*
 * Exercises Select, which waits on several channels, contexts, tickers and timers at once and runs
 * the handler of one ready case. Cases are chained onto a Select, then Wait or TryOnce returns the
 * index of the case that ran, or nullopt if none did. Handlers run inside that call, so they can
 * record into plain locals captured by reference; where the call is made on a helper thread,
 * joining it comes before reading them. Fake clocks drive the timer, ticker and deadline cases, so
 * that those become ready at an exact instant.
 */
#include "pkg/base/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/testutil/testutil.h"

namespace qm::base {
namespace {

using namespace std::chrono_literals;

TEST(SelectTest, RunsTheReadyCase) {
  Chan<int> a(1), b(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Only b holds a value, a is empty and ctx is live, so one case is ready and the result does not
  // depend on how Select picks among several.
  ASSERT_TRUE(b.TrySend(42));
  std::string ran;
  size_t index = Select()
                     .Recv(a, [&](std::optional<int>) { ran = "a"; })
                     .Recv(b, [&](std::optional<int> v) { ran = "b" + std::to_string(*v); })
                     .Done(ctx, [&] { ran = "done"; })
                     .Wait();
  // Cases are numbered from 0 in the order they were chained: a is 0, b is 1, the context is 2.
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(ran, "b42");
  EXPECT_EQ(b.Len(), 0u);
}

TEST(SelectTest, ClosedChanGivesNullopt) {
  // A move-only element type: this compiles only if the value is moved all the way into the
  // handler.
  auto ch = MakeChan<std::unique_ptr<int>>(2);
  ASSERT_TRUE(ch->TrySend(std::make_unique<int>(1)));
  ch->Close();
  std::vector<int> got;
  int closed = 0;
  Select sel;
  sel.Recv(ch, [&](std::optional<std::unique_ptr<int>> v) {
    if (v) {
      got.push_back(**v);
    } else {
      closed++;
    }
  });
  sel.Wait();  // drains first
  sel.Wait();
  sel.Wait();  // a closed chan stays ready
  EXPECT_EQ(got, std::vector<int>{1});
  // One value was buffered before Close, so the three waits give 1, nullopt and nullopt.
  EXPECT_EQ(closed, 2);
}

TEST(SelectTest, WakesOnEachKindOfSource) {
  // One source of each kind, built afresh for each row. clock comes first because members are
  // built in order and destroyed in reverse: timed, ticker and timer are made from it and must go
  // before it does.
  struct Sources {
    FakeClock clock;
    Chan<int> in{1};
    Chan<int> out{1};
    std::pair<Context, CancelFunc> ctx = WithCancel(Context::Background());
    std::pair<Context, CancelFunc> timed = WithTimeout(Context::Background(), 7s, clock);
    Ticker ticker = clock.NewTicker(1s);
    Timer timer = clock.NewTimer(5s);
  };
  // trigger makes one source ready, and want is the text that the matching handler writes.
  struct Row {
    const char* name;
    std::function<void(Sources&)> trigger;
    std::string want;
  };
  const Row rows[] = {
      {"value sent", [](Sources& s) { s.in.TrySend(7); }, "recv 7"},
      {"chan closed", [](Sources& s) { s.in.Close(); }, "recv closed"},
      {"room for a send", [](Sources& s) { s.out.TryRecv(); }, "sent"},
      {"context cancelled", [](Sources& s) { s.ctx.second(); }, "done"},
      {"ticker ticked", [](Sources& s) { s.clock.Advance(1s); }, "tick"},
      {"timer fired",
       [](Sources& s) {
         // By 5s the 1s ticker would be due as well, leaving two ready cases and the outcome open.
         // The deadline row stops the timer too, for the same reason.
         s.ticker.Stop();
         s.clock.Advance(5s);
       },
       "timer"},
      {"context deadline passed on the fake clock",
       [](Sources& s) {
         s.ticker.Stop();
         s.timer.Stop();
         s.clock.Advance(7s);
       },
       "deadline"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Sources s;
    ASSERT_TRUE(s.out.TrySend(0));  // full, so the send case waits
    std::string ran;
    // Atomic because the test thread polls it while the selector runs. ran needs no such care,
    // since join orders the handler's write before the check.
    std::atomic<bool> waiting{false};
    std::thread selector([&] {
      Select sel;
      sel.Recv(
             s.in,
             [&](std::optional<int> v) { ran = v ? "recv " + std::to_string(*v) : "recv closed"; })
          .Send(s.out, 1, [&](bool sent) { ran = sent ? "sent" : "send closed"; })
          .Done(s.ctx.first, [&] { ran = "done"; })
          .Done(s.timed.first, [&] { ran = "deadline"; })
          .Tick(s.ticker, [&](TimePoint) { ran = "tick"; })
          .Fired(s.timer, [&](TimePoint) { ran = "timer"; });
      // Shows that no case is ready before the trigger, so the result below can only come from the
      // row's own source.
      EXPECT_FALSE(sel.TryOnce().has_value());
      // Set before Wait is entered, so the trigger may land just ahead of the wait or during it;
      // both must give the same result.
      waiting = true;
      sel.Wait();
    });
    ASSERT_TRUE(testutil::WaitFor([&] { return waiting.load(); }));
    row.trigger(s);
    selector.join();
    EXPECT_EQ(ran, row.want);
  }
}

TEST(SelectTest, SendCase) {
  Chan<std::unique_ptr<int>> ch(1);
  bool result = false;
  Select().Send(ch, std::make_unique<int>(5), [&](bool sent) { result = sent; }).Wait();
  EXPECT_TRUE(result);
  EXPECT_EQ(**ch.TryRecv(), 5);

  // The TryRecv above emptied the channel, so this send does not fail for lack of room. A closed
  // channel makes the send case ready with sent false, and result starts as true so that only a
  // handler that ran can clear it.
  ch.Close();
  result = true;
  Select().Send(ch, std::make_unique<int>(6), [&](bool sent) { result = sent; }).Wait();
  EXPECT_FALSE(result);

  auto names = MakeChan<std::string>(1);
  // The literal becomes the channel's element type, std::string, on its way through the send case.
  Select().Send(names, "converted", [](bool) {}).Wait();
  EXPECT_EQ(names->TryRecv(), "converted");
}

TEST(SelectTest, DefaultAndTryOnceAndDeadline) {
  Chan<int> ch(1);
  ChanPtr<int> off;  // null: never ready
  bool recv_ran = false, default_ran = false;
  auto index = Select()
                   .Recv(ch, [&](std::optional<int>) { recv_ran = true; })
                   .Recv(off, [&](std::optional<int>) { recv_ran = true; })
                   .Default([&] { default_ran = true; })
                   .Wait();
  // Default counts as a case in the numbering: after two receives it has index 2.
  EXPECT_EQ(index, 2u);
  EXPECT_TRUE(default_ran);
  EXPECT_FALSE(recv_ran);

  Select sel;
  sel.Recv(ch, [&](std::optional<int>) { recv_ran = true; });
  EXPECT_EQ(sel.TryOnce(), std::nullopt);
  auto start = RealClock().SteadyNow();
  EXPECT_EQ(sel.Wait(start + 20ms), std::nullopt);
  EXPECT_GE(RealClock().SteadyNow() - start, 20ms);
  EXPECT_FALSE(recv_ran);
  // A deadline on a fake clock gives up exactly when the clock gets there.
  FakeClock clock;
  std::atomic<bool> gave_up{false};
  std::thread waiter([&] {
    EXPECT_EQ(sel.Wait(clock.SteadyNow() + 5s, clock), std::nullopt);
    gave_up = true;
  });
  // The waiter works out its deadline from the clock's current time. Were the clock advanced
  // before that, the deadline would lie 5s past the new time, the two advances would not reach it,
  // and join would hang.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(5s - 1ns);
  EXPECT_FALSE(gave_up.load());
  clock.Advance(1ns);
  waiter.join();
  EXPECT_EQ(sel.Wait(clock.SteadyNow(), clock), std::nullopt) << "a deadline already reached";
  EXPECT_FALSE(recv_ran);
  ch.TrySend(1);
  // The same Select has given up several times by now and still holds its case at index 0.
  EXPECT_EQ(sel.TryOnce(), 0u);
  EXPECT_TRUE(recv_ran);
}

TEST(SelectTest, FairAmongReadyCases) {
  Chan<int> a(1), b(1), c(1);
  int counts[3] = {};
  Select sel;
  sel.Recv(a, [&](std::optional<int>) { counts[0]++; })
      .Recv(b, [&](std::optional<int>) { counts[1]++; })
      .Recv(c, [&](std::optional<int>) { counts[2]++; });
  constexpr int kRounds = 3000;
  for (int i = 0; i < kRounds; ++i) {
    // Only the channel drained in the last round has room; the other two refuse the value and stay
    // full. So all three cases are ready at each Wait.
    a.TrySend(0);
    b.TrySend(0);
    c.TrySend(0);
    sel.Wait();
  }
  // Even shares would be 1000 each. The bound of 600 leaves room for chance but fails if the order
  // of the cases decides.
  for (int n : counts) EXPECT_GT(n, kRounds / 5);
}

TEST(SelectTest, HandlerMayThrow) {
  Chan<int> ch(1);
  ch.TrySend(1);
  Select sel;
  sel.Recv(ch, [](std::optional<int>) { throw std::runtime_error("boom"); });
  EXPECT_THROW(sel.Wait(), std::runtime_error);
  // Nothing left registered: a later send and select still work.
  ch.TrySend(2);
  // The value 1 was taken before its handler threw, so the one-slot channel had room for 2.
  int got = 0;
  Select().Recv(ch, [&](std::optional<int> v) { got = *v; }).Wait();
  EXPECT_EQ(got, 2);
}

TEST(SelectTest, StressNoValueLostOrDuplicated) {
  // Producers feed two chans; several consumers select over both and a
  // context. Every value arrives exactly once.
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 4000;
  // Small buffers keep producers and consumers blocking on each other and waking each other up.
  Chan<int> even(4), odd(4);
  // Bounds the test: if a wakeup is lost, the context ends and an assertion fails instead of the
  // test hanging.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  // Each consumer appends only to its own vector, so no lock is needed; they are merged after the
  // joins.
  std::vector<std::vector<int>> received(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c, ctx = ctx] {
      // Both channels must report closed before the loop ends. Until then the one closed first may
      // win rounds with nullopt, which only clears its flag again.
      bool even_open = true, odd_open = true, stop = false;
      Select sel;
      sel.Recv(
             even,
             [&](std::optional<int> v) { v ? received[c].push_back(*v) : void(even_open = false); })
          .Recv(
              odd,
              [&](std::optional<int> v) { v ? received[c].push_back(*v) : void(odd_open = false); })
          .Done(ctx, [&] { stop = true; });
      while ((even_open || odd_open) && !stop) sel.Wait();
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p, ctx = ctx] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Producer p owns the values from p * 4000 to p * 4000 + 3999, so together they cover 0 to
        // 15999 without a gap.
        int v = p * kPerProducer + i;
        if (i % 3 == 0) {
          // Some go through a select send case.
          bool sent = false;
          // If the context case wins, sent stays false and the assertion below fails.
          Select().Send(v % 2 ? odd : even, v, [&](bool ok) { sent = ok; }).Done(ctx, [] {}).Wait();
          ASSERT_TRUE(sent);
        } else {
          ASSERT_EQ((v % 2 ? odd : even).Send(v, ctx), SendResult::kSent);
        }
      }
    });
  }
  // The channels are closed only after the last send has returned, as a send on a closed one would
  // fail. The consumers then drain what is buffered and stop.
  for (auto& t : producers) t.join();
  even.Close();
  odd.Close();
  for (auto& t : consumers) t.join();
  ASSERT_FALSE(ctx.Done()) << "consumers stalled";

  std::vector<int> all;
  for (const auto& r : received) all.insert(all.end(), r.begin(), r.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kProducers * kPerProducer});
  // With the size fixed at 16000, a lost or repeated value would shift some position in the sorted
  // list.
  for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[i], i);
}

}  // namespace
}  // namespace qm::base
