/*
 * Drives a tray icon and its menu. Run blocks in the backend's event loop, whose ready callback
 * builds the menu, runs the caller's on_ready and then starts the click loop. A click takes two
 * hops: OnBackendClick drops it into a one-slot queue for its source, and Loop, on its own task,
 * acts on it or forwards it to a queue the service reads. Results come back through the setters,
 * which keep shared state under small mutexes and touch menu items only once BuiltMenu returns
 * non-null. Notifiers that flash a result block their caller, not the click loop.
 */
#include "services/daemon/internal/tray/app.h"

#include <fmt/format.h>
#include <time.h>

#include "pkg/base/log.h"
#include "pkg/base/select.h"
#include "pkg/base/task.h"
#include "pkg/base/text.h"
#include "services/daemon/internal/install/install.h"
#include "services/daemon/internal/recovery/recovery.h"
#include "services/daemon/internal/tray/icons.h"

namespace qm::tray {

namespace {

constexpr base::Duration kSuccessFlash = std::chrono::seconds(2);
constexpr base::Duration kFailureFlash = std::chrono::seconds(3);

// Named because Setup gives the items these texts and later calls restore them after a temporary
// title or tooltip; both places must agree.
constexpr std::string_view kSyncNowTitle = "Sync Now";
constexpr std::string_view kSyncNowTooltip = "Read collection from MTGA";
constexpr std::string_view kCheckTitle = "Check for Updates";
constexpr std::string_view kUpdateTitle = "Update available";

// Whether err, or an error it wraps or joins, has exactly this text.
bool HasText(const base::Error& err, std::string_view text) {
  // The comparison is exact, so an error reading "sync: " plus the text does not match by itself;
  // it matches only if its cause or a joined error carries the bare text. The search goes depth
  // first and stops at the first hit.
  if (err.message() == text) return true;
  if (const base::Error* cause = err.cause(); cause && HasText(*cause, text)) return true;
  for (const base::Error& joined : err.joined()) {
    if (HasText(joined, text)) return true;
  }
  return false;
}

// Removes every slash at the end, so that appending "/download" gives exactly one: "a//" becomes
// "a". An empty string, or one of slashes only, yields an empty string.
std::string WithoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::string FormatClock12(base::TimePoint t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  // localtime_r fills the caller's own struct; localtime would share one static buffer between the
  // tasks that may call the setters at the same time.
  localtime_r(&secs, &local);
  // Hours 0 and 12 both give 0 here and are shown as 12. So 00:07 becomes "12:07 AM", 12:07
  // becomes "12:07 PM", and 21:05 gives 21 % 12 = 9, "9:05 PM".
  int hour = local.tm_hour % 12;
  if (hour == 0) hour = 12;
  return fmt::format("{}:{:02d} {}", hour, local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
}

std::unique_ptr<App> NewWithLabel(std::string app_url, std::string version, std::string label,
                                  std::function<base::Result<void>(const std::string&)> open_url,
                                  std::function<void()> on_quit, Options options) {
  // The constructor is private and this function is a friend, so it calls new itself;
  // std::make_unique could not reach the constructor.
  return std::unique_ptr<App>(new App(std::move(app_url), std::move(version), std::move(label),
                                      std::move(open_url), std::move(on_quit), std::move(options)));
}

// Members are initialised in the order of their declaration, so clock_ and backend_ may read
// options_ only because it is declared before them. options_.clock is dereferenced here and must
// not be null.
App::App(std::string app_url, std::string version, std::string label,
         std::function<base::Result<void>(const std::string&)> open_url,
         std::function<void()> on_quit, Options options)
    : app_url_(std::move(app_url)),
      version_(std::move(version)),
      app_label_(std::move(label)),
      open_url_(std::move(open_url)),
      on_quit_(std::move(on_quit)),
      options_(std::move(options)),
      clock_(*options_.clock),
      backend_(options_.backend ? options_.backend : NewBackend(false)) {
  for (ClickQueue& q : clicks_) q = base::MakeChan<Click>(1);
}

// stop_loop_ is empty if OnReady never ran. Otherwise it must be called before the members go:
// loop_ is joined when it is destroyed, and Loop leaves its wait only for a click or the end of
// its context. The join also waits for a click still being handled.
App::~App() {
  {
    std::lock_guard lock(watchdog_mu_);
    ready_watchdog_.Stop();
  }
  if (stop_loop_) stop_loop_();
}

void App::SetBeforeQuit(std::function<void()> hook) {
  std::lock_guard lock(before_quit_mu_);
  before_quit_ = std::move(hook);
}

// ---- Run ---------------------------------------------------------------------

void App::Run(std::function<void()> on_ready) {
  {
    // The lock is dropped before backend_->Run, because OnReady, called from inside that loop,
    // takes watchdog_mu_ itself and would deadlock otherwise.
    std::lock_guard lock(watchdog_mu_);
    ready_watchdog_ = clock_.AfterFunc(kReadyWatchdog, [] {
      base::Logf(
          "[tray] onReady has not fired {} after App.Run was entered; the daemon service has "
          "not started (it starts inside onReady). Possible causes: this process has no GUI "
          "(WindowServer) session, or the tray library's run loop is wedged.",
          base::FormatDuration(kReadyWatchdog));
    });
  }
  backend_->Run([this, on_ready = std::move(on_ready)] { OnReady(on_ready); },
                [this] {
                  if (on_quit_) on_quit_();
                },
                [this](ItemId item) { OnBackendClick(item); });
}

void App::Quit() {
  // exchange returns the old value, so of several callers, such as the menu's Quit and another
  // task, just one gets past this line.
  if (quit_called_.exchange(true)) return;
  backend_->Quit();
}

void App::OnReady(const std::function<void()>& on_ready) {
  {
    std::lock_guard lock(watchdog_mu_);
    ready_watchdog_.Stop();
  }
  // The order matters: with the menu built first, setters called from on_ready reach real items.
  // The click loop starts last, so a click made while on_ready runs waits in its one-slot queue
  // and is handled afterwards.
  Setup();
  if (on_ready) on_ready();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Stored before the task starts, so the destructor has the means to end the loop whenever loop_
  // is running.
  stop_loop_ = cancel;
  loop_ = base::StartTask(std::string(recovery::kTaskTrayLoop), options_.report, ctx,
                          [this](const base::Context& c) { Loop(c); });
}

void App::Setup() {
  // Items appear in the order they are added, so moving an AddItem call moves the line in the
  // menu. Ids are collected in a local Menu and published together at the end.
  const std::string channel =
      options_.channel.empty() ? std::string(install::Channel) : options_.channel;
  base::Logf("[tray] setup: entering onReady (channel={} label={})", channel,
             base::Quote(app_label_));
  // Headless or without a tray host no icon shows: the backend has said so,
  // and the lines of a shown icon would contradict it. The icon is set all
  // the same, for a tray host that starts later.
  const bool shown = backend_->ShowsIcon();
  if (shown) base::Log("[tray] setup: activation policy set OK -> Accessory (icon can render)");
  const auto icon = channel == "staging" ? BadgedIcon() : PlainIcon();
  backend_->SetIcon(icon);
  if (shown) base::Logf("[tray] setup: icon set ({} bytes)", icon.size());
  backend_->SetTooltip(app_label_);

  Backend& b = *backend_;
  Menu m{};
  // This helper and the next return the id they were given, so they can be nested around AddItem:
  // hidden(disabled(...)) adds an item, greys it out, hides it and still yields its id.
  const auto disabled = [&](ItemId id) {
    b.SetEnabled(id, false);
    return id;
  };
  const auto hidden = [&](ItemId id) {
    b.SetVisible(id, false);
    return id;
  };
  m.about = disabled(b.AddItem(app_label_ + " Daemon " + version_, "Running version"));
  m.check_for_updates =
      b.AddItem(std::string(kCheckTitle), "Check for a newer Quivermoss daemon version");
  m.update_available =
      hidden(b.AddItem(std::string(kUpdateTitle), "A new daemon version is available"));
  b.AddSeparator();
  // Added blank and hidden to hold its place in the menu; RenderMulligan fills in the texts before
  // showing it.
  m.mulligan = hidden(b.AddItem("", ""));
  b.AddSeparator();
  {
    // status_ may be changed by another task even now, since setters may be called before the menu
    // exists.
    std::lock_guard lock(status_mu_);
    m.status = disabled(b.AddItem(std::string(Label(status_)), "Daemon status"));
  }
  m.sync_issues = hidden(disabled(b.AddItem("Last saved: \u2014", "")));
  m.helper_stale =
      hidden(disabled(b.AddItem("Helper out of date \u2014 please reinstall Quivermoss", "")));
  b.AddSeparator();
  m.last_sync = disabled(b.AddItem("Collection: never synced", ""));
  m.sync_now = b.AddItem(std::string(kSyncNowTitle), std::string(kSyncNowTooltip));
  m.grant_access =
      b.AddItem("Grant Access\u2026", "Install the collection helper (requires admin password)");
  // The menu starts as if no helper were installed: Grant Access visible, Sync Now hidden.
  // SetHelperInstalled(true) swaps them.
  b.SetVisible(m.sync_now, false);
  m.grant_access_status = hidden(disabled(b.AddItem("", "")));
  m.try_again = hidden(b.AddItem("Try Again", "Retry reading from macOS keychain"));
  m.retry_setup =
      hidden(b.AddItem("Retry Setup\u2026", "Re-open setup page and retry authentication"));
  b.AddSeparator();
  m.open_app = b.AddItem("Open " + app_label_, "Open the Quivermoss web app");
  b.AddSeparator();
  m.quit = b.AddItem("Quit", "Stop the " + app_label_ + " daemon");

  // menu_ must be complete before the release store and must not change after it, because readers
  // use it without a lock once they have seen the flag.
  menu_ = m;
  menu_built_.store(true, std::memory_order_release);
  // A status set while the menu was being built.
  std::lock_guard lock(status_mu_);
  // A setter that ran after the status item was added but before the flag was stored found no menu
  // and only recorded status_. Writing the title again catches up with it. Setters that come later
  // write the title themselves, and status_mu_ puts the two writes in order.
  b.SetTitle(menu_.status, std::string(Label(status_)));
}

const App::Menu* App::BuiltMenu() const {
  // The acquire load pairs with the release store in Setup: a caller that gets a non-null pointer
  // sees all ids filled in. The pointer stays valid for the life of the App.
  return menu_built_.load(std::memory_order_acquire) ? &menu_ : nullptr;
}

void App::ShowItem(ItemId item, bool visible) { backend_->SetVisible(item, visible); }

// ---- Clicks ------------------------------------------------------------------

void App::OnBackendClick(ItemId item) {
  const Menu* m = BuiltMenu();
  // A click that arrives before the menu is published cannot be matched to a source and is
  // ignored.
  if (!m) return;
  // Items missing from this table, such as the status line or the collection line, have no click
  // action; their ids match nothing below.
  const std::pair<ItemId, ClickSource> sources[] = {
      {m->quit, kQuitClick},
      {m->open_app, kOpenClick},
      {m->retry_setup, kRetrySetupClick},
      {m->try_again, kTryAgainClick},
      {m->grant_access, kGrantAccessClick},
      {m->sync_now, kSyncNowClick},
      {m->mulligan, kMulliganClick},
      {m->update_available, kUpdateClick},
      {m->check_for_updates, kCheckClick},
  };
  for (const auto& [id, source] : sources) {
    // A click the loop has not taken yet absorbs the next one.
    if (id == item) static_cast<void>(clicks_[source]->TrySend({}));
  }
}

void App::Loop(const base::Context& ctx) {
  // Declared before select, whose callbacks keep a reference to it. The cases are registered once
  // and reused by each Wait.
  std::optional<ClickSource> picked;
  base::Select select;
  for (int i = 0; i < kClickSources; ++i) {
    select.Recv(clicks_[i], [&picked, i](std::optional<Click> c) {
      // A case can also fire with no value; picked then stays empty and no click is handled.
      if (c) picked = static_cast<ClickSource>(i);
    });
  }
  select.Done(ctx, [] {});
  while (!ctx.Done()) {
    // Cleared on each round, so that a wake-up caused by the context's end does not repeat the
    // previous click. picked is then empty, and the loop condition ends the loop.
    picked.reset();
    select.Wait();
    if (picked) HandleClick(*picked);
  }
}

void App::HandleClick(ClickSource source) {
  switch (source) {
    case kQuitClick: {
      std::function<void()> hook;
      {
        // The hook is copied out and run without the lock. It may block for long, and holding
        // before_quit_mu_ meanwhile would stall SetBeforeQuit, or deadlock if the hook itself
        // called it.
        std::lock_guard lock(before_quit_mu_);
        hook = before_quit_;
      }
      if (hook) hook();
      // Comes after the hook has returned, so the event loop is still running while the hook does
      // its work.
      Quit();
      break;
    }
    case kOpenClick:
      if (open_url_) static_cast<void>(open_url_(app_url_));
      break;
    case kRetrySetupClick:
      static_cast<void>(retry_setup_->TrySend({}));
      break;
    case kTryAgainClick:
      static_cast<void>(try_again_->TrySend({}));
      break;
    case kGrantAccessClick:
      base::Log("[tray] Grant Access\u2026 clicked");
      if (!grant_access_->TrySend({})) {
        base::Log(
            "[tray] Grant Access click dropped: an earlier click is still unhandled by the "
            "daemon");
      }
      break;
    case kSyncNowClick:
      SyncNowClicked();
      break;
    case kMulliganClick:
      MulliganClicked();
      break;
    case kUpdateClick:
      UpdateAvailableClicked();
      break;
    case kCheckClick:
      static_cast<void>(check_for_updates_->TrySend({}));
      break;
    // This is the number of sources, not a click; it is listed so that the switch names each
    // enumerator.
    case kClickSources:
      break;
  }
}

bool App::TryStartSync() {
  // Test and set happen under one lock, so two callers cannot both start a sync. The flag is
  // cleared by NotifySyncResult, or by SyncNowClicked when the request could not be queued.
  std::lock_guard lock(sync_mu_);
  if (sync_in_flight_) return false;
  sync_in_flight_ = true;
  return true;
}

void App::SyncNowClicked() {
  if (!TryStartSync()) return;
  // menu_ is read directly, without BuiltMenu, because this runs only on the click loop, which
  // OnReady starts after Setup.
  backend_->SetTitle(menu_.sync_now, "Syncing...");
  // Once queued, the request leaves the flag set and the title at "Syncing..." until
  // NotifySyncResult is called; without that call further clicks do nothing. If the queue is full,
  // the flag and title are put back below.
  if (sync_now_->TrySend({})) return;
  {
    std::lock_guard lock(sync_mu_);
    sync_in_flight_ = false;
  }
  backend_->SetTitle(menu_.sync_now, std::string(kSyncNowTitle));
}

void App::MulliganClicked() {
  {
    std::lock_guard lock(mulligan_mu_);
    // The advice may have been cleared between the click and its handling; there is then nothing
    // to expand.
    if (!mulligan_eval_) return;
    mulligan_expanded_ = !mulligan_expanded_;
  }
  // Called after the lock is released, since RenderMulligan takes mulligan_mu_ again and
  // std::mutex is not recursive.
  RenderMulligan();
}

void App::UpdateAvailableClicked() {
  bool failed;
  {
    std::lock_guard lock(update_mu_);
    failed = update_failed_;
  }
  // The same menu item has two jobs: normally it asks the service to install the update, and after
  // SetUpdateFailed it opens the download page in the browser.
  if (!failed) {
    static_cast<void>(install_update_->TrySend({}));
    return;
  }
  if (open_url_) static_cast<void>(open_url_(WithoutTrailingSlashes(app_url_) + "/download"));
}

// ---- Status ------------------------------------------------------------------

void App::SetStatusLocked(Status status) {
  // One line per change: without a display it is the only sign of the
  // status, and the diagnostics answer's log tail shows it too.
  if (status != status_) base::Logf("[tray] status: {}", Label(status));
  status_ = status;
  // The title is written with status_mu_ still held, so that titles reach the backend in the same
  // order as the changes to status_. Without a menu only status_ is kept, and Setup shows it
  // later.
  if (const Menu* m = BuiltMenu()) backend_->SetTitle(m->status, std::string(Label(status)));
}

Status App::SettledStatusLocked() const {
  return sync_degraded_ ? StatusSyncDegraded : StatusTracking;
}

Status App::CurrentStatus() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void App::SetStatus(Status status) {
  std::lock_guard lock(status_mu_);
  SetStatusLocked(status);
}

void App::SetConnected() {
  SetStatus(StatusTracking);
  if (const Menu* m = BuiltMenu()) ShowItem(m->try_again, false);
}

void App::SetRunError() {
  SetStatus(StatusError);
  if (const Menu* m = BuiltMenu()) ShowItem(m->try_again, true);
}

void App::SetRunStopped() {
  SetStatus(StatusError);
  if (const Menu* m = BuiltMenu()) ShowItem(m->try_again, false);
}

// item is a pointer to a member, because the ids themselves are unknown until the menu is built.
// Switching a condition off leaves another status alone: with StatusSetupRequired showing,
// SetKeychainError(false) hides Try Again but keeps that status.
void App::SetCondition(bool on, Status status, ItemId Menu::*item) {
  {
    std::lock_guard lock(status_mu_);
    if (on) {
      SetStatusLocked(status);
    } else if (status_ == status) {
      // No later setter would leave this status once the condition is over.
      SetStatusLocked(SettledStatusLocked());
    }
  }
  if (const Menu* m = BuiltMenu()) ShowItem(m->*item, on);
}

void App::SetKeychainError(bool on) {
  SetCondition(on, StatusKeychainUnavailable, &Menu::try_again);
}

void App::SetSetupRequired(bool on) { SetCondition(on, StatusSetupRequired, &Menu::retry_setup); }

void App::SetWaitingForArena(bool on) {
  std::lock_guard lock(status_mu_);
  SetStatusLocked(on ? StatusWaitingForArena : SettledStatusLocked());
}

void App::SetSyncDegraded(bool on) {
  std::optional<bool> show_last_saved;
  {
    std::lock_guard lock(status_mu_);
    // Recorded whatever the status is, so that a condition ending later settles on the right one:
    // with StatusKeychainUnavailable showing, on = true changes no title, but
    // SetKeychainError(false) then gives StatusSyncDegraded.
    sync_degraded_ = on;
    if (on && status_ == StatusTracking) {
      SetStatusLocked(StatusSyncDegraded);
      show_last_saved = true;
    } else if (!on && status_ == StatusSyncDegraded) {
      SetStatusLocked(StatusTracking);
      show_last_saved = false;
    }
  }
  const Menu* m = BuiltMenu();
  // The optional is tested for having a value, not for being true: false must still reach ShowItem
  // to hide the line, while an empty one leaves the line as it is.
  if (m && show_last_saved) ShowItem(m->sync_issues, *show_last_saved);
}

// ---- Collection --------------------------------------------------------------

void App::SetLastSync(base::TimePoint t) {
  const Menu* m = BuiltMenu();
  // The time is not recorded anywhere, so a call made before the menu exists has no lasting
  // effect.
  if (!m) return;
  if (t == base::TimePoint{}) {
    backend_->SetTitle(m->last_sync, "Collection: never synced");
    backend_->SetTitle(m->sync_issues, "Last saved: \u2014");
    return;
  }
  const std::string when = FormatClock12(t);
  backend_->SetTitle(m->last_sync, "Collection: synced " + when);
  backend_->SetTitle(m->sync_issues, "Last saved: " + when);
}

void App::SetHelperInstalled(bool installed) {
  const Menu* m = BuiltMenu();
  if (!m) return;
  if (installed) {
    ShowItem(m->grant_access, false);
    ShowItem(m->grant_access_status, false);
    ShowItem(m->sync_now, true);
  } else {
    // The result line is left as it is here, so a message from NotifyGrantAccessResult stays
    // visible beside Grant Access.
    ShowItem(m->grant_access, true);
    ShowItem(m->sync_now, false);
  }
}

void App::SetHelperStale(bool stale) {
  if (const Menu* m = BuiltMenu()) ShowItem(m->helper_stale, stale);
}

void App::NotifyGrantAccessResult(const std::string& title, const std::string& tooltip) {
  const Menu* m = BuiltMenu();
  if (!m) return;
  if (title.empty()) {
    ShowItem(m->grant_access_status, false);
    return;
  }
  // Texts are set before the item is shown, so it does not appear with those of an earlier result.
  backend_->SetTitle(m->grant_access_status, title);
  backend_->SetItemTooltip(m->grant_access_status, tooltip);
  ShowItem(m->grant_access_status, true);
}

bool App::IsScanSuppressed(const base::Error& err) const {
  // A predicate supplied in the options replaces the text comparison entirely; the two are not
  // combined.
  return options_.is_scan_suppressed ? options_.is_scan_suppressed(err)
                                     : HasText(err, kScanSuppressedText);
}

bool App::IsSyncSkipped(const base::Error& err) const {
  return options_.is_sync_skipped_unauthenticated ? options_.is_sync_skipped_unauthenticated(err)
                                                  : HasText(err, kSyncSkippedUnauthenticatedText);
}

// The outcome of the sleep is dropped because callers do the same either way: whether the time ran
// out or the stop came, they go on to restore the title.
void App::Pause(base::Duration d) { static_cast<void>(base::SleepFor(options_.stop, d, clock_)); }

void App::NotifySyncResult(const std::optional<base::Error>& err) {
  const Menu* m = BuiltMenu();
  bool tooltip_changed = false;
  if (m && !(err && IsSyncSkipped(*err))) {
    if (!err) {
      backend_->SetTitle(m->sync_now, "Synced");
      Pause(kSuccessFlash);
    } else {
      backend_->SetTitle(m->sync_now, "Sync failed");
      if (IsScanSuppressed(*err)) {
        backend_->SetItemTooltip(m->sync_now,
                                 "Open your Collection screen in MTGA, then sync again");
        tooltip_changed = true;
      }
      Pause(kFailureFlash);
    }
    // The title is restored before the flag is cleared. The other way round, a new click could set
    // "Syncing..." and have it overwritten with "Sync Now" while its sync runs.
    backend_->SetTitle(m->sync_now, std::string(kSyncNowTitle));
  }
  {
    // Done on every path, including a skipped sync or a missing menu, since TryStartSync refuses
    // clicks until then. Because the flash comes first, clicks made during it are refused too.
    std::lock_guard lock(sync_mu_);
    sync_in_flight_ = false;
  }
  // m cannot be null here: tooltip_changed is set only inside the branch that checked it.
  if (tooltip_changed) backend_->SetItemTooltip(m->sync_now, std::string(kSyncNowTooltip));
}

// ---- Updates -----------------------------------------------------------------

void App::NotifyUpdateAvailable(const std::string& version, const std::string& download_url) {
  static_cast<void>(download_url);
  {
    // The mode changes before the menu check and before the new title, so a click on the new offer
    // asks for an install even if the last update failed.
    std::lock_guard lock(update_mu_);
    update_failed_ = false;
  }
  const Menu* m = BuiltMenu();
  if (!m) return;
  // The title adds its own "v"; some callers pass the version with one.
  std::string_view bare = version;
  // The empty check comes first because front() on an empty view is undefined. "v0.8.0" and
  // "V0.8.0" both become "0.8.0".
  if (!bare.empty() && (bare.front() == 'v' || bare.front() == 'V')) bare.remove_prefix(1);
  backend_->SetTitle(m->update_available,
                     fmt::format("Update available: v{} \u2014 Click to Install (unverified by "
                                 "Microsoft \u2014 beta)",
                                 bare));
  ShowItem(m->update_available, true);
}

void App::SetUpdateFailed(const std::string& message) {
  {
    // Set before the title changes, so that a click on "Update failed" already finds failure mode.
    // It lasts until the next NotifyUpdateAvailable.
    std::lock_guard lock(update_mu_);
    update_failed_ = true;
  }
  const Menu* m = BuiltMenu();
  if (!m) return;
  backend_->SetTitle(m->update_available, "Update failed \u2014 Click for details");
  backend_->SetItemTooltip(m->update_available, message);
  ShowItem(m->update_available, true);
}

void App::ClearUpdateAvailable() {
  const Menu* m = BuiltMenu();
  if (!m) return;
  backend_->SetTitle(m->update_available, std::string(kUpdateTitle));
  ShowItem(m->update_available, false);
}

void App::NotifyCheckForUpdatesResult(const std::optional<base::Error>& err) {
  const Menu* m = BuiltMenu();
  if (!m) return;
  backend_->SetTitle(m->check_for_updates,
                     err ? "Check failed \u2014 try again" : "Checked for updates");
  // With no menu the function has returned already, so the caller is not held up for a notice
  // nobody could see.
  Pause(err ? kFailureFlash : kSuccessFlash);
  backend_->SetTitle(m->check_for_updates, std::string(kCheckTitle));
}

void App::SetLastUpdateCheckResult(const std::optional<base::Error>& err) {
  const Menu* m = BuiltMenu();
  if (!m) return;
  const std::string when = FormatClock12(clock_.Now());
  backend_->SetItemTooltip(m->check_for_updates,
                           err ? fmt::format("Last check failed at {}: {}", when, err->message())
                               : "Last checked: " + when);
}

// ---- Mulligan ----------------------------------------------------------------

namespace {

std::string MulliganTitle(const mulligan::Evaluation& eval, bool expanded) {
  std::string_view word = "CLOSE";
  if (eval.recommendation == "keep") word = "KEEP";
  if (eval.recommendation == "mulligan") word = "SHIP";
  std::string title = fmt::format("Mulligan: {}", word);
  if (expanded) title += " \u2014 " + eval.rationale;
  return title;
}

}  // namespace

void App::ShowMulliganRecommendation(std::shared_ptr<const mulligan::Evaluation> evaluation) {
  // Logged as the status is, so that a headless run shows the advice too.
  if (evaluation) base::Logf("[tray] {}", MulliganTitle(*evaluation, false));
  {
    std::lock_guard lock(mulligan_mu_);
    mulligan_eval_ = std::move(evaluation);
    mulligan_expanded_ = false;
  }
  RenderMulligan();
}

void App::ClearMulliganRecommendation() {
  {
    std::lock_guard lock(mulligan_mu_);
    // Dropping the evaluation, and not just hiding the item, makes a click still waiting in its
    // queue do nothing in MulliganClicked.
    mulligan_eval_.reset();
    mulligan_expanded_ = false;
  }
  if (const Menu* m = BuiltMenu()) ShowItem(m->mulligan, false);
}

void App::RenderMulligan() {
  std::shared_ptr<const mulligan::Evaluation> eval;
  bool expanded;
  {
    std::lock_guard lock(mulligan_mu_);
    // Copying the shared_ptr keeps this evaluation alive while the texts are built, even if
    // another task replaces or clears it meanwhile; the backend is then called without the lock.
    eval = mulligan_eval_;
    expanded = mulligan_expanded_;
  }
  const Menu* m = BuiltMenu();
  if (!m) return;
  if (!eval) {
    ShowItem(m->mulligan, false);
    return;
  }
  backend_->SetTitle(m->mulligan, MulliganTitle(*eval, expanded));
  // The tooltip carries the rationale in both states, so it can be read without expanding the
  // title.
  backend_->SetItemTooltip(m->mulligan, eval->rationale);
  ShowItem(m->mulligan, true);
}

}  // namespace qm::tray
