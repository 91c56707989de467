/*
 * Exercises contexts through their public calls: cancelling a tree, letting deadlines pass,
 * running AfterCancel callbacks, and blocking in Wait, Select and SleepFor. Tests on a FakeClock
 * move time themselves with Advance, so a deadline can be checked to the nanosecond and its
 * callbacks have run once Advance returns. Real-clock tests poll with testutil::WaitFor instead,
 * because the shared timer thread delivers the end. Callbacks and threads capture the test's
 * locals by reference, so a Registration has to be dropped, and a thread joined, before those
 * locals go away.
 */
#include "pkg/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/base/select.h"
#include "pkg/testutil/testutil.h"

namespace qm::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_EQ(&bg.DeadlineClock(), &RealClock());
  // WaitUntil returns Done(), so false means the millisecond ran out with the context still live.
  EXPECT_FALSE(bg.WaitUntil(RealClock().SteadyNow() + 1ms));
  bool ran = false;
  auto reg = bg.AfterCancel([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(ContextTest, ErrorTexts) {
  EXPECT_EQ(ErrCanceled.message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.message(), "context deadline exceeded");
}

TEST(ContextTest, CancelReachesDescendantsOnly) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto [mid, cancel_mid] = WithCancel(root);
  auto [leaf, cancel_leaf] = WithCancel(mid);
  auto [sibling, cancel_sibling] = WithCancel(root);

  // Ending mid must travel down to leaf but neither up to root nor across to sibling.
  cancel_mid();
  cancel_mid();  // idempotent
  EXPECT_TRUE(mid.Done());
  EXPECT_TRUE(leaf.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  ASSERT_TRUE(leaf.Err().has_value());
  EXPECT_TRUE(Is(*leaf.Err(), ErrCanceled));
  EXPECT_EQ(leaf.Err()->message(), "context canceled");

  cancel_root();
  EXPECT_TRUE(sibling.Done());

  // Born of an ended parent: ended at once, with the parent's reason.
  auto [late, cancel_late] = WithCancel(root);
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(Is(*late.Err(), ErrCanceled));
}

TEST(ContextTest, DeadlineEndsContextAndChildren) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(child.Deadline(), ctx.Deadline());  // inherited

  // Atomic because the callback runs on the timer thread while this thread polls the count.
  std::atomic<int> fired{0};
  auto reg = child.AfterCancel([&] { fired++; });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
  // The shared timer runs callbacks at the deadline without anyone asking.
  EXPECT_TRUE(testutil::WaitFor([&] { return fired.load() == 1; }));
  cancel();  // after the deadline the reason stays
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, ThrowingCallbackDoesNotStopDeadlines) {
  // Captures the line the timer thread logs when a callback throws on it.
  LogCapture log;
  auto [bad, cancel_bad] = WithTimeout(Context::Background(), 50ms);
  // Declared outside the try so that the registration lives on; inside, it would be unregistered
  // before the 50ms deadline came.
  Context::Registration throws;
  try {
    // If the deadline has already passed, AfterCancel runs the callback on this thread and the
    // exception surfaces here instead of in the timer thread.
    throws = bad.AfterCancel([] { throw std::runtime_error("boom"); });
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "machine too slow: the deadline passed before the callback was registered";
  }
  ASSERT_TRUE(testutil::WaitFor([&] { return !log.Messages().empty(); }));
  EXPECT_EQ(log.Messages()[0], "[daemon] panic in timer callback: boom");

  // A second deadline fires only if the timer thread survived the exception. Should the 1ms pass
  // before registration, the callback runs at once and the test still holds.
  auto [good, cancel_good] = WithTimeout(Context::Background(), 1ms);
  std::atomic<bool> fired{false};
  auto reg = good.AfterCancel([&] { fired = true; });
  EXPECT_TRUE(testutil::WaitFor([&] { return fired.load(); }));
}

TEST(ContextTest, FakeClockDeadlineEndsExactlyAtItsInstant) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s, clock);
  auto [child, cancel_child] = WithCancel(ctx);
  // Exact equality works because a FakeClock stands still between calls to Advance.
  ASSERT_EQ(ctx.Deadline(), clock.SteadyNow() + 5s);
  EXPECT_EQ(&ctx.DeadlineClock(), &clock);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());  // inherited, with its clock
  EXPECT_EQ(&child.DeadlineClock(), &clock);

  std::atomic<int> ctx_callbacks{0}, child_callbacks{0};
  auto reg = ctx.AfterCancel([&] { ctx_callbacks++; });
  auto child_reg = child.AfterCancel([&] { child_callbacks++; });
  std::atomic<bool> woke{false};
  // The thread may reach Select before or after the deadline is delivered; it must finish either
  // way.
  std::thread selector([&, child = child] { Select().Done(child, [&] { woke = true; }).Wait(); });

  // One nanosecond short of the deadline: nothing may have ended, run or woken yet.
  clock.Advance(5s - 1ns);
  for (const Context* c : {&ctx, &child}) {
    EXPECT_FALSE(c->Done());
    EXPECT_EQ(c->Err(), std::nullopt);
    // An empty result means no case was ready, so the context does not look ended to Select
    // either.
    EXPECT_FALSE(Select().Done(*c, [] {}).TryOnce().has_value());
  }
  EXPECT_EQ(ctx_callbacks.load() + child_callbacks.load(), 0);
  EXPECT_FALSE(woke.load());

  // The total is now exactly 5s, which already counts as past the deadline.
  clock.Advance(1ns);
  // Ended inside Advance: everything has run by the time it returns.
  for (const Context* c : {&ctx, &child}) {
    EXPECT_TRUE(c->Done());
    ASSERT_TRUE(c->Err().has_value());
    EXPECT_EQ(c->Err()->message(), "context deadline exceeded");
    EXPECT_TRUE(Is(*c->Err(), ErrDeadlineExceeded));
  }
  EXPECT_EQ(ctx_callbacks.load(), 1);
  EXPECT_EQ(child_callbacks.load(), 1);
  // Advance wakes the selector, but its handler runs on its own thread, so woke is certain only
  // after the join.
  selector.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // Moving far beyond the deadline must not deliver the end a second time.
  clock.Advance(1h);
  EXPECT_EQ(ctx_callbacks.load(), 1);
}

TEST(ContextTest, EarliestDeadlineOnTheSameClockWins) {
  FakeClock clock;
  const SteadyTime now = clock.SteadyNow();
  auto [parent, cp] = WithDeadline(Context::Background(), now + 1h, clock);
  auto [sooner, cs] = WithDeadline(parent, now + 1min, clock);
  auto [later, cl] = WithTimeout(parent, 2h, clock);
  // The nearer deadline wins on either side: min(1h, 1min) is the child's own, while min(1h, 2h)
  // below is the parent's.
  EXPECT_EQ(*sooner.Deadline(), now + 1min);
  EXPECT_EQ(*later.Deadline(), now + 1h);
  clock.Advance(1min);
  EXPECT_TRUE(sooner.Done());
  EXPECT_FALSE(parent.Done());
  // 1min + 59min reaches the parent's 1h; the child's own 2h is still an hour away.
  clock.Advance(59min);
  EXPECT_TRUE(Is(*later.Err(), ErrDeadlineExceeded)) << "the parent's earlier deadline ends it";

  // A deadline already behind the clock ends the context on creation, with no Advance needed.
  auto [past, cpast] = WithDeadline(Context::Background(), now - 1s, clock);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(Is(*past.Err(), ErrDeadlineExceeded));

  // Saturates instead of overflowing, on either clock.
  for (Clock* c : {static_cast<Clock*>(&clock), &RealClock()}) {
    // Adding the largest Duration to a positive now would overflow, and a wrapped result would lie
    // in the past and end the context at once. Clamping to SteadyTime::max() keeps it live.
    auto [forever, cf] = WithTimeout(Context::Background(), Duration::max(), *c);
    EXPECT_FALSE(forever.Done());
    EXPECT_EQ(forever.Deadline(), SteadyTime::max());
  }
}

TEST(ContextTest, EachDeadlineIsJudgedOnItsOwnClock) {
  // One case: a parent with a deadline on clock a, a child with its own on clock b, and a single
  // clock moved. In the third row b moves 7s, beyond the parent's 5s, yet nothing ends because
  // that deadline is on a and the child's own is at 10s.
  struct Row {
    const char* name;
    Duration parent_timeout;  // on clock a
    Duration child_timeout;   // on clock b
    bool advance_a;           // else b
    Duration advance;
    bool parent_done, child_done;
  };
  const Row rows[] = {
      {"the child's clock ends only the child", 10s, 5s, false, 5s, false, true},
      {"the parent's clock reaches the child", 5s, 10s, true, 5s, true, true},
      {"another clock passing a value ends nothing", 5s, 10s, false, 7s, false, false},
      {"a clock short of its deadline ends nothing", 5s, 10s, true, 5s - 1ns, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeClock a, b;
    auto [parent, cp] = WithTimeout(Context::Background(), row.parent_timeout, a);
    auto [child, cc] = WithTimeout(parent, row.child_timeout, b);
    EXPECT_EQ(&child.DeadlineClock(), &b);
    // Deadline() reports only what is on the child's own clock, so the parent's deadline on a is
    // not shown even when it is the one that ends the child.
    EXPECT_EQ(child.Deadline(), b.SteadyNow() + row.child_timeout) << "on its own clock";
    // A plain int is enough: Advance runs the callback on this thread.
    int child_callbacks = 0;
    auto reg = child.AfterCancel([&] { child_callbacks++; });
    (row.advance_a ? a : b).Advance(row.advance);
    EXPECT_EQ(parent.Done(), row.parent_done);
    EXPECT_EQ(child.Done(), row.child_done);
    EXPECT_EQ(child_callbacks, row.child_done ? 1 : 0);
    if (row.child_done) {
      EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
    }
  }
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCanceled) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms, clock);
  cancel();
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));
  EXPECT_EQ(clock.PendingTimers(), 0u) << "cancelling disarms the deadline";
  // Passes the 100ms deadline; the reason set by the first end must not change to a deadline
  // error.
  clock.Advance(1s);
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));
}

TEST(ContextTest, ChildOutlivesDroppedDeadlineParent) {
  // The parent's handles are all gone; its deadline still reaches the child.
  for (bool fake : {true, false}) {
    SCOPED_TRACE(fake ? "fake clock" : "real clock");
    FakeClock fake_clock;
    Clock& clock = fake ? static_cast<Clock&>(fake_clock) : RealClock();
    // Optional because a Context has no public default constructor and this one must outlive the
    // block that creates it.
    std::optional<Context> child;
    {
      // Dropping the cancel function with the handles does not cancel anything; the deadline alone
      // ends the child.
      auto [parent, cancel] = WithTimeout(Context::Background(), 20ms, clock);
      auto [c, cc] = WithCancel(parent);
      child = c;
    }
    std::atomic<bool> fired{false};
    auto reg = child->AfterCancel([&] { fired = true; });
    if (fake) {
      // On the fake clock the callback has run when Advance returns, so it is checked directly;
      // the real clock needs polling.
      fake_clock.Advance(20ms);
      EXPECT_TRUE(fired.load());
    } else {
      EXPECT_TRUE(testutil::WaitFor([&] { return fired.load(); }));
    }
    EXPECT_TRUE(Is(*child->Err(), ErrDeadlineExceeded));
  }
}

TEST(ContextTest, NoOwnershipBetweenParentAndChild) {
  // Weak pointers observe the shared states without keeping them alive.
  std::weak_ptr<ContextState> parent_state;
  std::weak_ptr<ContextState> child_state;
  std::optional<Context> child;
  {
    // The hour-long deadline is still pending when the handles go, so an expired state shows that
    // neither the child nor the armed timer owns it.
    auto [parent, cancel] = WithTimeout(Context::Background(), 1h);
    parent_state = parent.state();
    auto [c, cc] = WithCancel(parent);
    child = c;
  }
  EXPECT_TRUE(parent_state.expired()) << "a child must not keep its parent alive";

  {
    auto [parent, cancel] = WithCancel(Context::Background());
    {
      // The same check downwards: the child carries a pending deadline and a live parent, and
      // neither may hold its state.
      auto [c, cc] = WithTimeout(parent, 1h);
      child_state = c.state();
    }
    EXPECT_TRUE(child_state.expired()) << "a parent must not keep a dropped child alive";
    cancel();  // walks no dangling child
  }
}

TEST(ContextTest, AfterCancelRunsOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  auto reg = ctx.AfterCancel([&] { runs++; });
  EXPECT_EQ(runs, 0);
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);

  // Already ended: runs at once, on this thread.
  auto id = std::this_thread::get_id();
  std::thread::id ran_on;
  auto late = ctx.AfterCancel([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, id);
}

TEST(ContextTest, RegistrationUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int dropped_runs = 0, moved_runs = 0;
  {
    auto reg = ctx.AfterCancel([&] { dropped_runs++; });
  }
  Context::Registration kept;
  {
    auto reg = ctx.AfterCancel([&] { moved_runs++; });
    // If the moved-from reg still unregistered the callback at the end of the block, moved_runs
    // would stay 0.
    kept = std::move(reg);  // the moved-from handle unregisters nothing
  }
  cancel();
  EXPECT_EQ(dropped_runs, 0);
  EXPECT_EQ(moved_runs, 1);
}

TEST(ContextTest, RegistrationDestructionWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false}, release{false}, finished{false};
  std::atomic<bool> destroying{false};
  std::atomic<bool> finished_when_destroyed{false};
  // Held by pointer so that another thread can choose the moment the registration is destroyed.
  auto reg = std::make_unique<Context::Registration>(ctx.AfterCancel([&] {
    started = true;
    while (!release.load()) std::this_thread::yield();
    finished = true;
  }));
  std::thread canceller([&, cancel = cancel] { cancel(); });
  // The callback is now spinning on release, so the destruction below meets a running callback.
  ASSERT_TRUE(testutil::WaitFor([&] { return started.load(); }));
  std::thread destroyer([&] {
    destroying = true;
    reg.reset();
    finished_when_destroyed = finished.load();
  });
  // This shows only that the destroyer is about to reset, not that it is blocked. Whichever comes
  // first, reset may return only after finished is set.
  ASSERT_TRUE(testutil::WaitFor([&] { return destroying.load(); }));
  release = true;
  destroyer.join();
  canceller.join();
  EXPECT_TRUE(finished_when_destroyed.load());
}

TEST(ContextTest, CallbackMayDropItsOwnRegistration) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Context::Registration> reg;
  bool ran = false;
  reg = ctx.AfterCancel([&] {
    // Destruction normally waits for a running callback; here the callback's own thread destroys
    // it, so waiting would mean waiting for itself.
    reg.reset();
    // Reached through the closure's captures, so the closure must stay alive after its
    // registration is gone.
    ran = true;
  });
  cancel();  // must not deadlock
  EXPECT_TRUE(ran);
}

TEST(ContextTest, ThrowingCallbackStillEndsTheWholeTree) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::vector<std::pair<Context, CancelFunc>> children;
  for (int i = 0; i < 4; ++i) children.push_back(WithCancel(parent));
  int ran = 0;
  std::vector<Context::Registration> regs;
  // One callback throws in a child and another in the parent, so the end has to carry on past both
  // faults.
  regs.push_back(children[0].first.AfterCancel([] { throw std::runtime_error("boom"); }));
  for (size_t i = 1; i < children.size(); ++i) {
    regs.push_back(children[i].first.AfterCancel([&] { ran++; }));
  }
  regs.push_back(parent.AfterCancel([&] { ran++; }));
  regs.push_back(parent.AfterCancel([] { throw std::logic_error("second"); }));
  regs.push_back(parent.AfterCancel([&] { ran++; }));

  // Only runtime_error is caught, so the child's "boom" has to surface rather than the parent's
  // logic_error, which would escape and fail the test.
  try {
    cancel();
    ADD_FAILURE() << "the callback's exception should reach the canceller";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");  // the first fault wins
  }
  for (const auto& [child, unused] : children) EXPECT_TRUE(child.Done());
  // Three from children 1 to 3 plus two on the parent make 5; the two throwing callbacks count
  // nothing.
  EXPECT_EQ(ran, 5) << "every other callback of the tree ran";
}

TEST(ContextTest, CallbackMayDestroyTheCancelFuncThatRunsIt) {
  std::optional<CancelFunc> cancel;
  std::optional<Context::Registration> reg;
  bool ran = false;
  {
    // Once this block ends, ctx is gone and the state is held only through cancel and reg.
    auto [ctx, c] = WithCancel(Context::Background());
    cancel = std::move(c);
    // Drops the last owners of the context while its cancellation runs.
    reg = ctx.AfterCancel([&] {
      // Destroys the very function object whose call is still on the stack, so the cancellation
      // must not rely on it afterwards.
      cancel.reset();
      reg.reset();
      ran = true;
    });
  }
  (*cancel)();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(cancel.has_value());
}

TEST(ContextTest, WithoutCancelIgnoresParent) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 1h);
  Context detached = WithoutCancel(parent);
  // Ends the parent while the child is watched; the parent's 1h deadline must not show in the
  // child either.
  cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
}

TEST(ContextTest, SleepForOnAFakeClock) {
  enum class End { kTimePasses, kCancel, kContextDeadline };
  struct Row {
    const char* name;
    End end;
    bool want;  // the full time passed
  };
  const Row rows[] = {
      {"the full time passes", End::kTimePasses, true},
      {"cancelled first", End::kCancel, false},
      {"the context's deadline comes first", End::kContextDeadline, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeClock clock;
    auto [ctx, cancel] = row.end == End::kContextDeadline
                             ? WithTimeout(Context::Background(), 3s, clock)
                             : WithCancel(Context::Background());
    // The context's own deadline takes up a timer in the third row, so the sleep's timer is
    // counted on top of what is already armed.
    const size_t armed = clock.PendingTimers();
    std::atomic<bool> finished{false};
    // Starts as the wrong answer, so the check fails unless SleepFor delivers the right one.
    bool full = !row.want;
    std::thread sleeper([&, ctx = ctx] {
      full = SleepFor(ctx, 10s, clock);
      finished = true;
    });
    // Time must not move until the sleep has armed its timer; a sleep starting after Advance would
    // count its 10s from the later time and never finish.
    ASSERT_TRUE(clock.WaitForTimers(armed + 1));
    switch (row.end) {
      case End::kTimePasses:
        clock.Advance(10s - 1ns);
        EXPECT_FALSE(finished.load()) << "woke before its time";
        clock.Advance(1ns);
        break;
      case End::kCancel:
        cancel();
        break;
      case End::kContextDeadline:
        // The context ends at 3s, before the sleep's 10s, so the sleep must give up and remove its
        // own timer.
        clock.Advance(3s);
        break;
    }
    // The join also makes it valid to read full, which is a plain bool written by the sleeper.
    sleeper.join();
    EXPECT_EQ(full, row.want);
    EXPECT_EQ(clock.PendingTimers(), 0u) << "the sleep's timer is gone";
  }

  FakeClock clock;
  // With nothing to wait for, the result depends only on whether the context is live: true here,
  // false for the ended one below.
  EXPECT_TRUE(SleepFor(Context::Background(), 0s, clock));
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(SleepFor(ended, 0s, clock));
  EXPECT_FALSE(SleepFor(ended, 1h, clock));
}

TEST(ContextTest, SleepForOnTheRealClock) {
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms));

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    SleepFor(Context::Background(), 5ms);  // lets the sleep below begin first, usually
    cancel();
  });
  // Returns false whether the cancel arrives during the sleep or before it starts.
  EXPECT_FALSE(SleepFor(ctx, 60s));
  // Far below 60s, to show the cancel cut the sleep short, yet generous enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  t.join();

  auto [short_ctx, c2] = WithTimeout(Context::Background(), 5ms);
  EXPECT_FALSE(SleepFor(short_ctx, 60s));
  EXPECT_FALSE(SleepFor(short_ctx, 0s));
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&] { ctx.Wait(); });
  // May come before or after the thread enters Wait; a wake-up lost between the two would hang the
  // join.
  cancel();
  t.join();
  // The limit is the present moment, so this hardly waits and simply returns Done().
  EXPECT_TRUE(ctx.WaitUntil(RealClock().SteadyNow()));

  // A deadline on a fake clock ends Wait from inside Advance.
  FakeClock clock;
  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 1s, clock);
  std::thread waiter([&, timed = timed] { timed.Wait(); });
  clock.Advance(1s);
  waiter.join();
}

TEST(ContextTest, WaitSurvivesTheOwnerDroppingTheContextRightAfterCancel) {
  // The waiter waits on the owner's own handle, which is gone as soon as
  // the owner has cancelled.
  auto owned = std::make_unique<std::pair<Context, CancelFunc>>(WithCancel(Context::Background()));
  // A reference to the owner's handle and not a copy, so the waiter keeps nothing alive by itself.
  Context& shared = owned->first;
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    shared.Wait();
  });
  while (!waiting) std::this_thread::yield();
  // The flag turns true just before Wait is entered, hence the extra pause.
  std::this_thread::sleep_for(10ms);  // let the waiter block inside Wait
  owned->second();
  // Destroys the handle while Wait may still be returning, so Wait has to hold the state itself.
  owned.reset();
  waiter.join();
}

TEST(ContextTest, ConcurrentDeriveAndCancel) {
  // Children made while the parent is being cancelled all end, and nothing
  // races (run under TSan).
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancel] = WithCancel(Context::Background());
    std::vector<std::thread> threads;
    std::atomic<int> ended{0};
    constexpr int kThreads = 4, kChildren = 50;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, parent = parent] {
        // Keeps the children and their cancel functions alive until each child has been waited
        // for.
        std::vector<std::pair<Context, CancelFunc>> kids;
        for (int i = 0; i < kChildren; ++i) {
          // Odd children have only the parent to end them, even ones also arm a timer, so both
          // kinds race with the cancel.
          kids.push_back(i % 2 ? WithCancel(parent) : WithTimeout(parent, 1h));
          // Ten of the 50 children (0, 5, up to 45) also cancel themselves, perhaps while the
          // parent is ending them.
          if (i % 5 == 0) kids.back().second();
        }
        for (auto& [kid, c] : kids) {
          // A child missed by the parent's cancel would block here, for an hour or for good.
          kid.Wait();
          ended++;
        }
      });
    }
    // Runs while the threads are still deriving, so children may be born before, during or after
    // it.
    cancel();
    for (auto& t : threads) t.join();
    EXPECT_EQ(ended.load(), kThreads * kChildren);
  }
}

}  // namespace
}  // namespace qm::base
