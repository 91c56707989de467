/*
 * Checks request detection and the zone picture, first with hand-written engine messages and then
 * with a recorded session. The table tests wrap message texts into a full line with Line and
 * compare whole Decision values, so an unexpected change in any field fails the case. Passing null
 * zones limits Detect to what the line itself holds; the fallback and session tests pass a fed
 * ZoneState instead.
 */
#include "services/daemon/internal/mulligan/detect.h"

#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/mulligan/fixture_session.h"

namespace qm::mulligan {
namespace {

using base::json::Node;
using base::json::value;

// Takes the messages as comma-separated JSON objects without the outer brackets. A text that does
// not parse fails the test and yields an empty value, so the caller can go on.
value Line(const std::string& messages) {
  auto v = base::json::Parse(R"({"greToClientEvent":{"greToClientMessages":[)" + messages + "]}}");
  EXPECT_TRUE(v) << messages;
  return v ? *v : value();
}

// The count and the free count are both 1, so a case that loses either one shows up against the
// expected Decision.
constexpr const char* kRequest =
    R"({"type":"GREMessageType_MulliganReq","systemSeatIds":[1],)"
    R"("mulliganReq":{"mulliganType":"MulliganType_London","mulliganCount":1,"freeMulliganCount":1}})";

// Seat 1's hand zone 31 with members 10, 11, 12 and their objects.
constexpr const char* kHandState =
    R"({"type":"GREMessageType_GameStateMessage","gameStateMessage":{"type":"GameStateType_Diff",)"
    R"("turnInfo":{"activePlayer":2},)"
    R"("zones":[{"zoneId":35,"type":"ZoneType_Hand","ownerSeatId":2,"objectInstanceIds":[20]},)"
    R"({"zoneId":31,"type":"ZoneType_Hand","ownerSeatId":1,"objectInstanceIds":[12,10,11]}],)"
    R"("gameObjects":[{"instanceId":12,"grpId":300,"zoneId":31},{"instanceId":10,"grpId":100,"zoneId":31},)"
    R"({"instanceId":20,"grpId":900,"zoneId":35},{"instanceId":11,"grpId":200,"zoneId":31,"parentId":5}]}})";

// Runs without a zone picture, so each expected field has to come from the line itself.
TEST(Detect, ReadsTheRequestAndTheHandOnItsLine) {
  struct Case {
    const char* name;
    std::string messages;
    std::optional<Decision> want;
  };
  // The ids follow the order of gameObjects: instances 12, 10 and 11 give 300, 100, 200. Instance
  // 20 belongs to seat 2 and is left out, while 11 stays in despite its parent because the member
  // list names it. The active player is seat 2, so seat 1 is known to be on the draw.
  const Decision hand{1, "MulliganType_London", 1, true, 1, {300, 100, 200}, false, true};
  Decision no_req = hand;
  no_req.mulligan_type = "";
  no_req.mulligan_count = 0;
  no_req.mulligan_count_known = false;
  no_req.free_mulligan_count = 0;
  // Differs from no_req in the known flag alone, which separates an empty mulliganReq object from
  // a missing one.
  Decision empty_req = no_req;
  empty_req.mulligan_count_known = true;
  // In the case without systemSeatIds, the absent owner and the active player both read as seat 0,
  // so they match the deciding seat. That hand zone has no member list, so objects are found by
  // zone 7, and instance 2 drops out because it has a parent.
  const Case cases[] = {
      {"hand state before the request, objects in object order",
       std::string(kHandState) + "," + kRequest, hand},
      {"hand state after the request", std::string(kRequest) + "," + kHandState, hand},
      {"the same hand state twice counts each card once",
       std::string(kHandState) + "," + kHandState + "," + kRequest, hand},
      {"no mulliganReq object",
       std::string(kHandState) + R"(,{"type":"GREMessageType_MulliganReq","systemSeatIds":[1]})",
       no_req},
      {"mulliganReq without a count",
       std::string(kHandState) +
           R"(,{"type":"GREMessageType_MulliganReq","systemSeatIds":[1],"mulliganReq":{}})",
       empty_req},
      {"no systemSeatIds: seat 0, hand zone owned by seat 0",
       R"({"type":"GREMessageType_MulliganReq"},{"gameStateMessage":{"turnInfo":{"activePlayer":0},)"
       R"("zones":[{"zoneId":7,"type":"ZoneType_Hand"}],"gameObjects":[{"instanceId":1,"grpId":42,"zoneId":7},)"
       R"({"instanceId":2,"grpId":43,"zoneId":7,"parentId":1}]}})",
       Decision{.opening_hand_arena_ids = {42}, .on_play = true, .play_draw_known = true}},
      {"only the first of two requests",
       std::string(kRequest) +
           R"(,{"type":"GREMessageType_MulliganReq","systemSeatIds":[2],"mulliganReq":{"mulliganCount":4}})",
       Decision{1, "MulliganType_London", 1, true, 1, {}, false, false}},
      {"no request", kHandState, std::nullopt},
      {"request type not a text", R"({"type":7})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    value line = Line(c.messages);
    EXPECT_EQ(Detect(line, nullptr), c.want);
  }
}

// Covers a missing event, an event of the wrong kind, a message list that is an object, and
// top-level values that are no object. Detect must find nothing, and Feed must leave the picture
// without an active player.
TEST(Detect, NotALineOfEngineMessages) {
  for (const char* text : {R"({})", R"({"greToClientEvent":[]})",
                           R"({"greToClientEvent":{"greToClientMessages":{}}})", "[1,2]", "3"}) {
    auto v = base::json::Parse(text);
    ASSERT_TRUE(v);
    EXPECT_FALSE(Detect(*v, nullptr)) << text;
    ZoneState zones;
    zones.Feed(*v);
    EXPECT_FALSE(zones.ActivePlayer().second);
  }
}

// The request lines carry no game state, so the hand and the turn order can come only from the
// stored picture.
TEST(Detect, FallsBackOnTheZonePicture) {
  struct Case {
    const char* name;
    const char* prompt;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"no prompt: stored hand sorted", "", {100, 300}},
      {"NumberOfCards equal to the stored hand",
       R"(,"prompt":{"parameters":[{"parameterName":"NumberOfCards","numberValue":2}]})",
       {100, 300}},
      {"NumberOfCards below the stored hand: stale",
       R"(,"prompt":{"parameters":[{"parameterName":"NumberOfCards","numberValue":1}]})",
       {}},
  };
  // The hand zone is reported without members, so both objects are found by zone 31. Sorting turns
  // the reported order 300, 100 into 100, 300.
  ZoneState zones;
  zones.Feed(Line(
      R"({"gameStateMessage":{"type":"GameStateType_Full","turnInfo":{"activePlayer":1},)"
      R"("zones":[{"zoneId":31,"type":"ZoneType_Hand","ownerSeatId":1}],)"
      R"("gameObjects":[{"instanceId":12,"grpId":300,"zoneId":31},{"instanceId":10,"grpId":100,"zoneId":31}]}})"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    value line = Line(std::string(R"({"type":"GREMessageType_MulliganReq","systemSeatIds":[1])") +
                      c.prompt + "}");
    auto d = Detect(line, &zones);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->opening_hand_arena_ids, c.want);
    // Turn order comes from the picture in each case, even where the stored hand is rejected as
    // stale.
    EXPECT_TRUE(d->play_draw_known);
    EXPECT_TRUE(d->on_play);
  }
}

// One ZoneState is fed step by step, so each block depends on what the earlier ones left behind;
// the order of the feeds matters.
TEST(ZoneState, FullResetMembersAndDeletions) {
  ZoneState zones;
  // Before any feed the seat reads 0 and the flag is false, which tells it apart from a reported
  // seat 0.
  EXPECT_EQ(zones.ActivePlayer(), std::make_pair(int64_t{0}, false));
  EXPECT_TRUE(zones.HandArenaIDs(1).empty());
  zones.Feed(Line(kHandState));
  // Members are taken whatever their zone or child flag.
  EXPECT_EQ(zones.HandArenaIDs(1), (std::vector<int64_t>{100, 200, 300}));
  EXPECT_EQ(zones.HandArenaIDs(2), (std::vector<int64_t>{900}));
  EXPECT_EQ(zones.ActivePlayer(), std::make_pair(int64_t{2}, true));

  // A report without members: found by zone id, children left out.
  zones.Feed(
      Line(R"({"gameStateMessage":{"zones":[{"zoneId":31,"type":"ZoneType_Hand","ownerSeatId":1}],)"
           R"("diffDeletedInstanceIds":[12,"x"]}})"));
  // Instance 12 is deleted and 11 has a parent, so only instance 10 with card 100 is left. The
  // text entry in the deletion list removes no stored object.
  EXPECT_EQ(zones.HandArenaIDs(1), (std::vector<int64_t>{100}));

  // A full state clears everything first, then applies itself.
  zones.Feed(Line(
      R"({"gameStateMessage":{"type":"GameStateType_Full",)"
      R"("zones":[{"zoneId":40,"type":"ZoneType_Hand","ownerSeatId":1}],)"
      R"("gameObjects":[{"instanceId":3,"grpId":7,"zoneId":40},{"instanceId":0,"grpId":8,"zoneId":40}]}})"));
  // The object with instance 0 is not stored, so card 8 does not appear although its zone matches.
  EXPECT_EQ(zones.HandArenaIDs(1), (std::vector<int64_t>{7}));
  EXPECT_TRUE(zones.HandArenaIDs(2).empty());
  // The full state has no turnInfo, so the active player from the earlier diff must be forgotten
  // too.
  EXPECT_FALSE(zones.ActivePlayer().second);

  // A hand zone id of 0 is stored and reads as no hand.
  zones.Feed(Line(
      R"({"gameStateMessage":{"zones":[{"zoneId":0,"type":"ZoneType_Hand","ownerSeatId":1}]}})"));
  EXPECT_TRUE(zones.HandArenaIDs(1).empty());
}

// Replays the session in order, feeding each line before detecting on it, because the hand is
// built up by lines that precede the request.
TEST(Detect, RealSessionOpeningHand) {
  // Skips the test when the fixtures are not available; otherwise dir is the place the next line
  // loads them from.
  QM_SKIP_WITHOUT_FIXTURES(dir);
  const std::vector<value> lines = FixtureSessionGreLines(dir);
  ASSERT_FALSE(lines.empty());
  ZoneState zones;
  std::vector<Decision> found;
  for (const value& line : lines) {
    zones.Feed(line);
    if (auto d = Detect(line, &zones)) found.push_back(*d);
  }
  // The session's one request: seat 1 on the draw, London mulligan, seven
  // cards (its own line lists none; the hand comes from the earlier diff).
  ASSERT_EQ(found.size(), 1u);
  // The ids are ascending because this hand comes from the stored picture, not from objects on the
  // request's line.
  EXPECT_EQ(found[0], (Decision{1,
                                "MulliganType_London",
                                0,
                                true,
                                0,
                                {69644, 70388, 70503, 70504, 70634, 71145, 71908},
                                false,
                                true}));
}

}  // namespace
}  // namespace qm::mulligan
