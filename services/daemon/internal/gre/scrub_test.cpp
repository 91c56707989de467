/*
 * Checks the scrubber that takes out of a game log line what the player's seat could not see, by
 * feeding it JSON lines and comparing the text that comes back. Small builders put members into a
 * game state message and messages into a line, and Scrub runs the line through SanitizeGREEntry.
 * The VisibilityState passed along carries the seat, the declared zones and the hidden and seen
 * objects from one line to the next, so the order of lines within a test matters and table cases
 * start from a fresh state. One test also sends raw and scrubbed lines through the play parser and
 * expects the same plays from both.
 */
#include "services/daemon/internal/gre/scrub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/logparse/entry.h"
#include "pkg/logparse/message.h"
#include "pkg/logparse/plays.h"
#include "services/daemon/internal/gre/manager.h"

namespace qm::gre::detail {
namespace {

// Takes the messages as JSON objects joined by commas, without the list's brackets, so several can
// be passed at once and an empty string gives an empty list. The wrapper it adds is already in the
// form the scrubber writes, so tests also build their expected text with it; the messages passed
// in for that must have their members in sorted order.
std::string Line(const std::string& messages) {
  return R"({"greToClientEvent":{"greToClientMessages":[)" + messages + "]}}";
}

// Sent first to make seat 2 the player's, and sent again within a test to clear what the state has
// learnt about zones and cards.
const std::string kConnectSeat2 =
    R"({"type":"GREMessageType_ConnectResp","systemSeatIds":[2],"connectResp":{"deckMessage":{"deckCards":[71,72]}}})";

// The body is the inside of the gameStateMessage object without its braces, with no comma at its
// end. No systemSeatIds are written, so a state built here says nothing about the player's seat;
// where a test depends on the seat, another line has to give it.
std::string GameState(const std::string& body) {
  return R"({"type":"GREMessageType_GameStateMessage","gameStateMessage":{)" + body + "}}";
}

// What a line keeps, or "dropped"; the tree returned is what the text holds.
std::string Scrub(VisibilityState& state, const std::string& line) {
  // The call changes the state as well as giving a result. Several tests ignore the text returned
  // and call this only to teach the state a seat, zones or seen cards.
  auto out = SanitizeGREEntry(state, line);
  if (!out) return "dropped";
  // The text may begin with something that is not JSON, such as "[prefix] " or blanks, so the
  // comparison starts at the first brace. It relies on kept text having one: without a brace, find
  // gives npos and substr throws.
  EXPECT_EQ(out->text.substr(out->text.find('{')), base::json::WriteSorted(out->tree));
  return out->text;
}

TEST(SanitizeGREEntry, ScrubsHiddenZonesAndObjectsExactly) {
  VisibilityState state = NewVisibilityState();
  // This is an ASSERT because the rest of the test depends on the seat set here. The text before
  // the brace is kept as it stands, while the JSON after it is written anew with its members
  // sorted.
  ASSERT_EQ(
      Scrub(state, "[prefix] " + Line(kConnectSeat2)),
      R"([prefix] {"greToClientEvent":{"greToClientMessages":[{"connectResp":{"deckMessage":{"deckCards":[71,72]}},"systemSeatIds":[2],"type":"GREMessageType_ConnectResp"}]}})");
  EXPECT_EQ(state.player_seat_id, 2);

  // One line that meets many rules at once. Object 101 lies in seat 2's own hand, 201 in seat 1's
  // hand and 301 on the battlefield. The four annotations differ in their type list: one type, two
  // types, an empty list and no list at all. The MulliganReq is a message type that is not kept,
  // and 1.0, 1e21 and 3.0 show how numbers are written back.
  std::string line =
      R"(  {"transactionId":"t1","greToClientEvent":{"greToClientMessages":[)"
      R"({"type":"GREMessageType_MulliganReq","mulliganReq":{}},)" +
      GameState(
          R"("gameInfo":{"gameNumber":1.0,"matchID":"m1"},)"
          R"("zones":[{"zoneId":31,"type":"ZoneType_Hand","ownerSeatId":2,"objectInstanceIds":[101]},)"
          R"({"zoneId":35,"type":"ZoneType_Hand","ownerSeatId":1,"objectInstanceIds":[201]},)"
          R"({"zoneId":28,"type":"ZoneType_Battlefield","objectInstanceIds":[301]}],)"
          R"("gameObjects":[{"instanceId":101,"grpId":71,"zoneId":31,"name":5,"ownerSeatId":2},)"
          R"({"instanceId":201,"grpId":99,"overlayGrpId":98,"zoneId":35,"ownerSeatId":1,"controllerSeatId":1,"visibility":"Visibility_Private","name":7,"abilities":[1]},)"
          R"({"instanceId":301,"grpId":55,"zoneId":28}],)"
          R"("annotations":[{"type":["AnnotationType_ZoneTransfer"],"affectedIds":[301]},)"
          R"({"type":["AnnotationType_ZoneTransfer","AnnotationType_Other"]},{"type":[]},{"id":4}],)"
          R"("turnInfo":{"turnNumber":1e21})") +
      R"(]},"zz":3.0})";
  // Object 201 keeps its place and seats, but its grpId and overlayGrpId become 0 and its name and
  // abilities go, since those would tell the card as well. Of the four annotations only the one
  // with ZoneTransfer as its single type is left. Whole numbers lose their fraction or exponent:
  // 1.0 becomes 1, and 1e21 becomes a one with 21 zeros. Members beside the event, transactionId
  // and zz, stay.
  EXPECT_EQ(
      Scrub(state, line),
      R"(  {"greToClientEvent":{"greToClientMessages":[{"gameStateMessage":{)"
      R"("annotations":[{"affectedIds":[301],"type":["AnnotationType_ZoneTransfer"]}],)"
      R"("gameInfo":{"gameNumber":1,"matchID":"m1"},)"
      R"("gameObjects":[{"grpId":71,"instanceId":101,"name":5,"ownerSeatId":2,"zoneId":31},)"
      R"({"controllerSeatId":1,"grpId":0,"instanceId":201,"overlayGrpId":0,"ownerSeatId":1,"visibility":"Visibility_Private","zoneId":35},)"
      R"({"grpId":55,"instanceId":301,"zoneId":28}],)"
      R"("turnInfo":{"turnNumber":1000000000000000000000},)"
      R"("zones":[{"objectInstanceIds":[101],"ownerSeatId":2,"type":"ZoneType_Hand","zoneId":31},)"
      R"({"objectInstanceIds":[201],"ownerSeatId":1,"type":"ZoneType_Hand","zoneId":35},)"
      R"({"objectInstanceIds":[301],"type":"ZoneType_Battlefield","zoneId":28}]},)"
      R"("type":"GREMessageType_GameStateMessage"}]},"transactionId":"t1","zz":3})");

  // Declarations carry over: a later line's objects are judged by them.
  std::string later = Line(GameState(
      R"("gameObjects":[{"instanceId":102,"grpId":72,"zoneId":31},{"instanceId":202,"grpId":97,"zoneId":35},{"instanceId":9,"grpId":96,"zoneId":77}])"));
  // Object 102 lies in zone 31, declared earlier as the player's hand, and keeps grpId 72 even
  // though that zone's listing named only 101. Object 202 lies in the opponent's hand, zone 35,
  // and gets 0. Zone 77 was declared nowhere, and an unknown zone hides what is in it, so object 9
  // gets 0 too.
  EXPECT_EQ(
      Scrub(state, later),
      Line(
          R"({"gameStateMessage":{"gameObjects":[{"grpId":72,"instanceId":102,"zoneId":31},{"grpId":0,"instanceId":202,"zoneId":35},{"grpId":0,"instanceId":9,"zoneId":77}]},"type":"GREMessageType_GameStateMessage"})"));

  // A ConnectResp without a seat restarts everything but the seat: zones
  // are not declared any more, so even the player's hand is hidden now.
  Scrub(state, Line(R"({"type":"GREMessageType_ConnectResp","systemSeatIds":[]})"));
  // An empty seat list must not be taken for a seat of 0. If the 2 from the first line were lost
  // here, the player's own hand would look like somebody else's once it is declared again.
  EXPECT_EQ(state.player_seat_id, 2);
  EXPECT_TRUE(state.zones.empty());
  EXPECT_EQ(
      Scrub(state, later),
      Line(
          R"({"gameStateMessage":{"gameObjects":[{"grpId":0,"instanceId":102,"zoneId":31},{"grpId":0,"instanceId":202,"zoneId":35},{"grpId":0,"instanceId":9,"zoneId":77}]},"type":"GREMessageType_GameStateMessage"})"));
}

TEST(SanitizeGREEntry, RedeclaredZoneIsJudgedByItsLatestDeclaration) {
  VisibilityState state;
  Scrub(state, Line(kConnectSeat2));
  // While zone 40 is a battlefield, an object in it would keep its identity. This is the
  // declaration that the next line has to replace.
  Scrub(state, Line(GameState(R"("zones":[{"zoneId":40,"type":"ZoneType_Battlefield"}])")));
  std::string obj = R"("gameObjects":[{"instanceId":5,"grpId":8,"zoneId":40}])";
  // The zone is declared anew in the same game state that places object 5 in it, so the zones of a
  // state have to take effect before its objects are judged. The library belongs to seat 2, the
  // player, and hides all the same: owning a library does not mean seeing into it, so grpId 8
  // becomes 0.
  EXPECT_EQ(
      Scrub(state,
            Line(GameState(R"("zones":[{"zoneId":40,"type":"ZoneType_Library","ownerSeatId":2}],)" +
                           obj))),
      Line(
          R"({"gameStateMessage":{"gameObjects":[{"grpId":0,"instanceId":5,"zoneId":40}],"zones":[{"ownerSeatId":2,"type":"ZoneType_Library","zoneId":40}]},"type":"GREMessageType_GameStateMessage"})"));
}

// An object hidden once stays hidden wherever a member names it: an ability
// of it is hidden whole (it is known by its source), any other object the
// player sees (a token, a card it made) keeps its identity and combat state
// and loses only what names the hidden object.
TEST(SanitizeGREEntry, HiddenObjectIsHiddenWhereverNamed) {
  VisibilityState state;
  Scrub(state, Line(kConnectSeat2));
  // Opponent's hand holds 201 (listed only), 202 (listed as an object).
  Scrub(
      state,
      Line(GameState(
          R"("zones":[{"zoneId":35,"type":"ZoneType_Hand","ownerSeatId":1,"objectInstanceIds":[201,202]},{"zoneId":28,"type":"ZoneType_Battlefield"},{"zoneId":27,"type":"ZoneType_Stack"}],)"
          R"("gameObjects":[{"instanceId":202,"grpId":90,"zoneId":35}])")));
  // Hidden objects are named here in several ways: by affectorId, by an action's instanceId, by
  // orig_id in an annotation's details, by parentId and by sourceId. Beside them stand members
  // that name 300, which nothing has hidden, and a seatId of 201, which equals a hidden id but is
  // no instance id. The line declares no zones and does not list 201 or 202 as objects, so their
  // hiding has to come from the state the previous line left.
  std::string line = Line(GameState(
      R"("persistentAnnotations":[{"id":1,"affectorId":201,"details":[{"key":"AbilityGrpId","valueInt32":[1234]}]},{"id":2,"affectorId":300}],)"
      R"("actions":[{"seatId":1,"action":{"actionType":"ActionType_Cast","instanceId":202,"grpId":90}},{"seatId":2,"action":{"instanceId":300}}],)"
      R"("annotations":[{"type":["AnnotationType_ZoneTransfer"],"details":[{"key":"orig_id","valueInt32":[202]}]}],)"
      R"("gameObjects":[{"instanceId":400,"grpId":7,"type":"GameObjectType_Ability","zoneId":27,"parentId":201,"objectSourceGrpId":90},{"instanceId":401,"grpId":8,"zoneId":27,"parentId":400,"objectSourceGrpId":7,"attackState":"AttackState_Attacking"},)"
      R"({"instanceId":402,"grpId":9,"zoneId":28,"parentId":202,"objectSourceGrpId":90,"blockState":"BlockState_Blocking"}],)"
      R"("somePick":{"sourceId":202,"grpId":90},"players":[{"seatId":201}])"));
  // Hiding passes along a chain. Ability 400 has the hidden 201 as its parent, so it gets grpId 0
  // and loses parentId and objectSourceGrpId. That makes 400 hidden in turn, so 401 loses the two
  // members that point to it, yet keeps grpId 8 and its attackState because it is no ability.
  // Annotations, actions and somePick go whole when they name a hidden object, which leaves
  // annotations as an empty list; the seatId of 201 stays.
  EXPECT_EQ(
      Scrub(state, line),
      Line(
          R"({"gameStateMessage":{"actions":[{"action":{"instanceId":300},"seatId":2}],"annotations":[],)"
          R"("gameObjects":[{"grpId":0,"instanceId":400,"type":"GameObjectType_Ability","zoneId":27},)"
          R"({"attackState":"AttackState_Attacking","grpId":8,"instanceId":401,"zoneId":27},)"
          R"({"blockState":"BlockState_Blocking","grpId":9,"instanceId":402,"zoneId":28}],)"
          R"("persistentAnnotations":[{"affectorId":300,"id":2}],"players":[{"seatId":201}]},)"
          R"("type":"GREMessageType_GameStateMessage"})"));
  // Seen visible again, it is named freely.
  Scrub(state, Line(GameState(R"("gameObjects":[{"instanceId":202,"grpId":90,"zoneId":28}])")));
  // Object 202 was just shown on the battlefield, which takes it out of the hidden set. Nothing
  // has shown 201 since the opponent's hand listed it, so it has to stay in.
  EXPECT_FALSE(state.hidden_objects.contains(202));
  EXPECT_TRUE(state.hidden_objects.contains(201));
}

// With seat 1 as the player's, seat 2's hand, library and sideboard are the opponent's.
const std::string kConnectSeat1 = R"({"type":"GREMessageType_ConnectResp","systemSeatIds":[1]})";
// Seat 2's library holds 74 and 296: hidden numbers that other members reuse.
const std::string kLibrary2 =
    R"({"zoneId":36,"type":"ZoneType_Library","ownerSeatId":2,"objectInstanceIds":[74,296]},{"zoneId":28,"type":"ZoneType_Battlefield"})";
// The scrubbed form of kLibrary2, with the members sorted. Both ids stay in the listing because
// the player has seen neither card, so they are mere numbers. The two strings have to be changed
// together, or the expected texts built from this one stop matching.
const std::string kLibrary2Scrubbed =
    R"({"objectInstanceIds":[74,296],"ownerSeatId":2,"type":"ZoneType_Library","zoneId":36},{"type":"ZoneType_Battlefield","zoneId":28})";
// Left without its closing brace so that a case can add members such as uniqueAbilities or
// attackInfo. Each use has to close the object itself.
const std::string kLand300 =
    R"({"instanceId":300,"grpId":94126,"zoneId":28,"ownerSeatId":2,"controllerSeatId":2,"cardTypes":["CardType_Land"])";
// The start of the same object in sorted order, also left open. It stops before zoneId because
// uniqueAbilities sorts between ownerSeatId and zoneId. attackInfo and attackState sort ahead of
// cardTypes, so the case that needs them cuts off the opening brace with substr(1) and writes them
// in front.
const std::string kLand300Sorted =
    R"({"cardTypes":["CardType_Land"],"controllerSeatId":2,"grpId":94126,"instanceId":300,"ownerSeatId":2)";

// Only members that hold instance ids name an object; a number elsewhere that
// equals a hidden card's id hides nothing.
TEST(SanitizeGREEntry, OnlyInstanceIdMembersNameObjects) {
  // Most cases reuse 74 or 296, the ids listed in the hidden library. As an annotation's own id,
  // an ability slot's id, an attack's targetId, a seatId, a grpid or a zone_src they are only
  // equal numbers, and the member must come back unchanged. In affectedIds and affectorId the same
  // numbers do name the hidden card, and there the annotation is cut down or left out.
  struct Case {
    const char* name;
    std::string body;      // of the game state after seat 1's ConnectResp
    // Compared as text, so its members must be in sorted order. It includes the braces, unlike
    // body, and the loop below adds only the message type, which sorts after gameStateMessage.
    std::string expected;  // its scrubbed game state
  } cases[] = {
      {"an ability slot and the annotation's own id",
       R"("zones":[{"zoneId":36,"type":"ZoneType_Library","ownerSeatId":2,"objectInstanceIds":[74,296]},{"zoneId":28,"type":"ZoneType_Battlefield","objectInstanceIds":[300]}],"gameObjects":[)" +
           kLand300 + R"(,"uniqueAbilities":[{"id":296,"grpId":1}]}],)" +
           R"("annotations":[{"id":74,"affectedIds":[300],"type":["AnnotationType_ZoneTransfer"],"details":[{"key":"category","valueString":["PlayLand"]}]}])",
       R"({"annotations":[{"affectedIds":[300],"details":[{"key":"category","valueString":["PlayLand"]}],"id":74,"type":["AnnotationType_ZoneTransfer"]}],"gameObjects":[)" +
           kLand300Sorted +
           R"(,"uniqueAbilities":[{"grpId":1,"id":296}],"zoneId":28}],"zones":[{"objectInstanceIds":[74,296],"ownerSeatId":2,"type":"ZoneType_Library","zoneId":36},{"objectInstanceIds":[300],"type":"ZoneType_Battlefield","zoneId":28}]})"},
      {"the annotation's own id alone",
       R"("zones":[)" + kLibrary2 + R"(],"gameObjects":[)" + kLand300 + R"(}],)" +
           R"("annotations":[{"id":74,"affectedIds":[300],"type":["AnnotationType_ZoneTransfer"]}])",
       R"({"annotations":[{"affectedIds":[300],"id":74,"type":["AnnotationType_ZoneTransfer"]}],"gameObjects":[)" +
           kLand300Sorted + R"(,"zoneId":28}],"zones":[)" + kLibrary2Scrubbed + "]}"},
      {"an attack's target",
       R"("zones":[)" + kLibrary2 + R"(],"gameObjects":[)" + kLand300 +
           R"(,"attackState":"AttackState_Attacking","attackInfo":{"targetId":74}}])",
       R"({"gameObjects":[{"attackInfo":{"targetId":74},"attackState":"AttackState_Attacking",)" +
           kLand300Sorted.substr(1) + R"(,"zoneId":28}],"zones":[)" + kLibrary2Scrubbed + "]}"},
      {"seats, grp ids and zone ids",
       R"("zones":[)" + kLibrary2 + R"(],"gameObjects":[)" + kLand300 +
           R"(}],"persistentAnnotations":[{"id":9,"affectorId":300,"details":[{"key":"grpid","valueInt32":[74]},{"key":"zone_src","valueInt32":[296]}]}],"players":[{"seatId":74,"systemSeatNumber":296}])",
       R"({"gameObjects":[)" + kLand300Sorted + R"(,"zoneId":28}],)" +
           R"("persistentAnnotations":[{"affectorId":300,"details":[{"key":"grpid","valueInt32":[74]},{"key":"zone_src","valueInt32":[296]}],"id":9}],"players":[{"seatId":74,"systemSeatNumber":296}],"zones":[)" +
           kLibrary2Scrubbed + "]}"},
      {"an id change is kept",
       R"("annotations":[{"id":5,"affectedIds":[299],"type":["AnnotationType_ObjectIdChanged"],"details":[{"key":"orig_id","valueInt32":[299]},{"key":"new_id","valueInt32":[300]}]}])",
       R"({"annotations":[{"affectedIds":[299],"details":[{"key":"orig_id","valueInt32":[299]},{"key":"new_id","valueInt32":[300]}],"id":5,"type":["AnnotationType_ObjectIdChanged"]}]})"},
      {"an id change of a hidden card keeps only its opaque ids",
       R"("zones":[)" + kLibrary2 +
           R"(],"annotations":[{"id":5,"affectedIds":[74],"type":["AnnotationType_ObjectIdChanged"],"allowRedo":true,"details":[{"key":"orig_id","valueInt32":[74]},{"key":"grpid","valueInt32":[94126]},{"key":"new_id","valueInt32":[301]}]}])",
       R"({"annotations":[{"affectedIds":[74],"details":[{"key":"orig_id","valueInt32":[74]},{"key":"new_id","valueInt32":[301]}],"id":5,"type":["AnnotationType_ObjectIdChanged"]}],"zones":[)" +
           kLibrary2Scrubbed + "]}"},
      {"a zone transfer of a hidden card is left out",
       R"("zones":[)" + kLibrary2 +
           R"(],"annotations":[{"id":6,"affectedIds":[296],"type":["AnnotationType_ZoneTransfer"]},{"id":7,"affectedIds":[300],"type":["AnnotationType_ObjectIdChanged","AnnotationType_Other"]}])",
       R"({"annotations":[],"zones":[)" + kLibrary2Scrubbed + "]}"},
      {"a token made is kept",
       R"("annotations":[{"id":8,"affectorId":300,"affectedIds":[301],"type":["AnnotationType_TokenCreated"]}])",
       R"({"annotations":[{"affectedIds":[301],"affectorId":300,"id":8,"type":["AnnotationType_TokenCreated"]}]})"},
      {"a token made by a hidden card is left out",
       R"("zones":[)" + kLibrary2 +
           R"(],"annotations":[{"id":8,"affectorId":296,"affectedIds":[301],"type":["AnnotationType_TokenCreated"]}])",
       R"({"annotations":[],"zones":[)" + kLibrary2Scrubbed + "]}"},
  };
  // An annotation naming a hidden card is left out, with one exception: an id change stays,
  // because it is what ties the old id to the new one. For card 74 it keeps id, type, affectedIds,
  // orig_id 74 and new_id 301, and loses allowRedo and the grpid detail 94126, which would tell
  // the card. An annotation with two types goes even when it names only 300, which is not hidden.
  for (const Case& c : cases) {
    VisibilityState state;
    Scrub(state, Line(kConnectSeat1));
    EXPECT_EQ(Scrub(state, Line(GameState(c.body))),
              Line(R"({"gameStateMessage":)" + c.expected +
                   R"(,"type":"GREMessageType_GameStateMessage"})"))
        << c.name;
  }
}

// A game state sent to seats (a JSON list, e.g. "[1]").
std::string GameStateTo(const std::string& seats, const std::string& body) {
  // The seats go into the JSON just as given, so a case can pass two seats, an empty list or a
  // fraction such as [1.5].
  return R"({"type":"GREMessageType_GameStateMessage","systemSeatIds":)" + seats +
         R"(,"gameStateMessage":{)" + body + "}}";
}

// Until a ConnectResp names the seat, the messages sent to one seat name it.
TEST(SanitizeGREEntry, WithoutAConnectRespTheMessagesNameTheSeat) {
  // Each seat has a hand with one card: 101 with grpId 71 for seat 1 and 201 with grpId 72 for
  // seat 2. Whichever grpId survives scrubbing therefore shows which seat the scrubber took for
  // the player's.
  const std::string hands =
      R"("zones":[{"zoneId":31,"type":"ZoneType_Hand","ownerSeatId":1,"objectInstanceIds":[101]},)"
      R"({"zoneId":35,"type":"ZoneType_Hand","ownerSeatId":2,"objectInstanceIds":[201]}],)"
      R"("gameObjects":[{"instanceId":101,"grpId":71,"zoneId":31},{"instanceId":201,"grpId":72,"zoneId":35}])";
  const std::string to1 = Line(GameStateTo("[1]", R"("gameInfo":{"gameNumber":1})"));
  const std::string to2 = Line(GameStateTo("[2]", R"("gameInfo":{"gameNumber":1})"));
  // The cases set out how the sources of the seat rank. Messages sent to exactly one seat name it,
  // but only while they agree: one to seat 1 followed by one to seat 2 leaves no seat at all. A
  // ConnectResp with a seat settles the matter, so a later message sent to seat 1 does not change
  // the 2 it gave. A ConnectResp with an empty seat list or none changes nothing about the seat.
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // before the last, the hands sent to last_seats
    std::string last_seats;
    // A 0 means that no seat is known, and then both hands must come out hidden.
    int64_t seat;  // after the last line
  } cases[] = {
      {"a game state sent to seat 1", {}, "[1]", 1},
      {"a dropped message sent to seat 2",
       {Line(R"({"type":"GREMessageType_UIMessage","systemSeatIds":[2]})")},
       "[2]",
       2},
      {"messages to both seats or none name none", {Line(GameStateTo("[1,2]", ""))}, "[]", 0},
      {"a seat that is not a whole number", {}, "[1.5]", 0},
      {"messages that disagree name none", {to1}, "[2]", 0},
      {"... until a ConnectResp", {to1, to2, Line(kConnectSeat2)}, "[1]", 2},
      {"a ConnectResp without a seat keeps the seat the messages named",
       {to1, Line(R"({"type":"GREMessageType_ConnectResp","systemSeatIds":[]})")},
       "[1]",
       1},
      {"a ConnectResp without a seat keeps a ConnectResp's seat",
       {Line(kConnectSeat2), Line(R"({"type":"GREMessageType_ConnectResp"})")},
       "[1]",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VisibilityState state;
    for (const std::string& line : c.lines) Scrub(state, line);
    // The hands come in the last line, and that line's own systemSeatIds count for it. In the
    // first case no line comes before it, so seat 1 has to be worked out before the objects of the
    // same message are judged.
    const std::string out = Scrub(state, Line(GameStateTo(c.last_seats, hands)));
    EXPECT_EQ(state.player_seat_id, c.seat);
    // Each check works in both directions: card 71 must be there when the seat is 1 and must be
    // missing when it is 2 or 0. The next one does the same for card 72 and seat 2.
    EXPECT_EQ(out.find(R"("grpId":71)") != std::string::npos, c.seat == 1) << out;
    EXPECT_EQ(out.find(R"("grpId":72)") != std::string::npos, c.seat == 2) << out;
  }
}

// "action side card from>to" per play of a window, with the seat the
// game-end flush finds in it.
std::vector<std::string> Plays(const std::vector<std::string>& lines) {
  // A line that Scrub gave up on gets here as the word "dropped" and is parsed like any other, so
  // a window keeps as many entries as it had lines.
  std::vector<logparse::LogEntry> entries;
  for (const std::string& line : lines) entries.push_back(logparse::ParseLine(line));
  // The player's seat is looked up first, and the seat the messages were sent to is used only when
  // that finds nothing. Windows without a ConnectResp depend on this second step to tell the
  // player's plays from the opponent's.
  std::optional<logparse::GREConnection> seat = logparse::GetPlayerSeatID(entries);
  if (!seat) seat = logparse::GetRecipientSeatID(entries);
  auto result = logparse::ParseGamePlaysResult(entries, seat);
  std::vector<std::string> out;
  for (const logparse::GamePlayEvent& p : result.plays) {
    // An opponent's land put down from the hand reads "land_drop opponent 94126 hand>battlefield".
    // The card id is part of the text, so a scrubber that zeroed the grpId of a visible card would
    // fail the comparison even if the play itself were still found.
    out.push_back(p.action_type + " " + p.player_type + " " + std::to_string(p.card_id) + " " +
                  p.zone_from + ">" + p.zone_to);
  }
  return out;
}

// The plays of scrubbed windows are the plays of their raw lines.
TEST(SanitizeGREEntry, ScrubbedLinesGiveTheRawLinesPlays) {
  // Ends in a comma because further members of the game state follow it; the same holds for the
  // other turnInfo strings and for restart_zones.
  const std::string turn2 = R"("turnInfo":{"turnNumber":2,"activePlayer":2},)";
  const std::string turn1 = R"("turnInfo":{"turnNumber":1,"activePlayer":1},)";
  // No game state in the window using this object declares zone 28. The attacker can stay visible
  // only through its own Visibility_Public, since an undeclared zone would otherwise hide it.
  const std::string attacking =
      R"({"instanceId":313,"grpId":94886,"zoneId":28,"ownerSeatId":1,"controllerSeatId":1,"visibility":"Visibility_Public","attackState":"AttackState_Attacking"})";
  const std::string restart_zones =
      R"("zones":[{"zoneId":31,"type":"ZoneType_Hand","ownerSeatId":1,"objectInstanceIds":[9]},{"zoneId":32,"type":"ZoneType_Library","ownerSeatId":1,"objectInstanceIds":[169]},{"zoneId":28,"type":"ZoneType_Battlefield","objectInstanceIds":[]}],)";
  // A token a resolved spell made: the spell's old id stays listed in limbo
  // with no object, and the token names it as its parent.
  auto token = [](const std::string& parent, const std::string& combat) {
    // The arguments are pieces of JSON that start with a comma, or empty strings, because they are
    // put in right before the closing brace. The token belongs to seat 2 and the windows are sent
    // to seat 1, so its plays count as the opponent's.
    return R"({"instanceId":656,"grpId":96848,"type":"GameObjectType_Token","zoneId":28,"ownerSeatId":2,"controllerSeatId":2,"visibility":"Visibility_Public","cardTypes":["CardType_Artifact","CardType_Creature"])" +
           parent + combat + "}";
  };
  const std::string parent = R"(,"parentId":651)";
  const std::string combat31 =
      R"("turnInfo":{"turnNumber":31,"phase":"Phase_Combat","activePlayer":2},)";
  // Builds three game states: a full one that shows the token without a combat state, then two
  // diffs carrying the combat states first and then. limbo is the inside of that zone's id list
  // and may be empty, while more_zones must end in a comma because the limbo zone follows it.
  auto token_window = [&](const std::string& limbo, const std::string& parent_member,
                          const std::string& first, const std::string& then,
                          const std::string& more_zones = "") {
    return std::vector<std::string>{
        combat31 +
            R"("type":"GameStateType_Full","zones":[{"zoneId":28,"type":"ZoneType_Battlefield","visibility":"Visibility_Public","objectInstanceIds":[656]},)" +
            more_zones +
            R"({"zoneId":30,"type":"ZoneType_Limbo","visibility":"Visibility_Public","objectInstanceIds":[)" +
            limbo + R"(]}],"gameObjects":[)" + token(parent_member, "") + "]",
        combat31 + R"("type":"GameStateType_Diff","gameObjects":[)" + token(parent_member, first) +
            "]",
        combat31 + R"("type":"GameStateType_Diff","gameObjects":[)" + token(parent_member, then) +
            "]"};
  };
  const std::string declared = R"(,"attackState":"AttackState_Declared")";
  const std::string token_attacking = R"(,"attackState":"AttackState_Attacking")";
  const std::string blocking = R"(,"blockState":"BlockState_Blocking")";
  // The token is first declared as an attacker and then shown attacking, and the two states
  // together must give one play, not two.
  const std::string attack = "attack opponent 96848 battlefield>battlefield";
  // The first cases change only what is known of the token's parent: listed in limbo, absent,
  // listed nowhere, or lying in the player's hidden library. None of this may cost the token its
  // attack or block. The land cases check that an annotation id of 74 and an ability slot of 296,
  // both equal to hidden library cards, do not take the land drop away.
  struct Case {
    const char* name;
    std::vector<std::string> game_states;  // after seat 1's ConnectResp, unless sent to seats
    std::vector<std::string> plays;
    // Cases that leave this out start with a ConnectResp for seat 1. The others have no such line,
    // so both the scrubber and the parser must get the seat from the systemSeatIds of the game
    // states.
    bool sent_to_seat_1 = false;  // no ConnectResp: each game state is sent to seat 1
  } cases[] = {
      {"a spell's token attacks: its parent's old id is listed in limbo",
       token_window("651", parent, declared, token_attacking),
       {attack},
       true},
      {"... without the parent",
       token_window("651", "", declared, token_attacking),
       {attack},
       true},
      {"... without the old id in limbo",
       token_window("", parent, declared, token_attacking),
       {attack},
       true},
      {"a token whose parent lies in the player's own library",
       token_window(
           "", parent, declared, token_attacking,
           R"({"zoneId":32,"type":"ZoneType_Library","visibility":"Visibility_Hidden","ownerSeatId":1,"objectInstanceIds":[651]},)"),
       {attack},
       true},
      {"a token of a token",
       token_window("651", R"(,"parentId":655)", declared, token_attacking),
       {attack},
       true},
      {"a spell's token blocks",
       token_window("651", parent, R"(,"blockState":"BlockState_Declared")", blocking),
       {"block opponent 96848 battlefield>battlefield"},
       true},
      {"an opponent's land whose ability slot and zone transfer id reuse hidden ids",
       {turn2 + R"("zones":[)" + kLibrary2 +
            R"(,{"zoneId":35,"type":"ZoneType_Hand","ownerSeatId":2,"objectInstanceIds":[299]}])",
        turn2 +
            R"("zones":[{"zoneId":35,"type":"ZoneType_Hand","ownerSeatId":2,"objectInstanceIds":[]},{"zoneId":28,"type":"ZoneType_Battlefield","objectInstanceIds":[300]}],"gameObjects":[)" +
            kLand300 + R"(,"uniqueAbilities":[{"id":296,"grpId":1}]}],"annotations":[)" +
            R"({"id":73,"affectedIds":[299],"type":["AnnotationType_ObjectIdChanged"],"details":[{"key":"orig_id","valueInt32":[299]},{"key":"new_id","valueInt32":[300]}]},)" +
            R"({"id":74,"affectedIds":[300],"type":["AnnotationType_ZoneTransfer"],"details":[{"key":"zone_src","valueInt32":[35]},{"key":"zone_dest","valueInt32":[28]},{"key":"category","valueString":["PlayLand"]}]}])"},
       {"land_drop opponent 94126 hand>battlefield"}},
      {"the player's land: its old id's move to limbo is no play",
       {turn1 +
            R"("zones":[{"zoneId":31,"type":"ZoneType_Hand","ownerSeatId":1,"objectInstanceIds":[100]},{"zoneId":28,"type":"ZoneType_Battlefield"},{"zoneId":30,"type":"ZoneType_Limbo"}],)"
            R"("gameObjects":[{"instanceId":100,"grpId":5,"zoneId":31,"ownerSeatId":1,"controllerSeatId":1,"cardTypes":["CardType_Land"]}])",
        turn1 +
            R"("zones":[{"zoneId":31,"type":"ZoneType_Hand","ownerSeatId":1,"objectInstanceIds":[]},{"zoneId":28,"type":"ZoneType_Battlefield","objectInstanceIds":[101]},{"zoneId":30,"type":"ZoneType_Limbo","objectInstanceIds":[100]}],)"
            R"("gameObjects":[{"instanceId":101,"grpId":5,"zoneId":28,"ownerSeatId":1,"controllerSeatId":1,"cardTypes":["CardType_Land"]},{"instanceId":100,"grpId":5,"zoneId":30,"ownerSeatId":1,"controllerSeatId":1,"cardTypes":["CardType_Land"]}],"annotations":[)"
            R"({"id":8,"affectedIds":[100],"type":["AnnotationType_ObjectIdChanged"],"details":[{"key":"orig_id","valueInt32":[100]},{"key":"new_id","valueInt32":[101]}]},)"
            R"({"id":9,"affectedIds":[101],"type":["AnnotationType_ZoneTransfer"],"details":[{"key":"zone_src","valueInt32":[31]},{"key":"zone_dest","valueInt32":[28]},{"key":"category","valueString":["PlayLand"]}]}])"},
       {"land_drop player 5 hand>battlefield"}},
      {"a window without a ConnectResp: a public attacker in a zone never declared",
       {turn2 + R"("gameInfo":{"gameNumber":1})", turn2 + R"("gameObjects":[)" + attacking + "]"},
       {"attack player 94886 battlefield>battlefield"},
       true},
      {"a window without a ConnectResp: the player's land, and a card he views in his library",
       {turn2 + restart_zones +
            R"("gameObjects":[{"instanceId":9,"grpId":5,"zoneId":31,"ownerSeatId":1,"controllerSeatId":1,"cardTypes":["CardType_Land"]}])",
        turn2 +
            R"("zones":[{"zoneId":31,"type":"ZoneType_Hand","ownerSeatId":1,"objectInstanceIds":[]},{"zoneId":28,"type":"ZoneType_Battlefield","objectInstanceIds":[9]}],)"
            R"("gameObjects":[{"instanceId":9,"grpId":5,"zoneId":28,"ownerSeatId":1,"controllerSeatId":1,"cardTypes":["CardType_Land"]},)"
            R"({"instanceId":170,"grpId":70503,"zoneId":32,"ownerSeatId":1,"controllerSeatId":1,"viewers":[1]}])"},
       {"land_drop player 5 hand>battlefield"},
       true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> raw;
    if (!c.sent_to_seat_1) raw.push_back(Line(kConnectSeat1));
    for (const std::string& body : c.game_states) {
      raw.push_back(Line(c.sent_to_seat_1 ? GameStateTo("[1]", body) : GameState(body)));
    }
    VisibilityState state;
    std::vector<std::string> scrubbed;
    // The whole window runs through one state in its original order, because a diff may rely on
    // zones that only an earlier line declared.
    for (const std::string& line : raw) scrubbed.push_back(Scrub(state, line));
    // The raw lines are checked against the expected plays first. If the parser itself stops
    // finding a play, this check fails too, which tells that apart from a play lost through
    // scrubbing.
    EXPECT_EQ(Plays(raw), c.plays) << c.name << " (raw lines)";
    EXPECT_EQ(Plays(scrubbed), c.plays) << c.name;
  }
}

// A token made by a card in the player's own library keeps its identity and
// loses only its parent; one made by a spell whose old id limbo lists keeps
// its parent too: that id is no hidden card.
TEST(SanitizeGREEntry, ATokenKeepsItsIdentityWhateverItsParent) {
  // The token lies on the battlefield and is public by its own word, so its own grpId must survive
  // in both cases. What may change is parentId 651 and objectSourceGrpId 70001, which speak of the
  // card that made it.
  const std::string token =
      R"({"instanceId":656,"grpId":96848,"type":"GameObjectType_Token","zoneId":28,"ownerSeatId":1,"controllerSeatId":1,"visibility":"Visibility_Public","parentId":651,"objectSourceGrpId":70001})";
  struct Case {
    const char* name;
    std::string parent_zone;
    bool parent_kept;
  } cases[] = {
      {"parent in his library",
       R"({"zoneId":32,"type":"ZoneType_Library","visibility":"Visibility_Hidden","ownerSeatId":1,"objectInstanceIds":[651]})",
       false},
      {"parent's old id in limbo",
       R"({"zoneId":30,"type":"ZoneType_Limbo","visibility":"Visibility_Public","objectInstanceIds":[651]})",
       true},
  };
  // The parent is never shown as an object; it only appears in a zone's listing. Being listed in a
  // library makes 651 a hidden card, even though seat 1 owns that library, while being listed in
  // limbo does not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VisibilityState state;
    Scrub(state, Line(kConnectSeat1));
    const std::string out =
        Scrub(state, Line(GameState(R"("zones":[{"zoneId":28,"type":"ZoneType_Battlefield"},)" +
                                    c.parent_zone + R"(],"gameObjects":[)" + token + "]")));
    EXPECT_NE(out.find(R"("grpId":96848)"), std::string::npos) << out;
    EXPECT_EQ(out.find(R"("parentId":651)") != std::string::npos, c.parent_kept) << out;
    // The source's grpId shares the fate of the parent's id. If only parentId were removed, 70001
    // would still tell which card in the library made the token.
    EXPECT_EQ(out.find(R"("objectSourceGrpId":70001)") != std::string::npos, c.parent_kept) << out;
  }
}

// What the player sees is kept, wherever it lies; what only others see is
// hidden, wherever it lies. Exile is public, a library not.
TEST(SanitizeGREEntry, AnObjectsViewersAndFaceDecideBeforeItsZone) {
  // The player is seat 2, zone 29 is exile, 36 his own library and 77 is not declared. A viewers
  // list decides first: with seat 2 in it the card is seen even face-down or in a library, and
  // without him it is hidden even in exile. Next, being face-down hides. After that the zone
  // decides, and the object's own visibility counts only where the zone is unknown: public is kept
  // in zone 77 but hidden in 36. A viewer of 2.0 counts as seat 2, while 2.5 matches nobody.
  struct Case {
    const char* name;
    int zone;
    const char* members;
    bool hidden;
  } cases[] = {
      {"plain public card", 29, R"("grpId":8)", false},
      {"face-down", 29, R"("grpId":8,"isFacedown":true)", true},
      {"face-down seen by the player", 29, R"("grpId":8,"isFacedown":true,"viewers":[2])", false},
      {"only the other seat sees it", 29, R"("grpId":8,"viewers":[1])", true},
      {"the player among the viewers", 29, R"("grpId":8,"viewers":[1,2])", false},
      {"face-down false", 29, R"("grpId":8,"isFacedown":false)", false},
      {"in a library", 36, R"("grpId":8)", true},
      {"in a library, shown to the player", 36, R"("grpId":8,"viewers":[2])", false},
      {"in a library, shown to the other seat", 36, R"("grpId":8,"viewers":[1])", true},
      {"a viewer that is not a whole number", 36, R"("grpId":8,"viewers":[2.5])", true},
      {"a viewer written with a fraction of 0", 36, R"("grpId":8,"viewers":[2.0])", false},
      {"public by its own word, in a library", 36, R"("grpId":8,"visibility":"Visibility_Public")",
       true},
      {"public by its own word, in a zone not declared", 77,
       R"("grpId":8,"visibility":"Visibility_Public")", false},
      {"private, in a zone not declared", 77, R"("grpId":8,"visibility":"Visibility_Private")",
       true},
      {"public but face-down, in a zone not declared", 77,
       R"("grpId":8,"visibility":"Visibility_Public","isFacedown":true)", true},
      {"public but shown to others only, in a zone not declared", 77,
       R"("grpId":8,"visibility":"Visibility_Public","viewers":[1])", true},
  };
  for (const auto& c : cases) {
    // All cases use instance id 5, so each needs its own state. A card once seen stays seen in a
    // public zone, and the plain public card of the first case would otherwise keep the face-down
    // one of the second case visible.
    VisibilityState state;
    Scrub(state, Line(kConnectSeat2));
    std::string out = Scrub(
        state,
        Line(GameState(
            R"("zones":[{"zoneId":29,"type":"ZoneType_Exile"},{"zoneId":36,"type":"ZoneType_Library","ownerSeatId":2}],"gameObjects":[{"instanceId":5,"zoneId":)" +
            std::to_string(c.zone) + "," + c.members + "}]")));
    EXPECT_EQ(out.find(R"("grpId":8)") == std::string::npos, c.hidden) << c.name << ": " << out;
  }
}

// A card the player has seen stays seen in a public zone (turned face
// down); in a hidden zone only the message decides (limbo keeps a moved
// card's old id); a hidden ability stays an ability.
TEST(SanitizeGREEntry, SeenCardsStaySeenInPublicZonesAndHiddenAbilitiesStayAbilities) {
  VisibilityState state;
  Scrub(state, Line(kConnectSeat2));
  const std::string zones =
      R"("zones":[{"zoneId":28,"type":"ZoneType_Battlefield"},{"zoneId":30,"type":"ZoneType_Limbo"},{"zoneId":25,"type":"ZoneType_Pending"}],)";
  // Puts both cards face up on the battlefield so that the state remembers them as seen. The text
  // returned does not matter here.
  Scrub(state,
        Line(GameState(zones + R"("gameObjects":[{"instanceId":5,"grpId":8,"zoneId":28,"name":3},)"
                               R"({"instanceId":6,"grpId":9,"zoneId":28}])")));
  // Card 5 was seen and is still on the battlefield, so it keeps grpId 8 and its name although it
  // is now face-down. Card 6 was seen as well, but limbo does not honour that, and it loses grpId
  // 9 and its name. Object 7 is hidden in the pending zone and keeps only the type that marks it
  // as an ability, while 8 loses even its type, because SplitLeft would say something about the
  // card.
  EXPECT_EQ(
      Scrub(
          state,
          Line(GameState(
              zones +
              R"("gameObjects":[{"instanceId":5,"grpId":8,"zoneId":28,"name":3,"isFacedown":true},{"instanceId":6,"grpId":9,"zoneId":30,"name":4},)"
              R"({"instanceId":7,"grpId":10,"type":"GameObjectType_Ability","zoneId":25,"parentId":5,"objectSourceGrpId":8},)"
              R"({"instanceId":8,"grpId":11,"type":"GameObjectType_SplitLeft","zoneId":25}])"))),
      Line(
          R"({"gameStateMessage":{"gameObjects":[{"grpId":8,"instanceId":5,"isFacedown":true,"name":3,"zoneId":28},{"grpId":0,"instanceId":6,"zoneId":30},)"
          R"({"grpId":0,"instanceId":7,"type":"GameObjectType_Ability","zoneId":25},{"grpId":0,"instanceId":8,"zoneId":25}],)"
          R"("zones":[{"type":"ZoneType_Battlefield","zoneId":28},{"type":"ZoneType_Limbo","zoneId":30},{"type":"ZoneType_Pending","zoneId":25}]},"type":"GREMessageType_GameStateMessage"})"));
  // A ConnectResp forgets what was seen.
  Scrub(state, Line(kConnectSeat2));
  // The same face-down card 5 that kept grpId 8 before the ConnectResp now gets 0. The isFacedown
  // member goes as well, as a hidden object keeps only a few of its members.
  EXPECT_EQ(
      Scrub(state,
            Line(GameState(
                zones +
                R"("gameObjects":[{"instanceId":5,"grpId":8,"zoneId":28,"isFacedown":true}])"))),
      Line(
          R"({"gameStateMessage":{"gameObjects":[{"grpId":0,"instanceId":5,"zoneId":28}],)"
          R"("zones":[{"type":"ZoneType_Battlefield","zoneId":28},{"type":"ZoneType_Limbo","zoneId":30},{"type":"ZoneType_Pending","zoneId":25}]},"type":"GREMessageType_GameStateMessage"})"));
}

// What the player saw keeps its identity only where he may still see it:
// outside the public zones and his own hand, only the message's own viewers
// count (and, outside hands and libraries, the object's own visibility).
TEST(SanitizeGREEntry, WhatWasSeenStaysSeenOnlyWhereThePlayerMaySee) {
  // Both states of a case begin with these declarations. Id 600 stands between 601 and 602 in the
  // opponent's library and once more in his sideboard, so removing it from a listing has to leave
  // its neighbours in their order.
  const std::string zones =
      R"("zones":[{"zoneId":28,"type":"ZoneType_Battlefield"},{"zoneId":30,"type":"ZoneType_Limbo"},)"
      R"({"zoneId":31,"type":"ZoneType_Hand","ownerSeatId":1},{"zoneId":32,"type":"ZoneType_Library","ownerSeatId":1},)"
      R"({"zoneId":35,"type":"ZoneType_Hand","ownerSeatId":2,"objectInstanceIds":[500]},)"
      R"({"zoneId":36,"type":"ZoneType_Library","ownerSeatId":2,"objectInstanceIds":[601,600,602]},)"
      R"({"zoneId":38,"type":"ZoneType_Sideboard","ownerSeatId":2,"objectInstanceIds":[603,600]}],)";
  // The owner is seat 2 in every case, even for cards in zone 32, seat 1's library. What decides
  // there is the zone and the viewers, not who owns the card.
  auto object = [](int id, int grp, int zone, const std::string& extra = "") {
    return R"({"instanceId":)" + std::to_string(id) + R"(,"grpId":)" + std::to_string(grp) +
           R"(,"zoneId":)" + std::to_string(zone) + R"(,"ownerSeatId":2)" + extra + "}";
  };
  const std::string private_ = R"(,"visibility":"Visibility_Private")";
  // A hidden card that was seen before also has to leave the hidden zone's listing. The earlier
  // line tied id 600 to grpId 111, so a library listing of 601, 600, 602 would tell where that
  // card now lies; it becomes 601, 602. For the same reason the hand that held the revealed card
  // 500 comes out with an empty list once the card is private again. A public visibility on the
  // object itself is enough in limbo, but not in the opponent's sideboard.
  struct Case {
    const char* name;
    std::string first, second;            // gameObjects of two states after seat 1's ConnectResp
    std::vector<std::string> kept, gone;  // fragments of the second state's scrubbed line
  } cases[] = {
      {"a revealed card of the opponent's hand, private again",
       object(500, 111, 35, R"(,"viewers":[1,2])"),
       object(500, 222, 35, private_),
       {R"("grpId":0,"instanceId":500)",
        R"({"objectInstanceIds":[],"ownerSeatId":2,"type":"ZoneType_Hand","zoneId":35})"},
       {"111", "222", "[500]"}},
      {"a revealed card of the opponent's hand, still shown",
       object(500, 111, 35, R"(,"viewers":[1,2])"),
       object(500, 111, 35, R"(,"viewers":[1,2])"),
       {R"("grpId":111,"instanceId":500)", R"("objectInstanceIds":[500])"},
       {}},
      {"a card of the battlefield put into the opponent's library",
       object(600, 111, 28),
       object(600, 111, 36, private_),
       {R"("grpId":0,"instanceId":600)", R"("objectInstanceIds":[601,602])"},
       {"111"}},
      {"a card of the battlefield listed in the library, not as an object",
       object(600, 111, 28),
       object(700, 5, 28),
       {R"("objectInstanceIds":[601,602])"},
       {"600"}},
      {"a card the player looked at in his library, not shown any more",
       object(400, 111, 32, R"(,"viewers":[1])"),
       object(400, 111, 32),
       {R"("grpId":0,"instanceId":400)"},
       {"111"}},
      {"a card the player looks at in his library",
       object(400, 111, 32, R"(,"viewers":[1])"),
       object(400, 111, 32, R"(,"viewers":[1])"),
       {R"("grpId":111,"instanceId":400)"},
       {}},
      {"a seen card moved to a zone never declared",
       object(600, 111, 28),
       object(600, 111, 77),
       {R"("grpId":0,"instanceId":600)"},
       {"111"}},
      {"a seen card's old id in limbo",
       object(600, 111, 28),
       object(600, 111, 30, private_),
       {R"("grpId":0,"instanceId":600)"},
       {"111"}},
      {"a seen card's old id in limbo, public by its own word",
       object(600, 111, 28),
       object(600, 111, 30, R"(,"visibility":"Visibility_Public")"),
       {R"("grpId":111,"instanceId":600)"},
       {}},
      {"a card of the opponent's sideboard, public by its own word",
       object(603, 111, 28),
       object(603, 111, 38, R"(,"visibility":"Visibility_Public")"),
       {R"("grpId":0,"instanceId":603)"},
       {"111"}},
      {"a seen card listed in the opponent's sideboard as another card",
       object(600, 111, 28),
       object(600, 222, 38, private_),
       {R"("grpId":0,"instanceId":600)", R"("objectInstanceIds":[603])"},
       {"111", "222"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VisibilityState state;
    Scrub(state, Line(kConnectSeat1));
    // The first state only teaches the scrubber that the card was seen; the checks are made on the
    // second. It has to run after the ConnectResp, which would wipe that memory.
    Scrub(state, Line(GameState(zones + R"("gameObjects":[)" + c.first + "]")));
    const std::string out =
        Scrub(state, Line(GameState(zones + R"("gameObjects":[)" + c.second + "]")));
    for (const std::string& f : c.kept)
      EXPECT_NE(out.find(f), std::string::npos) << f << ": " << out;
    // The fragments are looked for in the whole line, so grpId 111 may not turn up in any member.
    // In the case where 600 is only listed, the id itself must be gone from the library and the
    // sideboard alike.
    for (const std::string& f : c.gone)
      EXPECT_EQ(out.find(f), std::string::npos) << f << ": " << out;
  }
}

// A zone id declared more than once in one game state is as hidden, for all
// of that state, as its strictest declaration, whatever their order; later
// lines are judged by that declaration too.
TEST(SanitizeGREEntry, AZoneDeclaredTwiceStaysHiddenForTheWholeState) {
  // The message is sent to seat 1, which gives the state its seat without a ConnectResp. Card 901
  // says it is private, so only a zone that lets the player see it can keep its identity.
  auto line = [](const std::string& zones) {
    return R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage","systemSeatIds":[1],"gameStateMessage":{"gameStateId":1,"gameInfo":{"matchID":"m","gameNumber":1},"turnInfo":{"turnNumber":3,"activePlayer":1},"zones":[)" +
           zones +
           R"(],"gameObjects":[{"instanceId":901,"grpId":9901,"type":"GameObjectType_Card","zoneId":35,"ownerSeatId":2,"controllerSeatId":2,"visibility":"Visibility_Private"}]}}]}})";
  };
  const std::string hand2 =
      R"({"zoneId":35,"type":"ZoneType_Hand","ownerSeatId":2,"objectInstanceIds":[901]})";
  const std::string hand1 =
      R"({"zoneId":35,"type":"ZoneType_Hand","ownerSeatId":1,"objectInstanceIds":[901]})";
  const std::string battlefield =
      R"({"zoneId":35,"type":"ZoneType_Battlefield","objectInstanceIds":[]})";
  const std::string battlefield_901 =
      R"({"zoneId":35,"type":"ZoneType_Battlefield","objectInstanceIds":[901]})";
  const std::string limbo = R"({"zoneId":35,"type":"ZoneType_Limbo","objectInstanceIds":[901]})";
  const std::string graveyard =
      R"({"zoneId":35,"type":"ZoneType_Graveyard","objectInstanceIds":[901]})";
  // Each hidden pair appears in both orders, so neither taking the first declaration nor taking
  // the last would pass. Limbo is stricter than a battlefield, and the opponent's hand is stricter
  // than limbo, a graveyard or the player's own hand. The player's own hand and a battlefield both
  // let him see the card, so together they still keep it.
  struct Case {
    const char* name;
    std::string zones;
    bool seen;  // card 901 keeps its identity
  } cases[] = {
      {"the opponent's hand, then a battlefield (as the engine wrote it)",
       hand2 + "," + battlefield, false},
      {"a battlefield, then the opponent's hand", battlefield + "," + hand2, false},
      {"a battlefield listing it, then the opponent's hand", battlefield_901 + "," + hand2, false},
      {"three times: battlefield, limbo, battlefield",
       battlefield + "," + limbo + "," + battlefield, false},
      {"three times: graveyard, the opponent's hand, limbo", graveyard + "," + hand2 + "," + limbo,
       false},
      {"the player's own hand, then the opponent's", hand1 + "," + hand2, false},
      {"the opponent's hand, then the player's own", hand2 + "," + hand1, false},
      {"twice public", battlefield_901 + "," + graveyard, true},
      {"the player's own hand, then a battlefield", hand1 + "," + battlefield, true},
  };
  // Declares no zone and gives no visibility, so the result rests on what the state kept for zone
  // 35.
  const std::string later =
      Line(GameState(R"("gameObjects":[{"instanceId":901,"grpId":9901,"zoneId":35}])"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VisibilityState state;
    const std::string out = Scrub(state, line(c.zones));
    // Searching for the bare number covers every member of the line, not just grpId. The instance
    // id 901 cannot match by mistake, since it lacks the leading 9.
    EXPECT_EQ(out.find("9901") != std::string::npos, c.seen) << out;
    // Its place in a zone is an opaque number only while it is hidden.
    if (!c.seen) {
      EXPECT_NE(out.find(R"("grpId":0,"instanceId":901)"), std::string::npos) << out;
    }
    // Uses the state the first line left behind. Keeping only the last declaration would show the
    // card here after "the opponent's hand, then a battlefield", even if the first line had been
    // scrubbed rightly.
    EXPECT_EQ(Scrub(state, later).find("9901") != std::string::npos, c.seen);
  }
}

// An object listed by a hidden zone stays in that listing only when the
// player sees it there; seeing it in another zone (public in limbo, on the
// battlefield) drops it from the hidden zone's listing.
TEST(SanitizeGREEntry, AHiddenZoneListsOnlyTheCardsThePlayerSeesThere) {
  // Two states of one game: in the first, card 600 lies on the battlefield and the opponent's
  // library lists 601 and 602. In the second, 600 is public in limbo, yet the library lists it
  // between the other two.
  const std::string first =
      R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage","systemSeatIds":[1],"gameStateMessage":{"gameStateId":1,"gameInfo":{"matchID":"m","gameNumber":1},"turnInfo":{"turnNumber":5,"activePlayer":1,"phase":"Phase_Main1"},"zones":[{"zoneId":28,"type":"ZoneType_Battlefield","ownerSeatId":0,"objectInstanceIds":[600]},{"zoneId":36,"type":"ZoneType_Library","ownerSeatId":2,"objectInstanceIds":[601,602]}],"gameObjects":[{"instanceId":600,"grpId":111,"type":"GameObjectType_Card","zoneId":28,"ownerSeatId":2,"controllerSeatId":2,"visibility":"Visibility_Public"}]}}]}})";
  const std::string second =
      R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage","systemSeatIds":[1],"gameStateMessage":{"gameStateId":2,"gameInfo":{"matchID":"m","gameNumber":1},"turnInfo":{"turnNumber":5,"activePlayer":1,"phase":"Phase_Main1"},"zones":[{"zoneId":28,"type":"ZoneType_Battlefield","ownerSeatId":0,"objectInstanceIds":[]},{"zoneId":30,"type":"ZoneType_Limbo","ownerSeatId":0,"objectInstanceIds":[600]},{"zoneId":36,"type":"ZoneType_Library","ownerSeatId":2,"objectInstanceIds":[601,600,602]}],"gameObjects":[{"instanceId":600,"grpId":111,"type":"GameObjectType_Card","zoneId":30,"ownerSeatId":2,"controllerSeatId":2,"visibility":"Visibility_Public"}]}}]}})";
  {
    VisibilityState state;
    Scrub(state, first);
    const std::string out = Scrub(state, second);
    // The card stays known through its place in limbo, and that listing keeps it. The library
    // listing must shrink to 601 and 602, as leaving 600 there would show the position of a card
    // the player can identify.
    EXPECT_NE(out.find(R"("grpId":111,"instanceId":600)"), std::string::npos) << out;
    EXPECT_NE(
        out.find(
            R"({"objectInstanceIds":[601,602],"ownerSeatId":2,"type":"ZoneType_Library","zoneId":36})"),
        std::string::npos)
        << out;
    EXPECT_NE(
        out.find(
            R"({"objectInstanceIds":[600],"ownerSeatId":0,"type":"ZoneType_Limbo","zoneId":30})"),
        std::string::npos)
        << out;
  }

  // One object listed by several zones: it keeps its place only where the
  // state shows it to the player.
  const std::string zones =
      R"("zones":[{"zoneId":28,"type":"ZoneType_Battlefield","objectInstanceIds":[700]},)"
      R"({"zoneId":30,"type":"ZoneType_Limbo","objectInstanceIds":[700]},)"
      R"({"zoneId":32,"type":"ZoneType_Library","ownerSeatId":1,"objectInstanceIds":[700,701]},)"
      R"({"zoneId":35,"type":"ZoneType_Hand","ownerSeatId":2,"objectInstanceIds":[700,702]},)"
      R"({"zoneId":36,"type":"ZoneType_Library","ownerSeatId":2,"objectInstanceIds":[703,700]}],)";
  // The object is placed in a single zone although all five zones list its id, so each case says
  // in which one the player sees it, if at all.
  auto object = [](int zone, const std::string& extra) {
    return R"("gameObjects":[{"instanceId":700,"grpId":111,"zoneId":)" + std::to_string(zone) +
           R"(,"ownerSeatId":1)" + extra + "}]";
  };
  struct Case {
    const char* name;
    std::string object;
    // Zone 28 is public and its listing is left alone in each case, while the others keep 700 only
    // if the object is seen there. In the last case 700 is private in limbo and was not seen
    // earlier in this fresh state. Its id then tells nothing, so all five listings keep it.
    std::vector<int> listing;  // zone ids whose listing keeps 700
  } cases[] = {
      {"on the battlefield", object(28, ""), {28}},
      {"public in limbo", object(30, R"(,"visibility":"Visibility_Public")"), {28, 30}},
      {"looked at in the player's library", object(32, R"(,"viewers":[1])"), {28, 32}},
      {"private in limbo",
       object(30, R"(,"visibility":"Visibility_Private")"),
       {28, 30, 32, 35, 36}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VisibilityState state;
    Scrub(state, Line(kConnectSeat1));
    // Calls the scrubber itself instead of Scrub, because the check below walks through the
    // returned tree and Scrub hands back only the text.
    const auto scrubbed = SanitizeGREEntry(state, Line(GameState(zones + c.object)));
    ASSERT_TRUE(scrubbed);
    std::vector<int> listing;
    // Collects one zone id for each time 700 is listed, in the order the zones are written.
    // Comparing the whole vector therefore also catches a listing that names the card twice or
    // zones that changed places.
    for (base::json::Node z :
         base::json::Node(scrubbed->tree)["greToClientEvent"]["greToClientMessages"][0]
                                         ["gameStateMessage"]["zones"]
                                             .Objects()) {
      for (int64_t id : z["objectInstanceIds"].Ints()) {
        if (id == 700) listing.push_back(static_cast<int>(z["zoneId"].Int()));
      }
    }
    EXPECT_EQ(listing, c.listing);
  }
}

// A queued state is a game state: kept, and scrubbed by the same rules.
TEST(SanitizeGREEntry, QueuedStatesAreScrubbedAlike) {
  const std::string body =
      R"("gameStateId":7,"zones":[{"zoneId":35,"type":"ZoneType_Hand","ownerSeatId":1,"objectInstanceIds":[201]}],)"
      R"("gameObjects":[{"instanceId":201,"grpId":99,"zoneId":35,"ownerSeatId":1}])";
  std::string queued = GameState(body);
  // "GREMessageType_" is 15 characters long, so this inserts "Queued" right behind it and gives
  // GREMessageType_QueuedGameStateMessage. The first match is the message's own type, because
  // GameState writes that member at the start.
  queued.replace(queued.find("GREMessageType_") + 15, 0, "Queued");
  // Two separate states, so that what the plain line teaches cannot affect how the queued one is
  // scrubbed.
  VisibilityState plain_state = NewVisibilityState();
  VisibilityState queued_state = NewVisibilityState();
  Scrub(plain_state, Line(kConnectSeat2));
  Scrub(queued_state, Line(kConnectSeat2));
  std::string want = Scrub(plain_state, Line(GameState(body)));
  // Makes sure that the plain line really had its card hidden. Otherwise two outputs that both
  // kept grpId 99 would compare equal and the test would pass without checking any scrubbing.
  ASSERT_NE(want.find(R"("grpId":0,"instanceId":201)"), std::string::npos);
  // Makes the matching change to the expected text: the 15 characters of the prefix give way to
  // the prefix followed by "Queued", and the rest of the type name stays.
  want.replace(want.find("GREMessageType_GameState"), 15, "GREMessageType_Queued");
  EXPECT_EQ(Scrub(queued_state, Line(queued)), want);
}

TEST(SanitizeGREEntry, KeepsNothingOfLinesWithoutKeptMessages) {
  // Text after the JSON costs the whole line, even though it holds a valid ConnectResp, whereas
  // text before the brace is accepted elsewhere. An event has to be an object holding a list with
  // at least one message of a kept type. The number 1e400 is too large for a double, and a game
  // state containing it is dropped rather than written back.
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"no brace", "just text"},
      {"not json", "{not json"},
      {"trailing text", Line(kConnectSeat2) + " tail"},
      {"a list", R"([{"greToClientEvent":{}}])"},
      {"no event", R"({"x":{"greToClientMessages":[]}})"},
      {"messages not a list", R"({"greToClientEvent":{"greToClientMessages":{}}})"},
      {"only other types",
       Line(R"({"type":"GREMessageType_MulliganReq"},{"type":7},3,{"notype":1})")},
      {"empty message list", Line("")},
      {"infinite number", Line(GameState(R"("x":1e400)"))},
  };
  for (const auto& c : cases) {
    VisibilityState state;
    EXPECT_EQ(Scrub(state, c.line), "dropped") << c.name;
  }
}

// Odd shapes: the scrubber never lets an identity through and never throws.
TEST(SanitizeGREEntry, OddShapesHideWhenUnsure) {
  // Nothing here can be matched to a zone known to be visible: the zone id is a string or a list,
  // the zone's type is a number, or the zone is missing. In doubt the object is hidden. The
  // elements 1, null and "z" among the zones and an object in place of the annotations list must
  // be passed over without losing the line.
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"zone id not a number",
       R"("zones":[{"zoneId":"31","type":"ZoneType_Hand","ownerSeatId":2}],"gameObjects":[{"instanceId":5,"grpId":8,"zoneId":"31"}])"},
      {"zone type not a string",
       R"("zones":[{"zoneId":31,"type":1,"objectInstanceIds":[5]}],"gameObjects":[{"instanceId":5,"grpId":8,"zoneId":31}])"},
      {"object in no declared zone", R"("gameObjects":[{"instanceId":5,"grpId":8,"zoneId":999}])"},
      {"object without zone", R"("gameObjects":[{"instanceId":5,"grpId":8}])"},
      {"object listed by a hidden zone",
       R"("zones":[{"zoneId":31,"type":"ZoneType_Library","ownerSeatId":2,"objectInstanceIds":[5]}],"gameObjects":[{"instanceId":5,"grpId":8,"zoneId":31}])"},
      {"elements of other kinds",
       R"("zones":[1,null,"z"],"gameObjects":[null,{"instanceId":5,"grpId":8,"zoneId":[31]}],"annotations":{"a":1})"},
  };
  for (const auto& c : cases) {
    VisibilityState state;
    Scrub(state, Line(kConnectSeat2));
    std::string out = Scrub(state, Line(GameState(c.body)));
    // The line has to survive as well as lose the card. Without this check a scrubber that dropped
    // every odd line would pass, since "dropped" contains no grpId either.
    EXPECT_NE(out, "dropped") << c.name;
    EXPECT_EQ(out.find(R"("grpId":8)"), std::string::npos) << c.name << ": " << out;
  }
}

TEST(SanitizeGREEntry, FirstGameNumberOfKeptMessages) {
  VisibilityState state;
  // Four messages try for the game number. The first says 5 but is of a type that is not kept, so
  // its number does not count. The second says 0, which is passed over as no game number. The
  // third says 2.7, which is cut down to 2 and taken, so the 3 of the last one does not matter.
  auto out = SanitizeGREEntry(
      state,
      Line(R"({"type":"GREMessageType_Other","gameStateMessage":{"gameInfo":{"gameNumber":5}}},)" +
           GameState(R"("gameInfo":{"gameNumber":0})") + "," +
           GameState(R"("gameInfo":{"gameNumber":2.7})") + "," +
           GameState(R"("gameInfo":{"gameNumber":3})")));
  // Stops the test if the line was dropped, because the next line reads the tree through out.
  ASSERT_TRUE(out);
  EXPECT_EQ(GreGameNumber(out->tree), 2);
}

}  // namespace
}  // namespace qm::gre::detail
