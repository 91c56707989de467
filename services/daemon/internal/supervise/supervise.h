// Run supervision and shutdown: how the service task runs the service, what
// a failed run looks like, and how every stop names its reason and saves
// what it must.
//
//   auto drain = supervise::NewSvcDrain();
//   app->SetBeforeQuit(supervise::BuildBeforeQuitHook(
//       state_path, cancel, supervise::AwaitTrayQuitDrain(drain, supervise::kTrayQuitDrain)));
//   // on the service task, which calls drain->Finished() on every way out:
//   supervise::RunSvcWithQuit(root_ctx, drain->Wrap(run), supervise::DegradeHooksOf(*app),
//                             headless, [&] { app->Quit(); }, [&] { service->Shutdown(); });
//
// On the desktop the service gets at most three runs: after a failed run the
// tray shows the error and Try Again; the next run starts after the click and
// a pause of DefaultBackoff(i) (1 s, then 2 s); after the third failure the
// tray stays up alone. A headless process gets one run and exits 1 when it
// fails. Every stop logs "[daemon] stopped reason=<reason>[: <error>]" and
// leaves a crash-report breadcrumb.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/guard.h"
#include "pkg/platform/sentry.h"
#include "services/daemon/internal/daemonstate/daemonstate.h"
#include "services/daemon/internal/tray/app.h"

namespace qm::supervise {

// The shutdown reasons.
inline constexpr std::string_view kReasonSigterm = "sigterm";
inline constexpr std::string_view kReasonTrayQuit = "tray_quit";
inline constexpr std::string_view kReasonRunError = "run_error";
inline constexpr std::string_view kReasonAuthCap = "auth_cap";

inline constexpr int kRunAttempts = 3;
inline constexpr size_t kReasonErrorBytes = 200;
inline constexpr base::Duration kTrayQuitDrain = std::chrono::seconds(20);

// One run of the service.
using RunFunc = std::function<base::Result<void>(const base::Context&)>;

// What supervision does to the process and the crash reports; tests replace
// each. Empty members take the real operation.
struct Env {
  base::Clock* clock = &base::RealClock();
  // Ends the process with the code (ExitProcess). A test's returns.
  std::function<void(int)> exit{};
  // Adds a breadcrumb to the crash-report scope (platform::sentry).
  std::function<void(platform::sentry::Breadcrumb)> add_breadcrumb{};
  // Waits up to 2 s for pending crash reports (sentryhook::Flush).
  std::function<bool()> flush_crash_reports{};
  // Stops the launch agent at a tray quit (StopLaunchAgent).
  std::function<void()> stop_launch_agent{};
};

// What supervision drives in the tray. tray::App has each (DegradeHooksOf).
struct DegradeHooks {
  std::function<void()> quit{};
  std::function<void()> set_connected{};    // Tracking, Try Again hidden
  std::function<void()> set_run_error{};    // Error, Try Again shown
  std::function<void()> set_run_stopped{};  // Error, Try Again hidden
  tray::ClickQueue try_again{};             // null: never clicked
};
DegradeHooks DegradeHooksOf(tray::App& app);

// min(2^attempt s, 60 s); 0 for an attempt of 64 or more. attempt >= 0.
base::Duration DefaultBackoff(int attempt);

// text cut to at most max_bytes without splitting a UTF-8 sequence.
std::string TruncateUTF8(std::string_view text, size_t max_bytes);

// reason alone, or "<reason>: <error>" with the error's text scrubbed
// (sentryhook::Scrub) and then cut to 200 bytes.
std::string BuildReasonString(std::string_view reason, const std::optional<base::Error>& err);

// Logs "[daemon] stopped reason=<BuildReasonString>" and adds the breadcrumb
// "daemon.shutdown reason=<...>" (category "daemon.shutdown"; level "error"
// for run_error, else "info").
void LogShutdown(std::string_view reason, const std::optional<base::Error>& err,
                 const Env& env = {});

// Runs the service under supervision on the service task (see the file
// comment). ctx is the root stop. quit ends the tray. shutdown (may be
// empty) is the service's once-per-process stop: it runs whenever
// supervision ends on the desktop (after the root stop when the runs were
// exhausted, and then quit follows), so a quit always saves what the
// service holds.
void RunSvcWithQuit(const base::Context& ctx, const RunFunc& run, const DegradeHooks& hooks,
                    bool headless, const std::function<void()>& quit,
                    const std::function<void()>& shutdown = {}, const Env& env = {});

// Up to attempts runs, waiting for Try Again and then backoff(i) after
// failure i. A run that returns without error while ctx is live failed
// ("service run ended unexpectedly"). Returns no error when a run stopped
// cleanly or ctx ended, else the last run's error; a run after the first is
// announced with set_connected as it starts (a run that stopped cleanly,
// at the root stop, leaves the status alone).
base::Result<void> RunWithDegrade(const base::Context& ctx, const RunFunc& run,
                                  const DegradeHooks& hooks, int attempts,
                                  const std::function<base::Duration(int)>& backoff,
                                  base::Clock& clock = base::RealClock());

// Whether the service task has ended, for the tray's quit.
class SvcDrain {
 public:
  // run, marking the service as started first.
  RunFunc Wrap(RunFunc run);
  // The service task has ended (its exit action); once.
  void Finished();
  // true when the task has ended or never started run; false when limit
  // passed first.
  bool Await(base::Duration limit, base::Clock& clock = base::RealClock()) const;
  // true once the task has ended, whether or not it started run; false when
  // limit passed first.
  bool AwaitEnd(base::Duration limit, base::Clock& clock = base::RealClock()) const;

 private:
  std::atomic<bool> started_{false};
  // Ends when the service task has ended.
  const std::pair<base::Context, base::CancelFunc> done_ =
      base::WithCancel(base::Context::Background());
};
std::shared_ptr<SvcDrain> NewSvcDrain();

// Awaits the drain up to limit; a timeout logs "[tarnwick-daemon] warn: tray
// quit: service drain did not finish within 20s — ...".
std::function<void()> AwaitTrayQuitDrain(std::shared_ptr<SvcDrain> drain, base::Duration limit,
                                         base::Clock& clock = base::RealClock());

// The tray's before-quit hook: logs tray_quit, writes the quit marker,
// stops the launch agent, fires the root stop and runs await.
std::function<void()> BuildBeforeQuitHook(std::string state_path, base::CancelFunc cancel,
                                          std::function<void()> await, Env env = {});
// The tray's exit callback: fires the root stop.
std::function<void()> BuildSystrayOnQuitCallback(base::CancelFunc cancel);

// Sets user_quit in the state file from a fresh read (an undecodable file is
// replaced by a state holding only the marker); failures are logged.
void PersistUserQuit(const std::string& state_path);
// state with user_quit false; writes the file only when it was true.
daemonstate::State ClearUserQuitOnStartup(const std::string& state_path, daemonstate::State state);

// A console interrupt or terminate: logs sigterm and fires the root stop.
void HandleSignalShutdown(const base::CancelFunc& cancel, const Env& env = {});
// The signal task: waits for the first notification on signals (or ctx's
// end) and handles it; later ones are not read.
void RunSignalTask(const base::Context& ctx, const base::ChanPtr<int>& signals,
                   const base::CancelFunc& cancel, const base::ReportFunc& capture,
                   const Env& env = {});
// Runs body; a fault escaping it goes to capture (may be empty) and then on,
// ending the process as an unhandled fault.
void RecoverSignalHandler(const base::ReportFunc& capture, const std::function<void()>& body);

// A headless start-up sign-in failed: logs auth_cap and exits 1 (crash
// reports are not flushed).
void HeadlessAuthCapExit(const Env& env = {});
// Logs "[daemon] FATAL: keychain unavailable after retries — exiting" and
// exits 1.
void LogAndExitHeadlessKeychain(const Env& env = {});
// The headless end of a failed run: the keychain's line when the key could
// not be read (keychain::UnavailableAfterRetries), else "[daemon] FATAL:
// <error, scrubbed and cut> — exiting"; exits 1.
void LogAndExitHeadless(const base::Error& err, const Env& env = {});

// Nothing on this system: the autostart entry starts the daemon at login
// and does not keep it alive, so there is nothing to stop.
void StopLaunchAgent();

// Flushes standard output and error and ends the process with code, without
// running static destructors while other threads may still use them.
[[noreturn]] void ExitProcess(int code);

}  // namespace qm::supervise
