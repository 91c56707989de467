// The game-end flush over small windows written from the message shapes, and
// over the real 2020 game.
#include "services/daemon/internal/daemon/game_end.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/logparse/gre_test_lines.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/gre/manager.h"

namespace qm::daemon {
namespace {

namespace tl = logparse::testlines;

// A line dated ms after a fixed instant (the entry's own "timestamp").
std::string Dated(const std::vector<tl::Gsm>& messages, int64_t ms) {
  // Only the distance between dates matters to these tests: lines at 0 and 599900 are 599.9 s
  // apart.
  return tl::Line(messages, "", fmt::format(R"("timestamp":"{}")", 1765800000000 + ms));
}

// The default match id differs from the "m-1" written in the lines, so a test can see which source
// won. The session key is the one under which the advice test stores its entries. The window's
// game number is left at its default, for a test to set when it needs one.
gre::Window WindowOf(const std::vector<std::string>& lines, int64_t seat, bool partial,
                     std::string match_id = "arg-match") {
  gre::Window w;
  w.session_key = "live-s";
  w.match_id = std::move(match_id);
  w.entries = tl::Entries(lines);
  w.partial = partial;
  w.player_seat = seat;
  return w;
}

// Turn 1: the player's land leaves the hand; turn 3 the opponent loses 2.
std::vector<std::string> SmallGame(bool with_connect, bool with_game_info = true) {
  // Both players at 20 give the baseline for later life changes. Without game info the stage is
  // still the start, so the window counts as holding the game's beginning and only the match id
  // and number are absent.
  tl::Gsm first{.turn_info = tl::Turn(1, "Phase_Main1", "", 1),
                .objects = {tl::Land(100, 5000, 31, 1)},
                .zones = tl::StandardZones(),
                .players = {tl::Player(1, 20), tl::Player(2, 20)},
                .annotations = {},
                .game_info = with_game_info ? tl::GameInfo("m-1", 1, "GameStage_Start")
                                            : R"({"stage":"GameStage_Start"})"};
  // Object 100 goes from zone 31 to zone 28 with a PlayLand transfer, which the parser reports as
  // a land_drop from hand to battlefield.
  tl::Gsm land{
      .turn_info = tl::Turn(1, "Phase_Main1", "", 1),
      .objects = {tl::Land(100, 5000, 28, 1)},
      .zones = {tl::Zone(28, "ZoneType_Battlefield", 0, {100}), tl::Zone(31, "ZoneType_Hand", 1)},
      .players = {},
      .annotations = {tl::ZoneTransfer(1, {100}, "PlayLand", 31)},
      .game_info = ""};
  // Player 1 stays at 20 and yields no entry; player 2 goes from 20 to 18 and yields the single
  // life change of -2.
  tl::Gsm hit{.turn_info = tl::Turn(3, "Phase_Combat", "Step_CombatDamage", 1),
              .objects = {},
              .zones = {},
              .players = {tl::Player(1, 20), tl::Player(2, 18)},
              .annotations = {},
              .game_info = ""};
  std::vector<std::string> lines;
  // The connection line counts as an entry, so the log lines expected below say entries=4 with it
  // and entries=3 without.
  if (with_connect) lines.push_back(tl::ConnectLine(1));
  lines.push_back(Dated({first}, 0));
  lines.push_back(Dated({land}, 1000));
  // Just short of 600 s after the first line, so that a duration rounded up would show as 600
  // instead of 599.
  lines.push_back(Dated({hit}, 599900));
  return lines;
}

// A decoding failure is reported with the offending text but does not stop the calling test.
contract::GamePlayPayload Decode(const std::string& json) {
  contract::GamePlayPayload p;
  EXPECT_TRUE(base::json::DecodeInto(json, p).has_value()) << json;
  return p;
}

// Fixes the order of the keys and which of them vanish when the seat is unknown. The lines name an
// active seat for turn 1, yet there is no player_on_play, because there is no player's seat to
// compare it with.
TEST(GameEndFlush, UnresolvedSeatPayloadByteForByte) {
  base::LogCapture logs;
  const gre::Window w = WindowOf(SmallGame(false), 0, false);
  const contract::GamePlayPayload p = detail::GameEndPayload(w, nullptr);
  EXPECT_EQ(base::json::Encode(p),
            R"({"match_id":"m-1","game_number":1,"winning_team_id":0,"turn_count":3,)"
            R"("duration_secs":599,"schema_version":2,"life_changes":[{"team_id":2,)"
            R"("life_total":18,"delta":-2,"turn_number":3}],"card_plays":[{"game_number":1,)"
            R"("turn_number":1,"phase":"Main1","arena_id":5000,"player_type":"unknown",)"
            R"("action_type":"land_drop","zone_from":"hand","zone_to":"battlefield"}],)"
            R"("partial":true,"player_seat_resolved":false})");
  // The two plays counted are the land drop and the life change, which the payload splits into
  // separate lists. The match id logged is the window's, while the record carries "m-1" from the
  // lines.
  EXPECT_TRUE(logs.Contains(
      "[daemon] WARN flushGREBuffer: session=live-s match_id=arg-match entries=3 — player seat "
      "UNRESOLVED (no ConnectResp in window and none recorded for the session); 2 plays emitted "
      "with player_type=unknown, snapshots and opponent cards suppressed, flush downgraded to "
      "partial"));
  // Downgraded for the seat: the finality line is not written as well.
  EXPECT_FALSE(logs.Contains("game-end flush is missing"));
}

// Walks the order in which a seat is found. Session seat 2 differs from the seat 1 of the
// connection line, so the number in the log shows where it came from.
TEST(GameEndFlush, SeatFromTheWindowOrTheSession) {
  struct Case {
    const char* name;
    bool connect;
    int64_t session_seat;
    bool resolved, partial, session_line;
  };
  // In the last case the lines give no recipient seat either, so every source is exhausted and the
  // record is downgraded.
  const Case cases[] = {
      {"ConnectRespInWindow", true, 0, true, false, false},
      {"SessionSeat", false, 2, true, false, true},
      {"Neither", false, 0, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture logs;
    const contract::GamePlayPayload p =
        detail::GameEndPayload(WindowOf(SmallGame(c.connect), c.session_seat, false), nullptr);
    EXPECT_EQ(p.player_seat_resolved, std::optional<bool>(c.resolved));
    EXPECT_EQ(p.partial, c.partial);
    // Snapshots need to know which side is the player, so they are present exactly when the seat
    // is resolved.
    EXPECT_EQ(p.snapshots.empty(), !c.resolved);
    EXPECT_EQ(logs.Contains("[daemon] flushGREBuffer: session=live-s match_id=arg-match — seat "
                            "not in flush window, using session seat 2"),
              c.session_line);
  }
}

// Covers where the match id and game number come from and when their absence downgrades the
// record. Each window has a connection line and the game's first state, so neither the seat nor a
// missing start can be the reason for a partial result.
TEST(GameEndFlush, FinalityDowngrade) {
  struct Case {
    const char* name;
    bool game_info, partial_in;
    std::string match_arg;
    const char* missing;  // nullptr: no line
    std::string want_match;
    int64_t want_game;
    int64_t window_game = 0;  // the game the buffer knows
  };
  // With match ids, the lines' "m-1" beats the window's "arg". With numbers, the lines' 1 beats
  // the buffer's 2, and the buffer's 2 is used only where the lines name none. A window without
  // any number keeps 0 and is reported as missing game_number.
  const Case cases[] = {
      {"FinalWithGameInfo", true, false, "arg", nullptr, "m-1", 1},
      {"LinesNamingNoGameTakeTheBuffersGame", false, true, "arg", nullptr, "arg", 2, 2},
      {"TheLinesGameBeforeTheBuffers", true, true, "arg", nullptr, "m-1", 1, 2},
      {"MatchFromArgumentStaysFinalButNumberless", false, false, "arg", "[game_number]", "arg", 0},
      {"NeitherMatchNorGame", false, false, "", "[match_id game_number]", "", 0},
      {"ArrivedPartialNeverLogs", false, true, "", nullptr, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture logs;
    gre::Window w = WindowOf(SmallGame(true, c.game_info), 0, c.partial_in, c.match_arg);
    // Set after building the window because WindowOf takes no game number.
    w.game_number = c.window_game;
    const contract::GamePlayPayload p = detail::GameEndPayload(w, nullptr);
    EXPECT_EQ(p.match_id, c.want_match);
    EXPECT_EQ(p.game_number, c.want_game);
    // A record ends partial either because it arrived so or because something was missing; the
    // second reason is the only one that logs.
    EXPECT_EQ(p.partial, c.partial_in || c.missing != nullptr);
    if (c.missing) {
      // The first match id is the window's and the last is the record's. Both are quoted, so an
      // empty one shows as a pair of quotes instead of a gap.
      EXPECT_TRUE(logs.Contains(fmt::format(
          "[daemon] WARN flushGREBuffer: session=live-s match_id=\"{}\" entries=4 — game-end "
          "flush is missing {}, so it is not a finalized game record; downgraded to partial "
          "rather than emitted as a game the projection worker would reject (match_id=\"{}\" "
          "game_number={})",
          c.match_arg, c.missing, c.want_match, c.want_game)))
          << fmt::format("{}", fmt::join(logs.Messages(), "\n"));
    } else {
      EXPECT_FALSE(logs.Contains("game-end flush is missing"));
    }
  }
}

TEST(GameEndFlush, TurnCountDurationAndLifeChanges) {
  const contract::GamePlayPayload p =
      detail::GameEndPayload(WindowOf(SmallGame(true), 0, false), nullptr);
  EXPECT_EQ(p.turn_count, 3);
  EXPECT_EQ(p.duration_secs, 599);  // 599.9 s, fractions dropped
  // GameEndPayload does not fill in a winner, so the field keeps its default of 0 even for a
  // finished game.
  EXPECT_EQ(p.winning_team_id, 0);
  EXPECT_EQ(p.schema_version, 2);

  // One message: no plays, no dates span, and still a life_changes array.
  const contract::GamePlayPayload one = detail::GameEndPayload(
      WindowOf({tl::ConnectLine(1), SmallGame(false)[0]}, 0, false), nullptr);
  // One dated message gives no span between a first and a last entry, so the duration stays at its
  // default.
  EXPECT_EQ(one.duration_secs, 0);
  const std::string json = base::json::Encode(one);
  // An empty life_changes is written as an empty array, whereas an empty card_plays is left out
  // altogether.
  EXPECT_THAT(json, testing::HasSubstr(R"("life_changes":[])"));
  EXPECT_THAT(json, testing::Not(testing::HasSubstr("card_plays")));

  // Totals at the integer edges: the change is held at the edge.
  tl::Gsm edge{.turn_info = tl::Turn(4),
               .objects = {},
               .zones = {},
               .players = {tl::Player(1, 20), tl::Player(2, -9223372036854775807 - 1)},
               .annotations = {},
               .game_info = ""};
  tl::Gsm back = edge;
  back.players = {tl::Player(2, 20)};
  tl::Gsm top = edge;
  top.players = {tl::Player(2, 9223372036854775807)};
  std::vector<std::string> lines = SmallGame(true);
  // All four share one date, so the order of the resulting changes comes from the order of the
  // lines. They follow the small game, which leaves player 2 at 18.
  for (const tl::Gsm& m : {edge, back, top, edge}) lines.push_back(Dated({m}, 600000));
  const contract::GamePlayPayload edges =
      detail::GameEndPayload(WindowOf(lines, 0, false), nullptr);
  std::vector<std::pair<int64_t, int64_t>> totals;
  for (const auto& l : edges.life_changes) totals.emplace_back(l.life_total, l.delta);
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // From 18 to the minimum the true difference is below the range and is held at kMin. From the
  // minimum to 20 it is above the range and is held at kMax. From 20 to the maximum it fits, as
  // kMax - 20. From the maximum back to the minimum it is held at kMin again.
  EXPECT_EQ(totals, (std::vector<std::pair<int64_t, int64_t>>{
                        {18, -2}, {kMin, kMin}, {20, kMax}, {kMax, kMax - 20}, {kMin, kMin}}));
}

// A window from before the first turn (the offered seven, kept) into turn
// 1, whose first-turn active seat is given.
std::vector<std::string> MulliganGame(int64_t active, bool numbered_plays) {
  // There is no turn yet, and player 1 has a mulligan response pending. The messages after this
  // one drop the pending response.
  tl::Gsm pregame{
      .turn_info = "",
      .objects = {tl::Object(200, 7000, 31, 1), tl::Object(201, 7001, 31, 1)},
      .zones = tl::StandardZones(),
      .players = {tl::Player(
                      1, 20,
                      R"(,"maxHandSize":7,"pendingMessageType":"ClientMessageType_MulliganResp")"),
                  tl::Player(2, 20)},
      .annotations = {},
      .game_info = numbered_plays ? tl::GameInfo("m-2", 2, "GameStage_Start") : ""};
  // The active seat of turn 1 is what decides player_on_play, so the caller's value arrives here.
  tl::Gsm first{.turn_info = tl::Turn(1, "Phase_Beginning", "", active),
                .objects = {},
                .zones = {},
                .players = {tl::Player(1, 20), tl::Player(2, 20)},
                .annotations = {},
                .game_info = numbered_plays ? tl::GameInfo("m-2", 2) : ""};
  // Player 1 drops from 20 to 19, which gives the game a life change in turn 1.
  tl::Gsm next{.turn_info = tl::Turn(1, "Phase_Main1", "", active),
               .objects = {},
               .zones = {},
               .players = {tl::Player(1, 19), tl::Player(2, 20)},
               .annotations = {},
               .game_info = ""};
  if (!numbered_plays) {
    // Still before the first turn, the hand kept: no play and no board
    // carries a number; only the window's last line names the game.
    tl::Gsm info{.turn_info = "",
                 .objects = {},
                 .zones = {},
                 .players = {tl::Player(1, 20, R"(,"maxHandSize":7)")},
                 .annotations = {},
                 .game_info = tl::GameInfo("m-2", 2)};
    // Only three lines: the numbered turn 1 messages are left out, since a play or board from them
    // could supply the game number early.
    return {tl::ConnectLine(1), Dated({pregame}, 0), Dated({info}, 20)};
  }
  return {tl::ConnectLine(1), Dated({pregame}, 0), Dated({first}, 5), Dated({next}, 10)};
}

// Advice is found by session key and game number, and only when a play or snapshot supplied that
// number. The three windows cover full advice, a deck list alone, and a number that arrives too
// late for the lookup.
TEST(GameEndFlush, RetainedAdviceByGameNumber) {
  handstate::RetainedStore retained;
  auto eval = std::make_shared<mulligan::Evaluation>();
  eval->recommendation = "keep";
  eval->margin = 0.25;
  retained.Put("live-s", 2, {eval, nullptr});
  retained.PutDeckCards("live-s", 2, {{7000, 4}});
  // A deck for another game of the same session, which must not turn up in the record of game 2.
  retained.PutDeckCards("live-s", 3, {{9, 1}});

  const contract::GamePlayPayload p =
      detail::GameEndPayload(WindowOf(MulliganGame(1, true), 0, false), &retained);
  ASSERT_TRUE(p.mulligan.has_value());
  EXPECT_EQ(p.game_number, 2);
  EXPECT_EQ(p.mulligan->recommendation, std::optional<std::string>("keep"));
  EXPECT_EQ(p.mulligan->margin, std::optional<double>(0.25));
  // This 2 is kParamsVersion; that it equals the game number is a coincidence.
  EXPECT_EQ(p.mulligan->params_version, std::optional<int64_t>(2));
  EXPECT_EQ(p.mulligan->deck_cards, (std::vector<contract::DeckCard>{{7000, 4}}));

  // Deck cards without advice still ride along.
  handstate::RetainedStore deck_only;
  deck_only.PutDeckCards("live-s", 2, {{7000, 4}});
  const contract::GamePlayPayload d =
      detail::GameEndPayload(WindowOf(MulliganGame(1, true), 0, false), &deck_only);
  ASSERT_TRUE(d.mulligan.has_value());
  EXPECT_FALSE(d.mulligan->recommendation.has_value());
  EXPECT_FALSE(d.mulligan->params_version.has_value());
  EXPECT_EQ(d.mulligan->deck_cards.size(), 1u);

  // Numbered only by the result's fallback: no advice, no deck list.
  const contract::GamePlayPayload f =
      detail::GameEndPayload(WindowOf(MulliganGame(1, false), 0, false), &retained);
  ASSERT_TRUE(f.mulligan.has_value());
  // The number does end up as 2 and the store holds advice for game 2, so the empty fields below
  // prove that the lookup comes before the fallback. Moving it after would make them fail.
  EXPECT_EQ(f.game_number, 2);
  EXPECT_FALSE(f.mulligan->recommendation.has_value());
  EXPECT_TRUE(f.mulligan->deck_cards.empty());
}

// The connection line puts the player in seat 1 throughout, so active seat 1 means the player went
// first and active seat 2 the opponent.
TEST(GameEndFlush, PlayerOnPlay) {
  struct Case {
    const char* name;
    int64_t active;
    std::optional<bool> want;
  };
  const Case cases[] = {{"SeatOneFirst", 1, true}, {"SeatTwoFirst", 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::GameEndPayload(WindowOf(MulliganGame(c.active, true), 0, false), nullptr)
                  .player_on_play,
              c.want);
  }
  // No first-turn seat known: no key.
  const contract::GamePlayPayload none = detail::GameEndPayload(
      WindowOf({tl::ConnectLine(1), SmallGame(false)[2]}, 0, false), nullptr);
  // The window holds only the turn 3 line, from which nobody can tell who began. The field must
  // then be absent and not false, since false says that the opponent began.
  EXPECT_FALSE(none.player_on_play.has_value());
  EXPECT_THAT(base::json::Encode(none), testing::Not(testing::HasSubstr("player_on_play")));
}

// Checks the envelope around the record through a sink that keeps what it is given. The fake clock
// makes both the date and the deadline exact.
TEST(GameEndFlush, EnvelopeFilledByHandAndSentUnderFiveSeconds) {
  base::FakeClock clock;
  std::optional<contract::DaemonEvent> sent;
  std::optional<base::SteadyTime> deadline;
  GameEndSink sink{
      .retained = nullptr,
      .account_id = [] { return std::string("acct-1"); },
      .session_id = "live-own",
      .send = [&](const base::Context& ctx, contract::DaemonEvent e) -> base::Result<void> {
        sent = std::move(e);
        // The deadline is read inside the send, because the context carrying it lasts only for
        // that call.
        deadline = ctx.Deadline();
        return {};
      },
      .clock = &clock};
  ASSERT_TRUE(FlushGREBuffer(base::Context::Background(), WindowOf(SmallGame(true), 0, false), sink)
                  .has_value());
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->type, "match.game_ended");
  EXPECT_EQ(sent->account_id, "acct-1");
  EXPECT_EQ(sent->session_id, "live-own");  // not the window's key
  // The flush leaves the event id and the sequence at their defaults.
  EXPECT_EQ(sent->event_id, "");
  EXPECT_EQ(sent->sequence, 0u);
  EXPECT_EQ(sent->occurred_at, contract::FormatOccurredAt(clock.Now()));
  // The record was built from the lines, so it names "m-1" and not the window's "arg-match".
  EXPECT_EQ(Decode(sent->payload.text).match_id, "m-1");
  ASSERT_TRUE(deadline.has_value());
  // Nothing advances the fake clock during the flush, so the deadline can be compared for equality
  // without a tolerance.
  EXPECT_EQ(*deadline, clock.SteadyNow() + kGameEndSendTimeout);

  // The send's error comes back as it is.
  sink.send = [](const base::Context&, contract::DaemonEvent) -> base::Result<void> {
    return base::Fail(base::Error("reauth required: user interaction needed"));
  };
  auto failed =
      FlushGREBuffer(base::Context::Background(), WindowOf(SmallGame(true), 0, false), sink);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "reauth required: user interaction needed");
}

// The 2020 session's game-engine lines, in order.
std::vector<std::string> EngineLines2020(const std::filesystem::path& dir) {
  // Opened as binary so that carriage returns arrive alike on each platform and are stripped
  // below. If the file cannot be opened the list is empty, which the callers' check for 131 lines
  // catches.
  std::ifstream in(dir / "session-2020-07-match.log", std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("greToClientEvent") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The 2020 session's one game, as the GRE buffer hands it over at match
// end: the figures the derivation's own real-game test keeps.
TEST(GameEndFlush, RealGame2020) {
  // Skips the test where the recorded session is not available, and names its directory dir where
  // it is.
  QM_SKIP_WITHOUT_FIXTURES(dir);
  const std::vector<std::string> lines = EngineLines2020(dir);
  ASSERT_EQ(lines.size(), 131u);
  int events = 0;
  std::string payload;
  // No retained store and no clock are given, so the record has no advice and the real clock dates
  // the event.
  GameEndSink sink{
      .account_id = [] { return std::string("a"); },
      .session_id = "live-s",
      .send = [&](const base::Context&, contract::DaemonEvent e) -> base::Result<void> {
        ++events;
        payload = e.payload.text;
        return {};
      }};
  ASSERT_TRUE(FlushGREBuffer(base::Context::Background(),
                             WindowOf(lines, 0, false, "4aa81e9f-4cc2-4170-afc3-861a18107930"),
                             sink)
                  .has_value());
  EXPECT_EQ(events, 1);
  const contract::GamePlayPayload p = Decode(payload);
  std::map<std::string, int> kinds;
  // Reading a kind that did not occur yields 0 from the map, which is how the check on "block"
  // works.
  for (const contract::CardPlayEntry& play : p.card_plays) ++kinds[play.action_type];
  EXPECT_EQ(kinds["land_drop"], 11);
  EXPECT_EQ(kinds["cast_spell"], 14);
  EXPECT_EQ(kinds["attack"], 10);
  EXPECT_EQ(kinds["block"], 0);
  EXPECT_EQ(p.turn_count, 12);
  ASSERT_FALSE(p.snapshots.empty());
  // The last board has the player at 17 and the opponent at 0, so the player won; the last life
  // change further down agrees with it.
  EXPECT_EQ(p.snapshots.back().player_life, 17);
  EXPECT_EQ(p.snapshots.back().opponent_life, 0);
  EXPECT_EQ(p.match_id, "4aa81e9f-4cc2-4170-afc3-861a18107930");
  EXPECT_EQ(p.game_number, 1);
  EXPECT_FALSE(p.partial);
  // The window was built with session seat 0, so the seat has to come from the recorded lines
  // themselves.
  EXPECT_EQ(p.player_seat_resolved, std::optional<bool>(true));
  EXPECT_EQ(p.player_on_play, std::optional<bool>(false));  // the opponent went first
  ASSERT_TRUE(p.mulligan.has_value());
  EXPECT_EQ(p.mulligan->opening_hand_size, 7);
  EXPECT_EQ(p.mulligan->kept_card_ids.size(), 7u);
  // The last life change of each side matches the final board.
  ASSERT_FALSE(p.life_changes.empty());
  EXPECT_EQ(p.life_changes.back().life_total, 0);
  EXPECT_GT(p.duration_secs, 0);
}

// The game's windows as the session buffer hands them over at match end,
// for a daemon that began reading at the first of the lines (no ConnectResp
// seen before).
std::vector<gre::Window> MatchEndWindows(const std::vector<std::string>& lines,
                                         const std::string& match_id) {
  // Declared before the manager, whose callback refers to it, so it outlives the manager.
  std::vector<gre::Window> windows;
  auto m = gre::NewManager(500, 15, [&](const base::Context&, gre::Window w) {
    windows.push_back(std::move(w));
    return base::Result<void>();
  });
  const base::Context ctx = base::Context::Background();
  // Lines go in one at a time, as a running daemon would read them. The flush afterwards releases
  // what the manager still holds for the session, and the callback collects it.
  for (const std::string& line : lines) EXPECT_TRUE(m->Append(ctx, "live-s", line).has_value());
  EXPECT_TRUE(m->FlushAllGames(ctx, "live-s", match_id).has_value());
  return windows;
}

// A window begun after the game's start (its last line alone, or the 2020
// game without its first engine lines) is sent partial, with its seat and
// the sides of its plays, and without a mulligan it never saw; one that holds
// the deal, or begins in the mulligan, is the whole game.
TEST(GameEndFlush, AWindowBegunMidGameIsPartial) {
  QM_SKIP_WITHOUT_FIXTURES(dir);
  const std::vector<std::string> lines = EngineLines2020(dir);
  ASSERT_EQ(lines.size(), 131u);
  const std::string match = "4aa81e9f-4cc2-4170-afc3-861a18107930";
  // A closing state with both life totals but no turn, no zones and no objects. It is addressed to
  // seat 1, which is the only hint of the player's seat.
  const std::string game_over =
      R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage","systemSeatIds":[1],"gameStateMessage":{"gameStateId":900,"type":"GameStateType_Diff","gameInfo":{"matchID":"m","gameNumber":1,"stage":"GameStage_GameOver","matchState":"MatchState_GameComplete"},"players":[{"systemSeatNumber":1,"lifeTotal":17,"maxHandSize":7,"teamId":1},{"systemSeatNumber":2,"lifeTotal":15,"maxHandSize":7,"teamId":2}]}}]}})";
  // Copies the lines from the given index to the end, as if reading had begun there.
  auto from = [&](size_t first) {
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(first),
                                    lines.end());
  };
  // A first_turn of 0 marks a case with no card plays to check.
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string match_id;
    bool partial, mulligan;
    int64_t first_turn;  // of its first card play (the cut at 40 is in turn 7, at 60 in turn 8)
  };
  // A cut inside one turn may have its first play in the next, so the cut at 40, in turn 7,
  // expects turn 8. The last case begins in turn 1 and is still partial, which shows that a play
  // from turn 1 does not prove the window whole: the first state or the offer of the hand must be
  // there.
  const std::vector<Case> cases = {
      {"the game-over line alone", {game_over}, "m", true, false, 0},
      {"without the first 40 engine lines", from(40), match, true, false, 8},
      {"without the first 60 engine lines", from(60), match, true, false, 9},
      {"whole", lines, match, false, true, 1},
      {"from the deal, in the mulligan", from(3), match, false, true, 1},
      // Inside turn 1, what came before the window is unknown: not the whole game.
      {"from the opponent's turn 1, after the offer", from(5), match, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture logs;
    std::vector<gre::Window> windows = MatchEndWindows(c.lines, c.match_id);
    ASSERT_EQ(windows.size(), 1u);
    // Confirms that a partial record below was downgraded by GameEndPayload and did not arrive
    // that way.
    ASSERT_FALSE(windows[0].partial);  // the buffer sends it as a whole game
    const contract::GamePlayPayload p = detail::GameEndPayload(std::move(windows[0]), nullptr);
    EXPECT_EQ(p.partial, c.partial);
    EXPECT_EQ(p.player_seat_resolved, std::optional<bool>(true));
    EXPECT_EQ(p.mulligan.has_value(), c.mulligan);
    EXPECT_EQ(p.game_number, 1);
    // The line about the missing start appears exactly for the partial cases, so no other
    // downgrade can be passing for it.
    EXPECT_EQ(
        logs.Contains("window holds neither the game's first state nor the offer of the hand"),
        c.partial);
    if (c.first_turn == 0) continue;
    ASSERT_FALSE(p.card_plays.empty());
    EXPECT_EQ(p.card_plays.front().turn_number, c.first_turn);
    // Even with the start cut off, each play must name a side; "unknown" would mean that the seat
    // was not used in the parse.
    for (const contract::CardPlayEntry& play : p.card_plays) {
      EXPECT_GE(play.turn_number, c.first_turn);
      EXPECT_TRUE(play.player_type == "player" || play.player_type == "opponent")
          << play.player_type << " " << play.action_type << " turn " << play.turn_number;
    }
    EXPECT_FALSE(p.snapshots.empty());
    // The count is the highest turn seen, not the number of turns in the window, so a cut at the
    // front leaves it at 12.
    EXPECT_EQ(p.turn_count, 12);
  }
}

}  // namespace
}  // namespace qm::daemon
