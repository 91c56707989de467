/*
 * Checks where a task's fault is reported, which tasks Running counts, and the cap on workers.
 * Holder tasks spin on an atomic flag, so a test can keep them open while it checks the counts and
 * then let them go.
 */
#include "pkg/base/task_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/testutil/testutil.h"

namespace qm::base {
namespace {

TEST(TaskSet, FaultGoesToTheTasksOwnReportOrTheSets) {
  // The report functions run on worker threads, possibly at the same time. The checks at the end
  // read without the lock because destroying the set has joined its workers.
  std::mutex mu;
  std::vector<std::string> set_reports, own_reports;
  LogCapture logs;
  {
    TaskSet tasks([&](const Error& e) {
      std::lock_guard lock(mu);
      set_reports.push_back(e.message());
    });
    tasks.Start("plain-fault", [] { throw std::runtime_error("one"); });
    tasks.Start(
        "own-fault",
        [&](const Error& e) {
          std::lock_guard lock(mu);
          own_reports.push_back(e.message());
        },
        [] { throw std::runtime_error("two"); });
    tasks.Wait();
  }
  EXPECT_EQ(set_reports, std::vector<std::string>{"one"});
  EXPECT_EQ(own_reports, std::vector<std::string>{"two"});
  EXPECT_TRUE(logs.Contains("[daemon] goroutine panic name=plain-fault err=one"));
  EXPECT_TRUE(logs.Contains("[daemon] goroutine panic name=own-fault err=two"));
}

TEST(TaskSet, WaitsForRunningTasksAndReapsEndedOnes) {
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  // Declared after the atomics, so it is destroyed first and waits for the tasks that still use
  // them.
  TaskSet tasks;
  tasks.Start("holder", [&] {
    while (!release.load()) std::this_thread::yield();
    ++ran;
  });
  for (int i = 0; i < 5; ++i) tasks.Start("quick", [&] { ++ran; });
  ASSERT_TRUE(testutil::WaitFor([&] { return ran.load() == 5; }));
  // Polled separately because a task bumps ran before the set removes it, so ran can be 5 while a
  // quick task still counts as running.
  ASSERT_TRUE(testutil::WaitFor([&] { return tasks.Running() == 1; }));
  // A task of the set may start another.
  tasks.Start("starter", [&] { tasks.Start("child", [&] { ++ran; }); });
  release.store(true);
  // Seven is five quick tasks, the holder and the child. Wait alone would not do: it covers only
  // tasks started before the call, and the child may start later.
  ASSERT_TRUE(testutil::WaitFor([&] { return ran.load() == 7; }));
  tasks.Wait();
  EXPECT_EQ(tasks.Running(), 0u);
}

// The tasks run on a bounded pool of workers: at the limit, a task waits
// for a worker and still counts as running.
TEST(TaskSet, RunsItsTasksOnABoundedPoolOfWorkers) {
  TaskSet tasks(nullptr, 2);
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    tasks.Start("holder", [&] {
      while (!release.load()) std::this_thread::yield();
      ++ran;
    });
  }
  // Needs no polling: Start records the task before it returns, and no holder can end before
  // release is set.
  EXPECT_EQ(tasks.Running(), 3u);
  EXPECT_EQ(tasks.Workers(), 2u);
  release.store(true);
  tasks.Wait();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(tasks.Running(), 0u);
  EXPECT_EQ(tasks.Workers(), 2u);
}

}  // namespace
}  // namespace qm::base
