/*
 * Checks both forms of StartTask: stopping, naming, fault reports and the link between a task and
 * its context. Where a jthread sits in an inner block, leaving the block requests a stop and
 * joins, so what the task wrote can then be read without a lock.
 */
#include "pkg/base/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>

#include "pkg/base/log.h"
#include "pkg/testutil/testutil.h"

namespace qm::base {
namespace {

TEST(StartTaskTest, RunsUntilStopIsRequestedAndJoinsOnDestruction) {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  {
    std::jthread task = StartTask("worker", nullptr, [&](std::stop_token stop) {
      started = true;
      while (!stop.stop_requested()) std::this_thread::yield();
      finished = true;
    });
    ASSERT_TRUE(testutil::WaitFor([&] { return started.load(); }));
    // No stop has been requested yet, so the body must still be looping.
    EXPECT_FALSE(finished.load());
  }
  EXPECT_TRUE(finished.load()) << "destroying the jthread stops and joins the task";
}

TEST(StartTaskTest, NamesTheThreadWithinTheOsLimit) {
  std::string seen;
  {
    std::jthread task = StartTask("logreader-poller", nullptr, [&](std::stop_token) {
      // Larger than the 16 bytes Linux allows for a thread name with its terminator, so a
      // shortened result comes from the name that was set and not from this buffer.
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen = buf;
    });
  }
  // The name given has 16 characters, so just the last one is dropped.
  EXPECT_EQ(seen, "logreader-polle");
}

TEST(StartTaskTest, FaultIsGuardedUnderTheTaskName) {
  LogCapture capture;
  std::mutex mu;
  std::vector<std::string> reported;
  {
    std::jthread task = StartTask(
        "gre-sweep",
        [&](const Error& e) {
          std::lock_guard lock(mu);
          reported.push_back(e.message());
        },
        [](std::stop_token) { throw std::runtime_error("sweep fault"); });
  }
  EXPECT_EQ(reported, std::vector<std::string>{"sweep fault"});
  EXPECT_TRUE(
      capture.Contains("[daemon] goroutine panic name=gre-sweep err=sweep fault\nstack:\n"));
}

// The shape of a long-running part: Run(ctx) returns once its context ends,
// whether the owner cancels it or just drops the task.
TEST(StartTaskTest, RunEndsWithTheOwnersContextOrTheTask) {
  // Makes a run function that blocks until its context ends and then counts. It holds ended by
  // reference, so each block declares ended before the task.
  auto run_until_done = [](std::atomic<int>& ended) {
    return [&ended](const Context& ctx) {
      ctx.Wait();
      ++ended;
    };
  };
  {
    std::atomic<int> ended{0};
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread task = StartTask("part", nullptr, ctx, run_until_done(ended));
    cancel();
    // The join returns without a stop request, because cancelling ctx also ended the child that
    // run waits on.
    task.join();
    EXPECT_EQ(ended.load(), 1);
  }
  {
    std::atomic<int> ended{0};
    auto [ctx, cancel] = WithCancel(Context::Background());
    { std::jthread task = StartTask("part", nullptr, ctx, run_until_done(ended)); }
    // The stop request cancels the child made inside StartTask, and that does not travel up to
    // ctx.
    EXPECT_EQ(ended.load(), 1) << "destroying the task ended its context";
    EXPECT_FALSE(ctx.Done()) << "but not the owner's";
  }
  {
    LogCapture capture;
    std::vector<std::string> reported;
    {
      // The background context is not cancelled here, so the task ends only through its fault,
      // which must reach the same guard as in the stop-token form.
      std::jthread task = StartTask(
          "part", [&](const Error& e) { reported.push_back(e.message()); }, Context::Background(),
          [](const Context&) { throw std::runtime_error("part fault"); });
    }
    EXPECT_EQ(reported, std::vector<std::string>{"part fault"});
    EXPECT_TRUE(capture.Contains("[daemon] goroutine panic name=part err=part fault\nstack:\n"));
  }
}

}  // namespace
}  // namespace qm::base
