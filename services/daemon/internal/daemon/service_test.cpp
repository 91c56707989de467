// The service on a fake clock against a local fake cloud API, with recording
// seams: construction, the start of a run, the idle mode, the loop's inputs,
// the heartbeat, the stop sequence, a poller that ends by itself, faults in
// the tasks it starts, and the health it reports.
#include "services/daemon/internal/daemon/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/logparse/gre_test_lines.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/daemon/auth_cases_test.h"
#include "services/daemon/internal/daemon/ring_file.h"
#include "services/daemon/internal/daemon/session_id.h"
#include "services/daemon/internal/daemon/test_peer.h"
#include "services/daemon/internal/daemonstate/daemonstate.h"

using namespace std::chrono_literals;

namespace qm::daemon::testing {
namespace {

// The cloud API's ingest endpoint: keeps every event it is sent and answers
// with the status set (200 by default).
class FakeCloud {
 public:
  // The handlers are registered before the server starts, so a request can't meet a half-built
  // route table. They run on the server's own threads while the test reads the counters, which is
  // why the shared members are atomics or sit behind the mutex.
  FakeCloud() {
    // Single cards: 101 a Forest, 205 a green two-drop; answered after
    // card_delay_ms of real time.
    http_.server().Get(
        R"(/cards/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
          // Counted before the delay and before the id is looked at, so the number covers requests
          // still being held and those that end in a 404.
          ++card_requests_;
          std::this_thread::sleep_for(std::chrono::milliseconds(card_delay_ms.load()));
          const std::string id = req.matches[1];
          std::string body;
          if (id == "101") {
            body = R"j({"data":{"ArenaID":"101","Name":"Forest","Types":["Basic","Land"],)j"
                   R"j("Text":"({T}: Add {G}.)"}})j";
          } else if (id == "205") {
            body = R"({"data":{"ArenaID":"205","Name":"Bear","ManaCost":"{1}{G}","CMC":2,)"
                   R"("Types":["Creature"]}})";
          } else {
            // An id other than the two known ones ends here with its own status and body, and must
            // return before the common success answer below overwrites the content.
            res.status = 404;
            res.set_content(R"({"error":"card not found"})", "application/json");
            return;
          }
          res.set_content(body, "application/json");
        });
    http_.server().Post("/ingest/events",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          {
                            // The body is kept whatever status is about to be answered. A batch
                            // refused through SetStatus therefore still shows up in Events(), and
                            // a retried batch shows up once per attempt. The inner scope releases
                            // the lock before the response is filled in.
                            std::lock_guard lock(mu_);
                            bodies_.push_back(req.body);
                          }
                          res.status = status_.load();
                          res.set_content("{}", "application/json");
                        });
    http_.Start();
  }

  std::string URL() const { return http_.URL(); }
  void SetStatus(int status) { status_.store(status); }
  std::atomic<int> card_delay_ms{0};
  int CardRequests() const { return card_requests_.load(); }

  // Every event received so far, a batch's one by one, in arrival order.
  std::vector<contract::DaemonEvent> Events() const {
    // Only the raw strings are copied under the lock and the decoding runs after it is released,
    // so a slow parse here can't hold up a delivery arriving on a server thread.
    std::vector<std::string> bodies;
    {
      std::lock_guard lock(mu_);
      bodies = bodies_;
    }
    std::vector<contract::DaemonEvent> out;
    for (const std::string& body : bodies) {
      auto tree = base::json::Parse(body);
      // A body that isn't JSON is left out silently, as is an event that fails to decode below. A
      // malformed delivery therefore appears to a test as a missing event, not as a failure of its
      // own.
      if (!tree) continue;
      auto one = [&](const base::json::value& v) {
        contract::DaemonEvent e;
        if (base::json::DecodeValue(v, e)) out.push_back(std::move(e));
      };
      // A delivery may be one event object or an array of them. An array of three adds three
      // entries in array order, and a lone object adds one, so callers needn't know how the sender
      // grouped its events.
      if (tree->is_array()) {
        for (const auto& v : tree->as_array()) one(v);
      } else {
        one(*tree);
      }
    }
    return out;
  }
  // Works on a fresh snapshot per call. Two calls in a row can differ in length while deliveries
  // are still arriving, so a test should wait for the state it wants before it indexes into the
  // result.
  std::vector<contract::DaemonEvent> EventsOf(std::string_view type) const {
    std::vector<contract::DaemonEvent> out;
    for (auto& e : Events()) {
      if (e.type == type) out.push_back(std::move(e));
    }
    return out;
  }

 private:
  testutil::FakeHttpServer http_;
  std::atomic<int> status_{200};
  std::atomic<int> card_requests_{0};
  // Mutable so that the const readers can take the lock as well as the handler that writes.
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;
};

// What the crash-report client would have been given.
class CrashRecord {
 public:
  // Both callbacks capture this object by pointer, so it has to outlive the service that calls
  // them. In Harness it is declared ahead of the service and is therefore destroyed after it. The
  // lock is needed because reports can come from the service's tasks while the test reads.
  CrashReporter Reporter() {
    return {[this](const base::Error& e) {
              std::lock_guard lock(mu_);
              errors_.push_back(e.message());
            },
            [this](platform::sentry::Event e) {
              std::lock_guard lock(mu_);
              events_.push_back(std::move(e));
            }};
  }
  std::vector<std::string> Errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }
  std::vector<platform::sentry::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> errors_;
  std::vector<platform::sentry::Event> events_;
};

// Compares whole strings, unlike the substring checks made through the log capture: a message with
// a longer tail is not counted. The cast lets the result be compared with plain int literals
// without a signedness warning.
inline int CountOf(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<int>(std::count(items.begin(), items.end(), item));
}

// Uses EXPECT because the ASSERT macros return without a value and so need a void function. After
// a failed decode the caller still gets an event, whose fields can't be relied on, and its own
// checks run on.
inline contract::DaemonEvent DecodeEvent(const std::string& line) {
  contract::DaemonEvent e;
  EXPECT_TRUE(base::json::DecodeInto(line, e).has_value()) << line;
  return e;
}

// One service, its configuration and its run.
class Harness {
 public:
  // Prepares settings and options but builds no service, so a test can change either before it
  // calls Make(). The defaults describe a service with an account and an existing, empty log file,
  // everything inside the temporary directory.
  Harness() {
    // The fake cloud is a member that was constructed, and its server started, before this body
    // runs, so its URL is already usable.
    settings.cloud_api_url = cloud.URL();
    settings.api_key = "key-1";
    settings.account_id = "acct";
    settings.state_file_path = (dir / "daemon-state.json").string();
    settings.log_path = (dir / "Player.log").string();
    settings.log_preserve_on_start = false;
    settings.log_archive_dir = (dir / "archive").string();
    testutil::WriteFile(dir / "Player.log", "");
    options.clock = &clock;
    options.crash = crash.Reporter();
    options.local_api_port = 0;
    options.temp_dir = (dir / "tmp").string();
    // The search for a log fails by default, so nothing on the machine running the tests can be
    // picked up by accident. A test of the idle mode replaces this function with one that starts
    // to succeed at a chosen moment.
    options.default_log_path = [] {
      return base::Result<std::string>(
          base::Fail(base::Error("no log files found in any MTGA log directories")));
    };
  }
  ~Harness() {
    // A failed ASSERT leaves the test body early with the run still going. Without this stop the
    // std::thread member would be destroyed while joinable, which terminates the whole test
    // program instead of failing one test.
    if (run_.joinable()) static_cast<void>(StopRun());
    // The service's tasks may still wait on the clock (a send's retry
    // wait): keep it moving while they end.
    std::atomic<bool> gone{false};
    // The reset goes to a second thread because it can block on the fake clock, and this thread is
    // the one that moves it. Done directly, a task waiting for a retry delay would wait for time
    // that no one advances.
    std::thread destroy([&] {
      service.reset();
      gone.store(true);
    });
    DriveWhile([&] { return !gone.load(); }, std::chrono::minutes(1));
    destroy.join();
  }

  // Settings and options have to be complete before this call. The configuration is stored in a
  // member declared before the service, so it is destroyed later than the service it was handed
  // to.
  Service& Make() {
    cfg = std::make_unique<config::Config>(settings);
    service = New(*cfg, options);
    return *service;
  }
  ServiceTestPeer Peer() { return ServiceTestPeer{*service}; }

  // Runs the service on a task of its own until StopRun.
  void StartRun() {
    // Assigning to a std::thread that is still joinable terminates the program, so the thread of
    // an earlier run is joined first. This blocks if that run has not ended, so a second start
    // belongs after the first run's return.
    if (run_.joinable()) run_.join();
    done_.store(false);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The context is captured by copy because this function returns at once while the run goes on.
    // The cancel function is kept in the member, which is how StopRun reaches this same run.
    run_ = std::thread([this, ctx] {
      auto r = service->Run(ctx);
      std::lock_guard lock(result_mu_);
      result_ = r;
      // Set last and under the lock, after the result has been stored. A waiter that sees it true
      // and then calls Result() reads this run's outcome and not an earlier one.
      done_.store(true);
    });
  }
  // Drives the clock until Run returns by itself.
  bool DriveUntilReturn(std::chrono::milliseconds timeout = 20s) {
    // The timeout is real time. At 50 ms of fake time per 2.5 ms of sleep, the default 20 s covers
    // at most about 400 s on the service's clock. False means that the run was still going when
    // the time was up, and calling Result() then would block.
    DriveWhile([&] { return !done_.load(); }, timeout);
    return done_.load();
  }
  // Moves the clock on while busy() holds, 50 ms at a time, slowly enough
  // (20x real time) that a send on a loaded machine ends within its own
  // deadline; at most timeout of real time.
  void DriveWhile(const std::function<bool()>& busy, std::chrono::milliseconds timeout) {
    // The limit is measured on the steady clock and not on the fake one, so a condition that never
    // changes ends the loop even when the fake clock stands still.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (busy() && std::chrono::steady_clock::now() < until) {
      // Fake time is spent only when a timer is waiting for it. Otherwise the loop just sleeps and
      // looks again, which gives real work such as a network send room to finish without moving
      // deadlines closer.
      if (clock.PendingTimers() > 0) clock.Advance(50ms);
      std::this_thread::sleep_for(2500us);
    }
  }
  base::Result<void> Result() {
    // Joins before reading, so this blocks until Run has returned. Call it after the run was
    // cancelled or has been seen to end.
    if (run_.joinable()) run_.join();
    std::lock_guard lock(result_mu_);
    return result_;
  }
  // Cancels the root, drives the clock while the stop waits on it, and
  // returns Run's result.
  base::Result<void> StopRun() {
    // The cancel has to come first: the loop below only moves time, and a healthy run would
    // otherwise go on until the real-time limit. The clock must then keep moving because the stop
    // sequence itself can wait on it.
    cancel_();
    DriveWhile([&] { return !done_.load(); }, std::chrono::minutes(1));
    return Result();
  }
  bool Done() const { return done_.load(); }
  // Waits until the loop's tickers are armed: the heartbeat's and the
  // helper's (both 30 s) and the update check's.
  bool WaitForLoopTickers() {
    // Advancing the clock before a ticker exists does not bring its first tick nearer, since its
    // period starts when it is armed. Tests call this before a single Advance so that one step of
    // 30 s is certain to reach the heartbeat. Two tickers share that period, hence the count of at
    // least 2, and the assertion breaks the build if the intervals ever part.
    const auto armed = [&](base::Duration period) { return clock.PendingTickers(period); };
    static_assert(kHelperInterval == kHeartbeatInterval);  // one count for both
    return testutil::WaitFor(
        [&] { return armed(kHeartbeatInterval) >= 2 && armed(kUpdateInterval) >= 1; });
  }

  // Moves the clock on by step until cond holds (at most n steps).
  bool AdvanceUntil(const std::function<bool()>& cond, base::Duration step, int n = 400) {
    // The condition is tested before each step and once more after the last, so a condition that
    // already holds moves no time. With the default 400 steps of 30 s the clock goes forward at
    // most 200 minutes. Unlike DriveWhile, this advances whether or not a timer is pending, and
    // the short real sleep gives the service's threads a chance to react to each step.
    for (int i = 0; i < n; ++i) {
      if (cond()) return true;
      clock.Advance(step);
      std::this_thread::sleep_for(2ms);
    }
    return cond();
  }

  // The order of these members matters. They are destroyed from last to first, so the service goes
  // before its configuration, the crash record, the cloud, the clock and finally the directory its
  // files are in.
  testutil::TempDir dir;
  base::FakeClock clock;
  FakeCloud cloud;
  CrashRecord crash;
  config::Settings settings;
  Options options;
  std::unique_ptr<config::Config> cfg;
  std::unique_ptr<Service> service;

 private:
  // Starts as a function that does nothing, so it can be called even when no run was started.
  base::CancelFunc cancel_ = [] {};
  std::thread run_;
  std::atomic<bool> done_{false};
  std::mutex result_mu_;
  base::Result<void> result_;
};

}  // namespace
}  // namespace qm::daemon::testing

namespace qm::daemon {
namespace {

using testing::Harness;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace tl = logparse::testlines;

// Fails on reading alone. Deleting and storing succeed, so a failure seen in a test can be traced
// to the read and carries exactly the error given to the constructor.
class FailingStore final : public credstore::Store {
 public:
  explicit FailingStore(base::Error err) : err_(std::move(err)) {}
  base::Result<void> Delete(const base::Context&) override { return {}; }
  base::Result<std::string> Get(const base::Context&) override { return base::Fail(err_); }
  base::Result<void> Set(const base::Context&, const std::string&) override { return {}; }

 private:
  base::Error err_;
};

std::string EventLine(const std::string& type, const std::string& id) {
  return fmt::format(
      R"({{"type":"{}","account_id":"a","event_id":"{}","session_id":"live-old","sequence":3,"occurred_at":"2026-01-01T00:00:00Z","payload":{{"x":1}}}})",
      type, id);
}

TEST(NewSessionID, LiveAndAVersion4UUID) {
  const std::string a = NewSessionID(), b = NewSessionID();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    // The prefix "live-" has 5 characters and a UUID in text form has 36, which makes 41. In the
    // UUID the version digit stands at index 14, after 8 digits, a hyphen, 4 digits and a hyphen,
    // so here it is at 5 + 14 = 19.
    EXPECT_EQ(id.size(), 41u);
    EXPECT_TRUE(id.starts_with("live-")) << id;
    EXPECT_EQ(id[19], '4') << id;  // the version digit
  }
}

TEST(DispatchBufferPath, BesideTheStateFile) {
  // The directory is kept and the file name replaced. A bare file name has no directory part, so
  // the result is a bare name too.
  EXPECT_EQ(DispatchBufferPath("/home/u/.config/q/daemon-state.json"),
            "/home/u/.config/q/dispatch-buffer.jsonl");
  EXPECT_EQ(DispatchBufferPath("daemon-state.json"), "dispatch-buffer.jsonl");
  EXPECT_EQ(DispatchBufferPath(""), "");
}

TEST(ServiceNew, EmptyStateFilePathTouchesNoFile) {
  Harness h;
  h.settings.state_file_path = "";
  // No server listens at this address, so the final delivery fails and the queued event has to go
  // back into the ring. That is the path which would write the ring file if one were configured.
  h.settings.cloud_api_url = testutil::ClosedURL();
  Service& s = h.Make();
  h.Peer().Queue("deck.updated", "11111111-1111-4111-8111-111111111111");
  std::atomic<bool> stopped{false};
  // Shutdown blocks while it waits on the fake clock, so it runs on its own thread and the loop
  // below supplies the time until it returns.
  std::thread stop([&] {
    s.Shutdown();
    stopped.store(true);
  });
  while (!stopped.load()) {
    h.clock.Advance(50ms);
    std::this_thread::sleep_for(200us);
  }
  stop.join();
  std::vector<std::string> files;
  // The listing covers the whole temporary directory, so it would reveal a state file, a ring
  // file, an archive or a temporary folder. The one expected entry was created by the harness
  // itself.
  for (const auto& e : std::filesystem::directory_iterator(h.dir.path())) {
    files.push_back(e.path().filename().string());
  }
  EXPECT_THAT(files, ::testing::UnorderedElementsAre("Player.log"));
  // Kept in memory, never written. The failed flush puts it back from its own
  // thread, which the stop's grace on the driven clock need not have waited for.
  EXPECT_TRUE(testutil::WaitFor([&] { return h.Peer().Ring().Len() == 1; }));
}

TEST(ServiceNew, ReloadsTheRingFileSkippingJunk) {
  Harness h;
  testutil::WriteFile(h.dir / "dispatch-buffer.jsonl",
                      EventLine("deck.updated", "a1") + "\nnot an event\n" +
                          EventLine("quest.progress", "a2") + "\n");
  // Created before the service because the lines checked below are written during construction.
  // The same order matters in the other tests that look at startup messages.
  base::LogCapture logs;
  h.Make();
  // The file holds three lines and the middle one is not an event. It is skipped without ending
  // the read, so the event after it is still loaded and the count is 2.
  EXPECT_TRUE(logs.Contains("[daemon] reloaded 2 undelivered event(s) from the previous run"));
  EXPECT_EQ(h.Peer().Ring().Len(), 2u);
}

TEST(ServiceNew, RestoresMasteryAndQueuesItOnce) {
  Harness h;
  daemonstate::State state;
  // The positional values are level 12, maximum 90, pass type and progress 300, as the payload
  // below shows. The key is built from level and progress, giving "12:300". It is already set
  // after construction, which is what keeps the same snapshot from being queued again.
  state.last_known_mastery = daemonstate::MasterySnapshot{12, 90, "premium", 300};
  ASSERT_TRUE(daemonstate::Save(h.settings.state_file_path, state).has_value());
  base::LogCapture logs;
  h.Make();
  EXPECT_TRUE(logs.Contains("[daemon] startup-flush: mastery Level=12 from persisted state"));
  EXPECT_EQ(h.Peer().LastEmittedMasteryKey(), "12:300");
  // Sends the batch at once, so the test doesn't depend on moving the clock to the buffer's own
  // flush time.
  h.Peer().Batches().FlushNow();
  ASSERT_TRUE(testutil::WaitFor([&] { return !h.cloud.Events().empty(); }));
  const auto events = h.cloud.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "mastery.updated");
  // The restored mastery takes the first sequence number of the new session, and the size check
  // above shows that construction queued nothing else.
  EXPECT_EQ(events[0].sequence, 1u);
  EXPECT_EQ(events[0].payload.text,
            R"({"level":12,"pass_type":"premium","max":90,"current_progress":300})");
}

// Said once, by the first reader, which sets the file aside: the mastery
// step then writes a new one.
TEST(ServiceNew, UndecodableStateFileIsSetAsideAndTheMasteryStepWritesANewOne) {
  Harness h;
  testutil::WriteFile(h.settings.state_file_path, "{not json");
  base::LogCapture logs;
  h.Make();
  EXPECT_TRUE(logs.Contains("[daemon] warn: load daemon-state.json"));
  // The match stops at ".unread-" and leaves the rest of the name open. The path before it is
  // quoted in full, so a file set aside in another directory would fail the check.
  EXPECT_TRUE(logs.Contains("; set aside as \"" + h.settings.state_file_path + ".unread-"));
  h.Peer().PersistMasterySnapshot(
      {.level = 3, .pass_type = "basic", .max = 90, .current_progress = 40});
  auto state = daemonstate::Load(h.settings.state_file_path);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(state->last_known_mastery, (daemonstate::MasterySnapshot{3, 90, "basic", 40}));
  // The persist step reads the state file before writing it. Since the broken file was moved away
  // during construction, that read meets no bad data and has nothing to warn about.
  EXPECT_FALSE(logs.Contains("[daemon] warn: load daemon-state for mastery persist:"));

  // A readable file keeps its other fields.
  daemonstate::State quit;
  // The persist step has to load the existing state, change the mastery and save the whole again.
  // If it wrote a fresh state instead, this flag would come back false and the user's choice to
  // quit would be lost.
  quit.user_quit = true;
  ASSERT_TRUE(daemonstate::Save(h.settings.state_file_path, quit).has_value());
  h.Peer().PersistMasterySnapshot(
      {.level = 4, .pass_type = "basic", .max = 90, .current_progress = 0});
  state = daemonstate::Load(h.settings.state_file_path);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->user_quit);
  EXPECT_EQ(state->last_known_mastery->level, 4);
}

TEST(ServiceNew, KeyChoice) {
  struct Case {
    const char* name;
    bool keychain;
    std::string jwt, api_key;
    std::string want;
  };
  // With the keychain off, the daemon token wins when both are present, and the API key is used
  // when there is no daemon token. Neither case may leave a keychain error behind, because the
  // keychain was not consulted.
  const Case cases[] = {
      {"KeychainOffPrefersDaemonJWT", false, "jwt-1", "key-1", "jwt-1"},
      {"KeychainOffFallsBackToAPIKey", false, "", "key-1", "key-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.settings.keychain = c.keychain;
    h.settings.daemon_jwt = c.jwt;
    h.settings.api_key = c.api_key;
    h.Make();
    EXPECT_EQ(h.Peer().Dispatcher().Token(), c.want);
    EXPECT_FALSE(h.Peer().KeychainErr().has_value());
  }
}

TEST(ServiceRun, UnreadableCredentialStoreFailsTheRunAfterTheRetry) {
  Harness h;
  h.settings.keychain = true;
  h.options.credentials = std::make_shared<FailingStore>(credstore::ErrCredentialAccessDenied);
  std::atomic<int> retries{0}, checks{0};
  // Stands in for the retry and fails at once, so no time has to pass on the fake clock. The
  // counter shows that Run calls it a single time and doesn't loop over it.
  h.options.seams.retry_keychain = [&](const base::Context&) -> base::Result<void> {
    ++retries;
    return base::Fail(base::Error("keychain unavailable after 3 retries"));
  };
  h.options.seams.run_update_check = [&](const base::Context&, bool) { ++checks; };
  base::LogCapture logs;
  Service& s = h.Make();
  EXPECT_TRUE(logs.Contains(
      "[daemon] warn: credential store read failed: credstore: credential access denied — will "
      "retry on startup"));
  // The harness also sets an API key, yet the token stays empty. A failed read of the credential
  // store must not fall back to that key silently.
  EXPECT_EQ(h.Peer().Dispatcher().Token(), "");
  // Called directly on the test's thread, since this run is expected to return by itself. The
  // background context can't be cancelled, so the return can only come from the credential
  // failure.
  auto run = s.Run(base::Context::Background());
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(),
            "keychain unavailable after retries: keychain unavailable after 3 retries");
  EXPECT_EQ(retries.load(), 1);
  // The credentials are settled before any background work begins, so a run that fails here must
  // not have started the update check or logged that it started.
  EXPECT_EQ(checks.load(), 0);
  EXPECT_FALSE(logs.Contains("[daemon] started"));
}

// The idle mode: entered, clicks served, left when the log appears.
TEST(ServiceRun, IdleModeUntilTheLogAppears) {
  Harness h;
  h.settings.log_path = "";
  std::atomic<bool> log_ready{false};
  const std::string found = (h.dir / "Player.log").string();
  // The result depends on a flag that the test flips later, so the same service first finds no log
  // and then finds one. The flag is atomic because the service calls this from its own thread.
  h.options.default_log_path = [&]() -> base::Result<std::string> {
    if (log_ready.load()) return found;
    return base::Fail(base::Error("no log files found in any MTGA log directories"));
  };
  // Guards both lists, because the seams and the tray hook are called from the service's threads
  // while the test reads them.
  std::mutex mu;
  std::vector<std::string> calls;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
  };
  h.options.seams.run_update_check = [&](const base::Context&, bool manual) {
    note(manual ? "manual-check" : "scheduled-check");
  };
  h.options.seams.handle_install_update = [&](const base::Context&) { note("install"); };
  h.options.seams.perform_collection_sync = [&](const base::Context&) { note("sync"); };
  h.options.seams.authorize_collection_helper = [&] { note("grant"); };
  base::LogCapture logs;
  Service& s = h.Make();
  TrayHooks tray;
  // Room for one click lets TrySend succeed even when the service isn't receiving at that moment.
  // An empty queue afterwards shows that the click was taken, not that its work has finished.
  tray.sync_now = base::MakeChan<Click>(1);
  tray.grant_access = base::MakeChan<Click>(1);
  tray.install_update = base::MakeChan<Click>(1);
  tray.check_for_updates = base::MakeChan<Click>(1);
  std::vector<bool> waiting;
  tray.set_waiting_for_arena = [&](bool w) {
    std::lock_guard lock(mu);
    waiting.push_back(w);
  };
  s.WithTray(tray);
  h.StartRun();
  ASSERT_TRUE(testutil::WaitFor([&] {
    return logs.Contains("[daemon] MTGA not detected — entering idle mode (polling every 5m0s)");
  }));
  for (const ClickQueue& q :
       {tray.sync_now, tray.grant_access, tray.install_update, tray.check_for_updates}) {
    ASSERT_TRUE(q->TrySend(Click{}));
    ASSERT_TRUE(testutil::WaitFor([&] { return q->Len() == 0; }));
  }
  ASSERT_TRUE(testutil::WaitFor([&] {
    std::lock_guard lock(mu);
    // Four clicks plus the scheduled check that the run starts unasked make five. They are handled
    // by separate tasks, so the comparison below ignores the order.
    return calls.size() == 5;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(calls, ::testing::UnorderedElementsAre("scheduled-check", "sync", "grant",
                                                       "install", "manual-check"));
  }
  for (const char* line :
       {"[daemon] Sync Now click received while idle (waiting for Arena)",
        "[daemon] Grant Access click received while idle (waiting for Arena)",
        "[daemon] Install Update click received while idle (waiting for Arena)",
        "[daemon] Check for Updates click received while idle (waiting for Arena)"}) {
    EXPECT_TRUE(logs.Contains(line)) << line;
  }
  // Still nothing at the first re-check, then the log is there.
  ASSERT_TRUE(h.AdvanceUntil(
      [&] { return logs.Contains("[daemon] MTGA still not detected — continuing idle poll"); },
      1min));
  log_ready.store(true);
  ASSERT_TRUE(h.AdvanceUntil([&] { return logs.Contains("[daemon] started"); }, 1min));
  EXPECT_TRUE(logs.Contains("[daemon] MTGA detected — resuming normal startup"));
  EXPECT_TRUE(logs.Contains("[daemon] auto-detected log path: " + found));
  {
    std::lock_guard lock(mu);
    // One true on entering and one false on leaving. The re-check in between must not report the
    // state again.
    EXPECT_EQ(waiting, (std::vector<bool>{true, false}));
  }
  EXPECT_TRUE(h.StopRun().has_value());
  EXPECT_TRUE(logs.Contains("[daemon] stopped"));
}

TEST(ServiceRun, CancelledWhileIdleStopsTheServiceWithoutError) {
  Harness h;
  h.settings.log_path = "";
  h.settings.cloud_api_url = testutil::ClosedURL();
  base::LogCapture logs;
  Service& s = h.Make();
  // This list has no lock because the test reads it only after StopRun has joined the thread that
  // fills it.
  std::vector<bool> waiting;
  TrayHooks tray;
  tray.set_waiting_for_arena = [&](bool w) { waiting.push_back(w); };
  s.WithTray(tray);
  h.Peer().Queue("deck.updated", "22222222-2222-4222-8222-222222222222");
  h.StartRun();
  ASSERT_TRUE(testutil::WaitFor([&] { return logs.Contains("entering idle mode"); }));
  EXPECT_TRUE(h.StopRun().has_value());
  EXPECT_EQ(waiting, (std::vector<bool>{true})) << "the stop does not claim to be tracking";
  EXPECT_EQ(logs.Messages().back(), "[daemon] stopped");
  // The stop sequence ran: the queued event was kept in the ring file.
  const auto lines = testutil::ReadLines(h.dir / "dispatch-buffer.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(testing::DecodeEvent(lines[0]).event_id, "22222222-2222-4222-8222-222222222222");
  // Once per process: a second call does nothing more.
  s.Shutdown();
  EXPECT_EQ(testing::CountOf(logs.Messages(), "[daemon] stopped"), 1);
}

TEST(ServiceRun, ConfiguredMissingLogDoesNotIdle) {
  Harness h;
  // Neither the file nor its directory exists. A configured path is taken at its word, so the run
  // starts and waits for the log there, without a search for another one.
  h.settings.log_path = (h.dir / "not-yet" / "Player.log").string();
  base::LogCapture logs;
  h.Make();
  h.StartRun();
  ASSERT_TRUE(testutil::WaitFor([&] { return logs.Contains("[daemon] started"); }));
  EXPECT_FALSE(logs.Contains("idle mode"));
  EXPECT_FALSE(logs.Contains("auto-detected"));
  EXPECT_TRUE(h.StopRun().has_value());
}

TEST(ServiceRun, LocalAPIThatCannotStartIsOnlyAWarning) {
  Harness h;
  httplib::Server squatter;
  // Occupies a free port for the length of the test, and the service is then told to use that same
  // port, so its listen has to fail.
  const int port = squatter.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  h.options.local_api_port = port;
  base::LogCapture logs;
  h.Make();
  h.StartRun();
  ASSERT_TRUE(testutil::WaitFor([&] { return logs.Contains("[daemon] started"); }));
  EXPECT_TRUE(
      logs.Contains("[daemon] warn: local API server did not start: localapi: listen "
                    "127.0.0.1:" +
                    std::to_string(port)));
  // The loop goes on: a heartbeat still goes out.
  ASSERT_TRUE(h.AdvanceUntil([&] { return !h.cloud.EventsOf("daemon.heartbeat").empty(); }, 30s));
  EXPECT_TRUE(h.StopRun().has_value());
}

// Log lines reach the entry routing; the marker after the start's backlog
// releases the holds, and the drain marker of a history resync is not
// counted and is acknowledged with the end-of-resync flush's result.
TEST(ServiceRun, EntriesAndTheDrainMarker) {
  Harness h;
  // Two entries form the backlog. The seam below accepts the first and refuses the second, so the
  // test covers a failing entry as well as a good one.
  testutil::WriteFile(h.dir / "Player.log", "[UnityCrossThreadLogger] {\"a\":1}\n{\"b\":2}\n");
  std::mutex mu;
  std::vector<std::string> handled;
  std::atomic<int> drains{0};
  std::atomic<bool> hold{false};
  h.options.seams.handle_entry = [&](const base::Context&,
                                     const logreader::LogEntry& e) -> base::Result<void> {
    std::lock_guard lock(mu);
    handled.push_back(e.raw);
    if (e.raw == "{\"b\":2}") return base::Fail(base::Error("no class"));
    return {};
  };
  h.options.seams.handle_drain_complete = [&](const base::Context&) -> base::Result<void> {
    // Counted before the wait, so a test that sees the number rise knows the flush has begun and
    // is still being held.
    ++drains;
    while (hold.load()) std::this_thread::sleep_for(1ms);
    return base::Fail(base::Error("collection release failed"));
  };
  base::LogCapture logs;
  h.Make();
  // The history is read again through the poller, which exists only once a run has started. Before
  // that the call must return an error and not wait.
  auto none = h.Peer().ResyncHistory(base::Context::Background());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "resync history: daemon poller not initialized");
  h.StartRun();
  auto count = [&] {
    std::lock_guard lock(mu);
    return handled.size();
  };
  // The start's backlog is read as the poller starts.
  ASSERT_TRUE(h.AdvanceUntil([&] { return count() == 2; }, 1s));
  // The loop logs the failure after the seam has returned.
  EXPECT_TRUE(testutil::WaitFor([&] { return logs.Contains("[daemon] handle entry: no class"); }));
  EXPECT_TRUE(testutil::WaitFor([&] { return drains.load() == 1; }));
  // The resync reads the same two lines again. Handled entries go from 2 to 4 and drain calls from
  // 1 to 2, yet the processed count is 4 and not 6, since the markers are left out. The entry that
  // fails is counted on both passes.
  auto resync = h.Peer().ResyncHistory(base::Context::Background());
  ASSERT_FALSE(resync.has_value());
  EXPECT_EQ(resync.error().message(), "collection release failed");
  EXPECT_TRUE(logs.Contains("[daemon] resync end-of-drain flush: collection release failed"));
  EXPECT_EQ(drains.load(), 2);
  EXPECT_EQ(count(), 4u);
  EXPECT_EQ(h.Peer().health().Observability().events_processed, 4);

  // A context that ends while the end-of-resync flush still runs: its error.
  hold.store(true);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<base::Result<void>> early;
  // The name ctx comes from a structured binding, so it is given its own copy in the capture list.
  // The resync runs on another thread because it will block behind the held flush.
  std::thread resyncing([&, ctx = ctx] { early = h.Peer().ResyncHistory(ctx); });
  ASSERT_TRUE(testutil::WaitFor([&] { return drains.load() == 3; }));
  cancel();
  resyncing.join();
  // Released only after the resyncing thread was joined, which proves that the call returned on
  // cancellation while the flush was still stuck. It has to happen before StopRun, because a flush
  // that is still held would keep the loop from ending.
  hold.store(false);
  ASSERT_TRUE(early.has_value());
  ASSERT_FALSE(early->has_value());
  EXPECT_EQ(early->error().message(), "context canceled");
  EXPECT_TRUE(h.StopRun().has_value());
}

// Any failure to get an answer yields an empty string, which the caller below counts as a miss. An
// answer with an error status still returns its body.
std::string Get(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2);
  auto res = c.Get(path);
  return res ? res->body : "";
}

// The first run takes the shell's pre-run server over on its listener: the
// web app's /health never stops answering.
TEST(ServiceRun, AdoptsThePreRunServerWithoutAGap) {
  Harness h;
  Service& s = h.Make();
  localapi::State first;
  first.version = "1.2.3";
  first.session_id = s.SessionID();
  first.auth_status = "setup_required";
  auto pre_run = std::shared_ptr<localapi::Server>(localapi::New(0, first));
  ASSERT_TRUE(pre_run->StartPreRun().has_value());
  const int port = pre_run->BoundPort();
  // The server is handed over while it is already answering on its port. The poller below stays on
  // that port throughout, so a replacement server listening elsewhere would show up as missed
  // requests.
  s.WithPreRunHealth(pre_run);
  s.WithVersion("1.2.3");

  std::atomic<bool> polling{true};
  std::atomic<int> answered{0}, missed{0}, full{0};
  std::thread poller([&] {
    while (polling.load()) {
      const std::string body = Get(port, "/health");
      if (body.empty()) {
        ++missed;
      } else {
        ++answered;
        // The marker separates the answers of the running service from those of the pre-run
        // server. Both kinds count as answered, so the misses cover the moment of the handover as
        // well.
        if (body.find(R"("status":"ok")") != std::string::npos) ++full;
      }
    }
  });
  // Some answers must come in before the run starts, or the test could pass without having polled
  // across the handover at all.
  ASSERT_TRUE(testutil::WaitFor([&] { return answered.load() > 3; }));
  h.StartRun();
  ASSERT_TRUE(testutil::WaitFor([&] { return full.load() > 3; }));
  polling.store(false);
  poller.join();
  EXPECT_EQ(missed.load(), 0);
  const std::string health = Get(port, "/health");
  EXPECT_THAT(health, HasSubstr(R"("account_id":"acct")"));
  EXPECT_THAT(health, HasSubstr(R"("session_id":")" + s.SessionID()));
  EXPECT_TRUE(h.StopRun().has_value());
}

// draftstate's pack for a bot draft of this course.
logreader::DraftPackPayload Pack(const std::string& course) {
  logreader::DraftPackPayload p;
  p.course_name = course;
  p.draft_pack.pack_cards = {1, 2, 3};
  p.draft_pack.self_pick = 1;
  return p;
}

TEST(ServiceRun, HeartbeatTickWithAnAccount) {
  // In the POSIX notation the sign counts westwards, so "TST-1" is one hour ahead of UTC. Local
  // times therefore carry "+01:00", which the check on the last activity time looks for whatever
  // the zone of the machine is.
  testutil::ScopedTimeZone zone("TST-1");
  Harness h;
  base::LogCapture logs;
  Service& s = h.Make();
  auto pre_run = std::shared_ptr<localapi::Server>(localapi::New(0, {}));
  ASSERT_TRUE(pre_run->StartPreRun().has_value());
  s.WithPreRunHealth(pre_run);
  const base::TimePoint drafted = h.clock.Now();
  static_cast<void>(h.Peer().Drafts().HandlePack(Pack("QuickDraft_FDN_20260101")));
  ASSERT_TRUE(h.Peer().Drafts().Get("current").has_value());
  h.clock.Advance(4h);  // before the run: the draft is stale at its first tick
  h.StartRun();
  ASSERT_TRUE(testutil::WaitFor([&] { return logs.Contains("[daemon] started"); }));
  // Gives the health counters a value of 1 that can be recognised later in the metrics answered by
  // the local server.
  h.Peer().health().RecordEventProcessed(h.clock.Now());
  ASSERT_TRUE(h.WaitForLoopTickers());
  // A single step of exactly one period gives one tick. The clock is not moved again before the
  // checks, which is why exactly one heartbeat can be expected below.
  h.clock.Advance(kHeartbeatInterval);
  ASSERT_TRUE(testutil::WaitFor([&] { return !h.cloud.EventsOf("daemon.heartbeat").empty(); }));
  // The tick queues the eviction's event after starting the heartbeat's send.
  // Flushed by hand, with the clock left still: a driven clock could reach
  // the next heartbeat, or a send's deadline, before a slow delivery ends.
  ASSERT_TRUE(testutil::WaitFor([&] {
    // Repeated on each attempt, because the eviction's event may be queued just after an earlier
    // flush found the buffer empty.
    h.Peer().Batches().FlushNow();
    return !h.cloud.EventsOf("draft.abandoned").empty();
  }));
  EXPECT_EQ(h.cloud.EventsOf("daemon.heartbeat").size(), 1u);
  EXPECT_EQ(
      h.cloud.EventsOf("daemon.heartbeat")[0].payload.text,
      R"({"parse_failure_count":0,"auth_status":"setup_required","collection_status":"healthy"})");
  const auto abandoned = h.cloud.EventsOf("draft.abandoned");
  ASSERT_EQ(abandoned.size(), 1u);
  detail::DraftAbandonedPayload p;
  ASSERT_TRUE(base::json::DecodeInto(abandoned[0].payload.text, p).has_value());
  // Encoding the decoded payload has to give back the same text. An unknown key, a missing one or
  // a different order in what was sent would break the equality.
  EXPECT_EQ(base::json::Encode(p), abandoned[0].payload.text);  // every key, in order
  EXPECT_FALSE(p.session_id.empty());
  EXPECT_EQ(p.reason, "inactivity_timeout");
  // The payload's time has whole seconds, so the moment of the pack is rounded down in the same
  // way before it is formatted for comparison.
  EXPECT_EQ(p.last_activity_at,
            base::FormatRFC3339Local(std::chrono::floor<std::chrono::seconds>(drafted)));
  EXPECT_THAT(p.last_activity_at, HasSubstr("+01:00"));
  EXPECT_TRUE(logs.Contains("[daemon] draftstate stale session evicted: session=" + p.session_id +
                            " course=QuickDraft_FDN_20260101 reason=inactivity_timeout"));
  // Published at the tick.
  EXPECT_THAT(Get(pre_run->BoundPort(), "/api/v1/system/health"),
              HasSubstr(R"("totalProcessed":1)"));
  EXPECT_TRUE(h.StopRun().has_value());
}

TEST(ServiceRun, HeartbeatTickWithoutAnAccount) {
  Harness h;
  h.settings.account_id = "";
  std::atomic<int> watchdog_checks{0};
  // Without an account there is no heartbeat to wait for, so the call to this function serves as
  // the sign that the tick took place.
  h.options.watchdog.identity = [&] {
    ++watchdog_checks;
    return install::Identity(install::Channel);
  };
  Service& s = h.Make();
  auto pre_run = std::shared_ptr<localapi::Server>(localapi::New(0, {}));
  ASSERT_TRUE(pre_run->StartPreRun().has_value());
  s.WithPreRunHealth(pre_run);
  static_cast<void>(h.Peer().Drafts().HandlePack(Pack("QuickDraft_FDN_20260101")));
  ASSERT_TRUE(h.Peer().Drafts().Get("current").has_value());
  h.clock.Advance(4h);
  base::LogCapture logs;
  h.StartRun();
  ASSERT_TRUE(testutil::WaitFor([&] { return logs.Contains("[daemon] started"); }));
  h.Peer().health().RecordParseFailure("deck.updated", "line");
  ASSERT_TRUE(h.WaitForLoopTickers());
  h.clock.Advance(kHeartbeatInterval);
  ASSERT_TRUE(testutil::WaitFor([&] { return watchdog_checks.load() == 1; }));
  // Published: the parse error shows in the health metrics.
  ASSERT_TRUE(testutil::WaitFor([&] {
    return Get(pre_run->BoundPort(), "/api/v1/system/health").find(R"("totalErrors":1)") !=
           std::string::npos;
  }));
  // Pushes out anything that was queued, so an event wrongly created by the tick would have
  // reached the cloud and made the checks below fail.
  h.Peer().Batches().FlushNow();
  EXPECT_TRUE(h.StopRun().has_value());
  EXPECT_TRUE(h.cloud.EventsOf("daemon.heartbeat").empty());
  EXPECT_TRUE(h.cloud.EventsOf("draft.abandoned").empty());
  // The draft has been idle as long as the one evicted in the test with an account, but here it
  // stays. Dropping it without being able to send the event would lose the record of the abandoned
  // draft.
  EXPECT_TRUE(h.Peer().Drafts().Get("current").has_value());
  // The drift window stays open until a heartbeat carries it.
  EXPECT_EQ(h.Peer().health().SnapshotAndResetDrift().parse_failure_count, 1u);
}

const char* const kIDs[] = {"aaaaaaaa-0000-4000-8000-000000000001",
                            "aaaaaaaa-0000-4000-8000-000000000002",
                            "aaaaaaaa-0000-4000-8000-000000000003"};

// One game in progress, as the entry routing would have appended it.
void OpenGame(Service& s, gre::Manager& gre) {
  tl::Gsm first{.turn_info = tl::Turn(1),
                .objects = {},
                .zones = tl::StandardZones(),
                .players = {tl::Player(1, 20), tl::Player(2, 20)},
                .annotations = {},
                .game_info = tl::GameInfo("m-open", 1)};
  // A later state that carries only the changes: the next turn and the second player's life going
  // from 20 to 17. The connect line and the full first state have to be appended before it.
  tl::Gsm next{.turn_info = tl::Turn(2),
               .objects = {},
               .zones = {},
               .players = {tl::Player(1, 20), tl::Player(2, 17)},
               .annotations = {},
               .game_info = ""};
  for (const std::string& line : {tl::ConnectLine(1), tl::Line(first), tl::Line(next)}) {
    ASSERT_TRUE(gre.Append(base::Context::Background(), s.SessionID(), line).has_value());
  }
}

// The reaper has work only while a mulligan window is open: no ticker of
// its period before one opens, one once a hand is dealt, none again after the
// tick that closed the window (the game is not running).
TEST(ServiceRun, TheReaperIsArmedOnlyWhileAMulliganWindowIsOpen) {
  Harness h;
  // The reaper closes a window when the game is not running, so this answer lets the first tick
  // after the deal do the closing.
  h.options.collection.mtga_process_running = [] { return std::pair{false, true}; };
  base::LogCapture logs;
  h.Make();
  h.StartRun();
  ASSERT_TRUE(testutil::WaitFor([&] { return logs.Contains("[daemon] started"); }));
  ASSERT_TRUE(h.WaitForLoopTickers());
  auto reapers = [&] { return h.clock.PendingTickers(kReaperInterval); };
  EXPECT_EQ(reapers(), 0u);
  // Written only after the loop is running and found without a reaper ticker, so the ticker seen
  // next can only come from this hand.
  testutil::AppendFile(
      h.dir / "Player.log",
      "[UnityCrossThreadLogger]greToClientEvent "
      R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage",)"
      R"("gameStateMessage":{"type":"GameStateType_Full","turnInfo":{"activePlayer":1},)"
      R"("zones":[{"zoneId":31,"type":"ZoneType_Hand","ownerSeatId":1,"objectInstanceIds":[10]}],)"
      R"("gameObjects":[{"instanceId":10,"grpId":101,"zoneId":31}]}},)"
      R"({"type":"GREMessageType_MulliganReq","systemSeatIds":[1],"mulliganReq":)"
      R"({"mulliganType":"MulliganType_London","mulliganCount":0,"freeMulliganCount":0}}]}})"
      "\n");
  ASSERT_TRUE(testutil::WaitFor([&] { return logs.Contains("[daemon] mulligan window opened"); }));
  // The log line and the arming of the ticker are separate steps. Advancing before the ticker
  // exists would miss the tick, so the test waits for both.
  ASSERT_TRUE(testutil::WaitFor([&] { return reapers() == 1; }));
  h.clock.Advance(kReaperInterval);
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return logs.Contains("[daemon] mulligan window closed: MTGA is not running"); }));
  EXPECT_TRUE(testutil::WaitFor([&] { return reapers() == 0; }));
  EXPECT_TRUE(h.StopRun().has_value());
}

// The first hand of a game whose deck only the game engine names, dealt
// while its cards are still being looked up (each answer takes 1 s): the
// window's retry waits for the resolution already running, with the game's
// format, so the hand gets its evaluation on the local API and the tray.
TEST(ServiceRun, FirstHandIsEvaluatedWhileItsCardsAreLookedUp) {
  Harness h;
  h.cloud.card_delay_ms = 1000;
  // The address is taken apart only for the port behind its last colon. The test needs to know the
  // number in advance so that it can ask the local API for the hand later.
  const std::string free_url = testutil::ClosedURL();  // a port for the local API
  h.options.local_api_port = std::stoi(free_url.substr(free_url.rfind(':') + 1));
  base::LogCapture logs;
  Service& s = h.Make();
  std::mutex mu;
  std::vector<std::shared_ptr<const mulligan::Evaluation>> shown;
  TrayHooks tray;
  // Called from the service's threads with either an evaluation or a null pointer. The null calls
  // are kept too, since the test checks that the hand was first shown without advice.
  tray.show_mulligan_recommendation = [&](std::shared_ptr<const mulligan::Evaluation> e) {
    std::lock_guard lock(mu);
    shown.push_back(std::move(e));
  };
  s.WithTray(tray);
  h.StartRun();
  ASSERT_TRUE(testutil::WaitFor([&] { return logs.Contains("[daemon] started"); }));

  std::string deck;  // 17 Forests, 23 Bears, card by card
  // Entries 0 to 16 are the Forest and 17 to 39 the Bear, 40 cards in all, with a comma before
  // each one except the first.
  for (int i = 0; i < 40; ++i) deck += std::string(i ? "," : "") + (i < 17 ? "101" : "205");
  std::string hand_ids, objects;
  // Three lands and four creatures. They get the instance ids 10 to 16, and the list of ids and
  // the list of objects have to agree, because the hand zone names instances and the objects say
  // which card each one is.
  const int hand[] = {101, 101, 101, 205, 205, 205, 205};
  for (int i = 0; i < 7; ++i) {
    hand_ids += (i ? "," : "") + std::to_string(10 + i);
    objects += fmt::format(R"({}{{"instanceId":{},"grpId":{},"zoneId":31}})", i ? "," : "", 10 + i,
                           hand[i]);
  }
  const std::string gre = "[UnityCrossThreadLogger]greToClientEvent ";
  // The three lines go in as one append and their order matters: the match and its event, then the
  // deck, then the opening hand with the mulligan request. The deck's lookups are thus still under
  // way when the hand is dealt.
  testutil::AppendFile(
      h.dir / "Player.log",
      "[UnityCrossThreadLogger]"
      R"({"matchGameRoomStateChangedEvent":{"gameRoomInfo":{"stateType":"MatchGameRoomStateType_Playing",)"
      R"("gameRoomConfig":{"matchId":"m-1","reservedPlayers":[{"userId":"me","playerName":"Me",)"
      R"("teamId":1,"eventId":"Ladder"}]}}}})"
      "\n" +
          gre +
          R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_ConnectResp",)"
          R"("systemSeatIds":[1],"connectResp":{"deckMessage":{"deckCards":[)" +
          deck + "]}}}]}}\n" + gre +
          R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage",)"
          R"("gameStateMessage":{"type":"GameStateType_Full","gameInfo":{"matchID":"m-1","gameNumber":1,)"
          R"("stage":"GameStage_Start"},"turnInfo":{"activePlayer":1},"zones":[{"zoneId":31,)"
          R"("type":"ZoneType_Hand","ownerSeatId":1,"objectInstanceIds":[)" +
          hand_ids + R"(]}],"gameObjects":[)" + objects +
          R"(]}},{"type":"GREMessageType_MulliganReq","systemSeatIds":[1],"mulliganReq":)"
          R"({"mulliganType":"MulliganType_London","mulliganCount":0,"freeMulliganCount":0}}]}})"
          "\n");
  ASSERT_TRUE(testutil::WaitFor([&] { return logs.Contains("[daemon] mulligan window opened"); }));
  auto evaluated = [&] {
    std::lock_guard lock(mu);
    // An empty list means the tray was not called yet, and a null last entry means the hand is
    // shown but its advice is still missing.
    return !shown.empty() && shown.back() != nullptr;
  };
  ASSERT_TRUE(testutil::WaitFor(evaluated, 20s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(shown.front(), nullptr);  // at once: the hand, no advice yet
    EXPECT_EQ(shown.back()->params.format, "Constructed");
  }
  httplib::Client api("127.0.0.1", h.options.local_api_port);
  auto answer = api.Get("/api/v1/game/current-hand");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  auto tree = base::json::Parse(answer->body);
  ASSERT_TRUE(tree.has_value()) << answer->body;
  base::json::Node current(*tree);
  EXPECT_TRUE(current["in_mulligan_window"].Bool());
  EXPECT_TRUE(current["evaluation"].IsObject()) << answer->body;
  // Each card was asked for once, and no lookup was logged as failed.
  EXPECT_EQ(h.cloud.CardRequests(), 2);
  EXPECT_FALSE(logs.Contains("[identityclient]"));
  EXPECT_TRUE(h.StopRun().has_value());
}

TEST(ServiceStop, IngestPortClosedEverythingLandsInTheRingFile) {
  Harness h;
  h.settings.cloud_api_url = testutil::ClosedURL();
  base::LogCapture logs;
  Service& s = h.Make();
  h.StartRun();
  ASSERT_TRUE(testutil::WaitFor([&] { return logs.Contains("[daemon] started"); }));
  // Queued before the game is opened, so that the order in the file can be checked: these three
  // first, then whatever the stop adds.
  for (const char* id : kIDs) h.Peer().Queue("deck.updated", id);
  OpenGame(s, h.Peer().Gre());
  ASSERT_TRUE(h.StopRun().has_value());

  const std::vector<std::string> lines = testutil::ReadLines(h.dir / "dispatch-buffer.jsonl");
  // Each window the GRE buffer lets go at shutdown becomes one game-end event.
  const std::vector<std::string> messages = logs.Messages();
  // The number of windows is taken from the log and not fixed in the test. With one window the
  // file must hold 3 + 1 = 4 lines, and a window lost or written twice breaks the equality.
  const auto windows = std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("[gre] shutdown");
  });
  ASSERT_GE(windows, 1);
  ASSERT_EQ(lines.size(), 3u + static_cast<size_t>(windows));
  for (size_t i = 0; i < 3; ++i) {
    const contract::DaemonEvent e = testing::DecodeEvent(lines[i]);
    EXPECT_EQ(e.type, "deck.updated");
    EXPECT_EQ(e.event_id, kIDs[i]);
  }
  // The game was cut off by the stop, so its events are marked as partial and still belong to the
  // session that was running.
  for (size_t i = 3; i < lines.size(); ++i) {
    const contract::DaemonEvent e = testing::DecodeEvent(lines[i]);
    EXPECT_EQ(e.type, "match.game_ended");
    EXPECT_THAT(e.payload.text, HasSubstr(R"("partial":true)"));
    EXPECT_EQ(e.session_id, s.SessionID());
  }
  EXPECT_EQ(logs.Messages().back(), "[daemon] stopped");
}

// The poller's task ends while the root stop has not fired: the run ends
// with an error, after saving what it holds; the service can run again.
TEST(ServiceStop, PollerEndingByItselfIsAnErrorAfterSaving) {
  Harness h;
  h.settings.cloud_api_url = testutil::ClosedURL();
  std::mutex mu;
  base::CancelFunc end_poller;
  logreader::Poller* poller = nullptr;
  h.options.run_poller = [&](logreader::Poller& p, const base::Context& ctx) {
    // The poller gets a child context of the run's own. Ending the child stops the poller while
    // the root stays alive, which the service must tell apart from an ordinary stop.
    auto [c, end] = base::WithCancel(ctx);
    {
      std::lock_guard lock(mu);
      end_poller = end;
      poller = &p;
    }
    p.Run(c);
  };
  base::LogCapture logs;
  Service& s = h.Make();
  h.StartRun();
  ASSERT_TRUE(testutil::WaitFor([&] {
    std::lock_guard lock(mu);
    return poller != nullptr && logs.Contains("[daemon] started");
  }));
  h.Peer().Queue("deck.updated", kIDs[0]);
  h.Peer().Queue("deck.updated", kIDs[1]);
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(poller->Errors()->TrySend(base::Error("open file: permission denied")));
  }
  // The loop must have taken the error before the poller is ended, because the message that Run
  // returns below repeats the last poller error.
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return logs.Contains("[daemon] poller error: open file: permission denied"); }));
  {
    std::lock_guard lock(mu);
    end_poller();
  }
  ASSERT_TRUE(h.DriveUntilReturn());
  auto run = h.Result();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "log poller stopped unexpectedly: open file: permission denied");
  // That line belongs to the stop sequence proper. Here the events were saved but the service was
  // not shut down, which is what allows the second run.
  EXPECT_FALSE(logs.Contains("[daemon] stopped"));
  const std::vector<std::string> lines = testutil::ReadLines(h.dir / "dispatch-buffer.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(testing::DecodeEvent(lines[0]).event_id, kIDs[0]);
  EXPECT_EQ(testing::DecodeEvent(lines[1]).event_id, kIDs[1]);

  // The batch buffer stayed open: the next run takes events as before.
  h.options.run_poller = nullptr;
  h.StartRun();
  ASSERT_TRUE(testutil::WaitFor([&] {
    // The count matches the whole line, session id included. Two equal lines show that the second
    // run kept the session and didn't begin a new one.
    return testing::CountOf(logs.Messages(), "[daemon] started (session=" + s.SessionID() +
                                                 " cloud_api=" + h.settings.cloud_api_url + ")") ==
           2;
  }));
  EXPECT_TRUE(h.StopRun().has_value());
}

// An HTTP client that fails by throwing, as a fault in a send would.
class ThrowingClient final : public platform::HttpClient {
 public:
  base::Result<platform::HttpResponse> Do(const base::Context&,
                                          const platform::HttpRequest&) override {
    // Throws where an ordinary failure would return an error result, so the fault passes the
    // normal error handling and reaches the guard around the task.
    throw std::runtime_error("send exploded");
  }
};

// A fault in any task the service starts is logged under the task's name and
// reported, and the loop goes on.
TEST(ServiceTasks, FaultsAreLoggedReportedAndTheLoopGoesOn) {
  Harness h;
  h.options.http = std::make_shared<ThrowingClient>();
  auto boom = [](std::string what) { throw std::runtime_error(what); };
  h.options.seams.run_update_check = [&](const base::Context&, bool manual) {
    boom(manual ? "manual check exploded" : "scheduled check exploded");
  };
  h.options.seams.run_handshake = [&](const base::Context&) { boom("handshake exploded"); };
  h.options.seams.handle_install_update = [&](const base::Context&) { boom("install exploded"); };
  h.options.seams.perform_collection_sync = [&](const base::Context&) { boom("sync exploded"); };
  h.options.seams.authorize_collection_helper = [&] { boom("grant exploded"); };
  base::LogCapture logs;
  Service& s = h.Make();
  TrayHooks tray;
  tray.check_for_updates = base::MakeChan<Click>(1);
  tray.install_update = base::MakeChan<Click>(1);
  tray.sync_now = base::MakeChan<Click>(1);
  tray.grant_access = base::MakeChan<Click>(1);
  s.WithTray(tray);
  h.StartRun();
  ASSERT_TRUE(testutil::WaitFor([&] { return logs.Contains("[daemon] started"); }));
  // The last row triggers the heartbeat with one step of 30 s, which works only when its ticker is
  // already armed.
  ASSERT_TRUE(h.WaitForLoopTickers());

  struct Row {
    const char* name;  // the task's name
    const char* fault;
    const char* line;  // the task's own fault line, or nullptr
    std::function<void()> trigger;
  };
  // The first two tasks start with the run, so their triggers do nothing and the row just waits
  // for the fault. The heartbeat comes last because its trigger moves the clock for everything
  // else.
  const Row rows[] = {
      {"update-check", "scheduled check exploded", nullptr, [] {}},
      {"handshake", "handshake exploded", nullptr, [] {}},
      {"check-for-updates", "manual check exploded",
       "[daemon] panic in check for updates: ", [&] { tray.check_for_updates->TrySend(Click{}); }},
      {"install-update", "install exploded",
       "[daemon] panic in install update: ", [&] { tray.install_update->TrySend(Click{}); }},
      {"sync-now", "sync exploded",
       "[daemon] panic in performCollectionSync: ", [&] { tray.sync_now->TrySend(Click{}); }},
      {"grant-access", "grant exploded", "[daemon] panic in authorizeCollectionHelper: ",
       [&] { tray.grant_access->TrySend(Click{}); }},
      {"heartbeat-dispatch", "send exploded",
       "[daemon] panic in heartbeat dispatch: ", [&] { h.clock.Advance(30s); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.trigger();
    const std::string guard =
        fmt::format("[daemon] goroutine panic name={} err={}", row.name, row.fault);
    // The guard's line comes first, then the task's own line and the report.
    const std::string own = row.line ? std::string(row.line) + row.fault : guard;
    EXPECT_TRUE(testutil::WaitFor([&] {
      return logs.Contains(guard) && logs.Contains(own) &&
             testing::CountOf(h.crash.Errors(), row.fault) > 0;
    }));
  }
  // Still serving: a second sync click is taken too.
  ASSERT_TRUE(tray.sync_now->TrySend(Click{}));
  // The first click's fault was reported once in the rows above. A count of 2 shows that the fault
  // did not leave the sync marked as running or its queue without a reader.
  ASSERT_TRUE(
      testutil::WaitFor([&] { return testing::CountOf(h.crash.Errors(), "sync exploded") == 2; }));
  EXPECT_TRUE(h.StopRun().has_value());
}

TEST(ServiceHealth, DeliveryFailureSeries) {
  struct Case {
    const char* name;
    std::string outcomes;
    int messages;                // "daemon.dispatch_degraded" reports
    std::vector<bool> degraded;  // SetSyncDegraded calls
    std::optional<bool> reachable;
    uint32_t consecutive;
  };
  // The threshold is three failures in a row. In FFFFSFFF the third failure gives the first report
  // and degraded true, the fourth adds nothing, the success gives false and resets the count, and
  // the last three give the second report. That makes 2 reports, the calls true, false, true, and
  // a final count of 3.
  const Case cases[] = {
      {"NoOutcomeYet", "", 0, {}, std::nullopt, 0},
      {"TwoFailuresThenSuccess", "FFS", 0, {}, true, 0},
      {"FiveFailures", "FFFFF", 1, {true}, false, 5},
      {"RecoveryThenALaterSeries", "FFFFSFFF", 2, {true, false, true}, false, 3},
      // X: the stop sequence begins; its deliveries leave the tray's status.
      {"RecoveryDuringTheStopLeavesTheTray", "FFFXS", 1, {true}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Harness h;
    std::atomic<int> reauth_cleared{0};
    h.options.seams.clear_reauth_signal = [&] { ++reauth_cleared; };
    Service& s = h.Make();
    std::vector<bool> degraded;
    TrayHooks tray;
    tray.set_sync_degraded = [&](bool d) { degraded.push_back(d); };
    s.WithTray(tray);
    ServiceTestPeer peer = h.Peer();
    std::vector<std::optional<bool>> reachability;
    for (char o : c.outcomes) {
      if (o == 'F') {
        peer.RecordBFFFailure(503);
      } else if (o == 'X') {
        s.Shutdown();
      } else {
        peer.ClearBFFFailureCounter();
      }
      // Recorded after each step and not just at the end, so the test can see that one or two
      // failures don't yet change the reachable state.
      reachability.push_back(peer.health().Delivery().reachable);
    }
    const DeliveryHealth d = peer.health().Delivery();
    EXPECT_EQ(d.reachable, c.reachable);
    EXPECT_EQ(d.consecutive_failures, c.consecutive);
    EXPECT_EQ(degraded, c.degraded);
    // The signal is cleared on each success, even without a failure series before it and even when
    // the success comes after the stop has begun.
    EXPECT_EQ(reauth_cleared.load(), std::count(c.outcomes.begin(), c.outcomes.end(), 'S'));
    const auto events = h.crash.Events();
    ASSERT_EQ(static_cast<int>(events.size()), c.messages);
    for (const auto& e : events) {
      EXPECT_EQ(e.message, "daemon.dispatch_degraded count=3 status=503");
      EXPECT_EQ(e.level, platform::sentry::Level::kWarning);
      EXPECT_EQ(e.tags, (std::map<std::string, std::string>{{"event", "daemon.dispatch_degraded"},
                                                            {"bff_status_code", "503"}}));
    }
    if (c.outcomes == "FFS") {
      // Two failures stay below the threshold, so the service counts as reachable throughout. The
      // success then puts the last status code back to 0 and records its time.
      EXPECT_EQ(reachability, (std::vector<std::optional<bool>>{true, true, true}));
      EXPECT_EQ(d.last_status_code, 0);
      EXPECT_TRUE(d.last_success_at.has_value());
      EXPECT_FALSE(peer.LocalAPIState({}).last_dispatch_at == std::nullopt);
    }
    if (c.outcomes.empty()) {
      EXPECT_FALSE(peer.LocalAPIState({}).bff_reachable.has_value());
      EXPECT_FALSE(peer.LocalAPIState({}).last_dispatch_at.has_value());
    }
  }
}

TEST(ServiceHealth, AuthStatusFromTheServiceState) {
  for (const testing::AuthCase& c : testing::kAuthCases) {
    SCOPED_TRACE(c.name);
    testing::Harness h;
    // The service is built with the keychain off so that construction doesn't go to a credential
    // store. The case's own value is set afterwards through the live configuration, which also
    // shows that the status is worked out from current settings.
    h.settings.keychain = false;
    h.settings.account_id = c.account;
    Service& s = h.Make();
    h.cfg->Update([&](config::Settings& st) { st.keychain = c.keychain; });
    s.WithAuthPaused(c.paused);
    if (c.keychain_error)
      h.Peer().SetKeychainErr(base::Error("credstore: credential access denied"));
    EXPECT_EQ(h.Peer().AuthStatus(), c.want);
    // The local API must report the same status as the service itself, so a client never sees a
    // second opinion on the sign-in state.
    EXPECT_EQ(h.Peer().LocalAPIState({}).auth_status, c.want);
  }
}

TEST(WatchdogCheck, ThreeReplaceableOperations) {
  struct Case {
    const char* name;
    std::string target;
    // Three states are needed: registered, not registered, and a probe that could not tell. A
    // failed probe must not lead to a re-bootstrap, since the entry may well be there.
    std::optional<bool> registered;  // nullopt: the probe fails
    bool reconcile_ok;
    std::string account;
    const char* line;  // nullptr: nothing logged
    bool event;
  };
  const Case cases[] = {
      {"NoTargetEndsAtTheSecondStep", "", false, true, "acct", nullptr, false},
      {"ProbeFails", "svc", std::nullopt, true, "acct",
       "[daemon] warn: watchdog registration probe: no launcher", false},
      {"Registered", "svc", true, true, "acct", nullptr, false},
      {"ReBootstrapFails", "svc", false, false, "acct",
       "[daemon] warn: watchdog re-bootstrap: refused", false},
      {"ReBootstrapped", "svc", false, true, "acct",
       "[daemon] watchdog agent w-label was not registered — re-bootstrapped (ADR-151 D-5)", true},
      {"ReBootstrappedWithoutAccount", "svc", false, true, "",
       "[daemon] watchdog agent w-label was not registered — re-bootstrapped (ADR-151 D-5)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Harness h;
    h.settings.account_id = c.account;
    int probes = 0;
    h.options.watchdog.identity = [&] {
      install::ChannelIdentity id;
      id.watchdog_label = "w-label";
      id.watchdog_target = c.target;
      return id;
    };
    h.options.watchdog.probe = [&](const std::string& label) -> base::Result<bool> {
      ++probes;
      EXPECT_EQ(label, "w-label");
      if (!c.registered) return base::Fail(base::Error("no launcher"));
      return *c.registered;
    };
    h.options.watchdog.reconcile = [&](const std::string&,
                                       const std::string& target) -> base::Result<void> {
      EXPECT_EQ(target, c.target);
      if (!c.reconcile_ok) return base::Fail(base::Error("refused"));
      return {};
    };
    h.Make();
    // Started after construction, so startup lines can't disturb the check that a quiet case logs
    // nothing at all.
    base::LogCapture logs;
    h.Peer().CheckWatchdogRegistration(base::Context::Background());
    // Without a target there is nothing to register, so the check ends before it asks the system.
    EXPECT_EQ(probes, c.target.empty() ? 0 : 1);
    if (c.line) {
      EXPECT_TRUE(logs.Contains(c.line));
    } else {
      EXPECT_TRUE(logs.Messages().empty());
    }
    const auto sent = h.cloud.EventsOf("daemon.watchdog_rebootstrap");
    // Read without waiting, because the check has delivered its event by the time it returns.
    // Without an account the repair is still made and logged, but no event is sent.
    ASSERT_EQ(sent.size(), c.event ? 1u : 0u);
    if (c.event) {
      EXPECT_EQ(sent[0].payload.text, R"({"reason":"absent_at_heartbeat"})");
    }
  }
}

TEST(WatchdogCheck, OverlappingChecksSkip) {
  testing::Harness h;
  std::atomic<bool> release{false}, probing{false};
  h.options.watchdog.identity = [] {
    install::ChannelIdentity id;
    id.watchdog_label = "w";
    id.watchdog_target = "t";
    return id;
  };
  h.options.watchdog.probe = [&](const std::string&) -> base::Result<bool> {
    probing.store(true);
    while (!release.load()) std::this_thread::sleep_for(1ms);
    return true;
  };
  h.Make();
  base::LogCapture logs;
  std::thread first([&] { h.Peer().CheckWatchdogRegistration(base::Context::Background()); });
  ASSERT_TRUE(testutil::WaitFor([&] { return probing.load(); }));
  // Runs on the test's thread while the first check is stuck in its probe. It has to return
  // without probing, or it would wait for a release that comes only on the next line.
  h.Peer().CheckWatchdogRegistration(base::Context::Background());
  release.store(true);
  first.join();
  EXPECT_EQ(testing::CountOf(logs.Messages(),
                             "[daemon] watchdog registration check still running from an earlier "
                             "heartbeat; skipping this one"),
            1);
}

// This system's probe and re-bootstrap: the channel's autostart entry.
TEST(WatchdogCheck, TheAutostartEntryIsWrittenOnceAndABrokenOneWarnedOnce) {
  testutil::TempDir dir;
  // Points the user's configuration directory into the temporary one, so the real probe and repair
  // work on files of the test and leave the autostart entries of the machine alone.
  testutil::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "cfg").string());
  const std::filesystem::path entry = dir / "cfg" / "autostart" / "com.quivermoss.daemon.desktop";
  testing::Harness h;
  h.settings.account_id = "acct";
  h.Make();
  base::LogCapture logs;
  h.Peer().CheckWatchdogRegistration(base::Context::Background());
  EXPECT_THAT(testutil::ReadFile(entry), HasSubstr("X-GNOME-Autostart-enabled=true\n"));
  // The second check finds the entry written by the first, so both the log line and the event must
  // still stand at one.
  h.Peer().CheckWatchdogRegistration(base::Context::Background());  // registered now
  EXPECT_EQ(testing::CountOf(logs.Messages(),
                             "[daemon] watchdog agent com.quivermoss.watchdog was not registered "
                             "— re-bootstrapped (ADR-151 D-5)"),
            1);
  ASSERT_EQ(h.cloud.EventsOf("daemon.watchdog_rebootstrap").size(), 1u);

  std::filesystem::remove(entry);
  // A directory in the entry's place is neither registered nor simply absent. The probe fails, so
  // nothing is repaired, and the same warning from three checks is logged once.
  std::filesystem::create_directory(entry);
  for (int i = 0; i < 3; ++i) h.Peer().CheckWatchdogRegistration(base::Context::Background());
  EXPECT_EQ(testing::CountOf(logs.Messages(),
                             "[daemon] warn: watchdog registration probe: autostart entry \"" +
                                 entry.string() + "\" is not a regular file (a directory)"),
            1);
  // The check leaves what it does not recognise where it is: the directory survives, and no
  // further repair is reported.
  EXPECT_TRUE(std::filesystem::is_directory(entry));
  EXPECT_EQ(h.cloud.EventsOf("daemon.watchdog_rebootstrap").size(), 1u);
}

}  // namespace
}  // namespace qm::daemon
