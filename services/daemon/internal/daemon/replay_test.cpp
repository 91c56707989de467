// Service::Replay against a local fake cloud API: the four replay events
// and their payloads, the progress rate on a fake clock, failures to find
// or open the log, cancellation, and what entry handling queued delivered
// before "replay:completed".
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/testutil/drive_clock.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/daemon/ingest_recorder_test.h"
#include "services/daemon/internal/daemon/service.h"
#include "services/daemon/internal/daemon/test_peer.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;

using Ingest = testing::IngestRecorder;

// Throws when the key is absent, so a renamed payload field fails the test instead of reading as
// 0.
int64_t Int(const base::json::value& v, const char* key) {
  return v.as_object().at(key).to_number<int64_t>();
}
std::string Str(const base::json::value& v, const char* key) {
  return std::string(v.as_object().at(key).as_string());
}

// A service wired to the fake cloud API and a temporary folder. A test changes settings and
// options first and then calls Make, which builds the configuration from the settings as they
// stand. The service is declared last, so it is destroyed before the configuration, the fake API
// and the folder it was given.
struct ReplayHarness {
  ReplayHarness() {
    settings.cloud_api_url = ingest.URL();
    settings.api_key = "key-1";
    settings.account_id = "acct";
    settings.log_path = (dir / "Player.log").string();
    options.local_api_port = 0;
    options.temp_dir = (dir / "tmp").string();
    // Fails by default, so a game log on the machine running the tests is not picked up.
    options.default_log_path = [] {
      return base::Result<std::string>(
          base::Fail(base::Error("no log files found in any MTGA log directories")));
    };
  }
  Service& Make() {
    cfg = std::make_unique<config::Config>(settings);
    service = New(*cfg, options);
    return *service;
  }

  testutil::TempDir dir;
  Ingest ingest;
  config::Settings settings;
  Options options;
  std::unique_ptr<config::Config> cfg;
  std::unique_ptr<Service> service;
};

// Three plain lines are done well inside the progress interval, so started and completed are the
// only events. The import counts stay 0 because just JSON entries are classified.
TEST(Replay, ShortFileStartsAndCompletesWithoutProgress) {
  ReplayHarness h;
  testutil::WriteFile(h.dir / "Player.log", "plain one\nplain two\nplain three\n");
  std::vector<std::string> handled;
  // Handling fails for each entry here, which shows that a handler error is logged and neither
  // stops the replay nor keeps the entry out of processedEntries.
  h.options.seams.handle_entry = [&](const base::Context&, const logreader::LogEntry& e) {
    handled.push_back(e.raw);
    return base::Result<void>(base::Fail(base::Error("boom")));
  };
  base::LogCapture log;
  h.Make().Replay(base::Context::Background(), /*clear_data_first=*/true);

  EXPECT_EQ(h.ingest.Types(), (std::vector<std::string>{"replay:started", "replay:completed"}));
  auto started = h.ingest.Payload("replay:started");
  // Compared as raw text to pin the field order and to show that an empty error is left out;
  // duration is 0 because Replay does not set it in the started payload.
  EXPECT_EQ(
      h.ingest.RawPayload("replay:started"),
      R"({"totalFiles":1,"processedFiles":0,"currentFile":")" + h.settings.log_path +
          R"(","totalEntries":0,"processedEntries":0,"percentComplete":0,"matchesImported":0,)"
          R"("decksImported":0,"questsImported":0,"draftsImported":0,"duration":0})");
  auto done = h.ingest.Payload("replay:completed");
  EXPECT_EQ(Int(done, "processedEntries"), 3);
  EXPECT_EQ(Int(done, "processedFiles"), 1);
  // Raw text again: the number has to be written as 100, not as 100.0 or 1E2.
  EXPECT_NE(h.ingest.RawPayload("replay:completed").find(R"("percentComplete":100,)"),
            std::string::npos)
      << h.ingest.RawPayload("replay:completed");
  for (const char* counter :
       {"matchesImported", "decksImported", "questsImported", "draftsImported"}) {
    EXPECT_EQ(Int(done, counter), 0) << counter;
  }
  EXPECT_FALSE(done.as_object().contains("error"));
  for (const auto& e : h.ingest.Events()) {
    EXPECT_EQ(e.account_id, "acct");
    EXPECT_EQ(e.session_id, h.service->SessionID());
    EXPECT_FALSE(e.event_id.empty());
  }
  EXPECT_EQ(handled.size(), 3u);
  EXPECT_TRUE(log.Contains("[replay] handleEntry: boom"));
  EXPECT_TRUE(
      log.Contains("[replay] clearDataFirst=true (BFF data-management clear path not yet "
                   "implemented — skipping)"));
  EXPECT_TRUE(log.Contains("[replay] complete: 3 entries processed in "));
  EXPECT_TRUE(log.Contains("(matches=0 decks=0 quests=0 drafts=0)"));
}

// A file that is no game log says so once, before the summary; one game
// line is enough to keep quiet.
TEST(Replay, FileWithoutGameLogLinesSaysSo) {
  struct Row {
    const char* name;
    std::string content;
    bool says_so;
  };
  // The binary row passes its length because a constructor taking a plain C string would stop at
  // the first zero byte. The other program's log holds JSON inside a line and still counts as no
  // game log. The last row has a line that is classified, so the message stays away.
  const std::vector<Row> rows = {
      {"empty", "", true},
      {"binary",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0\xff\xfe\n\x01\x02",
                   16),
       true},
      {"another program's log", "Dec 17 08:00:01 host sshd[1]: {\"level\":\"info\"}\nplain\n",
       true},
      {"one game line",
       "plain\n[UnityCrossThreadLogger]==> LogBusinessEvents {\"id\":1,\"request\":\"{}\"}\n"
       "{\"authenticateResponse\":{\"clientId\":\"C\",\"sessionId\":\"S\",\"screenName\":\"P\"}}\n",
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ReplayHarness h;
    testutil::WriteFile(h.dir / "Player.log", r.content);
    base::LogCapture log;
    h.Make().Replay(base::Context::Background(), false);
    // A wrong file is no error to the replay, which still completes.
    EXPECT_EQ(h.ingest.Types().back(), "replay:completed");
    const std::string line = "[replay] no game log lines in " + h.settings.log_path;
    const std::vector<std::string> lines = log.Messages();
    // Finds the exact message, then looks at the one after it, which pins the order: this message
    // first, the summary next.
    auto said = std::find(lines.begin(), lines.end(), line);
    EXPECT_EQ(said != lines.end(), r.says_so) << ::testing::PrintToString(lines);
    if (r.says_so && said != lines.end()) {
      ASSERT_NE(said + 1, lines.end());
      EXPECT_TRUE((said + 1)->starts_with("[replay] complete: ")) << *(said + 1);
    }
  }
}

// Time moves when the handler advances the clock, so the result is exact. After entry 5 the clock
// has run 2.0 s, but just 0.8 s have passed since the progress sent at 1.2 s, so nothing goes out
// until entry 6. Entry 7 ends 0.4 s after that and shows up in completed, at 7 x 0.4 = 2.8 s.
TEST(Replay, ProgressAtMostOnceASecondOnTheReplayClock) {
  ReplayHarness h;
  base::FakeClock clock;
  h.options.clock = &clock;
  std::string lines;
  for (int i = 0; i < 7; ++i) lines += "line\n";
  testutil::WriteFile(h.dir / "Player.log", lines);
  // Each entry takes 400 ms: progress after entries 3 (1.2 s) and 6 (2.4 s).
  h.options.seams.handle_entry = [&](const base::Context&, const logreader::LogEntry&) {
    clock.Advance(400ms);
    return base::Result<void>();
  };
  h.Make().Replay(base::Context::Background(), false);
  std::vector<int64_t> progress;
  for (const auto& e : h.ingest.Events()) {
    if (e.type == "replay:progress") {
      progress.push_back(Int(*base::json::Parse(e.payload.text), "processedEntries"));
    }
  }
  EXPECT_EQ(progress, (std::vector<int64_t>{3, 6}));
  EXPECT_EQ(h.ingest.Types().back(), "replay:completed");
  auto done = h.ingest.Payload("replay:completed");
  EXPECT_DOUBLE_EQ(done.as_object().at("duration").to_number<double>(), 2.8);
}

// Both failures end in replay:error, but only the missing file has a replay:started before it:
// that event needs a path, and with none found the replay stops earlier.
TEST(Replay, LogThatCannotBeFoundOrOpened) {
  {
    ReplayHarness h;  // the configured file is missing
    base::LogCapture log;
    h.Make().Replay(base::Context::Background(), false);
    EXPECT_EQ(h.ingest.Types(), (std::vector<std::string>{"replay:started", "replay:error"}));
    auto err = h.ingest.Payload("replay:error");
    EXPECT_TRUE(Str(err, "error").starts_with("failed to open log file: ")) << Str(err, "error");
    // The error payload is built anew, so it does not repeat the path and totalFiles that started
    // carried.
    EXPECT_EQ(Str(err, "currentFile"), "");
    EXPECT_EQ(Int(err, "totalFiles"), 0);
    EXPECT_TRUE(log.Contains("[replay] open log: "));
  }
  {
    ReplayHarness h;  // nothing configured and no default location
    h.settings.log_path.clear();
    base::LogCapture log;
    h.Make().Replay(base::Context::Background(), false);
    EXPECT_EQ(h.ingest.Types(), (std::vector<std::string>{"replay:error"}));
    EXPECT_EQ(Str(h.ingest.Payload("replay:error"), "error"),
              "cannot determine log path: no log files found in any MTGA log directories");
    EXPECT_TRUE(log.Contains(
        "[replay] cannot determine log path: no log files found in any MTGA log directories"));
  }
}

// The first entry's handler cancels; the loop sees it before reading the second entry and returns
// without the completed event.
TEST(Replay, CancelledStopsWithoutCompletion) {
  ReplayHarness h;
  testutil::WriteFile(h.dir / "Player.log", "a\nb\nc\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  h.options.seams.handle_entry = [&](const base::Context&, const logreader::LogEntry&) {
    cancel();
    return base::Result<void>();
  };
  base::LogCapture log;
  h.Make().Replay(ctx, false);
  EXPECT_TRUE(log.Contains("[replay] context cancelled — stopping replay"));
  for (const auto& t : h.ingest.Types()) EXPECT_NE(t, "replay:completed");
}

// What entry handling queued arrives before "replay:completed", and a cloud
// that refuses everything leaves it undelivered where the caller sees it.
TEST(Replay, QueuedEventsAreFlushedBeforeCompletion) {
  // With 200 the queued events arrive between started and completed. With 500 the replay still
  // ends and both stay in the ring; started and completed are refused too but are not among the 2,
  // as their failed sends are just logged.
  for (const int status : {200, 500}) {
    ReplayHarness h;
    // The retry waits of a refusing cloud, at about 20x real time; a cloud
    // that takes everything runs on the real clock, so that no driven
    // deadline can end a request in flight on a loaded machine.
    base::FakeClock clock;
    if (status != 200) h.options.clock = &clock;
    h.ingest.SetStatus(status);
    testutil::WriteFile(h.dir / "Player.log", "a\nb\n");
    // The handler reads this pointer through a reference when it runs, so it can be set after Make
    // returns. The seam itself has to be in place before Make, which passes the options to New.
    Service* service = nullptr;
    int n = 0;
    h.options.seams.handle_entry = [&](const base::Context&, const logreader::LogEntry&) {
      ServiceTestPeer{*service}.Queue("deck.updated", "id-" + std::to_string(++n));
      return base::Result<void>();
    };
    service = &h.Make();
    const auto replay = [&] { service->Replay(base::Context::Background(), false); };
    if (status == 200) {
      replay();
      EXPECT_EQ(h.ingest.Types(), (std::vector<std::string>{"replay:started", "deck.updated",
                                                            "deck.updated", "replay:completed"}));
      EXPECT_EQ(service->Undelivered(), 0u);
    } else {
      // Waits on the fake clock end when something advances it, so the replay has to run under
      // DriveClock here; called directly, it would be stuck in its first retry wait.
      testutil::DriveClock(clock, replay, 1ms);
      EXPECT_EQ(service->Undelivered(), 2u);
    }
  }
}

}  // namespace
}  // namespace qm::daemon
