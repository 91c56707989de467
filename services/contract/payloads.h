// Payload records of the events sent to the cloud API.
//
// Plain values with public fields. Each record's JsonFields() fixes its wire
// form: keys in declared order; "optional" fields are std::optional and left
// out when disengaged; OmitEmpty fields are left out when empty;
// NullWhenEmpty lists are written as null when they have no rows; every
// other field is always written (lists as arrays, possibly empty). Reading a
// record back ignores keys it does not declare.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/base/json.h"

namespace qm::contract {

// ---- Decks -----------------------------------------------------------------

struct DeckCard {
  int64_t arena_id = 0;
  int64_t quantity = 0;  // copies in the main deck

  bool operator==(const DeckCard&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("arena_id", &DeckCard::arena_id),
                      Field("quantity", &DeckCard::quantity)};
  }
};

struct DeckUpdatedPayload {
  std::string deck_id;
  std::string name;
  std::string format;  // "Unknown" when the game gives none
  std::vector<DeckCard> cards;
  std::optional<int64_t> commander_arena_id;

  static constexpr auto JsonFields() {
    using base::json::Emit;
    using base::json::Field;
    return std::tuple{
        Field("deck_id", &DeckUpdatedPayload::deck_id), Field("name", &DeckUpdatedPayload::name),
        Field("format", &DeckUpdatedPayload::format), Field("cards", &DeckUpdatedPayload::cards),
        Field("commander_arena_id", &DeckUpdatedPayload::commander_arena_id, Emit::OmitEmpty)};
  }
};

struct DeckDeletedPayload {
  std::string deck_id;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("deck_id", &DeckDeletedPayload::deck_id)};
  }
};

// ---- Inventory, mastery, periodic rewards, collection -----------------------

struct InventoryBooster {
  int64_t collation_id = 0;
  std::string set_code;
  int64_t count = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("collation_id", &InventoryBooster::collation_id),
                      Field("set_code", &InventoryBooster::set_code),
                      Field("count", &InventoryBooster::count)};
  }
};

struct DeckSummary {
  std::string deck_id;
  std::string name;
  std::string format;  // empty when the deck has no format attribute

  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("deck_id", &DeckSummary::deck_id), Field("name", &DeckSummary::name),
                      Field("format", &DeckSummary::format)};
  }
};

struct MasteryInfo {
  int64_t level = 0;
  std::string pass_type;
  int64_t max = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("level", &MasteryInfo::level),
                      Field("pass_type", &MasteryInfo::pass_type), Field("max", &MasteryInfo::max)};
  }
};

struct InventoryUpdatedPayload {
  int64_t gems = 0;
  int64_t gold = 0;
  int64_t total_vault_progress = 0;
  int64_t wild_card_commons = 0;
  int64_t wild_card_uncommons = 0;
  int64_t wild_card_rares = 0;
  int64_t wild_card_mythics = 0;
  std::vector<InventoryBooster> boosters;  // null when none
  std::vector<DeckSummary> decks;          // left out when empty
  std::optional<MasteryInfo> mastery;

  static constexpr auto JsonFields() {
    using base::json::Emit;
    using base::json::Field;
    using P = InventoryUpdatedPayload;
    return std::tuple{Field("gems", &P::gems),
                      Field("gold", &P::gold),
                      Field("total_vault_progress", &P::total_vault_progress),
                      Field("wild_card_commons", &P::wild_card_commons),
                      Field("wild_card_uncommons", &P::wild_card_uncommons),
                      Field("wild_card_rares", &P::wild_card_rares),
                      Field("wild_card_mythics", &P::wild_card_mythics),
                      Field("boosters", &P::boosters, Emit::NullWhenEmpty),
                      Field("decks", &P::decks, Emit::OmitEmpty),
                      Field("mastery", &P::mastery, Emit::OmitEmpty)};
  }
};

struct MasteryUpdatedPayload {
  int64_t level = 0;
  std::string pass_type;
  int64_t max = 0;
  int64_t current_progress = 0;  // progress within the current level

  static constexpr auto JsonFields() {
    using base::json::Field;
    using P = MasteryUpdatedPayload;
    return std::tuple{Field("level", &P::level), Field("pass_type", &P::pass_type),
                      Field("max", &P::max), Field("current_progress", &P::current_progress)};
  }
};

struct PeriodicUpdatedPayload {
  int64_t daily_wins = 0;
  int64_t weekly_wins = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("daily_wins", &PeriodicUpdatedPayload::daily_wins),
                      Field("weekly_wins", &PeriodicUpdatedPayload::weekly_wins)};
  }
};

struct CollectionCard {
  int64_t arena_id = 0;
  int64_t count = 0;  // copies owned

  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("arena_id", &CollectionCard::arena_id),
                      Field("count", &CollectionCard::count)};
  }
};

struct CollectionUpdatedPayload {
  std::vector<CollectionCard> cards;  // the whole collection, in no fixed order
  bool is_delta = false;              // always false: each event is the full collection

  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("cards", &CollectionUpdatedPayload::cards),
                      Field("is_delta", &CollectionUpdatedPayload::is_delta)};
  }
};

// ---- Quests ----------------------------------------------------------------

struct QuestEntry {
  std::string quest_id;
  std::string quest_name;         // empty when no display text resolves
  int64_t progress = 0;           // ending progress; 0 when the game gives none
  bool progress_unknown = false;  // written only when true
  int64_t starting_progress = 0;
  int64_t goal = 0;
  bool can_swap = false;
  std::optional<int64_t> reward_quantity;

  static constexpr auto JsonFields() {
    using base::json::Emit;
    using base::json::Field;
    return std::tuple{Field("quest_id", &QuestEntry::quest_id),
                      Field("quest_name", &QuestEntry::quest_name),
                      Field("progress", &QuestEntry::progress),
                      Field("progress_unknown", &QuestEntry::progress_unknown, Emit::OmitEmpty),
                      Field("starting_progress", &QuestEntry::starting_progress),
                      Field("goal", &QuestEntry::goal),
                      Field("can_swap", &QuestEntry::can_swap),
                      Field("reward_quantity", &QuestEntry::reward_quantity, Emit::OmitEmpty)};
  }
};

struct QuestProgressPayload {
  std::vector<QuestEntry> quests;  // null when none

  static constexpr auto JsonFields() {
    using base::json::Emit;
    using base::json::Field;
    return std::tuple{Field("quests", &QuestProgressPayload::quests, Emit::NullWhenEmpty)};
  }
};

// Values of QuestCompletedPayload::completion_source.
inline constexpr std::string_view kCompletionSourceProgress = "progress";
inline constexpr std::string_view kCompletionSourceAbsence = "absence";
inline constexpr std::string_view kCompletionSourceRewardDelta = "reward-delta";

struct QuestCompletedPayload {
  std::string quest_id;
  std::string quest_name;
  int64_t progress = 0;
  int64_t goal = 0;
  int64_t xp_reward = 0;
  std::string completion_source;  // one of kCompletionSource*

  static constexpr auto JsonFields() {
    using base::json::Field;
    using P = QuestCompletedPayload;
    return std::tuple{
        Field("quest_id", &P::quest_id),   Field("quest_name", &P::quest_name),
        Field("progress", &P::progress),   Field("goal", &P::goal),
        Field("xp_reward", &P::xp_reward), Field("completion_source", &P::completion_source)};
  }
};

// ---- Matches ---------------------------------------------------------------

struct MatchResult {
  std::string scope;  // as the game names it: "MatchScope_Game", "MatchScope_Match"
  std::string result;
  int64_t winning_team_id = 0;
  std::string reason;

  bool operator==(const MatchResult&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("scope", &MatchResult::scope), Field("result", &MatchResult::result),
                      Field("winning_team_id", &MatchResult::winning_team_id),
                      Field("reason", &MatchResult::reason)};
  }
};

struct MatchCompletedPayload {
  std::string match_id;
  int64_t winning_team_id = 0;  // winner of the match-scope result, 0 when none
  std::vector<MatchResult> result_list;
  std::string format;  // the room's event id, empty when none
  std::string opponent_name;
  std::string opponent_id;  // left out when empty
  std::string result;       // "win", "loss", "draw" or "unknown"
  int64_t player_team_id = 0;
  int64_t player_wins = 0;
  int64_t opponent_wins = 0;
  std::optional<std::string> draft_session_id;
  std::string deck_id;  // left out when empty
  std::optional<int64_t> player_commander_arena_id;

  static constexpr auto JsonFields() {
    using base::json::Emit;
    using base::json::Field;
    using P = MatchCompletedPayload;
    return std::tuple{
        Field("match_id", &P::match_id),
        Field("winning_team_id", &P::winning_team_id),
        Field("result_list", &P::result_list),
        Field("format", &P::format),
        Field("opponent_name", &P::opponent_name),
        Field("opponent_id", &P::opponent_id, Emit::OmitEmpty),
        Field("result", &P::result),
        Field("player_team_id", &P::player_team_id),
        Field("player_wins", &P::player_wins),
        Field("opponent_wins", &P::opponent_wins),
        Field("draft_session_id", &P::draft_session_id, Emit::OmitEmpty),
        Field("deck_id", &P::deck_id, Emit::OmitEmpty),
        Field("player_commander_arena_id", &P::player_commander_arena_id, Emit::OmitEmpty)};
  }
};

// ---- Game plays (the match.game_ended payload) -------------------------------

struct LifeChangeEntry {
  int64_t team_id = 0;
  int64_t life_total = 0;  // life after the change
  int64_t delta = 0;       // after minus before
  int64_t turn_number = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("team_id", &LifeChangeEntry::team_id),
                      Field("life_total", &LifeChangeEntry::life_total),
                      Field("delta", &LifeChangeEntry::delta),
                      Field("turn_number", &LifeChangeEntry::turn_number)};
  }
};

struct CardPlayEntry {
  int64_t game_number = 0;
  int64_t turn_number = 0;
  std::string phase;  // normalised phase name such as "Main1"
  int64_t arena_id = 0;
  std::string player_type;  // "player", "opponent" or "unknown"
  std::string action_type;
  std::string zone_from;
  std::string zone_to;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using E = CardPlayEntry;
    return std::tuple{Field("game_number", &E::game_number),
                      Field("turn_number", &E::turn_number),
                      Field("phase", &E::phase),
                      Field("arena_id", &E::arena_id),
                      Field("player_type", &E::player_type),
                      Field("action_type", &E::action_type),
                      Field("zone_from", &E::zone_from),
                      Field("zone_to", &E::zone_to)};
  }
};

// One per turn.
struct GameSnapshotEntry {
  int64_t game_number = 0;
  int64_t turn_number = 0;
  int64_t player_life = 0;
  int64_t opponent_life = 0;
  int64_t player_cards_in_hand = 0;
  int64_t opponent_cards_in_hand = 0;
  int64_t player_lands_in_play = 0;
  int64_t opponent_lands_in_play = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using E = GameSnapshotEntry;
    return std::tuple{Field("game_number", &E::game_number),
                      Field("turn_number", &E::turn_number),
                      Field("player_life", &E::player_life),
                      Field("opponent_life", &E::opponent_life),
                      Field("player_cards_in_hand", &E::player_cards_in_hand),
                      Field("opponent_cards_in_hand", &E::opponent_cards_in_hand),
                      Field("player_lands_in_play", &E::player_lands_in_play),
                      Field("opponent_lands_in_play", &E::opponent_lands_in_play)};
  }
};

struct OpponentCardEntry {
  int64_t arena_id = 0;
  std::string zone_observed;  // zone where the card was first seen
  int64_t turn_first_seen = 0;
  int64_t times_seen = 0;
  bool is_commander = false;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using E = OpponentCardEntry;
    return std::tuple{Field("arena_id", &E::arena_id), Field("zone_observed", &E::zone_observed),
                      Field("turn_first_seen", &E::turn_first_seen),
                      Field("times_seen", &E::times_seen), Field("is_commander", &E::is_commander)};
  }
};

struct CounterChangeEntry {
  int64_t instance_id = 0;  // the game object's instance id
  int64_t arena_id = 0;
  std::string counter_type;
  int64_t count = 0;  // counters after the change
  int64_t delta = 0;
  std::string controller;
  int64_t turn_number = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using E = CounterChangeEntry;
    return std::tuple{Field("instance_id", &E::instance_id),
                      Field("arena_id", &E::arena_id),
                      Field("counter_type", &E::counter_type),
                      Field("count", &E::count),
                      Field("delta", &E::delta),
                      Field("controller", &E::controller),
                      Field("turn_number", &E::turn_number)};
  }
};

struct MulliganEntry {
  int64_t opening_hand_size = 0;
  int64_t mulligan_count = 0;
  std::vector<int64_t> kept_card_ids;         // null when none
  std::vector<int64_t> bottomed_card_ids;     // always written
  std::optional<std::string> recommendation;  // "keep", "mulligan" or "close"
  std::optional<double> margin;
  std::vector<DeckCard> deck_cards;       // left out when empty
  std::optional<int64_t> params_version;  // 2 whenever recommendation is set

  static constexpr auto JsonFields() {
    using base::json::Emit;
    using base::json::Field;
    using E = MulliganEntry;
    return std::tuple{Field("opening_hand_size", &E::opening_hand_size),
                      Field("mulligan_count", &E::mulligan_count),
                      Field("kept_card_ids", &E::kept_card_ids, Emit::NullWhenEmpty),
                      Field("bottomed_card_ids", &E::bottomed_card_ids),
                      Field("recommendation", &E::recommendation, Emit::OmitEmpty),
                      Field("margin", &E::margin, Emit::OmitEmpty),
                      Field("deck_cards", &E::deck_cards, Emit::OmitEmpty),
                      Field("params_version", &E::params_version, Emit::OmitEmpty)};
  }
};

inline constexpr int64_t kGamePlaySchemaVersion = 2;

struct GamePlayPayload {
  std::string match_id;
  int64_t game_number = 0;      // from 1
  int64_t winning_team_id = 0;  // always 0 in sent events
  int64_t turn_count = 0;
  int64_t duration_secs = 0;
  int64_t schema_version = kGamePlaySchemaVersion;
  std::vector<LifeChangeEntry> life_changes;        // always written
  std::vector<CardPlayEntry> card_plays;            // left out when empty
  std::vector<GameSnapshotEntry> snapshots;         // left out when empty
  std::vector<OpponentCardEntry> opponent_cards;    // left out when empty
  std::vector<CounterChangeEntry> counter_changes;  // left out when empty
  std::optional<MulliganEntry> mulligan;
  std::optional<bool> player_on_play;  // only when both seats are known
  bool partial = false;                // not a finished game
  std::optional<bool> player_seat_resolved;

  // Names of the finality fields the record lacks, in order: "match_id"
  // when match_id is empty, "game_number" when game_number <= 0. Empty when
  // both are present. Does not change the record.
  std::vector<std::string> GameEndFinalityMissing() const;

  // When partial is already set: returns an empty list, changes nothing.
  // Otherwise returns GameEndFinalityMissing() and sets partial when that
  // list is not empty. Call once the record is filled, before encoding.
  std::vector<std::string> FinalizeGameEnd();

  static constexpr auto JsonFields() {
    using base::json::Emit;
    using base::json::Field;
    using P = GamePlayPayload;
    return std::tuple{Field("match_id", &P::match_id),
                      Field("game_number", &P::game_number),
                      Field("winning_team_id", &P::winning_team_id),
                      Field("turn_count", &P::turn_count),
                      Field("duration_secs", &P::duration_secs),
                      Field("schema_version", &P::schema_version),
                      Field("life_changes", &P::life_changes),
                      Field("card_plays", &P::card_plays, Emit::OmitEmpty),
                      Field("snapshots", &P::snapshots, Emit::OmitEmpty),
                      Field("opponent_cards", &P::opponent_cards, Emit::OmitEmpty),
                      Field("counter_changes", &P::counter_changes, Emit::OmitEmpty),
                      Field("mulligan", &P::mulligan, Emit::OmitEmpty),
                      Field("player_on_play", &P::player_on_play, Emit::OmitEmpty),
                      Field("partial", &P::partial),
                      Field("player_seat_resolved", &P::player_seat_resolved, Emit::OmitEmpty)};
  }
};

}  // namespace qm::contract
