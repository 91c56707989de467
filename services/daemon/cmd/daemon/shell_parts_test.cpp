// The headless tray and the supervision stand-in: a run's outcome and what
// the tray and the process do after it.
#include "services/daemon/cmd/daemon/shell_parts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/base/log.h"
#include "pkg/testutil/testutil.h"

namespace qm::cmd {
namespace {

// Each row runs the tray loop and the supervision on threads of their own. In the success row the
// test never quits the tray, so loop.join() returns only because RunSupervised ended the loop.
TEST(RunSupervised, OutcomesOfARun) {
  struct Case {
    const char* name;
    bool fails;
    bool headless;
    int want_exit;  // -1: none
  };
  const Case cases[] = {
      {"success quits the tray", false, false, -1},
      {"headless failure exits 1", true, true, 1},
      {"desktop failure waits for the stop", true, false, -1},
  };
  for (const Case& c : cases) {
    auto tray = NewHeadlessTray("Quivermoss");
    std::atomic<bool> loop_ended{false};
    std::thread loop([&] {
      tray->Run({});
      loop_ended.store(true);
    });
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    int exit_code = -1;
    base::LogCapture log;
    std::thread supervisor([&] {
      RunSupervised(
          ctx,
          [&](const base::Context&) {
            return c.fails ? base::Result<void>(base::Fail(base::Error("boom")))
                           : base::Result<void>();
          },
          *tray, c.headless, [&](int code) { exit_code = code; });
    });
    // Only this row leaves the supervision waiting on ctx, so the cancel must come before
    // supervisor.join() or the join would not return. The 20 ms give a tray that quits too early
    // time to show.
    if (c.fails && !c.headless) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(loop_ended.load()) << c.name;  // up alone, with the error
      cancel();
    }
    supervisor.join();
    // The exit callback here only records the code and returns, so the test has to end the loop
    // itself.
    if (c.headless) tray->Quit();
    loop.join();
    EXPECT_EQ(exit_code, c.want_exit) << c.name;
    EXPECT_EQ(log.Contains("[daemon] stopped reason=run_error:boom"), c.fails) << c.name;
    cancel();
  }
}

TEST(HeadlessTray, StatusLinesOncePerChange) {
  auto tray = NewHeadlessTray("Quivermoss");
  base::LogCapture log;
  auto hooks = tray->Hooks();
  tray->SetTracking();
  hooks.set_waiting_for_arena(true);
  hooks.set_waiting_for_arena(true);
  hooks.set_waiting_for_arena(false);
  int waiting = 0;
  // The whole message is compared, and the repeated true must add nothing to the count.
  for (const auto& m : log.Messages()) waiting += m == "[tray] Quivermoss: ◌ Waiting for Arena...";
  EXPECT_EQ(waiting, 1);
  EXPECT_TRUE(log.Contains("[tray] Quivermoss: ● Tracking"));
  ASSERT_TRUE(hooks.retry_setup);
  // Nothing receives from the channel here, so the first click stays pending and the second finds
  // no room.
  EXPECT_TRUE(hooks.retry_setup->TrySend({}));
  EXPECT_FALSE(hooks.retry_setup->TrySend({}));  // one pending click
}

}  // namespace
}  // namespace qm::cmd
