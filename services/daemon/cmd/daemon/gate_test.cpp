// The sign-in gate with fakes of the store, the sign-in and the probe: the
// attempt cap, the start-up half's probe and first-run sign-in, the pause,
// the status on the pre-run /health, and the Retry Setup half's loop.
#include "services/daemon/cmd/daemon/gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/base/log.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/cmd/daemon/test_fakes.h"

namespace qm::cmd {
namespace {

using testing::HealthAuthStatus;
using testing::MemoryStore;
using namespace std::chrono_literals;

// Pins the fallback to 3: unset, empty, zero, negative and non-numeric text give it, and so does
// "2x", so trailing characters spoil the whole value rather than yielding 2. When both names are
// set the current one wins: "4" with "5" gives 4.
TEST(AuthAttemptCap, FromTheEnvironment) {
  struct Case {
    // nullptr means the variable is unset, which is a different case from "", set but empty.
    const char* current;
    const char* earlier;
    int want;
  };
  const Case cases[] = {
      {nullptr, nullptr, 3}, {"", nullptr, 3},   {"0", nullptr, 3}, {"-2", nullptr, 3},
      {"abc", nullptr, 3},   {"2x", nullptr, 3}, {"1", nullptr, 1}, {"7", nullptr, 7},
      {nullptr, "5", 5},     {"4", "5", 4},
  };
  for (const Case& c : cases) {
    auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    // Both names are pinned in each case, null ones too, so a value inherited from the machine
    // running the tests cannot decide the result.
    testutil::ScopedEnv a("BRACKFEN_DAEMON_MAX_AUTH_ATTEMPTS", opt(c.current));
    testutil::ScopedEnv b("TARNWICK_DAEMON_MAX_AUTH_ATTEMPTS", opt(c.earlier));
    EXPECT_EQ(ReadAuthAttemptCap(), c.want)
        << (c.current ? c.current : "unset") << " / " << (c.earlier ? c.earlier : "unset");
  }
}

// Holds what a Gate refers to and fakes its dependencies. The Gate from Make() refers to cfg,
// store, state and health here, and the lambdas capture this, so the harness must stay in place
// and outlive it. cap and deps are copied by Make() and must be set before it; sign_in_error and
// probe_answer are read at call time.
struct GateHarness {
  explicit GateHarness(bool keychain = true) {
    config::Settings s;
    // The Retry Setup half loops only while a cloud address is set, so it cannot be left empty.
    // The .invalid domain is reserved and never resolves.
    s.cloud_api_url = "http://cloud.invalid/api/v1";
    s.keychain = keychain;
    cfg = config::Config(s);
    // Port 0 takes whichever port is free; Published() finds it again through BoundPort(). The
    // server is handed "setup_required" to start with, so seeing that status does not by itself
    // show that the gate has published.
    auto started = daemon::StartPreRunHealth(0, "v1", "live-x", "setup_required");
    EXPECT_TRUE(started.has_value());
    health = std::move(*started);
    deps.sign_in = [this] {
      // Counted before the error check, so failed sign-ins are included in sign_ins.
      ++sign_ins;
      if (sign_in_error) return base::Result<void>(base::Fail(*sign_in_error));
      store.Put("key-new");
      cfg.Update([](config::Settings& s) { s.account_id = "acct"; });
      return base::Result<void>();
    };
    deps.probe = [this](const base::Context&, const std::string&, const std::string& key) {
      probed_keys.push_back(key);
      return probe_answer;
    };
    deps.open_browser = [this](const std::string& url) {
      opened.push_back(url);
      return base::Result<void>();
    };
    deps.setup_url = "http://web.invalid/setup";
  }
  ~GateHarness() { static_cast<void>(health.srv->Stop()); }
  Gate Make() {
    return Gate{cfg, store, state, (dir / "daemon-state.json").string(), cap, &health, deps};
  }
  std::string Published() { return HealthAuthStatus(health.srv->BoundPort()); }
  // Reads the record back from disk instead of looking at state, so an assertion on it proves the
  // gate saved. ASSERT_TRUE cannot be used in a function that returns a value, hence EXPECT_TRUE
  // and a default record when loading fails.
  daemonstate::State Saved() {
    auto loaded = daemonstate::Load((dir / "daemon-state.json").string());
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *loaded : daemonstate::State{};
  }

  testutil::TempDir dir;
  // Cleared so that a headless setting in the surrounding environment cannot change the outcome. A
  // test that wants headless declares its own ScopedEnv after the harness; declared before, it
  // would be overridden by this one.
  testutil::ScopedEnv headless{"BRACKFEN_DAEMON_HEADLESS", std::nullopt};
  config::Config cfg;
  MemoryStore store;
  daemonstate::State state;
  int cap = 3;
  daemon::PreRunHealth health;
  GateDeps deps;
  // Atomic because a Retry Setup test polls it while the gate increments it on another thread. The
  // plain vectors below have no such protection and are read only once that thread is joined.
  std::atomic<int> sign_ins{0};
  std::optional<base::Error> sign_in_error;
  base::Result<bool> probe_answer = true;
  std::vector<std::string> probed_keys;
  std::vector<std::string> opened;
};

TEST(StartupGate, FirstRunSignsInAndResetsTheCount) {
  GateHarness h;
  // Starts at 2 so that the 0 read back comes from the reset after a successful sign-in and not
  // from a fresh record.
  h.state.auth_attempts = 2;
  base::LogCapture log;
  auto gate = h.Make();
  EXPECT_EQ(RunStartupGate(gate), StartupOutcome::kContinue);
  EXPECT_EQ(h.sign_ins, 1);
  EXPECT_TRUE(h.probed_keys.empty());
  EXPECT_EQ(h.Saved().auth_attempts, 0);
  EXPECT_EQ(h.Published(), "authenticated");
  EXPECT_TRUE(
      log.Contains("[tarnwick-daemon] first-run: no API key detected — starting PKCE auth "
                   "flow"));
}

// A stop while the start-up half signs in or probes ends it: the sign-in
// it cut is no failed attempt, and a headless process is not sent to exit 1.
TEST(StartupGate, AStopDuringTheStartIsNoFailedAttempt) {
  for (const bool probe : {false, true}) {
    SCOPED_TRACE(probe ? "the stored key's probe" : "the first-run sign-in");
    GateHarness h;
    testutil::ScopedEnv headless("BRACKFEN_DAEMON_HEADLESS", "1");
    auto [stop, cancel] = base::WithCancel(base::Context::Background());
    // A stored key leads the gate to the probe; with the store left empty it goes to the first-run
    // sign-in instead.
    if (probe) {
      h.store.Put("key-old");
      h.deps.probe = [&](const base::Context& ctx, const std::string&, const std::string&) {
        // Cancelling inside the fake makes the stop arrive in mid-call. The next line dereferences
        // ctx.Err(), so it relies on the gate passing the probe a context that ends with
        // gate.stop.
        cancel();
        return base::Result<bool>(base::Fail(*ctx.Err()));
      };
    } else {
      h.deps.sign_in = [&] {
        cancel();
        return base::Result<void>(base::Fail(base::Error("pkce flow: context canceled")));
      };
    }
    base::LogCapture log;
    auto gate = h.Make();
    // Make() leaves stop at its default, which never ends, so it has to be set before the gate
    // runs.
    gate.stop = stop;
    EXPECT_EQ(RunStartupGate(gate), StartupOutcome::kContinue);
    EXPECT_EQ(h.state.auth_attempts, 0);
    // No file at all, which is stronger than a count of 0: the cut attempt must not cause a save.
    EXPECT_FALSE(std::filesystem::exists(h.dir / "daemon-state.json"));
    EXPECT_TRUE(log.StderrLines().empty());
    EXPECT_FALSE(log.Contains("transport error"));
  }
}

TEST(StartupGate, FailuresCountTowardTheCap) {
  struct Case {
    const char* name;
    int cap;
    int attempts_before;
    bool want_paused;
  };
  // The count is compared after the failure is added: 0+1 is below 3, 2+1 reaches it, and 5+1=6
  // still pauses, so the test is "at least the cap", not equality.
  const Case cases[] = {
      {"below the cap", 3, 0, false},
      {"reaching the cap", 3, 2, true},
      {"past the cap (a count above it)", 3, 5, true},
      {"a cap of 1 pauses at once", 1, 0, true},
  };
  for (const Case& c : cases) {
    GateHarness h;
    h.cap = c.cap;
    h.state.auth_attempts = c.attempts_before;
    h.sign_in_error = base::Error("x");
    base::LogCapture log;
    auto gate = h.Make();
    EXPECT_EQ(RunStartupGate(gate), StartupOutcome::kContinue) << c.name;
    EXPECT_EQ(log.StderrLines(), std::vector<std::string>{"auth error: x"}) << c.name;
    const auto saved = h.Saved();
    EXPECT_EQ(saved.auth_attempts, c.attempts_before + 1) << c.name;
    EXPECT_EQ(saved.auth_paused, c.want_paused) << c.name;
    const std::string cap_line =
        fmt::format("[tarnwick-daemon] auth attempt cap reached ({}/{}) — setting auth_paused=true",
                    c.attempts_before + 1, c.cap);
    EXPECT_EQ(log.Contains(cap_line), c.want_paused) << c.name;
    EXPECT_TRUE(log.Contains(
        "[tarnwick-daemon] first-run: PKCE failed — will surface retry option in tray"))
        << c.name;
    EXPECT_EQ(h.Published(), c.want_paused ? "auth_paused" : "setup_required") << c.name;
  }
}

TEST(StartupGate, HeadlessEndsAtTheFirstFailureAfterSaving) {
  GateHarness h;
  testutil::ScopedEnv headless("BRACKFEN_DAEMON_HEADLESS", "1");
  h.sign_in_error = base::Error("x");
  auto gate = h.Make();
  EXPECT_EQ(RunStartupGate(gate), StartupOutcome::kHeadlessExit);
  // The process is about to end, so only the saved count carries over to the next start. With 1 of
  // 3 used it is not paused, and that start may try again.
  EXPECT_EQ(h.Saved().auth_attempts, 1);
  EXPECT_FALSE(h.Saved().auth_paused);
}

TEST(StartupGate, PausedMakesNoAttemptAndNoProbe) {
  GateHarness h;
  // A key is present, so the empty probed_keys below shows that the pause is honoured before the
  // probe and not merely before the sign-in.
  h.store.Put("key-old");
  h.state.auth_paused = true;
  base::LogCapture log;
  auto gate = h.Make();
  EXPECT_EQ(RunStartupGate(gate), StartupOutcome::kContinue);
  EXPECT_EQ(h.sign_ins, 0);
  EXPECT_TRUE(h.probed_keys.empty());
  EXPECT_EQ(h.Published(), "auth_paused");
  EXPECT_TRUE(log.Contains(
      "[tarnwick-daemon] auth_paused=true — skipping PKCE on startup, awaiting user retry"));
}

TEST(StartupGate, StoredKeyProbe) {
  struct Case {
    const char* name;
    // Three answers matter: true is a live key, false a rejected one, and an error means the cloud
    // gave no verdict. The error case must behave like a live key, without a sign-in.
    base::Result<bool> answer;
    bool sign_in_fails;
    int want_sign_ins;
    const char* want_line;
    const char* want_status;
  };
  const Case cases[] = {
      {"live", true, false, 0,
       "[tarnwick-daemon] startup probe: key is live — proceeding with stored identity",
       "authenticated"},
      {"transport error", base::Fail(base::Error("boom")), false, 0,
       "[tarnwick-daemon] startup probe: transport error (BFF unreachable?) — skipping re-auth: "
       "boom",
       "authenticated"},
      {"rejected, then a new sign-in", false, false, 1,
       "[tarnwick-daemon] startup probe: re-auth succeeded — fresh identity written to "
       "daemon.json",
       "authenticated"},
      {"rejected, and the sign-in fails below the cap", false, true, 1,
       "[tarnwick-daemon] startup probe: PKCE re-auth failed: x", "setup_required"},
  };
  for (const Case& c : cases) {
    GateHarness h;
    h.store.Put("key-old");
    h.cfg.Update([](config::Settings& s) { s.account_id = "acct"; });
    h.probe_answer = c.answer;
    if (c.sign_in_fails) h.sign_in_error = base::Error("x");
    base::LogCapture log;
    auto gate = h.Make();
    EXPECT_EQ(RunStartupGate(gate), StartupOutcome::kContinue) << c.name;
    // Exactly one probe, of the old key: the key a new sign-in stores is not probed again.
    EXPECT_EQ(h.probed_keys, std::vector<std::string>{"key-old"}) << c.name;
    EXPECT_EQ(h.sign_ins, c.want_sign_ins) << c.name;
    EXPECT_TRUE(log.Contains(c.want_line)) << c.name;
    EXPECT_EQ(h.Published(), c.want_status) << c.name;
    if (c.sign_in_fails) {
      EXPECT_EQ(h.store.Key(), "key-old") << c.name;  // the service starts with it
      EXPECT_EQ(h.Saved().auth_attempts, 1) << c.name;
    }
  }
}

TEST(StartupGate, NoProbeOutsideTheCredentialStoreOrOnAReadError) {
  {
    GateHarness h(/*keychain=*/false);
    // The key sits in the config, outside the credential store. It counts as a key, so no
    // first-run sign-in starts, yet it is not probed.
    h.cfg.Update([](config::Settings& s) { s.api_key = "plain"; });
    auto gate = h.Make();
    RunStartupGate(gate);
    EXPECT_TRUE(h.probed_keys.empty());
    EXPECT_EQ(h.sign_ins, 0);
  }
  {
    GateHarness h;
    // A failed read is not the same as no key: treating it as a first run would open a browser
    // sign-in for a user who may already have a key.
    h.store.FailGets(credstore::ErrCredentialAccessDenied);
    base::LogCapture log;
    auto gate = h.Make();
    RunStartupGate(gate);
    EXPECT_TRUE(h.probed_keys.empty());
    EXPECT_EQ(h.sign_ins, 0);
    EXPECT_EQ(h.Published(), "keychain_error");
    EXPECT_TRUE(
        log.Contains("[tarnwick-daemon] warn: credential read error at startup: "
                     "credstore: credential access denied — skipping PKCE, entering "
                     "degraded state"));
  }
}

struct RetryTray {
  // Room for one click lets a test queue it before the gate is running to receive it.
  daemon::ClickQueue retry_setup = base::MakeChan<daemon::Click>(1);
  std::vector<bool> setup_required;
  std::vector<bool> service_paused;
  RetryHooks Hooks() {
    return {[this](bool on) { setup_required.push_back(on); }, retry_setup,
            [this](bool on) { service_paused.push_back(on); }};
  }
};

TEST(RetrySetupGate, NothingNeededStartsTheService) {
  GateHarness h;
  h.store.Put("key");
  RetryTray tray;
  auto gate = h.Make();
  // No click is queued and this context never ends, so returning at all shows that the gate did
  // not wait.
  EXPECT_EQ(RunRetrySetupGate(gate, tray.Hooks(), base::Context::Background()),
            RetryOutcome::kStartService);
  EXPECT_TRUE(tray.setup_required.empty());
}

// Starts paused at 3 of 3. Without the reset the failure would make it 4 and pause again; with it
// the count goes 3, 0, 1, and the gate returns to waiting.
TEST(RetrySetupGate, ClickResetsTheCountBeforeTheAttempt) {
  GateHarness h;
  h.state.auth_paused = true;
  h.state.auth_attempts = 3;
  h.sign_in_error = base::Error("x");
  RetryTray tray;
  auto gate = h.Make();
  auto [stop, cancel] = base::WithCancel(base::Context::Background());
  base::LogCapture log;
  ASSERT_TRUE(tray.retry_setup->TrySend({}));
  // Runs on its own thread because after the failed attempt the gate waits for a second click that
  // never comes; only cancel() ends it, so cancel() must precede join().
  std::thread gate_task(
      [&] { EXPECT_EQ(RunRetrySetupGate(gate, tray.Hooks(), stop), RetryOutcome::kStopped); });
  // Both conditions are needed: the server started out with "setup_required", so the status alone
  // could match before any sign-in was tried.
  ASSERT_TRUE(
      testutil::WaitFor([&] { return h.sign_ins == 1 && h.Published() == "setup_required"; }));
  cancel();
  gate_task.join();
  // Reset to 0 before the attempt, then one failure: 1, below the cap.
  EXPECT_EQ(h.Saved().auth_attempts, 1);
  EXPECT_FALSE(h.Saved().auth_paused);
  EXPECT_EQ(h.opened, std::vector<std::string>{"http://web.invalid/setup"});
  EXPECT_EQ(tray.service_paused, std::vector<bool>{false});
  // One true for each round of the loop: the first wait, then the wait after the failed attempt.
  EXPECT_EQ(tray.setup_required, (std::vector<bool>{true, true}));
  EXPECT_TRUE(log.Contains("[tarnwick-daemon] retry setup: PKCE failed: x — incrementing counter"));
}

TEST(RetrySetupGate, CapOfOnePausesTheServiceAgain) {
  GateHarness h;
  h.cap = 1;
  h.sign_in_error = base::Error("x");
  RetryTray tray;
  auto gate = h.Make();
  auto [stop, cancel] = base::WithCancel(base::Context::Background());
  base::LogCapture log;
  ASSERT_TRUE(tray.retry_setup->TrySend({}));
  std::thread gate_task([&] { RunRetrySetupGate(gate, tray.Hooks(), stop); });
  // This status can be waited for alone, since neither the server's starting status nor the fresh
  // state is paused.
  ASSERT_TRUE(testutil::WaitFor([&] { return h.Published() == "auth_paused"; }));
  cancel();
  gate_task.join();
  // The click lifts the pause, then the single failure reaches 1 of 1 and sets it again.
  EXPECT_EQ(tray.service_paused, (std::vector<bool>{false, true}));
  EXPECT_TRUE(log.Contains(
      "[tarnwick-daemon] auth attempt cap reached (1/1) after retry — setting auth_paused=true"));
}

TEST(RetrySetupGate, SuccessClearsSetupRequiredAndStarts) {
  GateHarness h;
  RetryTray tray;
  auto gate = h.Make();
  ASSERT_TRUE(tray.retry_setup->TrySend({}));
  base::LogCapture log;
  // Called directly, without a thread: a successful sign-in has to end the loop by itself, as
  // nothing else here would.
  EXPECT_EQ(RunRetrySetupGate(gate, tray.Hooks(), base::Context::Background()),
            RetryOutcome::kStartService);
  EXPECT_EQ(tray.setup_required, (std::vector<bool>{true, false}));
  EXPECT_EQ(h.Published(), "authenticated");
  EXPECT_TRUE(
      log.Contains("[tarnwick-daemon] retry setup: auth complete — starting daemon service"));
}

TEST(RetrySetupGate, ReadErrorStartsTheServiceAndHeadlessExits) {
  {
    GateHarness h;
    h.store.FailGets(credstore::ErrCredentialAccessDenied);
    RetryTray tray;
    auto gate = h.Make();
    EXPECT_EQ(RunRetrySetupGate(gate, tray.Hooks(), base::Context::Background()),
              RetryOutcome::kStartService);
  }
  {
    GateHarness h;
    testutil::ScopedEnv headless("BRACKFEN_DAEMON_HEADLESS", "1");
    h.state.auth_paused = true;
    // With a key stored, the pause alone is what keeps the service from starting.
    h.store.Put("key");
    RetryTray tray;
    auto gate = h.Make();
    base::LogCapture log;
    EXPECT_EQ(RunRetrySetupGate(gate, tray.Hooks(), base::Context::Background()),
              RetryOutcome::kHeadlessExit);
    // The paused status is published even though the gate gives up instead of waiting.
    EXPECT_EQ(h.Published(), "auth_paused");
    EXPECT_TRUE(
        log.Contains("[tarnwick-daemon] PKCE auth failed or paused (headless) — exiting so "
                     "supervisor can respawn"));
  }
}

}  // namespace
}  // namespace qm::cmd
