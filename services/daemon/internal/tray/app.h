// App: the daemon's tray icon and menu.
//
//   auto app = tray::NewWithLabel(web_app_url, "v0.7.0", identity.display_name,
//                                 pkce::OpenBrowser, [cancel] { cancel(); },
//                                 {.backend = tray::NewBackend(headless)});
//   app->SetBeforeQuit(hook);
//   app->Run([&] { app->SetStatus(tray::StatusTracking); StartServiceTask(); });  // main thread
//
// The menu, top to bottom: "<label> Daemon <version>", Check for Updates,
// the update offer, the mulligan advice, the status line, "Last saved", the
// helper warning, the collection line, Sync Now or Grant Access with its
// result line, Try Again, Retry Setup, Open <label>, Quit (separators
// between the groups). It is built once, inside the ready callback.
//
// The service never calls the App directly: it reads the six click queues
// (capacity 1 each; a click finding its queue full is dropped) and calls the
// setters below through its TrayHooks. Every setter is safe from any task,
// before or after the menu exists, and never waits for the tray's event
// loop; before the menu exists a setter changes only the recorded state
// (the status, delivery degraded, the update failure mode, the mulligan
// advice), and the status is what the menu shows once built.
//
// Clicks are handled one at a time by the task "tray-loop" under the crash
// guard; a fault there ends click handling, the icon and setters go on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/guard.h"
#include "services/daemon/internal/mulligan/evaluate.h"
#include "services/daemon/internal/tray/backend.h"
#include "services/daemon/internal/tray/status.h"

namespace qm::tray {

using Click = std::monostate;
using ClickQueue = base::ChanPtr<Click>;

// How long the watchdog waits for the ready callback before its one line.
inline constexpr base::Duration kReadyWatchdog = std::chrono::seconds(10);

// Sentinel texts of the collection sync that NotifySyncResult tells apart
// (matched against an error and everything it wraps or joins).
inline constexpr std::string_view kScanSuppressedText =
    "collection scan suppressed by plausibility guard";
inline constexpr std::string_view kSyncSkippedUnauthenticatedText =
    "collection sync skipped: not authenticated";

struct Options {
  // The tray library; NewBackend(false) when null.
  std::shared_ptr<Backend> backend{};
  // The watchdog and the notifiers' waits; must outlive the App.
  base::Clock* clock = &base::RealClock();
  // The process's stop: it cuts a notice's wait short, so that a stop
  // never waits for a flash of "Synced" or "Check failed".
  base::Context stop = base::Context::Background();
  // Where a fault of the click loop is reported (may be empty).
  base::ReportFunc report{};
  // The release channel ("staging" gets the badged icon); the build's when
  // empty.
  std::string channel{};
  // Tell the collection sync's sentinels apart; by their texts when empty.
  std::function<bool(const base::Error&)> is_scan_suppressed{};
  std::function<bool(const base::Error&)> is_sync_skipped_unauthenticated{};
};

class App;

// A new App with status StatusStarting, no menu and its six click queues.
// version is shown as given ("v0.7.0"); label is the channel's display
// label; open_url (may be empty) opens an address in the browser, its error
// ignored; on_quit (may be empty) runs once the event loop has ended.
std::unique_ptr<App> NewWithLabel(std::string app_url, std::string version, std::string label,
                                  std::function<base::Result<void>(const std::string&)> open_url,
                                  std::function<void()> on_quit, Options options = {});

// "9:05 PM": t in the local time zone on the 12-hour clock.
std::string FormatClock12(base::TimePoint t);

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Run by the menu's Quit before the event loop ends; may block (the
  // shell's hook waits up to 20 s for the service), holding up other clicks.
  void SetBeforeQuit(std::function<void()> hook);

  // Blocks the calling thread (the main thread) in the event loop until it
  // ends. Inside the loop's ready callback: stops the 10 s ready watchdog
  // (which otherwise logs one line), builds the menu, calls on_ready (may be
  // empty) and starts the click loop. Call once.
  void Run(std::function<void()> on_ready);
  // Ends the event loop, once (later calls do nothing); does not run the
  // before-quit hook.
  void Quit();

  // The click queues, for the service and the shell to receive from.
  const ClickQueue& SyncNow() const { return sync_now_; }
  const ClickQueue& GrantAccess() const { return grant_access_; }
  const ClickQueue& TryAgain() const { return try_again_; }
  const ClickQueue& RetrySetup() const { return retry_setup_; }
  const ClickQueue& InstallUpdate() const { return install_update_; }
  const ClickQueue& CheckForUpdates() const { return check_for_updates_; }
  const ClickQueue& TryAgainCh() const { return try_again_; }

  // ---- Status ----------------------------------------------------------------
  void SetStatus(Status status);
  // Tracking, Try Again hidden.
  void SetConnected();
  // Error, Try Again shown.
  void SetRunError();
  // Error, Try Again hidden.
  void SetRunStopped();
  // true: Keychain unavailable, Try Again shown. false: a Keychain
  // unavailable status gives way to Sync issues (delivery degraded) or
  // Tracking; Try Again hidden.
  void SetKeychainError(bool on);
  // true: Setup required, Retry Setup shown. false: a Setup required status
  // gives way to Sync issues or Tracking; Retry Setup hidden.
  void SetSetupRequired(bool on);
  // true: Waiting for Arena. false: Sync issues or Tracking, whatever the
  // status was.
  void SetWaitingForArena(bool on);
  // Records delivery degraded; Tracking and Sync issues swap (with the "Last
  // saved" line shown or hidden) only from each other.
  void SetSyncDegraded(bool on);
  Status CurrentStatus() const;

  // ---- Collection ------------------------------------------------------------
  // The zero time: "Collection: never synced" and "Last saved: —".
  void SetLastSync(base::TimePoint t);
  // true: Sync Now shown, Grant Access and its result line hidden; false:
  // Grant Access shown, Sync Now hidden.
  void SetHelperInstalled(bool installed);
  void SetHelperStale(bool stale);
  // A non-empty title shows the result line with it; an empty one hides it.
  void NotifyGrantAccessResult(const std::string& title, const std::string& tooltip);
  // Shows the result on Sync Now ("Synced" 2 s, "Sync failed" 3 s, nothing
  // for a skipped sync; less once the stop of Options ends), blocking the
  // caller meanwhile, then lets Sync Now be clicked again.
  void NotifySyncResult(const std::optional<base::Error>& err);

  // ---- Updates ---------------------------------------------------------------
  // "Update available: v<version> — Click to Install ..." in install mode;
  // one leading "v" of version is dropped. The address is not used.
  void NotifyUpdateAvailable(const std::string& version, const std::string& download_url);
  // Failure mode: a click opens the download page; the tooltip is message.
  void SetUpdateFailed(const std::string& message);
  // Back to "Update available", hidden; the mode and tooltip stay.
  void ClearUpdateAvailable();
  // "Checked for updates" 2 s or "Check failed — try again" 3 s (less once
  // the stop of Options ends), blocking the caller, then "Check for
  // Updates".
  void NotifyCheckForUpdatesResult(const std::optional<base::Error>& err);
  // Check for Updates' tooltip: "Last checked: 9:05 PM" or "Last check
  // failed at 9:05 PM: <error>".
  void SetLastUpdateCheckResult(const std::optional<base::Error>& err);

  // ---- Mulligan --------------------------------------------------------------
  // Shows "Mulligan: KEEP|SHIP|CLOSE", collapsed; a click appends or removes
  // " — " + the rationale.
  void ShowMulliganRecommendation(std::shared_ptr<const mulligan::Evaluation> evaluation);
  void ClearMulliganRecommendation();

 private:
  friend std::unique_ptr<App> NewWithLabel(
      std::string app_url, std::string version, std::string label,
      std::function<base::Result<void>(const std::string&)> open_url, std::function<void()> on_quit,
      Options options);

  // The menu's items, known once the menu is built.
  struct Menu {
    ItemId about, check_for_updates, update_available, mulligan, status, sync_issues, helper_stale,
        last_sync, sync_now, grant_access, grant_access_status, try_again, retry_setup, open_app,
        quit;
  };
  // The items' click notifications, in the click loop's order.
  enum ClickSource {
    kQuitClick,
    kOpenClick,
    kRetrySetupClick,
    kTryAgainClick,
    kGrantAccessClick,
    kSyncNowClick,
    kMulliganClick,
    kUpdateClick,
    kCheckClick,
    kClickSources
  };

  App(std::string app_url, std::string version, std::string label,
      std::function<base::Result<void>(const std::string&)> open_url, std::function<void()> on_quit,
      Options options);

  void OnReady(const std::function<void()>& on_ready);
  void Setup();
  void OnBackendClick(ItemId item);
  void Loop(const base::Context& ctx);
  void HandleClick(ClickSource source);
  void SyncNowClicked();
  bool TryStartSync();
  void MulliganClicked();
  void UpdateAvailableClicked();
  void RenderMulligan();

  // The menu once built, else null.
  const Menu* BuiltMenu() const;
  void SetStatusLocked(Status status);  // statusMu held
  // Tracking, or Sync issues while delivery is degraded (statusMu held).
  Status SettledStatusLocked() const;
  // A condition with its status and item: on sets the status and shows the
  // item; off settles the status when it is still this one and hides it.
  void SetCondition(bool on, Status status, ItemId Menu::*item);
  void ShowItem(ItemId item, bool visible);
  bool IsScanSuppressed(const base::Error& err) const;
  bool IsSyncSkipped(const base::Error& err) const;
  void Pause(base::Duration d);

  const std::string app_url_;
  const std::string version_;
  const std::string app_label_;
  const std::function<base::Result<void>(const std::string&)> open_url_;
  const std::function<void()> on_quit_;
  const Options options_;
  base::Clock& clock_;
  std::shared_ptr<Backend> backend_;

  std::mutex before_quit_mu_;
  std::function<void()> before_quit_;  // guarded by before_quit_mu_

  mutable std::mutex status_mu_;
  Status status_ = StatusStarting;  // guarded by status_mu_
  bool sync_degraded_ = false;      // guarded by status_mu_

  // Written once by Setup, then published through menu_built_.
  Menu menu_{};
  std::atomic<bool> menu_built_{false};

  std::mutex sync_mu_;
  bool sync_in_flight_ = false;  // guarded by sync_mu_

  std::mutex mulligan_mu_;
  std::shared_ptr<const mulligan::Evaluation> mulligan_eval_;  // guarded by mulligan_mu_
  bool mulligan_expanded_ = false;                             // guarded by mulligan_mu_

  std::mutex update_mu_;
  bool update_failed_ = false;  // guarded by update_mu_

  const ClickQueue sync_now_ = base::MakeChan<Click>(1);
  const ClickQueue grant_access_ = base::MakeChan<Click>(1);
  const ClickQueue try_again_ = base::MakeChan<Click>(1);
  const ClickQueue retry_setup_ = base::MakeChan<Click>(1);
  const ClickQueue install_update_ = base::MakeChan<Click>(1);
  const ClickQueue check_for_updates_ = base::MakeChan<Click>(1);

  // From the backend's click handler to the click loop, one per source.
  ClickQueue clicks_[kClickSources];

  std::atomic<bool> quit_called_{false};
  base::FuncTimer ready_watchdog_;  // armed by Run, stopped in ready
  std::mutex watchdog_mu_;          // over ready_watchdog_
  base::CancelFunc stop_loop_;
  std::jthread loop_;  // last: stopped and joined first
};

}  // namespace qm::tray
