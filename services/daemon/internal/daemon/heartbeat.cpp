// Health counters as the dispatcher reports them, the heartbeat tick, the
// status snapshot and the local API's wiring.
#include <fmt/format.h>

#include <utility>

#include "pkg/base/log.h"
#include "pkg/base/select.h"
#include "services/contract/event_types.h"
#include "services/daemon/internal/daemon/service.h"
#include "services/daemon/internal/dispatch/envelope.h"

namespace qm::daemon {
namespace {

// The body of the event that CheckWatchdogRegistration sends after it has registered a missing
// watchdog again.
struct WatchdogRebootstrapPayload {
  std::string reason;

  static constexpr auto JsonFields() {
    return std::tuple{base::json::Field("reason", &WatchdogRebootstrapPayload::reason)};
  }
};

}  // namespace

// ---- Delivery health -----------------------------------------------------------------

void Service::RecordBFFFailure(int status) {
  // Only the failure that completes the threshold gets past this line. In a run of five failures
  // the third raises the message and switches the tray; the fourth and fifth are merely counted.
  if (!health_.RecordBFFFailure(status)) return;
  platform::sentry::Event message;
  message.level = platform::sentry::Level::kWarning;
  message.message =
      fmt::format("daemon.dispatch_degraded count={} status={}", kDegradedAfter, status);
  message.tags = {{"event", "daemon.dispatch_degraded"},
                  {"bff_status_code", std::to_string(status)}};
  CaptureEvent(std::move(message));
  // The hook is optional, so it is tested before the call. Keeping the result of Tray() in a local
  // makes the test and the call use the same object.
  if (auto tray = Tray(); tray->set_sync_degraded) tray->set_sync_degraded(true);
}

void Service::ClearBFFFailureCounter() {
  // The counter call stands first so that the reset happens during shutdown too; with the operands
  // swapped, a stopping service would skip it. Only the tray update depends on stopping_.
  if (health_.ClearBFFFailureCounter() && !stopping_.load()) {
    if (auto tray = Tray(); tray->set_sync_degraded) tray->set_sync_degraded(false);
  }
  // This runs after every successful delivery, not just at the end of a degraded series.
  if (seams_.clear_reauth_signal) seams_.clear_reauth_signal();
}

// ---- Status words and snapshot -----------------------------------------------------------

std::string Service::ComputeAuthStatus() const {
  // One copy of the settings supplies both keychain and account_id, so the two come from the same
  // read.
  const config::Settings settings = cfg_.Get();
  return detail::ComputeAuthStatus(auth_paused_.load(), GetKeychainErr().has_value(),
                                   settings.keychain, settings.account_id,
                                   !api_key_->Get().empty());
}

std::string Service::ComputeCollectionStatus() const {
  return detail::ComputeCollectionStatus(consecutive_scan_failures_.load());
}

std::optional<bool> Service::LogMonitorRunning() const {
  // The local shared_ptr keeps the run alive while its flag is read, even if poller_ is replaced
  // meanwhile.
  const std::shared_ptr<PollerRun> run = poller_.load();
  // No run at all is reported as unknown, which differs from a run that has stopped (false).
  if (!run) return std::nullopt;
  return run->running.load();
}

localapi::State Service::LocalAPIState(base::TimePoint started_at) const {
  // Each copy is consistent in itself, but they are taken one after the other, so an event or
  // delivery arriving in between may show in one and not in the other.
  const Observation seen = health_.Observability();
  const DeliveryHealth delivery = health_.Delivery();
  const config::Settings settings = cfg_.Get();
  localapi::State state;
  state.version = Version();
  state.session_id = session_id_;
  state.started_at = started_at;
  state.account_id = settings.account_id;
  state.cloud_api_url = settings.cloud_api_url;
  state.last_dispatch_at = delivery.last_success_at;
  state.bff_reachable = delivery.reachable;
  state.log_monitor_running = LogMonitorRunning();
  state.last_log_read_at = seen.last_log_read_at;
  state.dispatch_dropped = ring_.Dropped();
  state.events_processed = seen.events_processed;
  state.parse_errors_total = seen.parse_errors_total;
  state.draft_unresolved = seen.draft_unresolved;
  state.auth_status = ComputeAuthStatus();
  state.upgrade_required = upgrade_required_.load();
  return state;
}

// ---- Heartbeat tick ----------------------------------------------------------------

void Service::HeartbeatTick(const base::Context& ctx, base::TimePoint started_at,
                            localapi::Server* server) {
  // Taken once at the start, so the draft sweep at the end judges staleness by the time the tick
  // began.
  const base::TimePoint now = clock_.Now();
  // The local state and the watchdog check come before the account test, so both keep working on a
  // daemon that has no account yet.
  if (server) server->SetState(LocalAPIState(started_at));
  StartShortTask("watchdog-check", "", [this, ctx] { CheckWatchdogRegistration(ctx); });
  const std::string account_id = cfg_.Get().account_id;
  // This must stay ahead of the drift snapshot: taking it empties the counters, and without an
  // account no heartbeat could carry them. The failures therefore add up until an account id
  // exists.
  if (account_id.empty()) return;

  // From here on the counts belong to this heartbeat alone; nothing below puts them back. The
  // total in Observation is unaffected.
  const DriftSnapshot drift = health_.SnapshotAndResetDrift();
  const DeliveryHealth delivery = health_.Delivery();
  const detail::HeartbeatPayload payload = detail::MakeHeartbeatPayload(
      drift, delivery, ComputeAuthStatus(), ComputeCollectionStatus(), GetLastSyncedAt());
  auto event = dispatch::BuildEvent(std::string(contract::kEventDaemonHeartbeat), account_id,
                                    session_id_, payload, clock_);
  // Returning here also leaves the draft sweep to a later tick.
  if (!event) {
    base::Logf("[daemon] warn: build heartbeat event: {}", event.error().message());
    return;
  }
  // The send runs as its own task so a slow network does not hold up the tick. The event is moved
  // into the closure, which is mutable so that the event can be moved out again.
  StartShortTask("heartbeat-dispatch", "[daemon] panic in heartbeat dispatch: {}",
                 [this, ctx, event = std::move(*event)]() mutable {
                   auto [send_ctx, cancel] = base::WithTimeout(ctx, kHeartbeatSendTimeout, clock_);
                   auto sent = dispatcher_->SendUnbuffered(send_ctx, std::move(event));
                   cancel();
                   if (!sent) {
                     base::Logf("[daemon] warn: heartbeat dispatch: {}", sent.error().message());
                   }
                 });
  // The sweep does not wait for the heartbeat task, so the order in which their events go out is
  // not fixed.
  SweepStaleDrafts(now);
}

void Service::SweepStaleDrafts(base::TimePoint now) {
  // Read once for the whole sweep, so the events of one sweep share one account id.
  const std::string account_id = cfg_.Get().account_id;
  for (const draftstate::StaleEviction& evicted : draft_state_.SweepStale(now)) {
    base::Logf("[daemon] draftstate stale session evicted: session={} course={} reason={}",
               evicted.id, evicted.course_name, evicted.reason);
    auto event =
        dispatch::BuildEvent(std::string(contract::kEventDraftAbandoned), account_id, session_id_,
                             detail::MakeDraftAbandonedPayload(evicted), clock_);
    if (!event) {
      base::Logf("[daemon] warn: build draft.abandoned event: {}", event.error().message());
      // A draft whose event cannot be built is skipped; the remaining evictions are still
      // reported.
      continue;
    }
    // Abandoned drafts go through the batch buffer, unlike the heartbeat, which is sent
    // unbuffered.
    batch_buffer_->Add(std::move(*event));
  }
}

void Service::CheckWatchdogRegistration(const base::Context& ctx) {
  bool idle = false;
  // Test and set are a single atomic step, so of two overlapping checks exactly one continues. A
  // probe that outlasts the heartbeat interval thus makes later ticks skip instead of piling up.
  if (!watchdog_check_in_flight_.compare_exchange_strong(idle, true)) {
    base::Log(
        "[daemon] watchdog registration check still running from an earlier heartbeat; "
        "skipping this one");
    return;
  }
  // The destructor lowers the flag on every way out below, exceptions included. It is declared
  // only after the flag was won; placed earlier, a skipped check would clear the flag of the one
  // still running.
  struct ClearFlag {
    std::atomic<bool>& flag;
    ~ClearFlag() { flag.store(false); }
  } clear{watchdog_check_in_flight_};

  const install::ChannelIdentity identity = watchdog_ops_.identity();
  // Both references point into the local identity, which must therefore stay a named variable
  // until the function ends.
  const std::string& label = identity.watchdog_label;
  const std::string& target = identity.watchdog_target;
  if (label.empty() || target.empty()) return;
  // Logs a warning only when it differs from the previous one, so a fault that repeats on each
  // tick appears once. In this function last_watchdog_warning_ is touched only while the in-flight
  // flag is held, which is why no lock is taken here.
  auto warn = [this](std::string line) {
    if (line == last_watchdog_warning_) return;
    base::Log(line);
    last_watchdog_warning_ = std::move(line);
  };
  auto registered = watchdog_ops_.probe(label);
  // A failed probe does not say that the agent is absent, so nothing is registered on the strength
  // of it.
  if (!registered) {
    return warn("[daemon] warn: watchdog registration probe: " + registered.error().message());
  }
  if (*registered) {
    // Forgetting the old warning lets the same fault be logged again if it returns after a good
    // check.
    last_watchdog_warning_.clear();
    return;
  }
  if (auto redone = watchdog_ops_.reconcile(label, target); !redone) {
    return warn("[daemon] warn: watchdog re-bootstrap: " + redone.error().message());
  }
  last_watchdog_warning_.clear();
  base::Logf("[daemon] watchdog agent {} was not registered — re-bootstrapped (ADR-151 D-5)",
             label);
  // The repair itself needs no account; only the event about it does, hence the test this late.
  const std::string account_id = cfg_.Get().account_id;
  if (account_id.empty()) return;
  auto event =
      dispatch::BuildEvent(std::string(contract::kEventDaemonWatchdogRebootstrap), account_id,
                           session_id_, WatchdogRebootstrapPayload{"absent_at_heartbeat"}, clock_);
  if (!event) {
    base::Logf("[daemon] warn: build daemon.watchdog_rebootstrap event: {}",
               event.error().message());
    return;
  }
  // The timeout starts here, so time spent on the probe and the repair does not count against the
  // send.
  auto [send_ctx, cancel] = base::WithTimeout(ctx, kHeartbeatSendTimeout, clock_);
  auto sent = dispatcher_->SendOrBuffer(send_ctx, std::move(*event));
  cancel();
  if (!sent) {
    base::Logf("[daemon] warn: dispatch daemon.watchdog_rebootstrap: {}", sent.error().message());
  }
}

// ---- Local API ------------------------------------------------------------------------

std::shared_ptr<localapi::Server> Service::BuildLocalAPI(const base::Context& ctx, int port,
                                                         base::TimePoint started_at) {
  // The exchange takes over a server prepared earlier and leaves null behind, so it can be adopted
  // only once; another call would build a new one.
  std::shared_ptr<localapi::Server> server = pre_run_api_.exchange(nullptr);
  if (server) {
    server->SetState(LocalAPIState(started_at));
  } else {
    localapi::ServerOptions options;
    options.clock = &clock_;
    // The callback captures this, so the service must outlive any use the server makes of it.
    options.report = [this](const base::Error& err) { Report(err); };
    server = localapi::New(port, LocalAPIState(started_at), options);
  }
  // The wiring from here on applies to an adopted server as well as a new one. The views and the
  // get() results are raw pointers that pass no ownership; the service keeps the objects.
  server->SetDraftStore(&draft_store_view_);
  server->SetHandState(&hand_state_view_);
  // One ratings object fills both lookup roles, and below also card metadata and ratings status.
  server->SetDraftLookups(ratings_.get(), ratings_.get());
  server->SetCardMeta(ratings_.get());
  server->SetRatingsStatus(ratings_.get());
  server->SetGIHWRDistribution(gihwr_view_.get());
  server->SetCardIdentity(identity_client_.get());
  // A trigger is set only when a function stands behind it, so an empty std::function is never
  // handed over as an action.
  if (seams_.perform_collection_sync) server->SetSyncNowTrigger(seams_.perform_collection_sync);
  if (seams_.authorize_collection_helper) {
    server->SetGrantAccessTrigger([this] { seams_.authorize_collection_helper(); });
  }
  if (seams_.revoke_collection_access) {
    server->SetRevokeAccessTrigger(seams_.revoke_collection_access);
  }
  server->SetResyncHistoryTrigger([this](const base::Context& c) { return ResyncHistory(c); });
  server->WithContext(ctx);
  return server;
}

base::Result<void> Service::ResyncHistory(const base::Context& ctx) {
  const std::shared_ptr<PollerRun> run = poller_.load();
  if (!run) return base::Fail(base::Error("resync history: daemon poller not initialized"));
  // Room for one answer means that a poller replying after the caller's context has ended need not
  // block on a receiver that is gone.
  auto ack = base::MakeChan<std::optional<base::Error>>(1);
  // If the poller refuses the request, no answer will be awaited and its error is returned as it
  // is.
  if (auto started = run->poller->ResyncFromStart(ack); !started) return started;
  base::Result<void> result;
  // Waits for the poller's answer or the end of ctx, whichever comes first. The handlers capture
  // locals by reference, which holds because Wait returns before those go out of scope.
  base::Select()
      .Recv(ack,
            [&](std::optional<std::optional<base::Error>> answer) {
              // The outer optional tells whether a value was received, the inner one whether it
              // carries an error. Only an error changes result, which otherwise stays a success.
              if (answer && *answer) result = base::Fail(**answer);
            })
      .Done(ctx, [&] { result = base::Fail(*ctx.Err()); })
      .Wait();
  return result;
}

// ---- Tray actions ---------------------------------------------------------------------

void Service::StartSyncNow(const base::Context& ctx) {
  if (!seams_.perform_collection_sync) return;
  // The sync runs as a task, so the tray click returns at once; ctx is copied into the closure
  // because the caller's reference may be gone by then.
  StartShortTask("sync-now", "[daemon] panic in performCollectionSync: {}",
                 [this, ctx] { seams_.perform_collection_sync(ctx); });
}

void Service::StartGrantAccess() {
  // Logged before the test below, so a click leaves a trace even when no authorization function is
  // set.
  base::Log("[daemon] Grant Access click received — starting helper authorization");
  if (!seams_.authorize_collection_helper) return;
  StartShortTask("grant-access", "[daemon] panic in authorizeCollectionHelper: {}",
                 [this] { seams_.authorize_collection_helper(); });
}

}  // namespace qm::daemon
