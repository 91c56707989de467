/*
 * Keeps running counts of log parsing and cloud delivery, and turns copies of them into the
 * records that outgoing events carry. Writers update one group of fields under that group's mutex;
 * readers copy the group out under the same mutex and work on the copy afterwards. Reading the
 * drift group also empties it, while the delivery and observation groups survive being read. The
 * functions in detail hold no state: they map plain values to status words, time strings and
 * payloads, so a caller takes its snapshots first and passes them in.
 */
#include "services/daemon/internal/daemon/health.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "pkg/base/crypto.h"
#include "pkg/base/text.h"

namespace qm::daemon {

void Health::RecordParseFailure(std::string_view type, std::string_view raw_line) {
  // Hashing happens before either lock is taken, so a long line does not hold up other threads.
  std::string hash = base::Sha256Hex(raw_line).substr(0, 16);
  {
    // The inner block releases obs_mu_ before drift_mu_ is taken, so the two locks are never
    // nested and need no order between them.
    std::lock_guard lock(obs_mu_);
    ++parse_errors_total_;
  }
  std::lock_guard lock(drift_mu_);
  ++parse_failure_count_;
  // The latest failure's hash replaces the earlier one, while the set keeps each type once. Three
  // failures of two types give a count of 3, two types and one hash.
  sample_line_hash_ = std::move(hash);
  failed_event_types_.emplace(type);
}

DriftSnapshot Health::SnapshotAndResetDrift() {
  DriftSnapshot out;
  std::set<std::string> types;
  {
    std::lock_guard lock(drift_mu_);
    // Reading and clearing happen under one lock, so a failure recorded meanwhile lands either in
    // this snapshot or in the next, never in both.
    out.parse_failure_count = std::exchange(parse_failure_count_, 0);
    out.sample_line_hash = std::exchange(sample_line_hash_, {});
    types.swap(failed_event_types_);
  }
  // A std::set already iterates in ascending byte order.
  out.failed_event_types.assign(types.begin(), types.end());
  return out;
}

void Health::RecordEventProcessed(base::TimePoint now) {
  std::lock_guard lock(obs_mu_);
  ++events_processed_;
  last_log_read_at_ = now;
}

void Health::RecordDraftUnresolved() {
  std::lock_guard lock(obs_mu_);
  ++draft_unresolved_;
}

Observation Health::Observability() const {
  std::lock_guard lock(obs_mu_);
  return {events_processed_, parse_errors_total_, draft_unresolved_, last_log_read_at_};
}

bool Health::RecordBFFFailure(int status) {
  std::lock_guard lock(bff_mu_);
  // The post-increment yields the count before this failure. The third failure in a row sees 2 and
  // returns true; the fourth sees 3 and returns false.
  const uint32_t before = consecutive_bff_failures_++;
  last_bff_status_code_ = status;
  bff_dispatch_attempted_ = true;
  return before == kDegradedAfter - 1;
}

bool Health::ClearBFFFailureCounter() {
  const base::TimePoint now = clock_.Now();
  std::lock_guard lock(bff_mu_);
  // A series of 2 ends with false, one of 3 or more with true, so true here answers an earlier
  // true from RecordBFFFailure.
  const uint32_t before = std::exchange(consecutive_bff_failures_, 0);
  last_bff_status_code_ = 0;
  bff_dispatch_attempted_ = true;
  last_successful_dispatch_at_ = now;
  return before >= kDegradedAfter;
}

DeliveryHealth Health::Delivery() const {
  std::lock_guard lock(bff_mu_);
  DeliveryHealth out{consecutive_bff_failures_, last_bff_status_code_, std::nullopt,
                     last_successful_dispatch_at_};
  // Two failures in a row still give true, the third gives false. Without the flag, a fresh start
  // would look the same as a success.
  if (bff_dispatch_attempted_) out.reachable = consecutive_bff_failures_ < kDegradedAfter;
  return out;
}

namespace detail {

std::string ComputeAuthStatus(bool auth_paused, bool keychain_error, bool keychain,
                              const std::string& account_id, bool key_in_use) {
  if (auth_paused) return "auth_paused";
  if (keychain_error) return "keychain_error";
  // This has to come before the account test: a known account id without a key in use must not
  // read as authenticated.
  if (keychain && !key_in_use) return "setup_required";
  if (keychain && !account_id.empty()) return "authenticated";
  return "setup_required";
}

std::string ComputeCollectionStatus(int32_t consecutive_scan_failures) {
  if (consecutive_scan_failures <= 0) return "healthy";
  if (consecutive_scan_failures <= 2) return "transient_failure";
  return "mtga_version_change";
}

std::string FormatRFC3339Seconds(const ZonedTime& t) {
  // floor drops the fraction towards the earlier second, also for times before 1970, where a plain
  // cast would round up.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.at).time_since_epoch().count();
  // Adding the offset and then reading the result as UTC gives the wall clock in that offset,
  // without consulting the process's time zone.
  const std::time_t shifted = static_cast<std::time_t>(secs + t.utc_offset_seconds);
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (t.utc_offset_seconds == 0) return out + "Z";
  // The sign is printed separately, so the division works on the absolute value: -18000 gives 300
  // minutes and "-05:00", 19800 gives 330 and "+05:30".
  const int off = std::abs(t.utc_offset_seconds) / 60;
  return out +
         fmt::format("{}{:02d}:{:02d}", t.utc_offset_seconds < 0 ? '-' : '+', off / 60, off % 60);
}

HeartbeatPayload MakeHeartbeatPayload(const DriftSnapshot& drift, const DeliveryHealth& delivery,
                                      std::string auth_status, std::string collection_status,
                                      const std::optional<ZonedTime>& last_synced) {
  HeartbeatPayload p;
  p.parse_failure_count = drift.parse_failure_count;
  p.sample_line_hash = drift.sample_line_hash;
  p.failed_event_types = drift.failed_event_types;
  p.consecutive_bff_failures = delivery.consecutive_failures;
  p.last_bff_status_code = delivery.last_status_code;
  p.auth_status = std::move(auth_status);
  p.collection_status = std::move(collection_status);
  // Without a sync the string stays empty, and JsonFields then leaves the key out.
  if (last_synced) p.last_synced_at = FormatRFC3339Seconds(*last_synced);
  return p;
}

DraftAbandonedPayload MakeDraftAbandonedPayload(const draftstate::StaleEviction& eviction) {
  // The values are matched by position and all are strings, so a changed field order in
  // DraftAbandonedPayload would still compile. Note that format fills draft_type.
  return {eviction.id,
          eviction.event_name,
          eviction.set_code,
          eviction.format,
          eviction.reason,
          base::FormatRFC3339Local(
              std::chrono::floor<std::chrono::seconds>(eviction.last_activity_at))};
}

}  // namespace detail

}  // namespace qm::daemon
