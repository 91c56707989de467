// Collection sync: the Service's side of the collection helper.
#include "services/daemon/internal/daemon/collection.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "pkg/base/log.h"
#include "pkg/base/select.h"
#include "pkg/base/text.h"
#include "services/contract/event_types.h"
#include "services/daemon/internal/daemon/service.h"
#include "services/daemon/internal/dispatch/envelope.h"
#include "services/daemon/internal/install/build_os.h"

namespace qm::daemon {

// The three plausibility guards wrap this one error, so a caller can recognise a suppressed scan
// with base::Is while the message still carries that guard's own figures.
const base::Error ErrScanSuppressed("collection scan suppressed by plausibility guard");
const base::Error ErrHelperStale("collection helper is running a stale build");
// Two cases report this error: an empty account id and, through SyncSkippedForRevoke, a revoked
// collection access. The log line is what tells them apart.
const base::Error ErrSyncSkippedUnauthenticated("collection sync skipped: not authenticated");
const base::Error ErrMTGANotRunning("MTGA is not running");

namespace detail {

std::pair<bool, std::string> ClassifyHelperSkew(const std::string& daemon_version,
                                                const std::string& helper_version,
                                                const std::optional<base::Error>& query_error) {
  // The query error is tested first because a failed query also arrives with an empty helper
  // version. In a later place it would be reported as an empty version and its cause lost.
  if (query_error) return {true, fmt::format("version query failed: {}", query_error->message())};
  if (helper_version.empty()) return {true, "helper returned an empty version"};
  // Versions are compared as plain text with nothing normalised, so "v0.7.0" against "0.7.0"
  // counts as a mismatch.
  if (daemon_version == "dev" || helper_version == "dev" || daemon_version == helper_version) {
    return {false, ""};
  }
  return {true,
          fmt::format("version mismatch: daemon={} helper={}", daemon_version, helper_version)};
}

}  // namespace detail

// ---- Seams and hooks ------------------------------------------------------------------

void Service::FillCollectionSeams() {
  // Only empty members are filled, so a hook set beforehand stays. This has to run before any hook
  // is used: the callers below invoke them without a check, and calling an empty std::function
  // throws. Several of the lambdas hold this, so they must not be called after the service is
  // gone.
  CollectionHooks& h = collection_hooks_;
  if (!h.find_mtga_pid) {
    h.find_mtga_pid = [] { return FindMTGAPID(); };
  }
  if (!h.new_client) h.new_client = [] { return collectionclient::New(); };
  if (!h.check_version_skew) {
    h.check_version_skew = [this](const collectionclient::Client& c) {
      DefaultCheckHelperVersionSkew(c);
    };
  }
  if (!h.mtga_process_running) {
    h.mtga_process_running = [] {
      const GameProcessAnswer answer = ProbeGameProcess();
      return std::pair(answer.running, answer.known);
    };
  }
  if (!seams_.check_helper_on_startup) {
    seams_.check_helper_on_startup = [this](const base::Context& ctx) {
      CheckHelperOnStartup(ctx);
    };
  }
  if (!seams_.perform_collection_sync) {
    seams_.perform_collection_sync = [this](const base::Context& ctx) {
      PerformCollectionSync(ctx);
    };
  }
  if (!seams_.authorize_collection_helper) {
    seams_.authorize_collection_helper = [this] { AuthorizeCollectionHelper(); };
  }
  if (!seams_.revoke_collection_access) {
    seams_.revoke_collection_access = [this] { return RevokeCollectionAccess(); };
  }
  if (!seams_.set_last_known_scan_count)
    seams_.set_last_known_scan_count = [this](int64_t n) { SetLastKnownScanCount(n); };
  if (!seams_.calibrate_collection_scan) {
    // The caller supplies the process lookup, but the client factory is read from the hooks at
    // each call. The context argument is ignored; the calibration bounds its scan itself.
    seams_.calibrate_collection_scan = [this](const base::Context&, const ProcessLookup& lookup,
                                              int64_t expected) {
      CalibrateCollectionScan(lookup, collection_hooks_.new_client, expected);
    };
  }
}

std::pair<bool, bool> Service::MTGAProcessRunning() const {
  return collection_hooks_.mtga_process_running();
}

// ---- Small steps ------------------------------------------------------------------------

bool Service::AcquireScanSem(const base::Context& ctx) {
  // The channel serves as a semaphore: a Click sent into it holds the scan slot, and taking one
  // out frees it. On false the slot was not taken, so the caller must not release it.
  return scan_sem_->Send(Click{}, ctx) == base::SendResult::kSent;
}

bool Service::TryAcquireScanSem() { return scan_sem_->TrySend(Click{}); }

// Only the holder of the slot may call this. The receive takes whatever Click is there, so a stray
// call would free the slot under someone else's scan.
void Service::ReleaseScanSem() { static_cast<void>(scan_sem_->TryRecv()); }

void Service::SetHelperInstalled(bool installed) {
  if (auto tray = Tray(); tray->set_helper_installed) tray->set_helper_installed(installed);
}

void Service::NotifyGrantAccess(const std::string& title, const std::string& tooltip) {
  if (auto tray = Tray(); tray->notify_grant_access_result) {
    tray->notify_grant_access_result(title, tooltip);
  }
}

void Service::NotifySyncResult(const std::optional<base::Error>& err) {
  // An empty optional reports a successful sync; a set one carries the reason it failed or was
  // skipped.
  if (auto tray = Tray(); tray->notify_sync_result) tray->notify_sync_result(err);
}

bool Service::SyncSkippedForRevoke(std::string_view stage) {
  // On true the tray has already been told, so the caller just returns and must not report again.
  // The sync asks at three stages: before the scan, before each try, and once a result is in.
  if (!collection_access_revoked_.load()) return false;
  base::Logf("[daemon] collection sync skipped ({}): collection access revoked", stage);
  NotifySyncResult(ErrSyncSkippedUnauthenticated);
  return true;
}

base::Result<void> Service::SaveCollectionSetting(
    const std::function<void(config::Settings&)>& change) {
  // The lock spans both the change and the save, so two settings changes made through here cannot
  // interleave. Nothing is rolled back when the save fails: the changed value stays in force in
  // memory, and only the file lacks it.
  std::lock_guard lock(scan_count_mu_);
  cfg_.Update(change);
  return cfg_.Save();
}

int64_t Service::GetLastKnownScanCount() const {
  std::lock_guard lock(scan_count_mu_);
  return cfg_.Get().last_known_scan_count;
}

void Service::SetLastKnownScanCount(int64_t n) {
  // A failed save is only logged, because the sync calls this after the snapshot has been
  // delivered and should still end as a success.
  auto saved = SaveCollectionSetting([n](config::Settings& s) { s.last_known_scan_count = n; });
  if (!saved) {
    base::Logf("[daemon] collection sync: warn: failed to persist LastKnownScanCount: {}",
               saved.error().message());
  }
}

// ---- Helper check --------------------------------------------------------------------------

void Service::DefaultCheckHelperVersionSkew(const collectionclient::Client& client) {
  // The query hangs off the background context with the client's own timeout, so it is bounded
  // even though the hook receives no context from its caller.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), client.timeout, clock_);
  auto version = client.Version(ctx);
  cancel();
  const std::string daemon_version = Version();
  const std::string helper_version = version ? *version : "";
  std::optional<base::Error> query_error;
  if (!version) query_error = version.error();
  const auto [stale, reason] =
      detail::ClassifyHelperSkew(daemon_version, helper_version, query_error);
  // The sync's stale gate reads this flag straight after calling the hook, so the result has to be
  // stored before returning. A matching version also clears an earlier stale mark.
  helper_stale_.store(stale);
  if (stale) {
    base::Logf("HELPER_VERSION_SKEW daemon_version={} helper_version={} reason={}", daemon_version,
               base::QuoteForLog(helper_version), base::QuoteForLog(reason));
  } else if (version && (daemon_version == "dev" || helper_version == "dev")) {
    base::Logf(
        "HELPER_VERSION_SKEW_EXEMPT daemon_version={} helper_version={} reason=dev build exempt",
        daemon_version, base::QuoteForLog(helper_version));
  }
  if (auto tray = Tray(); tray->set_helper_stale) tray->set_helper_stale(stale);
}

void Service::CheckHelperOnStartup(const base::Context& ctx) {
  if (ctx.Done()) return;
  // With access revoked the check ends before a client is made, so the helper is not contacted at
  // all.
  if (collection_access_revoked_.load()) {
    SetHelperInstalled(false);
    base::Log("[daemon] collection access revoked — not starting collection helper");
    return;
  }
  // A check that finds another one under way returns at once instead of queueing behind it, and
  // leaves the tray and the state as they are.
  std::unique_lock lock(helper_launch_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const collectionclient::Client client = collection_hooks_.new_client();
  if (client.IsHelperRunning(ctx)) {
    // The state is 1 for a running helper and 2 for an unavailable one. Going back to 1 here is
    // what lets a later loss of the helper be logged again.
    helper_state_.store(1);
    SetHelperInstalled(true);
    base::Log("[daemon] collection helper is running");
    collection_hooks_.check_version_skew(client);
    return;
  }
  SetHelperInstalled(false);
  // The exchange logs only on the change into state 2. Over three checks without a helper the
  // first finds another value and logs, and the next two find 2 and stay quiet. The tray call
  // above is made each time.
  if (helper_state_.exchange(2) != 2) {
    base::Logf("[daemon] collection helper is not available on {}", install::kBuildOS);
  }
}

// ---- The user's sync --------------------------------------------------------------------------

void Service::PerformCollectionSync(const base::Context& ctx) {
  // A user's sync waits for a running scan to finish rather than giving up. If the context ends
  // during that wait, it returns without a tray result, since nothing was tried.
  if (!AcquireScanSem(ctx)) {
    base::Log(
        "[daemon] collection sync: context cancelled while waiting for an in-progress scan — "
        "shutting down");
    return;
  }
  // Declared only after the slot is held, so each return below gives it back exactly once. The
  // slot stays taken through the send, which keeps a calibration from scanning in the meantime.
  struct Release {
    Service& s;
    ~Release() { s.ReleaseScanSem(); }
  } release{*this};
  auto fail = [this](const base::Error& err) { NotifySyncResult(err); };

  // Asked after the wait for the slot, because access may have been revoked while another scan was
  // finishing.
  if (SyncSkippedForRevoke("before scan")) return;
  const std::string account_id = cfg_.Get().account_id;
  if (account_id.empty()) {
    base::Log("[daemon] collection sync skipped: not authenticated");
    return fail(ErrSyncSkippedUnauthenticated);
  }
  auto pid = collection_hooks_.find_mtga_pid();
  if (!pid) {
    base::Logf("[daemon] collection sync: {}", pid.error().message());
    return fail(pid.error());
  }
  base::Logf("[daemon] collection sync: scanning MTGA PID {}", *pid);
  // The stored flag may be older than the helper now running, so the version is queried once more
  // before refusing. If the helper has been replaced with a matching build, the flag clears and
  // the sync goes on.
  if (helper_stale_.load()) {
    collection_hooks_.check_version_skew(collection_hooks_.new_client());
    if (helper_stale_.load()) {
      base::Log(
          "HELPER_VERSION_SKEW gate: collection sync skipped, helper build does not match daemon");
      return fail(base::Wrap(ErrHelperStale, "collection sync skipped"));
    }
  }
  // The result has two layers. An empty optional means stop quietly: a revoke was already reported
  // or the context ended. An inner error still has to be reported here, but ScanWithRetry has
  // already counted it as a failure.
  auto scanned = ScanWithRetry(ctx, *pid);
  if (!scanned) return;
  if (!*scanned) return fail(scanned->error());
  const collectionclient::ScanResponse& scan = **scanned;
  const auto n = static_cast<int64_t>(scan.cards.size());
  base::Logf("[daemon] collection sync: {} unique cards", n);
  // Scanning and its retries can take longer than 30 s, so a revoke made meanwhile is honoured by
  // dropping the cards before anything is judged or sent.
  if (SyncSkippedForRevoke("scan result discarded")) return;
  // The guards only judge; the failure is counted here, so a suppressed scan adds one, just as a
  // failed scan does.
  if (auto implausible = PlausibilityGuards(*pid, scan)) {
    consecutive_scan_failures_.fetch_add(1);
    return fail(*implausible);
  }

  contract::CollectionUpdatedPayload payload;
  payload.cards.reserve(scan.cards.size());
  for (const auto& [arena_id, count] : scan.cards) payload.cards.push_back({arena_id, count});
  // The payload is marked as the whole collection rather than a change to it, which is why a
  // partial or wrong scan must be stopped by the guards above.
  payload.is_delta = false;
  auto event = dispatch::BuildEvent(std::string(contract::kEventCollectionUpdated), account_id,
                                    session_id_, payload, clock_);
  if (!event) {
    base::Logf("[daemon] collection sync: build event: {}", event.error().message());
    return fail(event.error());
  }
  // The deadline is a child of the caller's context, so the send ends at whichever comes first, 30
  // s or the caller's cancellation.
  auto [send_ctx, cancel] = base::WithTimeout(ctx, kSyncSendTimeout, clock_);
  auto sent = dispatcher_->Send(send_ctx, std::move(*event));
  cancel();
  if (!sent) {
    base::Logf("[daemon] collection sync: dispatch: {}", sent.error().message());
    // Returning here leaves the last count and the sync time at the previous delivery. The failure
    // counter is untouched too, since the scan itself was sound enough to send.
    return fail(sent.error());
  }
  base::Logf("[daemon] collection sync: dispatched {} cards (captured_at={})", n,
             base::FormatRFC3339UTC(scan.captured_at));
  // Stored only after delivery, because this count is the yardstick for the next sync's relative
  // guard. After 600 delivered cards, a scan of 299 is held back and one of 300 passes.
  SetLastKnownScanCount(n);
  consecutive_scan_failures_.store(0);
  SetLastSyncedAt(ZonedTime{scan.captured_at, 0});
  if (auto tray = Tray(); tray->set_last_sync) tray->set_last_sync(scan.captured_at);
  NotifySyncResult(std::nullopt);
}

std::optional<base::Result<collectionclient::ScanResponse>> Service::ScanWithRetry(
    const base::Context& ctx, int64_t pid) {
  // One client serves all tries. The result is a scan, the final error, or an empty optional when
  // the sync should stop without a further report.
  const collectionclient::Client client = collection_hooks_.new_client();
  const base::SteadyTime deadline = clock_.SteadyNow() + kScanRetryWindow;
  base::Duration wait = kScanFirstWait;
  for (;;) {
    // Checked on each round, so a revoke during a wait prevents the next read instead of letting
    // the retries run out.
    if (SyncSkippedForRevoke("before scan retry")) return std::nullopt;
    auto scan = client.ScanForSync(ctx, pid);
    if (scan) return scan;
    // Only errors the client classes as transient are retried; any other ends the sync on the
    // first try.
    if (collectionclient::IsScanTransient(scan.error()) && clock_.SteadyNow() <= deadline) {
      base::Logf("[daemon] collection sync: helper not ready, retrying in {}: {}",
                 base::FormatDuration(wait), scan.error().message());
      // False means the context ended during the wait. That is a shutdown rather than a scan
      // failure, so nothing is counted or reported.
      if (!base::SleepFor(ctx, wait, clock_)) return std::nullopt;
      // The waits run 250 ms, 500 ms, 1 s, 2 s, 4 s, then 5 s each. With tries that take no time,
      // the ninth wait ends at 27.75 s and allows another scan; the tenth ends at 32.75 s, past
      // the window, and falls through.
      if (clock_.SteadyNow() <= deadline) {
        wait = std::min(wait * 2, kScanMaxWait);
        continue;
      }
    }
    base::Logf("[daemon] collection sync error: {}", scan.error().message());
    // Counted once per sync, however many tries came before it.
    consecutive_scan_failures_.fetch_add(1);
    return scan;
  }
}

std::optional<base::Error> Service::PlausibilityGuards(int64_t pid,
                                                       const collectionclient::ScanResponse& scan) {
  const auto n = static_cast<int64_t>(scan.cards.size());
  // This guard goes first: besides stopping small scans, it ensures n is at least 500 where the
  // next guard divides by it for its log line.
  if (n < kScanAbsoluteFloor) {
    base::Logf(
        "COLLECTION_SCAN_DRIFT pid={} cards={} below_absolute_floor={} — suppressing "
        "full-snapshot dispatch to protect card_inventory",
        pid, n, kScanAbsoluteFloor);
    return base::Wrap(ErrScanSuppressed,
                      fmt::format("collection scan returned {} cards (below floor {}) — sync "
                                  "suppressed to prevent data loss",
                                  n, kScanAbsoluteFloor));
  }
  const auto h =
      static_cast<int64_t>(std::count_if(scan.cards.begin(), scan.cards.end(),
                                         [](const auto& c) { return c.first > kCardIDCeiling; }));
  // The 5 % limit in whole numbers, free of rounding. For n = 1000, 50 high ids give 1000 < 1000
  // and pass, while 51 give 1000 < 1020 and are refused.
  if (n < 20 * h) {
    base::Logf(
        "COLLECTION_SCAN_DRIFT pid={} cards={} ids_above_{}={} ({:.1f}%, limit {:.0f}%) — wrong id "
        "space, suppressing full-snapshot dispatch to protect card_inventory",
        pid, n, kCardIDCeiling, h, 100.0 * static_cast<double>(h) / static_cast<double>(n), 5.0);
    return base::Wrap(ErrScanSuppressed,
                      fmt::format("collection scan returned {} cards of which {} have ids above {} "
                                  "(not card ids) — sync suppressed to prevent data loss",
                                  n, h, kCardIDCeiling));
  }
  const int64_t prior = GetLastKnownScanCount();
  // A prior of 0 means there is no count to compare with, so the guard is skipped. With a prior of
  // 2000, 1000 cards pass and 999 do not. A suppressed scan does not lower the prior, so the same
  // scan is refused again next time.
  if (prior > 0 && static_cast<double>(n) < 0.5 * static_cast<double>(prior)) {
    base::Logf(
        "COLLECTION_SCAN_DRIFT pid={} cards={} prior={} relative_floor={:.0f}% — suppressing "
        "full-snapshot dispatch to protect card_inventory",
        pid, n, prior, 50.0);
    return base::Wrap(ErrScanSuppressed,
                      fmt::format("collection scan returned {} cards (below {:.0f}% of prior count "
                                  "{}) — sync suppressed to prevent data loss",
                                  n, 50.0, prior));
  }
  return std::nullopt;
}

// ---- Calibration ------------------------------------------------------------------------------

void Service::CalibrateCollectionScan(const std::function<base::Result<int64_t>()>& find_pid,
                                      const std::function<collectionclient::Client()>& new_client,
                                      int64_t expected) {
  // A calibration gives way to a scan in progress instead of waiting for it. It sends nothing and
  // tells the tray nothing; its one lasting effect is on the failure counter.
  if (!TryAcquireScanSem()) return;
  struct Release {
    Service& s;
    ~Release() { s.ReleaseScanSem(); }
  } release{*this};
  if (collection_access_revoked_.load()) return;
  auto pid = find_pid();
  if (!pid) return;
  const collectionclient::Client client = new_client();
  auto [ctx, cancel] = base::WithTimeout(background_, client.scan_timeout, clock_);
  auto scan = client.Scan(ctx, *pid);
  cancel();
  // A missing game or a failed scan leaves the counter alone: only a completed scan can be
  // compared with the log's count.
  if (!scan) return;
  const auto n = static_cast<int64_t>(scan->cards.size());
  const auto want = static_cast<double>(expected);
  // Both bounds are inclusive. Against an expected 1000, scans of 900 and 1100 cards reset the
  // counter, while 899 and 1101 add a failure.
  if (0.9 * want > static_cast<double>(n) || static_cast<double>(n) > 1.1 * want) {
    base::Logf(
        "COLLECTION_SCAN_DRIFT calibration mismatch: scan={} log_authoritative={} pid={} — scanner "
        "may be reading a stale or false-positive region",
        n, expected, *pid);
    consecutive_scan_failures_.fetch_add(1);
  } else {
    consecutive_scan_failures_.store(0);
  }
}

// ---- Revoke and grant ---------------------------------------------------------------------------

base::Result<void> Service::RevokeCollectionAccess() {
  // Set before the save, so the revoke holds for this run even if the file cannot be written, and
  // a sync already under way sees it at its next stage check.
  collection_access_revoked_.store(true);
  auto saved =
      SaveCollectionSetting([](config::Settings& s) { s.collection_access_revoked = true; });
  SetHelperInstalled(false);
  if (!saved) {
    base::Logf("[daemon] collection access revoked for this run, but not saved: {}",
               saved.error().message());
    // The error means only that the revoke was not written to disk; access is revoked for this run
    // all the same.
    return base::Fail(base::Wrap(saved.error(), "persist collection access revoke"));
  }
  base::Log(
      "[daemon] collection access revoked — no collection memory reads until access is granted "
      "again");
  return {};
}

void Service::AuthorizeCollectionHelper() {
  // The authorization cannot run on this system, so the player's revoke
  // stays as it is: consent changes only through an authorization that runs.
  NotifyGrantAccess("", "");
  base::Logf("[daemon] collection helper authorization not supported on {}", install::kBuildOS);
  // The tray hears from this method twice: first the empty pair, then this explanation.
  NotifyGrantAccess(fmt::format("Grant Access isn't supported on {}", install::kBuildOS),
                    "The collection helper reads MTGA memory through macOS and is only available "
                    "on macOS.");
}

}  // namespace qm::daemon
