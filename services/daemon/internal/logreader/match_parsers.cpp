/*
 * Turns the game's room messages into a match result seen from the player's side, and picks event
 * ids, player lists and match ids out of them. ParseMatchCompletedEntry checks the message level
 * by level, then fills one payload in three steps: final results, reserved players, verdict. Each
 * step reads what the earlier ones stored, so their order matters. The other readers go through
 * RoomInfo and answer with nothing, false or an empty text when the message has another shape.
 */
#include "services/daemon/internal/logreader/match_parsers.h"

#include <algorithm>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/base/text.h"

namespace qm::logreader {

namespace {

using base::Error;
using base::Fail;
using base::json::Node;
using contract::MatchCompletedPayload;

// The lookups can be chained without checks: a missing or wrongly typed level gives a node that is
// no object and whose text is empty, so callers test only the end of the chain.
Node RoomInfo(const LogEntry& entry) {
  return entry.Json()["matchGameRoomStateChangedEvent"]["gameRoomInfo"];
}

void ReadFinalResult(Node final_result, MatchCompletedPayload& out) {
  if (!final_result.IsObject()) return;
  out.match_id = final_result["matchId"].Str();
  // Objects() passes over elements that are not objects, so a stray value in the list does not
  // become an empty row.
  for (Node row : final_result["resultList"].Objects()) {
    contract::MatchResult& r = out.result_list.emplace_back();
    r.scope = row["scope"].Str();
    r.result = row["result"].Str();
    r.winning_team_id = row["winningTeamId"].Int();
    r.reason = row["reason"].Str();
    // The match row alone sets the overall winner. Without one it stays 0, which DecideResult
    // reads as a draw for a known player.
    if (r.scope == kMatchScopeMatch) out.winning_team_id = r.winning_team_id;
  }
}

// An absent "userId" reads as empty text, so without the first test an unknown player would match
// a reserved player that has no id.
bool HasUserID(Node reserved, std::string_view user_id) {
  return !user_id.empty() && reserved["userId"].Str() == user_id;
}

bool HasSeat(Node reserved, int64_t seat) {
  // The number check keeps a player without a seat id from being compared at all.
  Node id = reserved["systemSeatId"];
  return seat > 0 && id.IsNumber() && id.Int() == seat;
}

// Looks at the raw array, so a list holding only non-objects still counts as listed and keeps the
// earlier players from being used.
bool ListsPlayers(Node players) {
  const base::json::array* list = players.Arr();
  return list != nullptr && !list->empty();
}

// Expects out.match_id to be set already, for the warning. Leaves player_team_id at 0 when nobody
// matches, which later yields "unknown".
void ReadReservedPlayers(Node config, Node earlier, MatchPlayer player,
                         MatchCompletedPayload& out) {
  Node listed = config["reservedPlayers"];
  // The room's own list wins whenever it has entries; the earlier one only fills a gap.
  const bool use_earlier = !ListsPlayers(listed) && ListsPlayers(earlier);
  // With neither a configuration nor earlier players there is nothing to walk, and returning here
  // also avoids the warning.
  if (!config.IsObject() && !use_earlier) return;
  const std::vector<Node> players = (use_earlier ? earlier : listed).Objects();
  // The player is known by his user id; by his seat only when no reserved
  // player carries that id.
  const bool by_user_id = std::any_of(players.begin(), players.end(),
                                      [&](Node p) { return HasUserID(p, player.user_id); });
  bool have_opponent = false;
  for (Node reserved : players) {
    // Takes the first non-empty event id, whichever player carries it.
    if (out.format.empty()) out.format = reserved["eventId"].Str();
    std::string_view user_id = reserved["userId"].Str();
    std::string_view name = reserved["playerName"].Str();
    if (by_user_id ? HasUserID(reserved, player.user_id) : HasSeat(reserved, player.seat_id)) {
      out.player_team_id = reserved["teamId"].Int();
    } else if (!user_id.empty() && !name.empty() && !have_opponent) {
      out.opponent_name = name;
      out.opponent_id = user_id;
      have_opponent = true;
    }
  }
  // Older clients name the event only on the room itself.
  if (out.format.empty()) out.format = config["eventId"].Str();
  if (out.format.empty()) {
    base::LogWarn("match: no reservedPlayers entry carries eventId; format will be empty",
                  {{"matchID", out.match_id}});
  }
}

void DecideResult(MatchCompletedPayload& out) {
  // Has to come first: with both teams at 0 the comparison below would report a win.
  if (out.player_team_id <= 0) {
    out.result = "unknown";
    return;
  }
  if (out.player_team_id == out.winning_team_id) {
    out.result = "win";
  } else if (out.winning_team_id <= 0) {
    out.result = "draw";
  } else {
    out.result = "loss";
  }
  // Game wins are counted from the game rows alone and do not affect the result. For winners 1, 2,
  // 1 and player team 1 this gives 2 to 1; a game with winner 0 counts for neither side.
  for (const contract::MatchResult& r : out.result_list) {
    if (r.scope != kMatchScopeGame) continue;
    if (r.winning_team_id == out.player_team_id) {
      ++out.player_wins;
    } else if (r.winning_team_id > 0) {
      ++out.opponent_wins;
    }
  }
}

}  // namespace

bool IsMatchCompletedEntry(const LogEntry& entry) {
  return RoomInfo(entry)["stateType"].Str() == kMatchCompletedState;
}

base::Result<MatchCompletedPayload> ParseMatchCompletedEntry(const LogEntry& entry,
                                                             std::string_view player_user_id) {
  return ParseMatchCompletedEntry(entry, MatchPlayer{.user_id = player_user_id});
}

base::Result<MatchCompletedPayload> ParseMatchCompletedEntry(const LogEntry& entry,
                                                             MatchPlayer player,
                                                             Node earlier_players) {
  Node top = entry.Json();
  // The checks go from the outermost level inwards, so the error names the first level that is
  // missing.
  if (!top.IsObject()) return Fail(Error("entry is not JSON"));
  Node event = top["matchGameRoomStateChangedEvent"];
  if (!event.IsObject())
    return Fail(Error("entry does not contain matchGameRoomStateChangedEvent"));
  Node info = event["gameRoomInfo"];
  if (!info.IsObject()) return Fail(Error("matchGameRoomStateChangedEvent has no gameRoomInfo"));
  std::string_view state = info["stateType"].Str();
  if (state != kMatchCompletedState) {
    return Fail(base::Errorf("stateType is {}, expected MatchGameRoomStateType_MatchCompleted",
                             base::Quote(state)));
  }
  MatchCompletedPayload out;
  ReadFinalResult(info["finalMatchResult"], out);
  ReadReservedPlayers(info["gameRoomConfig"], earlier_players, player, out);
  DecideResult(out);
  return out;
}

std::optional<std::string> ParseMatchRoomEventID(const LogEntry& entry) {
  Node info = RoomInfo(entry);
  // A room without a state type passes as not completed; only the exact completed state is turned
  // away.
  if (!info.IsObject() || info["stateType"].Str() == kMatchCompletedState) return std::nullopt;
  Node config = info["gameRoomConfig"];
  for (Node player : config["reservedPlayers"].Objects()) {
    if (std::string_view id = player["eventId"].Str(); !id.empty()) return std::string(id);
  }
  if (std::string_view id = config["eventId"].Str(); !id.empty()) return std::string(id);
  return std::nullopt;
}

std::optional<MatchRoomPlayers> ParseMatchRoomPlayers(const LogEntry& entry) {
  Node info = RoomInfo(entry);
  if (!info.IsObject() || info["stateType"].Str() == kMatchCompletedState) return std::nullopt;
  Node config = info["gameRoomConfig"];
  std::string_view match_id = config["matchId"].Str();
  Node players = config["reservedPlayers"];
  if (match_id.empty() || !ListsPlayers(players)) return std::nullopt;
  // Off the line's arena: the list outlives the entry.
  return MatchRoomPlayers{.match_id = std::string(match_id),
                          .players = base::json::value(*players.Raw(), boost::json::storage_ptr())};
}

// Does not check the state itself, so the caller must know the room is completed. The returned
// view owns no text; copy it to keep it beyond the entry.
std::string_view CompletedMatchID(const LogEntry& entry) {
  Node info = RoomInfo(entry);
  std::string_view id = info["finalMatchResult"]["matchId"].Str();
  return id.empty() ? info["gameRoomConfig"]["matchId"].Str() : id;
}

void AttachDeckID(MatchCompletedPayload* payload, std::string_view deck_id) {
  if (payload != nullptr && !deck_id.empty()) payload->deck_id = deck_id;
}

}  // namespace qm::logreader
