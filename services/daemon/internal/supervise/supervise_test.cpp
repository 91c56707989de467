/*
 * Checks supervision, the drain, the quit marker and the exits without ending the process or
 * waiting out real pauses. Supervised runs RunSvcWithQuit on its own thread with a fake clock, and
 * its hooks, runs and Env members record into one list, so a test can compare the order of
 * everything that happened. The usual path is to start the task, wait for an event, click or
 * cancel, move the clock, and compare the list once "returned" is in it. Tests that move the clock
 * by hand first wait for the timer to exist, since time advanced earlier would not count towards
 * the pause.
 */
#include "services/daemon/internal/supervise/supervise.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "pkg/base/log.h"
#include "pkg/testutil/drive_clock.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/keychain/keychain.h"
#include "services/daemon/internal/tray/fake_backend.h"

namespace qm::supervise {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Counts messages that hold needle, not occurrences: each message adds 0 or 1.
int CountContaining(const base::LogCapture& logs, std::string_view needle) {
  int n = 0;
  for (const std::string& m : logs.Messages()) n += m.find(needle) != std::string::npos;
  return n;
}

TEST(DefaultBackoff, DoublesToSixtySecondsAndStopsAt64) {
  // The rows stand on both sides of each change: 5 is the last doubled value, 6 the first capped
  // one, 63 the last with a pause and 64 the first without.
  const std::pair<int, base::Duration> rows[] = {
      {0, 1s}, {1, 2s}, {5, 32s}, {6, 60s}, {40, 60s}, {63, 60s}, {64, 0s}, {1000, 0s},
  };
  for (auto [attempt, want] : rows) EXPECT_EQ(DefaultBackoff(attempt), want) << attempt;
}

// The limit applies to the error's text alone, not to the "run_error: " before it. 199 letters and
// a 2-byte character make 201 bytes, so the whole character goes and 199 remain; 198 and a 4-byte
// one make 202 and leave 198. In the last row 191 letters and the 10-byte marker make 201, so just
// the closing bracket is lost.
TEST(BuildReasonString, ScrubsThenCutsWithoutSplittingACharacter) {
  const std::string token = "Bearer eyJhbGciOi.tok3n";
  struct Row {
    std::string name;
    std::optional<base::Error> err;
    std::string want;
  } rows[] = {
      {"no error", std::nullopt, "run_error"},
      {"short error", base::Error("create poller: boom"), "run_error: create poller: boom"},
      {"bearer token", base::Error("refresh: Authorization: " + token),
       "run_error: refresh: Authorization: [REDACTED]"},
      {"exactly 200 bytes", base::Error(std::string(200, 'a')),
       "run_error: " + std::string(200, 'a')},
      {"a character across byte 200", base::Error(std::string(199, 'a') + "\u00e9tat"),
       "run_error: " + std::string(199, 'a')},
      {"a 4-byte character across byte 200", base::Error(std::string(198, 'a') + "\U0001F600"),
       "run_error: " + std::string(198, 'a')},
      // Cut after scrubbing: the marker is cut, no byte of the token is left.
      {"cut inside [REDACTED", base::Error(std::string(191, 'x') + token),
       "run_error: " + std::string(191, 'x') + "[REDACTED"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(BuildReasonString(kReasonRunError, row.err), row.want) << row.name;
  }
  // The text is 3 bytes long, and a cut at 2 would fall inside the second character, so only the
  // first is kept.
  EXPECT_EQ(TruncateUTF8("h\u00e9", 2), "h");
  EXPECT_EQ(TruncateUTF8("", 0), "");
}

TEST(LogShutdown, LineAndBreadcrumbForEachReason) {
  for (std::string_view reason :
       {kReasonSigterm, kReasonTrayQuit, kReasonRunError, kReasonAuthCap}) {
    // A new capture for each reason, so the exact match below sees one line and not those of
    // earlier reasons.
    base::LogCapture logs;
    std::vector<platform::sentry::Breadcrumb> crumbs;
    Env env{.add_breadcrumb = [&](platform::sentry::Breadcrumb c) { crumbs.push_back(c); }};
    const std::optional<base::Error> err =
        reason == kReasonRunError ? std::optional(base::Error("token Bearer abc")) : std::nullopt;
    LogShutdown(reason, err, env);
    const std::string text =
        reason == kReasonRunError ? "run_error: token [REDACTED]" : std::string(reason);
    EXPECT_THAT(logs.Messages(), ElementsAre("[daemon] stopped reason=" + text));
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0].category, "daemon.shutdown");
    EXPECT_EQ(crumbs[0].message, "daemon.shutdown reason=" + text);
    EXPECT_EQ(crumbs[0].level, reason == kReasonRunError ? "error" : "info");
  }
}

// Supervision on a fake clock, with recorded hooks and runs.
struct Supervised {
  // The hooks keep this, so the object must stay where it is while the task runs.
  Supervised() {
    hooks = {
        .quit = [this] { Record("quit"); },
        .set_connected = [this] { Record("connected"); },
        .set_run_error = [this] { Record("run error"); },
        .set_run_stopped = [this] { Record("run stopped"); },
        .try_again = try_again,
    };
    // This exit records and returns, so code after it still runs: a headless failure shows "exit
    // 1" and then "returned".
    env = {.clock = &clock,
           .exit = [this](int code) { Record(fmt::format("exit {}", code)); },
           .add_breadcrumb = [this](platform::sentry::Breadcrumb c) { Record("crumb " + c.level); },
           .flush_crash_reports =
               [this] {
                 Record("flush");
                 return true;
               }};
  }
  // Cancels before joining, so a task blocked in a run, a click wait or a pause can end even when
  // an assertion left the test early. Destroying a thread that is still joinable would terminate
  // the test program.
  ~Supervised() {
    cancel();
    if (task.joinable()) task.join();
  }

  // The task's thread adds events while the test's thread reads them, so both take mu.
  void Record(std::string what) {
    std::lock_guard lock(mu);
    events.push_back(std::move(what));
  }
  // Returns a copy, which the caller can search and compare without holding the lock.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  // count is the total since the start, not since the last call: ("run error", 2) waits for the
  // second failure.
  bool WaitForEvent(const std::string& what, size_t count = 1) {
    return testutil::WaitFor([&] {
      auto e = Events();
      return static_cast<size_t>(std::count(e.begin(), e.end(), what)) >= count;
    });
  }

  // Every run records its start time and fails with err, or waits for the
  // root stop when err is empty.
  void Start(bool headless, std::function<std::optional<base::Error>(int)> outcome) {
    task = std::thread([this, headless, outcome] {
      RunFunc run = [this, outcome](const base::Context& c) -> base::Result<void> {
        // Runs are numbered from 1, while the backoff counts failures from 0: run 2 starts after
        // DefaultBackoff(0).
        const int n = ++runs;
        Record(fmt::format("run {}", n));
        {
          std::lock_guard lock(mu);
          run_started_at.push_back(clock.SteadyNow());
        }
        if (auto err = outcome(n)) return base::Fail(*err);
        c.Wait();
        return {};
      };
      RunSvcWithQuit(
          ctx, run, hooks, headless, hooks.quit, [this] { Record("shutdown"); }, env);
      // Recorded last, so once a test has seen it the list no longer changes and can be compared
      // whole.
      Record("returned");
    });
  }

  base::FakeClock clock;
  // Room for one click, so TrySend succeeds even when the task has recorded "run error" but is not
  // yet waiting.
  tray::ClickQueue try_again = base::MakeChan<tray::Click>(1);
  // Declared before ctx and cancel, which are references into this pair.
  std::pair<base::Context, base::CancelFunc> root = base::WithCancel(base::Context::Background());
  base::Context& ctx = root.first;
  base::CancelFunc& cancel = root.second;
  DegradeHooks hooks;
  Env env;
  std::atomic<int> runs{0};
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<base::SteadyTime> run_started_at;
  std::thread task;
};

TEST(RunSvcWithQuit, ThreeDesktopFailuresLeaveTheTrayUpAlone) {
  base::LogCapture logs;
  Supervised s;
  // Holds a token to scrub and enough text to need cutting, so the log lines below show both
  // steps.
  const std::string long_error = "keychain: Bearer s3cr3t-token " + std::string(300, 'z');
  s.Start(false, [&](int) { return base::Error(long_error); });

  ASSERT_TRUE(s.WaitForEvent("run error"));
  // The fake clock stands still between Advance calls, so the pause can be compared exactly with
  // this time.
  const base::SteadyTime click1 = s.clock.SteadyNow();
  ASSERT_TRUE(s.try_again->TrySend({}));
  // The task makes its timer only after it has taken the click. Advancing before that would leave
  // the full second still to wait.
  ASSERT_TRUE(s.clock.WaitForTimers(1));
  // One millisecond short of the first pause: the second run must not have started yet.
  s.clock.Advance(999ms);
  EXPECT_EQ(s.runs.load(), 1);
  s.clock.Advance(1ms);
  ASSERT_TRUE(s.WaitForEvent("run error", 2));

  const base::SteadyTime click2 = s.clock.SteadyNow();
  ASSERT_TRUE(s.try_again->TrySend({}));
  ASSERT_TRUE(s.clock.WaitForTimers(1));
  // The second pause is DefaultBackoff(1) = 2 s, tested the same way at 1999 ms and then at 2000
  // ms.
  s.clock.Advance(1999ms);
  EXPECT_EQ(s.runs.load(), 2);
  s.clock.Advance(1ms);
  ASSERT_TRUE(s.WaitForEvent("run stopped"));
  // "run stopped" is recorded inside RunWithDegrade, before the breadcrumb and both log lines.
  // Waiting for the last of these lines makes the list and the log complete for the checks below.
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return logs.Contains("[tarnwick-daemon] run: all retries exhausted"); }));
  {
    std::lock_guard lock(s.mu);
    // Index 1 is the second run, the first one that follows a click.
    EXPECT_EQ(s.run_started_at[1] - click1, 1s);
    EXPECT_EQ(s.run_started_at[2] - click2, 2s);
  }

  // The error stays up: no quit, and the task waits for the root stop (a
  // console stop or the tray's quit), then saves and ends the tray.
  std::this_thread::sleep_for(5ms);
  // The short sleep before this gives a wrong early "shutdown" or "quit" time to show up in the
  // list.
  EXPECT_THAT(s.Events(), ElementsAre("run 1", "run error", "connected", "run 2", "run error",
                                      "connected", "run 3", "run stopped", "crumb error"));
  // The scrubbed start is 21 bytes long, "keychain: " with 10, the marker with 10 and a space, so
  // 179 of the 300 letters fit into the 200 bytes.
  const std::string cut =
      TruncateUTF8("keychain: [REDACTED] " + std::string(300, 'z'), kReasonErrorBytes);
  EXPECT_THAT(logs.Messages(),
              ElementsAre("[daemon] stopped reason=run_error: " + cut,
                          "[tarnwick-daemon] run: all retries exhausted \u2014 daemon in stopped "
                          "state: " +
                              cut));
  EXPECT_FALSE(logs.Contains("s3cr3t"));

  // Stands for either kind of stop. Only now may "shutdown" and "quit" follow, in that order.
  s.cancel();
  ASSERT_TRUE(s.WaitForEvent("returned"));
  EXPECT_THAT(s.Events(),
              ElementsAre("run 1", "run error", "connected", "run 2", "run error", "connected",
                          "run 3", "run stopped", "crumb error", "shutdown", "quit", "returned"));
}

TEST(RunSvcWithQuit, StopWhileWaitingOrPausingEndsWithoutAnotherRun) {
  // The two rounds stop the task in each of its waits between runs: the one for the click and the
  // one for the timer.
  for (bool pausing : {false, true}) {
    SCOPED_TRACE(pausing ? "pausing" : "waiting for Try Again");
    Supervised s;
    s.Start(false, [](int) { return base::Error("boom"); });
    ASSERT_TRUE(s.WaitForEvent("run error"));
    if (pausing) {
      ASSERT_TRUE(s.try_again->TrySend({}));
      // A pending timer shows that the click was taken and the task is past the first wait.
      ASSERT_TRUE(s.clock.WaitForTimers(1));
    }
    s.cancel();
    ASSERT_TRUE(s.WaitForEvent("returned"));
    // There is no "connected", as no second run began, and no "crumb error", as a stop between
    // runs is not reported as a failure.
    EXPECT_THAT(s.Events(), ElementsAre("run 1", "run error", "shutdown", "quit", "returned"));
    // In the pausing round the timer had not fired, so this holds only because RunWithDegrade
    // stops it.
    EXPECT_EQ(s.clock.PendingTimers(), 0u);
  }
}

TEST(RunSvcWithQuit, StoppedRunQuitsTheTray) {
  Supervised s;
  // An empty outcome makes the run wait for the root stop, as a healthy service does.
  s.Start(false, [](int) { return std::nullopt; });
  ASSERT_TRUE(s.WaitForEvent("run 1"));
  s.cancel();
  ASSERT_TRUE(s.WaitForEvent("returned"));
  EXPECT_THAT(s.Events(), ElementsAre("run 1", "shutdown", "quit", "returned"))
      << "the stop does not claim to be tracking";
}

TEST(RunSvcWithQuit, UnexpectedCleanReturnIsAFailure) {
  base::LogCapture logs;
  Supervised s;
  std::atomic<bool> clean_once{true};
  RunFunc run = [&](const base::Context& c) -> base::Result<void> {
    s.Record("run");
    // exchange gives back the old value: true for the first run, which returns at once, and false
    // for the second, which waits.
    if (clean_once.exchange(false)) return {};  // returned with the root stop live
    c.Wait();
    return {};
  };
  s.task = std::thread([&] {
    // Passes an empty shutdown, which is skipped; the expected events therefore have "quit" with
    // no "shutdown" before it.
    RunSvcWithQuit(s.ctx, run, s.hooks, false, s.hooks.quit, nullptr, s.env);
    s.Record("returned");
  });
  ASSERT_TRUE(s.WaitForEvent("run error"));
  ASSERT_TRUE(s.try_again->TrySend({}));
  // The second run starts only after a pause of 1 s on the fake clock, so time has to move while
  // this waits. The exact length is not checked here.
  testutil::DriveClock(s.clock, [&] { return s.WaitForEvent("run", 2); });
  s.cancel();
  ASSERT_TRUE(s.WaitForEvent("returned"));
  EXPECT_THAT(s.Events(), ElementsAre("run", "run error", "connected", "run", "quit", "returned"));

  // Headless: one run, and it failed.
  base::LogCapture headless_logs;
  Supervised h;
  h.task = std::thread([&] {
    RunSvcWithQuit(
        h.ctx, [](const base::Context&) { return base::Result<void>(); }, h.hooks, true,
        h.hooks.quit, nullptr, h.env);
  });
  // The stop line is logged before the exit is called, so it is already captured when this event
  // shows.
  ASSERT_TRUE(h.WaitForEvent("exit 1"));
  EXPECT_TRUE(
      headless_logs.Contains("[daemon] stopped reason=run_error: service run ended unexpectedly"));
}

// The fatal line names what failed: the keychain only for a key that could
// not be read, the failed step for anything else.
TEST(RunSvcWithQuit, HeadlessFailureFlushesAndExitsOne) {
  struct Row {
    std::string name;
    base::Error err;
    std::string reason, fatal;
  };
  // In the first row the stop reason keeps the cause, "denied", while the fatal line is the fixed
  // keychain text. The third row has nearly the same message but no UnavailableAfterRetries
  // detail, so its fatal line repeats the message.
  const Row rows[] = {
      {"the keychain",
       base::WrapWithDetail(base::Error("denied"), "keychain unavailable after retries",
                            keychain::UnavailableAfterRetries{}),
       "keychain unavailable after retries: denied",
       "[daemon] FATAL: keychain unavailable after retries \u2014 exiting"},
      {"the game log",
       base::Error("create poller: initialize position: open file: open /g/Player.log: "
                   "Permission denied"),
       "create poller: initialize position: open file: open /g/Player.log: Permission denied",
       "[daemon] FATAL: create poller: initialize position: open file: open /g/Player.log: "
       "Permission denied \u2014 exiting"},
      {"a text naming the keychain is not a keychain failure",
       base::Error("keychain unavailable after retries: from elsewhere"),
       "keychain unavailable after retries: from elsewhere",
       "[daemon] FATAL: keychain unavailable after retries: from elsewhere \u2014 exiting"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    base::LogCapture logs;
    Supervised s;
    s.Start(true, [&](int) { return r.err; });
    ASSERT_TRUE(s.WaitForEvent("returned"));
    // The flush has to stand between the breadcrumb and the exit. A headless failure calls neither
    // shutdown nor quit.
    EXPECT_THAT(s.Events(), ElementsAre("run 1", "crumb error", "flush", "exit 1", "returned"));
    EXPECT_THAT(logs.Messages(),
                ElementsAre("[daemon] stopped reason=run_error: " + r.reason, r.fatal));
  }

  Supervised ok;
  ok.Start(true, [](int) { return std::nullopt; });
  ASSERT_TRUE(ok.WaitForEvent("run 1"));
  ok.cancel();
  ASSERT_TRUE(ok.WaitForEvent("returned"));
  // Start passes a shutdown here too, but the headless path does not call it, so only "quit" is
  // recorded.
  EXPECT_THAT(ok.Events(), ElementsAre("run 1", "quit", "returned"));
}

TEST(RunSvcWithQuit, RetriedHealthyRunShowsTracking) {
  // This test drives a real tray::App over a fake backend, so it also covers the hooks that
  // DegradeHooksOf builds.
  auto fake = std::make_shared<tray::FakeBackend>();
  base::FakeClock clock;
  auto app = tray::NewWithLabel("https://app.test", "v1", "Quivermoss", nullptr, nullptr,
                                {.backend = fake, .clock = &clock});
  // The tray's loop needs its own thread: the service task runs on another, and this one clicks
  // and checks.
  std::jthread loop([&] { app->Run(nullptr); });
  ASSERT_TRUE(fake->WaitReady());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> runs{0};
  std::atomic<bool> second_running{false};
  std::thread task([&, ctx = ctx] {
    RunSvcWithQuit(
        ctx,
        [&](const base::Context& c) -> base::Result<void> {
          // Only the first run fails; the second stays up until the root stop, so the status can
          // be read while it is healthy.
          if (++runs == 1) return base::Fail(base::Error("first run failed"));
          second_running = true;
          c.Wait();
          return {};
        },
        DegradeHooksOf(*app), false, [&] { app->Quit(); }, nullptr, {.clock = &clock});
  });
  constexpr tray::ItemId kTryAgainItem = 11;
  // The status and Try Again are two separate menu changes.
  ASSERT_TRUE(testutil::WaitFor([&] {
    return app->CurrentStatus() == tray::StatusError && fake->Item(kTryAgainItem).visible;
  }));
  // Clicked through the backend, so the click has to travel through the app to the channel that
  // supervision waits on.
  ASSERT_TRUE(fake->Click(kTryAgainItem));
  testutil::DriveClock(clock,
                       [&] { return testutil::WaitFor([&] { return second_running.load(); }); });
  // Menu changes reach the backend on its own thread.
  EXPECT_TRUE(testutil::WaitFor([&] {
    return app->CurrentStatus() == tray::StatusTracking &&
           fake->Item(4).title == "\u25CF Tracking" && !fake->Item(kTryAgainItem).visible;
  }));
  // The stop ends the second run, and supervision then calls Quit. Nothing else in this test quits
  // the app, so the last join returns only if that happened.
  cancel();
  task.join();
  loop.join();  // supervision quit the tray
}

TEST(SvcDrain, AwaitNotStartedFinishedAndTimedOut) {
  base::FakeClock clock;
  {
    auto drain = NewSvcDrain();
    EXPECT_TRUE(drain->Await(20s, clock));  // never started: at once
    // No timer was made, so the answer came from the started flag and not from a wait that ended
    // early.
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
  {
    auto drain = NewSvcDrain();
    auto run = drain->Wrap([](const base::Context&) { return base::Result<void>(); });
    // Calling the wrapped run marks the drain as started, so from here on Await depends on
    // Finished.
    ASSERT_TRUE(run(base::Context::Background()).has_value());
    drain->Finished();
    // The task ended before this call, and the clock is not moved: the end signal must still hold
    // for a late waiter.
    EXPECT_TRUE(drain->Await(20s, clock));
  }
  {
    base::LogCapture logs;
    auto drain = NewSvcDrain();
    auto run = drain->Wrap([](const base::Context&) { return base::Result<void>(); });
    ASSERT_TRUE(run(base::Context::Background()).has_value());
    auto await = AwaitTrayQuitDrain(drain, kTrayQuitDrain, clock);
    // The hook blocks its caller, so it runs on another thread while this one moves the clock.
    auto waited = std::async(std::launch::async, await);
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(19999ms);
    // The clock stands 1 ms short of the 20 s limit. The 5 ms are real time, in which a wait that
    // ended too early would show.
    EXPECT_EQ(waited.wait_for(5ms), std::future_status::timeout);
    clock.Advance(1ms);
    // Waits for the hook to return, so its warning is in the log before the check.
    waited.get();
    EXPECT_THAT(logs.Messages(),
                ElementsAre("[tarnwick-daemon] warn: tray quit: service drain did not finish "
                            "within 20s \u2014 undelivered events may not have been persisted"));
  }
}

// What the process waits for after the tray's loop ended: the task itself,
// also while it is still in the sign-in gate, but not for ever.
TEST(SvcDrain, AwaitEndWaitsForTheTaskStartedOrNot) {
  base::FakeClock clock;
  {
    auto drain = NewSvcDrain();
    // Nothing was wrapped or run here. Await would return true at once, while AwaitEnd has to
    // wait.
    auto waited = std::async(std::launch::async, [&] { return drain->AwaitEnd(20s, clock); });
    ASSERT_TRUE(clock.WaitForTimers(1));
    // Called only after the timer exists, so the wait is known to have begun and is ended by this
    // signal.
    drain->Finished();
    EXPECT_TRUE(waited.get());
  }
  {
    auto drain = NewSvcDrain();
    auto waited = std::async(std::launch::async, [&] { return drain->AwaitEnd(20s, clock); });
    ASSERT_TRUE(clock.WaitForTimers(1));
    // Moves the clock by exactly the limit: the timer fires at 20 s, not after it.
    clock.Advance(20s);
    EXPECT_FALSE(waited.get());
  }
}

TEST(QuitMarker, PersistKeepsOtherFieldsAndReplacesAnUndecodableFile) {
  testutil::TempDir dir;
  const std::string path = (dir / "daemon-state.json").string();
  {
    base::LogCapture logs;
    testutil::WriteFile(path, "{not json");
    PersistUserQuit(path);
    auto state = daemonstate::Load(path);
    ASSERT_TRUE(state.has_value());
    daemonstate::State want;
    want.user_quit = true;
    // Compared with a default state plus the marker, so nothing from the broken file may be
    // carried over.
    EXPECT_EQ(*state, want);
    // Looks for the start of the message only, since the decoder's own text follows it.
    EXPECT_EQ(CountContaining(logs,
                              "[tarnwick-daemon] warn: load daemon-state before "
                              "quit-marker write: daemonstate: decode"),
              1);
  }
  {
    base::LogCapture logs;
    // Fills several other fields, so a write that saved the marker alone would fail the
    // comparison.
    daemonstate::State before{
        .auth_paused = true,
        .auth_attempts = 2,
        .last_known_mastery = daemonstate::MasterySnapshot{3, 90, "basic", 40},
        .user_quit = false};
    ASSERT_TRUE(daemonstate::Save(path, before).has_value());
    PersistUserQuit(path);
    before.user_quit = true;
    EXPECT_EQ(daemonstate::Load(path).value(), before);
    // The file was readable and the save worked, so neither warning may appear.
    EXPECT_TRUE(logs.Messages().empty());
  }
}

TEST(QuitMarker, ClearedAtStartOnlyWhenSet) {
  testutil::TempDir dir;
  const std::string path = (dir / "daemon-state.json").string();
  daemonstate::State set;
  set.auth_attempts = 1;
  set.user_quit = true;
  daemonstate::State cleared = ClearUserQuitOnStartup(path, set);
  EXPECT_FALSE(cleared.user_quit);
  EXPECT_EQ(cleared.auth_attempts, 1);
  // Reads the file back to show that the cleared state was saved and not just returned.
  EXPECT_EQ(daemonstate::Load(path).value(), cleared);

  // Takes away the file from the first half, so that finding it later would prove a write.
  std::filesystem::remove(path);
  daemonstate::State unset;
  unset.auth_attempts = 4;
  EXPECT_EQ(ClearUserQuitOnStartup(path, unset).auth_attempts, 4);
  EXPECT_FALSE(std::filesystem::exists(path));  // nothing written
}

TEST(BeforeQuitHook, LogsWritesTheMarkerStopsAndWaitsInOrder) {
  testutil::TempDir dir;
  const std::string path = (dir / "daemon-state.json").string();
  base::LogCapture logs;
  std::vector<std::string> order;
  Env env{.add_breadcrumb = [&](platform::sentry::Breadcrumb c) { order.push_back(c.message); },
          .stop_launch_agent =
              [&] {
                // Reads the file at the moment the agent is stopped. A marker written later would
                // give the plain "agent" entry and fail the order check.
                auto state = daemonstate::Load(path);
                order.push_back(state && state->user_quit ? "agent (marker written)" : "agent");
              }};
  auto hook = BuildBeforeQuitHook(
      path, [&] { order.push_back("cancel"); }, [&] { order.push_back("await"); }, env);
  hook();
  // The breadcrumb comes first, so the reason is on record before any other step, and "cancel"
  // comes before "await", which relies on the stop.
  EXPECT_THAT(order, ElementsAre("daemon.shutdown reason=tray_quit", "agent (marker written)",
                                 "cancel", "await"));
  EXPECT_THAT(logs.Messages(), ElementsAre("[daemon] stopped reason=tray_quit"));

  int cancels = 0;
  BuildSystrayOnQuitCallback([&] { ++cancels; })();
  EXPECT_EQ(cancels, 1);
}

TEST(Signals, FirstInterruptStopsAndASecondChangesNothing) {
  base::LogCapture logs;
  auto signals = base::MakeChan<int>(1);
  auto [root, cancel_root] = base::WithCancel(base::Context::Background());
  int cancels = 0;
  const base::CancelFunc cancel = [&, cancel_root = cancel_root] {
    ++cancels;
    cancel_root();
  };
  std::thread task([&] {
    // The context given here never ends, so the task can return only by handling a signal.
    RunSignalTask(base::Context::Background(), signals, cancel, nullptr,
                  {.add_breadcrumb = [](platform::sentry::Breadcrumb) {}});
  });
  ASSERT_TRUE(signals->TrySend(2));
  // Returning after one signal shows that the task does not loop; it also makes cancels readable
  // without a lock.
  task.join();
  // The first signal was taken out of the channel, so this one fits into its single place and
  // stays there.
  ASSERT_TRUE(signals->TrySend(15));  // nobody reads it
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(root.Done());
  EXPECT_THAT(logs.Messages(), ElementsAre("[daemon] stopped reason=sigterm"));
}

TEST(Signals, FaultInTheSignalTaskIsCapturedAndGoesOn) {
  std::vector<std::string> captured;
  // Expects the original type, which shows that the fault is passed on itself and not wrapped in
  // an error.
  EXPECT_THROW(RecoverSignalHandler([&](const base::Error& e) { captured.push_back(e.message()); },
                                    [] { throw std::runtime_error("signal task broke"); }),
               std::runtime_error);
  EXPECT_THAT(captured, ElementsAre("signal task broke"));
  RecoverSignalHandler(nullptr, [] {});  // no fault: nothing
}

TEST(HeadlessExits, AuthCapLogsTheReasonAndExitsWithoutFlushing) {
  base::LogCapture logs;
  std::vector<std::string> events;
  Env env{.exit = [&](int code) { events.push_back(fmt::format("exit {}", code)); },
          .add_breadcrumb = [&](platform::sentry::Breadcrumb c) { events.push_back(c.level); },
          .flush_crash_reports =
              [&] {
                events.push_back("flush");
                return true;
              }};
  HeadlessAuthCapExit(env);
  // "flush" would be in this list if the exit waited for crash reports. The level is "info", since
  // only run_error counts as an error.
  EXPECT_THAT(events, ElementsAre("info", "exit 1"));
  EXPECT_THAT(logs.Messages(), ElementsAre("[daemon] stopped reason=auth_cap"));
}

}  // namespace
}  // namespace qm::supervise
