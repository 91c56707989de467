/*
 * Checks the room-message readers on JSON lines assembled from small text builders. Room wraps a
 * state, a result and a configuration into one message; Results and Want produce the same rows
 * once with the game's keys and once with the payload's, so input and expectation come from the
 * same arguments. EntryFromLine turns each line into the entry under test. Parsing of completed
 * rooms is also watched through a log capture, since its single warning is part of the behaviour
 * checked.
 */
#include "services/daemon/internal/logreader/match_parsers.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/base/log.h"
#include "pkg/testutil/result.h"

namespace qm::logreader {
namespace {

using testutil::FailsWith;
using testutil::HoldsJson;

// A room message; final_result and config are JSON members of gameRoomInfo
// (each may be empty).
std::string Room(const std::string& state, const std::string& final_result,
                 const std::string& config) {
  // The state is inserted as raw JSON, so a text must bring its own quotes. That lets a case pass
  // the bare number 3 as a state of the wrong type.
  std::string info = R"("stateType":)" + state;
  // An empty argument leaves the member out altogether, which differs from passing "{}": a missing
  // configuration gives no warning, an empty object does.
  if (!final_result.empty()) info += R"(,"finalMatchResult":)" + final_result;
  if (!config.empty()) info += R"(,"gameRoomConfig":)" + config;
  return R"({"transactionId":"t","matchGameRoomStateChangedEvent":{"gameRoomInfo":{)" + info +
         "}}}";
}

const std::string kCompleted = R"("MatchGameRoomStateType_MatchCompleted")";

// The result list with a game row per character of games (its winning
// team) and the match row, written with the game's keys or the contract's.
std::string ResultRows(int match_winner, const std::string& games, const char* winner_key) {
  std::string rows;
  // The winner is written without quotes, as a number, because the parser reads it as an integer.
  auto row = [&](const char* scope, const std::string& winner) {
    rows += std::string(R"({"scope":")") + scope + R"(","result":"ResultType_WinLoss",")" +
            winner_key + R"(":)" + winner + R"(,"reason":"ResultReason_Game"})";
  };
  // Each character is one game's winning team, so team numbers here have a single digit. "121"
  // with match winner 1 gives three game rows followed by one match row.
  for (char g : games) {
    row("MatchScope_Game", std::string(1, g));
    // A comma after each game row is always right, because the match row follows as the last
    // element.
    rows += ',';
  }
  row("MatchScope_Match", std::to_string(match_winner));
  return "[" + rows + "]";
}

std::string Results(int match_winner, const std::string& games) {
  return R"({"matchId":"m-1","resultList":)" + ResultRows(match_winner, games, "winningTeamId") +
         "}";
}

// The expected payload for Results(match_winner, games), then tail.
std::string Want(int match_winner, const std::string& games, const std::string& tail) {
  // The tail carries the remaining members without a leading comma or closing brace; both are
  // added here.
  return R"({"match_id":"m-1","winning_team_id":)" + std::to_string(match_winner) +
         R"(,"result_list":)" + ResultRows(match_winner, games, "winning_team_id") + "," + tail +
         "}";
}

// Has no seat ids and no match id on purpose: one case needs a seat that finds nobody, and another
// a room whose players cannot be kept for lack of a match id. Some cases cut off the opening brace
// with substr(1) to put a room-level event id in front.
const std::string kTwoPlayers =
    R"({"reservedPlayers":[{"userId":"me","playerName":"Me","teamId":1,"eventId":"Ladder"},)"
    R"({"userId":"them","playerName":"Them","teamId":2,"eventId":"Ladder"}]})";

// The same two players with seats 1 and 2, for cases in which the seat has to identify the player.
const std::string kTwoSeats =
    R"({"reservedPlayers":[{"userId":"me","playerName":"Me","systemSeatId":1,"teamId":1,"eventId":"Ladder"},)"
    R"({"userId":"them","playerName":"Them","systemSeatId":2,"teamId":2,"eventId":"Ladder"}]})";

// Runs one completed-room line per case with a user id, a seat, or both, and compares the whole
// payload or the exact error. It also checks whether the warning about a missing event id was
// logged, so a case that warns unexpectedly fails too.
TEST(ParseMatchCompletedEntry, Table) {
  struct Case {
    const char* name;
    std::string line;
    std::string user_id;
    testutil::ResultMatch want;
    // Cases that leave out the last two members expect no warning and give no seat.
    bool warns = false;
    int64_t seat = 0;  // the match's ConnectResp seat
  };
  // The opponent's part of the payload when "me" is recognised as the player. Cases where nobody
  // is recognised, or seat 2 is the player, expect "Me" as the opponent instead, being the first
  // other player with an id and a name.
  const std::string opp = R"("format":"Ladder","opponent_name":"Them","opponent_id":"them",)";
  // In "win 2-1" the player is on team 1 and the games went to 1, 2, 1, so he has 2 wins against
  // 1. "loss" and "draw" keep these games and change only the match winner to 2 or 0, which shows
  // that the verdict comes from the match row and not from the count. With user id "someone" and
  // seat 2, no id matches, so the seat selects team 2: a loss with 1 win against 2. User id "me"
  // with seat 2 stays on team 1, because the id goes first.
  const Case cases[] = {
      {"win 2-1", Room(kCompleted, Results(1, "121"), kTwoPlayers), "me",
       HoldsJson(Want(1, "121",
                      opp + R"("result":"win","player_team_id":1,"player_wins":2,)"
                            R"("opponent_wins":1)"))},
      {"loss", Room(kCompleted, Results(2, "121"), kTwoPlayers), "me",
       HoldsJson(Want(2, "121",
                      opp + R"("result":"loss","player_team_id":1,"player_wins":2,)"
                            R"("opponent_wins":1)"))},
      {"draw", Room(kCompleted, Results(0, "121"), kTwoPlayers), "me",
       HoldsJson(Want(0, "121",
                      opp + R"("result":"draw","player_team_id":1,"player_wins":2,)"
                            R"("opponent_wins":1)"))},
      {"unknown player: first named player is the opponent",
       Room(kCompleted, Results(1, "121"), kTwoPlayers), "",
       HoldsJson(Want(1, "121",
                      R"("format":"Ladder","opponent_name":"Me","opponent_id":"me",)"
                      R"("result":"unknown",)"
                      R"("player_team_id":0,"player_wins":0,"opponent_wins":0)"))},
      {"no user id: the match's seat is the player", Room(kCompleted, Results(1, "121"), kTwoSeats),
       "",
       HoldsJson(Want(1, "121",
                      opp + R"("result":"win","player_team_id":1,"player_wins":2,)"
                            R"("opponent_wins":1)")),
       false, 1},
      {"no user id: the other seat lost", Room(kCompleted, Results(1, "121"), kTwoSeats), "",
       HoldsJson(Want(1, "121",
                      R"("format":"Ladder","opponent_name":"Me","opponent_id":"me",)"
                      R"("result":"loss","player_team_id":2,"player_wins":1,"opponent_wins":2)")),
       false, 2},
      {"a user id goes before the seat", Room(kCompleted, Results(1, "121"), kTwoSeats), "me",
       HoldsJson(Want(1, "121",
                      opp + R"("result":"win","player_team_id":1,"player_wins":2,)"
                            R"("opponent_wins":1)")),
       false, 2},
      {"a user id no player carries leaves it to the seat",
       Room(kCompleted, Results(1, "121"), kTwoSeats), "someone",
       HoldsJson(Want(1, "121",
                      R"("format":"Ladder","opponent_name":"Me","opponent_id":"me",)"
                      R"("result":"loss","player_team_id":2,"player_wins":1,"opponent_wins":2)")),
       false, 2},
      {"players without seat ids: the seat finds no one",
       Room(kCompleted, Results(1, "121"), kTwoPlayers), "",
       HoldsJson(Want(1, "121",
                      R"("format":"Ladder","opponent_name":"Me","opponent_id":"me",)"
                      R"("result":"unknown",)"
                      R"("player_team_id":0,"player_wins":0,"opponent_wins":0)")),
       false, 1},
      {"a game without a winner counts for neither",
       Room(kCompleted, Results(1, "10"), kTwoPlayers), "me",
       HoldsJson(Want(1, "10",
                      opp + R"("result":"win","player_team_id":1,"player_wins":1,)"
                            R"("opponent_wins":0)"))},
      {"only the third player carries the event id; first other player is the opponent",
       Room(kCompleted, R"({"matchId":"m-2"})",
            R"({"reservedPlayers":[{"userId":"me","playerName":"Me","teamId":2},)"
            R"({"userId":"a","playerName":"A","teamId":1},"x",)"
            R"({"userId":"b","playerName":"B","teamId":1,"eventId":"Draft"}]})"),
       "me",
       HoldsJson(R"({"match_id":"m-2","winning_team_id":0,"result_list":[],"format":"Draft",)"
                 R"("opponent_name":"A","opponent_id":"a","result":"draw","player_team_id":2,)"
                 R"("player_wins":0,"opponent_wins":0})")},
      {"a player without a name is not the opponent",
       Room(kCompleted, R"({"matchId":"m-3"})",
            R"({"reservedPlayers":[{"userId":"x","teamId":2,"eventId":"E"},)"
            R"({"userId":"y","playerName":"Y","teamId":1}]})"),
       "",
       HoldsJson(R"({"match_id":"m-3","winning_team_id":0,"result_list":[],"format":"E",)"
                 R"("opponent_name":"Y","opponent_id":"y","result":"unknown","player_team_id":0,)"
                 R"("player_wins":0,"opponent_wins":0})")},
      {"no event id anywhere warns",
       Room(kCompleted, R"({"matchId":"m-4"})",
            R"({"reservedPlayers":[{"userId":"me","playerName":"Me","teamId":1}]})"),
       "me",
       HoldsJson(R"({"match_id":"m-4","winning_team_id":0,"result_list":[],"format":"",)"
                 R"("opponent_name":"","result":"draw","player_team_id":1,"player_wins":0,)"
                 R"("opponent_wins":0})"),
       true},
      {"a reserved player's event id goes before the room's",
       Room(kCompleted, Results(1, "1"), R"({"eventId":"Room",)" + kTwoPlayers.substr(1)), "me",
       HoldsJson(Want(1, "1",
                      opp + R"("result":"win","player_team_id":1,"player_wins":1,)"
                            R"("opponent_wins":0)"))},
      {"only the room names the event",
       Room(kCompleted, R"({"matchId":"m-4"})",
            R"({"eventId":"AIBotMatch","reservedPlayers":[{"userId":"me","teamId":1,)"
            R"("eventId":""}]})"),
       "me",
       HoldsJson(R"({"match_id":"m-4","winning_team_id":0,"result_list":[],)"
                 R"("format":"AIBotMatch","opponent_name":"","result":"draw","player_team_id":1,)"
                 R"("player_wins":0,"opponent_wins":0})")},
      {"a room event id that is not a text warns",
       Room(kCompleted, R"({"matchId":"m-4"})",
            R"({"eventId":7,"reservedPlayers":[{"userId":"me","teamId":1}]})"),
       "me",
       HoldsJson(R"({"match_id":"m-4","winning_team_id":0,"result_list":[],"format":"",)"
                 R"("opponent_name":"","result":"draw","player_team_id":1,"player_wins":0,)"
                 R"("opponent_wins":0})"),
       true},
      {"a config without reserved players warns too",
       Room(kCompleted, R"({"matchId":"m-4"})", "{}"), "me",
       HoldsJson(R"({"match_id":"m-4","winning_team_id":0,"result_list":[],"format":"",)"
                 R"("opponent_name":"","result":"unknown","player_team_id":0,"player_wins":0,)"
                 R"("opponent_wins":0})"),
       true},
      {"completed room without results or config", Room(kCompleted, "", ""), "me",
       HoldsJson(
           R"({"match_id":"","winning_team_id":0,"result_list":[],"format":"","opponent_name":"",)"
           R"("result":"unknown","player_team_id":0,"player_wins":0,"opponent_wins":0})")},
      {"other state", Room(R"("MatchGameRoomStateType_Playing")", "", kTwoPlayers), "me",
       FailsWith(R"(stateType is "MatchGameRoomStateType_Playing", expected )"
                 R"(MatchGameRoomStateType_MatchCompleted)")},
      {"non-string state", Room("3", "", ""), "me",
       FailsWith(R"(stateType is "", expected MatchGameRoomStateType_MatchCompleted)")},
      {"no gameRoomInfo", R"({"matchGameRoomStateChangedEvent":{}})", "me",
       FailsWith("matchGameRoomStateChangedEvent has no gameRoomInfo")},
      {"another completed shape", R"({"CurrentEventState":"MatchCompleted"})", "me",
       FailsWith("entry does not contain matchGameRoomStateChangedEvent")},
      {"not JSON", "matchGameRoomStateChangedEvent", "me", FailsWith("entry is not JSON")},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so that lines logged by one are not counted for the next.
    base::LogCapture capture;
    EXPECT_THAT(ParseMatchCompletedEntry(EntryFromLine(c.line),
                                         MatchPlayer{.user_id = c.user_id, .seat_id = c.seat}),
                c.want)
        << c.name;
    // Taken after the parse, and also for the cases that fail, which must not log anything.
    const auto lines = capture.Lines();
    if (c.warns) {
      // An assertion that ends the test, because the next check reads the first line and needs it
      // to exist.
      ASSERT_EQ(lines.size(), 1u) << c.name;
      // Only the end of the line is compared, leaving whatever the logger puts in front open. The
      // match id is fixed in the text, so each case that expects the warning has to use "m-4".
      EXPECT_TRUE(lines[0].ends_with(
          " WARN match: no reservedPlayers entry carries eventId; format will be empty "
          "matchID=m-4"))
          << lines[0];
    } else {
      // The first line is read only when the check fails, and then there is at least one, so
      // indexing is fine here.
      EXPECT_TRUE(lines.empty()) << c.name << ": " << lines[0];
    }
  }
}

// Older clients list the players only in the match's earlier rooms: the
// completed room is read with them (2020 session shapes, cut).
TEST(ParseMatchCompletedEntry, EarlierRoomPlayers) {
  // The room while the match is played: it has the match id and both players with seats and teams,
  // but neither player carries an event id; only the configuration does.
  const std::string playing =
      R"({"matchGameRoomStateChangedEvent":{"gameRoomInfo":{"gameRoomConfig":{"eventId":"AIBotMatch",)"
      R"("reservedPlayers":[{"userId":"BA26","playerName":"Me#1","systemSeatId":1,"teamId":1},)"
      R"({"userId":"BA26_Familiar","playerName":"Sparky","systemSeatId":2,"teamId":2}],)"
      R"("matchId":"4aa8"},"stateType":"MatchGameRoomStateType_Playing"}}})";
  // The end of the same match: its configuration has no "reservedPlayers", so without the earlier
  // list the player's team would stay 0 and the result "unknown".
  const std::string completed =
      R"({"matchGameRoomStateChangedEvent":{"gameRoomInfo":{"gameRoomConfig":{"eventId":"AIBotMatch",)"
      R"("matchId":"4aa8"},"stateType":"MatchGameRoomStateType_MatchCompleted","finalMatchResult":)"
      R"({"matchId":"4aa8","resultList":[{"scope":"MatchScope_Game","result":"ResultType_WinLoss",)"
      R"("winningTeamId":1},{"scope":"MatchScope_Match","result":"ResultType_WinLoss","winningTeamId":1}]}}}})";
  // The list is taken from the playing room first and passed in below, the order in which a caller
  // meets these messages.
  auto room = ParseMatchRoomPlayers(EntryFromLine(playing));
  ASSERT_TRUE(room.has_value());
  EXPECT_EQ(room->match_id, "4aa8");
  const LogEntry end = EntryFromLine(completed);
  EXPECT_EQ(CompletedMatchID(end), "4aa8");
  // A completed room never yields players to keep, so it cannot replace the list saved from the
  // earlier room.
  EXPECT_FALSE(ParseMatchRoomPlayers(end).has_value());

  base::LogCapture capture;
  // User id "BA26" matches the first earlier player exactly, which gives team 1. "BA26_Familiar"
  // only begins with the same text, so it counts as another player and becomes the opponent.
  auto m = ParseMatchCompletedEntry(end, MatchPlayer{.user_id = "BA26"},
                                    base::json::Node(room->players));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->result, "win");
  EXPECT_EQ(m->player_team_id, 1);
  EXPECT_EQ(m->opponent_name, "Sparky");
  EXPECT_EQ(m->opponent_id, "BA26_Familiar");
  // One game row with winner 1, the player's team, gives one win. The match row is not counted as
  // a game.
  EXPECT_EQ(m->player_wins, 1);
  // Neither room's players carry the event; the completed room names it.
  EXPECT_EQ(m->format, "AIBotMatch");
  // Finding the event id on the room itself is enough to keep the warning away.
  EXPECT_TRUE(capture.Lines().empty());

  // A completed room that lists its players keeps them.
  auto own =
      ParseMatchCompletedEntry(EntryFromLine(Room(kCompleted, Results(2, "2"), kTwoPlayers)),
                               MatchPlayer{.user_id = "me"}, base::json::Node(room->players));
  ASSERT_TRUE(own.has_value());
  // The earlier list is offered here as well but must be ignored. Had it been used, no player
  // would carry the id "me", the opponent would be "Me#1" and the result "unknown".
  EXPECT_EQ(own->opponent_name, "Them");
  // The player is on team 1 and the match went to team 2.
  EXPECT_EQ(own->result, "loss");

  // Rooms that give no players to keep.
  for (const std::string& line :
       {Room(R"("MatchGameRoomStateType_Playing")", "", R"({"matchId":"m","reservedPlayers":[]})"),
        Room(R"("MatchGameRoomStateType_Playing")", "", kTwoPlayers),  // no match id
        std::string(R"({"matchGameRoomStateChangedEvent":5})")}) {
    // One line for each reason to give nothing: an empty player list, no match id in the
    // configuration, and an event that is not an object.
    EXPECT_FALSE(ParseMatchRoomPlayers(EntryFromLine(line)).has_value()) << line;
  }
}

// Puts each line through both readers, since they divide rooms between them: a completed room is
// recognised by the first and never gives an event id in the second, even when its players or its
// configuration carry one.
TEST(IsMatchCompletedEntry, AndRoomEventID) {
  struct Case {
    const char* name;
    std::string line;
    bool completed;
    // Empty when no event id may be returned; the comparison below tells that apart from an empty
    // text.
    std::optional<std::string> event_id;
  };
  // In the case with four players the first event id is empty and the second is the number 5,
  // which reads as empty text, so "Second" is returned and "Third" is never looked at. A room
  // without any state type counts as not completed and still gives its event id. The last two
  // lines show that a message of another shape is answered with false and nothing, not with an
  // error.
  const Case cases[] = {
      {"completed room", Room(kCompleted, "", kTwoPlayers), true, std::nullopt},
      {"playing room", Room(R"("MatchGameRoomStateType_Playing")", "", kTwoPlayers), false,
       "Ladder"},
      {"room without a state",
       R"({"matchGameRoomStateChangedEvent":{"gameRoomInfo":{"gameRoomConfig":)" + kTwoPlayers +
           "}}}",
       false, "Ladder"},
      {"first player with an event id decides",
       Room(R"("MatchGameRoomStateType_Playing")", "",
            R"({"reservedPlayers":[{"eventId":""},{"eventId":5},{"eventId":"Second"},)"
            R"({"eventId":"Third"}]})"),
       false, "Second"},
      {"no event id", Room(R"("MatchGameRoomStateType_Playing")", "", R"({"reservedPlayers":[]})"),
       false, std::nullopt},
      {"a reserved player's event id goes before the room's",
       Room(R"("MatchGameRoomStateType_Playing")", "",
            R"({"eventId":"Room",)" + kTwoPlayers.substr(1)),
       false, "Ladder"},
      {"only the room names the event",
       Room(R"("MatchGameRoomStateType_Playing")", "",
            R"({"eventId":"AIBotMatch","reservedPlayers":[{"userId":"me"}]})"),
       false, "AIBotMatch"},
      {"the room's event without reserved players",
       Room(R"("MatchGameRoomStateType_Playing")", "", R"({"eventId":"AIBotMatch"})"), false,
       "AIBotMatch"},
      {"a room event id that is not a text",
       Room(R"("MatchGameRoomStateType_Playing")", "",
            R"({"eventId":["AIBotMatch"],"reservedPlayers":[{"eventId":""}]})"),
       false, std::nullopt},
      {"an empty room event id",
       Room(R"("MatchGameRoomStateType_Playing")", "", R"({"eventId":""})"), false, std::nullopt},
      {"a completed room that names its event", Room(kCompleted, "", R"({"eventId":"AIBotMatch"})"),
       true, std::nullopt},
      {"event not an object", R"({"matchGameRoomStateChangedEvent":"x"})", false, std::nullopt},
      {"not JSON", "MatchGameRoomStateType_MatchCompleted", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Both readers get the same entry, so reading it once must not change what the second one
    // sees.
    LogEntry e = EntryFromLine(c.line);
    EXPECT_EQ(IsMatchCompletedEntry(e), c.completed) << c.name;
    EXPECT_EQ(ParseMatchRoomEventID(e), c.event_id) << c.name;
  }
}

// The empty id is tried after a real one, so the check shows that the earlier deck id is kept and
// not cleared. A null payload must simply be passed over, which the last call shows by returning.
TEST(AttachDeckID, SetsOnlyANonEmptyID) {
  contract::MatchCompletedPayload p;
  AttachDeckID(&p, "deck-1");
  EXPECT_EQ(p.deck_id, "deck-1");
  AttachDeckID(&p, "");
  EXPECT_EQ(p.deck_id, "deck-1");
  AttachDeckID(nullptr, "deck-2");  // no payload: nothing to do
}

}  // namespace
}  // namespace qm::logreader
