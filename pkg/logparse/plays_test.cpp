/*
 * Checks ParseGamePlaysResult and the helpers in detail on small synthetic windows. A test builds
 * Gsm messages, usually with At, Start or GameStart, turns them into log entries, derives the
 * record and compares its plays as short text lines. The first message of a window is the starting
 * board, so what a case is about mostly happens from the second message on. Most tests are tables
 * of named cases, where an empty expectation asserts that nothing is reported. Whether a window
 * opens with Start or GameStart matters, because it decides if a first sighting may count as a
 * move.
 */
#include "pkg/logparse/plays.h"

#include <gtest/gtest.h>

#include "pkg/logparse/gre_test_lines.h"
#include "pkg/testutil/testutil.h"

namespace qm::logparse {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in qm::logparse itself:
// inside the unnamed namespace below it would not be found, and a failed comparison would print
// raw bytes. A new field of GamePlayEvent should be added here too, or two plays that differ only
// in it print alike.
void PrintTo(const GamePlayEvent& p, std::ostream* os) {
  *os << "#" << p.sequence_number << " " << p.action_type << " " << p.player_type
      << " m=" << p.match_id << " g" << p.game_number << " t" << p.turn_number << " " << p.phase
      << "/" << p.step << " team=" << p.team_id << " card=" << p.card_id
      << " inst=" << p.instance_id << " " << p.zone_from << "->" << p.zone_to << " life "
      << p.life_from << "->" << p.life_to << " at=" << p.timestamp.time_since_epoch().count();
}

namespace {

using namespace testlines;

// The default seat of the tests: objects controlled by seat 1 read as "player" and those of seat 2
// as "opponent".
const std::optional<GREConnection> kSeat1 = GREConnection{1, 1, 1};

// Runs a window through the parser as log entries and returns the record. The numbering check sits
// here because Summary leaves sequence_number out, so table cases would not notice a gap. EXPECT
// rather than ASSERT lets the caller still compare the plays after a mismatch.
GamePlaysResult Derive(const std::vector<Gsm>& window,
                       const std::optional<GREConnection>& seat = kSeat1) {
  GamePlaysResult r = ParseGamePlaysResult(Entries(window), seat);
  for (size_t i = 0; i < r.plays.size(); ++i) {
    EXPECT_EQ(r.plays[i].sequence_number, static_cast<int64_t>(i));
  }
  return r;
}

// "action side from>to tTURN" per play, for the cases where that is what matters.
std::vector<std::string> Summary(const GamePlaysResult& r) {
  // An unknown origin leaves the left side of the arrow bare, as in "enter_battlefield opponent
  // >battlefield t2", and a life change has neither side: "life_change player > t3". Card ids,
  // instance ids and life totals are not shown, so a case that depends on them needs a comparison
  // of whole events.
  std::vector<std::string> out;
  for (const GamePlayEvent& p : r.plays) {
    out.push_back(fmt::format("{} {} {}>{} t{}", p.action_type, p.player_type, p.zone_from,
                              p.zone_to, p.turn_number));
  }
  return out;
}

// Builds a message holding only what is passed: no zone list, no players and no game information,
// as in a state that reports only changes. An empty turn_info gives a message without turn
// information, which is not the same as Turn(0).
Gsm At(std::string turn_info, std::vector<std::string> objects = {},
       std::vector<std::string> annotations = {}) {
  Gsm m;
  m.turn_info = std::move(turn_info);
  m.objects = std::move(objects);
  m.annotations = std::move(annotations);
  return m;
}

// A window's first state, in turn 1 of a game whose start the window missed.
Gsm Start(std::vector<std::string> objects = {}, std::vector<std::string> annotations = {}) {
  Gsm m = At(Turn(1), std::move(objects), std::move(annotations));
  // The cases rely on these ids: 27 is the stack, 28 the battlefield, 29 exile and 30 limbo; 31,
  // 32 and 33 are seat 1's hand, library and graveyard; 35 and 37 are seat 2's hand and graveyard.
  // Without a declared zone, a card of unknown origin seen there would make no play, and a case
  // could pass for the wrong reason.
  m.zones = StandardZones();
  // Both totals start at 20, so a later Player(2, 17) reads as a change from 20 to 17.
  m.players = {Player(1, 20), Player(2, 20)};
  m.game_info = GameInfo("match-1", 1);
  return m;
}

// The game's first state: a window from here holds the whole game.
Gsm GameStart(std::vector<std::string> objects = {}) {
  Gsm m = Start(std::move(objects));
  // The start stage lets an object without history count as arriving: a card first seen on the
  // battlefield becomes "enter_battlefield" with an empty origin. After a plain Start the same
  // sighting needs an annotation that names the arrival.
  m.game_info = GameInfo("match-1", 1, "GameStage_Start");
  return m;
}

// Compares whole events, so the fields Summary drops are pinned here: phase, step, team, card and
// instance ids, life totals and match id. The later messages carry no game information, hence
// their plays have an empty match_id but the running game number 1.
TEST(ParseGamePlaysResult, AWholeTurnFieldByField) {
  const std::string attacking = R"(,"attackState":"AttackState_Attacking")";
  // Object 50 already lies on the battlefield, so only its PlayLand annotation can report it. That
  // play is expected last, on turn 1 and without an instance id.
  Gsm m0 = Start({Land(1, 100, 31, 1), Object(2, 200, 31, 1), Object(50, 500, 28, 2)},
                 {ZoneTransfer(1, {50}, "PlayLand", 35)});
  // Both sources see this land: the object goes from zone 31 to 28 and the annotation says
  // PlayLand. One play is expected, with instance_id 1, which shows that it came from the zone
  // comparison.
  Gsm m1 = At(Turn(2, "Phase_Main1", "", 1), {Land(1, 100, 28, 1)},
              {ZoneTransfer(2, {1}, "PlayLand", 31)});
  // The card in hand changes its id from 2 to 3 on its way to the stack. Object 3 takes over the
  // history of object 2, which gives hand to stack, while the old id's move to zone 30 must not
  // appear as a play.
  Gsm m2 = At(Turn(2, "Phase_Main1", "", 1), {Object(2, 200, 30, 1), Object(3, 200, 27, 1)},
              {IdChanged(3, 2, 3), ZoneTransfer(4, {3}, "CastSpell", 31)});
  Gsm m3 = At(Turn(2, "Phase_Main1", "", 1), {Object(3, 200, 28, 1)});
  // Only seat 2 is listed; seat 1's absence is no change. The life change is expected before the
  // resolve of the same message, so life totals are compared ahead of object zones.
  m3.players = {Player(2, 17)};
  Gsm m4 = At(Turn(2, "Phase_Combat", "Step_DeclareAttack", 1), {Object(3, 200, 28, 1, attacking)});
  Gsm m5 = At(Turn(2, "Phase_Combat", "Step_DeclareBlock", 1));
  // Object 3 is flagged as attacking again after a message that did not list it. The turn is still
  // 2, so no second attack may appear.
  Gsm m6 = At(Turn(2, "Phase_Combat", "Step_CombatDamage", 1),
              {Object(3, 200, 28, 1, attacking), Object(50, 500, 37, 2)});
  const GamePlaysResult r = Derive({m0, m1, m2, m3, m4, m5, m6});
  using P = GamePlayEvent;
  // Designated initializers leave the other fields at their zero values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  const std::vector<GamePlayEvent> want = {
      P{.match_id = "",
        .game_number = 1,
        .turn_number = 2,
        .phase = "Main1",
        .player_type = "player",
        .action_type = "land_drop",
        .card_id = 100,
        .instance_id = 1,
        .zone_from = "hand",
        .zone_to = "battlefield",
        .sequence_number = 0},
      P{.game_number = 1,
        .turn_number = 2,
        .phase = "Main1",
        .player_type = "player",
        .action_type = "cast_spell",
        .card_id = 200,
        .instance_id = 3,
        .zone_from = "hand",
        .zone_to = "stack",
        .sequence_number = 1},
      P{.game_number = 1,
        .turn_number = 2,
        .phase = "Main1",
        .player_type = "opponent",
        .team_id = 2,
        .action_type = "life_change",
        .life_from = 20,
        .life_to = 17,
        .sequence_number = 2},
      P{.game_number = 1,
        .turn_number = 2,
        .phase = "Main1",
        .player_type = "player",
        .action_type = "resolve_spell",
        .card_id = 200,
        .instance_id = 3,
        .zone_from = "stack",
        .zone_to = "battlefield",
        .sequence_number = 3},
      P{.game_number = 1,
        .turn_number = 2,
        .phase = "Combat",
        .step = "DeclareAttackers",
        .player_type = "player",
        .action_type = "attack",
        .card_id = 200,
        .zone_from = "battlefield",
        .zone_to = "battlefield",
        .sequence_number = 4},
      // Seen only in the first message, yet its history is known.
      P{.game_number = 1,
        .turn_number = 2,
        .phase = "Combat",
        .step = "CombatDamage",
        .player_type = "opponent",
        .action_type = "to_graveyard",
        .card_id = 500,
        .instance_id = 50,
        .zone_from = "battlefield",
        .zone_to = "graveyard",
        .sequence_number = 5},
      // The first message's annotation plays come last, on its own turn.
      P{.match_id = "match-1",
        .game_number = 1,
        .turn_number = 1,
        .phase = "Main1",
        .player_type = "opponent",
        .action_type = "land_drop",
        .card_id = 500,
        .zone_from = "hand",
        .zone_to = "battlefield",
        .sequence_number = 6},
  };
#pragma GCC diagnostic pop
  // Vector equality checks the order and the count as well as the fields. The expected events keep
  // a zero timestamp because these lines carry no entry time.
  EXPECT_EQ(r.plays, want);
  EXPECT_EQ(r.match_id, "match-1");
  EXPECT_EQ(r.game_number, 1);
  // Only m0 is of turn 1, so its active seat is the answer; the messages of turn 2 do not count.
  EXPECT_EQ(r.first_active_seat, 1);
}

// Small windows, each about one rule: first sightings, draws and mills, where an origin is taken
// from, moves seen by both sources, block flags, objects that are no cards, id changes, and the
// turn of a life change.
TEST(ParseGamePlaysResult, EdgeCases) {
  // Blocked marks the attacker that was blocked, Blocking the creature that blocks. Only the
  // second makes a "block" play, so both spellings are needed to catch a loose match on the
  // prefix.
  const std::string blocked = R"(,"blockState":"BlockState_Blocked")";
  const std::string blocking = R"(,"blockState":"BlockState_Blocking")";
  struct Case {
    const char* name;
    std::vector<Gsm> window;
    std::vector<std::string> want;
  };
  // Cases that open with Start depend on an annotation for a first sighting. In
  // GameOverAnnotationsIgnored the transfer still names the arrival of object 9, so the zone
  // comparison reports "to_graveyard" with no origin, but the annotation itself adds no "exile"
  // play. In NoHistoryAtAll the two sources give different actions, so their keys differ and both
  // plays stay.
  const Case cases[] = {
      {"FirstSeenInHandIsNoPlay", {Start(), At(Turn(2), {Object(9, 90, 31, 1)})}, {}},
      {"DrawIsNoPlay",
       {Start({Object(9, 90, 32, 1)}), At(Turn(2), {Object(9, 90, 31, 1)})},
       {}},
      {"MillFromLibraryIsNoPlay",
       {Start({Object(9, 90, 32, 1)}),
        At(Turn(2), {Object(9, 90, 33, 1)}, {ZoneTransfer(5, {9}, "Mill", 32)})},
       {}},
      {"MillFromElsewhereIsAGraveyardMove",
       {Start(), At(Turn(2), {Object(9, 90, 33, 1)}, {ZoneTransfer(5, {9}, "Mill", 33)})},
       {"to_graveyard player >graveyard t2"}},
      {"HandToOtherHandIsZoneChange",
       {Start({Object(9, 90, 31, 1)}), At(Turn(2), {Object(9, 90, 35, 1)})},
       {"zone_change player hand>hand t2"}},
      {"FirstSeenOnBattlefield",
       {GameStart(), At(Turn(2), {Object(9, 90, 28, 2)})},
       {"enter_battlefield opponent >battlefield t2"}},
      {"FirstSeenOnStack",
       {GameStart(), At(Turn(2), {Object(9, 90, 27, 2)})},
       {"cast_spell opponent >stack t2"}},
      {"ZoneTransferSourceFillsAMissingHistory",
       {Start(), At(Turn(2), {Object(9, 90, 27, 2)}, {ZoneTransfer(5, {9}, "CastSpell", 35)})},
       {"cast_spell opponent hand>stack t2"}},
      {"HiddenHandListingIsHistory",
       {[] {
          // The hand lists id 9 without any object for it, as hidden hands do. That listing alone
          // gives the origin, so both sources agree on "land_drop" and one play remains, where
          // NoHistoryAtAll has two.
          Gsm m = Start();
          m.zones.push_back(Zone(35, "ZoneType_Hand", 2, {9}));
          return m;
        }(),
        At(Turn(2), {Land(9, 90, 28, 2)}, {ZoneTransfer(5, {9}, "PlayLand")})},
       {"land_drop opponent hand>battlefield t2"}},
      // Without any history the two sources name the move differently.
      {"NoHistoryAtAll",
       {Start(), At(Turn(2), {Land(9, 90, 28, 2)}, {ZoneTransfer(5, {9}, "PlayLand")})},
       {"enter_battlefield opponent >battlefield t2", "land_drop opponent hand>battlefield t2"}},
      {"DestroySeenByBothSourcesOnce",
       {Start({Object(9, 90, 28, 2)}),
        At(Turn(3), {Object(9, 90, 37, 2)}, {ZoneTransfer(5, {9}, "Destroy")})},
       {"to_graveyard opponent battlefield>graveyard t3"}},
      {"GameOverAnnotationsIgnored",
       {Start(), [] {
          Gsm m = At(Turn(3), {Object(9, 90, 37, 2)}, {ZoneTransfer(5, {9}, "Exile")});
          m.game_info = GameInfo("match-1", 1, "GameStage_GameOver");
          return m;
        }()},
       {"to_graveyard opponent >graveyard t3"}},
      {"BlockedAttackerIsNoBlocker",
       {Start({Object(9, 90, 28, 2)}), At(Turn(3), {Object(9, 90, 28, 2, blocked)})},
       {}},
      {"OneBlockPerObjectPerTurn",
       {Start({Object(9, 90, 28, 2)}), At(Turn(3), {Object(9, 90, 28, 2, blocking)}), At(Turn(3)),
        At(Turn(3), {Object(9, 90, 28, 2, blocking)}), At(Turn(4), {Object(9, 90, 28, 2, blocking)})},
       {"block opponent battlefield>battlefield t3", "block opponent battlefield>battlefield t4"}},
      {"AbilitiesAreNoCards",
       {Start(),
        At(Turn(2),
           {R"({"instanceId":9,"grpId":90,"type":"GameObjectType_Ability","zoneId":27,"controllerSeatId":1})"},
           {ZoneTransfer(5, {9}, "CastSpell")})},
       {}},
      {"TokensMakePlays",
       {GameStart(),
        At(Turn(2),
           {R"({"instanceId":9,"grpId":90,"type":"GameObjectType_Token","zoneId":28,"controllerSeatId":1})"})},
       {"enter_battlefield player >battlefield t2"}},
      {"OldIdToLimboIsNoPlay",
       {Start({Object(9, 90, 31, 1)}),
        At(Turn(2), {Object(9, 90, 30, 1), Object(10, 90, 29, 1)}, {IdChanged(5, 9, 10)})},
       {"exile player hand>exile t2"}},
      {"IdChangeAfterTheTransferInTheList",
       {Start({Object(9, 90, 31, 1)}),
        At(Turn(2), {Object(10, 90, 27, 1), Object(9, 90, 30, 1)},
           {ZoneTransfer(5, {10}, "CastSpell"), IdChanged(4, 9, 10)})},
       {"cast_spell player hand>stack t2"}},
      {"LifeInTurnZeroWithTurnInfoNotReported",
       {Start(), [] {
          // Turn information is present and says 0, so the drop from 20 to 19 is not reported. The
          // next case has no turn information at all and takes the running turn, 3.
          Gsm m = At(Turn(0));
          m.players = {Player(1, 19)};
          return m;
        }()},
       {}},
      {"LifeWithoutTurnInfoTakesRunningTurn",
       {Start(), At(Turn(3)), [] {
          Gsm m;
          m.players = {Player(1, 19)};
          return m;
        }()},
       {"life_change player > t3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Summary(Derive(c.window)), c.want);
  }
}

// The engine may send a state ahead as a queued state, before states with
// lower ids, and may send it again later as a plain one.
TEST(ParseGamePlaysResult, QueuedStatesAreGameStates) {
  // Stamps a copy of a message with its state id and whether it was sent ahead. An id of 0 stands
  // for a state without an id, which cannot be sorted and stays where it came.
  auto state = [](int64_t id, bool queued, Gsm m) {
    m.game_state_id = id;
    m.queued = queued;
    return m;
  };
  const Gsm start = state(1, false, Start({Object(9, 90, 35, 2)}));
  const Gsm cast = At(Turn(2), {Object(9, 90, 27, 2)}, {ZoneTransfer(5, {9}, "CastSpell", 35)});
  // Shows the card still in hand, under a lower id than the queued cast. If the queued cast were
  // read where it came, the card would go to the stack, back to the hand and to the stack again,
  // and the return would appear as a play.
  const Gsm in_hand = At(Turn(2), {Object(9, 90, 35, 2)});
  const Gsm resolved = At(Turn(2), {Object(9, 90, 28, 2)});
  struct Case {
    const char* name;
    std::vector<Gsm> window;
    std::vector<std::string> want;
  };
  // In the third case state 2 comes again, queued, after state 3. Read a second time, it would put
  // the resolved card back on the stack and report a false move, so an id already seen has to be
  // dropped.
  const Case cases[] = {
      {"a queued state never sent again",
       {start, state(2, true, cast), state(3, false, resolved)},
       {"cast_spell opponent hand>stack t2", "resolve_spell opponent stack>battlefield t2"}},
      {"a queued state waits for the lower ids, and counts once",
       {start, state(3, true, cast), state(2, false, in_hand), state(3, false, cast)},
       {"cast_spell opponent hand>stack t2"}},
      {"a queued state with an id already seen counts once",
       {start, state(2, false, cast), state(3, false, resolved), state(2, true, cast)},
       {"cast_spell opponent hand>stack t2", "resolve_spell opponent stack>battlefield t2"}},
      {"a queued state without an id stays where it came",
       {start, state(0, true, cast), state(2, false, resolved)},
       {"cast_spell opponent hand>stack t2", "resolve_spell opponent stack>battlefield t2"}},
      {"the last queued state has no later state to wait for",
       {start, state(2, false, in_hand), state(3, true, cast)},
       {"cast_spell opponent hand>stack t2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Summary(Derive(c.window)), c.want);
    // The same lines read into models, as the session buffer stores them,
    // and shared by two windows (a threshold window and the game's): each
    // window gives the same plays, and reading one leaves the models whole
    // for the other.
    std::vector<LogEntry> stored = Entries(c.window);
    // Counts the states before the two runs, so that the count afterwards can show whether reading
    // took any out of the models.
    size_t states = 0;
    for (LogEntry& e : stored) {
      e.model = std::make_shared<GRELine>(ReadGRELine(e));
      // The model has to be read from the JSON before the tree is dropped. Without the tree, the
      // runs below can take their states only from the model.
      e.json.reset();
      states += e.model->states.size();
    }
    // Copying the entries copies only the shared pointers, so both vectors refer to the same
    // GRELine objects.
    std::vector<LogEntry> shared = stored;
    EXPECT_EQ(Summary(ParseGamePlaysResult(std::move(shared), kSeat1)), c.want);
    // Runs second on purpose: had the first call moved or changed a state inside a shared model,
    // plays would be missing or different here.
    EXPECT_EQ(Summary(ParseGamePlaysResult(stored, kSeat1)), c.want);
    size_t left = 0;
    for (const LogEntry& e : stored) left += e.model->states.size();
    EXPECT_EQ(left, states);
  }
}

// A missing seat must not stop the plays: they come from the objects, and only the side is lost.
// Snapshots and mulligan data need to know whose side is whose, so they stay empty.
TEST(ParseGamePlaysResult, WithoutAConnectionSidesAreUnknown) {
  // GameStart is needed here: after a plain Start this unannounced sighting would make no play,
  // and the side could not be checked.
  const GamePlaysResult r =
      Derive({GameStart(), At(Turn(2), {Object(9, 90, 28, 2)})}, std::nullopt);
  EXPECT_EQ(Summary(r), std::vector<std::string>{"enter_battlefield unknown >battlefield t2"});
  EXPECT_TRUE(r.snapshots.empty());
  EXPECT_FALSE(r.mulligan);
}

// Plays need two states, even those from annotations: the "Put" transfer would make a play at the
// end of a longer window but gives none here. Identity, opponent cards, the snapshot and the entry
// times do not depend on a second state.
TEST(ParseGamePlaysResult, OneMessageGivesIdentityButNoPlays) {
  Gsm only = Start({Object(9, 90, 28, 2)}, {ZoneTransfer(5, {9}, "Put")});
  const GamePlaysResult r =
      ParseGamePlaysResult(Entries({Line({only}, "", R"("timestamp":"1700000000000")")}), kSeat1);
  EXPECT_TRUE(r.plays.empty());
  EXPECT_TRUE(r.counter_changes.empty());
  EXPECT_EQ(r.match_id, "match-1");
  EXPECT_EQ(r.opponent_cards.size(), 1u);
  EXPECT_EQ(r.snapshots.size(), 1u);
  EXPECT_EQ(r.first_entry_at, Instant(std::chrono::milliseconds(1700000000000)));
  EXPECT_EQ(r.last_entry_at, r.first_entry_at);
  // No entries at all is valid input too and gives an empty record, with times equal to Instant{}.
  const GamePlaysResult none = ParseGamePlaysResult({}, kSeat1);
  EXPECT_TRUE(none.plays.empty());
  EXPECT_EQ(none.first_entry_at, Instant{});
}

// The bounds are the earliest and latest times, not those of the first and last line: the seconds
// run 5, 1, unreadable, 9, and the result is 1 to 9. The unreadable time has to be skipped, or its
// zero value would become the earliest.
TEST(ParseGamePlaysResult, EntryTimesSpanTheWindow) {
  std::vector<std::string> lines = {
      Line({Start()}, "", R"("timestamp":"1700000005000")"),
      Line({At(Turn(2))}, "", R"("timestamp":"1700000001000")"),
      Line({At(Turn(2))}, "", R"("timestamp":"nope")"),
      Line({At(Turn(2))}, "", R"("timestamp":"1700000009000")"),
  };
  const GamePlaysResult r = ParseGamePlaysResult(Entries(lines), kSeat1);
  EXPECT_EQ(r.first_entry_at, Instant(std::chrono::milliseconds(1700000001000)));
  EXPECT_EQ(r.last_entry_at, Instant(std::chrono::milliseconds(1700000009000)));
}

TEST(ParseGamePlaysResult, BadInputHasADefinedResult) {
  // The first line has numbers beyond int64 and a zone id that is text. The second adds a negative
  // turn, an id listed three times in one zone, an object listed twice, and id changes from 5 to
  // 5, 6 to 5 and 5 to 6. The third shows object 6, whose lookup walks that loop. The rest put an
  // array, an empty object, a string and a number where the structure expects something else.
  const std::vector<std::string> lines = {
      R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage","gameStateMessage":{"gameObjects":[{"instanceId":1e300,"zoneId":"x"}],"annotations":[{"type":["AnnotationType_ZoneTransfer"],"affectedIds":[77,1e300],"details":[{"key":"category","valueString":["CastSpell"]}]}]}}]}})",
      R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage","gameStateMessage":{"turnInfo":{"turnNumber":-1e300},"players":[{"seatId":1e300,"lifeTotal":-1e300}],"zones":[{"zoneId":28,"objectInstanceIds":[5,5,5]}],"gameObjects":[{"instanceId":5,"grpId":-3,"zoneId":28,"attackState":"AttackState_Attacking"},{"instanceId":5,"grpId":4,"zoneId":1e300}],"annotations":[{"type":["AnnotationType_ObjectIdChanged"],"details":[{"key":"orig_id","valueInt32":[5]},{"key":"new_id","valueInt32":[5]}]},{"type":["AnnotationType_ObjectIdChanged"],"details":[{"key":"orig_id","valueInt32":[6]},{"key":"new_id","valueInt32":[5]}]},{"type":["AnnotationType_ObjectIdChanged"],"details":[{"key":"orig_id","valueInt32":[5]},{"key":"new_id","valueInt32":[6]}]}]}}]}})",
      R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage","gameStateMessage":{"players":[{"seatId":1e300,"lifeTotal":1e300}],"gameObjects":[{"instanceId":6,"grpId":4,"zoneId":27}],"annotations":[{"type":["AnnotationType_ZoneTransfer"],"affectedIds":[6],"details":[{"key":"category","valueString":[3]}]}]}}]}})",
      R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage","gameStateMessage":[]},{"type":"GREMessageType_GameStateMessage","gameStateMessage":{}}]}})",
      R"({"greToClientEvent":{"greToClientMessages":"no"}})",
      R"({"greToClientEvent":7})",
  };
  const GamePlaysResult r = ParseGamePlaysResult(Entries(lines), kSeat1);
  // Repeats the numbering check of Derive, since this test starts from raw lines and calls the
  // parser directly.
  for (size_t i = 0; i < r.plays.size(); ++i) {
    EXPECT_EQ(r.plays[i].sequence_number, static_cast<int64_t>(i));
  }
  // The ids chain 5 -> 6 -> 5: the history lookup must stop.
  EXPECT_FALSE(r.plays.empty());
}

// "tTURN lands P/O hand P/O" per snapshot.
std::vector<std::string> Boards(const GamePlaysResult& r) {
  // Own figures come before the slash and the opponent's after it: one own land and two empty
  // hands on turn 1 read "t1 lands 1/0 hand 0/0". Life totals are left out.
  std::vector<std::string> out;
  for (const GameSnapshot& s : r.snapshots) {
    out.push_back(fmt::format("t{} lands {}/{} hand {}/{}", s.turn_number, s.player_lands_in_play,
                              s.opponent_lands_in_play, s.player_cards_in_hand,
                              s.opponent_cards_in_hand));
  }
  return out;
}

// Windows as the session buffer cuts them: a turn's last message may lack
// turn information, the window may open before its turn is known, and a
// prefix may hold any date.
TEST(ParseGamePlaysResult, WindowEdges) {
  // The date prefix in the last case names no time zone. Fixing the zone to UTC makes 2020-07-29
  // 10:00:00 equal 1596016800 seconds on any machine.
  testutil::ScopedTimeZone utc("UTC0");
  const std::string attacking = R"(,"attackState":"AttackState_Attacking")";
  Gsm land_in_hand = Start({Land(9, 90, 31, 1)});
  // Overwrites the fifth entry of StandardZones, so this setup depends on the order of that list.
  land_in_hand.zones[4] = Zone(31, "ZoneType_Hand", 1, {9});
  Gsm land_played = At("", {Land(9, 90, 28, 1)}, {ZoneTransfer(5, {9}, "PlayLand")});
  // The hand is listed again as empty and the battlefield with card 9. If this message without
  // turn information were left out of turn 1, its snapshot would still show the land in hand, not
  // "lands 1/0 hand 0/0".
  land_played.zones = {Zone(31, "ZoneType_Hand", 1, {}), Zone(28, "ZoneType_Battlefield", 0, {9})};
  Gsm attack_unknown_turn = Start({Object(9, 90, 28, 1, attacking), Object(10, 100, 28, 1)});
  // Clearing the turn leaves object 9 attacking in a window that does not yet know its turn, the
  // starting point of three cases below.
  attack_unknown_turn.turn_info.clear();
  // A line without any state: it can contribute an entry time but no play or snapshot.
  const std::string empty_line = R"({"greToClientEvent":{"greToClientMessages":[]}})";
  // A window cut in the middle of game 1: turn 9 first.
  auto mid_game = [](std::vector<std::string> objects = {}) {
    Gsm m = Start(std::move(objects));
    m.turn_info = Turn(9);
    return m;
  };
  const std::string viewed = R"(,"viewers":[1])";
  Gsm other_library = At(Turn(9), {Object(169, 70503, 40, 1, viewed)});
  // Declares zone 40 as a library, an id the other cases do not use. The card must be recognised
  // as lying in a library by the declared type; a check for fixed ids would report it.
  other_library.zones = {Zone(40, "ZoneType_Library", 1)};
  Gsm opponents_library = At(Turn(9), {Object(169, 70503, 32, 1, viewed), Object(170, 0, 40, 2)});
  opponents_library.zones = {Zone(32, "ZoneType_Library", 2), Zone(40, "ZoneType_Library", 2)};
  // A window that starts without zones: 28 is declared by its third message.
  Gsm declared_late = At(Turn(9), {Object(313, 94886, 28, 1), Object(314, 94887, 28, 1)});
  // The battlefield is declared only here, after object 313 was already shown in it. Neither the
  // late declaration nor the first sighting of 314 may turn into a play.
  declared_late.zones = {Zone(28, "ZoneType_Battlefield", 0, {313, 314})};
  std::vector<std::string> library_objects;
  // Ids run from 1000 to 11650, with no card id, as hidden cards are listed. One false play per
  // object would flood the record.
  for (int64_t i = 0; i < 10651; ++i) library_objects.push_back(Object(1000 + i, 0, 36, 2));
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> plays;
    std::vector<std::string> boards;
    Instant first_entry{}, last_entry{};
  };
  // In the first attacker case object 9 attacks from the first message on, so it counts as
  // reported for turn 5, the first turn learned. Object 10 starts attacking in turn 5 and makes
  // that turn's play, and object 9 makes one again in turn 6. In the next case object 10 starts
  // after the first message but before the turn is known, and its single play carries turn 5.
  const Case cases[] = {
      {"ATurnEndsAtItsLastMessageWithoutTurnInfo",
       {Line(land_in_hand), Line(land_played)},
       {"land_drop player hand>battlefield t1"},
       {"t1 lands 1/0 hand 0/0"}},
      {"ACardThePlayerViewsInHisLibraryIsNoPlay",
       {Line(mid_game()), Line(At(Turn(9), {Object(169, 70503, 32, 1, viewed)}))},
       {},
       {"t9 lands 0/0 hand 0/0"}},
      {"HisLibraryIsKnownByTheZoneListNotByItsId",
       {Line(mid_game()), Line(other_library)},
       {},
       {"t9 lands 0/0 hand 0/0"}},
      {"ACardOfUnknownOriginInALibraryOfEitherSeatIsNoPlay",
       {Line(mid_game()), Line(opponents_library)},
       {},
       {"t9 lands 0/0 hand 0/0"}},
      {"ThousandsOfHiddenLibraryCardsOfUnknownOriginAreNoPlays",
       {Line(mid_game()), Line(At(Turn(9), library_objects))},
       {},
       {"t9 lands 0/0 hand 0/0"}},
      {"ACardOfUnknownOriginInAZoneNotDeclaredYetIsNoPlay",
       {Line(At(Turn(9))), Line(At(Turn(9), {Object(313, 94886, 28, 1)})), Line(declared_late)},
       {},
       {}},
      {"AViewedCardSeenArrivingInHisLibraryIsAMove",
       {Line(mid_game({Object(169, 70503, 31, 1)})),
        Line(At(Turn(9), {Object(169, 70503, 32, 1, viewed)}))},
       {"zone_change player hand>library t9"},
       {"t9 lands 0/0 hand 0/0"}},
      {"NoSnapshotBeforeTheTurnIsKnown", {Line(attack_unknown_turn), Line(At(""))}, {}, {}},
      {"AnAttackerOfTheFirstMessageIsReportedForTheTurnFirstLearned",
       {Line(attack_unknown_turn), Line(At("", {Object(9, 90, 28, 1, attacking)})),
        Line(At(Turn(5), {Object(9, 90, 28, 1, attacking), Object(10, 100, 28, 1, attacking)})),
        Line(At(Turn(6), {Object(9, 90, 28, 1, attacking)}))},
       {"attack player battlefield>battlefield t5", "attack player battlefield>battlefield t6"},
       {"t5 lands 0/0 hand 0/0", "t6 lands 0/0 hand 0/0"}},
      {"AnAttackSeenBeforeTheTurnIsKnownIsReportedOnceInTheTurnFirstLearned",
       {Line(attack_unknown_turn), Line(At("", {Object(10, 100, 28, 1, attacking)})),
        Line(At(Turn(5), {Object(10, 100, 28, 1, attacking)}))},
       {"attack player battlefield>battlefield t5"},
       {"t5 lands 0/0 hand 0/0"}},
      {"APrefixDateTheClockCannotHoldIsNoTime",
       {"2300-01-01 00:00:00 " + empty_line, "2020-07-29 10:00:00 " + Line(Start()),
        "1677-09-21 00:12:43 " + empty_line},
       {},
       {"t1 lands 0/0 hand 0/0"},
       Instant(std::chrono::seconds(1596016800)),
       Instant(std::chrono::seconds(1596016800))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GamePlaysResult r = ParseGamePlaysResult(Entries(c.lines), kSeat1);
    EXPECT_EQ(Summary(r), c.plays);
    EXPECT_EQ(Boards(r), c.boards);
    // Cases without times expect Instant{}, the default in the struct. In the prefix case 2300 and
    // 1677-09-21 00:12:43 lie outside what a signed 64-bit count of nanoseconds since 1970 can
    // hold. Both must be skipped, so that neither wraps round and widens the span.
    EXPECT_EQ(r.first_entry_at, c.first_entry);
    EXPECT_EQ(r.last_entry_at, c.last_entry);
  }
}

// A play belongs to the object that made it: a cast backed out is no cast,
// and an id the engine gives again starts its new object's own plays. A
// state of the whole board (a reconnect's) shows where things stand: what
// it shows first is no move, what changed since the state before it is.
TEST(ParseGamePlaysResult, PlaysBelongToTheObjectThatMadeThem) {
  // A state of turn 5 that lists both hands and the stack in full, with seat 2's hand empty. A
  // card's place is also learned from these lists, so they have to agree with the objects each
  // message adds.
  auto board = [](std::vector<int64_t> own_hand, std::vector<int64_t> stack) {
    Gsm m = At(Turn(5));
    m.zones = {Zone(31, "ZoneType_Hand", 1, own_hand), Zone(35, "ZoneType_Hand", 2, {}),
               Zone(27, "ZoneType_Stack", 0, stack)};
    return m;
  };
  Gsm start = Start({Object(343, 84366, 31, 1)});
  start.turn_info = Turn(5);
  // Card 282 is known only by its id in seat 2's hand, with no object shown. It is the predecessor
  // of the opponent's later casts and gives them their "hand" origin.
  start.zones = {Zone(31, "ZoneType_Hand", 1, {343}), Zone(35, "ZoneType_Hand", 2, {282}),
                 Zone(27, "ZoneType_Stack", 0, {}), Zone(28, "ZoneType_Battlefield", 0, {}),
                 Zone(30, "ZoneType_Limbo", 0, {})};
  Gsm cast = board({}, {345});
  cast.objects = {Object(345, 84366, 27, 1)};
  // The id change links 345 to 343 and the transfer names the cast, so both sources see this move
  // from hand to stack.
  cast.annotations = {IdChanged(1, 343, 345), ZoneTransfer(2, {345}, "CastSpell", 31)};
  Gsm back_old_id = board({343}, {});  // the card back in hand under its old id
  back_old_id.objects = {Object(343, 84366, 31, 1)};
  Gsm back_new_id = board({345}, {});  // ... or under the id of the cast
  back_new_id.objects = {Object(345, 84366, 31, 1)};
  // The opponent's hidden card 282 becomes the given id on the stack. Passing 345 reuses the id of
  // the player's withdrawn cast for another card and another seat; passing 350 is the same cast
  // under a fresh id.
  auto opponent_casts = [&](int64_t id) {
    Gsm m = board({}, {id});
    m.objects = {Object(id, 96628, 27, 2)};
    m.annotations = {IdChanged(3, 282, id), ZoneTransfer(4, {id}, "CastSpell", 35)};
    return m;
  };
  auto resolves_as = [](int64_t id, int64_t grp, int64_t seat) {
    return At(Turn(5), {Object(id, grp, 28, seat)}, {ZoneTransfer(5, {id}, "Resolve")});
  };
  Gsm resolves = resolves_as(345, 84366, 1);

  // A reconnect's whole board: the graveyard and exile listed again, one
  // creature of the board before now in the graveyard.
  Gsm before = Start({Object(10, 1000, 28, 1), Object(11, 1100, 28, 2)});
  before.turn_info = Turn(9);
  // Object 10 was on the battlefield and is now in the graveyard, which is a move; object 11 has
  // not moved. Objects 400, 401 and 402 appear for the first time in graveyards and exile, and a
  // whole board only shows that they lie there.
  Gsm full =
      At(Turn(9), {Object(10, 1000, 33, 1), Object(11, 1100, 28, 2), Object(400, 4000, 33, 1),
                   Object(401, 4010, 29, 2), Object(402, 4020, 37, 2)});
  full.zones = StandardZones();
  full.state_type = "GameStateType_Full";
  Gsm first_full = before;
  first_full.state_type = "GameStateType_Full";
  // Object 403 is in the first whole board but not in the next one. Its absence must not be read
  // as a move.
  first_full.objects.push_back(Object(403, 4030, 33, 1));
  // The whole board made no play for object 400 but must still record its place, or this exile
  // would have no "graveyard" origin.
  Gsm after_full = At(Turn(9), {Object(400, 4000, 29, 1)});
  struct Case {
    const char* name;
    std::vector<Gsm> window;
    std::vector<std::string> plays;
  };
  // Backing out a cast has to free its key per instance, turn and action as well as remove the
  // play. Otherwise the cast repeated under the same ids would be taken for a duplicate and lost.
  // In the case with ids given twice, 345 is cast and resolved by the opponent before 350 is cast,
  // so two casts and one resolve remain, and none of them is the player's.
  const Case cases[] = {
      {"a cast backed out under the old id, the id given again",
       {start, cast, back_old_id, opponent_casts(345)},
       {"cast_spell opponent hand>stack t5"}},
      {"a cast backed out under the old id, a fresh id",
       {start, cast, back_old_id, opponent_casts(350)},
       {"cast_spell opponent hand>stack t5"}},
      {"a cast backed out under its own id",
       {start, cast, back_new_id, opponent_casts(350)},
       {"cast_spell opponent hand>stack t5"}},
      {"a cast backed out, then cast again under the same ids",
       {start, cast, back_old_id, cast},
       {"cast_spell player hand>stack t5"}},
      {"ids given again twice in one turn",
       {start, cast, back_old_id, opponent_casts(345), resolves_as(345, 96628, 2),
        opponent_casts(350)},
       {"cast_spell opponent hand>stack t5", "resolve_spell opponent stack>battlefield t5",
        "cast_spell opponent hand>stack t5"}},
      {"a cast that resolves stays a cast",
       {start, cast, resolves},
       {"cast_spell player hand>stack t5", "resolve_spell player stack>battlefield t5"}},
      {"a reconnect's whole board: only the creature that died moved",
       {before, full},
       {"to_graveyard player battlefield>graveyard t9"}},
      {"a card first seen in a whole board moves on later",
       {before, full, after_full},
       {"to_graveyard player battlefield>graveyard t9", "exile player graveyard>exile t9"}},
      {"a window opening on a whole board: its first state is where things stand",
       {first_full, full},
       {"to_graveyard player battlefield>graveyard t9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Summary(Derive(c.window)), c.plays);
  }
}

// A window that began after the game's start (a daemon started mid-game, a
// partial window) shows, in its first sightings, where things stood: only
// what the window names arriving, or a change between two of its states,
// is a play.
TEST(ParseGamePlaysResult, AWindowJoinedMidGame) {
  const std::string tapped = R"(,"isTapped":true)";
  // Game 1 gives a message of turn 5 without game information; another game number gives turn 1
  // with that number. Neither names the start stage, so even a window opening in a first turn
  // counts as joined midway.
  auto diff = [](int64_t game, std::vector<std::string> objects = {},
                 std::vector<std::string> annotations = {}, std::vector<std::string> zones = {}) {
    Gsm m = At(Turn(game == 1 ? 5 : 1), std::move(objects), std::move(annotations));
    m.zones = std::move(zones);
    if (game != 1) m.game_info = GameInfo("match-1", game);
    return m;
  };
  // An annotation that mentions the object but does not say it arrived. It must not count as
  // naming an arrival, or lands tapped for mana would be reported as entering.
  const std::string untapped =
      R"({"id":3,"affectedIds":[100],"type":["AnnotationType_TappedUntappedPermanent"]})";
  const std::string token =
      R"({"instanceId":300,"grpId":7000,"type":"GameObjectType_Token","zoneId":28,"ownerSeatId":1,"controllerSeatId":1})";
  struct Case {
    const char* name;
    std::vector<Gsm> window;
    std::vector<std::string> plays;
  };
  // The casts and land drops have predecessors such as 290 that the window never shows, so their
  // origin can come only from the source zone of the transfer: 29 gives "exile" and 31 gives
  // "hand". Those windows declare no zones either, yet the moves count because annotations name
  // them. Object 303 makes no play when first shown, but its later change from 28 to 37 does.
  const Case cases[] = {
      {"lands tapped for mana stood there all along",
       {diff(1),
        diff(1, {Land(100, 10, 28, 1, tapped), Land(200, 20, 28, 1, tapped)},
             {untapped,
              R"({"id":4,"affectedIds":[200],"type":["AnnotationType_TappedUntappedPermanent"]})"},
             {Zone(28, "ZoneType_Battlefield", 0, {100, 200})})},
       {}},
      {"a token made",
       {diff(1),
        diff(1, {token}, {R"({"id":1,"affectedIds":[300],"type":["AnnotationType_TokenCreated"]})"},
             {Zone(28, "ZoneType_Battlefield", 0, {300})})},
       {"enter_battlefield player >battlefield t5"}},
      {"a card cast from exile",
       {diff(1), diff(1, {Object(301, 555, 27, 1)},
                      {IdChanged(1, 290, 301), ZoneTransfer(2, {301}, "CastSpell", 29)})},
       {"cast_spell player exile>stack t5"}},
      {"a land played",
       {diff(1), diff(1, {Land(302, 556, 28, 1)},
                      {IdChanged(1, 291, 302), ZoneTransfer(2, {302}, "PlayLand", 31)})},
       {"land_drop player hand>battlefield t5"}},
      {"a card first shown, then moved",
       {diff(1), diff(1, {Object(303, 557, 28, 2)}), diff(1, {Object(303, 557, 37, 2)})},
       {"to_graveyard opponent battlefield>graveyard t5"}},
      {"a window that starts in game 2's first turn",
       {diff(2), diff(2, {Land(110, 11, 28, 2, tapped)}),
        diff(2, {Land(304, 558, 28, 1)}, {ZoneTransfer(2, {304}, "PlayLand", 31)})},
       {"land_drop player hand>battlefield t1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GamePlaysResult r = Derive(c.window);
    // Guards the setup: if a window counted as holding the game's start, its first sightings would
    // be judged by the other rule.
    EXPECT_FALSE(r.game_start_seen);
    EXPECT_EQ(Summary(r), c.plays);
  }
}

// The order of the rules decides where several could match. Hand to stack and stack to battlefield
// are settled by the pair of zones before the rules that look at the destination alone.
TEST(DetermineActionType, DecisionList) {
  // The land type comes second in the list on purpose, so a check of the first type only would
  // fail.
  const std::vector<std::string> land = {"CardType_Creature", "CardType_Land"};
  const std::vector<std::string> none;
  struct Case {
    std::string_view from, to;
    // Refers to one of the two vectors above, which outlive the table; a temporary here would
    // leave a dangling reference.
    const std::vector<std::string>& types;
    std::string_view want;
  };
  // The land moving from graveyard to battlefield is "enter_battlefield", since a land drop needs
  // the hand as its origin. The last row has an unknown origin and falls through to "zone_change".
  const Case cases[] = {
      {"hand", "battlefield", land, "land_drop"},
      {"hand", "battlefield", none, "play_card"},
      {"hand", "stack", none, "cast_spell"},
      {"stack", "battlefield", none, "resolve_spell"},
      {"library", "hand", none, "draw"},
      {"battlefield", "graveyard", none, "to_graveyard"},
      {"hand", "exile", none, "exile"},
      {"graveyard", "battlefield", land, "enter_battlefield"},
      {"graveyard", "stack", none, "cast_spell"},
      {"battlefield", "hand", none, "zone_change"},
      {"", "limbo", none, "zone_change"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::DetermineActionType(c.from, c.to, c.types), c.want) << c.from << ">" << c.to;
  }
}

TEST(NormalizePhaseAndStep, ShortensKnownNames) {
  EXPECT_EQ(detail::NormalizePhase("Phase_Beginning"), "Beginning");
  // An unknown name passes through whole, prefix included, so a new engine phase stays visible in
  // the record.
  EXPECT_EQ(detail::NormalizePhase("Phase_Other"), "Phase_Other");
  // The short names are not just the engine's without the prefix: "DeclareAttack" becomes
  // "DeclareAttackers" and "End" becomes "EndStep".
  EXPECT_EQ(detail::NormalizeStep("Step_DeclareAttack"), "DeclareAttackers");
  EXPECT_EQ(detail::NormalizeStep("Step_End"), "EndStep");
  EXPECT_EQ(detail::NormalizeStep(""), "");
}

TEST(DetectFirstTurnActivePlayer, PlayStageDecides) {
  // An empty stage adds no game information at all, which is how most messages of a window look to
  // the detector.
  auto msg = [](int64_t turn, int64_t active, const char* stage) {
    Gsm m = At(Turn(turn, "Phase_Beginning", "", active));
    if (*stage) m.game_info = GameInfo("m", 1, stage);
    return m;
  };
  auto first = [](const std::vector<Gsm>& w) {
    return detail::DetectFirstTurnActivePlayer(ParseGREMessages(Entries(w)));
  };
  EXPECT_EQ(first({msg(1, 2, "GameStage_Start"), msg(1, 1, "GameStage_Play")}), 1);
  EXPECT_EQ(first({msg(1, 2, "GameStage_Start")}), 0);
  // The play stage wins over position: the earlier message of turn 1 says seat 2 but has no stage,
  // so it would count only if no play-stage message of turn 1 followed.
  EXPECT_EQ(first({msg(1, 2, ""), msg(1, 1, "GameStage_Play")}), 1);
  EXPECT_EQ(first({msg(1, 2, ""), msg(2, 1, "")}), 2);
  // The play stage alone is not enough. This message is of turn 2, so neither rule accepts it and
  // the result is 0, meaning no seat was found.
  EXPECT_EQ(first({msg(2, 2, "GameStage_Play")}), 0);
}

}  // namespace
}  // namespace qm::logparse
