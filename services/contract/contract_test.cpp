/*
 * Pins the exact JSON that the contract types write and read, so a renamed key, a changed order or
 * a different treatment of empty values fails here. Most tests fill a struct, encode it and
 * compare the whole text; the decoding tests go the other way with shuffled, unknown or
 * differently cased keys. The rest checks time formatting, the rules for marking a game record
 * partial, and the list of event names.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "services/contract/event.h"
#include "services/contract/event_types.h"
#include "services/contract/handshake.h"
#include "services/contract/payloads.h"

namespace qm::contract {
namespace {

using base::json::Decode;
using base::json::Encode;
using namespace std::chrono;

// Builds a UTC time from calendar parts. The sum is in nanoseconds and is then cast to the system
// clock's own tick, which cuts off anything finer: the 100 ns cases need a clock that ticks in
// nanoseconds, as one in microseconds would turn them into 0.
system_clock::time_point At(int y, unsigned mo, unsigned d, int h, int mi, int s,
                            nanoseconds frac = nanoseconds(0)) {
  const sys_days date = year_month_day(year(y), month(mo), std::chrono::day(d));
  return time_point_cast<system_clock::duration>(date + hours(h) + minutes(mi) + seconds(s) + frac);
}

TEST(OccurredAt, WritesUtcWithTrimmedFraction) {
  struct Case {
    const char* name;
    system_clock::time_point t;
    const char* want;
  };
  // Trailing zeros of the nine-digit fraction are dropped. 123 ms is 123000000 ns and leaves .123,
  // while 100 ns is 000000100 and leaves .0000001, because leading zeros carry the scale. A zero
  // fraction loses its point as well.
  const Case cases[] = {
      {"whole second has no decimal point", At(2026, 12, 15, 5, 39, 2), "2026-12-15T05:39:02Z"},
      {"123 ms", At(2026, 12, 15, 5, 39, 2, milliseconds(123)), "2026-12-15T05:39:02.123Z"},
      {"100 ns", At(2026, 12, 15, 5, 39, 2, nanoseconds(100)), "2026-12-15T05:39:02.0000001Z"},
      {"all nine digits", At(2026, 1, 2, 3, 4, 5, nanoseconds(123456789)),
       "2026-01-02T03:04:05.123456789Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatOccurredAt(c.t), c.want) << c.name;
  }
}

TEST(DaemonEvent, EncodesEnvelopeWithEmbeddedPayload) {
  DaemonEvent ev;
  ev.type = std::string(kEventDeckDeleted);
  ev.account_id = "acct-1";
  ev.event_id = "0b9e5a0e-7d4b-4f0e-9a51-2c1f3e4d5a6b";
  ev.session_id = "sess-9";
  ev.sequence = 1;
  ev.occurred_at = FormatOccurredAt(At(2026, 12, 15, 5, 39, 2));
  // The payload is encoded first and kept as JSON text. The envelope then embeds that text as an
  // object, not as a quoted string, as the expected output shows.
  ev.payload.text = Encode(DeckDeletedPayload{"d1"});

  EXPECT_EQ(Encode(ev),
            R"({"type":"deck.deleted","account_id":"acct-1",)"
            R"("event_id":"0b9e5a0e-7d4b-4f0e-9a51-2c1f3e4d5a6b","session_id":"sess-9",)"
            R"("sequence":1,"occurred_at":"2026-12-15T05:39:02Z","payload":{"deck_id":"d1"}})");

  // The same event is changed and encoded again. The largest uint64_t must appear digit for digit,
  // which a detour through a signed integer or a double would spoil, and a cleared account_id must
  // stay as an empty string instead of vanishing.
  ev.sequence = std::numeric_limits<uint64_t>::max();
  ev.account_id.clear();
  ev.occurred_at = FormatOccurredAt(At(2026, 12, 15, 5, 39, 2, nanoseconds(100)));
  EXPECT_EQ(Encode(ev),
            R"({"type":"deck.deleted","account_id":"",)"
            R"("event_id":"0b9e5a0e-7d4b-4f0e-9a51-2c1f3e4d5a6b","session_id":"sess-9",)"
            R"("sequence":18446744073709551615,"occurred_at":"2026-12-15T05:39:02.0000001Z",)"
            R"("payload":{"deck_id":"d1"}})");
}

TEST(DaemonEvent, DecodesKeysInAnyOrder) {
  // The keys come in the reverse of the declared order, with an unknown one among them, and the
  // payload carries a field its type does not have.
  const std::string text =
      R"({"payload":{"deck_id":"d1","extra":[1,2]},"sequence":18446744073709551615,)"
      R"("unknown":true,"occurred_at":"2026-12-15T05:39:02.5Z","session_id":"s",)"
      R"("event_id":"e","account_id":"a","type":"deck.deleted"})";
  auto ev = Decode<DaemonEvent>(text);
  // An ASSERT is needed here because the lines below dereference the result, which is valid only
  // when decoding succeeded.
  ASSERT_TRUE(ev.has_value()) << ev.error().message();
  EXPECT_EQ(ev->type, "deck.deleted");
  EXPECT_EQ(ev->account_id, "a");
  EXPECT_EQ(ev->event_id, "e");
  EXPECT_EQ(ev->session_id, "s");
  EXPECT_EQ(ev->sequence, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ev->occurred_at, "2026-12-15T05:39:02.5Z");
  // Decoding takes two steps: the envelope keeps the payload as text, and only the caller, knowing
  // the type, decodes that. The extra key is ignored here but survives the re-encoding below,
  // since that writes the kept text.
  auto payload = Decode<DeckDeletedPayload>(ev->payload.text);
  ASSERT_TRUE(payload.has_value()) << payload.error().message();
  EXPECT_EQ(payload->deck_id, "d1");
  // Written back in declared order, the payload still a JSON value.
  EXPECT_EQ(Encode(*ev),
            R"({"type":"deck.deleted","account_id":"a","event_id":"e","session_id":"s",)"
            R"("sequence":18446744073709551615,"occurred_at":"2026-12-15T05:39:02.5Z",)"
            R"("payload":{"deck_id":"d1","extra":[1,2]}})");
}

// Checks for each payload which fields are written when they are empty and which are left out.
// Bare structs show the defaults, and their filled counterparts show that a value set to 0 or to
// an empty string still counts as present. Lists differ by field: an empty one may be written as
// [], written as null or dropped along with its key, and readers of the JSON can tell these apart.
TEST(Payloads, EmptinessRules) {
  struct Case {
    const char* name;
    // Holds finished JSON, not a payload, so one table can cover many unrelated types.
    std::string got;
    const char* want;
  };
  QuestEntry unknown_progress;
  unknown_progress.quest_id = "q1";
  // The flag appears in the JSON only when true; progress itself is written as 0 either way, so
  // the flag is what tells unknown from none.
  unknown_progress.progress_unknown = true;
  unknown_progress.goal = 5;
  QuestEntry known_progress;
  known_progress.quest_id = "q2";
  known_progress.quest_name = "Win";
  known_progress.progress = 3;
  known_progress.starting_progress = 1;
  known_progress.goal = 5;
  known_progress.can_swap = true;
  // A reward explicitly set to 0 is written, while the entry above, which never sets it, has no
  // such key.
  known_progress.reward_quantity = 0;
  MatchCompletedPayload bare_match;
  bare_match.match_id = "m";
  bare_match.result = "unknown";
  // Copied from the bare match, so the two expected texts differ only by the fields set below.
  MatchCompletedPayload full_match = bare_match;
  full_match.opponent_id = "u2";
  // Set but empty, so the key is written with an empty string; the bare match leaves it unset and
  // has no key.
  full_match.draft_session_id = "";
  full_match.deck_id = "deck";
  full_match.player_commander_arena_id = 0;
  full_match.result_list = {{"MatchScope_Match", "ResultType_WinLoss", 1, "ResultReason_Game"}};
  MulliganEntry mulligan_bare;
  // kept_card_ids stays untouched here and encodes as null, while the equally untouched
  // bottomed_card_ids encodes as [].
  mulligan_bare.opening_hand_size = 7;
  MulliganEntry mulligan_full = mulligan_bare;
  mulligan_full.mulligan_count = 1;
  mulligan_full.kept_card_ids = {11, 12};
  mulligan_full.recommendation = "keep";
  // 0.25 has an exact binary form, so the expected text does not depend on how the encoder rounds.
  mulligan_full.margin = 0.25;
  mulligan_full.deck_cards = {{11, 4}};
  mulligan_full.params_version = 2;
  DeckUpdatedPayload bare_deck;
  bare_deck.deck_id = "d";
  bare_deck.format = "Unknown";
  DeckUpdatedPayload full_deck;
  full_deck.deck_id = "d";
  full_deck.name = "n";
  full_deck.format = "Standard";
  full_deck.cards = {{5, 2}};
  // Commander id 0 is written because it was set; bare_deck leaves the whole key out.
  full_deck.commander_arena_id = 0;
  InventoryUpdatedPayload full_inventory;
  full_inventory.gems = 10;
  // Braced values follow declaration order, so reordering the fields of an entry type changes what
  // these rows mean, and may still compile.
  full_inventory.boosters = {{100, "DMU", 2}};
  full_inventory.decks = {{"d1", "Deck", ""}};
  full_inventory.mastery = MasteryInfo{3, "Basic", 80};
  const Case cases[] = {
      {"deck: empty cards array, commander absent", Encode(bare_deck),
       R"({"deck_id":"d","name":"","format":"Unknown","cards":[]})"},
      {"deck: present commander written even when 0", Encode(full_deck),
       R"({"deck_id":"d","name":"n","format":"Standard","cards":[{"arena_id":5,"quantity":2}],)"
       R"("commander_arena_id":0})"},
      {"inventory: null boosters, no decks, no mastery", Encode(InventoryUpdatedPayload{}),
       R"({"gems":0,"gold":0,"total_vault_progress":0,"wild_card_commons":0,)"
       R"("wild_card_uncommons":0,"wild_card_rares":0,"wild_card_mythics":0,"boosters":null})"},
      {"inventory: boosters, decks and mastery", Encode(full_inventory),
       R"({"gems":10,"gold":0,"total_vault_progress":0,"wild_card_commons":0,)"
       R"("wild_card_uncommons":0,"wild_card_rares":0,"wild_card_mythics":0,)"
       R"("boosters":[{"collation_id":100,"set_code":"DMU","count":2}],)"
       R"("decks":[{"deck_id":"d1","name":"Deck","format":""}],)"
       R"("mastery":{"level":3,"pass_type":"Basic","max":80}})"},
      {"mastery", Encode(MasteryUpdatedPayload{4, "Premium", 80, 250}),
       R"({"level":4,"pass_type":"Premium","max":80,"current_progress":250})"},
      {"periodic", Encode(PeriodicUpdatedPayload{0, 0}), R"({"daily_wins":0,"weekly_wins":0})"},
      {"collection: empty cards array", Encode(CollectionUpdatedPayload{}),
       R"({"cards":[],"is_delta":false})"},
      {"quest progress: null quests", Encode(QuestProgressPayload{}), R"({"quests":null})"},
      {"quest entry: progress unknown", Encode(unknown_progress),
       R"({"quest_id":"q1","quest_name":"","progress":0,"progress_unknown":true,)"
       R"("starting_progress":0,"goal":5,"can_swap":false})"},
      {"quest entry: progress known, reward 0 present", Encode(known_progress),
       R"({"quest_id":"q2","quest_name":"Win","progress":3,"starting_progress":1,"goal":5,)"
       R"("can_swap":true,"reward_quantity":0})"},
      {"quest completed",
       Encode(QuestCompletedPayload{"q", "", 5, 5, 0, std::string(kCompletionSourceAbsence)}),
       R"({"quest_id":"q","quest_name":"","progress":5,"goal":5,"xp_reward":0,)"
       R"("completion_source":"absence"})"},
      {"match: opponent id, deck id and optionals left out", Encode(bare_match),
       R"({"match_id":"m","winning_team_id":0,"result_list":[],"format":"",)"
       R"("opponent_name":"","result":"unknown","player_team_id":0,"player_wins":0,)"
       R"("opponent_wins":0})"},
      {"match: everything present", Encode(full_match),
       R"({"match_id":"m","winning_team_id":0,"result_list":[{"scope":"MatchScope_Match",)"
       R"("result":"ResultType_WinLoss","winning_team_id":1,"reason":"ResultReason_Game"}],)"
       R"("format":"","opponent_name":"","opponent_id":"u2","result":"unknown",)"
       R"("player_team_id":0,"player_wins":0,"opponent_wins":0,"draft_session_id":"",)"
       R"("deck_id":"deck","player_commander_arena_id":0})"},
      {"mulligan: null kept ids, empty bottomed ids", Encode(mulligan_bare),
       R"({"opening_hand_size":7,"mulligan_count":0,"kept_card_ids":null,)"
       R"("bottomed_card_ids":[]})"},
      {"mulligan: advice present", Encode(mulligan_full),
       R"({"opening_hand_size":7,"mulligan_count":1,"kept_card_ids":[11,12],)"
       R"("bottomed_card_ids":[],"recommendation":"keep","margin":0.25,)"
       R"("deck_cards":[{"arena_id":11,"quantity":4}],"params_version":2})"},
      {"handshake request", Encode(HandshakeRequest{"1.2.3", "dev-1"}),
       R"({"daemon_ver":"1.2.3","device_id":"dev-1"})"},
  };
  // Encoding happened while the table was built, so this loop compares text only, and the name
  // tells which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

TEST(GamePlayPayload, Encoding) {
  struct Case {
    const char* name;
    GamePlayPayload p;
    const char* want;
  };
  // Numbers in the nested entries mostly differ from their neighbours, so two swapped fields show
  // up in the text. The snapshot, for instance, reads game 2, turn 3, life 20 against 17, hands of
  // 5 and 6, lands 3 and 2.
  GamePlayPayload full;
  full.match_id = "m1";
  full.game_number = 2;
  full.turn_count = 9;
  full.duration_secs = 600;
  // Team 1 stands at 17 after a change of -3 in turn 4, so it came from 20.
  full.life_changes = {{1, 17, -3, 4}};
  full.card_plays = {{2, 3, "Main1", 700, "player", "cast", "Hand", "Stack"}};
  full.snapshots = {{2, 3, 20, 17, 5, 6, 3, 2}};
  full.opponent_cards = {{800, "Battlefield", 2, 1, false}};
  full.counter_changes = {{55, 700, "P1P1", 2, 1, "player", 5}};
  // The optional has to hold an entry before its fields can be reached through the arrow.
  full.mulligan = MulliganEntry{};
  full.mulligan->opening_hand_size = 7;
  full.mulligan->kept_card_ids = {1};
  // False is a real answer here and must be written; the empty payload never sets the field and so
  // lacks the key.
  full.player_on_play = false;
  full.partial = false;
  full.player_seat_resolved = true;
  // Sets nothing but the seat flag, so the schema_version 2 in its expected text comes from the
  // type's default. life_changes is written as [] even when empty, while the other lists lose
  // their keys.
  GamePlayPayload empty;
  empty.player_seat_resolved = false;
  const Case cases[] = {
      {"no plays: life changes array, lists and optionals left out", empty,
       R"({"match_id":"","game_number":0,"winning_team_id":0,"turn_count":0,)"
       R"("duration_secs":0,"schema_version":2,"life_changes":[],"partial":false,)"
       R"("player_seat_resolved":false})"},
      {"everything present", full,
       R"({"match_id":"m1","game_number":2,"winning_team_id":0,"turn_count":9,)"
       R"("duration_secs":600,"schema_version":2,)"
       R"("life_changes":[{"team_id":1,"life_total":17,"delta":-3,"turn_number":4}],)"
       R"("card_plays":[{"game_number":2,"turn_number":3,"phase":"Main1","arena_id":700,)"
       R"("player_type":"player","action_type":"cast","zone_from":"Hand","zone_to":"Stack"}],)"
       R"("snapshots":[{"game_number":2,"turn_number":3,"player_life":20,"opponent_life":17,)"
       R"("player_cards_in_hand":5,"opponent_cards_in_hand":6,"player_lands_in_play":3,)"
       R"("opponent_lands_in_play":2}],)"
       R"("opponent_cards":[{"arena_id":800,"zone_observed":"Battlefield",)"
       R"("turn_first_seen":2,"times_seen":1,"is_commander":false}],)"
       R"("counter_changes":[{"instance_id":55,"arena_id":700,"counter_type":"P1P1",)"
       R"("count":2,"delta":1,"controller":"player","turn_number":5}],)"
       R"("mulligan":{"opening_hand_size":7,"mulligan_count":0,"kept_card_ids":[1],)"
       R"("bottomed_card_ids":[]},"player_on_play":false,"partial":false,)"
       R"("player_seat_resolved":true})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.p), c.want) << c.name;
  }
}

TEST(GamePlayPayload, FinalizeGameEnd) {
  using Names = std::vector<std::string>;
  // want_missing and want_finalize are separate because they part ways once a record is partial:
  // the first still lists every gap, the second is empty.
  struct Case {
    const char* name;
    std::string match_id;
    int64_t game_number;
    bool partial;
    Names want_missing;
    Names want_finalize;
    bool want_partial;
  };
  // Any game number below 1 counts as missing, so -1 is reported like 0. With match id "m" and
  // number 1 nothing is missing and partial stays false.
  const Case cases[] = {
      {"both missing",
       "",
       0,
       false,
       {"match_id", "game_number"},
       {"match_id", "game_number"},
       true},
      {"already partial", "", 0, true, {"match_id", "game_number"}, {}, true},
      {"negative game number", "m", -1, false, {"game_number"}, {"game_number"}, true},
      {"match id missing", "", 1, false, {"match_id"}, {"match_id"}, true},
      {"complete", "m", 1, false, {}, {}, false},
  };
  for (const Case& c : cases) {
    GamePlayPayload p;
    p.match_id = c.match_id;
    p.game_number = c.game_number;
    p.partial = c.partial;
    // The query runs first because FinalizeGameEnd may set partial, and the check after it could
    // then no longer show that the query left the record alone.
    EXPECT_EQ(p.GameEndFinalityMissing(), c.want_missing) << c.name;
    EXPECT_EQ(p.partial, c.partial) << c.name << ": GameEndFinalityMissing changed the record";
    EXPECT_EQ(p.FinalizeGameEnd(), c.want_finalize) << c.name;
    EXPECT_EQ(p.partial, c.want_partial) << c.name;
  }
}

TEST(HandshakeResponse, DecodesIgnoringUnknownKeysAndCase) {
  // Latest_Daemon_Ver must still fill latest_daemon_ver, and the unknown key holds an object, so
  // the decoder has to skip a nested value and carry on with the keys after it.
  auto r = Decode<HandshakeResponse>(
      R"({"skew_action":"UPGRADE_REQUIRED","extra":{"a":1},"Latest_Daemon_Ver":"2.0.0",)"
      R"("min_supported_daemon_ver":"1.0.0"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->min_supported_daemon_ver, "1.0.0");
  EXPECT_EQ(r->latest_daemon_ver, "2.0.0");
  EXPECT_EQ(r->skew_action, kSkewActionUpgradeRequired);
}

TEST(EventTypes, TwentySevenDistinctNames) {
  // A set drops repeats, so its size counts distinct names. Adding or removing an event type means
  // changing the number below as well.
  std::set<std::string_view> names(kEventTypes.begin(), kEventTypes.end());
  EXPECT_EQ(names.size(), 27u);
  EXPECT_TRUE(names.contains("match.game_ended"));
  EXPECT_TRUE(names.contains("replay:error"));
  // These two names must stay out of the list.
  EXPECT_FALSE(names.contains("greToClientEvent"));
  EXPECT_FALSE(names.contains("course.deck_submitted"));
}

}  // namespace
}  // namespace qm::contract
