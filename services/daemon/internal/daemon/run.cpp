// Run: the start steps, the one loop, the idle mode and the stop.
#include <fmt/format.h>

#include <utility>

#include "pkg/base/log.h"
#include "pkg/base/path.h"
#include "pkg/base/select.h"
#include "pkg/base/task.h"
#include "pkg/base/text.h"
#include "services/daemon/internal/daemon/service.h"
#include "services/daemon/internal/keychain/keychain.h"
#include "services/daemon/internal/logreader/location.h"
#include "services/daemon/internal/recovery/recovery.h"
#include "services/daemon/internal/updatecheck/updatecheck.h"

namespace qm::daemon {
namespace {

// Returned as it is when the poller ended without reporting an error; otherwise its message wraps
// the last error reported.
const base::Error ErrPollerStopped("log poller stopped unexpectedly");

// Free tree blocks kept for the lines the poller queues undecoded, as much as
// a poller scan keeps for its own.
constexpr size_t kEntryArenaKeepBytes = 256 << 10;

// Stops the run's local API server when the run returns, whichever way. The
// actions' context ends first: the server's stop waits for the web app's
// actions, which end with it.
struct StopServerOnReturn {
  base::CancelFunc end_actions;
  std::shared_ptr<localapi::Server> server;
  ~StopServerOnReturn() {
    // Null until BuildLocalAPI has returned. The guard exists before the server does, so a throw
    // while building leaves nothing to stop.
    if (!server) return;
    end_actions();
    if (auto stopped = server->Stop(); !stopped) {
      base::Logf("[daemon] warn: local API server stop: {}", stopped.error().message());
    }
  }
};

// Ends the poller task when the run returns: its context first, then the join.
struct PollerTask {
  base::CancelFunc cancel;
  std::jthread thread;
  // Runs twice on the usual way out: MainLoop calls it before the final saves, then the destructor
  // does. The second call finds the thread no longer joinable. The cancel has to precede the join,
  // which would otherwise wait for a poller that was not told to end.
  void Stop() {
    if (cancel) cancel();
    if (thread.joinable()) thread.join();
  }
  ~PollerTask() { Stop(); }
};

// Runs step under a fresh background context limited to d on clock: the
// stop's time limits do not come from the ended run context.
template <class Step>
void Bounded(base::Clock& clock, base::Duration d, Step step) {
  // The step runs on the calling thread and is not interrupted at d: it must watch the context it
  // is given. The cancel after it releases the timeout when the step ends early.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d, clock);
  step(ctx);
  cancel();
}

}  // namespace

// Blocks until the run ends. A stop, whether in idle mode or in the main loop, goes through
// Shutdown and returns success. Errors come from the credential, the log path, making the poller,
// or a poller that ended by itself, and those ways out do not call Shutdown.
base::Result<void> Service::Run(const base::Context& root) {
  // 1. Credential.
  if (auto recorded = GetKeychainErr()) {
    // Uses root, as the run's own context does not exist yet. Without a retry hook the recorded
    // error stands as the result. The detail added on failure marks it by type as well as by
    // message.
    base::Result<void> retried = seams_.retry_keychain ? seams_.retry_keychain(root)
                                                       : base::Result<void>(base::Fail(*recorded));
    if (!retried) {
      return base::Fail(base::WrapWithDetail(retried.error(), "keychain unavailable after retries",
                                             keychain::UnavailableAfterRetries{}));
    }
  }
  // Everything this run starts ends with it.
  auto [ctx, end_run] = base::WithCancel(root);
  // Declared before the other run steps, so it fires after MainLoop has returned and its guards
  // have stopped the server and the poller. It also covers the early error returns, where the
  // tasks from StartRunTasks may still be running.
  struct EndRun {
    base::CancelFunc& end;
    ~EndRun() { end(); }
  } end_on_return{end_run};

  // Comes before the log path search because that can idle for a long time: the update check and
  // handshake should not wait until Arena is found.
  StartRunTasks(ctx);

  // 6. Log path.
  auto path = FindLogPath(ctx);
  // Three outcomes: an error, an empty optional for a stop while idle, or a path. Below, the first
  // star opens the result and the second the optional.
  if (!path) return base::Fail(path.error());
  if (!*path) return {};  // cancelled while idle: the service has stopped
  const std::string log_path = **path;

  // 7. Log copies.
  PreserveLog(log_path);

  // 8. Poller.
  const config::Settings settings = cfg_.Get();
  // Filled from one reading of the settings, so a later change to the interval or to file events
  // does not reach this run's poller.
  logreader::PollerConfig poller_config;
  poller_config.path = log_path;
  poller_config.interval = std::chrono::nanoseconds(settings.poll_interval);
  poller_config.clock = &clock_;
  poller_config.buffer_size = 100;
  poller_config.use_file_events = settings.use_fs_notify;
  poller_config.enable_metrics = false;
  poller_config.read_from_start = true;
  // Handlers do not see what these two rules leave out. Code that starts to read another GRE line
  // or member needs the rule changed too, or it will find the data absent. The replay test in
  // routing_fixture_test.cpp compares events with and without them.
  poller_config.line_skip = &UnkeptGRELine;
  poller_config.line_prune = &UnreadGREMembers();
  // Decoded here, as each is taken: the queue holds lines, not trees.
  poller_config.defer_decode = true;
  return MainLoop(ctx, poller_config);
}

// Starts the one-off work and returns without waiting for it. A hook that is not set skips its
// step. The tasks hold their own copy of ctx, so they see the end of the run.
void Service::StartRunTasks(const base::Context& ctx) {
  // 2. Update loop hand-off.
  const bool handed_off =
      seams_.hand_off_pre_auth_update_check && seams_.hand_off_pre_auth_update_check();
  // After a hand-off the update check is already taken care of, and starting one here would double
  // it. Without a hand-off, or without that hook, this run starts its own.
  if (!handed_off && seams_.run_update_check) {
    // false marks a check the daemon starts by itself; a click in the tray passes true.
    StartShortTask("update-check", "", [this, ctx] { seams_.run_update_check(ctx, false); });
  }
  // 3. Handshake.
  if (seams_.run_handshake) {
    StartShortTask("handshake", "", [this, ctx] { seams_.run_handshake(ctx); });
  }
  // 4. Stale update folders.
  StartShortTask("update-folder-cleanup", "", [this] {
    updatecheck::CleanStaleTempDirs(temp_dir_, kUpdateFolderPrefix, kStaleUpdateFolderAge, clock_);
  });
  // 5. First-boot probe.
  if (seams_.first_boot_health_probe) {
    StartShortTask("first-boot-probe", "", [this] { seams_.first_boot_health_probe(); });
  }
}

// Tries the configured path, then the default place, then idle mode and the default place once
// more. An empty optional means the context was cancelled while idle.
base::Result<std::optional<std::string>> Service::FindLogPath(const base::Context& ctx) {
  const std::string configured = cfg_.Get().log_path;
  // Taken without checking that the file exists, so a configured path keeps the service out of
  // idle mode even when there is no log yet.
  if (!configured.empty()) return std::optional<std::string>(configured);
  auto found = default_log_path_();
  if (!found) {
    auto idle = IdleUntilMTGADetected(ctx);
    if (!idle) {
      // A cancel is a stop, not a failure. Run returns before MainLoop in this case, so the
      // shutdown steps have to run here.
      if (base::Is(idle.error(), base::ErrCanceled)) {
        Shutdown();
        return std::optional<std::string>();
      }
      return base::Fail(idle.error());
    }
    // Idle mode reports only that a path was found, not which one, so it is looked up again. The
    // log can be gone by then, and that ends the run with an error.
    found = default_log_path_();
    if (!found) return base::Fail(base::Wrap(found.error(), "detect log path after idle"));
  }
  base::Logf("[daemon] auto-detected log path: {}", *found);
  return std::optional<std::string>(*found);
}

// Waits on the calling thread until the default log path resolves, which is success, or ctx ends,
// which returns the context's error. Tray clicks are served meanwhile, so updates and access can
// be handled before Arena has run.
base::Result<void> Service::IdleUntilMTGADetected(const base::Context& ctx) {
  base::Logf("[daemon] MTGA not detected — entering idle mode (polling every {})",
             base::FormatDuration(kIdleRecheck));
  // Held for the whole wait: the handlers' channels and the LeaveIdle guard below refer to these
  // hooks, which must stay alive even if others are set.
  const std::shared_ptr<const TrayHooks> tray = Tray();
  if (tray->set_waiting_for_arena) tray->set_waiting_for_arena(true);
  // Left at a stop, the status stays: "Tracking" would not be true then.
  struct LeaveIdle {
    const TrayHooks& tray;
    const base::Context& ctx;
    ~LeaveIdle() {
      if (tray.set_waiting_for_arena && !ctx.Done()) tray.set_waiting_for_arena(false);
    }
  } leave{*tray, ctx};

  // Fires once and is armed again only after a check found nothing, so slow checks cannot pile up.
  // The first check comes a full kIdleRecheck after the start, as FindLogPath has only just
  // looked.
  base::Timer recheck = clock_.NewTimer(kIdleRecheck);
  // Empty while waiting. The recheck sets success, the end of ctx sets its error, and either one
  // ends the loop below.
  std::optional<base::Result<void>> outcome;
  base::Select wait;
  wait.Fired(recheck,
             [&](base::TimePoint) {
               if (default_log_path_()) {
                 base::Log("[daemon] MTGA detected — resuming normal startup");
                 outcome = base::Result<void>();
                 return;
               }
               base::Log("[daemon] MTGA still not detected — continuing idle poll");
               recheck.Reset(kIdleRecheck);
             })
      .Recv(tray->check_for_updates,
            [&](std::optional<Click> c) {
              // An empty value means the channel closed, not that someone clicked.
              if (!c) return;
              base::Log("[daemon] Check for Updates click received while idle (waiting for Arena)");
              if (!seams_.run_update_check) return;
              // Runs as a task so that a slow check does not hold up the recheck or the stop.
              StartShortTask("check-for-updates", "[daemon] panic in check for updates: {}",
                             [this, ctx] { seams_.run_update_check(ctx, true); });
            })
      .Recv(tray->install_update,
            [&](std::optional<Click> c) {
              if (!c) return;
              base::Log("[daemon] Install Update click received while idle (waiting for Arena)");
              if (!seams_.handle_install_update) return;
              StartShortTask("install-update", "[daemon] panic in install update: {}",
                             [this, ctx] { seams_.handle_install_update(ctx); });
            })
      .Recv(tray->sync_now,
            [&](std::optional<Click> c) {
              if (!c) return;
              base::Log("[daemon] Sync Now click received while idle (waiting for Arena)");
              StartSyncNow(ctx);
            })
      .Recv(tray->grant_access,
            [&](std::optional<Click> c) {
              if (!c) return;
              base::Log("[daemon] Grant Access click received while idle (waiting for Arena)");
              StartGrantAccess();
            })
      .Done(ctx, [&] { outcome = base::Result<void>(base::Fail(*ctx.Err())); });
  while (!outcome) wait.Wait();
  // After a cancel the timer is still armed; after a detection it has already fired.
  recheck.Stop();
  return *outcome;
}

// Failures here are only logged: the run reads the log itself, not the copies, and can go on
// without them.
void Service::PreserveLog(const std::string& path) {
  const config::Settings settings = cfg_.Get();
  if (!settings.log_preserve_on_start) return;
  // Skips the copy only while the settings still name the folder found unusable at the start; once
  // they name another, it is tried. Both paths are cleaned first, so a mere difference in spelling
  // does not hide the match.
  if (!unusable_archive_dir_.empty() &&
      base::PathClean(settings.log_archive_dir) == base::PathClean(unusable_archive_dir_)) {
    return;  // the start said so
  }
  // Success with an empty path means there is no new copy to report, so that case logs nothing.
  auto copy = logreader::Snapshot(path, settings.log_archive_dir);
  if (!copy) {
    base::Logf("[daemon] warn: log snapshot failed: {}", copy.error().message());
  } else if (!copy->empty()) {
    base::Logf("[daemon] log snapshot saved: {}", *copy);
  }
  // Runs even when the copy failed, so old copies are still removed by age.
  auto pruned = logreader::PruneSnapshots(settings.log_archive_dir,
                                          std::chrono::nanoseconds(settings.log_archive_max_age));
  if (!pruned) base::Logf("[daemon] warn: prune snapshots failed: {}", pruned.error().message());
}

// The poller fills the queues on its own thread, while this thread takes entries, errors, tray
// clicks and timer ticks from one select, so the handlers here do not overlap. The loop ends on a
// stop, which returns success, or when the poller's queues close, which returns an error.
base::Result<void> Service::MainLoop(const base::Context& ctx,
                                     const logreader::PollerConfig& poller_config) {
  auto made = logreader::NewPoller(poller_config);
  if (!made) return base::Fail(base::Wrap(made.error(), "create poller"));
  // Shared by poller_ and the poller thread, so the poller stays alive until both have let go of
  // it.
  auto run = std::make_shared<PollerRun>();
  run->poller = *made;
  // Set before the run is published through poller_, so a reader that loads it at once does not
  // take the poller for ended. The Ended guard clears it however the task body ends, by an
  // exception too.
  run->running.store(true);
  poller_.store(run);
  const base::ChanPtr<logreader::LogEntry> entries = run->poller->Entries();
  const base::ChanPtr<base::Error> poller_errors = run->poller->Errors();
  PollerTask poller_task;
  {
    // A context of its own under ctx lets the poller be stopped alone, ahead of the final saves,
    // and still end with the run.
    auto [poller_ctx, stop_poller] = base::WithCancel(ctx);
    poller_task.cancel = stop_poller;
    poller_task.thread = base::StartTask(
        std::string(recovery::kTaskLogreaderPoller), [this](const base::Error& e) { Report(e); },
        poller_ctx,
        [this, run](const base::Context& c) {
          struct Ended {
            std::atomic<bool>& running;
            ~Ended() { running.store(false); }
          } ended{run->running};
          // A function set here takes the place of the poller's own loop. It must return once its
          // context is cancelled, because PollerTask joins the thread.
          if (run_poller_) {
            run_poller_(*run->poller, c);
          } else {
            run->poller->Run(c);
          }
        });
  }

  // 9, 10. Local API, stopped last whatever ends the run.
  const base::TimePoint started_at = clock_.Now();
  // Separate from ctx, which is still live here when the poller ended by itself: the web app's
  // actions must end before the server's stop waits for them.
  auto [actions_ctx, end_actions] = base::WithCancel(ctx);
  // Declared before the sweep and the timers, so it is destroyed after them, and after Shutdown or
  // SaveAfterPollerEnd has returned.
  StopServerOnReturn server{end_actions, nullptr};
  server.server = BuildLocalAPI(actions_ctx, local_api_port_, started_at);
  // Not fatal: the log is followed without the local API, and the guard still stops the server
  // object at the end.
  if (auto up = server.server->Start(); !up) {
    base::Logf("[daemon] warn: local API server did not start: {}", up.error().message());
  }

  // 11, 12.
  base::Logf("[daemon] started (session={} cloud_api={})", session_id_, cfg_.Get().cloud_api_url);
  // Checked once now and again on each helper tick.
  if (seams_.check_helper_on_startup) {
    StartShortTask("helper-check", "", [this, ctx] { seams_.check_helper_on_startup(ctx); });
  }
  std::jthread sweep = base::StartTask(
      std::string(recovery::kTaskGRESweep), [this](const base::Error& e) { Report(e); }, ctx,
      [this](const base::Context& c) { gre_manager_->RunSweep(c); });

  // 13. Timers, stopped when the run returns.
  base::Ticker heartbeat = clock_.NewTicker(kHeartbeatInterval);
  base::Ticker updates = clock_.NewTicker(kUpdateInterval);
  base::Ticker helper = clock_.NewTicker(kHelperInterval);
  // The reaper has work only while a mulligan window is open: armed by the
  // entry that opens one, stopped by a tick that finds none.
  base::Ticker reaper = clock_.NewTicker(base::Duration::zero());
  // Keeps the entry handler from resetting a running ticker. A reset for each entry would start
  // the interval again, and with entries arriving faster than kReaperInterval the tick would not
  // come.
  bool reaper_armed = false;

  // Handlers only set this value. The loop tests it after each wait, so the handler that ends the
  // run still finishes first.
  enum class End { kNone, kStop, kPollerEnded };
  End end = End::kNone;
  // A reported error does not end the loop. The newest is kept to explain the end if the poller
  // then stops.
  std::optional<base::Error> last_poller_error;
  std::shared_ptr<const TrayHooks> tray;
  std::unique_ptr<base::Select> wait;
  // Outside build, so the kept blocks outlast a change of tray hooks.
  logreader::LineArenaPool entry_arenas(kEntryArenaKeepBytes);
  // Binds a new select to the channels of the current tray hooks. The timers, queues and state are
  // locals of MainLoop, so they carry over from one select to the next.
  auto build = [&] {
    tray = Tray();
    wait = std::make_unique<base::Select>();
    wait->Recv(entries,
               [&](std::optional<logreader::LogEntry> e) {
                 // An empty value means the poller's queue has closed, so no more entries will
                 // come.
                 if (!e) {
                   end = End::kPollerEnded;
                   return;
                 }
                 // The poller queued the undecoded line, so the tree has to be built before the
                 // handler reads the entry.
                 logreader::DecodeDeferred(*e, entry_arenas, &UnreadGREMembers());
                 HandleLogEntry(ctx, std::move(*e));
                 // Asked after the entry is handled, since that entry may be the one that opened
                 // the window.
                 if (!reaper_armed && router_->MulliganWindowOpen()) {
                   reaper.Reset(kReaperInterval);
                   reaper_armed = true;
                 }
               })
        .Recv(poller_errors,
              [&](std::optional<base::Error> e) {
                if (!e) {
                  end = End::kPollerEnded;
                  return;
                }
                base::Logf("[daemon] poller error: {}", e->message());
                last_poller_error = std::move(*e);
              })
        .Recv(tray->check_for_updates,
              [&](std::optional<Click> c) {
                if (!c || !seams_.run_update_check) return;
                StartShortTask("check-for-updates", "[daemon] panic in check for updates: {}",
                               [this, ctx] { seams_.run_update_check(ctx, true); });
              })
        .Recv(tray->install_update,
              [&](std::optional<Click> c) {
                if (!c || !seams_.handle_install_update) return;
                StartShortTask("install-update", "[daemon] panic in install update: {}",
                               [this, ctx] { seams_.handle_install_update(ctx); });
              })
        .Recv(tray->grant_access,
              [&](std::optional<Click> c) {
                if (c) StartGrantAccess();
              })
        .Recv(tray->sync_now,
              [&](std::optional<Click> c) {
                if (c) StartSyncNow(ctx);
              })
        .Tick(helper,
              [&](base::TimePoint) {
                if (!seams_.check_helper_on_startup) return;
                StartShortTask("helper-check", "",
                               [this, ctx] { seams_.check_helper_on_startup(ctx); });
              })
        .Tick(heartbeat,
              [&](base::TimePoint) { HeartbeatTick(ctx, started_at, server.server.get()); })
        .Tick(updates,
              [&](base::TimePoint) {
                // One tick starts both the update check and a new handshake, each as its own task,
                // so the loop goes on reading entries.
                if (seams_.run_update_check) {
                  StartShortTask("update-check", "",
                                 [this, ctx] { seams_.run_update_check(ctx, false); });
                }
                if (seams_.run_handshake) {
                  StartShortTask("handshake", "", [this, ctx] { seams_.run_handshake(ctx); });
                }
              })
        .Tick(reaper,
              [&](base::TimePoint) {
                // Reaps first and asks afterwards, so the tick that closes the last window also
                // stops the ticker, without one more empty tick.
                if (seams_.reap_stale_mulligan_window) seams_.reap_stale_mulligan_window();
                if (!router_->MulliganWindowOpen()) {
                  reaper.Stop();
                  reaper_armed = false;
                }
              })
        .Done(ctx, [&] { end = End::kStop; });
  };
  while (end == End::kNone) {
    // Builds on the first pass and again when the tray hooks have been replaced. A change made
    // during a wait is picked up after the next event wakes the loop.
    if (!wait || Tray() != tray) build();
    wait->Wait();
  }
  // The poller's queue closes as the root stop ends its context: that is a stop.
  if (end == End::kPollerEnded && ctx.Done()) end = End::kStop;

  // Joined before the saves below, so no more of the log is read while they run.
  poller_task.Stop();  // stop sequence, step 1
  if (end == End::kStop) {
    Shutdown();
    return {};
  }
  while (auto e = poller_errors->TryRecv()) last_poller_error = std::move(*e);
  SaveAfterPollerEnd();
  // Includes errors still queued when the loop ended, drained just above after the join, so the
  // cause given is the last one reported.
  if (last_poller_error)
    return base::Fail(base::Wrap(*last_poller_error, ErrPollerStopped.message()));
  return base::Fail(ErrPollerStopped);
}

// Takes two kinds of entry. The drain mark runs the end-of-drain handler, answers whoever waits
// for it and is not counted as an event; other entries are counted and handed to the entry
// handler.
void Service::HandleLogEntry(const base::Context& ctx, logreader::LogEntry entry) {
  if (entry.drain_complete) {
    base::Result<void> flushed =
        seams_.handle_drain_complete ? seams_.handle_drain_complete(ctx) : base::Result<void>();
    if (!flushed) {
      base::Logf("[daemon] resync end-of-drain flush: {}", flushed.error().message());
    }
    if (entry.drain_ack) {
      std::optional<base::Error> result;
      if (!flushed) result = flushed.error();
      // An empty result tells the waiter that the flush succeeded. TrySend does not block, so a
      // waiter that has gone away cannot hold up the main loop.
      static_cast<void>(entry.drain_ack->TrySend(std::move(result)));
    }
    return;
  }
  // Recorded before handling, so an entry whose handler fails, or that has no handler, still
  // counts as processed.
  health_.RecordEventProcessed(clock_.Now());
  if (!seams_.handle_entry) return;
  // A failed entry is logged and passed over; the entries after it are still handled.
  if (auto handled = seams_.handle_entry(ctx, entry); !handled) {
    base::Logf("[daemon] handle entry: {}", handled.error().message());
  }
}

// Saves without stopping the service: the batch buffer is flushed but not closed, the GRE windows
// are left alone and stopping_ is not set. The once flag is not used either, so a later Shutdown
// still runs in full.
void Service::SaveAfterPollerEnd() {
  // The live sends come first, so what they leave behind can still go into the flush and the save
  // after it. A wait that runs out of time does not keep the next step from running.
  Bounded(clock_, kLiveCollectionWait,
          [&](const base::Context& c) { static_cast<void>(live_collection_wg_.Wait(c)); });
  Bounded(clock_, kFinalBatchFlushTimeout,
          [&](const base::Context& c) { static_cast<void>(FlushBatchesAndWait(c)); });
  static_cast<void>(ring_file_->Persist());
}

// Idle mode and the main loop can both lead here, but the steps run once. A second caller that
// arrives while they run waits until they are done.
void Service::Shutdown() {
  std::call_once(shutdown_once_, [this] { ShutdownOnce(); });
}

void Service::ShutdownOnce() {
  // Set before the first wait, so code that reads it sees the stop during the whole sequence. Each
  // wait below has its own limit, so a slow step does not use up the time of the next.
  stopping_.store(true);
  // 2. Live collection sends.
  Bounded(clock_, kLiveCollectionWait,
          [&](const base::Context& c) { static_cast<void>(live_collection_wg_.Wait(c)); });
  // 3. The final batch flush.
  Bounded(clock_, kFinalBatchFlushTimeout,
          [&](const base::Context& c) { batch_buffer_->Close(c); });
  // 4.
  static_cast<void>(ring_file_->Persist());
  // 5. Every GRE window, as partial games.
  Bounded(clock_, kFinalGREFlushTimeout,
          [&](const base::Context& c) { gre_manager_->FlushAll(c); });
  // 6. With the game-end events step 5 could not send. The file is what
  // the next start finds: when this save fails, those events are lost.
  if (const std::optional<size_t> lost = ring_file_->Persist(); lost && *lost > 0) {
    // Reached only when the save reports events it could not write: an answer of 3 stores 3, while
    // an empty answer or 0 leaves the value as it was and logs nothing.
    unsaved_at_stop_.store(*lost);
    base::Logf("[daemon] stop: {} undelivered event(s) not saved to {}", *lost,
               base::Quote(ring_file_->path()));
  }
  base::Log("[daemon] stopped");
}

}  // namespace qm::daemon
