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
//
// A card that changes zone usually gets a new instance id, which the engine
// announces with an "ObjectIdChanged" annotation: the new id takes over the
// old one's zone history, and the old id's move to limbo is no play. Where a
// card was before is, in this order: its last listing as an object, the last
// zone that listed its id (hidden hands list only ids), its predecessor's,
// the "zone_src" of its zone transfer; else unknown (empty ZoneFrom).
//
// Attacks and blocks: one play per object per turn, when its flag is first
// seen on after the window's first message. Only cards and tokens make
// plays; abilities and the halves of split or room cards do not.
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
  std::string MatchID;     // of the message the play came from
  int64_t GameNumber = 0;  // the message's, else the running game number
  int64_t TurnNumber = 0;  // the message's, else the running turn
  std::string Phase;       // shortened ("Main1"); empty without turn information
  std::string Step;        // shortened ("DeclareAttackers"); empty without turn information
  std::string PlayerType;  // "player", "opponent" or "unknown"
  int64_t TeamID = 0;      // life changes only
  std::string ActionType;
  int64_t CardID = 0;      // the object's GRPId; 0 for life changes
  int64_t InstanceID = 0;  // plays found by zone comparison only
  std::string ZoneFrom;    // may be empty
  std::string ZoneTo;
  int64_t LifeFrom = 0;        // life changes only
  int64_t LifeTo = 0;          // life changes only
  Instant Timestamp;           // of the message the play came from
  int64_t SequenceNumber = 0;  // position in Plays, from 0
  bool operator==(const GamePlayEvent&) const = default;
};

struct GamePlaysResult {
  std::vector<GamePlayEvent> Plays;  // in SequenceNumber order
  std::vector<GameSnapshot> Snapshots;
  std::vector<OpponentCard> OpponentCards;
  std::vector<CounterChangeEvent> CounterChanges;
  std::optional<MulliganData> Mulligan;
  std::optional<int64_t> PlayerCommanderArenaID;
  int64_t FirstActiveSeat = 0;  // the seat active on turn 1; 0 when none was found
  std::string MatchID;          // the first non-empty one among the messages
  int64_t GameNumber = 0;       // the first positive one; 0 when none
  Instant FirstEntryAt;         // earliest non-zero entry time; Instant{} when none
  Instant LastEntryAt;          // latest non-zero entry time; Instant{} when none
};

// The record of one window of one game's entries, oldest first (callers
// pass those with is_json true; any other counts only for the entry times). connection is the
// player's seat (GetPlayerSeatID, or a caller's fallback); without it every side is "unknown" and
// there are no mulligan data, snapshots or opponent cards. Never fails: ill-typed or missing parts
// read as zero values. With fewer than two game-state messages there are no plays or counter
// changes.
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
int64_t DetectFirstTurnActivePlayer(const std::vector<GREGameStateMessage>& messages);

}  // namespace detail

}  // namespace qm::logparse
