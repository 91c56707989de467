/*
 * Runs the service task under supervision and carries out each way the daemon stops.
 * RunSvcWithQuit chooses between one headless run, whose failure ends in exit code 1, and
 * RunWithDegrade, which starts a new desktop run after a click and a pause. Both use RunOnce, so
 * both judge a clean return alike. The root stop ties the parts together: the signal task and the
 * tray's quit hook cancel it, and the waits between runs and after the last failure end on it. A
 * SvcDrain shared with the quit hook lets the quit wait until the service task has ended.
 */
#include "services/daemon/internal/supervise/supervise.h"

#include <stdio.h>
#include <unistd.h>

#include "pkg/base/log.h"
#include "pkg/base/select.h"
#include "pkg/base/text.h"
#include "services/daemon/internal/keychain/keychain.h"
#include "services/daemon/internal/sentryhook/scrub.h"
#include "services/daemon/internal/sentryhook/sentryhook.h"

namespace qm::supervise {

namespace {

const base::Error kEndedUnexpectedly("service run ended unexpectedly");

void Exit(const Env& env, int code) {
  if (env.exit) {
    env.exit(code);
  } else {
    ExitProcess(code);
  }
}

// The error's text scrubbed, then cut: nothing cut from a secret survives.
std::string ScrubbedAndCut(const base::Error& err) {
  return TruncateUTF8(sentryhook::Scrub(err.message()), kReasonErrorBytes);
}

// One run; a clean return while the root stop has not fired is a failure.
base::Result<void> RunOnce(const base::Context& ctx, const RunFunc& run) {
  auto result = run(ctx);
  // Only a clean return is judged by ctx here; an error passes through unchanged even when the
  // stop has already fired, and the caller decides what it means.
  if (result && !ctx.Done()) return base::Fail(kEndedUnexpectedly);
  return result;
}

void Call(const std::function<void()>& fn) {
  if (fn) fn();
}

}  // namespace

DegradeHooks DegradeHooksOf(tray::App& app) {
  return {
      .quit = [&app] { app.Quit(); },
      .set_connected = [&app] { app.SetConnected(); },
      .set_run_error = [&app] { app.SetRunError(); },
      .set_run_stopped = [&app] { app.SetRunStopped(); },
      .try_again = app.TryAgainCh(),
  };
}

base::Duration DefaultBackoff(int attempt) {
  // Tested before the cap, which would otherwise turn 64 and up into 60 s. Zero tells
  // RunWithDegrade to start the next run with no pause.
  if (attempt >= 64) return base::Duration::zero();
  if (attempt >= 6) return std::chrono::seconds(60);  // 2^6 s is past the cap
  // Only attempts up to 5 get here, so the longest shift gives 1 << 5 = 32 s. A negative attempt
  // counts as 0 and gives 1 s, since shifting by a negative count is undefined.
  return std::chrono::seconds(int64_t{1} << std::max(attempt, 0));
}

std::string TruncateUTF8(std::string_view text, size_t max_bytes) {
  return base::CutUTF8(text, max_bytes);
}

std::string BuildReasonString(std::string_view reason, const std::optional<base::Error>& err) {
  if (!err) return std::string(reason);
  return fmt::format("{}: {}", reason, ScrubbedAndCut(*err));
}

void LogShutdown(std::string_view reason, const std::optional<base::Error>& err, const Env& env) {
  const std::string text = BuildReasonString(reason, err);
  base::Logf("[daemon] stopped reason={}", text);
  // The clock has no fallback, unlike the function members of env: it is dereferenced here, so it
  // must not be null.
  platform::sentry::Breadcrumb crumb{
      .category = "daemon.shutdown",
      .message = "daemon.shutdown reason=" + text,
      .level = reason == kReasonRunError ? "error" : "info",
      .timestamp = env.clock->Now(),
  };
  if (env.add_breadcrumb) {
    env.add_breadcrumb(std::move(crumb));
  } else {
    platform::sentry::AddBreadcrumb(std::move(crumb));
  }
}

void RunSvcWithQuit(const base::Context& ctx, const RunFunc& run, const DegradeHooks& hooks,
                    bool headless, const std::function<void()>& quit,
                    const std::function<void()>& shutdown, const Env& env) {
  if (headless) {
    auto result = RunOnce(ctx, run);
    if (result) {
      Call(quit);
      return;
    }
    LogShutdown(kReasonRunError, result.error(), env);
    // Has to come before the exit, because _exit runs no handlers that could still send the
    // report. The outcome is dropped since the process ends with 1 either way.
    static_cast<void>(env.flush_crash_reports ? env.flush_crash_reports() : sentryhook::Flush());
    LogAndExitHeadless(result.error(), env);
    // Reached when env.exit returns, as a test's does; without it the failed headless run would go
    // on into the desktop retries.
    return;
  }
  // A stop during a wait or a pause comes back as success, so it goes to shutdown and quit below
  // without a run_error line.
  auto result = RunWithDegrade(ctx, run, hooks, kRunAttempts, DefaultBackoff, *env.clock);
  if (result) {
    Call(shutdown);
    Call(quit);
    return;
  }
  LogShutdown(kReasonRunError, result.error(), env);
  base::Logf("[tarnwick-daemon] run: all retries exhausted \u2014 daemon in stopped state: {}",
             ScrubbedAndCut(result.error()));
  // The tray stays up alone; its quit fires the root stop and waits for this
  // task, which still saves what the service holds. A console stop fires it
  // too, and then nothing but this task would end the tray.
  ctx.Wait();
  Call(shutdown);
  Call(quit);
}

base::Result<void> RunWithDegrade(const base::Context& ctx, const RunFunc& run,
                                  const DegradeHooks& hooks, int attempts,
                                  const std::function<base::Duration(int)>& backoff,
                                  base::Clock& clock) {
  for (int i = 0; i < attempts; ++i) {
    // The error of the last run would otherwise stay up through a healthy one.
    if (i > 0) Call(hooks.set_connected);
    auto result = RunOnce(ctx, run);
    // A run ends cleanly only at the root stop: the status is no longer
    // "Tracking" then, so it is left as the run last set it.
    if (result) return {};
    // Checked before the wait, so the last failure offers no click that nothing would answer. With
    // 3 attempts this is i == 2.
    if (i == attempts - 1) {
      Call(hooks.set_run_stopped);
      return result;
    }
    Call(hooks.set_run_error);
    // The stop may have fired while the run was failing; that counts as a stop, and no click is
    // waited for.
    if (ctx.Done()) return {};

    bool stopped = false;
    // There is no time limit: the tray shows the error until a click or the stop arrives.
    base::Select()
        .Recv(hooks.try_again, [](std::optional<tray::Click>) {})
        .Done(ctx, [&] { stopped = true; })
        .Wait();
    if (stopped) return {};

    const base::Duration pause = backoff(i);
    if (pause <= base::Duration::zero()) continue;
    base::Timer timer = clock.NewTimer(pause);
    base::Select().Fired(timer, [](base::TimePoint) {}).Done(ctx, [&] { stopped = true; }).Wait();
    // When the stop wins, the timer is still pending on the clock and has to be taken off it.
    timer.Stop();
    if (stopped) return {};
  }
  return {};
}

// ---- Drain -------------------------------------------------------------------

RunFunc SvcDrain::Wrap(RunFunc run) {
  // The returned function keeps a bare this, so the drain must outlive it. The flag is set before
  // run is called, so a quit that comes during the run does wait for it.
  return [this, run = std::move(run)](const base::Context& ctx) {
    started_.store(true);
    return run(ctx);
  };
}

// The context serves as a lasting signal: a wait that begins after this call ends at once too.
void SvcDrain::Finished() { done_.second(); }

bool SvcDrain::Await(base::Duration limit, base::Clock& clock) const {
  // Before the wrapped run has been called this returns true without making a timer.
  return !started_.load() || AwaitEnd(limit, clock);
}

bool SvcDrain::AwaitEnd(base::Duration limit, base::Clock& clock) const {
  bool done = false;
  base::Timer timer = clock.NewTimer(limit);
  base::Select()
      .Done(done_.first, [&] { done = true; })
      .Fired(timer, [](base::TimePoint) {})
      .Wait();
  timer.Stop();
  return done;
}

std::shared_ptr<SvcDrain> NewSvcDrain() { return std::make_shared<SvcDrain>(); }

std::function<void()> AwaitTrayQuitDrain(std::shared_ptr<SvcDrain> drain, base::Duration limit,
                                         base::Clock& clock) {
  // The hook shares ownership of the drain but holds the clock by reference, so the clock must
  // outlive the hook.
  return [drain = std::move(drain), limit, &clock] {
    if (drain->Await(limit, clock)) return;
    base::Logf(
        "[tarnwick-daemon] warn: tray quit: service drain did not finish within {} \u2014 "
        "undelivered events may not have been persisted",
        base::FormatDuration(limit));
  };
}

// ---- Tray quit ---------------------------------------------------------------

std::function<void()> BuildBeforeQuitHook(std::string state_path, base::CancelFunc cancel,
                                          std::function<void()> await, Env env) {
  return [state_path = std::move(state_path), cancel = std::move(cancel), await = std::move(await),
          env = std::move(env)] {
    LogShutdown(kReasonTrayQuit, std::nullopt, env);
    // Written before the launch agent is stopped, so the marker is already in the file by then.
    PersistUserQuit(state_path);
    if (env.stop_launch_agent) {
      env.stop_launch_agent();
    } else {
      StopLaunchAgent();
    }
    // Has to come before await: a healthy run ends at the root stop, so waiting first would use up
    // the whole limit.
    cancel();
    Call(await);
  };
}

std::function<void()> BuildSystrayOnQuitCallback(base::CancelFunc cancel) {
  return [cancel = std::move(cancel)] { cancel(); };
}

void PersistUserQuit(const std::string& state_path) {
  auto updated = daemonstate::UpdateOrReplace(
      state_path, [](daemonstate::State& state) { state.user_quit = true; },
      [](const base::Error& e) {
        base::Logf("[tarnwick-daemon] warn: load daemon-state before quit-marker write: {}",
                   e.message());
      });
  // A failed write does not hold up the quit; the hook goes on to cancel and await.
  if (!updated) {
    base::Logf("[tarnwick-daemon] warn: persist user_quit marker: {}", updated.error().message());
  }
}

daemonstate::State ClearUserQuitOnStartup(const std::string& state_path, daemonstate::State state) {
  if (!state.user_quit) return state;
  state.user_quit = false;
  if (auto saved = daemonstate::Save(state_path, state); !saved) {
    base::Logf("[tarnwick-daemon] warn: clear user_quit on startup: {}", saved.error().message());
  }
  // The caller gets the cleared state even when the save failed, so start-up goes on and the file
  // may still hold the marker.
  return state;
}

// ---- Signals and exits ---------------------------------------------------------

void HandleSignalShutdown(const base::CancelFunc& cancel, const Env& env) {
  LogShutdown(kReasonSigterm, std::nullopt, env);
  cancel();
}

void RunSignalTask(const base::Context& ctx, const base::ChanPtr<int>& signals,
                   const base::CancelFunc& cancel, const base::ReportFunc& capture,
                   const Env& env) {
  RecoverSignalHandler(capture, [&] {
    // The received number is not looked at, so an interrupt and a terminate take the same path.
    // When ctx ends first, Recv gives nothing and cancel is not called.
    if (signals->Recv(ctx)) HandleSignalShutdown(cancel, env);
  });
}

void RecoverSignalHandler(const base::ReportFunc& capture, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    if (capture) capture(base::ErrorFromException(std::current_exception()));
    // A throw without an operand passes on the same exception object, so its type is kept.
    throw;
  }
}

void HeadlessAuthCapExit(const Env& env) {
  LogShutdown(kReasonAuthCap, std::nullopt, env);
  Exit(env, 1);
}

void LogAndExitHeadlessKeychain(const Env& env) {
  base::Log("[daemon] FATAL: keychain unavailable after retries \u2014 exiting");
  Exit(env, 1);
}

void LogAndExitHeadless(const base::Error& err, const Env& env) {
  // Decided by the detail attached to the error, not by its text: a message that merely mentions
  // the keychain gets the general line below.
  if (err.As<keychain::UnavailableAfterRetries>()) return LogAndExitHeadlessKeychain(env);
  base::Logf("[daemon] FATAL: {} \u2014 exiting", ScrubbedAndCut(err));
  Exit(env, 1);
}

void StopLaunchAgent() {}

void ExitProcess(int code) {
  // _exit does not flush the stdio buffers as exit does, so buffered output would be lost without
  // these two calls.
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}

}  // namespace qm::supervise
