#include "pkg/base/context.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/log.h"
#include "pkg/testutil/testutil.h"

namespace qm::base {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitUntil(Clock::now() + 1ms));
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
  LogCapture log;
  auto [bad, cancel_bad] = WithTimeout(Context::Background(), 50ms);
  Context::Registration throws;
  try {
    throws = bad.AfterCancel([] { throw std::runtime_error("boom"); });
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "machine too slow: the deadline passed before the callback was registered";
  }
  ASSERT_TRUE(testutil::WaitFor([&] { return !log.Messages().empty(); }));
  EXPECT_EQ(log.Messages()[0], "[daemon] panic in timer callback: boom");

  auto [good, cancel_good] = WithTimeout(Context::Background(), 1ms);
  std::atomic<bool> fired{false};
  auto reg = good.AfterCancel([&] { fired = true; });
  EXPECT_TRUE(testutil::WaitFor([&] { return fired.load(); }));
}

TEST(ContextTest, EarliestDeadlineWins) {
  auto now = Clock::now();
  auto [parent, cp] = WithDeadline(Context::Background(), now + 1h);
  auto [sooner, cs] = WithDeadline(parent, now + 1min);
  auto [later, cl] = WithDeadline(parent, now + 2h);
  EXPECT_EQ(*sooner.Deadline(), now + 1min);
  EXPECT_EQ(*later.Deadline(), now + 1h);

  auto [past, cpast] = WithDeadline(Context::Background(), now - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(Is(*past.Err(), ErrDeadlineExceeded));

  // Saturates instead of overflowing.
  auto [forever, cf] = WithTimeout(Context::Background(), Clock::duration::max());
  EXPECT_FALSE(forever.Done());
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCanceled) {
  auto deadline = Clock::now() + 100ms;
  auto [ctx, cancel] = WithDeadline(Context::Background(), deadline);
  cancel();
  if (Clock::now() >= deadline) GTEST_SKIP() << "machine too slow to cancel before the deadline";
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));
  std::this_thread::sleep_until(deadline + 1ms);  // the condition under test is time itself
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));
}

TEST(ContextTest, ChildOutlivesDroppedDeadlineParent) {
  // The parent's handles are all gone; its deadline still reaches the child.
  std::optional<Context> child;
  {
    auto [parent, cancel] = WithTimeout(Context::Background(), 20ms);
    auto [c, cc] = WithCancel(parent);
    child = c;
  }
  std::atomic<bool> fired{false};
  auto reg = child->AfterCancel([&] { fired = true; });
  EXPECT_TRUE(testutil::WaitFor([&] { return fired.load(); }));
  EXPECT_TRUE(Is(*child->Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, NoOwnershipBetweenParentAndChild) {
  std::weak_ptr<ContextState> parent_state;
  std::weak_ptr<ContextState> child_state;
  std::optional<Context> child;
  {
    auto [parent, cancel] = WithTimeout(Context::Background(), 1h);
    parent_state = parent.state();
    auto [c, cc] = WithCancel(parent);
    child = c;
  }
  EXPECT_TRUE(parent_state.expired()) << "a child must not keep its parent alive";

  {
    auto [parent, cancel] = WithCancel(Context::Background());
    {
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
  { auto reg = ctx.AfterCancel([&] { dropped_runs++; }); }
  Context::Registration kept;
  {
    auto reg = ctx.AfterCancel([&] { moved_runs++; });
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
  auto reg = std::make_unique<Context::Registration>(ctx.AfterCancel([&] {
    started = true;
    while (!release.load()) std::this_thread::yield();
    finished = true;
  }));
  std::thread canceller([&, cancel = cancel] { cancel(); });
  ASSERT_TRUE(testutil::WaitFor([&] { return started.load(); }));
  std::thread destroyer([&] {
    destroying = true;
    reg.reset();
    finished_when_destroyed = finished.load();
  });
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
    reg.reset();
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
  regs.push_back(children[0].first.AfterCancel([] { throw std::runtime_error("boom"); }));
  for (size_t i = 1; i < children.size(); ++i) {
    regs.push_back(children[i].first.AfterCancel([&] { ran++; }));
  }
  regs.push_back(parent.AfterCancel([&] { ran++; }));
  regs.push_back(parent.AfterCancel([] { throw std::logic_error("second"); }));
  regs.push_back(parent.AfterCancel([&] { ran++; }));

  try {
    cancel();
    ADD_FAILURE() << "the callback's exception should reach the canceller";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");  // the first fault wins
  }
  for (const auto& [child, unused] : children) EXPECT_TRUE(child.Done());
  EXPECT_EQ(ran, 5) << "every other callback of the tree ran";
}

TEST(ContextTest, CallbackMayDestroyTheCancelFuncThatRunsIt) {
  std::optional<CancelFunc> cancel;
  std::optional<Context::Registration> reg;
  bool ran = false;
  {
    auto [ctx, c] = WithCancel(Context::Background());
    cancel = std::move(c);
    // Drops the last owners of the context while its cancellation runs.
    reg = ctx.AfterCancel([&] {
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
  cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
}

TEST(ContextTest, SleepFor) {
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms));

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto start = Clock::now();
  std::thread t([&] {
    SleepFor(Context::Background(), 5ms);  // lets the sleep below begin first, usually
    cancel();
  });
  EXPECT_FALSE(SleepFor(ctx, 60s));
  EXPECT_LT(Clock::now() - start, 30s);
  t.join();

  auto [short_ctx, c2] = WithTimeout(Context::Background(), 5ms);
  EXPECT_FALSE(SleepFor(short_ctx, 60s));
  EXPECT_FALSE(SleepFor(short_ctx, 0s));
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&] { ctx.Wait(); });
  cancel();
  t.join();
  EXPECT_TRUE(ctx.WaitUntil(Clock::now()));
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
        std::vector<std::pair<Context, CancelFunc>> kids;
        for (int i = 0; i < kChildren; ++i) {
          kids.push_back(i % 2 ? WithCancel(parent) : WithTimeout(parent, 1h));
          if (i % 5 == 0) kids.back().second();
        }
        for (auto& [kid, c] : kids) {
          kid.Wait();
          ended++;
        }
      });
    }
    cancel();
    for (auto& t : threads) t.join();
    EXPECT_EQ(ended.load(), kThreads * kChildren);
  }
}

}  // namespace
}  // namespace qm::base
