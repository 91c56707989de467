/*
 * Runs the log extractors on small hand-built windows and compares the results with values worked
 * out by hand: counter changes, opening hand and mulligans, board snapshots, the opponent's cards
 * and the player's commander. Most tests fill Gsm structs, which become JSON lines, then entries,
 * then messages through the library's own parser, before the function under test sees them.
 * Several messages list just what changed, so the order of a window matters and many expectations
 * depend on what is carried from one message to the next.
 */
#include "pkg/logparse/extractors.h"

#include <gtest/gtest.h>

#include <limits>

#include "pkg/logparse/gre_test_lines.h"
#include "pkg/logparse/plays.h"

namespace qm::logparse {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the event's
// own namespace. Inside the unnamed namespace below it would not be found, and a failed comparison
// would not print the events in this form.
void PrintTo(const CounterChangeEvent& e, std::ostream* os) {
  *os << e.instance_id << "/" << e.arena_id << " " << e.counter_type << " count=" << e.count
      << " delta=" << e.delta << " " << e.controller << " turn=" << e.turn_number;
}

namespace {

using namespace testlines;

// With seat 1 as the player, controllerSeatId 1 in the windows means "player" and 2 means
// "opponent".
const std::optional<GREConnection> kSeat1 = GREConnection{1, 1, 1};

// Each Gsm becomes a line and an entry of its own. No window here sets queued, so nothing is
// reordered or dropped and ms[i] is the state built from window[i].
std::vector<GREGameStateMessage> Messages(const std::vector<Gsm>& window) {
  return ParseGREMessages(Entries(window));
}

// The leading comma is needed because Object appends this text after its last member, inside the
// braces.
std::string Counters(const std::string& list) { return R"(,"counters":)" + list; }

TEST(DetectCounterChanges, ChangesThenRemovals) {
  Gsm p, c;
  // Object 3 is listed in this state but not in the next one. A diff that doesn't mention an
  // object says nothing about its counters, so no removal of its five P1P1 counters is expected.
  p.objects = {
      Object(1, 10, 28, 1, Counters(R"([{"type":"P1P1","count":2},{"type":"Loyalty","count":2}])")),
      Object(2, 20, 28, 2, Counters(R"([{"type":"P1P1","count":1}])")),
      Object(3, 30, 28, 1, Counters(R"([{"type":"P1P1","count":5}])"))};
  c.turn_info = Turn(4);
  // Object 1 goes from 2 to 3 P1P1, a delta of 1, and its Loyalty entry vanishes while another
  // counter remains, which is reported as count 0 and delta -2. Object 4 has no earlier state, so
  // its whole count of 2 is the delta.
  c.objects = {Object(1, 10, 28, 1, Counters(R"([{"type":"P1P1","count":3}])")),
               Object(2, 20, 28, 2),  // its last counter gone: nothing
               Object(4, 40, 28, 2, Counters(R"([{"type":"Ice","count":2}])"))};
  const auto ms = Messages({p, c});
  const std::vector<CounterChangeEvent> want = {
      {1, 10, "P1P1", 3, 1, "player", 4},
      {1, 10, "Loyalty", 0, -2, "player", 4},
      {4, 40, "Ice", 2, 2, "opponent", 4},
  };
  EXPECT_EQ(detail::DetectCounterChanges(ms[0], ms[1], kSeat1), want);
  // Without a seat the events are still produced, but neither side can be named as the controller.
  EXPECT_EQ(detail::DetectCounterChanges(ms[0], ms[1], std::nullopt)[0].controller, "unknown");
}

TEST(DetectCounterChanges, CountsBeyond64BitsAreHeldAtTheEnds) {
  Gsm p, c;
  // The two counts lie far outside int64_t on either side, so both the reading of the numbers and
  // the subtraction are put to the test: the largest value minus the smallest would overflow, and
  // the delta must stop at the maximum.
  p.objects = {Object(1, 10, 28, 1, Counters(R"([{"type":"P1P1","count":-1e300}])"))};
  c.turn_info = Turn(4);
  c.objects = {Object(1, 10, 28, 1, Counters(R"([{"type":"P1P1","count":1e300}])"))};
  const auto ms = Messages({p, c});
  const auto events = detail::DetectCounterChanges(ms[0], ms[1], kSeat1);
  // ASSERT rather than EXPECT, since events[0] below must not be read from an empty list.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].count, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(events[0].delta, std::numeric_limits<int64_t>::max());
}

TEST(DetectMulligan, Cases) {
  auto pregame = [](std::vector<std::string> players) {
    Gsm m;
    m.players = std::move(players);
    return m;
  };
  // A state of seat 1's player with the given hand size and mulligan count; offered adds the
  // pending message that marks an offered hand still awaiting its answer.
  auto hand = [](int64_t size, int64_t mulligans, bool offered = false) {
    return Player(
        1, 20,
        fmt::format(R"(,"maxHandSize":{},"mulliganCount":{}{})", size, mulligans,
                    offered ? R"(,"pendingMessageType":"ClientMessageType_MulliganResp")" : ""));
  };
  const std::string opponent = Player(2, 20, R"(,"maxHandSize":7)");
  const std::string opponent_offered =
      Player(2, 20, R"(,"maxHandSize":7,"pendingMessageType":"ClientMessageType_MulliganResp")");
  Gsm turn1;
  turn1.turn_info = Turn(1);
  // Size 5 differs from the pre-game sizes on purpose: a result of 5 would show that the hand was
  // taken from turn 1 instead of from the last state before it.
  turn1.players = {hand(5, 0)};
  Gsm turn7 = turn1;
  turn7.turn_info = Turn(7);
  Gsm no_turn = pregame({hand(7, 0)});  // a diff that repeats no turn
  no_turn.turn_info = R"({"activePlayer":2})";
  struct Case {
    const char* name;
    std::vector<Gsm> window;
    std::optional<GREConnection> seat;
    // Both are empty when no mulligan data is expected.
    std::optional<int64_t> size, count;
  };
  // SevenSevenSix walks through 7/0, 7/1 and 6/1 before turn 1, and the last pre-game state gives
  // size 6 and count 1. In ReportedCountWins the count jumps from 0 to 2 between two messages, so
  // counting the changes would give 1, while the reported field gives 2.
  const Case cases[] = {
      {"SevenSevenSix",
       {pregame({hand(7, 0)}), pregame({hand(7, 1)}), pregame({hand(6, 1)}), turn1},
       kSeat1,
       6,
       1},
      {"ReportedCountWins", {pregame({hand(7, 0)}), pregame({hand(7, 2)}), turn1}, kSeat1, 7, 2},
      {"OtherSeatIgnored",
       {pregame({Player(2, 20, R"(,"maxHandSize":7)")}), turn1},
       kSeat1,
       {},
       {}},
      {"FirstMessageAlreadyTurnOne", {turn1}, kSeat1, {}, {}},
      {"NoConnection", {pregame({hand(7, 0)}), turn1}, std::nullopt, {}, {}},
      // A window that ends before the first turn holds the pre-game when it
      // holds the offer of the hand.
      {"StartsInTheMulligan",
       {pregame({hand(7, 1, true), opponent}), pregame({hand(7, 1)})},
       kSeat1,
       7,
       1},
      {"OfferOfTheOpponentsHand", {pregame({hand(7, 0), opponent_offered})}, kSeat1, 7, 0},
      // A window that ends on the offer of the player's hand saw no answer:
      // no hand was kept.
      {"OfferWithoutAnswer", {pregame({hand(7, 0, true), opponent})}, kSeat1, {}, {}},
      {"AnswerThenAnOfferWithoutAnswer",
       {pregame({hand(7, 0, true)}), pregame({hand(6, 1, true)})},
       kSeat1,
       {},
       {}},
      {"OfferAnsweredByTheFirstTurn", {pregame({hand(7, 0, true)}), turn1}, kSeat1, 7, 0},
      // Messages ahead of any turn are no pre-game when the window began
      // later in the game.
      {"LastLineAlone", {pregame({hand(7, 0)})}, kSeat1, {}, {}},
      {"DiffsWithoutTurnThenTurnSeven", {no_turn, pregame({hand(7, 0)}), turn7}, kSeat1, {}, {}},
      {"DiffsWithoutTurnThenTurnOne", {no_turn, turn1}, kSeat1, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = detail::DetectMulligan(Messages(c.window), c.seat);
    // A failed ASSERT ends the whole test, so later cases don't run; the trace above names the
    // case that stopped it. Past this check size is set whenever data is, which makes the
    // dereferences below valid.
    ASSERT_EQ(data.has_value(), c.size.has_value());
    if (!data) continue;
    EXPECT_EQ(data->opening_hand_size, *c.size);
    EXPECT_EQ(data->mulligan_count, *c.count);
    EXPECT_TRUE(data->bottomed_card_ids.empty());
  }
}

// A window holds the game's start when it holds its start stage or the
// offer of a hand; one cut later in the game, even in turn 1, does not.
TEST(GameStartSeen, StartStageOrTheOffer) {
  Gsm turn1, turn7, start, offer, diff;
  turn1.turn_info = Turn(1);
  turn7.turn_info = Turn(7);
  start.game_info = GameInfo("m", 1, "GameStage_Start");
  // The offer belongs to seat 2. GameStartSeen takes no seat, so an offer to either player has to
  // be enough.
  offer.players = {Player(2, 20, R"(,"pendingMessageType":"ClientMessageType_MulliganResp")")};
  // A mulligan count and a hand size alone are no evidence of the start, because a diff from the
  // middle of a game can carry them too.
  diff.players = {Player(1, 17, R"(,"maxHandSize":7,"mulliganCount":1)")};
  struct Case {
    const char* name;
    std::vector<Gsm> window;
    bool seen;
  } cases[] = {
      {"a turn-1 message is no start: a window may begin inside turn 1",
       {diff, turn1, turn7},
       false},
      {"the start stage", {start}, true},
      {"the start stage, then the first turn", {start, turn1}, true},
      {"the offer of a hand", {diff, offer}, true},
      {"from turn 7 on", {diff, turn7}, false},
      {"a diff alone, whatever its players say", {diff}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::GameStartSeen(Messages(c.window)), c.seen);
  }
}

// The game's last line alone, as a window begun at its end holds it: no
// mulligan, and not the game's start.
TEST(DetectMulligan, NoneFromTheGameOverLineAlone) {
  // The players here are named by systemSeatNumber alone and there is no turnInfo, so this also
  // runs the parser's fallback for the seat. The recipient seat 1 comes from systemSeatIds.
  const std::vector<LogEntry> entries = {ParseLine(
      R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage","systemSeatIds":[1],"gameStateMessage":{"gameStateId":900,"type":"GameStateType_Diff","gameInfo":{"matchID":"m","gameNumber":1,"stage":"GameStage_GameOver","matchState":"MatchState_GameComplete"},"players":[{"systemSeatNumber":1,"lifeTotal":17,"maxHandSize":7,"teamId":1},{"systemSeatNumber":2,"lifeTotal":15,"maxHandSize":7,"teamId":2}]}}]}})")};
  const GamePlaysResult r = ParseGamePlaysResult(entries, GetRecipientSeatID(entries));
  EXPECT_EQ(r.mulligan, std::nullopt);
  EXPECT_FALSE(r.game_start_seen);
  EXPECT_EQ(r.game_number, 1);
}

TEST(KeptHandCardIDs, ByInstanceOrderElseHandObjects) {
  Gsm objects, hand;
  objects.objects = {Object(305, 3050, 31, 1), Object(312, 3120, 31, 1), Object(309, 3090, 31, 1)};
  // The listed order is mixed up to show that the result is sorted by instance: 305, 309, 312 give
  // 3050, 3090, 3120. Instance 400 has no object in the window, so it has no card id and is left
  // out. The card ids come from the earlier message.
  hand.zones = {Zone(31, "ZoneType_Hand", 1, {312, 305, 400, 309}),
                Zone(35, "ZoneType_Hand", 2, {9})};
  EXPECT_EQ(detail::KeptHandCardIDs(Messages({objects, hand}), 1),
            (std::vector<int64_t>{3050, 3090, 3120}));
  // No listed hand: the hand objects of the last message that shows any.
  Gsm later;
  // No zones are listed, so zone 31 gets the name "hand" from its fixed id. Object 2 is on the
  // battlefield and object 3 is controlled by seat 2, which leaves card 11.
  later.objects = {Object(1, 11, 31, 1), Object(2, 22, 28, 1), Object(3, 33, 31, 2)};
  EXPECT_EQ(detail::KeptHandCardIDs(Messages({objects, later}), 1), (std::vector<int64_t>{11}));
  EXPECT_TRUE(detail::KeptHandCardIDs({}, 1).empty());
  // A zone declared as the opponent's hand and again, in the same message,
  // as the player's: his hand holds his own cards only.
  Gsm both;
  // The message's zones are kept by id and the later declaration wins, so zone 35 ends up as seat
  // 1's hand with 201 and 202 in it. These objects are controlled by seat 2 and have card id 0,
  // and must not appear in the result.
  both.objects = {Object(101, 1010, 31, 1), Object(102, 1020, 31, 1), Object(201, 0, 35, 2),
                  Object(202, 0, 35, 2)};
  both.zones = {Zone(31, "ZoneType_Hand", 1, {101, 102}), Zone(35, "ZoneType_Hand", 2, {201, 202}),
                Zone(35, "ZoneType_Hand", 1, {201, 202})};
  EXPECT_EQ(detail::KeptHandCardIDs(Messages({both}), 1), (std::vector<int64_t>{1010, 1020}));
}

TEST(ExtractSnapshots, RunningBoardAtEachTurnsLastMessage) {
  Gsm start, t3a, t3b, t4, t5;
  start.game_info = GameInfo("m", 2);
  start.turn_info = Turn(0);
  start.zones = StandardZones();
  // Indexes 4 and 7 are the positions of zones 31 and 35 in StandardZones; reordering that list
  // would replace the wrong zones here.
  start.zones[4] = Zone(31, "ZoneType_Hand", 1, {1, 2, 3});
  start.zones[7] = Zone(35, "ZoneType_Hand", 2, {20, 21, 22, 23});  // hidden cards: ids only
  start.players = {Player(1, 20), Player(2, 20)};
  start.objects = {Land(1, 100, 31, 1), Object(2, 200, 31, 1), Object(3, 300, 31, 1)};
  // Turn 3: the player plays a land; only what changed is listed.
  t3a.turn_info = Turn(3, "Phase_Main1", "", 1);
  // Moving instance 1 takes both lists: the hand shrinks from 3 to 2 and the battlefield gains the
  // card.
  t3a.zones = {Zone(31, "ZoneType_Hand", 1, {2, 3}), Zone(28, "ZoneType_Battlefield", 0, {1})};
  t3a.objects = {Land(1, 100, 28, 1)};
  t3b.turn_info = Turn(3, "Phase_Main2", "", 1);
  // This message holds nothing but the opponent's life. Turn 3's snapshot must join it with the
  // zones from the message before and the player's life from the start.
  t3b.players = {Player(2, 18)};
  // Turn 4 without any player state still counts: the seat was seen.
  t4.turn_info = Turn(4, "Phase_Main1", "", 2);
  t4.zones = {Zone(35, "ZoneType_Hand", 2, {20, 21, 22}),
              Zone(28, "ZoneType_Battlefield", 0, {1, 24})};
  t4.objects = {Land(24, 240, 28, 2)};
  // A message whose turn information lacks the turn belongs to the running turn.
  t5.turn_info = R"({"decisionPlayer":1})";
  const auto snaps =
      detail::ExtractSnapshotsFromMessages(Messages({start, t3a, t3b, t4, t5}), kSeat1);
  // There is one row per turn and none for t5, which belongs to turn 4. Match "m" and game 2 are
  // given in the first message alone and carried on. The opponent's hand drops from 4 to 3 in turn
  // 4, when his land joins the battlefield.
  const std::vector<GameSnapshot> want = {
      {"m", 2, 0, "player", 20, 20, 3, 4, 0, 0, {}},
      {"m", 2, 3, "player", 20, 18, 2, 4, 1, 0, {}},
      {"m", 2, 4, "opponent", 20, 18, 2, 3, 1, 1, {}},
  };
  EXPECT_EQ(snaps, want);
  EXPECT_TRUE(detail::ExtractSnapshotsFromMessages(Messages({start}), std::nullopt).empty());
}

TEST(ExtractOpponentCards, DeckCardsOnlyAndCommanders) {
  Gsm a, b, c;
  a.zones = StandardZones();
  a.turn_info = Turn(2);
  // Objects 6 to 9 must not be reported: a token, an ability, a card without an id and a card of
  // the player's. Object 1 is not an opponent card either, but it supplies the second half of the
  // returned pair.
  a.objects = {
      Object(1, 10, 26, 1),  // the player's commander
      Object(2, 20, 26, 2),  // the opponent's commander
      Object(3, 30, 26, 2),  // a second command card: not marked
      Object(4, 40, 37, 2),
      Object(5, 50, 29, 2),
      R"({"instanceId":6,"grpId":60,"type":"GameObjectType_Token","zoneId":28,"controllerSeatId":2})",
      R"({"instanceId":7,"grpId":70,"type":"GameObjectType_Ability","zoneId":27,"controllerSeatId":2})",
      Object(8, 0, 28, 2),
      Object(9, 90, 28, 1)};
  // This message has no turn and no zones, so the turn stays 2 and the zone names come from the
  // fixed ids. Cards 40 and 50 are seen a second time, which raises their count to 2.
  b.objects = {Object(4, 40, 29, 2),   // graveyard then exile keeps graveyard
               Object(5, 50, 28, 2)};  // exile then battlefield
  c.turn_info = Turn(3);
  c.objects = {Object(10, 100, 28, 2)};  // seen on the running turn 3
  const auto [cards, commander] =
      detail::ExtractOpponentCardsFromMessages(Messages({a, b, c}), kSeat1);
  // The first turn a card was seen on is kept: 40 and 50 stay at turn 2, and card 100 gets turn 3.
  // Of the two command cards, the first one listed carries the mark.
  const std::vector<OpponentCard> want = {
      {20, "command", 2, 1, true},       {30, "command", 2, 1, false},
      {40, "graveyard", 2, 2, false},    {50, "battlefield", 2, 2, false},
      {100, "battlefield", 3, 1, false},
  };
  EXPECT_EQ(cards, want);
  // Card 10 is the player's own commander, not the opponent's 20.
  EXPECT_EQ(commander, 10);
  const auto none = detail::ExtractOpponentCardsFromMessages(Messages({a}), std::nullopt);
  EXPECT_TRUE(none.first.empty());
  EXPECT_FALSE(none.second);
}

// The commander read from the trees alone is the one the whole derivation
// reports.
TEST(FindPlayerCommanderArenaID, AsTheDerivationReportsIt) {
  // Zones are passed separately because several cases depend on which zones the message itself
  // declares, in which order, or on it declaring none.
  auto with_zones = [](std::vector<std::string> zones, std::vector<std::string> objects) {
    Gsm m;
    m.zones = std::move(zones);
    m.objects = std::move(objects);
    return m;
  };
  const std::string ability =
      R"({"instanceId":7,"grpId":70,"type":"GameObjectType_Ability","zoneId":26,"controllerSeatId":1})";
  struct Case {
    const char* name;
    std::vector<Gsm> window;
    std::optional<GREConnection> seat;
    std::optional<int64_t> want;
  } cases[] = {
      {"the player's card in the command zone, after the opponent's",
       {with_zones(StandardZones(), {Object(2, 20, 26, 2)}),
        with_zones({}, {Object(9, 90, 28, 1), Object(1, 10, 26, 1), Object(3, 30, 26, 1)})},
       kSeat1,
       10},
      {"an ability or a card without an id is no commander",
       {with_zones(StandardZones(), {ability, Object(1, 0, 26, 1)})},
       kSeat1,
       std::nullopt},
      {"the message's own zones name the zone",
       {with_zones({Zone(26, "ZoneType_Battlefield", 0), Zone(40, "ZoneType_Command", 0),
                    Zone(26, "ZoneType_Exile", 0)},
                   {Object(1, 10, 26, 1), Object(4, 40, 40, 1)})},
       kSeat1,
       40},
      {"a repeated zone id takes its later type",
       {with_zones({Zone(40, "ZoneType_Hand", 1), Zone(40, "ZoneType_Command", 0)},
                   {Object(4, 40, 40, 1)})},
       kSeat1,
       40},
      {"without a seat",
       {with_zones(StandardZones(), {Object(1, 10, 26, 1)})},
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both readings get the same entries. They name zones through separate code, so a change to
    // one that isn't made in the other shows up here.
    const std::vector<LogEntry> entries = Entries(c.window);
    EXPECT_EQ(FindPlayerCommanderArenaID(entries, c.seat), c.want);
    EXPECT_EQ(ParseGamePlaysResult(entries, c.seat).player_commander_arena_id, c.want);
  }
}

}  // namespace
}  // namespace qm::logparse
