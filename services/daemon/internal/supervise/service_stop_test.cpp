// Supervision with the real service: a quit after the runs gave up still
// saves what the service holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/base/log.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/config/config.h"
#include "services/daemon/internal/credstore/credstore.h"
#include "services/daemon/internal/daemon/ring_file.h"
#include "services/daemon/internal/daemon/service.h"
#include "services/daemon/internal/daemonstate/daemonstate.h"
#include "services/daemon/internal/supervise/supervise.h"

namespace qm::supervise {
namespace {

using namespace std::chrono_literals;

class DeniedStore final : public credstore::Store {
 public:
  base::Result<void> Delete(const base::Context&) override { return {}; }
  base::Result<std::string> Get(const base::Context&) override {
    return base::Fail(credstore::ErrCredentialAccessDenied);
  }
  base::Result<void> Set(const base::Context&, const std::string&) override { return {}; }
};

TEST(SupervisedService, QuitAfterThreeFailuresStillWritesTheRingFile) {
  base::LogCapture logs;
  testutil::TempDir dir;
  const std::string state_path = (dir / "daemon-state.json").string();
  const std::string ring_path = daemon::DispatchBufferPath(state_path);
  // A saved mastery: New queues one "mastery.updated" event for delivery.
  daemonstate::State saved;
  saved.last_known_mastery = daemonstate::MasterySnapshot{12, 90, "basic", 300};
  ASSERT_TRUE(daemonstate::Save(state_path, saved).has_value());
  testutil::WriteFile(dir / "Player.log", "");

  config::Settings settings = config::Defaults();
  settings.cloud_api_url = testutil::ClosedURL();  // delivery fails
  settings.keychain = true;
  settings.account_id = "acct";
  settings.state_file_path = state_path;
  settings.log_path = (dir / "Player.log").string();
  config::Config cfg(settings);
  base::FakeClock clock;
  daemon::Options options;
  options.clock = &clock;
  options.credentials = std::make_shared<DeniedStore>();
  options.local_api_port = 0;
  options.temp_dir = (dir / "tmp").string();
  options.seams.retry_keychain = [](const base::Context&) -> base::Result<void> {
    return base::Fail(base::Error("keychain unavailable after 3 retries"));
  };
  auto service = daemon::New(cfg, options);

  auto try_again = base::MakeChan<tray::Click>(1);
  std::atomic<int> failures{0};
  DegradeHooks hooks{.set_run_error = [&] { ++failures; },
                     .set_run_stopped = [&] { ++failures; },
                     .try_again = try_again};
  auto [root, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> returned{false};
  std::thread task([&, root = root] {
    RunSvcWithQuit(
        root, [&](const base::Context& c) { return service->Run(c); }, hooks, false, nullptr,
        [&] { service->Shutdown(); },
        {.clock = &clock, .add_breadcrumb = [](platform::sentry::Breadcrumb) {}});
    returned = true;
  });
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(testutil::WaitFor([&] { return failures.load() == i; }));
    ASSERT_TRUE(try_again->TrySend({}));
    // The pause, and the batch queue's interval: the event leaves the queue
    // for a delivery that fails, into the ring.
    ASSERT_TRUE(testutil::WaitFor([&] {
      clock.Advance(250ms);
      return failures.load() == i + 1;
    }));
  }
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return logs.Contains("[tarnwick-daemon] run: all retries exhausted"); }));
  EXPECT_FALSE(std::filesystem::exists(ring_path));

  // The tray's quit fires the root stop; the service task saves and ends.
  cancel();
  ASSERT_TRUE(testutil::WaitFor([&] {
    if (clock.PendingTimers() > 0) clock.Advance(50ms);
    return returned.load();
  }));
  task.join();
  EXPECT_THAT(testutil::ReadFile(ring_path), ::testing::HasSubstr("\"mastery.updated\""));
  EXPECT_TRUE(logs.Contains("[daemon] stopped"));
}

}  // namespace
}  // namespace qm::supervise
