// Tests only: reaches into a Service for what its tests drive or read
// directly (the dispatcher's callbacks, the stores, one heartbeat tick).
#pragma once

#include <string>

#include "services/daemon/internal/daemon/service.h"
#include "services/daemon/internal/dispatch/envelope.h"

namespace qm::daemon {

struct ServiceTestPeer {
  Service& s;

  dispatch::BatchBuffer& Batches() { return *s.batch_buffer_; }
  EntryRouter& Router() { return *s.router_; }
  const Seams& seams() { return s.seams_; }
  dispatch::RingBuffer& Ring() { return s.ring_; }
  dispatch::Dispatcher& Dispatcher() { return *s.dispatcher_; }
  gre::Manager& Gre() { return *s.gre_manager_; }
  draftstate::Store& Drafts() { return s.draft_state_; }
  Health& health() { return s.health_; }
  const std::string& LastEmittedMasteryKey() { return s.last_emitted_mastery_key_; }
  std::optional<base::Error> KeychainErr() { return s.GetKeychainErr(); }
  void SetKeychainErr(std::optional<base::Error> e) { s.SetKeychainErr(std::move(e)); }
  void SetLastSyncedAt(ZonedTime t) { s.SetLastSyncedAt(t); }
  void SetScanFailures(int32_t n) { s.consecutive_scan_failures_.store(n); }
  void RecordBFFFailure(int status) { s.RecordBFFFailure(status); }
  void ClearBFFFailureCounter() { s.ClearBFFFailureCounter(); }
  void PersistMasterySnapshot(const contract::MasteryUpdatedPayload& m) {
    s.PersistMasterySnapshot(m);
  }
  std::string AuthStatus() { return s.ComputeAuthStatus(); }
  localapi::State LocalAPIState(base::TimePoint started) { return s.LocalAPIState(started); }
  void HeartbeatTick(const base::Context& ctx, base::TimePoint started, localapi::Server* server) {
    s.HeartbeatTick(ctx, started, server);
  }
  void CheckWatchdogRegistration(const base::Context& ctx) { s.CheckWatchdogRegistration(ctx); }
  base::Result<void> ResyncHistory(const base::Context& ctx) { return s.ResyncHistory(ctx); }
  // Waits for the short tasks started so far.
  void WaitForTasks() { s.tasks_.Wait(); }
  size_t RunningTasks() { return s.tasks_.Running(); }

  // Queues an event of this type with this id on the batch buffer.
  void Queue(const std::string& type, const std::string& id, const std::string& payload = "{}") {
    auto event = dispatch::BuildEvent(type, "acct", s.session_id_, base::json::RawJSON{payload});
    event->event_id = id;
    s.batch_buffer_->Add(std::move(*event));
  }
};

}  // namespace qm::daemon
