/*
 * Checks the mulligan advice from end to end: fixed decks and hands go into Evaluate, and the
 * verdict, margin, kept lands, bottomed cards and exact sentence come out. Most cases share one
 * 40-card deck, so expected margins can be worked out by hand from its land and colour counts.
 * Further tests cover refusals, malformed decks, the fall of the threshold, the JSON form and the
 * prefix table for event ids. The detail helpers are tested directly at their edges, because the
 * margins rest on their probabilities. A change to a threshold, a penalty or a phrase in the
 * evaluator shows up here as a changed number or string.
 */
#include "services/daemon/internal/mulligan/evaluate.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qm::mulligan {
namespace {

// A 40-card limited deck: 9 Forests, 8 Islands, 23 spells.
DeckParams Deck40(std::string format = "PremierDraft") {
  // Each card row gives id, copies, whether it is a land, its colours and its mana value. The
  // copies must agree with the totals above them: 9 + 8 = 17 lands and 23 spells make 40. Several
  // expected margins depend on these counts.
  return {.format = std::move(format),
          .deck_size = 40,
          .land_count = 17,
          .cards = {{1001, 9, true, "G", 0},
                    {1002, 8, true, "U", 0},
                    {2001, 4, false, "G", 2},
                    {2002, 3, false, "U", 2},
                    {2003, 3, false, "G", 1},
                    {2004, 4, false, "U", 3},
                    {2005, 4, false, "GU", 4},
                    {2006, 3, false, "G", 5},
                    {2007, 2, false, "U", 6}}};
}

// The same deck with its Forests on two lines, as the deck parsers may leave them.
DeckParams Deck40SplitForests() {
  DeckParams d = Deck40();
  // 5 copies here plus 4 on the appended line still make 9 Forests, so deck_size and land_count
  // stay right without being touched.
  d.cards[0].quantity = 5;
  d.cards.push_back({1001, 4, true, "G", 0});
  return d;
}

// An expensive deck (elasticity 0.5) where a two-land hand scores high.
DeckParams ExpensiveDeck() {
  // 16 lands, a single 2-drop and 23 seven-drops make 40 cards. With so few early plays, a
  // two-land hand can score well and still run into the guard for too few plays by turn 3.
  return {.format = "Limited",
          .deck_size = 40,
          .land_count = 16,
          .cards = {{1001, 16, true, "G", 0}, {3001, 1, false, "G", 2}, {3002, 23, false, "G", 7}}};
}

// Each row is a complete call with its complete answer. Rows that differ in one input are meant to
// be read together, such as the same hand with a paid and with a free mulligan.
TEST(Evaluate, Table) {
  struct Case {
    const char* name;
    std::vector<int64_t> hand;
    bool on_play;
    // What counts is the number of paid mulligans, those taken beyond the free ones. With 1 taken
    // and 1 free, nothing is bottomed and the opening threshold applies; with 1 taken and 0 free,
    // one card goes and the threshold drops.
    int64_t mulligans, free;
    DeckParams deck;
    const char* recommendation;
    // Best kept score minus the threshold. A score of 1 gives 1 - 0.4 = 0.6 with nothing paid, 1 -
    // 0.15 = 0.85 after one paid mulligan and 1 - 0.1 = 0.9 after three. A score of 0 gives -0.4.
    double margin;
    int64_t land_count;
    // Order matters and is compared exactly. A seven-card hand gives up one card per paid
    // mulligan, while the eight-card row gives up none even though one mulligan was paid. The list
    // is also empty when the advice is to mulligan.
    std::vector<int64_t> bottom;
    const char* rationale;
  };
  // Some margins can be traced with 33 cards left in the library. Three Forests with blue spells
  // on the draw need one of 8 Islands in three draws: 1 - C(25,3)/C(33,3) = 0.5784, less 0.4 gives
  // 0.1784. The split deck on the play needs one of 9 Forests in two draws: 1 - C(24,2)/C(33,2) =
  // 0.4773, giving 0.0773. If just the 5 Forests of its first line counted, the chance would be
  // 0.2841 and the verdict would no longer be a keep.
  const Case cases[] = {
      {"three lands on the play",
       {1001, 1001, 1002, 2001, 2004, 2005, 2006},
       true,
       0,
       0,
       Deck40(),
       "keep",
       0.6,
       3,
       {},
       "Keep — 3 lands, curves out turns 1-3."},
      {"no lands",
       {2001, 2002, 2003, 2004, 2005, 2006, 2007},
       true,
       0,
       0,
       Deck40(),
       "mulligan",
       -0.4,
       0,
       {},
       "Mulligan — you need a 3rd land by turn 3 to stay on curve and you need a blue source."},
      {"two lands, two cheap plays, on the play: just short",
       {1001, 1002, 2001, 2003, 2004, 2006, 2007},
       true,
       0,
       0,
       Deck40(),
       "mulligan",
       -0.07310606060606306,
       2,
       {},
       "Mulligan — you need a 3rd land by turn 3 to stay on curve."},
      {"two lands, three cheap plays, on the draw: short-land keep",
       {1001, 1002, 2001, 2003, 2002, 2006, 2007},
       false,
       0,
       0,
       Deck40(),
       "keep",
       0.06710654936461957,
       2,
       {},
       "Keep — 2 lands and 3 cheap plays; the extra draw helps find a 3rd land."},
      {"forests with blue spells",
       {1001, 1001, 1001, 2002, 2004, 2007, 2005},
       false,
       0,
       0,
       Deck40(),
       "keep",
       0.17844574780058753,
       3,
       {},
       "Keep — 3 lands, curves out turns 1-3."},
      {"six lands and one spell: flooded",
       {1001, 1001, 1001, 1002, 1002, 1002, 2006},
       true,
       0,
       0,
       Deck40(),
       "mulligan",
       -0.4,
       6,
       {},
       "Mulligan — you have too many lands for this curve and you need a 2-drop."},
      {"five lands and one spell: capped at the close ceiling",
       {1001, 1001, 1002, 1002, 1001, 2001, 9999},
       true,
       0,
       0,
       Deck40(),
       "close",
       std::nextafter(0.05, 0.0),
       5,
       {},
       "Close — 5 lands, but you have too many lands and almost nothing to cast, your call."},
      {"two lands and one early play: capped",
       {1001, 1001, 3001, 3002, 3002, 3002, 3002},
       false,
       0,
       0,
       ExpensiveDeck(),
       "close",
       std::nextafter(0.05, 0.0),
       2,
       {},
       "Close — 2 lands, but you have only one play by turn 3 and you need a 3rd land by turn 3 to "
       "stay on curve, your call."},
      {"one paid mulligan bottoms one",
       {1001, 1001, 1002, 1002, 2001, 2006, 2007},
       true,
       1,
       0,
       Deck40(),
       "keep",
       0.85,
       4,
       {2007},
       "Keep — 4 lands, good enough after a mulligan."},
      {"a free mulligan bottoms none",
       {1001, 1001, 1002, 1002, 2001, 2006, 2007},
       true,
       1,
       1,
       Deck40(),
       "keep",
       0.6,
       4,
       {},
       "Keep — 4 lands, curves out turns 1-3."},
      {"three paid mulligans bottom three",
       {1001, 1002, 1002, 2001, 2003, 2006, 2007},
       false,
       3,
       0,
       Deck40(),
       "keep",
       0.9,
       3,
       {2007, 2006, 2003},
       "Keep — 3 lands, good enough after a mulligan."},
      {"five lands: lands go first, ties keep hand order",
       {2006, 1001, 1001, 1002, 1002, 1001, 2001},
       true,
       3,
       0,
       Deck40(),
       "keep",
       0.9,
       3,
       {1001, 1001, 2006},
       "Keep — 3 lands, good enough after a mulligan."},
      {"four lands: spells go first, most expensive first",
       {1001, 2003, 1002, 1002, 1001, 2001, 2005},
       true,
       3,
       0,
       Deck40(),
       "keep",
       0.9,
       3,
       {2005, 2003, 1001},
       "Keep — 3 lands, good enough after a mulligan."},
      {"eight cards are evaluated whole",
       {1001, 1001, 1002, 2001, 2004, 2005, 2006, 2007},
       true,
       1,
       0,
       Deck40(),
       "keep",
       0.85,
       3,
       {},
       "Keep — 3 lands, good enough after a mulligan."},
      {"split deck lines count every copy",
       {1002, 1002, 1002, 2001, 2003, 2006, 2005},
       true,
       0,
       0,
       Deck40SplitForests(),
       "keep",
       0.07727272727272505,
       3,
       {},
       "Keep — 3 lands, curves out turns 1-3."},
      {"empty hand",
       {},
       true,
       0,
       0,
       Deck40(),
       "mulligan",
       -0.4,
       0,
       {},
       "Mulligan — you need a 3rd land by turn 3 to stay on curve and you need a 2-drop."},
      {"twenty cards",
       {1001, 1001, 1001, 1001, 1001, 1001, 1001, 1001, 1001, 2001,
        2001, 2001, 2001, 2002, 2002, 2002, 2003, 2003, 2003, 9999},
       true,
       2,
       0,
       Deck40(),
       "mulligan",
       -0.1,
       9,
       {},
       "Mulligan — you have too many lands for this curve and you need a blue source, even at the "
       "cost of going down to 4 cards."},
      {"Standard followed by Play uses the Standard row",
       {2001, 2002, 2003, 2004, 2005, 2006, 2007},
       true,
       0,
       0,
       Deck40("StandardPlay"),
       "mulligan",
       -0.4,
       0,
       {},
       "Mulligan — you need a 3rd land by turn 3 to stay on curve and you need a blue source."},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, since the checks below are shared by all rows.
    SCOPED_TRACE(c.name);
    auto e = Evaluate(c.hand, c.on_play, true, c.mulligans, c.free, c.deck);
    // Stops the test at a null result, because the next lines dereference it.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->recommendation, c.recommendation);
    // The probabilities go through floating-point arithmetic, so the margin is compared with a
    // tolerance. That tolerance is too wide to tell the close ceiling from 0.05 itself, which is
    // why the band has its own test below.
    EXPECT_NEAR(e->margin, c.margin, 1e-9);
    EXPECT_EQ(e->land_count, c.land_count);
    EXPECT_EQ(e->bottom_arena_ids, c.bottom);
    EXPECT_EQ(e->rationale, c.rationale);
    // The echoed format is the one passed in: the "StandardPlay" row expects "StandardPlay" back,
    // although it is scored with the Standard row.
    EXPECT_EQ(e->params, (EvalParamsEcho{c.deck.deck_size, c.deck.land_count, c.deck.format}));
  }
}

// The hand has five lands and one castable spell, plus a card the deck doesn't list. Its score is
// capped so that the margin stays under the 0.05 band; reaching the band would turn "close" into
// "keep".
TEST(Evaluate, GuardedMarginStaysBelowTheBand) {
  // The capped score's margin may round either way; it never reaches the band.
  auto e = Evaluate({1001, 1001, 1002, 1002, 1001, 2001, 9999}, true, true, 0, 0, Deck40());
  ASSERT_TRUE(e);
  EXPECT_LE(e->margin, detail::CloseCeiling(0.05));
  EXPECT_LT(e->margin, 0.05);
  // Exact equality is intended: the ceiling is the neighbouring double just under 0.05, not 0.05
  // less some epsilon.
  EXPECT_EQ(detail::CloseCeiling(0.05), std::nextafter(0.05, 0.0));
}

TEST(Evaluate, SplitDeckLinesMatchTheMergedDeck) {
  const std::vector<int64_t> hand = {1002, 1002, 1002, 2001, 2003, 2006, 2005};
  // Compares the whole Evaluation, including the sentence and the echoed parameters, so a copy
  // lost in adding up the lines shows in any field it affects.
  EXPECT_EQ(*Evaluate(hand, true, true, 0, 0, Deck40SplitForests()),
            *Evaluate(hand, true, true, 0, 0, Deck40()));
}

// Being on the draw means one more card seen by turn 3, which can't lower the chance of finding a
// land or a colour. Both calls have nothing paid, so they share a threshold and comparing margins
// compares scores.
TEST(Evaluate, NeverScoresLowerOnTheDraw) {
  const std::vector<std::vector<int64_t>> hands = {
      {1001, 1002, 2001, 2003, 2004, 2006, 2007},
      {1001, 2001, 2002, 2003, 2004, 2005, 2006},
      {1001, 1001, 1001, 2002, 2004, 2007, 2005},
      {1001, 1002, 2004, 2005, 2006, 2007, 2007},
  };
  for (const auto& hand : hands) {
    auto play = Evaluate(hand, true, true, 0, 0, Deck40());
    auto draw = Evaluate(hand, false, true, 0, 0, Deck40());
    ASSERT_TRUE(play && draw);
    EXPECT_GE(draw->margin, play->margin);
  }
}

TEST(Evaluate, RefusesWhatItCannotAdvise) {
  // This is the clear keep from the first row of the table. Each call below spoils one input or
  // passes a bare deck, so a null result comes from that change and not from the hand.
  const std::vector<int64_t> hand = {1001, 1001, 1002, 2001, 2004, 2005, 2006};
  DeckParams no_cards = Deck40();
  no_cards.deck_size = 0;
  DeckParams no_lands = Deck40();
  no_lands.land_count = 0;
  EXPECT_FALSE(Evaluate(hand, true, false, 0, 0, Deck40()));
  EXPECT_FALSE(Evaluate(hand, true, true, 0, 0, Deck40("Explorer")));
  EXPECT_FALSE(Evaluate(hand, true, true, 0, 0, no_cards));
  EXPECT_FALSE(Evaluate(hand, true, true, 0, 0, no_lands));
  EXPECT_FALSE(Evaluate(hand, true, true, 0, 0, DeckParams{.format = "Standard"}));
}

// Malformed deck data must still give a usable answer as long as the format is known and both
// counts are at least 1. The danger is a NaN or an infinity from impossible draws, such as more
// lands than cards or more draws than the library holds.
TEST(Evaluate, BadDecksGiveFiniteAdvice) {
  const std::vector<DeckParams> decks = {
      // fewer cards than the hand
      {.format = "Standard",
       .deck_size = 3,
       .land_count = 2,
       .cards = {{1, 2, true, "G", 0}, {2, 1, false, "G", 2}}},
      // more lands than cards
      {.format = "Standard", .deck_size = 10, .land_count = 50, .cards = {{1, 50, true, "G", 0}}},
      // negative and zero quantities, no spells
      {.format = "Standard",
       .deck_size = 1,
       .land_count = 1,
       .cards = {{1, -5, true, "G", 0}, {2, 0, false, "R", 9}}},
  };
  // An empty hand, a mix of listed and unlisted ids, far more copies than a deck lists, and a lone
  // unlisted card.
  const std::vector<std::vector<int64_t>> hands = {
      {}, {1, 1, 2, 2, 7, 8, 9}, std::vector<int64_t>(20, 1), {42}};
  for (const DeckParams& d : decks) {
    for (const auto& hand : hands) {
      // 9 is more mulligans than a seven-card hand has cards to bottom. The parity test puts 0 on
      // the play and 1 and 9 on the draw, so both are covered.
      for (int64_t mulligans : {0, 1, 9}) {
        auto e = Evaluate(hand, mulligans % 2 == 0, true, mulligans, 0, d);
        ASSERT_TRUE(e);
        EXPECT_TRUE(std::isfinite(e->margin));
        EXPECT_FALSE(e->rationale.empty());
      }
    }
  }
}

// The fall isn't even: Standard goes 0.4, 0.15, 0.14 with zero, one and two paid mulligans. Two
// taken with one free gives 0.15 again, as just one was paid, and Sealed is at 0.1 after five.
TEST(Evaluate, ThresholdFallsWithPaidMulligans) {
  // A hand that scores 0 shows the threshold as -margin.
  const std::vector<int64_t> no_lands = {2001, 2002, 2003, 2004, 2005, 2006, 2007};
  struct Case {
    const char* format;
    int64_t mulligans, free;
    double threshold;
  };
  const Case cases[] = {
      {"Standard", 0, 0, 0.4},  {"Standard", 1, 0, 0.15},     {"Standard", 2, 0, 0.14},
      {"Standard", 2, 1, 0.15}, {"PremierDraft", 1, 0, 0.15}, {"PremierDraft", 2, 0, 0.1},
      {"Sealed", 5, 0, 0.1},
  };
  for (const Case& c : cases) {
    auto e = Evaluate(no_lands, true, true, c.mulligans, c.free, Deck40(c.format));
    ASSERT_TRUE(e) << c.format;
    EXPECT_NEAR(-e->margin, c.threshold, 1e-12) << c.format << " " << c.mulligans;
  }
}

// Fixes the key names and their order. bottom_arena_ids is left out while empty, so the first
// encoding ends with params.
TEST(Evaluate, Json) {
  Evaluation e{.recommendation = "keep",
               .margin = 0.5,
               .rationale = "Keep — 3 lands, curves out turns 1-3.",
               .land_count = 3,
               .params = {40, 17, "PremierDraft"}};
  EXPECT_EQ(
      base::json::Encode(e),
      R"({"recommendation":"keep","margin":0.5,"rationale":"Keep — 3 lands, curves out turns 1-3.",)"
      R"("land_count":3,"params":{"deck_size":40,"deck_land_count":17,"format":"PremierDraft"}})");
  // Once filled, the list appears as the last key and keeps its order, which carries the advice on
  // what to bottom first.
  e.bottom_arena_ids = {7, 3};
  EXPECT_TRUE(base::json::Encode(e).ends_with(R"(,"bottom_arena_ids":[7,3]})"));
}

// The first matching prefix wins, so longer prefixes must be tried before shorter ones they
// contain. "HistoricBrawl_Event" also begins with "Historic", "TraditionalSealed_X" with
// "Traditional" and "DirectGameBrawl_x" with "DirectGame"; a wrong order would give the broader
// format. "Seal" is shorter than the prefix it resembles and matches nothing.
TEST(FormatForEvent, Prefixes) {
  struct Case {
    const char* id;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"DirectGameBrawl_x", "Brawl"},
      {"DirectGameAlchemy", "Alchemy"},
      {"DirectGameLimited_1", "Limited"},
      {"DirectGame_Other", "Constructed"},
      {"PickTwoDraft_MKM_20240101", "Limited"},
      {"Play_Brawl_Historic", "HistoricBrawl"},
      {"Play_Brawl_Standard", "Brawl"},
      {"Play_Other", "Constructed"},
      {"HistoricBrawl_Event", "HistoricBrawl"},
      {"Historic_Ladder", "Historic"},
      {"TradDraft_X", "TraditionalDraft"},
      {"Traditional_Ladder", "Constructed"},
      {"TraditionalSealed_X", "TraditionalSealed"},
      {"SealedDeck_X", "Sealed"},
      {"Sealed_X", "Sealed"},
      {"QuickDraft_DMU", "QuickDraft"},
      {"Explorer_Ladder", "Constructed"},
      {"Sealed", "Sealed"},
      {"Seal", std::nullopt},
      {"", std::nullopt},
      {"quickdraft_DMU", std::nullopt},
      {"Cube_Event", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatForEvent(c.id), c.want) << c.id;
}

// Asking for zero or fewer successes is certain even with no cards, and asking for more successes
// than draws is impossible. These answers are compared exactly, so they must not carry rounding
// error.
TEST(ProbAtLeast, Edges) {
  EXPECT_EQ(detail::ProbAtLeast(0, 0, 0, 0), 1);
  EXPECT_EQ(detail::ProbAtLeast(-3, 5, 2, -1), 1);
  EXPECT_EQ(detail::ProbAtLeast(40, 17, 2, 3), 0);
  EXPECT_EQ(detail::ProbAtLeast(0, 5, 2, 1), 0);
  EXPECT_EQ(detail::ProbAtLeast(40, 0, 2, 1), 0);
  EXPECT_EQ(detail::ProbAtLeast(10, 10, 3, 3), 1);
  // 1 - C(23,2)/C(40,2) = 1 - 253/780
  EXPECT_NEAR(detail::ProbAtLeast(40, 17, 2, 1), 1 - 253.0 / 780.0, 1e-12);
  // more successes than cards, more draws than cards: clamped
  EXPECT_NEAR(detail::ProbAtLeast(5, 9, 8, 5), 1, 1e-12);
  // The logarithm of zero ways, so that such a term contributes nothing once it is turned back
  // with exp.
  EXPECT_EQ(detail::LogChoose(3, 4), -INFINITY);
  EXPECT_EQ(detail::NormalizeFormat("StandardPlay"), "Standard");
  EXPECT_EQ(detail::NormalizeFormat("Play"), "");
  EXPECT_EQ(detail::NormalizeFormat("Pla"), "Pla");
}

}  // namespace
}  // namespace qm::mulligan
