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
  TaskSet tasks;
  tasks.Start("holder", [&] {
    while (!release.load()) std::this_thread::yield();
    ++ran;
  });
  for (int i = 0; i < 5; ++i) tasks.Start("quick", [&] { ++ran; });
  ASSERT_TRUE(testutil::WaitFor([&] { return ran.load() == 5; }));
  ASSERT_TRUE(testutil::WaitFor([&] { return tasks.Running() == 1; }));
  // A task of the set may start another.
  tasks.Start("starter", [&] { tasks.Start("child", [&] { ++ran; }); });
  release.store(true);
  ASSERT_TRUE(testutil::WaitFor([&] { return ran.load() == 7; }));
  tasks.Wait();
  EXPECT_EQ(tasks.Running(), 0u);
}

}  // namespace
}  // namespace qm::base
