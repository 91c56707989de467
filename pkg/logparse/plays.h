// A game's record from one window of its game-rules-engine lines: the plays
// (land drops, casts, attacks, blocks, life changes, zone moves), the game's
// identity and entry times, and the extractors' results (extractors.h).
//
//   std::optional<GREConnection> seat = GetPlayerSeatID(entries);
//   GamePlaysResult game = ParseGamePlaysResult(entries, seat);
//
// Plays come from comparing each game-state message with the one before it
// (life totals, object zones, attack and block flags) and from the engine's
// zone-transfer annotations; a key per (instance, turn, action) keeps the two
// sources from reporting one move twice. The window's first message is the
// starting board: its objects, zones and life totals seed every table, and
// only its annotations make plays, which come last, stamped with its own turn.
// Each game of a window (a partial window may run from one game into the
// next: a message naming another game number starts it) is derived on its
// own, from its own first message, sharing no table with the game before.
//
// A window without the game's start (GameStartSeen: a daemon started
// mid-game, a partial window) cannot tell where its objects came from: an
// object it first shows makes no zone change unless an annotation of the
// window names its arrival (a zone transfer, an id change that gives its id,
// a token made); a change of it between two of the window's states does.
//
// A card that changes zone usually gets a new instance id, which the engine
// announces with an "ObjectIdChanged" annotation: the new id takes over the
// old one's zone history, and the old id's move to limbo is no play. Where a
// card was before is, in this order: its last listing as an object, the last
// zone that listed its id (hidden hands list only ids), its predecessor's,
// the "zone_src" of its zone transfer; else unknown (empty zone_from). A card
// of unknown origin first seen in a library (of either seat, by the zone's
// type) or in a zone no message of the window has declared yet makes no zone
// change: the window cannot tell it from one that lay there all along.
//
// Attacks and blocks: one play per object per turn, when its flag is first
// seen on after the window's first message; an object attacking or blocking
// before the window knows its turn counts as reported for the first turn the
// window learns. Only cards and tokens make plays; abilities and the halves
// of split or room cards do not.
//
// Pure: the entries are only read; any number of calls may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logparse/entry.h"
#include "pkg/logparse/extractors.h"
#include "pkg/logparse/message.h"

namespace qm::logparse {

// One play. Action types: "land_drop", "play_card", "cast_spell",
// "resolve_spell", "to_graveyard", "exile", "enter_battlefield",
// "zone_change", "attack", "block", "life_change".
struct GamePlayEvent {
  std::string match_id;     // of the message the play came from
  int64_t game_number = 0;  // the message's, else the running game number
  int64_t turn_number = 0;  // the message's, else the running turn
  std::string phase;        // shortened ("Main1"); empty without turn information
  std::string step;         // shortened ("DeclareAttackers"); empty without turn information
  std::string player_type;  // "player", "opponent" or "unknown"
  int64_t team_id = 0;      // life changes only
  std::string action_type;
  int64_t card_id = 0;      // the object's grp_id; 0 for life changes
  int64_t instance_id = 0;  // plays found by zone comparison only
  std::string zone_from;    // may be empty
  std::string zone_to;
  int64_t life_from = 0;        // life changes only
  int64_t life_to = 0;          // life changes only
  Instant timestamp;            // of the message the play came from
  int64_t sequence_number = 0;  // position in plays, from 0
  bool operator==(const GamePlayEvent&) const = default;

  // life_to - life_from, held at the int64 ends (a total may be any number
  // the log holds).
  int64_t LifeDelta() const { return detail::SaturatingSub(life_to, life_from); }
};

struct GamePlaysResult {
  std::vector<GamePlayEvent> plays;  // in sequence_number order
  std::vector<GameSnapshot> snapshots;
  std::vector<OpponentCard> opponent_cards;
  std::vector<CounterChangeEvent> counter_changes;
  std::optional<MulliganData> mulligan;
  std::optional<int64_t> player_commander_arena_id;
  int64_t first_active_seat = 0;  // the seat active on turn 1; 0 when none was found
  std::string match_id;           // the first non-empty one among the messages
  int64_t game_number = 0;        // the first positive one; 0 when none
  Instant first_entry_at;         // earliest non-zero entry time; Instant{} when none
  Instant last_entry_at;          // latest non-zero entry time; Instant{} when none
  // The window holds the game's start (GameStartSeen); without it the record
  // describes only the part of the game the window saw.
  bool game_start_seen = false;
};

// The record of one window of one game's entries, oldest first (callers
// pass those with is_json true; any other counts only for the entry times). connection is the
// player's seat (GetPlayerSeatID, or a caller's fallback); without it every side is "unknown" and
// there are no mulligan data, snapshots or opponent cards. Never fails: ill-typed or missing parts
// read as zero values. With fewer than two game-state messages there are no plays or counter
// changes.
// The states are read in place in the entries' models, never copied, so
// windows that share models may be read on different tasks.
GamePlaysResult ParseGamePlaysResult(const std::vector<LogEntry>& entries,
                                     const std::optional<GREConnection>& connection);

namespace detail {

// The zone move kind: hand to battlefield is "land_drop" for a
// "CardType_Land", else "play_card"; hand to stack "cast_spell"; stack to
// battlefield "resolve_spell"; library to hand "draw" (never reported); then
// by destination "to_graveyard", "exile", "enter_battlefield", "cast_spell";
// anything else "zone_change".
std::string_view DetermineActionType(std::string_view zone_from, std::string_view zone_to,
                                     const std::vector<std::string>& card_types);

// Engine phase and step names shortened ("Phase_Main1" -> "Main1",
// "Step_DeclareAttack" -> "DeclareAttackers"); other texts unchanged.
std::string_view NormalizePhase(std::string_view phase);
std::string_view NormalizeStep(std::string_view step);

// The seat active on the first turn: the first turn-1 "GameStage_Play"
// message's active seat, else the first of turn at most 1 outside
// "GameStage_Start", else 0.
int64_t DetectFirstTurnActivePlayer(const StateList& messages);

}  // namespace detail

}  // namespace qm::logparse
