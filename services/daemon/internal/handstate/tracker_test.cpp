/*
 * Exercises the tracker and the retained store with small hand-built requests and decks, then with
 * a recorded session when fixtures are present. Params, Names, Request and Line build the inputs,
 * and their numbers fit together: the hand of Request uses the two card ids that Params describes,
 * and its seat 1 is the one the game-state cases refer to. The tests read state back through the
 * public calls, mostly Current, so they check what a reader would see.
 */
#include "services/daemon/internal/handstate/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/mulligan/fixture_session.h"

namespace qm::handstate {
namespace {

using mulligan::Decision;
using mulligan::DeckParams;

// The 17 lands and 23 spells add up to the deck size of 40. The format is a parameter because it
// decides whether Evaluate gives advice.
std::shared_ptr<const DeckParams> Params(std::string format = "PremierDraft") {
  return std::make_shared<const DeckParams>(
      DeckParams{.format = std::move(format),
                 .deck_size = 40,
                 .land_count = 17,
                 .cards = {{1001, 17, true, "G", 0}, {2001, 23, false, "G", 2}}});
}

// Ids run upward from 1001, so Names(2) holds 1001 and 1002. The Refresh tests depend on the size
// of the table, not on which cards it names.
std::shared_ptr<const CardNames> Names(size_t n) {
  auto names = std::make_shared<CardNames>();
  for (size_t i = 0; i < n; ++i) (*names)[static_cast<int64_t>(1001 + i)] = "card";
  return names;
}

// Three copies of land 1001 and four of spell 2001 make a hand of seven, which is where the
// expected land count of 3 comes from. The count argument matters to the tracker only when
// count_known is true.
Decision Request(bool count_known, int64_t count = 0) {
  return {.decision_seat_id = 1,
          .mulligan_count = count,
          .mulligan_count_known = count_known,
          .opening_hand_arena_ids = {1001, 1001, 1001, 2001, 2001, 2001, 2001},
          .on_play = true,
          .play_draw_known = true};
}

// Wraps one gameStateMessage in the outer layers that ObserveGameState walks through. Text that
// does not parse fails the test and yields a default value, so the caller can carry on.
base::json::value Line(const std::string& game_state) {
  auto v = base::json::Parse(R"({"greToClientEvent":{"greToClientMessages":[{"gameStateMessage":)" +
                             game_state + "}]}}");
  EXPECT_TRUE(v) << game_state;
  return v ? *v : base::json::value();
}

TEST(Tracker, OpenCountsMulligans) {
  Tracker t;
  EXPECT_FALSE(t.Current().second);
  t.OpenForDeck(nullptr, "deck", nullptr, nullptr);
  EXPECT_FALSE(t.Current().second);

  // With no count in the request the tracker counts for itself: the first opening gives 0 and the
  // repeated one 1.
  const Decision unknown = Request(false);
  t.OpenForDeck(&unknown, "deck", nullptr, nullptr);
  EXPECT_EQ(t.Current().first.mulligan_count, 0);
  t.OpenForDeck(&unknown, "deck", nullptr, nullptr);
  EXPECT_EQ(t.Current().first.mulligan_count, 1);
  // A known count wins over the tracker's own, so 1 goes back to 0 instead of rising to 2.
  const Decision known = Request(true, 0);
  t.OpenForDeck(&known, "deck", nullptr, nullptr);
  EXPECT_EQ(t.Current().first.mulligan_count, 0);
  EXPECT_TRUE(t.Close());
  EXPECT_FALSE(t.Close());
  // Close dropped the old count, so the same request that gave 1 on an open window gives 0 here.
  t.OpenForDeck(&unknown, "deck", nullptr, nullptr);
  EXPECT_EQ(t.Current().first.mulligan_count, 0);
}

TEST(Tracker, OpenWithParamsEvaluates) {
  Tracker t;
  const Decision d = Request(true, 0);
  t.OpenForDeck(&d, "deck", Names(2), Params());
  auto [hand, open] = t.Current();
  ASSERT_TRUE(open);
  ASSERT_TRUE(hand.evaluation);
  EXPECT_EQ(hand.evaluation->land_count, 3);
  EXPECT_EQ(*hand.arena_ids, d.opening_hand_arena_ids);
  EXPECT_EQ(hand.lands->at(1001), true);
  EXPECT_EQ(hand.cmcs->at(2001), 2);

  // A format without a row: deck facts, no advice.
  t.OpenForDeck(&d, "deck", Names(2), Params("Explorer"));
  hand = t.Current().first;
  EXPECT_TRUE(hand.lands && hand.cmcs);
  EXPECT_FALSE(hand.evaluation);
}

// Walks one window from unresolved to resolved. The refused calls come first and must leave it
// unresolved, or the later steps would have nothing to change.
TEST(Tracker, RefreshSequence) {
  Tracker t;
  const Decision d = Request(true, 1);
  EXPECT_FALSE(t.Refresh("deck", Names(2), Params()).second) << "closed window";

  t.OpenForDeck(&d, "deck", Names(1), nullptr);
  EXPECT_FALSE(t.Refresh("other", Names(2), Params()).second) << "another deck";
  EXPECT_FALSE(t.Refresh("", Names(2), Params()).second) << "empty deck id";
  EXPECT_FALSE(t.Refresh("deck", Names(1), nullptr).second) << "no more names";
  EXPECT_FALSE(t.Refresh("deck", nullptr, nullptr).second) << "absent names";

  // Two names against the one held is progress, but lands and evaluation stay null until
  // parameters come.
  auto [named, changed] = t.Refresh("deck", Names(2), nullptr);
  EXPECT_TRUE(changed);
  EXPECT_EQ(named.names->size(), 2u);
  EXPECT_FALSE(named.evaluation);
  EXPECT_FALSE(named.lands);

  // The table is no larger this time; the parameters alone are reason enough to apply.
  auto [full, resolved] = t.Refresh("deck", Names(2), Params());
  EXPECT_TRUE(resolved);
  ASSERT_TRUE(full.evaluation);
  EXPECT_EQ(full.evaluation->bottom_arena_ids.size(), 1u);  // one paid mulligan
  EXPECT_EQ(full.mulligan_count, 1);

  auto [after, again] = t.Refresh("deck", Names(5), Params());
  EXPECT_FALSE(again) << "already resolved";
  // Compares pointers: the refused call must hand back the very same evaluation, not an equal one
  // worked out again.
  EXPECT_EQ(after.evaluation, full.evaluation);
}

// Guards the promise that a Hand handed out is a snapshot: the copy keeps its one name, its
// missing evaluation and its open flag after the window has been refreshed and closed.
TEST(Tracker, CopiesAreUnchangedByLaterCalls) {
  Tracker t;
  const Decision d = Request(true, 0);
  t.OpenForDeck(&d, "deck", Names(1), nullptr);
  Hand before = t.Current().first;
  t.Refresh("deck", Names(3), Params());
  EXPECT_EQ(before.names->size(), 1u);
  EXPECT_FALSE(before.evaluation);
  t.Close();
  EXPECT_TRUE(before.open);
}

TEST(Tracker, ObserveGameStateCloses) {
  struct Case {
    const char* name;
    std::string game_state;
    bool closes;
  };
  // Each sign of the end stands alone in its case, next to near misses such as turn 0 or another
  // seat, so a failure points to a single condition.
  const Case cases[] = {
      {"turn 1", R"({"turnInfo":{"turnNumber":1}})", true},
      {"turn 0", R"({"turnInfo":{"turnNumber":0}})", false},
      {"turn number as text", R"({"turnInfo":{"turnNumber":"1"}})", false},
      {"game complete", R"({"gameInfo":{"matchState":"MatchState_GameComplete"}})", true},
      {"match complete", R"({"gameInfo":{"matchState":"MatchState_MatchComplete"}})", true},
      {"game over stage", R"({"gameInfo":{"stage":"GameStage_GameOver"}})", true},
      {"own seat owes nothing more",
       R"({"players":[{"systemSeatNumber":1,"pendingMessageType":"ClientMessageType_SelectNResp"}]})",
       true},
      {"own seat without a pending message", R"({"players":[{"systemSeatNumber":1}]})", true},
      {"own seat still owes the answer",
       R"({"players":[{"systemSeatNumber":1,"pendingMessageType":"ClientMessageType_MulliganResp"}]})",
       false},
      {"the other seat", R"({"players":[{"systemSeatNumber":2}]})", false},
      {"nothing telling", R"({"type":"GameStateType_Diff"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t;
    const Decision d = Request(true, 0);
    t.OpenForDeck(&d, "deck", nullptr, nullptr);
    t.ObserveGameState(Line(c.game_state));
    auto [hand, open] = t.Current();
    EXPECT_EQ(open, !c.closes);
    if (c.closes) {
      // A closed window is the zero Hand, so its card list is null and not merely empty.
      EXPECT_FALSE(hand.arena_ids);
    }
  }
}

TEST(RetainedStore, PutGetDeckCardsFlush) {
  RetainedStore s;
  EXPECT_FALSE(s.Get("a", 1));
  auto eval =
      std::make_shared<const mulligan::Evaluation>(mulligan::Evaluation{.recommendation = "keep"});
  s.Put("a", 1, {eval, Names(1)});
  s.Put("a", 1, {eval, Names(2)});
  // An entry made of two nulls is still an entry: Get finds it below, after the flush of the other
  // session.
  s.Put("b", 1, {nullptr, nullptr});
  ASSERT_TRUE(s.Get("a", 1));
  EXPECT_EQ(s.Get("a", 1)->names->size(), 2u);
  EXPECT_EQ(s.Get("a", 1)->evaluation, eval);

  std::vector<contract::DeckCard> cards = {{1001, 17}, {2001, 23}};
  s.PutDeckCards("a", 1, cards);
  // The empty list must not wipe the stored one, and changing the source vector on the next line
  // shows that the store kept its own copy.
  s.PutDeckCards("a", 1, {});
  cards[0].quantity = 99;
  ASSERT_TRUE(s.DeckCards("a", 1));
  EXPECT_EQ(*s.DeckCards("a", 1), (std::vector<contract::DeckCard>{{1001, 17}, {2001, 23}}));
  s.PutDeckCards("a", 1, {{5, 1}});
  EXPECT_EQ(*s.DeckCards("a", 1), (std::vector<contract::DeckCard>{{5, 1}}));
  // Session b has its evaluation under game 1 and its deck under game 2, so the flush of a is
  // checked against both maps.
  s.PutDeckCards("b", 2, {{6, 1}});

  s.Flush("a");
  EXPECT_FALSE(s.Get("a", 1));
  EXPECT_FALSE(s.DeckCards("a", 1));
  EXPECT_TRUE(s.Get("b", 1));
  EXPECT_TRUE(s.DeckCards("b", 2));
}

TEST(Tracker, ConcurrentReadersSeeWholeWindows) {
  Tracker t;
  std::atomic<bool> stop = false;
  std::thread reader([&] {
    while (!stop) {
      auto [hand, open] = t.Current();
      // Between OpenForDeck and Refresh a window is open without an evaluation, which is
      // legitimate. Once there is one, the maps it was set with must be there too.
      if (open && hand.evaluation) {
        EXPECT_TRUE(hand.lands && hand.cmcs);
        EXPECT_EQ(hand.arena_ids->size(), 7u);
      }
    }
  });
  for (int i = 0; i < 300; ++i) {
    // The remainders mix known and unknown counts with windows that are closed or left open: i = 0
    // opens with a known 0 and closes, i = 1 starts again at 0, and i = 2 counts 1.
    const Decision d = Request(i % 3 == 0, i % 2);
    t.OpenForDeck(&d, "deck", Names(1), nullptr);
    t.Refresh("deck", Names(2), Params());
    if (i % 5 == 0) t.Close();
  }
  // Has to precede the join, since the reader loops until it sees the flag.
  stop = true;
  reader.join();
}

TEST(Tracker, RealSessionWindow) {
  QM_SKIP_WITHOUT_FIXTURES(dir);
  const std::vector<base::json::value> lines = mulligan::FixtureSessionGreLines(dir);
  ASSERT_FALSE(lines.empty());
  mulligan::ZoneState zones;
  Tracker t;
  int opened = 0;
  std::optional<Hand> at_open;
  bool closed_after_open = false;
  for (const base::json::value& line : lines) {
    // Zones are fed before Detect is asked, because Detect reads them for the same line.
    zones.Feed(line);
    if (auto d = mulligan::Detect(line, &zones)) {
      ++opened;
      t.OpenForDeck(&*d, "deck", nullptr, nullptr);
      at_open = t.Current().first;
    } else {
      t.ObserveGameState(line);
      // Looks for a close only after an opening; before that the window is closed anyway and would
      // prove nothing.
      if (at_open && !t.Current().second) closed_after_open = true;
    }
  }
  ASSERT_EQ(opened, 1);
  ASSERT_TRUE(at_open && at_open->open);
  EXPECT_EQ(*at_open->arena_ids,
            (std::vector<int64_t>{69644, 70388, 70503, 70504, 70634, 71145, 71908}));
  // Means something only together with the next check: play or draw is known, and this player is
  // on the draw.
  EXPECT_FALSE(at_open->on_play);
  EXPECT_TRUE(at_open->play_draw_known);
  EXPECT_EQ(at_open->mulligan_count, 0);
  EXPECT_TRUE(closed_after_open) << "the game moved on past the mulligan";
}

}  // namespace
}  // namespace qm::handstate
