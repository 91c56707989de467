#include "pkg/base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "pkg/base/log.h"
#include "pkg/testutil/testutil.h"

namespace qm::base {
namespace {

using namespace std::chrono_literals;

// Jobs one after another reuse one worker; jobs at once make workers up to
// the limit, and the rest wait for one of them.
TEST(WorkerPool, MakesWorkersOnlyWhenAllAreBusyUpToItsLimit) {
  WorkerPool pool("pool-test", nullptr, 3);
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.Submit([&] { ran.store(true); }));
    ASSERT_TRUE(testutil::WaitFor([&] { return ran.load(); }));
    // Back waiting for the next job: only then is it idle.
    ASSERT_TRUE(testutil::WaitFor([&] { return pool.Idle() == 1; }));
  }
  EXPECT_EQ(pool.Workers(), 1u) << "one job at a time needs one worker";

  std::atomic<bool> release{false};
  std::atomic<int> started{0}, ended{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      ++started;
      while (!release.load()) std::this_thread::sleep_for(1ms);
      ++ended;
    }));
  }
  ASSERT_TRUE(testutil::WaitFor([&] { return started.load() == 3; }));
  EXPECT_EQ(pool.Workers(), 3u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started.load(), 3) << "the rest wait for a worker";
  release.store(true);
  ASSERT_TRUE(testutil::WaitFor([&] { return ended.load() == 5; }));
  EXPECT_EQ(pool.Workers(), 3u);
}

TEST(WorkerPool, AFaultEndsTheJobNotItsWorker) {
  LogCapture logs;
  std::atomic<int> reports{0};
  WorkerPool pool(
      "pool-fault", [&](const Error&) { ++reports; }, 1);
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Submit([&] { ran.store(true); }));
  ASSERT_TRUE(testutil::WaitFor([&] { return ran.load(); }));
  EXPECT_EQ(reports.load(), 1);
  EXPECT_TRUE(logs.Contains("[daemon] goroutine panic name=pool-fault err=boom"));
  EXPECT_EQ(pool.Workers(), 1u);
}

// Stop drops what waits, lets the running job finish, and takes no more.
TEST(WorkerPool, StopDropsWaitingJobsAndRefusesNewOnes) {
  WorkerPool pool("pool-stop", nullptr, 1);
  std::atomic<bool> release{false}, started{false}, waiting_ran{false};
  ASSERT_TRUE(pool.Submit([&] {
    started.store(true);
    while (!release.load()) std::this_thread::sleep_for(1ms);
  }));
  ASSERT_TRUE(pool.Submit([&] { waiting_ran.store(true); }));
  ASSERT_TRUE(testutil::WaitFor([&] { return started.load(); }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.store(true);
  });
  pool.Stop(std::nullopt, RealClock());
  releaser.join();
  EXPECT_TRUE(release.load()) << "Stop waited for the running job";
  EXPECT_FALSE(waiting_ran.load());
  EXPECT_FALSE(pool.Submit([&] { waiting_ran.store(true); }));
  EXPECT_FALSE(waiting_ran.load());
}

}  // namespace
}  // namespace qm::base
