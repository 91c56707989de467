/*
 * Checks how log lines become typed game messages, seats, zone names and times. Most tests build
 * raw JSON lines, by hand or with the testlines helpers, turn them into entries with ParseLine,
 * and compare what the reader under test returns with a literal expected value. Tables of named
 * cases hold the edge inputs, and SCOPED_TRACE or a streamed value names the row that fails. The
 * tests share no state, but those that read a log line's own date run under a fixed time zone,
 * because such a date carries none.
 */
#include "pkg/logparse/message.h"

#include <gtest/gtest.h>

#include "pkg/logparse/gre_test_lines.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"

namespace qm::logparse {
namespace {

using namespace testlines;
using std::chrono::milliseconds;

// ---- Seats -------------------------------------------------------------------

TEST(GetPlayerSeatID, FindsTheSeatInOrderOfSources) {
  // "Me" is listed second on purpose: a lookup that simply took the first reserved player would
  // return seat 1 and fail.
  const std::string room =
      R"({"matchGameRoomStateChangedEvent":{"gameRoomInfo":{"gameRoomConfig":{"reservedPlayers":[{"playerName":"Other","systemSeatId":1,"teamId":1},{"playerName":"Me","systemSeatId":2,"teamId":2}]}}}})";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string player;
    // The first two numbers are both the seat and the third is the team, as the row with seat 1
    // and teamId 4 shows by wanting {1, 1, 4}.
    std::optional<GREConnection> want;
  };
  // Seat 0 counts as no seat, so the search goes on to the next entry. A top-level connectResp of
  // the wrong kind still claims its entry: the room in that same line lists "Me", yet no seat
  // comes back. A room is matched only by the exact, non-empty player name.
  const Case cases[] = {
      {"ConnectResp", {ConnectLine(2)}, "", GREConnection{2, 2, 2}},
      {"ZeroSeatPassedOverThenLaterEntry",
       {ConnectLine(0), ConnectLine(2)},
       "",
       GREConnection{2, 2, 2}},
      {"TopLevelConnectResp",
       {R"({"connectResp":{"systemSeatIds":[1],"teamId":4}})"},
       "",
       GREConnection{1, 1, 4}},
      {"TopLevelConnectRespTextEndsTheEntry",
       {R"({"connectResp":"x","matchGameRoomStateChangedEvent":{"gameRoomInfo":{"gameRoomConfig":{"reservedPlayers":[{"playerName":"Me","systemSeatId":2}]}}}})"},
       "Me",
       std::nullopt},
      {"MatchRoomByName", {room}, "Me", GREConnection{2, 2, 2}},
      {"MatchRoomNameIsCaseSensitive", {room}, "me", std::nullopt},
      {"MatchRoomNeverWithoutName", {room}, "", std::nullopt},
      {"SeatIdsOfWrongKind",
       {R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_ConnectResp","systemSeatIds":["1"]}]}})"},
       "",
       std::nullopt},
      {"NonJsonSkipped", {"no json", ConnectLine(1)}, "", GREConnection{1, 1, 1}},
      {"Nothing", {"{}"}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LogEntry> entries;
    for (const std::string& l : c.lines) entries.push_back(ParseLine(l));
    EXPECT_EQ(GetPlayerSeatIDByName(entries, c.player), c.want);
    // Without a name the two lookups must agree, so every nameless row checks both of them.
    if (c.player.empty()) {
      EXPECT_EQ(GetPlayerSeatID(entries), c.want);
    }
  }
}

// The seat the messages are sent to, read from the lines' trees and from
// their models alike.
TEST(GetRecipientSeatID, TheOneSeatTheMessagesAreSentTo) {
  // The seats argument is raw JSON text, so a row can pass a bare 1 or a list holding text. An
  // empty string leaves the key out altogether.
  auto line = [](const std::string& seats) {
    return R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage","gameStateMessage":{})" +
           (seats.empty() ? std::string() : R"(,"systemSeatIds":)" + seats) + "}]}}";
  };
  // The first message is of another type than a game state, which shows that the seats of such
  // messages count as well.
  auto two = [](const std::string& a, const std::string& b) {
    return R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_UIMessage","systemSeatIds":)" +
           a + R"(},{"type":"GREMessageType_GameStateMessage","systemSeatIds":)" + b + "}]}}";
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<GREConnection> want;
  };
  // Only a message sent to exactly one seat names it, and all that do must agree. In the second
  // row the lists [1,2], [] and [2,1] and the missing key say nothing, which leaves the single [2]
  // to decide. The team stays 0, since these messages name none. Unlike other numbers of the
  // model, a seat is not truncated: 2.0 is seat 2, but 1.5 is no seat.
  const Case cases[] = {
      {"OneSeat", {line("[1]"), line("[1]")}, GREConnection{1, 1, 0}},
      {"MessagesToBothSeatsOrNoneNameNoSeat",
       {line("[1,2]"), line("[]"), line(""), two("[2,1]", "[2]")},
       GREConnection{2, 2, 0}},
      {"OnlyToBothSeats", {line("[1,2]")}, std::nullopt},
      {"LinesThatDisagree", {line("[1]"), line("[2]")}, std::nullopt},
      {"MessagesOfOneLineThatDisagree", {two("[1]", "[2]")}, std::nullopt},
      {"AWholeNumberWrittenWithAFraction", {line("[2.0]")}, GREConnection{2, 2, 0}},
      {"NotAWholeNumber", {line("[1.5]")}, std::nullopt},
      {"NotASeat", {line("[0]"), line(R"(["1"])"), line("[-1]"), line("1")}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LogEntry> trees, models;
    for (const std::string& l : c.lines) {
      trees.push_back(ParseLine(l));
      LogEntry read = ParseLine(l);
      // The model has to be built while the entry still holds its tree. The tree is then dropped,
      // so the second pass can take its answer from the model alone.
      read.model = std::make_shared<GRELine>(ReadGRELine(read));
      read.json = nullptr;
      models.push_back(std::move(read));
    }
    EXPECT_EQ(GetRecipientSeatID(trees), c.want);
    EXPECT_EQ(GetRecipientSeatID(models), c.want);
    // None of these lines holds a connect response, and the seat a message is sent to must not
    // pass for one.
    EXPECT_EQ(GetPlayerSeatID(trees), std::nullopt);
  }
}

// ---- The model ---------------------------------------------------------------

TEST(ParseGREMessages, ReadsEveryPart) {
  // Good and bad elements are mixed in the same lists, so the expectations below show that a bad
  // element is dropped without losing its neighbours.
  const std::string line = R"({"greToClientEvent":{"greToClientMessages":[
    {"type":"GREMessageType_ConnectResp","systemSeatIds":[1]},
    {"type":"GREMessageType_GameStateMessage","gameStateMessage":{
      "gameInfo":{"matchID":"m-1","gameNumber":2,"stage":"GameStage_Play"},
      "turnInfo":{"turnNumber":3,"phase":"Phase_Combat","step":"Step_DeclareAttack","activePlayer":1,
                  "priorityPlayer":2,"decisionPlayer":1,"nextPhase":"Phase_Main2","nextStep":"Step_End"},
      "players":[{"systemSeatNumber":2,"lifeTotal":17,"teamId":2,"maxHandSize":7,"timerState":"Running",
                  "timeRemaining":30.9,"mulliganCount":1}, "skipped"],
      "zones":[{"zoneId":28,"type":"ZoneType_Battlefield","visibility":"Visibility_Public","objectInstanceIds":[5,"x",6]},
               {"type":"ZoneType_Hand"},
               {"zoneId":50,"type":"ZoneType_Old"},{"zoneId":50,"type":"ZoneType_New","ownerSeatId":2}],
      "gameObjects":[{"instanceId":5,"grpId":700,"type":"GameObjectType_Card","ownerSeatId":1,"controllerSeatId":2,
                      "zoneId":28,"cardTypes":["CardType_Creature",7],"power":{"value":3},"toughness":{"value":-2.7},
                      "isTapped":true,"attackState":"AttackState_Attacking","blockState":"BlockState_Blocked",
                      "counters":[{"type":"CounterType_P1P1","count":1},{"type":"CounterType_P1P1","count":2},{"count":4}]},
                     {"instanceId":6,"zoneId":50},{"instanceId":7}],
      "annotations":[{"id":9,"affectorId":5,"affectedIds":[6,"y"],"type":["AnnotationType_ZoneTransfer",1],
                      "details":[{"key":"zone_src","valueInt32":[31],"valueString":["ignored"]},
                                 {"key":"category","valueInt32":[],"valueString":["PlayLand"]},
                                 {"key":"bad","valueInt32":["text"],"valueString":["never"]},
                                 {"key":"","valueInt32":[1]},
                                 {"key":"zone_src","valueInt32":[32]}]}]}},
    {"type":"GREMessageType_GameStateMessage"}]}})";
  const std::vector<GREGameStateMessage> ms = ParseGREMessages({ParseLine(line)});
  // Three messages give one state: the first is of another type, and the last has the right type
  // but no gameStateMessage body.
  ASSERT_EQ(ms.size(), 1u);
  const GREGameStateMessage& m = ms[0];
  EXPECT_EQ(m.match_id, "m-1");
  EXPECT_EQ(m.game_number, 2);
  EXPECT_EQ(m.stage, "GameStage_Play");
  ASSERT_TRUE(m.turn_info);
  EXPECT_EQ(m.turn_info->turn_number, 3);
  EXPECT_EQ(m.turn_info->step, "Step_DeclareAttack");
  EXPECT_EQ(m.turn_info->priority_player, 2);
  EXPECT_EQ(m.turn_info->next_step, "Step_End");
  ASSERT_EQ(m.players.size(), 1u);
  EXPECT_EQ(m.players[0].seat_id, 2);  // from systemSeatNumber
  EXPECT_EQ(m.players[0].system_seat_id, 2);
  // Fractions are cut off, not rounded: 30.9 reads as 30.
  EXPECT_EQ(m.players[0].time_remaining, 30);
  EXPECT_EQ(m.players[0].mulligan_count, 1);
  // Four zones are listed, but the one without a zoneId is dropped and the two with id 50 share
  // one map entry, where the later one wins.
  ASSERT_EQ(m.zones.size(), 2u);
  EXPECT_EQ(m.zones.at(28).object_instance_ids, (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(m.zones.at(50).type, "ZoneType_New");
  ASSERT_EQ(m.game_objects.size(), 3u);
  const GREGameObject& o = m.game_objects[0];
  EXPECT_EQ(o.controller_seat_id, 2);
  EXPECT_EQ(o.zone_name, "battlefield");
  EXPECT_EQ(o.card_types, std::vector<std::string>{"CardType_Creature"});
  EXPECT_EQ(o.power, 3);
  // Truncation goes towards zero, so -2.7 gives -2, where rounding down would give -3.
  EXPECT_EQ(o.toughness, -2);
  EXPECT_TRUE(o.is_tapped);
  EXPECT_TRUE(o.is_attacking);
  EXPECT_FALSE(o.is_blocking);  // "Blocked" describes an attacker
  // Counts of a repeated counter type are not added up: 1 and then 2 leaves 2, not 3. The counter
  // without a type is dropped.
  EXPECT_EQ(o.counters, (std::map<std::string, int64_t>{{"CounterType_P1P1", 2}}));
  // A zone type with no name of its own loses its "ZoneType_" prefix and keeps its case, unlike
  // "battlefield" above.
  EXPECT_EQ(m.game_objects[1].zone_name, "New");
  EXPECT_EQ(m.game_objects[2].zone_name, "");  // no zoneId
  ASSERT_EQ(m.annotations.size(), 1u);
  const GREAnnotation& a = m.annotations[0];
  EXPECT_EQ(a.affected_ids, std::vector<int64_t>{6});
  EXPECT_EQ(a.types, std::vector<std::string>{"AnnotationType_ZoneTransfer"});
  EXPECT_EQ(a.DetailInt("zone_src"), 32);  // a later element overwrites
  // An empty valueInt32 list gives way to valueString.
  EXPECT_EQ(a.DetailText("category"), "PlayLand");
  // A valueInt32 list that holds something unusable does not give way to valueString, so the whole
  // detail is lost, "never" included.
  EXPECT_FALSE(a.details.contains("bad"));
  // What remains is zone_src and category; the detail with an empty key is dropped too.
  EXPECT_EQ(a.details.size(), 2u);
}

TEST(ParseGREMessages, CombatFlags) {
  struct Case {
    const char* name;
    std::string state;
    bool attacking, blocking;
  };
  // The two flags follow opposite rules. Attacking needs the one exact state, while blocking is
  // true for any non-empty state except those that say the object does not block, so a new block
  // state would count as blocking.
  const Case cases[] = {
      {"Attacking", R"("attackState":"AttackState_Attacking")", true, false},
      {"DeclaredIsNotYetAttacking", R"("attackState":"AttackState_Declared")", false, false},
      {"Blocking", R"("blockState":"BlockState_Blocking")", false, true},
      {"AnyOtherBlockStateBlocks", R"("blockState":"BlockState_Declared")", false, true},
      {"NoneDoesNotBlock", R"("blockState":"BlockState_None")", false, false},
      {"UnblockedAttackerIsNoBlocker", R"("blockState":"BlockState_Unblocked")", false, false},
      {"EmptyDoesNotBlock", R"("blockState":"")", false, false},
      {"WrongKind", R"("attackState":1,"blockState":true)", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gsm m;
    // The state goes in as extra JSON members of the object, hence the comma in front.
    m.objects = {Object(1, 2, 28, 1, "," + c.state)};
    const auto ms = ParseGREMessages(Entries({m}));
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].game_objects[0].is_attacking, c.attacking);
    EXPECT_EQ(ms[0].game_objects[0].is_blocking, c.blocking);
  }
}

TEST(ParseGREMessages, BadInputGivesZeroValues) {
  const std::string lines[] = {
      // Every part of the wrong kind.
      R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage","gameStateMessage":{"turnInfo":[1],"players":{},"zones":"z","gameObjects":7,"annotations":null,"gameInfo":[]}}]}})",
      // Numbers beyond 64 bits and fractions, and objects referencing nothing.
      R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage","gameStateMessage":{"turnInfo":{"turnNumber":1e300},"gameObjects":[{"instanceId":-1e300,"zoneId":9e18,"grpId":1.5}],"zones":[{"zoneId":1e19}],"gameInfo":{"gameNumber":-5e20}}}]}})",
      // Repeated keys: the decoded object keeps one.
      R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage","gameStateMessage":{"turnInfo":{"turnNumber":1,"turnNumber":2}}}]}})",
  };
  std::vector<LogEntry> entries;
  for (const std::string& l : lines) entries.push_back(ParseLine(l));
  // All three lines must be valid JSON, or the zero values below would only show that a line was
  // rejected.
  ASSERT_TRUE(entries[0].is_json && entries[1].is_json && entries[2].is_json);
  const auto ms = ParseGREMessages(entries);
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_FALSE(ms[0].turn_info);
  EXPECT_TRUE(ms[0].players.empty() && ms[0].zones.empty() && ms[0].game_objects.empty());
  // Numbers outside 64 bits are clamped to the nearest limit: 1e300 becomes the largest value, and
  // -1e300 and -5e20 below become the smallest.
  EXPECT_EQ(ms[1].Turn(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ms[1].game_objects[0].instance_id, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ms[1].game_objects[0].grp_id, 1);
  // The zone id 9e18 still fits in 64 bits, but the only zone listed has 1e19, which clamps to a
  // different id, so the object's zone is not found.
  EXPECT_EQ(ms[1].game_objects[0].zone_name, "unknown");
  EXPECT_EQ(ms[1].zones.begin()->first, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ms[1].game_number, std::numeric_limits<int64_t>::min());
  // Either of the repeated values, 1 or 2, is accepted, so the check does not depend on which one
  // the JSON parser keeps.
  EXPECT_GT(ms[2].Turn(), 0);
}

TEST(ParseGREMessages, MessagesOfOneEntryShareItsTime) {
  Gsm a, b;
  a.turn_info = Turn(1);
  b.turn_info = Turn(2);
  const auto ms = ParseGREMessages({ParseLine(Line({a, b}, "", R"("timestamp":"1700000000000")"))});
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].timestamp, Instant(milliseconds(1700000000000)));
  EXPECT_EQ(ms[1].timestamp, ms[0].timestamp);
}

// ---- Zone names --------------------------------------------------------------

// "id" for a plain state, "id q" for a queued one, "id/game" in another game.
TEST(ParseGREMessages, QueuedStatesByGameStateID) {
  // Builds a window from the short specs and writes the parsed states back in the same notation,
  // so input and output order can be compared directly.
  auto states = [](const std::vector<std::string>& specs) {
    std::vector<Gsm> window;
    for (const std::string& spec : specs) {
      Gsm& m = window.emplace_back();
      // std::stoll stops at the first character that is no digit, so "9/2 q" gives id 9 here, and
      // the part after the slash gives game 2 below.
      m.game_state_id = std::stoll(spec);
      m.queued = spec.ends_with(" q");
      if (size_t slash = spec.find('/'); slash != std::string::npos) {
        m.game_info = GameInfo("m", std::stoll(spec.substr(slash + 1)));
      } else {
        m.game_info = GameInfo("m", 1);
      }
    }
    std::vector<std::string> order;
    for (const GREGameStateMessage& m : ParseGREMessages(Entries(window))) {
      order.push_back(fmt::format("{}{}{}", m.game_state_id,
                                  m.game_number == 1 ? "" : fmt::format("/{}", m.game_number),
                                  m.queued ? " q" : ""));
    }
    return order;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(states({"1", "2", "3"}), (V{"1", "2", "3"}));
  EXPECT_EQ(states({"1", "2 q", "3"}), (V{"1", "2 q", "3"}));
  // Queued states come out at the place their id gives them: 3 q and 4 q arrive early but follow
  // 2. The plain 3 is missing because the queued state with that id already stands for it.
  EXPECT_EQ(states({"1", "4 q", "3 q", "2", "3", "5"}), (V{"1", "2", "3 q", "4 q", "5"}));
  EXPECT_EQ(states({"1", "2", "2 q", "3"}), (V{"1", "2", "3"}));  // id seen before
  EXPECT_EQ(states({"1", "2 q", "2 q"}), (V{"1", "2 q"}));
  EXPECT_EQ(states({"2", "2"}), (V{"2", "2"}));  // plain ones as they come
  // A queued id below the last plain one stays where it came, while 3 q moves behind the plain 2.
  EXPECT_EQ(states({"1", "0 q", "3 q", "2"}), (V{"1", "0 q", "2", "3 q"}));
  // Ids count within one game only. 9 q comes out before the next game starts, and 9/2 q is not
  // taken for a repeat of it.
  EXPECT_EQ(states({"8", "9 q", "1/2", "9/2 q"}), (V{"8", "9 q", "1/2", "9/2 q"}));
  EXPECT_EQ(states({"8", "9 q", "1"}), (V{"8", "9 q", "1"}));  // ids start again
}

TEST(GetZoneName, ListedZoneThenFixedTableThenUnknown) {
  ZoneMap zones;
  // Id 35 is also in the fixed table, as "hand", so listing it here as a library shows which
  // source wins.
  for (auto [id, type] : {std::pair<int64_t, const char*>{40, "ZoneType_Battlefield"},
                          {41, "ZoneType_Wonder"},
                          {42, ""},
                          {35, "ZoneType_Library"},
                          {43, "ZoneType_"}}) {
    zones[id].zone_id = id;
    zones[id].type = type;
  }
  struct Case {
    int64_t id;
    const ZoneMap* zones;
    std::string_view want;
  };
  // An empty type gives an empty name, not "unknown", and a type that is nothing but the prefix is
  // kept whole. A null map leaves only the fixed table.
  const Case cases[] = {
      {40, &zones, "battlefield"}, {41, &zones, "Wonder"},     {42, &zones, ""},
      {35, &zones, "library"},  // a listed zone wins over the fixed table
      {43, &zones, "ZoneType_"},   {22, nullptr, "unknown"},   {35, nullptr, "hand"},
      {18, nullptr, "revealed"},   {38, nullptr, "sideboard"}, {39, nullptr, "unknown"},
      {17, nullptr, "unknown"},    {-1, &zones, "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetZoneName(c.id, c.zones), c.want) << c.id;
  }
}

// ---- Entry times -------------------------------------------------------------

// Central European time, with summer time.
class LocalTime : public ::testing::Test {
  // In this POSIX notation the sign is reversed: CET-1 is one hour ahead of UTC. Summer time runs
  // from the last Sunday of March to the last Sunday of October. The expected UTC values of the
  // tests on this fixture rest on it.
  testutil::ScopedTimeZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
};

Instant Utc(int64_t seconds, int64_t nanos = 0) {
  return Instant(std::chrono::seconds(seconds)) + std::chrono::nanoseconds(nanos);
}

TEST_F(LocalTime, ParseLogTimestamp) {
  struct Case {
    const char* text;
    std::optional<Instant> want;  // nullopt: the "unable to parse" error
  };
  // Text before the date is allowed only when a space parts it from the date. An hour may have one
  // digit, and fraction digits beyond the ninth are cut off. The limits are written in local time:
  // 2262-04-12 01:47:16 is summer time, two hours ahead, so it is 23:47:16 UTC the day before,
  // while the 1677 limit is one hour ahead.
  const Case cases[] = {
      // 2026-12-15 05:39:02 CET is 04:39:02 UTC.
      {"2026-12-15 05:39:02", Utc(1797309542)},
      {"[UnityCrossThreadLogger] 2026-12-15 5:39:02.25", Utc(1797309542, 250000000)},
      {"[UnityCrossThreadLogger]2026-12-15 5:39:02", std::nullopt},
      {"x 2026-12-15 05:39:02,123456789123", Utc(1797309542, 123456789)},
      // Summer time: 2026-07-01 12:00:00 CEST is 10:00:00 UTC.
      {"2026-07-01 12:00:00", Utc(1782900000)},
      {"2026-12-15 24:00:00", std::nullopt},
      {"2026-02-29 10:00:00", std::nullopt},
      {"2024-02-29 10:00:00", Utc(1709197200)},
      {"2026-12-15 05:39:02.", std::nullopt},
      {"2026-12-15 05:39:02Z", std::nullopt},
      {"26-12-15 05:39:02", std::nullopt},
      {"12/15/2026 5:39:02 AM", std::nullopt},
      {"a 2026-12-15T05:39:02", std::nullopt},
      // The clock holds 1677-09-21 00:12:43.145224192 to 2262-04-11 23:47:16.854775807 UTC;
      // a date outside reads as no time.
      {"2262-04-12 01:47:16.854775807", Instant::max()},
      {"2262-04-12 01:47:16.854775808", std::nullopt},
      {"2262-04-12 01:47:17", std::nullopt},
      {"2300-01-01 00:00:00", std::nullopt},
      {"9999-12-31 23:59:59", std::nullopt},
      {"1677-09-21 01:12:43.145224192", Instant::min()},
      {"1677-09-21 01:12:43.145224191", std::nullopt},
      {"1600-01-01 00:00:00", std::nullopt},
      {"0000-01-01 00:00:00", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = detail::ParseLogTimestamp(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_THAT(got, testutil::FailsWith(std::string("unable to parse timestamp: ") + c.text));
    }
  }
  // Text without two space-separated parts fails earlier and with a different message, which does
  // not repeat the input. With a word in front, the same date gets the other error in the table
  // above.
  EXPECT_THAT(detail::ParseLogTimestamp("2026-12-15T05:39:02"),
              testutil::FailsWith("invalid timestamp format"));
  EXPECT_THAT(detail::ParseLogTimestamp("  "), testutil::FailsWith("invalid timestamp format"));
}

TEST(EpochMillisField, RangeAndKinds) {
  struct Case {
    const char* name;
    std::string json;
    std::optional<Instant> want;
  };
  // Only times from the start of 2010 on count, in either unit. 9223372036855 ms is
  // 9223372036855000000 ns, just above the 64-bit limit of 9223372036854775807, so it is no time.
  // The last row lies one tick, 100 ns, before 2010.
  const Case cases[] = {
      {"AtTheBoundIsNotFound", "1262303999999", std::nullopt},
      {"OneMoreIs2010", "1262304000000", Utc(1262304000)},
      {"Text", R"("1262304000001")", Utc(1262304000, 1000000)},
      {"SignedText", R"("+1262304000000")", Utc(1262304000)},
      {"FractionTruncated", "1262304000000.9", Utc(1262304000)},
      {"NotAnInteger", R"("12623040000x")", std::nullopt},
      {"Negative", R"("-1262304000000")", std::nullopt},
      {"TextBeyond64Bits", R"("99999999999999999999")", std::nullopt},
      {"NumberBeyond64Bits", "1e300", std::nullopt},
      {"MillisBeyondANanosecondInstant", "9223372036855", std::nullopt},
      {"OtherKind", "true", std::nullopt},
      // 100-nanosecond ticks since 0001-01-01, as the 2020 client writes them.
      {"Ticks", R"("637317212531038999")", Utc(1596124453, 103899900)},
      {"TicksBefore2010", R"("633979007999999999")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = base::json::Parse(c.json);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(detail::EpochMillisField(*v), c.want);
  }
}

TEST_F(LocalTime, GreEntryTimestampPrefersThePrefix) {
  struct Case {
    const char* name;
    std::string line;
    Instant want;
  };
  // The prefix and the JSON field name different years, so the result shows which one was used. A
  // value of 5 is far below the 2010 bound, so the last row has no usable time and gets the
  // default Instant.
  const Case cases[] = {
      {"Prefix", "2026-12-15 05:39:02 {\"timestamp\":\"1262304000000\"}", Utc(1797309542)},
      {"UnreadablePrefixFallsBackToJson", "2026-12-15T05:39:02 {\"timestamp\":1262304000000}",
       Utc(1262304000)},
      {"Neither", "junk {\"timestamp\":5}", Instant{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::GreEntryTimestamp(ParseLine(c.line)), c.want);
  }
}

}  // namespace
}  // namespace qm::logparse
