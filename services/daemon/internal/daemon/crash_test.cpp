// Crash durability: events that wait in the ring survive a SIGKILL, because
// the ring file is kept current while the daemon runs. Its own binary: the
// child is forked before any task of the test process exists.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/daemon/service.h"
#include "services/daemon/internal/daemon/test_peer.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;

// A sanitized child starts and retries many times slower.
constexpr auto kSlack = testutil::kSanitized ? 6s : 2s;

const std::set<std::string> kIDs = {"cccccccc-0000-4000-8000-000000000001",
                                    "cccccccc-0000-4000-8000-000000000002",
                                    "cccccccc-0000-4000-8000-000000000003"};

size_t LineCount(const std::filesystem::path& p) {
  std::ifstream in(p);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += !line.empty();
  return n;
}

config::Settings SettingsFor(const std::string& url, const std::string& state_path) {
  config::Settings settings;
  settings.cloud_api_url = url;
  settings.api_key = "key-1";
  settings.account_id = "acct";
  settings.state_file_path = state_path;
  return settings;
}

Options QuietOptions() {
  Options options;
  options.crash = {[](const base::Error&) {}, [](platform::sentry::Event) {}};
  options.local_api_port = 0;
  return options;
}

// The child: a daemon on the real clock whose cloud refuses every connection;
// three events queued; then it waits to be killed.
[[noreturn]] void RunRefusedDaemon(const std::string& state_path, const std::string& url) {
  config::Config cfg(SettingsFor(url, state_path));
  std::unique_ptr<Service> service = New(cfg, QuietOptions());
  ServiceTestPeer peer{*service};
  for (const std::string& id : kIDs) peer.Queue("deck.updated", id);
  for (;;) pause();
}

TEST(CrashDurability, EventsSurviveAKillAndAreDeliveredAfterTheRestart) {
  testutil::TempDir dir;
  const std::string state_path = (dir / "daemon-state.json").string();
  const std::filesystem::path ring_path = dir / "dispatch-buffer.jsonl";
  const std::string refused = testutil::ClosedURL();
  const auto forked = std::chrono::steady_clock::now();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) RunRefusedDaemon(state_path, refused);

  // The batch flush gives up after three attempts (about 2.3 s after the
  // events were queued); the ring is on disk at most 5 s later.
  const bool saved = testutil::WaitFor([&] { return LineCount(ring_path) == kIDs.size(); }, 60s);
  const auto took = std::chrono::steady_clock::now() - forked;
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(saved);
  EXPECT_LT(took, 2300ms + kRingSaveDelay + kSlack);
  EXPECT_TRUE(WIFSIGNALED(status));

  // Started again with the cloud up: the first delivery drains the reloaded ring.
  std::mutex mu;
  std::string received;
  testutil::FakeHttpServer cloud;
  cloud.server().Post("/ingest/events", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      received += req.body;
    }
    res.set_content("{}", "application/json");
  });
  cloud.Start();
  config::Config cfg(SettingsFor(cloud.URL(), state_path));
  std::unique_ptr<Service> service = New(cfg, QuietOptions());
  ServiceTestPeer peer{*service};
  EXPECT_EQ(peer.Ring().Len(), kIDs.size());
  peer.Queue("deck.updated", "cccccccc-0000-4000-8000-000000000004");
  peer.Batches().FlushNow();
  EXPECT_TRUE(testutil::WaitFor([&] {
    std::lock_guard lock(mu);
    for (const std::string& id : kIDs) {
      if (received.find(id) == std::string::npos) return false;
    }
    return true;
  }));
  EXPECT_TRUE(testutil::WaitFor([&] { return peer.Ring().Len() == 0; }));
  // The emptied ring takes its file with it, so a kill from now on leaves
  // nothing that a third start would send again.
  EXPECT_TRUE(testutil::WaitFor([&] { return !std::filesystem::exists(ring_path); }));
  config::Config again_cfg(SettingsFor(cloud.URL(), state_path));
  std::unique_ptr<Service> again = New(again_cfg, QuietOptions());
  EXPECT_EQ(ServiceTestPeer{*again}.Ring().Len(), 0u);
}

}  // namespace
}  // namespace qm::daemon
