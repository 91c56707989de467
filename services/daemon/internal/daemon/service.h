// Service: the one long-lived object of the service core. It owns the road
// from a game-log line to a delivered event and every timer, retry and
// background action around it.
//
//   auto service = daemon::New(cfg);           // never fails; starts the batch flusher
//   service->WithVersion(kVersion);            // and the other setters, before the first run
//   service->WithPreRunHealth(pre_run_server);
//   service->WithTray(hooks);
//   base::Result<void> run = service->Run(root_ctx);  // until root_ctx ends or a step fails
//   ...                                        // the shell may run it again after a failure
//   service->Shutdown();                       // root stop with no run in progress
//
// New builds what must outlive a run: the dispatcher with the durable ring,
// the batch buffer, the GRE session buffer with the game-end flush, the
// draft, hand, zone and deck-parameter stores and both card data clients;
// it reloads the events the last process could not deliver
// (dispatch-buffer.jsonl beside daemon-state.json) and queues the saved
// mastery progress again. While the service lives, the ring is saved within
// 5 s of every change (ring_file.h).
//
// Run settles the credential, finds the game log (waiting in the idle mode
// while the game has never written one), snapshots it, follows it with a
// poller, serves the full local API, and then runs one loop over log
// entries, poller errors, four tray clicks, four timers (heartbeat 30 s,
// collection helper 30 s, updates 24 h, opening-hand reaper 5 s) and the
// root stop. Run returns:
//   - an error from a start step ("keychain unavailable after retries: ...",
//     "detect log path after idle: ...", "create poller: ...", or another
//     context error that ended the idle mode);
//   - "log poller stopped unexpectedly[: <the poller's last error>]" when
//     the poller ends by itself, after saving what the run holds (live
//     collection sends waited for, the batch queue flushed, the ring saved);
//     the batch buffer stays open, so the run may be tried again;
//   - no error once ctx is cancelled, in the loop or in the idle mode, after
//     Shutdown.
//
// Shutdown is the end of the service for the process, at most once: it
// waits for the live collection sends, closes the batch buffer with a final
// flush (5 s), saves the ring, flushes every GRE window as partial (10 s),
// saves the ring again (when that save fails it logs how many undelivered
// events are lost, and StopLostEvents answers true) and logs
// "[daemon] stopped". Later calls wait for the
// first and return.
//
// Every task the service starts runs under the crash guard with its name
// and the crash-report reporter (base::StartTask); a fault ends only that
// task. Configuration fields are read afresh from cfg at each use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/guard.h"
#include "pkg/base/shared_box.h"
#include "pkg/base/task_set.h"
#include "pkg/platform/api_key.h"
#include "pkg/platform/http_client.h"
#include "pkg/platform/sentry.h"
#include "services/contract/payloads.h"
#include "services/daemon/internal/config/config.h"
#include "services/daemon/internal/credstore/credstore.h"
#include "services/daemon/internal/daemon/collection.h"
#include "services/daemon/internal/daemon/credentials.h"
#include "services/daemon/internal/daemon/entry_routing.h"
#include "services/daemon/internal/daemon/health.h"
#include "services/daemon/internal/daemon/replay.h"
#include "services/daemon/internal/daemon/ring_file.h"
#include "services/daemon/internal/daemon/seams.h"
#include "services/daemon/internal/daemon/updates.h"
#include "services/daemon/internal/dispatch/batch_buffer.h"
#include "services/daemon/internal/dispatch/dispatcher.h"
#include "services/daemon/internal/dispatch/ring_buffer.h"
#include "services/daemon/internal/draftstate/store.h"
#include "services/daemon/internal/gre/manager.h"
#include "services/daemon/internal/handstate/tracker.h"
#include "services/daemon/internal/identityclient/client.h"
#include "services/daemon/internal/install/install.h"
#include "services/daemon/internal/localapi/server.h"
#include "services/daemon/internal/logreader/poller.h"
#include "services/daemon/internal/mulligan/deck.h"
#include "services/daemon/internal/mulligan/detect.h"
#include "services/daemon/internal/mulligan/evaluate.h"
#include "services/daemon/internal/ratingsclient/client.h"
#include "services/daemon/internal/watchdog/watchdog.h"

namespace qm::daemon {

// ---- Construction values -------------------------------------------------------

inline constexpr size_t kRingCapacity = 1000;
inline constexpr size_t kBatchSize = 25;
inline constexpr base::Duration kBatchInterval = std::chrono::milliseconds(750);
inline constexpr base::Duration kHeartbeatInterval = std::chrono::seconds(30);
inline constexpr base::Duration kHelperInterval = std::chrono::seconds(30);
inline constexpr base::Duration kUpdateInterval = std::chrono::hours(24);
inline constexpr base::Duration kReaperInterval = std::chrono::seconds(5);
inline constexpr base::Duration kIdleRecheck = std::chrono::minutes(5);
inline constexpr base::Duration kStaleUpdateFolderAge = std::chrono::hours(1);
inline constexpr base::Duration kHeartbeatSendTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kFinalBatchFlushTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kFinalGREFlushTimeout = std::chrono::seconds(10);
// How long the stop waits for live collection sends (each has its own 5 s limit).
inline constexpr base::Duration kLiveCollectionWait = std::chrono::seconds(10);
inline constexpr std::string_view kUpdateFolderPrefix = "quivermoss-update-";

// ---- Tray ------------------------------------------------------------------------

// A click: the tray sends one on a queue of capacity 1.
using Click = std::monostate;
using ClickQueue = base::ChanPtr<Click>;

// How the service drives the tray. Every member may be absent: an absent
// queue never delivers, an absent callback is not called.
struct TrayHooks {
  ClickQueue sync_now;
  ClickQueue grant_access;
  ClickQueue try_again;    // read by the credential retry
  ClickQueue retry_setup;  // not read by the service
  std::function<void(const std::string& version, const std::string& download_url)>
      notify_update_available;
  ClickQueue install_update;
  ClickQueue check_for_updates;
  std::function<void(bool)> set_helper_installed;
  std::function<void(const std::string& title, const std::string& detail)>
      notify_grant_access_result;
  std::function<void(bool)> set_helper_stale;
  std::function<void(base::TimePoint)> set_last_sync;
  std::function<void(bool)> set_keychain_error;
  std::function<void(bool)> set_setup_required;
  std::function<void(bool)> set_waiting_for_arena;
  std::function<void(bool)> set_sync_degraded;
  std::function<void(const std::optional<base::Error>&)> notify_sync_result;
  std::function<void(const std::string& version)> notify_upgrade_required;
  std::function<void(const std::string& text)> set_update_failed;
  std::function<void(std::shared_ptr<const mulligan::Evaluation>)> show_mulligan_recommendation;
  std::function<void()> clear_mulligan_recommendation;
  std::function<void()> clear_update_available;
  std::function<void(const std::optional<base::Error>&)> notify_check_for_updates_result;
  std::function<void(const std::optional<base::Error>&)> set_last_update_check_result;
};

// ---- Collaborators -----------------------------------------------------------

// Where faults and messages go; an empty member means the process-wide
// crash-report client.
struct CrashReporter {
  base::ReportFunc capture_error;
  std::function<void(platform::sentry::Event)> capture_event;
};

// The launch-agent registration check's three operations.
struct WatchdogOps {
  std::function<install::ChannelIdentity()> identity;  // of the compiled-in channel
  watchdog::ProbeFunc probe;
  watchdog::ReconcileFunc reconcile;
};

struct Options {
  // Every deadline, timer and ticker of the service; must outlive it.
  base::Clock* clock = &base::RealClock();
  // The HTTP client of the dispatcher and the card data clients (one of
  // their own when null).
  std::shared_ptr<platform::HttpClient> http;
  // The credential store (the channel's when null).
  std::shared_ptr<credstore::Store> credentials;
  CrashReporter crash;
  // The local API's port; below 0 the channel's.
  int local_api_port = -1;
  // Where stale update folders are removed ("": the system's temporary folder).
  std::string temp_dir;
  // Finds the game log (DefaultLogPath when empty).
  std::function<base::Result<std::string>()> default_log_path;
  WatchdogOps watchdog;
  // The poller's task body (Poller::Run when empty); a test ends it early.
  std::function<void(logreader::Poller&, const base::Context&)> run_poller;
  Seams seams;
  // The collection helper's platform hooks (collection.h); empty members
  // get this system's own.
  CollectionHooks collection;
  // What the install flow trusts and starts (updates.h).
  UpdateHooks updates;
  // Where crash-report breadcrumbs go (the process-wide client when empty).
  std::function<void(platform::sentry::Breadcrumb)> add_breadcrumb;
  // Whether anything reads the mulligan advice (the tray, the local API):
  // without a reader no deck is resolved and no card looked up for it.
  bool mulligan_advice = true;
  // The state folder's copies' folder when it is not the player's and could
  // not be set aside: no log copy is made or pruned there.
  std::string unusable_archive_dir;
};

class Service;
std::unique_ptr<Service> New(config::Config& cfg, Options options = {});

class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Setters (before the first run) ------------------------------------------
  // An empty version keeps "dev".
  void WithVersion(std::string version);
  // The shell's pre-run local API server, which the first run takes over.
  void WithPreRunHealth(std::shared_ptr<localapi::Server> server);
  void WithAuthPaused(bool paused);
  void ClearAuthPaused();
  // The in-process re-authentication.
  void WithReauthFunc(std::function<base::Result<void>(const base::Context&)> reauth);
  void WithTray(TrayHooks hooks);

  // ---- Running -----------------------------------------------------------------
  // One run (see the file comment). Not concurrently with itself.
  base::Result<void> Run(const base::Context& ctx);
  // The stop of the service for the process (see the file comment).
  void Shutdown();
  // Whether Shutdown's last save of the ring failed: the undelivered events
  // it held are lost, and the process must not report a clean stop.
  bool StopLostEvents() const { return unsaved_at_stop_.load() > 0; }

  // ---- Replay (replay.cpp) -------------------------------------------------------
  // Feeds the configured log file (else the game's default log) through
  // entry handling once, from the first line to the last, reporting
  // "replay:*" events through the dispatcher's direct send (5 s each).
  // After the last entry it runs Shutdown, so what entry handling queued or
  // holds open is delivered or kept in the ring, then sends
  // "replay:completed"; a file of which no entry classifies as any message
  // logs "[replay] no game log lines in <file>" before its summary line.
  // Cancelling ctx stops it with no further event.
  // clear_data_first is only logged. Not concurrently with Run.
  void Replay(const base::Context& ctx, bool clear_data_first);
  // Events not delivered yet: the durable ring's length.
  size_t Undelivered() const;

  const std::string& SessionID() const { return session_id_; }
  std::string Version() const;

  // ---- Key, collection and updates (credentials.cpp, updates.cpp) -------------------
  // Reads the credential store and hands its key to every client; a failure
  // is recorded for the next run and returned ("PropagateKeychainToken: ...").
  base::Result<void> PropagateKeychainToken();
  // The pre-sign-in update loop, started once (never when update checks are
  // disabled); the first run takes it over.
  void StartPreAuthUpdateCheck(const base::Context& ctx);

 private:
  friend std::unique_ptr<Service> New(config::Config& cfg, Options options);
  friend struct ServiceTestPeer;
  friend struct KeySyncTestPeer;  // key, collection and update tests

  // The current run's poller: its task sets running while it polls.
  struct PollerRun {
    std::shared_ptr<logreader::Poller> poller;
    std::atomic<bool> running{false};
  };

  // Counts tasks in flight and waits for them, with a deadline.
  class WaitGroup {
   public:
    void Add();
    void Done();
    // True when the count reached 0 before ctx ended.
    bool Wait(const base::Context& ctx);

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    int64_t count_ = 0;
  };

  Service(config::Config& cfg, Options options);
  // New, steps 1 to 12.
  void Construct();
  void ChooseInitialKey();
  void ReloadUndelivered();
  void RestoreMastery();
  void QueueStartupMastery();

  // ---- Tasks and hooks -----------------------------------------------------------
  std::shared_ptr<const TrayHooks> Tray() const { return tray_.load(); }
  // Starts a short task named name; a fault logs fault_line with the fault
  // (when given) and is reported.
  void StartShortTask(std::string name, std::string fault_line, std::function<void()> body);
  void Report(const base::Error& err) const;
  void CaptureEvent(platform::sentry::Event event) const;

  // ---- Run (run.cpp) ------------------------------------------------------------
  // Steps 2 to 5 of the start: the update check, handshake, clean-up, probe.
  void StartRunTasks(const base::Context& ctx);
  // Step 6: the log path, with the idle mode. nullopt: cancelled in the idle
  // mode (the service has shut down).
  base::Result<std::optional<std::string>> FindLogPath(const base::Context& ctx);
  // no error when the game log appeared; else the context's error.
  base::Result<void> IdleUntilMTGADetected(const base::Context& ctx);
  void PreserveLog(const std::string& path);
  // Steps 8 to 13 and the loop.
  base::Result<void> MainLoop(const base::Context& ctx,
                              const logreader::PollerConfig& poller_config);
  // After the poller ended by itself: what the run holds is saved.
  void SaveAfterPollerEnd();
  void HandleLogEntry(const base::Context& ctx, logreader::LogEntry entry);
  // Steps 2 to 7 of the stop sequence.
  void ShutdownOnce();

  // ---- Replay (replay.cpp) -------------------------------------------------------
  void SendReplayEvent(const base::Context& ctx, std::string_view type,
                       const std::string& account_id, const std::string& session_id,
                       const ReplayProgressPayload& payload);

  // ---- Health, heartbeat and local API (heartbeat.cpp) -----------------------------
  void RecordBFFFailure(int status);
  void ClearBFFFailureCounter();
  void HeartbeatTick(const base::Context& ctx, base::TimePoint started_at,
                     localapi::Server* server);
  void SweepStaleDrafts(base::TimePoint now);
  void CheckWatchdogRegistration(const base::Context& ctx);
  localapi::State LocalAPIState(base::TimePoint started_at) const;
  std::string ComputeAuthStatus() const;
  std::string ComputeCollectionStatus() const;
  std::optional<bool> LogMonitorRunning() const;
  std::shared_ptr<localapi::Server> BuildLocalAPI(const base::Context& ctx, int port,
                                                  base::TimePoint started_at);
  base::Result<void> ResyncHistory(const base::Context& ctx);
  void StartSyncNow(const base::Context& ctx);
  void StartGrantAccess();

  // ---- Shared state of later work -------------------------------------------------
  std::optional<base::Error> GetKeychainErr() const;
  void SetKeychainErr(std::optional<base::Error> err);
  std::optional<ZonedTime> GetLastSyncedAt() const;
  void SetLastSyncedAt(ZonedTime t);
  // Writes the mastery into daemon-state.json; an undecodable file is
  // replaced by a fresh state holding it.
  void PersistMasterySnapshot(const contract::MasteryUpdatedPayload& mastery);
  // The batch queue's flush requested now and waited for (ctx bounds it).
  bool FlushBatchesAndWait(const base::Context& ctx);

  // ---- Credentials and re-authentication (credentials.cpp) ---------------------------
  void FillCredentialSeams();
  base::Result<std::string> KeychainGet();
  void ApplyKey(std::string key);
  base::Result<void> RetryKeychain(const base::Context& ctx);
  void IdleDegraded(const base::Context& ctx);
  base::Result<std::string> KeychainRefresherAdapter();
  void ReauthTask();
  void SignalReauthRequired();
  void ClearReauthSignal();
  void DispatchAuthFailed(const base::Context& ctx, const std::string& reason);
  void DispatchKeychainError(const base::Context& ctx, const std::string& error_type);
  // The crash-report message, then the event through a one-off dispatcher
  // sharing the ring, under 5 s; what names it in the warning lines.
  void SendReport(const base::Context& ctx, std::string_view type, std::string message,
                  std::map<std::string, std::string> tags, std::string payload,
                  std::string_view what);
  void AddBreadcrumb(std::string category, std::string message, std::string level) const;

  // ---- Collection sync (collection.cpp) ------------------------------------------------
  void FillCollectionSeams();
  void CheckHelperOnStartup(const base::Context& ctx);
  void DefaultCheckHelperVersionSkew(const collectionclient::Client& client);
  void PerformCollectionSync(const base::Context& ctx);
  // The scan of step 7 with its retry window; nullopt: ended without a
  // notification (revoked or ctx ended).
  std::optional<base::Result<collectionclient::ScanResponse>> ScanWithRetry(
      const base::Context& ctx, int64_t pid);
  // Steps 10 to 12; the guard's error when the scan is implausible.
  std::optional<base::Error> PlausibilityGuards(int64_t pid,
                                                const collectionclient::ScanResponse& scan);
  // One calibration scan against expected, the card count the log just gave.
  void CalibrateCollectionScan(const std::function<base::Result<int64_t>()>& find_pid,
                               const std::function<collectionclient::Client()>& new_client,
                               int64_t expected);
  base::Result<void> RevokeCollectionAccess();
  void AuthorizeCollectionHelper();
  int64_t GetLastKnownScanCount() const;
  void SetLastKnownScanCount(int64_t n);
  // (running, known) of the game's process.
  std::pair<bool, bool> MTGAProcessRunning() const;
  bool SyncSkippedForRevoke(std::string_view stage);
  bool AcquireScanSem(const base::Context& ctx);
  bool TryAcquireScanSem();
  void ReleaseScanSem();
  void SetHelperInstalled(bool installed);
  void NotifyGrantAccess(const std::string& title, const std::string& tooltip);
  void NotifySyncResult(const std::optional<base::Error>& err);
  // Changes the configuration and saves it under scan_count_mu_, so the collection
  // sync's saves (the scan count, the access revoke) never interleave.
  base::Result<void> SaveCollectionSetting(const std::function<void(config::Settings&)>& change);

  // ---- Updates (updates.cpp) -------------------------------------------------------------
  void FillUpdateSeams();
  bool HandOffPreAuthUpdateCheck();
  // The loop reads only its two queues, never pre_auth_update_.
  void PreAuthUpdateLoop(const base::Context& ctx, const base::ChanPtr<Click>& stop,
                         const base::ChanPtr<Click>& done);
  void RunUpdateCheckOpts(const base::Context& ctx, bool manual);
  void RunHandshake(const base::Context& ctx);
  void GuardedUpdateAction(std::string_view name, const std::function<void()>& action);
  void HandleUpgradeRequired();
  // The install flow; claimed: the in-flight flag is already this flow's.
  void HandleInstallUpdate(const base::Context& ctx, bool claimed = false);
  // Steps 2 to 17; true once an installer was launched.
  bool InstallSteps(const base::Context& ctx);
  void ReportInstallFailure(std::string_view label, const base::Error& err);
  void FirstBootHealthProbe();

  // ---- Fields ---------------------------------------------------------------------
  config::Config& cfg_;
  base::Clock& clock_;
  std::shared_ptr<platform::HttpClient> http_;
  CrashReporter crash_;
  WatchdogOps watchdog_ops_;
  Seams seams_;
  int local_api_port_ = 0;
  std::string temp_dir_;
  std::function<base::Result<std::string>()> default_log_path_;
  std::function<void(logreader::Poller&, const base::Context&)> run_poller_;
  const install::ChannelIdentity identity_;

  // Delivery. One key holder for the dispatcher and both card clients.
  std::shared_ptr<platform::ApiKey> api_key_ = std::make_shared<platform::ApiKey>();
  dispatch::RingBuffer ring_{kRingCapacity};
  std::unique_ptr<dispatch::Dispatcher> dispatcher_;
  std::unique_ptr<RingFile> ring_file_;
  std::unique_ptr<dispatch::BatchBuffer> batch_buffer_;
  // Events the batch buffer took and handed to a flush that has returned,
  // for the waiting flush.
  std::atomic<uint64_t> batch_stamped_{0};
  std::mutex batch_flushed_mu_;
  std::condition_variable batch_flushed_cv_;
  uint64_t batch_flushed_ = 0;  // guarded by batch_flushed_mu_

  std::string session_id_;
  base::SharedBox<const std::string> version_;
  base::SharedBox<const TrayHooks> tray_;
  base::SharedBox<PollerRun> poller_;
  base::SharedBox<localapi::Server> pre_run_api_;

  // Game state and advice.
  std::unique_ptr<gre::Manager> gre_manager_;
  draftstate::Store draft_state_{clock_};
  std::unique_ptr<ratingsclient::Client> ratings_;
  std::unique_ptr<identityclient::Client> identity_client_;
  handstate::Tracker hand_state_;
  handstate::RetainedStore retained_store_;
  mulligan::ZoneState zone_state_;
  std::unique_ptr<mulligan::DeckParamsStore> deck_params_store_;
  std::mutex handle_entry_mu_;            // serialises entry routing, resync end and reaper
  std::string last_emitted_mastery_key_;  // under handle_entry_mu_
  std::optional<contract::MasteryUpdatedPayload> last_known_mastery_;
  std::string state_file_path_;
  WaitGroup live_collection_wg_;
  // The local API's views of the stores.
  localapi::DraftStoreOf draft_store_view_{draft_state_};
  localapi::HandStateOf hand_state_view_{hand_state_};
  std::unique_ptr<localapi::GIHWRDistributionOf> gihwr_view_;

  // Credentials.
  std::shared_ptr<credstore::Store> credentials_;
  mutable std::mutex keychain_err_mu_;
  std::optional<base::Error> keychain_err_;  // guarded by keychain_err_mu_
  std::atomic<bool> auth_paused_{false};
  mutable std::mutex reauth_mu_;
  std::function<base::Result<void>(const base::Context&)> reauth_func_;  // guarded by reauth_mu_
  std::function<void(platform::sentry::Breadcrumb)> add_breadcrumb_;
  const bool mulligan_advice_;
  const std::string unusable_archive_dir_;
  std::atomic<bool> reauth_signaled_{false};
  std::atomic<bool> reauth_in_progress_{false};
  std::mutex reauth_loop_mu_;
  int consecutive_post_reauth_failures_ = 0;    // guarded by reauth_loop_mu_
  bool last_reauth_attempt_succeeded_ = false;  // guarded by reauth_loop_mu_

  // Updates.
  std::atomic<bool> upgrade_required_{false};
  UpdateHooks update_hooks_;
  struct PreAuthUpdate {
    std::mutex mu;  // guards the members below; held by the hand-off while it waits
    bool started = false;
    base::ChanPtr<Click> stop;
    base::ChanPtr<Click> done;
  } pre_auth_update_;
  std::mutex install_mu_;
  InstallState install_;  // guarded by install_mu_

  // Health.
  Health health_;
  std::atomic<bool> watchdog_check_in_flight_{false};
  // The last warning of the registration check, logged once while it lasts
  // (a broken autostart entry stays broken for many ticks). Touched only by
  // the check that holds watchdog_check_in_flight_.
  std::string last_watchdog_warning_;

  // Collection.
  std::atomic<bool> collection_access_revoked_{false};
  std::atomic<int32_t> consecutive_scan_failures_{0};
  CollectionHooks collection_hooks_;
  base::ChanPtr<Click> scan_sem_ = base::MakeChan<Click>(1);
  mutable std::mutex scan_count_mu_;
  std::mutex helper_launch_mu_;
  std::atomic<int32_t> helper_state_{0};  // 0 not checked, 1 running, 2 not available
  std::atomic<bool> helper_stale_{false};
  mutable std::mutex last_synced_at_mu_;
  std::optional<ZonedTime> last_synced_at_;  // guarded by last_synced_at_mu_

  // Entry routing: fills the entry-handling and reaper seams; its tasks are
  // in tasks_, which ends before it.
  void ConstructRouter();
  std::unique_ptr<EntryRouter> router_;

  // Process lifetime.
  std::once_flag shutdown_once_;
  // The stop sequence has begun: deliveries it makes no longer settle the
  // tray's status back to "Tracking".
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> unsaved_at_stop_{0};  // events Shutdown's last save lost
  base::CancelFunc stop_background_;
  base::Context background_ = base::Context::Background();
  // Last: destroyed first, so their tasks end before what they use.
  base::TaskSet tasks_;
  std::jthread batch_flusher_;
  std::jthread ring_saver_;
};

}  // namespace qm::daemon
