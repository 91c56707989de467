/*
 * Checks tickers, timers and callbacks on a clock that moves by hand, then on the real one. With a
 * FakeClock, whatever falls due fires inside Advance on the calling thread, so the assertions that
 * follow can name exact instants. Where a second thread reads the ticks, the test waits for it to
 * catch up before moving time again, since an unread tick makes the next one drop. The real-clock
 * tests accept bounds and generous limits instead, and they share one process-wide timer thread,
 * so an entry left queued by one test is visible to another.
 */
#include "pkg/base/clock.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/select.h"
#include "pkg/base/timer_queue.h"
#include "pkg/testutil/testutil.h"

namespace qm::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, MovesOnlyWhenAdvanced) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  EXPECT_EQ(start, FakeClock::DefaultStart());
  const SteadyTime steady = clock.SteadyNow();
  clock.Advance(90s);
  EXPECT_EQ(clock.Now() - start, 90s);
  EXPECT_EQ(clock.Since(steady), 90s);
  EXPECT_EQ(clock.CoarseSteadyNow(), clock.SteadyNow());
  clock.Advance(-5s);  // never backwards
  EXPECT_EQ(clock.Since(steady), 90s);
}

// The coarse reading is the steady clock's, a little behind at most: checks
// that compare it with itself measure the same seconds.
TEST(RealClockTest, CoarseSteadyTimeTrailsSteadyTimeByLittle) {
  Clock& clock = RealClock();
  SteadyTime last = clock.CoarseSteadyNow();
  for (int i = 0; i < 5; ++i) {
    const SteadyTime before = clock.SteadyNow();
    const SteadyTime coarse = clock.CoarseSteadyNow();
    const SteadyTime after = clock.SteadyNow();
    // The coarse reading is taken between two exact ones: it may lag the clock but not lead it.
    // The 100ms allowance is far wider than the few milliseconds the interface speaks of.
    EXPECT_LE(coarse, after);
    EXPECT_GE(coarse, before - 100ms);
    EXPECT_GE(coarse, last);
    last = coarse;
    // Lets time move on between rounds, so the comparison with last sees fresh readings and not
    // the same one five times.
    std::this_thread::sleep_for(20ms);
  }
}

TEST(FakeClockTest, TickerTicksEachPeriodAndKeepsOnePending) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  Ticker ticker = clock.NewTicker(2s);
  EXPECT_EQ(ticker.TryTake(), std::nullopt);
  clock.Advance(1s);
  EXPECT_EQ(ticker.TryTake(), std::nullopt);
  clock.Advance(1s);
  EXPECT_EQ(ticker.TryTake(), start + 2s);
  EXPECT_EQ(ticker.TryTake(), std::nullopt);

  // Unread over three periods: one tick survives, the first one; the period
  // grid is kept.
  clock.Advance(6s);
  // The clock went from 2s to 8s, so ticks fell due at 4s, 6s and 8s. The first filled the single
  // slot and the other two were dropped.
  EXPECT_EQ(ticker.TryTake(), start + 4s);
  EXPECT_EQ(ticker.TryTake(), std::nullopt);
  clock.Advance(2s);
  EXPECT_EQ(ticker.TryTake(), start + 10s);

  // The clock stands at 10s, so the next tick is due at 15s. The old grid would have ticked at 12s
  // and 14s, so finding nothing at 14s shows that it is gone.
  ticker.Reset(5s);  // counted from now
  clock.Advance(4s);
  EXPECT_EQ(ticker.TryTake(), std::nullopt);
  clock.Advance(1s);
  EXPECT_EQ(ticker.TryTake(), start + 15s);

  ticker.Stop();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(20s);
  EXPECT_EQ(ticker.TryTake(), std::nullopt);

  Ticker never = clock.NewTicker(0s);
  clock.Advance(1h);
  EXPECT_EQ(never.TryTake(), std::nullopt);
}

TEST(FakeClockTest, TimerFiresOnceAndStopsAndResets) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  Timer timer = clock.NewTimer(3s);
  clock.Advance(2s);
  EXPECT_EQ(timer.TryTake(), std::nullopt);
  clock.Advance(5s);
  // The clock jumped from 2s to 7s, yet the tick carries 3s, the instant it was due.
  EXPECT_EQ(timer.TryTake(), start + 3s) << "fires at its own instant inside Advance";
  clock.Advance(10s);
  EXPECT_EQ(timer.TryTake(), std::nullopt) << "once";
  EXPECT_FALSE(timer.Stop()) << "already fired";

  // False because the timer had already fired, but the call arms it again all the same, which is
  // why the Stop after it returns true.
  EXPECT_FALSE(timer.Reset(1s));
  EXPECT_TRUE(timer.Stop());
  clock.Advance(5s);
  EXPECT_EQ(timer.TryTake(), std::nullopt);

  timer.Reset(1s);
  clock.Advance(1s);
  // The first Reset fired at 23s and its tick was left unread. This one discards that tick and
  // arms the timer for 24s.
  EXPECT_FALSE(timer.Reset(1s)) << "fired, not yet taken";
  EXPECT_EQ(timer.TryTake(), std::nullopt) << "Reset discards the stale tick";

  // True because the previous Reset is still waiting for 24s. The tick can then be taken without
  // any Advance, unlike an AfterFunc call with d <= 0, which waits for the next one.
  EXPECT_TRUE(timer.Reset(0s));
  EXPECT_TRUE(timer.TryTake().has_value()) << "zero fires at once";
  Timer now = clock.NewTimer(-1s);
  EXPECT_TRUE(now.TryTake().has_value());
}

TEST(FakeClockTest, FiresInTimeOrder) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  Timer late = clock.NewTimer(3s);
  Timer early = clock.NewTimer(1s);
  Ticker ticker = clock.NewTicker(2s);
  std::vector<std::string> order;
  std::atomic<size_t> seen{0};
  // Runs on the reader thread alone, so order needs no lock: the test thread reads it after the
  // join. The counter goes up after the push, so seeing it means the entry is there.
  auto record = [&](const char* what, TimePoint t) {
    order.push_back(what + ("@" + std::to_string((t - start) / 1s)));
    seen++;
  };
  std::thread reader([&] {
    Select sel;
    sel.Fired(late, [&](TimePoint t) { record("late", t); })
        .Fired(early, [&](TimePoint t) { record("early", t); })
        .Tick(ticker, [&](TimePoint t) { record("tick", t); });
    // Three waits match the three firings at 1s, 2s and 3s; the ticker's next tick would come at
    // 4s, which the clock never reaches.
    for (int i = 0; i < 3; ++i) sel.Wait();
  });
  for (size_t step = 1; step <= 3; ++step) {
    clock.Advance(1s);
    // Holds the clock until the reader has recorded this step, so one source is ready at a time
    // and the recorded order is the firing order.
    ASSERT_TRUE(testutil::WaitFor([&] { return seen.load() == step; }));
  }
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"early@1", "tick@2", "late@3"}));
}

TEST(FakeClockTest, WaitForTimersSeesCodeUnderTestArming) {
  FakeClock clock;
  EXPECT_FALSE(clock.WaitForTimers(1, 1ms));
  std::atomic<int> ticks{0};
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture gives the thread its own Context handle under a plain name; before C++20 a
  // lambda cannot capture a structured binding directly.
  std::thread loop([&, ctx = ctx] {
    Ticker ticker = clock.NewTicker(10s);
    Select sel;
    bool stop = false;
    sel.Tick(ticker, [&](TimePoint) { ticks++; }).Done(ctx, [&] { stop = true; });
    while (!stop) sel.Wait();
  });
  // Without this wait the Advance could run before the ticker exists. Its first tick would then be
  // due at 20s, and the count would not reach 1 after the first step.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(10s);
  // The first tick must be taken before time moves again, or the second would be dropped and the
  // count would stay at 1.
  EXPECT_TRUE(testutil::WaitFor([&] { return ticks.load() == 1; }));
  clock.Advance(10s);
  EXPECT_TRUE(testutil::WaitFor([&] { return ticks.load() == 2; }));
  cancel();
  // The ticker is local to the thread, so it is destroyed by the time join returns and the count
  // below is settled.
  loop.join();
  EXPECT_EQ(clock.PendingTimers(), 0u) << "a dropped ticker disarms";
}

// A test can leave out a ticker that comes and goes on its own; every other
// wait still counts, through firing, re-arming, Reset and Stop.
TEST(FakeClockTest, PendingTimersExceptLeavesOutTheTickersOfOnePeriod) {
  FakeClock clock;
  Ticker left_out = clock.NewTicker(750ms);
  Ticker other = clock.NewTicker(30s);
  Timer timer = clock.NewTimer(750ms);  // a one-shot wait of that length counts
  auto [ctx, cancel] = WithTimeout(Context::Background(), 750ms, clock);
  // Two tickers, the timer and the context's deadline, which is scheduled with period zero and so
  // counts as a one-shot wait.
  EXPECT_EQ(clock.PendingTimers(), 4u);
  EXPECT_EQ(clock.PendingTimersExcept(750ms), 3u);
  EXPECT_EQ(clock.PendingTickers(750ms), 1u);
  clock.Advance(750ms);  // the ticker re-arms; the timer and the deadline are spent
  EXPECT_EQ(clock.PendingTimers(), 2u);
  EXPECT_EQ(clock.PendingTimersExcept(750ms), 1u);
  left_out.Stop();
  EXPECT_EQ(clock.PendingTimersExcept(750ms), 1u);
  left_out.Reset(750ms);
  other.Reset(750ms);  // now of the left-out period too
  EXPECT_EQ(clock.PendingTimersExcept(750ms), 0u);
  // Both tickers now have a period of 750ms, so leaving out 30s leaves out nothing.
  EXPECT_EQ(clock.PendingTimersExcept(30s), 2u);
  EXPECT_EQ(clock.PendingTickers(750ms), 2u);
  // The deadline already ended the context during the Advance, so this finds the error set and
  // returns without doing anything.
  cancel();
}

TEST(FakeClockTest, AfterFuncRunsOnceAtItsInstantUnlessStopped) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  std::vector<std::string> order;
  // Builds a callback that notes the clock's time when it runs, not when it was made. The label is
  // captured by value because the parameter is gone by then.
  auto at = [&](const char* what) {
    return
        [&, what] { order.push_back(what + ("@" + std::to_string((clock.Now() - start) / 1s))); };
  };
  FuncTimer late = clock.AfterFunc(3s, at("late"));
  FuncTimer early = clock.AfterFunc(1s, at("early"));
  FuncTimer stopped = clock.AfterFunc(2s, at("stopped"));
  FuncTimer now = clock.AfterFunc(-1s, at("now"));
  EXPECT_EQ(clock.PendingTimers(), 4u);
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  EXPECT_EQ(clock.PendingTimers(), 3u) << "a stopped call leaves the clock";
  clock.Advance(0s);
  EXPECT_EQ(order, std::vector<std::string>{"now@0"}) << "d <= 0 runs at the next Advance";
  clock.Advance(10s);
  EXPECT_EQ(order, (std::vector<std::string>{"now@0", "early@1", "late@3"}));
  EXPECT_FALSE(early.Stop()) << "already ran";
  clock.Advance(10s);
  EXPECT_EQ(order.size(), 3u) << "once";

  FuncTimer empty;
  EXPECT_FALSE(empty.Stop());
  { FuncTimer dropped = clock.AfterFunc(1s, at("dropped")); }
  FuncTimer replaced = clock.AfterFunc(1s, at("replaced"));
  // The new call is scheduled before the assignment stops the old one. The clock stands at 20s
  // here, so the replacement runs at 21s.
  replaced = clock.AfterFunc(1s, at("replacement"));
  clock.Advance(1s);
  EXPECT_EQ(order.back(), "replacement@21") << "destroying or replacing a FuncTimer stops it";
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClockTest, AfterFuncReleasesItsCapturesAndMayStopItself) {
  FakeClock clock;
  auto held = std::make_shared<int>(0);
  FuncTimer ran = clock.AfterFunc(1s, [held] {});
  FuncTimer stopped = clock.AfterFunc(1s, [held] {});
  // The local pointer plus one copy in each of the two callbacks.
  EXPECT_EQ(held.use_count(), 3);
  stopped.Stop();
  clock.Advance(1s);
  EXPECT_EQ(held.use_count(), 1) << "captures go once the call ran or stopped";

  FuncTimer self;
  // Starts as true so that the false expected below also proves the callback ran.
  bool stop_result = true;
  // The timer has to be declared first, since the callback refers to the variable that will hold
  // it.
  self = clock.AfterFunc(1s, [&] { stop_result = self.Stop(); });
  clock.Advance(1s);
  EXPECT_FALSE(stop_result) << "a call stopping its own timer neither waits nor prevents itself";

  FuncTimer thrower = clock.AfterFunc(1s, [] { throw std::runtime_error("boom"); });
  EXPECT_THROW(clock.Advance(1s), std::runtime_error);
  EXPECT_FALSE(thrower.Stop()) << "a call that threw has ended; Stop does not hang";
}

TEST(RealClockTest, AfterFuncRunsOnTheTimerThreadAndStopWaitsForARunningCall) {
  Clock& clock = RealClock();
  // Declared before the timer that uses it: locals are destroyed in reverse order, so the
  // FuncTimer stops, waiting out a running call, while the promise still exists.
  std::promise<void> ran;
  FuncTimer soon = clock.AfterFunc(1ms, [&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);

  std::promise<void> entered;
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  FuncTimer busy = clock.AfterFunc(0s, [&] {
    entered.set_value();
    while (!release.load()) std::this_thread::yield();
    finished = true;
  });
  // Once the callback has entered, Stop can no longer prevent it and has to wait, which is the
  // case under test.
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  std::atomic<bool> calling{false};
  std::atomic<bool> stop_returned{false};
  std::thread stopper([&] {
    calling = true;
    EXPECT_FALSE(busy.Stop());
    EXPECT_TRUE(finished.load()) << "Stop returned while the call still ran";
    stop_returned = true;
  });
  while (!calling.load()) std::this_thread::yield();
  // A real-time call cannot be driven by a fake clock: watch Stop hold on.
  const auto until = std::chrono::steady_clock::now() + 20ms;
  while (std::chrono::steady_clock::now() < until) EXPECT_FALSE(stop_returned.load());
  release = true;
  stopper.join();
  EXPECT_TRUE(stop_returned.load());

  FuncTimer never = clock.AfterFunc(1h, [] { ADD_FAILURE() << "stopped call ran"; });
  EXPECT_TRUE(never.Stop());
}

TEST(RealClockTest, TickerAndTimerFire) {
  Clock& clock = RealClock();
  auto wall = clock.Now();
  EXPECT_LT(std::chrono::abs(wall - std::chrono::system_clock::now()), 1s);

  Ticker ticker = clock.NewTicker(2ms);
  int ticks = 0;
  Select sel;
  sel.Tick(ticker, [&](TimePoint) { ticks++; });
  // The ten seconds only keep a broken ticker from hanging the test; an empty result would mean
  // that the limit passed with no tick.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sel.Wait(clock.SteadyNow() + 10s).has_value());
  EXPECT_EQ(ticks, 3);

  Timer timer = clock.NewTimer(2ms);
  std::optional<TimePoint> fired;
  ASSERT_TRUE(Select().Fired(timer, [&](TimePoint t) { fired = t; }).Wait(clock.SteadyNow() + 10s));
  EXPECT_GE(*fired, wall);

  Timer stopped = clock.NewTimer(1h);
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
}

TEST(RealClockTest, TimerThreadHasItsOwnName) {
  // The first deadline of the process comes from a named task, whose name a
  // new thread would inherit.
  std::string name;
  std::thread task([&] {
    ::pthread_setname_np(::pthread_self(), "logreader-polle");
    std::promise<std::string> ran_on;
    detail::TimerService::Schedule(RealClock().SteadyNow(), [&] {
      // Linux thread names hold at most 15 characters and a terminator, so 16 bytes fit any of
      // them. The task's own name uses all 15.
      char buf[16] = {};
      ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
      ran_on.set_value(buf);
    });
    name = ran_on.get_future().get();
  });
  task.join();
  EXPECT_EQ(name, "qm-timers");
}

TEST(RealClockTest, TimerThreadRunsEntriesInDueOrderWhateverWasScheduledOrCancelled) {
  using Service = detail::TimerService;
  // The callbacks append on the timer thread while the test thread polls the size, so both take
  // this lock.
  std::mutex mu;
  std::vector<std::string> ran;
  auto record = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mu);
      ran.push_back(what);
    };
  };
  const SteadyTime now = RealClock().SteadyNow();
  // Each is the earliest when added or left the earliest when another goes.
  // Seconds apart, so that a slow machine schedules them all before the first
  // is due.
  const uint64_t hour = Service::Schedule(now + 1h, record("in an hour"));
  Service::Schedule(now + 2s, record("later"));
  Service::Schedule(now + 1s, record("earlier, added after"));
  const uint64_t gone = Service::Schedule(now + 500ms, record("cancelled"));
  const bool cancelled = Service::Cancel(gone);
  Service::Schedule(now - 1s, record("already due"));
  // Tells whether everything was queued before the 500ms entry could come due. If not, the Cancel
  // may have come too late and the expected order no longer holds.
  const bool all_in_time = RealClock().SteadyNow() < now + 500ms;
  ASSERT_TRUE(testutil::WaitFor([&] {
    std::lock_guard lock(mu);
    return ran.size() >= 3;
  }));
  // Done before the possible skip, so the hour-long entry does not stay queued on the shared timer
  // thread.
  EXPECT_TRUE(Service::Cancel(hour));
  if (!all_in_time) GTEST_SKIP() << "the machine took over 500 ms to schedule five entries";
  EXPECT_TRUE(cancelled);
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"already due", "earlier, added after", "later"}));
}

TEST(RealClockTest, TimerThreadSleepsUntilTheEarliestEntryAndNoLonger) {
  using Service = detail::TimerService;
  // Within a minute of what is expected: the far entries are hours apart.
  auto armed_near = [](std::optional<Duration> want) {
    const std::optional<Duration> in = Service::ArmedIn();
    if (!want || !in) return want.has_value() == in.has_value();
    // The remaining time shrinks as the test runs, so for 2h anything above 1h59m and up to 2h
    // matches.
    return *in > *want - 1min && *in <= *want;
  };
  // Entries of earlier tests may still be queued on the shared service, and the checks below need
  // to start from an empty queue.
  ASSERT_TRUE(testutil::WaitFor([&] { return armed_near(std::nullopt); }));
  const SteadyTime now = RealClock().SteadyNow();
  const uint64_t two = Service::Schedule(now + 2h, [] {});
  EXPECT_TRUE(armed_near(2h));
  const uint64_t three = Service::Schedule(now + 3h, [] {});
  EXPECT_TRUE(armed_near(2h)) << "a later entry leaves the wait as it is";
  const uint64_t one = Service::Schedule(now + 1h, [] {});
  EXPECT_TRUE(armed_near(1h)) << "an earlier entry shortens it";
  EXPECT_TRUE(Service::Cancel(one));
  EXPECT_TRUE(armed_near(2h)) << "a cancelled deadline does not end the sleep";
  EXPECT_TRUE(Service::Cancel(three));
  EXPECT_TRUE(armed_near(2h));
  EXPECT_TRUE(Service::Cancel(two));
  EXPECT_TRUE(armed_near(std::nullopt)) << "nothing queued: sleeps until something is";
}

}  // namespace
}  // namespace qm::base
