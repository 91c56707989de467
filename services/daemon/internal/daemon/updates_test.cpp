// Update checks, the handshake switch, the pre-sign-in loop's hand-off and
// the install flow against a local fake cloud API serving the release and
// its signed files, with the installer selection and the launcher replaced;
// and the fault table of every task the key, collection and update work
// starts.
#include "services/daemon/internal/daemon/updates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>

#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"
// After the test utilities it uses.
#include "services/daemon/internal/daemon/key_sync_test_support.h"

namespace qm::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::KeySyncHarness;

// Resolved against this source file's own path, so the tests read the updatecheck package's
// testdata from the source tree, whatever the working folder is.
fs::path Fixture(const std::string& name) {
  return fs::path(__FILE__).parent_path() / "../updatecheck/testdata" / name;
}

// A minisign public key file is a comment line and then the key in base64: 42 bytes, so 56
// characters. Starting after the first newline and taking exactly 56 drops both the comment and
// the final newline.
std::string PublicKey() {
  const std::string text = testutil::ReadFile(Fixture("a.pub"));
  return text.substr(text.find('\n') + 1, 56);
}

// A release of 0.2.0 served by the harness's cloud, with SHA256SUMS, its
// signature and the installer; the running version is 0.1.0.
struct Release {
  // Fills in both halves a flow needs: the cloud's answers and the service's hooks. Tests change
  // the hooks before Make, while an answer may also be replaced later. The launcher hook captures
  // this, so a Release must stay where it is and outlive each flow that may launch.
  explicit Release(KeySyncHarness& h, std::string installer_body = "") : h(h) {
    // An empty body stands for the genuine installer, the one the signed SHA256SUMS fits; any
    // other body has to fail the checksum.
    if (installer_body.empty()) installer_body = testutil::ReadFile(Fixture("installer.exe"));
    h.cloud.Answer("/dl/SHA256SUMS", 200, testutil::ReadFile(Fixture("SHA256SUMS")));
    h.cloud.Answer("/dl/SHA256SUMS.minisig", 200,
                   testutil::ReadFile(Fixture("SHA256SUMS.minisig")));
    h.cloud.Answer("/dl/installer.exe", 200, std::move(installer_body));
    Version(R"("0.2.0")");
    h.options.updates.public_key = PublicKey();
    h.options.updates.downloader = {.allowed_hosts = {"127.0.0.1:" + h.cloud.URL().substr(17)},
                                    .allow_http_for_testing = true};
    // Stands in for the selection this system lacks; without it each flow would end at "installer
    // selection", before the downloads.
    h.options.updates.select_installer_url = [](const updatecheck::VersionResponse& v) {
      return v.windows_installer_url;
    };
    // Counts before it waits, so a test that sees launches reach 1 knows the flow is now held
    // inside the launcher.
    h.options.updates.launch_installer = [this](const std::string&, const std::string&) {
      ++launches;
      if (block_launch) block_launch->wait();
      return launch_result;
    };
  }
  // latest goes into the JSON as it is, so the caller passes the quotes too: R"("0.2.0")", or
  // R"("")" for an empty version. Without with_sums the sums URL is empty while the signature's
  // URL stays. A later call replaces the earlier answer.
  void Version(const std::string& latest, bool with_sums = true) {
    h.cloud.Answer(
        "/daemon/version", 200,
        fmt::format(R"({{"latest":{},"sha256sums_url":"{}","attestation_url":"{}",)"
                    R"("windows_installer_url":"{}"}})",
                    latest, with_sums ? h.cloud.URL("/dl/SHA256SUMS") : "",
                    h.cloud.URL("/dl/SHA256SUMS.minisig"), h.cloud.URL("/dl/installer.exe")));
  }
  // Sets a version older than the release, so that the flow has something to install. A service
  // made by the harness alone runs as "dev".
  Service& Make() {
    Service& s = h.Make();
    s.WithVersion("0.1.0");
    return s;
  }
  // Each matching name adds true, that is 1. The iterator throws when the tmp folder does not
  // exist, so a count of 0 means the folder was there and held none.
  int UpdateFolders() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(h.dir / "tmp")) {
      n += e.path().filename().string().starts_with("quivermoss-update-");
    }
    return n;
  }

  KeySyncHarness& h;
  // Atomic because the flow may run on another thread while the test polls the count.
  std::atomic<int> launches{0};
  // When set, the launcher waits on it, which keeps a flow in flight for as long as the test
  // needs; null lets the launcher return at once.
  std::latch* block_launch = nullptr;
  // Success unless a test puts an error here before the flow runs.
  base::Result<void> launch_result;
};

const base::Context kBg = base::Context::Background();

// The key is set so that the missing handshake comes from the switch and not from a missing key.
TEST(UpdateCheck, DisabledChecksNothingButInstallStillRuns) {
  KeySyncHarness h;
  h.settings.disable_update_check = true;
  h.settings.api_key = "key-1";
  Release release(h);
  Service& s = release.Make();
  base::LogCapture logs;
  // The second argument tells a manual check (true) from a periodic one; it decides the trigger
  // named in the log.
  h.Peer().UpdateCheck(kBg, false);
  h.Peer().UpdateCheck(kBg, true);
  h.Peer().Handshake(kBg);
  s.StartPreAuthUpdateCheck(kBg);
  // The switch kept the loop from starting, so there is nothing to take over.
  EXPECT_FALSE(h.Peer().HandOff());
  EXPECT_TRUE(logs.Contains("[daemon] update-check: start (trigger=manual current=0.1.0)"));
  EXPECT_TRUE(logs.Contains(
      "[daemon] update-check: exit (trigger=periodic outcome=disabled) — DisableUpdateCheck is "
      "set; no check performed"));
  EXPECT_EQ(h.cloud.Count("/daemon/version"), 0);
  EXPECT_EQ(h.cloud.Count("/daemon/handshake"), 0);
  EXPECT_TRUE(h.tray.Calls().empty());
  // The user's own install ignores the switch: it asks for the version itself, which is the single
  // request counted below, and goes on to the launch.
  h.Peer().Install(kBg);
  EXPECT_EQ(h.cloud.Count("/daemon/version"), 1);
  EXPECT_EQ(release.launches.load(), 1);
}

// Uses the harness's Make without a version, so the service stays "dev". The log calls the outcome
// unreported, yet the tray hears "ok" twice, as the last result and as the answer to the click.
TEST(UpdateCheck, DevBuildIsUnreportedAndToldAsSuccess) {
  KeySyncHarness h;
  h.Make();
  base::LogCapture logs;
  h.Peer().UpdateCheck(kBg, true);
  EXPECT_TRUE(logs.Contains(
      R"([daemon] update-check: exit (trigger=manual outcome=unreported current=dev latest=""))"));
  EXPECT_THAT(h.tray.Calls(),
              ElementsAre("set_last_update_check_result ok", "notify_check_for_updates_result ok"));
}

// A periodic check that finds 0.2.0, then a manual one that gets a 503. Both set the last result,
// but only the manual one also answers the click; the exact list would show a stray call as well.
TEST(UpdateCheck, OutcomesReachTheTray) {
  KeySyncHarness h;
  Release release(h);
  release.Make();
  h.Peer().UpdateCheck(kBg, false);
  h.cloud.Answer("/daemon/version", 503);
  h.Peer().UpdateCheck(kBg, true);
  EXPECT_THAT(
      h.tray.Calls(),
      ElementsAre("notify_update_available 0.2.0 ", "set_last_update_check_result ok",
                  "set_last_update_check_result update check: version check returned 503",
                  "notify_check_for_updates_result update check: version check returned 503"));
  EXPECT_THAT(h.cloud.UserAgents(), ::testing::Contains("quivermoss-daemon/0.1.0"));
}

TEST(InstallFlow, EveryFailureLine) {
  struct Case {
    std::string name;
    // Breaks one thing in a release that would otherwise install. Runs before Make, so it may
    // change settings and hooks as well as answers.
    std::function<void(Release&)> arrange;
    std::string failed_prefix;  // empty: nothing reaches the tray
    // Matched as a part of the captured log, so a line whose end varies can be cut short.
    std::string log;
  };
  // The cases follow the flow from the key check to the launch, so each one shows that the steps
  // before it passed. "[1]" is valid JSON but no object, so it fails the decoding. In "tampered"
  // the sums and their signature stay genuine and only the installer's bytes differ, so the
  // checksum is what fails.
  const Case cases[] = {
      {"placeholder_key",
       [](Release& r) { r.h.options.updates.public_key = updatecheck::kPlaceholderPublicKey; },
       "update disabled (build not signed): minisign key not provisioned — seamless update "
       "disabled",
       "[daemon] install-update: minisign key not provisioned"},
      {"version_fetch", [](Release& r) { r.h.settings.cloud_api_url = "http://127.0.0.1:1"; },
       "version fetch: http: GET http://127.0.0.1:1/daemon/version: ",
       "[daemon] install-update: version fetch failed: "},
      {"version_check", [](Release& r) { r.h.cloud.Answer("/daemon/version", 503); },
       "version check: BFF returned HTTP 503",
       "[daemon] install-update: version check returned 503"},
      {"version_decode", [](Release& r) { r.h.cloud.Answer("/daemon/version", 200, "[1]"); },
       "version decode: ", "[daemon] install-update: version decode failed: "},
      {"empty_latest", [](Release& r) { r.Version(R"("")"); },
       "version response: BFF reported an empty latest version",
       "[daemon] install-update: empty latest version from BFF"},
      {"unreadable_latest", [](Release& r) { r.Version(R"("banana")"); },
       R"(version response: BFF reported an unreadable latest version "banana")",
       R"([daemon] install-update: refusing unreadable latest version "banana" (unparseable))"},
      {"prerelease", [](Release& r) { r.Version(R"("0.8.0-beta.1")"); }, "",
       "[daemon] install-update: refusing latest 0.8.0-beta.1 (prerelease) — only GA versions are "
       "installable"},
      {"not_newer", [](Release& r) { r.Version(R"("0.1.0")"); }, "",
       "[daemon] install-update: already up to date — downgrade blocked: latest 0.1.0 is not newer "
       "than current 0.1.0"},
      {"release_metadata", [](Release& r) { r.Version(R"("0.2.0")", false); },
       "release metadata: BFF response is missing the SHA256SUMS/attestation URLs",
       "[daemon] install-update: missing SHA256SUMS/attestation URL fields"},
      {"installer_selection", [](Release& r) { r.h.options.updates.select_installer_url = {}; },
       "installer selection: no installer URL for platform linux in the version response",
       "[daemon] install-update: no installer URL for platform linux in version response"},
      {"sums_download", [](Release& r) { r.h.cloud.Answer("/dl/SHA256SUMS", 404); },
       "SHA256SUMS download: download returned HTTP 404",
       "[daemon] install-update: download SHA256SUMS failed: "},
      {"signature_download", [](Release& r) { r.h.cloud.Answer("/dl/SHA256SUMS.minisig", 404); },
       "signature download: download returned HTTP 404",
       "[daemon] install-update: download signature failed: "},
      {"binary_download", [](Release& r) { r.h.cloud.Answer("/dl/installer.exe", 404); },
       "binary download: download returned HTTP 404",
       "[daemon] install-update: download binary failed: "},
      {"tampered", [](Release& r) { r.h.cloud.Answer("/dl/installer.exe", 200, "evil"); },
       R"(checksum/signature verification: checksum: checksum mismatch for "installer.exe")",
       "[daemon] install-update: verification failed — binary rejected: "},
      {"launch", [](Release& r) { r.launch_result = base::Fail(base::Error("exec refused")); },
       "install step: exec refused", "[daemon] install-update: launch failed: exec refused"},
  };
  // A new harness for each case: the state kept after a failed or launched flow must not reach the
  // next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeySyncHarness h;
    Release release(h);
    c.arrange(release);
    release.Make();
    base::LogCapture logs;
    h.Peer().Install(kBg);
    const auto failed = h.tray.Of("set_update_failed");
    // A prerelease or a version that is not newer is a refusal, not a failure: it is logged, but
    // the tray must show no failed update.
    if (c.failed_prefix.empty()) {
      EXPECT_TRUE(failed.empty());
    } else {
      // Stops the test rather than going on, since failed[0] below needs an entry.
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_TRUE(failed[0].starts_with(c.failed_prefix)) << failed[0];
    }
    EXPECT_TRUE(logs.Contains(c.log));
    EXPECT_EQ(release.UpdateFolders(), 0);  // nothing of a failed flow stays
    // Only the "launch" case gets as far as the launcher; a count in any other case would mean
    // that an unverified or refused installer was started.
    EXPECT_EQ(release.launches.load(), c.name == "launch" ? 1 : 0);
  }
}

// The counterpart of the failure table: after a launch the download folder must stay, and only
// that one.
TEST(InstallFlow, AGoodInstallerLeavesExactlyItsFolder) {
  KeySyncHarness h;
  Release release(h);
  release.Make();
  base::LogCapture logs;
  h.Peer().Install(kBg);
  EXPECT_EQ(release.launches.load(), 1);
  EXPECT_TRUE(logs.Contains("[daemon] install-update: verification passed for v0.2.0"));
  EXPECT_TRUE(logs.Contains(
      "[daemon] install-update: installer launched; daemon will exit when installer takes over"));
  EXPECT_EQ(release.UpdateFolders(), 1);
  EXPECT_TRUE(h.tray.Of("set_update_failed").empty());
  EXPECT_THAT(h.cloud.UserAgents(), ::testing::Contains("quivermoss-daemon/0.1.0"));
}

TEST(InstallFlow, ASecondClickWhileInFlightIsDroppedAndALaunchBlocksTheRest) {
  KeySyncHarness h;
  Release release(h);
  std::latch hold(1);
  release.block_launch = &hold;
  release.Make();
  base::LogCapture logs;
  std::thread first([&] { h.Peer().Install(kBg); });
  // Once the launcher has been entered, the first flow is surely in flight and stays so until the
  // latch opens.
  ASSERT_TRUE(testutil::WaitFor([&] { return release.launches.load() == 1; }));
  std::this_thread::sleep_for(10ms);
  // Runs on the test's own thread, so it has to return at once: waiting for the first flow would
  // hang, as the latch is opened only further down.
  h.Peer().Install(kBg);
  EXPECT_EQ(testing::CountLogs(logs, "already in flight — dropping concurrent request"), 1);
  hold.count_down();
  first.join();
  // The installer took over: no click and no 426 starts another.
  h.Peer().Install(kBg);
  // Each call stands for a 426 from the cloud API.
  for (int i = 0; i < 3; ++i) h.Peer().UpgradeRequiredCallback();
  h.Peer().WaitForTasks();
  EXPECT_EQ(release.launches.load(), 1);
  // The single request is the first flow's; the dropped and blocked ones ended before asking for
  // the version.
  EXPECT_EQ(h.cloud.Count("/daemon/version"), 1);
  // The mark is set by the 426 itself, even when no flow may start for it.
  EXPECT_TRUE(h.Peer().UpgradeRequired());
}

TEST(InstallFlow, RepeatedUpgradeRequiredStartsOneForcedFlow) {
  KeySyncHarness h;
  Release release(h);
  release.h.options.updates.select_installer_url = {};  // this system: no installer kind
  release.Make();
  base::LogCapture logs;
  // The first call starts the flow. The other 19 find it either still in flight or failed less
  // than an hour ago, so the result does not depend on how fast the task runs.
  for (int i = 0; i < 20; ++i) h.Peer().UpgradeRequiredCallback();
  h.Peer().WaitForTasks();
  EXPECT_EQ(h.cloud.Count("/daemon/version"), 1);
  EXPECT_EQ(testing::CountLogs(logs, "triggering self-update"), 1);
  EXPECT_TRUE(h.Peer().UpgradeRequired());
  // The forced flow failed: another 426 within the hour starts none ...
  h.clock.Advance(59min);
  h.Peer().UpgradeRequiredCallback();
  h.Peer().WaitForTasks();
  EXPECT_EQ(h.cloud.Count("/daemon/version"), 1);
  // ... a click retries at once ...
  h.Peer().Install(kBg);
  // The hour's wait binds only forced flows. This one fails too, at minute 59, and the wait then
  // counts from here.
  EXPECT_EQ(h.cloud.Count("/daemon/version"), 2);
  // ... and a 426 more than an hour after the last failure starts one.
  h.clock.Advance(61min);
  // The clock now stands at minute 120, 61 minutes after the click's failure; the rule asks for
  // more than 60.
  h.Peer().UpgradeRequiredCallback();
  h.Peer().WaitForTasks();
  EXPECT_EQ(h.cloud.Count("/daemon/version"), 3);
}

TEST(PreAuthUpdateLoop, HandOff) {
  KeySyncHarness h;
  Release release(h);
  Service& s = release.Make();
  EXPECT_FALSE(h.Peer().HandOff());  // never started
  s.StartPreAuthUpdateCheck(kBg);
  s.StartPreAuthUpdateCheck(kBg);  // once only
  // Waits for the loop's first check before clicking, so that the second request can only come
  // from the click.
  ASSERT_TRUE(testutil::WaitFor([&] { return h.cloud.Count("/daemon/version") == 1; }));
  // The loop serves Check for Updates until the hand-off.
  ASSERT_TRUE(h.tray.check_for_updates->TrySend(Click{}));
  ASSERT_TRUE(testutil::WaitFor([&] { return h.cloud.Count("/daemon/version") == 2; }));
  // True because a loop was started, and asking again gives the same answer.
  EXPECT_TRUE(h.Peer().HandOff());
  EXPECT_TRUE(h.Peer().HandOff());
  // The send still succeeds, but the loop no longer takes clicks, so the count must stay at 2.
  ASSERT_TRUE(h.tray.check_for_updates->TrySend(Click{}));
  h.Peer().WaitForTasks();
  EXPECT_EQ(h.cloud.Count("/daemon/version"), 2);
}

TEST(Handshake, OnlyWithAKeyAndChecksOn) {
  KeySyncHarness h;
  h.Make();
  h.Peer().Handshake(kBg);
  EXPECT_EQ(h.cloud.Count("/daemon/handshake"), 0);  // no key
  // A second harness, because the key is set before Make.
  KeySyncHarness keyed;
  keyed.settings.api_key = "key-1";
  keyed.Make();
  keyed.Peer().Handshake(kBg);
  EXPECT_EQ(keyed.cloud.Count("/daemon/handshake"), 0);  // "dev" asks nothing
  keyed.service->WithVersion("0.1.0");
  keyed.Peer().Handshake(kBg);
  EXPECT_EQ(keyed.cloud.Count("/daemon/handshake"), 1);
}

// A fault in each task of this work is logged and reported, and leaves its
// flag clear for the next one.
TEST(KeySyncTasks, FaultsLeaveTheirFlagsCleared) {
  struct Case {
    std::string name;
    // Runs before Make, to put the throwing hooks in place; start runs after it, on the finished
    // service.
    std::function<void(KeySyncHarness&)> arrange;
    std::function<void(KeySyncHarness&)> start;
    std::string log;
    // Tries the same work, or takes the same slot, once more; true when the faulted task left
    // nothing held.
    std::function<bool(KeySyncHarness&)> flag_cleared;
  };
  // Serves both sync and calibration: each looks for the process while it holds the scan slot, so
  // the throw tests that the slot is given back.
  auto thrower = [](KeySyncHarness& h) {
    h.options.collection.find_mtga_pid = []() -> base::Result<int64_t> {
      throw std::runtime_error("boom");
    };
  };
  const Case cases[] = {
      {"reauth", [](KeySyncHarness&) {},
       [](KeySyncHarness& h) {
         h.service->WithReauthFunc(
             [](const base::Context&) -> base::Result<void> { throw std::runtime_error("boom"); });
         static_cast<void>(h.Peer().Refresher().Refresh(kBg));
       },
       "[daemon] goroutine panic name=reauth err=boom",
       [](KeySyncHarness& h) {
         // A capture of its own, so that only the second attempt's lines count. That attempt
         // throws as well, but it must not be turned away as already in progress.
         base::LogCapture logs;
         static_cast<void>(h.Peer().Refresher().Refresh(kBg));
         h.Peer().WaitForTasks();
         return !logs.Contains("already in progress");
       }},
      {"sync", thrower, [](KeySyncHarness& h) { h.Peer().StartSyncNow(kBg); },
       "[daemon] panic in performCollectionSync: boom",
       [](KeySyncHarness& h) {
         // Succeeds only if the faulted sync gave the slot back; it is released again at once.
         const bool free = h.Peer().TakeScanSlot();
         h.Peer().ReleaseScanSlot();
         return free;
       }},
      {"calibration", thrower,
       [](KeySyncHarness& h) {
         h.Peer().StartTask("calibrate", "[daemon] panic in calibration: {}",
                            [&h] { h.Peer().Calibrate(1000); });
       },
       "[daemon] panic in calibration: boom",
       [](KeySyncHarness& h) {
         const bool free = h.Peer().TakeScanSlot();
         h.Peer().ReleaseScanSlot();
         return free;
       }},
      {"install",
       [](KeySyncHarness& h) {
         // A real key gets the flow past the placeholder check and on to the selector, which
         // throws.
         h.options.updates.public_key = PublicKey();
         // Throws on the first call only; later flows get "" and end as an ordinary "installer
         // selection" failure. The flag is held by shared_ptr because std::function needs a
         // copyable callable, which an atomic member would prevent, and so that all copies share
         // one flag.
         h.options.updates.select_installer_url =
             [thrown = std::make_shared<std::atomic<bool>>(false)](
                 const updatecheck::VersionResponse&) -> std::string {
           if (!thrown->exchange(true)) throw std::runtime_error("boom");
           return "";
         };
       },
       [](KeySyncHarness& h) {
         // "a" and "b" only need to be non-empty: the selector runs before the downloads, so
         // neither is fetched.
         h.cloud.Answer("/daemon/version", 200,
                        R"({"latest":"0.2.0","sha256sums_url":"a","attestation_url":"b"})");
         h.service->WithVersion("0.1.0");
         // Run through StartTask, whose handler catches the throw and puts its text into the
         // line's {}.
         h.Peer().StartTask("install-update", "[daemon] panic in install update: {}",
                            [&h] { h.Peer().seams().handle_install_update(kBg); });
       },
       "[daemon] panic in install update: boom",
       [](KeySyncHarness& h) {
         base::LogCapture logs;
         h.Peer().UpgradeRequiredCallback();  // the last flow did not fail: it faulted
         h.Peer().Install(kBg);
         h.Peer().WaitForTasks();
         // Had the fault left in_flight set, Install would have been dropped with this line.
         return !logs.Contains("already in flight");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeySyncHarness h;
    h.settings.keychain = true;
    c.arrange(h);
    h.Make();
    base::LogCapture logs;
    c.start(h);
    // The fault is logged and reported from the task, so the checks have to wait until it has
    // ended.
    h.Peer().WaitForTasks();
    EXPECT_TRUE(logs.Contains(c.log));
    EXPECT_THAT(h.Reported(), ::testing::Contains("boom"));
    // Comes last, because the probe starts work of its own that may log and report again.
    EXPECT_TRUE(c.flag_cleared(h));
  }
}

}  // namespace
}  // namespace qm::daemon
