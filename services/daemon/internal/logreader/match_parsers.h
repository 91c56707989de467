// Readers of the game's match-room messages ("matchGameRoomStateChangedEvent").
//
// While a match is set up or played the room lists its reserved players
// (user id, name, team, event id); when it ends the state type becomes
// "MatchGameRoomStateType_MatchCompleted" and the room carries the final
// results of the match and of each game.
//
// No shared state: every function may run in any task. Only
// ParseMatchCompletedEntry logs (one warning, see there).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "services/contract/payloads.h"
#include "services/daemon/internal/logreader/entry.h"

namespace qm::logreader {

inline constexpr std::string_view kMatchCompletedState = "MatchGameRoomStateType_MatchCompleted";
inline constexpr std::string_view kMatchScopeMatch = "MatchScope_Match";
inline constexpr std::string_view kMatchScopeGame = "MatchScope_Game";

// The classifier's first "match.completed" rule: the room's state type is
// the completed state.
bool IsMatchCompletedEntry(const LogEntry& entry);

// Who the player is in a match room: his own game user id, and his seat in
// the match (systemSeatIds of its ConnectResp). Either may be unknown.
struct MatchPlayer {
  std::string_view user_id;  // empty when unknown
  int64_t seat_id = 0;       // 0 when unknown
};

// The completed match as the player saw it. The player's reserved player is
// the one with his user id, else (no user id, or none matches) the one whose
// "systemSeatId" is his seat; it gives his team, and every other player may
// be the opponent. Without either match the result is "unknown" and the
// first named player counts as the opponent. A completed room that lists no
// reserved players (older clients) is read with earlier_players instead: the
// list of the same match's earlier room (ParseMatchRoomPlayers), when the
// caller kept one. The format is the first reserved player's event id, else
// the configuration's own "eventId". Parts the room lacks leave their fields
// empty. Logs one structured warning when reserved players were walked (the
// room has a "gameRoomConfig" object, or earlier players were given) but
// neither gives an event id (the format stays empty).
// Errors: "entry is not JSON", "entry does not contain
// matchGameRoomStateChangedEvent", "matchGameRoomStateChangedEvent has no
// gameRoomInfo", "stateType is \"...\", expected
// MatchGameRoomStateType_MatchCompleted".
base::Result<contract::MatchCompletedPayload> ParseMatchCompletedEntry(
    const LogEntry& entry, MatchPlayer player, base::json::Node earlier_players = {});
// The same with only a user id.
base::Result<contract::MatchCompletedPayload> ParseMatchCompletedEntry(
    const LogEntry& entry, std::string_view player_user_id);

// The event id of a room that is not completed: the first reserved player
// with a non-empty string "eventId", else the configuration's own non-empty
// string "eventId". Nothing otherwise.
std::optional<std::string> ParseMatchRoomEventID(const LogEntry& entry);

// The reserved players of a room that is not completed, with the match id
// of its configuration ("gameRoomConfig"."matchId"). Nothing when the room
// is completed, names no match or lists no reserved player.
struct MatchRoomPlayers {
  std::string match_id;
  base::json::value players;  // the "reservedPlayers" list, a copy of its own
};
std::optional<MatchRoomPlayers> ParseMatchRoomPlayers(const LogEntry& entry);

// The match id of a completed room: its final result's "matchId", else its
// configuration's; empty when neither is a text.
std::string_view CompletedMatchID(const LogEntry& entry);

// Sets the payload's deck id when payload is given and deck_id is not empty.
void AttachDeckID(contract::MatchCompletedPayload* payload, std::string_view deck_id);

}  // namespace qm::logreader
