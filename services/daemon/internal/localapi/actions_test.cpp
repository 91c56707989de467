/*
 * Drives the system actions and the diagnostics answer over HTTP against a running server, and
 * tests the resync record and the log reader directly. A test starts the server with StartFull,
 * wires its triggers and then posts; Gate holds an action open where a second request must find it
 * busy. Time comes from a fake clock, so deadlines and timestamps are exact, while the progress of
 * action tasks is polled with WaitFor. Triggers capture the test's locals by reference, so the
 * tests that share such state with a task mostly stop or destroy the server before checking it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include "pkg/base/log.h"
#include "pkg/base/log_file.h"
#include "pkg/base/os_error.h"
#include "pkg/base/text.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/localapi/diagnostics.h"
#include "services/daemon/internal/localapi/resync_status.h"
#include "services/daemon/internal/localapi/server.h"
#include "services/daemon/internal/localapi/test_client.h"

namespace qm::localapi {
namespace {

using namespace std::chrono_literals;
using base::json::Node;
using testing::Answer;
using testing::Call;
using testing::Connection;
using testing::RequestText;

// A trigger that runs until released.
class Gate {
 public:
  // Counts the caller, then blocks until the gate is open. The wait gives up the mutex, so Entered
  // and Open can be called meanwhile.
  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // The gate stays open for good: a later Enter is counted and passes straight through, which the
  // second runs below rely on.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
};

class ActionsTest : public ::testing::Test {
 protected:
  // Starts a server with no triggers wired; tests add them afterwards. A second call replaces the
  // server. The ASSERT leaves only this helper when it fails, not the test that called it.
  void StartFull(base::ReportFunc report = {}) {
    ServerOptions options;
    options.clock = &clock;
    options.report = std::move(report);
    State s;
    s.version = "1.4.2";
    // With the clock standing still, a start 61 seconds back makes the uptime in the diagnostics
    // answer exactly 61.
    s.session_id = "live-1";
    s.started_at = clock.Now() - 61s;
    s.cloud_api_url = "https://api.quivermoss.com";
    server = New(0, s, options);
    ASSERT_TRUE(server->Start());
  }
  Answer Post(std::string_view path) { return Call(server->BoundPort(), "POST", path); }
  Answer Get(std::string_view path) { return Call(server->BoundPort(), "GET", path); }

  // Declared before server, so it is destroyed after it; the server holds a pointer to this clock
  // through its options.
  base::FakeClock clock;
  std::unique_ptr<Server> server;
};

// ---- Triggers: 503, 202, 409, 202 -------------------------------------------------

TEST_F(ActionsTest, NotWiredAnswers503) {
  StartFull();
  const std::string dash = "\xe2\x80\x94";
  for (const auto& [path, name] : {std::pair{"/api/v1/system/sync-now", "sync-now"},
                                   std::pair{"/api/v1/system/grant-access", "grant-access"},
                                   std::pair{"/api/v1/system/revoke-access", "revoke-access"},
                                   std::pair{"/api/v1/system/resync-history", "resync-history"}}) {
    SCOPED_TRACE(path);
    Answer a = Post(path);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, std::string("{\"error\":\"") + name + " not available " + dash +
                          " daemon not fully initialised\"}\n");
  }
}

TEST_F(ActionsTest, OneActionAtATime) {
  struct Row {
    std::string path, started, busy;
    std::function<void(Server&, Gate&)> wire;
  };
  base::Context given = base::Context::Background();
  // Lives outside the loop because the sync-now trigger fills it and it is read after the last
  // row.
  std::optional<base::Context> seen;
  const Row rows[] = {
      {"/api/v1/system/sync-now", "collection sync started", "sync already in progress",
       [&](Server& s, Gate& g) {
         // g is itself a reference, so the capture refers to the row's Gate and stays valid after
         // wire has returned.
         s.SetSyncNowTrigger([&](const base::Context& ctx) {
           seen = ctx;
           g.Enter();
         });
       }},
      {"/api/v1/system/grant-access", "grant-access started", "grant-access already in progress",
       [&](Server& s, Gate& g) { s.SetGrantAccessTrigger([&] { g.Enter(); }); }},
      {"/api/v1/system/resync-history", "history resync started", "resync already in progress",
       [&](Server& s, Gate& g) {
         s.SetResyncHistoryTrigger([&](const base::Context&) -> base::Result<void> {
           g.Enter();
           return {};
         });
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    StartFull();
    auto [ctx, cancel] = base::WithCancel(given);
    server->WithContext(ctx);
    Gate gate;
    r.wire(*server, gate);
    Answer first = Post(r.path);
    EXPECT_EQ(first.status, 202);
    EXPECT_EQ(first.body, "{\"status\":\"accepted\",\"message\":\"" + r.started + "\"}\n");
    // The first run must be inside the gate before the counting goes on, so that a count of 2
    // later can only come from a second run.
    ASSERT_TRUE(testutil::WaitFor([&] { return gate.Entered() == 1; }));
    Answer busy = Post(r.path);
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, "{\"error\":\"" + r.busy + "\"}\n");
    gate.Open();
    // The action becomes free when its task ends, a moment after the gate opens, so the POST is
    // repeated until it is accepted. The attempts answered 409 start nothing.
    EXPECT_TRUE(testutil::WaitFor([&] { return Post(r.path).status == 202; }));
    EXPECT_TRUE(testutil::WaitFor([&] { return gate.Entered() == 2; }));
    // The gate is a local of this loop round and the action holds a reference to it, so the tasks
    // must be over before the round ends.
    server.reset();  // waits for the action tasks
  }
  // Sync now runs with the service's context.
  ASSERT_TRUE(seen);
  // The context is still live after the server is gone: neither the end of the action nor the
  // destruction of the server cancels it.
  EXPECT_FALSE(seen->Done());
}

TEST_F(ActionsTest, AFaultInAnActionIsCaughtAndFreesTheAction) {
  std::mutex mu;
  std::vector<std::string> reports;
  StartFull([&](const base::Error& e) {
    // Reports arrive on the threads of the action tasks, hence the lock.
    std::lock_guard lock(mu);
    reports.push_back(e.message());
  });
  base::LogCapture log;
  std::atomic<int> runs{0};
  server->SetSyncNowTrigger([&](const base::Context&) {
    if (++runs == 1) throw std::runtime_error("helper went away");
  });
  // Throws an int, so the catch must cope with values that are not a std::exception; the log line
  // then carries the value itself, err=7.
  server->SetGrantAccessTrigger([&] { throw 7; });
  EXPECT_EQ(Post("/api/v1/system/sync-now").status, 202);
  // A second 202 proves that the exception released the in-flight flag; without that, the answer
  // would stay 409.
  EXPECT_TRUE(testutil::WaitFor([&] { return Post("/api/v1/system/sync-now").status == 202; }));
  EXPECT_TRUE(testutil::WaitFor([&] { return runs.load() == 2; }));
  EXPECT_EQ(Post("/api/v1/system/grant-access").status, 202);
  EXPECT_TRUE(testutil::WaitFor([&] { return Post("/api/v1/system/grant-access").status == 202; }));
  // Waits for the tasks, so their log lines and reports are all in place before they are checked.
  server.reset();
  EXPECT_TRUE(log.Contains("[daemon] goroutine panic name=sync-now err=helper went away"));
  EXPECT_TRUE(log.Contains("[daemon] goroutine panic name=grant-access err=7"));
  std::lock_guard lock(mu);
  // grant-access throws on both of its runs, so "7" can be reported twice, and the order of
  // reports is not fixed. A superset match allows for both.
  EXPECT_THAT(reports, ::testing::IsSupersetOf({"helper went away", "7"}));
}

TEST_F(ActionsTest, RevokeAccess) {
  StartFull();
  std::optional<base::Error> failure;
  // Reads failure at each call, so the second POST fails without wiring a new trigger. No lock is
  // needed, since revoke runs inside the request and the test changes failure between two
  // requests.
  server->SetRevokeAccessTrigger([&]() -> base::Result<void> {
    if (failure) return base::Fail(*failure);
    return {};
  });
  Answer a = Post("/api/v1/system/revoke-access");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"status\":\"revoked\",\"message\":\"collection memory reads stopped\"}\n");
  failure = base::Error("config: rename to \"/x/daemon.json\": disk full");
  a = Post("/api/v1/system/revoke-access");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body,
            "{\"error\":\"revoke-access: reads stopped for now, but the setting could not be "
            "saved: config: rename to \\\"/x/daemon.json\\\": disk full\"}\n");
}

// ---- History resync -------------------------------------------------------------

TEST_F(ActionsTest, ResyncPhases) {
  StartFull();
  const std::string path = "/api/v1/system/resync-history";
  EXPECT_EQ(Get(path).body, "{\"phase\":\"idle\"}\n");

  // The first run outlasts its 5 minutes; the second succeeds.
  std::atomic<int> runs{0};
  std::latch entered(1);
  server->SetResyncHistoryTrigger([&](const base::Context& ctx) -> base::Result<void> {
    if (++runs > 1) return {};
    entered.count_down();
    // Blocks until the run's context ends, so the fake clock alone decides when the first run is
    // over.
    ctx.Wait();
    return base::Fail(*ctx.Err());
  });
  // The fake clock does not move by itself, so the start time in the answer must equal t0 exactly.
  const base::TimePoint t0 = clock.Now();
  EXPECT_EQ(Post(path).status, 202);
  // The run's deadline is set just before the trigger is called. Advancing the clock before that
  // point would place the deadline a further five minutes ahead, and the run would never end.
  entered.wait();
  base::json::value hold;
  // hold keeps the parsed answer alive outside the lambda. The next status() call overwrites it,
  // so a Node must not be used after that.
  auto status = [&] {
    auto v = base::json::Parse(Get(path).body);
    EXPECT_TRUE(v);
    hold = v ? *v : base::json::value();
    return Node(hold);
  };
  // A missing or malformed time becomes the default TimePoint, which fails the comparison instead
  // of stopping the test.
  auto time_of = [](Node n) { return base::ParseRFC3339(n.Str()).value_or(base::TimePoint{}); };
  Node running = status();
  EXPECT_EQ(running["phase"].Str(), "running");
  EXPECT_EQ(time_of(running["startedAt"]), t0);
  EXPECT_EQ(time_of(running["updatedAt"]), t0);
  EXPECT_FALSE(running["error"].Exists());
  EXPECT_EQ(Post(path).status, 409);

  clock.Advance(kResyncTimeout);
  ASSERT_TRUE(testutil::WaitFor([&] { return status()["phase"].Str() == "failed"; }));
  Node failed = status();
  EXPECT_EQ(failed["error"].Str(), "context deadline exceeded");
  EXPECT_EQ(time_of(failed["startedAt"]), t0);
  EXPECT_EQ(time_of(failed["updatedAt"]), t0 + kResyncTimeout);

  // The half second gives the next start time a visible fraction and sets it apart from the moment
  // of the failure.
  clock.Advance(1500ms);
  // "failed" is recorded shortly before the task gives up its flight, so the first attempts may
  // still get 409.
  ASSERT_TRUE(testutil::WaitFor([&] { return Post(path).status == 202; }));
  ASSERT_TRUE(testutil::WaitFor([&] { return status()["phase"].Str() == "complete"; }));
  Node complete = status();
  EXPECT_FALSE(complete["error"].Exists());
  EXPECT_EQ(time_of(complete["startedAt"]), t0 + kResyncTimeout + 1500ms);
  // The times are local, with their offset, and keep their fraction.
  EXPECT_EQ(complete["startedAt"].Str(), base::FormatRFC3339Local(t0 + kResyncTimeout + 1500ms));
  EXPECT_THAT(std::string(complete["startedAt"].Str()), ::testing::HasSubstr(".5"));
}

TEST_F(ActionsTest, ResyncEndsWithTheServicesContext) {
  StartFull();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  server->WithContext(ctx);
  server->SetResyncHistoryTrigger([&](const base::Context& c) -> base::Result<void> {
    c.Wait();
    return base::Fail(*c.Err());
  });
  EXPECT_EQ(Post("/api/v1/system/resync-history").status, 202);
  // Cancelling the service's context reaches the run through the timed context made from it. The
  // clock is not advanced, so the timeout cannot be what ends the run, and the error reads
  // "canceled" rather than "deadline exceeded".
  cancel();
  EXPECT_TRUE(testutil::WaitFor([&] {
    return Get("/api/v1/system/resync-history").body.find("\"error\":\"context canceled\"") !=
           std::string::npos;
  }));
}

// What an action reaches (the service, the tray) may go once Stop returns:
// Stop waits for the action tasks; a server started again runs actions again.
TEST_F(ActionsTest, StopWaitsForTheActionsItStarted) {
  StartFull();
  Gate gate;
  std::atomic<int> ended{0};
  server->SetSyncNowTrigger([&](const base::Context&) {
    gate.Enter();
    // Gives a Stop that does not wait time to return early, which the check of ended would then
    // show as 0.
    std::this_thread::sleep_for(50ms);
    ++ended;
  });
  EXPECT_EQ(Post("/api/v1/system/sync-now").status, 202);
  ASSERT_TRUE(testutil::WaitFor([&] { return gate.Entered() == 1; }));
  // Stop blocks this thread, so another one has to open the gate. It is declared after the gate
  // and joins on destruction, so it is finished before the gate goes away.
  std::jthread opens([&] {
    std::this_thread::sleep_for(100ms);
    gate.Open();
  });
  ASSERT_TRUE(server->Stop().has_value());
  EXPECT_EQ(ended.load(), 1) << "Stop returned before the action ended";
  ASSERT_TRUE(server->Start());
  // The gate is still open from the first round, so this run does not block, and the second Stop
  // again waits for it to end.
  EXPECT_EQ(Post("/api/v1/system/sync-now").status, 202);
  ASSERT_TRUE(server->Stop().has_value());
  EXPECT_EQ(ended.load(), 2);
}

TEST(ResyncStatusState, OnlyTheCurrentGenerationFinishes) {
  base::FakeClock clock;
  detail::ResyncStatusState record(clock);
  // The empty phase before the first Start is what the status handler shows as "idle".
  EXPECT_EQ(record.Get().phase, "");
  const uint64_t first = record.Start();
  clock.Advance(1s);
  const uint64_t second = record.Start();
  EXPECT_EQ(second, first + 1);
  clock.Advance(1s);
  // The second start has replaced the first, so this late result must change nothing: no error,
  // the phase still "running", and updated_at still the time of the second start although the
  // clock is a second further on.
  record.Finish(first, base::Error("stale run"));
  auto s = record.Get();
  EXPECT_EQ(s.phase, "running");
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.updated_at, s.started_at);
  record.Finish(second, std::nullopt);
  s = record.Get();
  EXPECT_EQ(s.phase, "complete");
  EXPECT_EQ(s.updated_at, clock.Now());
  // A new start clears the last failure.
  const uint64_t third = record.Start();
  record.Finish(third, base::Error("boom"));
  EXPECT_EQ(record.Get().error, "boom");
  static_cast<void>(record.Start());
  EXPECT_EQ(record.Get().error, "");
}

// ---- Diagnostics ------------------------------------------------------------------

class DiagnosticsTest : public ActionsTest {
 protected:
  // With APPDATA on the temporary folder, the server's log path becomes quivermoss/daemon.log
  // inside it, the same path that LogPath builds.
  DiagnosticsTest() : appdata("APPDATA", dir.path().string()) {}
  std::string LogPath() { return (dir / "quivermoss" / "daemon.log").string(); }
  void WriteLog(const std::string& text) {
    std::filesystem::create_directories(dir / "quivermoss");
    testutil::WriteFile(LogPath(), text);
  }
  // Must stay above appdata: members are initialised in the order of declaration, and appdata is
  // built from this folder's path.
  testutil::TempDir dir;
  testutil::ScopedEnv appdata;
};

TEST_F(DiagnosticsTest, ThreeMebibyteLog) {
  // 3 MiB of numbered lines.
  std::string text;
  // Counts the numbered lines, so the last one carries n - 1.
  int n = 0;
  while (text.size() < 3u << 20) {
    text += fmt::format("2026/01/01 00:00:00 [daemon] line {:06d} {}\n", n++, std::string(60, 'x'));
  }
  text += "2026/01/01 00:00:01 the last line, without a newline";
  WriteLog(text);
  StartFull();
  Answer a = Get("/api/v1/system/diagnostics");
  ASSERT_EQ(a.status, 200);
  auto v = base::json::Parse(a.body);
  ASSERT_TRUE(v);
  Node j(*v);
  EXPECT_EQ(j["daemon_version"].Str(), "1.4.2");
  EXPECT_EQ(j["os"].Str(), "linux");
  EXPECT_THAT(std::string(j["arch"].Str()), ::testing::AnyOf("amd64", "arm64"));
  EXPECT_EQ(j["uptime_seconds"].Int(), 61);
  // The fake clock starts at 2026-01-01T00:00:00Z, and 61 seconds earlier is 23:58:59 on the day
  // before.
  EXPECT_EQ(j["started_at"].Str(), "2025-12-31T23:58:59Z");
  EXPECT_EQ(j["cloud_api_url"].Str(), "https://api.quivermoss.com");
  EXPECT_EQ(j["session_id"].Str(), "live-1");
  EXPECT_EQ(j["log_path"].Str(), LogPath());
  EXPECT_FALSE(j["log_tail_error"].Exists());
  const auto tail = j["log_tail"].Strs();
  ASSERT_EQ(tail.size(), 200u);
  EXPECT_EQ(tail.back(), "2026/01/01 00:00:01 the last line, without a newline");
  // The unnumbered last line takes one of the 200 places, which leaves 199 for the numbered lines
  // n - 199 to n - 1.
  EXPECT_EQ(tail[0], fmt::format("2026/01/01 00:00:00 [daemon] line {:06d} {}", n - 199,
                                 std::string(60, 'x')));
}

// The daemon's own copy of its log lines is what the answer's tail shows.
TEST_F(DiagnosticsTest, TheTailIsWhatTheDaemonLogged) {
  std::filesystem::create_directories(dir / "quivermoss");
  auto file = base::LogFile::Open(LogPath());
  ASSERT_TRUE(file.has_value()) << file.error().message();
  base::CopyLogTo(std::move(*file));
  base::Log("[daemon] started (session=live-1 cloud_api=https://api.quivermoss.com)");
  base::Log("[daemon] sent Authorization: Bearer abc.def-123");
  // Copying ends before the server starts, so nothing the server logs gets into the file and the
  // tail has exactly the two lines above.
  base::CopyLogTo(nullptr);
  StartFull();
  auto v = base::json::Parse(Get("/api/v1/system/diagnostics").body);
  ASSERT_TRUE(v);
  const auto tail = Node(*v)["log_tail"].Strs();
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_THAT(std::string(tail[0]),
              ::testing::EndsWith(
                  " [daemon] started (session=live-1 cloud_api=https://api.quivermoss.com)"));
  EXPECT_THAT(std::string(tail[1]),
              ::testing::EndsWith(" [daemon] sent Authorization: [REDACTED]"));
}

TEST_F(DiagnosticsTest, SecretsAreScrubbedAndCarriageReturnsDropped) {
  // One line per case: a CRLF ending loses its carriage return, a bearer token is replaced while
  // the text after it stays, and an api_key assignment is replaced as a whole.
  WriteLog(
      "first\r\n"
      "2026/01/01 sent Authorization: Bearer abc.def-123 to the cloud\n"
      "api_key=\"0123456789abcdef\"\n");
  StartFull();
  auto v = base::json::Parse(Get("/api/v1/system/diagnostics").body);
  ASSERT_TRUE(v);
  EXPECT_THAT(Node(*v)["log_tail"].Strs(),
              ::testing::ElementsAre(
                  "first", "2026/01/01 sent Authorization: [REDACTED] to the cloud", "[REDACTED]"));
}

// Anything but a regular file gives "log_tail" null with the error, at once:
// a FIFO is not waited on.
TEST_F(DiagnosticsTest, LogsThatCannotBeRead) {
  StartFull();
  struct Row {
    std::string name;
    // Puts the row's kind of object at the log path; the "missing" row leaves the path empty.
    std::function<void()> make;
    std::string error;
  };
  const Row rows[] = {
      {"missing", [] {}, ": No such file or directory"},
      {"a directory", [&] { std::filesystem::create_directories(LogPath()); },
       ": not a regular file"},
      {"a FIFO without a writer",
       [&] {
         std::filesystem::create_directories(dir / "quivermoss");
         ASSERT_EQ(::mkfifo(LogPath().c_str(), 0600), 0);
       },
       ": not a regular file"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Clears what the previous row left, be it a directory with its contents or a FIFO, and
    // accepts that there may be nothing.
    std::filesystem::remove_all(LogPath());
    r.make();
    Answer a = Get("/api/v1/system/diagnostics");
    EXPECT_EQ(a.status, 200);
    EXPECT_THAT(a.body, ::testing::HasSubstr("\"log_tail\":null,\"log_tail_error\":\"open " +
                                             LogPath() + r.error + "\"}\n"));
  }
  std::filesystem::remove_all(LogPath());
  WriteLog("");
  Answer empty = Get("/api/v1/system/diagnostics");
  // An empty log is not an error: the tail is [] and, since the answer ends there, log_tail_error
  // is absent.
  EXPECT_THAT(empty.body, ::testing::EndsWith("\"log_tail\":[]}\n"));
}

// More diagnostics requests than handlers run at once, with a FIFO for the
// log: every one is answered, and /health on a fresh connection too.
TEST_F(DiagnosticsTest, FIFOLogHoldsNoHandler) {
  std::filesystem::create_directories(dir / "quivermoss");
  ASSERT_EQ(::mkfifo(LogPath().c_str(), 0600), 0);
  StartFull();
  std::vector<std::unique_ptr<Connection>> conns;
  // The requests are sent without reading the answers, so all twenty are pending together. Opening
  // a FIFO for reading normally blocks until a writer comes, so handlers that waited would all be
  // taken and /health would get no answer.
  for (int i = 0; i < 20; ++i) {
    conns.push_back(std::make_unique<Connection>(server->BoundPort()));
    ASSERT_TRUE(conns.back()->connected());
    conns.back()->Send(
        RequestText("GET", "/api/v1/system/diagnostics", server->BoundPort(), {}, {}));
  }
  EXPECT_EQ(Get("/health").status, 200);
  for (auto& c : conns) {
    Answer a = c->Read();
    EXPECT_EQ(a.status, 200);
    EXPECT_THAT(a.body, ::testing::HasSubstr("\"log_tail\":null"));
  }
}

TEST(ReadLastLines, Window) {
  testutil::TempDir dir;
  const std::string path = (dir / "log").string();
  struct Row {
    std::string name, text;
    // count limits the number of lines returned, window the bytes read from the end of the file.
    size_t count, window;
    std::vector<std::string> want;
  };
  // In the second row the last 6 of 9 bytes are "a\nb\nc\n", and the "a" is the rest of a cut
  // line. In the third the last 5 bytes are "bb\nc\n": "bb" is a whole line, yet it is dropped
  // too, because the first line of a window that does not reach the start of the file is not kept.
  const Row rows[] = {
      {"within the window", "a\nb\nc\n", 10, 6, {"a", "b", "c"}},
      {"the partial first line is dropped", "aaaa\nb\nc\n", 10, 6, {"b", "c"}},
      {"a window starting on a line drops it too", "aaa\nbb\nc\n", 10, 5, {"c"}},
      {"the last count lines", "a\nb\nc\nd\n", 2, 100, {"c", "d"}},
      {"a last line without a newline", "a\r\nb", 10, 100, {"a", "b"}},
      {"blank lines are lines", "\n\nx\n", 10, 100, {"", "", "x"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testutil::WriteFile(path, r.text);
    auto got = detail::ReadLastLines(path, r.count, r.window);
    EXPECT_TRUE(got.opened);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.lines, r.want);
  }
  auto missing = detail::ReadLastLines((dir / "none").string(), 10, 100);
  EXPECT_FALSE(missing.opened);
  ASSERT_TRUE(missing.error);
  // The system's cause stays recognisable in the error, so a caller can tell a missing log from an
  // unreadable one.
  EXPECT_TRUE(base::IsNotExist(*missing.error));
}

}  // namespace
}  // namespace qm::localapi
