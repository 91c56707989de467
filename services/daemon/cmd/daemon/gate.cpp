/*
 * Decides whether the daemon needs a sign-in at startup and, later, whether its service may start.
 * The startup half asks the configuration for a verdict, tries a stored key against the cloud API,
 * and runs at most one sign-in. The retry half loops, one sign-in per request, until a key is in
 * place, the stop fires or a headless run has to exit. Both work on the same Gate: its attempt
 * counter and pause flag are changed in memory first, then saved, and the health status is
 * published from them.
 */
#include "services/daemon/cmd/daemon/gate.h"

#include <charconv>

#include "pkg/base/log.h"

namespace qm::cmd {

namespace {

inline constexpr base::Duration kCredentialReadTimeout = std::chrono::seconds(10);

bool Headless() {
  return config::EnvWithFallback("BRACKFEN_DAEMON_HEADLESS", "TARNWICK_DAEMON_HEADLESS") == "1";
}

base::Clock& ClockOf(const Gate& g) { return g.deps.clock ? *g.deps.clock : base::RealClock(); }

// The timeout hangs on the background context, not on the stop, so a shutdown does not turn into a
// credential read error.
base::Result<std::string> ReadKey(const Gate& g) {
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), kCredentialReadTimeout, ClockOf(g));
  auto key = g.store.Get(ctx);
  cancel();
  return key;
}

// Three outcomes: true, false, or an error when the need cannot be judged. Callers test for the
// error before they read the value.
base::Result<bool> NeedsSignIn(const Gate& g) {
  return g.cfg.NeedsFirstRunAuth([&] { return ReadKey(g); });
}

std::optional<base::Error> ErrorOf(const base::Result<bool>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// One failed sign-in: counted, and the pause set at the cap with the line
// "<prefix>auth attempt cap reached (n/cap)<suffix> — setting auth_paused=true".
void CountFailure(Gate& g, std::string_view prefix, std::string_view suffix) {
  // With a cap of 3, the third failure raises the count from 2 to 3 and sets the pause. The >=
  // also pauses when the count already stands above the cap.
  ++g.state.auth_attempts;
  if (g.state.auth_attempts >= g.cap) {
    g.state.auth_paused = true;
    base::Logf("[tarnwick-daemon] {}auth attempt cap reached ({}/{}){} — setting auth_paused=true",
               prefix, g.state.auth_attempts, g.cap, suffix);
  }
}

// Changes memory only; callers follow it with SaveState to put the cleared counter on disk.
void Reset(Gate& g) {
  g.state.auth_attempts = 0;
  g.state.auth_paused = false;
}

// Saves the state; a failure logs "<warning>: <cause>".
void SaveState(const Gate& g, std::string_view warning) {
  if (auto saved = daemonstate::Save(g.state_path, g.state); !saved) {
    base::Logf("[tarnwick-daemon] warn: {}: {}", warning, saved.error().message());
  }
}

// Step 3 of the start-up half. True when a stored key was refused and no
// new sign-in replaced it.
bool ProbeStoredKey(Gate& g, bool& headless_exit) {
  auto key = ReadKey(g);
  if (!key || key->empty()) return false;
  auto [ctx, cancel] = base::WithTimeout(g.stop, kStartupProbeTimeout, ClockOf(g));
  auto alive = g.deps.probe(ctx, g.cfg.Get().cloud_api_url, *key);
  cancel();
  // Checked before the result, because the probe runs under the stop's context and a shutdown
  // could otherwise be logged as a transport error.
  if (g.stop.Err()) return false;
  // A transport error says nothing about the key, so it is kept and no attempt is counted.
  if (!alive) {
    base::Logf(
        "[tarnwick-daemon] startup probe: transport error (BFF unreachable?) — skipping re-auth: "
        "{}",
        alive.error().message());
    return false;
  }
  if (*alive) {
    base::Log("[tarnwick-daemon] startup probe: key is live — proceeding with stored identity");
    return false;
  }
  base::Log(
      "[tarnwick-daemon] startup probe: stored key rejected by BFF (401/403) — treating as "
      "NeedsRegistration, starting PKCE");
  if (auto signed_in = g.deps.sign_in(); !signed_in) {
    // A sign-in that fails while the daemon is stopping does not count towards the cap.
    if (g.stop.Err()) return false;
    base::Logf("[tarnwick-daemon] startup probe: PKCE re-auth failed: {}",
               signed_in.error().message());
    CountFailure(g, "startup probe: ", "");
    SaveState(g, "could not persist daemon-state.json after probe reauth");
    headless_exit = Headless();
    return true;
  }
  base::Log(
      "[tarnwick-daemon] startup probe: re-auth succeeded — fresh identity written to "
      "daemon.json");
  Reset(g);
  SaveState(g, "could not persist daemon-state.json after probe reauth success");
  return false;
}

}  // namespace

int ReadAuthAttemptCap() {
  const std::string text = config::EnvWithFallback("BRACKFEN_DAEMON_MAX_AUTH_ATTEMPTS",
                                                   "TARNWICK_DAEMON_MAX_AUTH_ATTEMPTS");
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be a number of at least 1: "5x" stops before the end, "0" and "-2" fall
  // below 1, and a value too large for int sets ec. Each gives the default.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1) {
    return kDefaultAuthAttemptCap;
  }
  return n;
}

StartupOutcome RunStartupGate(Gate& g) {
  auto needs = NeedsSignIn(g);
  if (!needs) {
    base::Logf(
        "[tarnwick-daemon] warn: credential read error at startup: {} — skipping PKCE, entering "
        "degraded state",
        needs.error().message());
  }
  // Published before the probe and sign-in, which can take a while, so the health status already
  // reflects the first verdict.
  daemon::PublishAuth(g.health, g.cfg, ErrorOf(needs), g.state.auth_paused);

  bool key_refused = false;
  const config::Settings settings = g.cfg.Get();
  // The probe needs a keychain key believed good and an address to try it on. A set pause rules it
  // out, since a refused key would start a sign-in.
  if (settings.keychain && !g.state.auth_paused && needs && !*needs &&
      !settings.cloud_api_url.empty()) {
    bool headless_exit = false;
    key_refused = ProbeStoredKey(g, headless_exit);
    if (headless_exit) return StartupOutcome::kHeadlessExit;
  }
  if (g.stop.Err()) return StartupOutcome::kContinue;

  // Asked again because the probe may have signed in. If its sign-in failed and reached the cap,
  // the pause is now set and the branch below starts no second one.
  needs = NeedsSignIn(g);
  if (g.state.auth_paused) {
    base::Log("[tarnwick-daemon] auth_paused=true — skipping PKCE on startup, awaiting user retry");
  } else if (needs && *needs && !g.cfg.Get().cloud_api_url.empty()) {
    base::Log("[tarnwick-daemon] first-run: no API key detected — starting PKCE auth flow");
    if (auto signed_in = g.deps.sign_in(); !signed_in) {
      if (g.stop.Err()) return StartupOutcome::kContinue;
      base::PrintStderr("auth error: " + signed_in.error().message());
      CountFailure(g, "", "");
      // Saved before the headless exit, so the failed attempt is not lost with the process.
      SaveState(g, "could not persist daemon-state.json");
      if (Headless()) return StartupOutcome::kHeadlessExit;
      base::Log("[tarnwick-daemon] first-run: PKCE failed — will surface retry option in tray");
    } else {
      Reset(g);
      SaveState(g, "could not persist daemon-state.json");
    }
  }
  // A key the cloud API refused is not "authenticated", whatever the
  // configuration still says about it.
  if (key_refused && needs && !g.state.auth_paused) {
    daemon::PublishStatus(g.health, "setup_required");
  } else {
    // A refused key with the pause set also comes here, so the pause is what gets published.
    daemon::PublishAuth(g.health, g.cfg, ErrorOf(needs), g.state.auth_paused);
  }
  return StartupOutcome::kContinue;
}

// Without a cloud API address there is nothing to sign in to, and the service starts at once.
RetryOutcome RunRetrySetupGate(Gate& g, const RetryHooks& hooks, const base::Context& stop) {
  auto set_paused = [&](bool paused) {
    if (hooks.set_service_paused) hooks.set_service_paused(paused);
  };
  while (!g.cfg.Get().cloud_api_url.empty()) {
    auto needs = NeedsSignIn(g);
    if (!needs) {
      base::Logf("[tarnwick-daemon] credential access error in retry loop: {} — exiting PKCE loop",
                 needs.error().message());
      return RetryOutcome::kStartService;
    }
    // A pause holds the service back even when a key is present; only a retry request clears it.
    if (!*needs && !g.state.auth_paused) return RetryOutcome::kStartService;

    if (hooks.set_setup_required) hooks.set_setup_required(true);
    daemon::PublishAuth(g.health, g.cfg, std::nullopt, g.state.auth_paused);
    if (Headless()) {
      base::Log(
          "[tarnwick-daemon] PKCE auth failed or paused (headless) — exiting so supervisor can "
          "respawn");
      return RetryOutcome::kHeadlessExit;
    }
    // With no source of retry requests, nothing but the stop can end the wait.
    if (!hooks.retry_setup) {
      stop.Wait();
      return RetryOutcome::kStopped;
    }
    if (!hooks.retry_setup->Recv(stop)) return RetryOutcome::kStopped;

    base::Log(
        "[tarnwick-daemon] retry setup: user requested re-auth — resetting attempt counter and "
        "opening setup page");
    // Each request starts from zero, so one failure below leaves the count at 1: with a cap of 3
    // the pause stays off, with a cap of 1 it is set again.
    Reset(g);
    SaveState(g, "could not persist daemon-state.json on retry");
    set_paused(false);
    daemon::PublishAuth(g.health, g.cfg, std::nullopt, false);
    if (g.deps.open_browser) {
      if (auto opened = g.deps.open_browser(g.deps.setup_url); !opened) {
        base::Logf("[tarnwick-daemon] retry setup: could not open browser: {}",
                   opened.error().message());
      }
    }
    if (auto signed_in = g.deps.sign_in(); !signed_in) {
      base::Logf("[tarnwick-daemon] retry setup: PKCE failed: {} — incrementing counter",
                 signed_in.error().message());
      CountFailure(g, "", " after retry");
      if (g.state.auth_paused) set_paused(true);
      SaveState(g, "could not persist daemon-state.json");
      daemon::PublishAuth(g.health, g.cfg, std::nullopt, g.state.auth_paused);
      // Back to the top, which exits when headless or waits for the next request; a failure is not
      // retried by itself.
      continue;
    }
    Reset(g);
    SaveState(g, "could not persist daemon-state.json on success");
    set_paused(false);
    daemon::PublishAuth(g.health, g.cfg, std::nullopt, false);
    if (hooks.set_setup_required) hooks.set_setup_required(false);
    // No return here: the loop condition and the verdict at the top are checked again before the
    // service starts.
    base::Log("[tarnwick-daemon] retry setup: auth complete — starting daemon service");
  }
  return RetryOutcome::kStartService;
}

}  // namespace qm::cmd
