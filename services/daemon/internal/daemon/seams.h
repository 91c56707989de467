// The calls the service makes into the work that routes log entries and
// keeps the key, the collection and the program current. Each is one
// function value: New fills every empty one with the service's own
// operation, so a test sets only the ones it records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "services/daemon/internal/dispatch/dispatcher.h"
#include "services/daemon/internal/logreader/entry.h"

namespace qm::daemon {

// Finds the game's process id.
using ProcessLookup = std::function<base::Result<int64_t>()>;

struct Seams {
  // ---- Entry routing ------------------------------------------------------
  // One log entry, on the loop's task; an error is logged
  // ("[daemon] handle entry: %v") and the loop goes on. It may take parts of
  // the entry (a GRE line's tree): the caller is done with it.
  std::function<base::Result<void>(const base::Context&, logreader::LogEntry&)> handle_entry;
  // The end of a history resync: releases the held-back backlog snapshots.
  std::function<base::Result<void>(const base::Context&)> handle_drain_complete;
  // The opening-hand reaper, every 5 s on the loop's task.
  std::function<void()> reap_stale_mulligan_window;

  // ---- Credentials ----------------------------------------------------------
  // The credential retry at the start of a run with a recorded credential
  // error; an error fails the run. By default the recorded error stands.
  std::function<base::Result<void>(const base::Context&)> retry_keychain;
  // The dispatcher's refresher when the key lives in the credential store.
  std::shared_ptr<dispatch::Refresher> keychain_refresher;
  // Reports an authentication failure ("bff_rejected" and others); runs on
  // a task of its own.
  std::function<void(const base::Context&, const std::string& reason)> dispatch_auth_failed;
  // After every successful delivery.
  std::function<void()> clear_reauth_signal;

  // ---- Updates --------------------------------------------------------------
  // Stops the pre-sign-in update loop; whether one had been started.
  std::function<bool()> hand_off_pre_auth_update_check;
  std::function<void(const base::Context&, bool manual)> run_update_check;
  std::function<void(const base::Context&)> run_handshake;
  std::function<void()> first_boot_health_probe;
  std::function<void(const base::Context&)> handle_install_update;
  // The dispatcher's HTTP 426 callback; runs on the sending task.
  std::function<void()> handle_upgrade_required;

  // ---- Collection -----------------------------------------------------------
  std::function<void(const base::Context&)> check_helper_on_startup;
  std::function<void(const base::Context&)> perform_collection_sync;
  std::function<void()> authorize_collection_helper;
  std::function<base::Result<void>()> revoke_collection_access;
  // The card count of the log's last collection snapshot (live, or a
  // released backlog one). No-op by default.
  std::function<void(int64_t)> set_last_known_scan_count;
  // One calibration scan against the card count the log just gave, 3 s
  // after a changed live collection snapshot. No-op by default.
  std::function<void(const base::Context&, const ProcessLookup&, int64_t expected)>
      calibrate_collection_scan;
};

}  // namespace qm::daemon
