// Collection sync against a fake helper on a temporary socket and a fake
// process lookup: the skew rule, the helper check, the retry window, the
// plausibility guards, calibration, revoke and grant, and the default hooks.
#include "services/daemon/internal/daemon/collection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "pkg/testutil/drive_clock.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"
// After the test utilities it uses.
#include "services/daemon/internal/daemon/key_sync_test_support.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::KeySyncHarness;

// A helper on a temporary socket: reads each request line and answers with
// answer(request); counts the requests.
class FakeHelper {
 public:
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns. The answer function runs on that thread, so whatever it captures by
  // reference must outlive the helper.
  explicit FakeHelper(std::function<std::string(const std::string&)> answer)
      : answer_(std::move(answer)) {
    path_ = (dir_ / "helper.sock").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed above, so the copied path ends in a zero byte without copying one.
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::jthread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown makes the blocked accept4 fail, and that is how the loop ends.
        if (c < 0) return;
        std::string line;
        char ch;
        while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
        // A connection closed without a request line is neither counted nor answered, so
        // Requests() counts real requests and not mere connects.
        if (!line.empty()) {
          ++requests_;
          const std::string out = answer_(line);
          // MSG_NOSIGNAL keeps a client that has already hung up from raising SIGPIPE, which would
          // end the whole test process.
          static_cast<void>(::send(c, out.data(), out.size(), MSG_NOSIGNAL));
        }
        ::close(c);
      }
    });
  }
  // The order matters: the shutdown wakes the thread, the join waits for it, and only then is the
  // descriptor closed. Closing it first could leave the thread accepting on a number the system
  // has already reused.
  ~FakeHelper() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }
  int Requests() const { return requests_.load(); }

 private:
  testutil::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::function<std::string(const std::string&)> answer_;
  // Atomic because the helper's thread counts while the test's thread reads.
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

// A scan answer of n cards, the first above of them with ids over 150000.
std::string Collection(int n, int above = 0) {
  std::string cards;
  for (int i = 0; i < n; ++i) {
    // The two id ranges stay apart for the sizes used here, so n entries are n unique cards.
    // Collection(1000, 51) gives ids 150001 to 150051 and then 1051 to 1999.
    const int id = i < above ? 150001 + i : 1000 + i;
    cards += fmt::format("{}\"{}\":{}", i ? "," : "", id, 1 + i % 4);
  }
  // Doubled braces are literal ones in fmt; the single pair inside them takes the card list. The
  // capture time is fixed so that log lines can be matched exactly.
  return fmt::format(R"({{"cards":{{{}}},"captured_at":"2026-12-15T05:39:02Z"}})", cards);
}

// A harness whose helper is at socket, with the game at pid 4242.
void UseHelper(KeySyncHarness& h, const std::string& socket) {
  // Call this before Make(), as the tests do, so the options are in place when the service is
  // built. The client factory keeps a reference to the harness, which must outlive the service's
  // use of it.
  h.options.collection.find_mtga_pid = [] { return base::Result<int64_t>(4242); };
  h.options.collection.new_client = [&h, socket] {
    collectionclient::Client c = collectionclient::New(socket);
    // The client shares the harness's clock, so its timeouts follow the test's time rather than
    // real time.
    c.clock = &h.clock;
    return c;
  };
}

TEST(ClassifyHelperSkew, Rules) {
  struct Case {
    std::string name, daemon, helper;
    std::optional<base::Error> err;
    bool stale;
    std::string reason;
  };
  // The first two cases use a "dev" daemon on purpose: they pass only if the query error and the
  // empty version are judged before the dev exemption.
  const Case cases[] = {
      {"query_failed_even_for_dev", "dev", "", base::Error("connect to helper: refused"), true,
       "version query failed: connect to helper: refused"},
      {"empty_helper_even_for_dev", "dev", "", std::nullopt, true,
       "helper returned an empty version"},
      {"dev_daemon", "dev", "0.7.0", std::nullopt, false, ""},
      {"dev_helper", "0.7.0", "dev", std::nullopt, false, ""},
      {"equal", "0.7.0", "0.7.0", std::nullopt, false, ""},
      {"v_prefix_differs", "v0.7.0", "0.7.0", std::nullopt, true,
       "version mismatch: daemon=v0.7.0 helper=0.7.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::ClassifyHelperSkew(c.daemon, c.helper, c.err), std::pair(c.stale, c.reason))
        << c.name;
  }
}

TEST(HelperCheck, RunningWithSkewCheckAndNotAvailableLoggedOnChange) {
  KeySyncHarness h;
  // The same version answers every request. The daemon's own version here is "dev", as the
  // expected log line shows, so the difference is exempt and the tray hears "false" for stale.
  FakeHelper helper([](const std::string&) { return std::string(R"({"version":"1.0.0"})"); });
  UseHelper(h, helper.path());
  h.Make();
  base::LogCapture logs;
  h.Peer().CheckHelper(base::Context::Background());
  EXPECT_TRUE(logs.Contains("[daemon] collection helper is running"));
  EXPECT_TRUE(logs.Contains(
      R"(HELPER_VERSION_SKEW_EXEMPT daemon_version=dev helper_version="1.0.0" reason=dev build exempt)"));
  EXPECT_THAT(h.tray.Of("set_helper_stale"), ElementsAre("false"));

  KeySyncHarness absent;
  // Nothing listens at this path, so each check finds no helper.
  UseHelper(absent, (absent.dir / "none.sock").string());
  absent.Make();
  base::LogCapture quiet;
  // Three checks in a row give one log line but three tray updates: the log follows changes of
  // state, the tray follows each check.
  for (int i = 0; i < 3; ++i) absent.Peer().CheckHelper(base::Context::Background());
  EXPECT_EQ(testing::CountLogs(quiet, "[daemon] collection helper is not available on linux"), 1);
  EXPECT_THAT(absent.tray.Of("set_helper_installed"), ElementsAre("false", "false", "false"));
}

TEST(CollectionSync, GuardsAtTheirEdges) {
  struct Case {
    std::string name;
    int cards, above;
    int64_t prior;
    std::string error_prefix;  // empty: delivered
  };
  // The cases come in pairs on either side of a limit: 499 and 500 cards, 50 and 51 high ids in
  // 1000, 1000 and 999 cards against a prior of 2000. The high-id cases keep the prior at 0 so
  // that the relative guard stays out of them.
  const Case cases[] = {
      {"below_floor", 499, 0, 0, "collection scan returned 499 cards (below floor 500)"},
      {"at_floor", 500, 0, 0, ""},
      {"five_percent_above", 1000, 50, 0, ""},
      {"above_five_percent", 1000, 51, 0,
       "collection scan returned 1000 cards of which 51 have ids above 150000"},
      {"half_of_prior", 1000, 0, 2000, ""},
      {"below_half_of_prior", 999, 0, 2000,
       "collection scan returned 999 cards (below 50% of prior count 2000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case, so events, tray calls and the failure count start from nothing.
    KeySyncHarness h;
    h.settings.api_key = "key-1";
    h.settings.last_known_scan_count = c.prior;
    FakeHelper helper([&](const std::string&) { return Collection(c.cards, c.above); });
    UseHelper(h, helper.path());
    h.Make();
    // Gives the configuration a file, so the new count can be saved after a delivery.
    ASSERT_TRUE(h.cfg->SaveTo((h.dir / "daemon.json").string()).has_value());
    h.Peer().Sync(base::Context::Background());
    const auto errors = h.tray.SyncErrors();
    if (c.error_prefix.empty()) {
      EXPECT_THAT(h.tray.Of("notify_sync_result"), ElementsAre("ok"));
      EXPECT_EQ(h.cloud.Events("collection.updated").size(), 1u);
      // The delivered count replaces the prior. In the half_of_prior case 2000 becomes 1000, which
      // lowers the floor for the next sync to 500.
      EXPECT_EQ(h.cfg->Get().last_known_scan_count, c.cards);
      EXPECT_EQ(h.Peer().ScanFailures(), 0);
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].message().starts_with(c.error_prefix)) << errors[0].message();
      // The guard's message is checked by its start and its kind by base::Is, which must see
      // through the wrapping.
      EXPECT_TRUE(base::Is(errors[0], ErrScanSuppressed));
      EXPECT_EQ(h.cloud.Events("collection.updated").size(), 0u);
      EXPECT_EQ(h.Peer().ScanFailures(), 1);
    }
  }
}

TEST(CollectionSync, FullSnapshotSentOnceAndNeverKeptInTheRing) {
  KeySyncHarness h;
  h.settings.api_key = "key-1";
  // A user's sync names its purpose in the request, unlike the calibration, whose request holds
  // the pid alone.
  FakeHelper helper([](const std::string& req) {
    EXPECT_EQ(req, R"({"pid":4242,"purpose":"user_sync"})");
    return Collection(600);
  });
  UseHelper(h, helper.path());
  h.Make();
  base::LogCapture logs;
  h.Peer().Sync(base::Context::Background());
  const auto sent = h.cloud.Events("collection.updated");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].payload.text.ends_with(R"(],"is_delta":false})"));
  EXPECT_TRUE(logs.Contains(
      "[daemon] collection sync: dispatched 600 cards (captured_at=2026-12-15T05:39:02Z)"));
  EXPECT_EQ(h.tray.Of("set_last_sync").size(), 1u);

  // From here the cloud refuses events, so the second sync scans well and fails in the send.
  h.cloud.Answer("/ingest/events", 500);
  // The clock is driven while the sync runs, because the waits between send attempts would
  // otherwise stand still on the fake clock.
  testutil::DriveClock(h.clock, [&] { h.Peer().Sync(base::Context::Background()); });
  // An empty ring shows that the failed snapshot was not put by for later delivery.
  EXPECT_EQ(h.Peer().RingLen(), 0u);
  EXPECT_EQ(h.cloud.Events("collection.updated").size(), 4u);  // one, then three attempts
  ASSERT_EQ(h.tray.SyncErrors().size(), 1u);
  EXPECT_TRUE(logs.Contains("[daemon] collection sync: dispatch: all 3 attempts failed"));
}

TEST(CollectionSync, RetryWindowWithAHelperThatNeverListens) {
  KeySyncHarness h;
  UseHelper(h, (h.dir / "none.sock").string());
  // The connects keep to the real clock, so the fake one moves only through
  // the retry waits: steps taken while a slow connect is under way would add
  // up and close the 30 s window a wait early.
  h.options.collection.new_client = [socket = (h.dir / "none.sock").string()] {
    return collectionclient::New(socket);
  };
  h.Make();
  base::LogCapture logs;
  const base::SteadyTime start = h.clock.SteadyNow();
  // The clock moves in 5 ms steps, which bounds how far each wait can overshoot and so fixes the
  // upper limit checked below.
  testutil::DriveClock(
      h.clock, [&] { h.Peer().Sync(base::Context::Background()); }, 5ms,
      [&] { return h.TimerOfItsOwn(); });
  const base::Duration took = h.clock.SteadyNow() - start;
  std::vector<std::string> waits;
  for (const std::string& m : logs.Messages()) {
    const std::string_view marker = "helper not ready, retrying in ";
    if (auto at = m.find(marker); at != std::string::npos) {
      // Cuts the wait out of the log line: it starts after the marker and ends at the next colon,
      // so "retrying in 250ms: connect" yields "250ms".
      waits.push_back(m.substr(at + marker.size(), m.find(':', at) - at - marker.size()));
    }
  }
  // Each wait doubles until 4 s, whose double of 8 s is capped at 5 s. The tenth wait passes the
  // 30 s window, so there is no eleventh entry.
  EXPECT_THAT(waits, ElementsAre("250ms", "500ms", "1s", "2s", "4s", "5s", "5s", "5s", "5s", "5s"));
  EXPECT_EQ(testing::CountLogs(logs, "[daemon] collection sync error: connect to helper"), 1);
  // The waits add up to 32.75 s, each overshot by at most a step.
  EXPECT_GE(took, 32750ms);
  // Ten waits may each run over by one 5 ms step, and 1 ms is added to spare, so the limit is
  // 32.801 s.
  EXPECT_LT(took, 32750ms + 10 * 5ms + 1ms);
  // Ten failed tries count as a single scan failure and give a single tray error.
  EXPECT_EQ(h.Peer().ScanFailures(), 1);
  ASSERT_EQ(h.tray.SyncErrors().size(), 1u);
  EXPECT_TRUE(h.tray.SyncErrors()[0].message().starts_with("connect to helper: "));
}

TEST(CollectionSync, SkipsAndTheStaleGate) {
  {
    // No helper is set up because the sync must end at the empty account id, before it looks for
    // the game.
    KeySyncHarness h;
    h.settings.account_id = "";
    h.Make();
    h.Peer().Sync(base::Context::Background());
    ASSERT_EQ(h.tray.SyncErrors().size(), 1u);
    EXPECT_TRUE(h.tray.SyncErrors()[0].SameAs(ErrSyncSkippedUnauthenticated));
  }
  {
    KeySyncHarness h;
    FakeHelper helper([](const std::string&) { return std::string(R"({"version":"0.6.0"})"); });
    UseHelper(h, helper.path());
    h.Make();
    // A real version is needed: with "dev" the renewed check would be exempt, clear the flag and
    // let the sync through.
    h.service->WithVersion("0.7.0");
    // Marks the helper stale by hand. The sync queries the version again, and the answer 0.6.0
    // keeps the gate shut.
    h.Peer().SetHelperStale(true);
    base::LogCapture logs;
    h.Peer().Sync(base::Context::Background());
    ASSERT_EQ(h.tray.SyncErrors().size(), 1u);
    EXPECT_EQ(h.tray.SyncErrors()[0].message(),
              "collection sync skipped: collection helper is running a stale build");
    EXPECT_TRUE(base::Is(h.tray.SyncErrors()[0], ErrHelperStale));
    EXPECT_TRUE(logs.Contains(
        R"(HELPER_VERSION_SKEW daemon_version=0.7.0 helper_version="0.6.0" reason="version mismatch: daemon=0.7.0 helper=0.6.0")"));
  }
}

TEST(Calibration, TenPercentEitherWayAndSkippedWhileASyncScans) {
  struct Case {
    int cards;
    int32_t failures_after;  // from 5
  };
  // With 1000 cards expected, 900 and 1100 are the last counts accepted, and 899 and 1101 the
  // first refused.
  for (const Case c : {Case{899, 6}, Case{900, 0}, Case{1100, 0}, Case{1101, 6}}) {
    SCOPED_TRACE(c.cards);
    KeySyncHarness h;
    FakeHelper helper([&](const std::string& req) {
      EXPECT_EQ(req, R"({"pid":4242})");
      return Collection(c.cards);
    });
    UseHelper(h, helper.path());
    h.Make();
    // Starting from 5 tells the outcomes apart: 6 after a mismatch, 0 after a match, and 5 if
    // nothing was judged.
    h.Peer().SetScanFailures(5);
    h.Peer().Calibrate(1000);
    EXPECT_EQ(h.Peer().ScanFailures(), c.failures_after);
    EXPECT_TRUE(h.cloud.Events("collection.updated").empty());
  }
  KeySyncHarness h;
  // Ten cards against 1000 would count as a mismatch, so a failure count of 0 at the end confirms
  // that no scan was judged.
  FakeHelper helper([](const std::string&) { return Collection(10); });
  UseHelper(h, helper.path());
  h.Make();
  // Holding the slot plays the part of a sync in progress. The calibration must return at once,
  // before it sends the helper a request.
  ASSERT_TRUE(h.Peer().TakeScanSlot());
  h.Peer().Calibrate(1000);
  EXPECT_EQ(helper.Requests(), 0);
  EXPECT_EQ(h.Peer().ScanFailures(), 0);
  h.Peer().ReleaseScanSlot();
}

TEST(CollectionAccess, RevokeUnsavedStillHoldsForTheRun) {
  KeySyncHarness h;
  FakeHelper helper([](const std::string&) { return Collection(600); });
  UseHelper(h, helper.path());
  h.Make();  // a configuration with no file: every save fails
  // The save fails and its cause comes back under the wrapping text, yet the tray and the
  // following sync behave as revoked.
  EXPECT_THAT(h.Peer().seams().revoke_collection_access(),
              testutil::FailsWith("persist collection access revoke: config: no file path to save "
                                  "to (config was not loaded from a file)"));
  EXPECT_THAT(h.tray.Of("set_helper_installed"), ElementsAre("false"));
  base::LogCapture logs;
  h.Peer().Sync(base::Context::Background());
  EXPECT_TRUE(
      logs.Contains("[daemon] collection sync skipped (before scan): collection access revoked"));
  // The skip comes before the scan, so the helper receives no request.
  EXPECT_EQ(helper.Requests(), 0);
  EXPECT_TRUE(h.tray.SyncErrors().at(0).SameAs(ErrSyncSkippedUnauthenticated));
}

TEST(CollectionAccess, GrantAccessLeavesARevokeAsItIs) {
  KeySyncHarness h;
  h.Make();
  const std::string file = (h.dir / "daemon.json").string();
  // Saving to a file first lets the revoke be written, so the test can check the file as well as
  // the memory.
  ASSERT_TRUE(h.cfg->SaveTo(file).has_value());
  ASSERT_TRUE(h.Peer().seams().revoke_collection_access().has_value());
  base::LogCapture logs;
  h.Peer().StartGrantAccess();
  // The grant runs as a task of the service, so the test waits for it before looking at the logs
  // and the tray.
  h.Peer().WaitForTasks();
  EXPECT_TRUE(h.cfg->Get().collection_access_revoked);
  EXPECT_THAT(testutil::ReadFile(file),
              ::testing::HasSubstr(R"("collection_access_revoked": true)"));
  EXPECT_FALSE(logs.Contains("collection access granted"));
  EXPECT_TRUE(logs.Contains("[daemon] collection helper authorization not supported on linux"));
  EXPECT_THAT(h.tray.Of("notify_grant_access_result"),
              ElementsAre("|",
                          "Grant Access isn't supported on linux|The collection helper reads "
                          "MTGA memory through macOS and is only available on macOS."));
  // A sync after the attempted grant is still skipped, which shows the revoke in force and not
  // merely stored.
  h.Peer().Sync(base::Context::Background());
  EXPECT_TRUE(h.tray.SyncErrors().at(0).SameAs(ErrSyncSkippedUnauthenticated));
}

TEST(CollectionHooks, WithoutTheGameTheSyncEndsAtTheProcessLookup) {
  KeySyncHarness h;
  // What FindMTGAPID answers with no game running (mulligan_window_test
  // runs the real lookup against a stand-in process).
  h.options.collection.find_mtga_pid = [] {
    return base::Result<int64_t>(base::Fail(ErrMTGANotRunning));
  };
  h.Make();
  // A start of 2 shows both ways the count could wrongly move, up by one or back to 0. A game that
  // is not running is no scan failure, so it stays at 2.
  h.Peer().SetScanFailures(2);
  base::LogCapture logs;
  h.Peer().Sync(base::Context::Background());
  EXPECT_TRUE(logs.Contains("[daemon] collection sync: MTGA is not running"));
  EXPECT_TRUE(h.tray.SyncErrors().at(0).SameAs(ErrMTGANotRunning));
  EXPECT_EQ(h.Peer().ScanFailures(), 2);
  // The calibration does not scan either.
  h.Peer().Calibrate(1000);
  EXPECT_EQ(h.Peer().ScanFailures(), 2);
}

}  // namespace
}  // namespace qm::daemon
