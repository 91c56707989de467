// The health records and status words as tables: drift snapshots, the
// heartbeat record, the sign-in and collection words, the abandoned draft.
#include "services/daemon/internal/daemon/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/crypto.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/daemon/auth_cases_test.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;

// 'F' a failed delivery (status 503), 'S' a success.
TEST(DriftHealth, SnapshotCountsHashAndSortedTypes) {
  Health health;
  const std::string deck_line = R"([UnityCrossThreadLogger]==> Deck.UpsertDeckV2 {"bad")";
  // The type that sorts last is recorded first, and twice, so the expected list proves both the
  // ordering and the removal of duplicates.
  health.RecordParseFailure("undecodable:Inventory.GetPlayerCards", "<== x {\"a\"");
  health.RecordParseFailure("undecodable:Inventory.GetPlayerCards", "<== y {\"b\"");
  health.RecordParseFailure("deck.updated", deck_line);
  DriftSnapshot first = health.SnapshotAndResetDrift();
  EXPECT_EQ(first.parse_failure_count, 3u);
  // Only the last of the three lines may supply the hash.
  EXPECT_EQ(first.sample_line_hash, base::Sha256Hex(deck_line).substr(0, 16));
  EXPECT_EQ(first.failed_event_types,
            (std::vector<std::string>{"deck.updated", "undecodable:Inventory.GetPlayerCards"}));
  // Nothing is recorded between the two snapshots, so whatever shows up here would be left over
  // from the first.
  const DriftSnapshot second = health.SnapshotAndResetDrift();
  EXPECT_EQ(second.parse_failure_count, 0u);
  EXPECT_EQ(second.sample_line_hash, "");
  EXPECT_TRUE(second.failed_event_types.empty());
  // The running total sits in the observation group, which taking a drift snapshot must not reset.
  EXPECT_EQ(health.Observability().parse_errors_total, 3);

  // The heartbeats those two snapshots become.
  EXPECT_EQ(
      base::json::Encode(
          detail::MakeHeartbeatPayload(first, {}, "authenticated", "healthy", std::nullopt)),
      fmt::format(R"({{"parse_failure_count":3,"sample_line_hash":"{}",)"
                  R"("failed_event_types":["deck.updated","undecodable:Inventory.GetPlayerCards"],)"
                  R"("auth_status":"authenticated","collection_status":"healthy"}})",
                  first.sample_line_hash));
  // parse_failure_count is written even at 0 because its field lacks OmitEmpty, while the empty
  // hash, the empty type list and the zero delivery fields disappear.
  EXPECT_EQ(
      base::json::Encode(
          detail::MakeHeartbeatPayload(second, {}, "authenticated", "healthy", std::nullopt)),
      R"({"parse_failure_count":0,"auth_status":"authenticated","collection_status":"healthy"})");
}

TEST(HeartbeatPayload, DeliveryAndSyncFields) {
  DeliveryHealth failing;
  failing.consecutive_failures = 5;
  failing.last_status_code = 503;
  // The expected text is built with FormatRFC3339Seconds itself, so this test pins the place of
  // last_synced_at in the record; the exact format is pinned by LastSyncedAtInItsOwnOffset.
  const ZonedTime synced{base::FakeClock::DefaultStart(), 0};
  EXPECT_EQ(base::json::Encode(detail::MakeHeartbeatPayload({}, failing, "keychain_error",
                                                            "transient_failure", synced)),
            fmt::format(R"({{"parse_failure_count":0,"consecutive_bff_failures":5,)"
                        R"("last_bff_status_code":503,"auth_status":"keychain_error",)"
                        R"("collection_status":"transient_failure","last_synced_at":"{}"}})",
                        detail::FormatRFC3339Seconds(synced)));
}

TEST(StatusWords, AuthStatus) {
  for (const testing::AuthCase& c : testing::kAuthCases) {
    SCOPED_TRACE(c.name);
    // key_in_use is left at its default of true, so the outcome depends on the four values from
    // the table.
    EXPECT_EQ(detail::ComputeAuthStatus(c.paused, c.keychain_error, c.keychain, c.account), c.want);
  }
}

TEST(StatusWords, CollectionStatus) {
  // The cases sit on both sides of each boundary, 0 against 1 and 2 against 3, with one value
  // below zero and one far above the last limit.
  const std::pair<int32_t, const char*> cases[] = {{-1, "healthy"},
                                                   {0, "healthy"},
                                                   {1, "transient_failure"},
                                                   {2, "transient_failure"},
                                                   {3, "mtga_version_change"},
                                                   {9, "mtga_version_change"}};
  for (const auto& [failures, want] : cases) {
    EXPECT_EQ(detail::ComputeCollectionStatus(failures), want) << failures;
  }
}

TEST(HeartbeatPayload, LastSyncedAtInItsOwnOffset) {
  // 2026-12-14T05:39:02.75Z
  const base::TimePoint t = base::TimePoint(std::chrono::seconds(1797226742)) + 750ms;
  // Each row is the same instant. The half-hour row checks the minutes part: 05:39:02 plus 5:30 is
  // 11:09:02. The negative row checks that the clock moves back and the sign is kept.
  const std::pair<int, const char*> cases[] = {
      {0, "2026-12-14T05:39:02Z"},
      {3600, "2026-12-14T06:39:02+01:00"},
      {-5 * 3600, "2026-12-14T00:39:02-05:00"},
      {5 * 3600 + 1800, "2026-12-14T11:09:02+05:30"},
  };
  for (const auto& [offset, want] : cases) {
    EXPECT_EQ(detail::FormatRFC3339Seconds({t, offset}), want) << offset;
  }
}

TEST(DraftAbandonedPayload, KeysInOrderAndLocalOffset) {
  // POSIX zone strings count westwards, so "TST-1" lies one hour east of UTC. Fixing the zone
  // keeps the expected "+01:00" independent of the machine.
  testutil::ScopedTimeZone zone("TST-1");
  draftstate::StaleEviction e;
  e.id = "course-1";
  // course_name is set but must not appear in the JSON; the payload takes event_name, and the
  // course name is used in the eviction log line.
  e.course_name = "QuickDraft_FDN_20260101";
  e.event_name = "QuickDraft_FDN_20260101";
  e.set_code = "FDN";
  e.format = "QuickDraft";
  e.last_activity_at = base::TimePoint(std::chrono::seconds(1797226742)) + 750ms;
  e.reason = "inactivity_timeout";
  // Comparing the whole string pins the order of the keys as well as their values, and shows
  // 05:39:02.75 UTC becoming 06:39:02 local time.
  EXPECT_EQ(base::json::Encode(detail::MakeDraftAbandonedPayload(e)),
            R"({"session_id":"course-1","event_name":"QuickDraft_FDN_20260101","set_code":"FDN",)"
            R"("draft_type":"QuickDraft","reason":"inactivity_timeout",)"
            R"("last_activity_at":"2026-12-14T06:39:02+01:00"})");
}

}  // namespace
}  // namespace qm::daemon
