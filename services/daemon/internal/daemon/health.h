// The service's health: parse drift since the last heartbeat, the state of
// cloud delivery and the road from log entry to event, and the records the
// heartbeat and the status snapshot are made of.
//
// Delivery counts as degraded from the third failed delivery in a row until
// the next success; that one threshold drives the tray's "Sync issues", one
// crash-report message per series and the local API's reachability.
//
// Health is safe from any task: three locks (drift, delivery, observation),
// each held only for a few field accesses and never two at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/json.h"
#include "services/daemon/internal/draftstate/store.h"

namespace qm::daemon {

// Failed deliveries in a row from which delivery counts as degraded.
inline constexpr uint32_t kDegradedAfter = 3;

// What the drift counters held when they were taken and reset.
struct DriftSnapshot {
  uint32_t parse_failure_count = 0;
  std::string sample_line_hash;                 // "" when there was no failure
  std::vector<std::string> failed_event_types;  // ascending byte order
};

// The observation counters; they only grow.
struct Observation {
  int64_t events_processed = 0;
  int64_t parse_errors_total = 0;
  int64_t draft_unresolved = 0;
  std::optional<base::TimePoint> last_log_read_at;
};

struct DeliveryHealth {
  uint32_t consecutive_failures = 0;
  int last_status_code = 0;  // of the last failed delivery; 0 after a success
  // Unknown until the first outcome; false from the third failure in a row.
  std::optional<bool> reachable;
  std::optional<base::TimePoint> last_success_at;
};

class Health {
 public:
  // clock dates successful deliveries; it must outlive this.
  explicit Health(base::Clock& clock = base::RealClock()) : clock_(clock) {}

  // One parse failure: type is the entry's class, or "undecodable:<family>";
  // raw_line is the entry's raw line, whose SHA-256 (first 16 hex digits)
  // becomes the sample hash. Also counts toward parse_errors_total.
  void RecordParseFailure(std::string_view type, std::string_view raw_line);
  // The drift counters, then empties them.
  DriftSnapshot SnapshotAndResetDrift();

  // An entry taken from the poller's queue at now.
  void RecordEventProcessed(base::TimePoint now);
  // A draft event refused for lack of a session identity.
  void RecordDraftUnresolved();
  Observation Observability() const;

  // A delivery failed after all its attempts with this last HTTP status (0:
  // no answer). True when it is the kDegradedAfter-th in a row: the caller
  // reports the series once.
  bool RecordBFFFailure(int status);
  // A delivery succeeded. True when it ends a degraded series.
  bool ClearBFFFailureCounter();
  DeliveryHealth Delivery() const;

 private:
  base::Clock& clock_;

  mutable std::mutex drift_mu_;
  uint32_t parse_failure_count_ = 0;
  std::string sample_line_hash_;
  std::set<std::string> failed_event_types_;

  mutable std::mutex bff_mu_;
  uint32_t consecutive_bff_failures_ = 0;
  int last_bff_status_code_ = 0;
  bool bff_dispatch_attempted_ = false;
  std::optional<base::TimePoint> last_successful_dispatch_at_;

  mutable std::mutex obs_mu_;
  int64_t events_processed_ = 0;
  int64_t parse_errors_total_ = 0;
  int64_t draft_unresolved_ = 0;
  std::optional<base::TimePoint> last_log_read_at_;
};

// A moment and the UTC offset it was given in ("Z" when 0).
struct ZonedTime {
  base::TimePoint at{};
  int utc_offset_seconds = 0;
};

namespace detail {

// The sign-in status, the first rule that holds: "auth_paused",
// "keychain_error" (a credential error is recorded), "setup_required" (the
// key lives in the credential store but none is in use), "authenticated"
// (the key lives in the credential store and an account id is known),
// "setup_required".
std::string ComputeAuthStatus(bool auth_paused, bool keychain_error, bool keychain,
                              const std::string& account_id, bool key_in_use = true);

// From the failed helper scans in a row: "healthy" (0 or less),
// "transient_failure" (1 or 2), "mtga_version_change" (more).
std::string ComputeCollectionStatus(int32_t consecutive_scan_failures);

// RFC 3339 with whole seconds in the time's own offset:
// "2026-12-15T06:39:02+01:00", "2026-12-15T05:39:02Z".
std::string FormatRFC3339Seconds(const ZonedTime& t);

// The payload of "daemon.heartbeat".
struct HeartbeatPayload {
  uint64_t parse_failure_count = 0;
  std::string sample_line_hash;
  std::vector<std::string> failed_event_types;
  uint64_t consecutive_bff_failures = 0;
  int64_t last_bff_status_code = 0;
  std::string auth_status;
  std::string collection_status;
  std::string last_synced_at;

  static constexpr auto JsonFields() {
    using base::json::Emit;
    using base::json::Field;
    using P = HeartbeatPayload;
    return std::tuple{
        Field("parse_failure_count", &P::parse_failure_count),
        Field("sample_line_hash", &P::sample_line_hash, Emit::OmitEmpty),
        Field("failed_event_types", &P::failed_event_types, Emit::OmitEmpty),
        Field("consecutive_bff_failures", &P::consecutive_bff_failures, Emit::OmitEmpty),
        Field("last_bff_status_code", &P::last_bff_status_code, Emit::OmitEmpty),
        Field("auth_status", &P::auth_status),
        Field("collection_status", &P::collection_status),
        Field("last_synced_at", &P::last_synced_at, Emit::OmitEmpty)};
  }
};

// The heartbeat of one tick. last_synced is nullopt before the first sync.
HeartbeatPayload MakeHeartbeatPayload(const DriftSnapshot& drift, const DeliveryHealth& delivery,
                                      std::string auth_status, std::string collection_status,
                                      const std::optional<ZonedTime>& last_synced);

// The payload of "draft.abandoned"; every key always written.
struct DraftAbandonedPayload {
  std::string session_id;
  std::string event_name;
  std::string set_code;
  std::string draft_type;
  std::string reason;
  std::string last_activity_at;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using P = DraftAbandonedPayload;
    return std::tuple{
        Field("session_id", &P::session_id), Field("event_name", &P::event_name),
        Field("set_code", &P::set_code),     Field("draft_type", &P::draft_type),
        Field("reason", &P::reason),         Field("last_activity_at", &P::last_activity_at)};
  }
};

// From one eviction of the draft store's stale sweep; last_activity_at in
// local time with whole seconds ("+01:00", or "Z" where local time is UTC).
DraftAbandonedPayload MakeDraftAbandonedPayload(const draftstate::StaleEviction& eviction);

}  // namespace detail

}  // namespace qm::daemon
