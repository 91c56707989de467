// The sign-in gate: whether the user must sign in through the browser, at
// start-up and again before the service first runs. It runs the sign-in,
// counts failed attempts in daemon-state.json, pauses automatic sign-in at
// the cap, publishes the sign-in status to the pre-run /health, and keeps
// the service from starting while sign-in is needed or paused, waiting for
// the tray's Retry Setup. A headless process never waits: the caller ends
// it with exit code 1 so that whatever supervises it starts it again.
//
//   cmd::Gate gate{cfg, *store, state, state_path, cmd::ReadAuthAttemptCap(), health, deps};
//   if (cmd::RunStartupGate(gate) == cmd::StartupOutcome::kHeadlessExit) ...exit 1
//   ... later, on the service task:
//   switch (cmd::RunRetrySetupGate(gate, hooks, root_ctx)) { ... }
//
// The start-up half runs on the main thread before other tasks exist, the
// Retry Setup half only on the service task: the state record has one user
// at a time.
#pragma once

#include <functional>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "services/daemon/internal/config/config.h"
#include "services/daemon/internal/credstore/credstore.h"
#include "services/daemon/internal/daemon/pre_run_health.h"
#include "services/daemon/internal/daemon/service.h"
#include "services/daemon/internal/daemonstate/daemonstate.h"

namespace qm::cmd {

inline constexpr int kDefaultAuthAttemptCap = 3;
inline constexpr base::Duration kStartupProbeTimeout = std::chrono::seconds(10);

// BRACKFEN_DAEMON_MAX_AUTH_ATTEMPTS (earlier name TARNWICK_...): a whole
// number of at least 1, else kDefaultAuthAttemptCap.
int ReadAuthAttemptCap();

struct GateDeps {
  // One browser sign-in with its registration (RunPKCEAuth).
  std::function<base::Result<void>()> sign_in;
  // Whether the cloud API takes the key: false for 401 and 403; an
  // unreachable cloud answers true (ProbeTokenLiveness).
  std::function<base::Result<bool>(const base::Context& ctx, const std::string& cloud_api_url,
                                   const std::string& key)>
      probe;
  // Opens the setup page on Retry Setup.
  std::function<base::Result<void>(const std::string& url)> open_browser;
  std::string setup_url;
  base::Clock* clock = nullptr;  // RealClock() when null
};

struct Gate {
  config::Config& cfg;
  credstore::Store& store;
  daemonstate::State& state;
  std::string state_path;
  int cap = kDefaultAuthAttemptCap;
  const daemon::PreRunHealth* health = nullptr;  // none: publications skipped
  GateDeps deps;
  // The process's stop: it ends the start-up half's probe and sign-in
  // (give deps.sign_in the same), which then count no failed attempt.
  base::Context stop = base::Context::Background();
};

enum class StartupOutcome { kContinue, kHeadlessExit };

// The start-up half: the stored-key probe (10 s; a rejected key starts a
// sign-in), the first-run sign-in unless paused, the count and the pause,
// the publications. kHeadlessExit after a failed sign-in of a headless
// process (the state saved first); kContinue once stop has ended, the
// caller then stops.
StartupOutcome RunStartupGate(Gate& gate);

// What the Retry Setup half drives besides the gate's own records.
struct RetryHooks {
  std::function<void(bool)> set_setup_required;  // the tray's setup-required state
  daemon::ClickQueue retry_setup;                // the tray's Retry Setup clicks
  std::function<void(bool)> set_service_paused;  // the service's paused flag
};

enum class RetryOutcome { kStartService, kStopped, kHeadlessExit };

// The Retry Setup half: loops while the cloud address is set. kStartService
// once sign-in is neither needed nor paused, or when the credential store
// cannot be read (the service's own retry takes over); kStopped when stop
// ends while waiting for a click; kHeadlessExit when a headless process
// would wait (after its line is logged).
RetryOutcome RunRetrySetupGate(Gate& gate, const RetryHooks& hooks, const base::Context& stop);

}  // namespace qm::cmd
