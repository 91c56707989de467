/*
 * Checks the whole prediction against figures worked out by hand. Three builders make decks in
 * which most inputs are neutral, so that a table row shows the effect of one term: ratings,
 * colours or curve. Separate tests cover the performer lists, the synergy wording, which is tested
 * on hand-filled factors, and the exact JSON. Synergy scores come from the real analysis, not a
 * fake.
 */
#include "pkg/draftalgo/prediction/prediction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/testutil/result.h"

namespace qm::draftalgo::prediction {
namespace {

using testutil::FailsWith;

// The expected values are decimal fractions that binary sums hit only nearly, so results are
// compared within this margin.
constexpr double kEps = 1e-12;

// n cards named "c0".. with one GIHWR, no mana value and no colour: what the
// local API hands over.
std::vector<Card> NamesOnly(int n, double gihwr) {
  std::vector<Card> cards;
  // Mana value 0 is neither early, late nor cheap, so these decks have a curve score of 0.5 - 0.1
  // = 0.4, which costs 0.005 of win rate.
  for (int i = 0; i < n; ++i) cards.push_back(Card{"c" + std::to_string(i), 0, "", gihwr, ""});
  return cards;
}

std::vector<Card> Colored(std::vector<std::string> colors) {
  std::vector<Card> cards;
  for (size_t i = 0; i < colors.size(); ++i) {
    // A GIHWR of 0.5 cancels the quality term. What is left is the colour adjustment, the 0.005
    // lost on the curve and any synergy.
    cards.push_back(Card{"c" + std::to_string(i), 0, colors[i], 0.5, ""});
  }
  return cards;
}

// 23 cards of GIHWR 0.5 and no colour, count[i] of mana value i.
std::vector<Card> Curve(std::vector<std::pair<int64_t, int>> counts) {
  std::vector<Card> cards;
  for (const auto& [cmc, count] : counts) {
    for (int i = 0; i < count; ++i) {
      // Numbered by the deck size so far, so names stay unique across mana values. The deck is as
      // large as the counts add up to.
      cards.push_back(Card{"m" + std::to_string(cards.size()), cmc, "", 0.5, ""});
    }
  }
  return cards;
}

TEST(PredictWinRate, EmptyDeck) {
  EXPECT_THAT(PredictWinRate({}), FailsWith("no cards provided for prediction"));
}

TEST(PredictWinRate, Table) {
  // The rows are filled by position: p, min and max come first, and the four factor values follow
  // in the order curve, color, bomb, synergy.
  struct Case {
    const char* name;
    std::vector<Card> cards;
    double p, min, max;
    std::string confidence;
    double curve, color, bomb, synergy;
    std::string explanation;
  };
  // Worked rows: "names and ratings only" is 0.55 - 0.005 = 0.545, as a synergy of 0.5 adds
  // nothing. "seven bombs" is 0.65 - 0.005 + 0.07 = 0.715, capped at 0.7. "good curve" has 16 of
  // 23 cards at mana value 2 to 4, scores 0.7 and gains 0.05 * 0.2 = 0.01. "two red cards" is
  // 0.495 + 0.04 * 0.303 = 0.50712. The sizes 29, 30, 39 and 40 sit on both sides of the
  // confidence limits.
  const Case cases[] = {
      {"names and ratings only", NamesOnly(20, 0.55), 0.545, 0.495, 0.595, "low", 0.4, 0, 0, 0.5,
       "Predicted 54.5% win rate based on: strong card quality, acceptable mana curve."},
      {"capped at 0.7", NamesOnly(20, 0.9), 0.7, 0.65, 0.7, "low", 0.4, 0, 0.2, 0.5,
       "Predicted 70.0% win rate based on: strong card quality, acceptable mana curve, 5 premium "
       "cards."},
      {"held at 0.3", NamesOnly(20, 0.1), 0.3, 0.3, 0.35, "low", 0.4, 0, 0, 0.5,
       "Predicted 30.0% win rate based on: weak card quality, acceptable mana curve."},
      {"29 cards: low", NamesOnly(29, 0.5), 0.495, 0.445, 0.545, "low", 0.4, 0, 0, 0.5,
       "Predicted 49.5% win rate based on: average card quality, acceptable mana curve."},
      {"30 cards: medium", NamesOnly(30, 0.5), 0.495, 0.465, 0.525, "medium", 0.4, 0, 0, 0.5,
       "Predicted 49.5% win rate based on: average card quality, acceptable mana curve."},
      {"39 cards: medium", NamesOnly(39, 0.5), 0.495, 0.465, 0.525, "medium", 0.4, 0, 0, 0.5,
       "Predicted 49.5% win rate based on: average card quality, acceptable mana curve."},
      {"40 cards: high", NamesOnly(40, 0.5), 0.495, 0.465, 0.525, "high", 0.4, 0, 0, 0.5,
       "Predicted 49.5% win rate based on: average card quality, acceptable mana curve."},
      {"seven bombs", NamesOnly(7, 0.65), 0.7, 0.65, 0.7, "low", 0.4, 0, 0.07, 0.5,
       "Predicted 70.0% win rate based on: strong card quality, acceptable mana curve, 5 premium "
       "cards."},
      {"two colours and colourless", Colored({"W", "U", "C"}), 0.515, 0.465, 0.565, "low", 0.4,
       0.02, 0, 0.5,
       "Predicted 51.5% win rate based on: average card quality, focused 2-color deck, acceptable "
       "mana curve."},
      {"a two-letter colour text counts as its own", Colored({"W", "U", "WU"}), 0.485, 0.435, 0.535,
       "low", 0.4, -0.01, 0, 0.5,
       "Predicted 48.5% win rate based on: average card quality, 3+ color deck (consistency "
       "risk), acceptable mana curve."},
      {"colourless only", Colored({"C", ""}), 0.495, 0.445, 0.545, "low", 0.4, 0, 0, 0.5,
       "Predicted 49.5% win rate based on: average card quality, acceptable mana curve."},
      {"good curve", Curve({{1, 3}, {2, 6}, {3, 6}, {4, 4}, {5, 1}, {6, 1}, {7, 1}, {9, 1}}), 0.51,
       0.46, 0.56, "low", 0.7, 0, 0, 0.5,
       "Predicted 51.0% win rate based on: average card quality, good mana curve."},
      {"no cheap cards", Curve({{3, 15}, {4, 4}, {5, 1}, {6, 1}, {7, 1}, {8, 1}}), 0.505, 0.455,
       0.555, "low", 0.6, 0, 0, 0.5,
       "Predicted 50.5% win rate based on: average card quality, acceptable mana curve."},
      {"top-heavy and no cheap cards", Curve({{3, 4}, {5, 4}, {6, 4}, {10, 2}}), 0.485, 0.435,
       0.535, "low", 0.2, 0, 0, 0.5,
       "Predicted 48.5% win rate based on: average card quality, poor mana curve."},
      {"two red cards", Colored({"R", "R"}), 0.50712, 0.45712, 0.55712, "low", 0.4, 0, 0, 0.803,
       "Predicted 50.7% win rate based on: average card quality, acceptable mana curve."},
  };
  // A fake clock that is not moved during the test, so predicted_at can be compared for equality.
  const base::FakeClock clock;
  for (const Case& c : cases) {
    // Adds the row's name to the failure messages below, which otherwise would not tell the rows
    // apart.
    SCOPED_TRACE(c.name);
    auto got = PredictWinRate(c.cards, clock);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_NEAR(got->predicted_win_rate, c.p, kEps);
    EXPECT_NEAR(got->predicted_win_rate_min, c.min, kEps);
    EXPECT_NEAR(got->predicted_win_rate_max, c.max, kEps);
    EXPECT_EQ(got->predicted_at, clock.Now());
    const PredictionFactors& f = got->factors;
    EXPECT_EQ(f.confidence_level, c.confidence);
    EXPECT_NEAR(f.curve_score, c.curve, kEps);
    EXPECT_NEAR(f.color_adjustment, c.color, kEps);
    EXPECT_NEAR(f.bomb_bonus, c.bomb, kEps);
    EXPECT_NEAR(f.synergy_score, c.synergy, kEps);
    // Exact comparison works here, as 0.5 is stored directly and no arithmetic touches it.
    EXPECT_EQ(f.baseline_win_rate, 0.5);
    EXPECT_EQ(f.total_cards, static_cast<int64_t>(c.cards.size()));
    EXPECT_EQ(f.explanation, c.explanation);
  }
}

// Sixteen cards: seven above the upper limit, seven below the lower one, one exactly on 0.48 and a
// second "hi0". Seven of a kind overflow the five listed, and the lists keep deck order.
TEST(PredictWinRate, Performers) {
  std::vector<Card> cards;
  for (int i = 0; i < 7; ++i) cards.push_back(Card{"hi" + std::to_string(i), 2, "G", 0.61, ""});
  for (int i = 0; i < 7; ++i) cards.push_back(Card{"lo" + std::to_string(i), 3, "B", 0.47, ""});
  cards.push_back(Card{"edge", 3, "B", 0.48, ""});  // neither list
  cards.push_back(Card{"hi0", 5, "G", 0.3, ""});    // a later card of the same name wins
  auto got = PredictWinRate(cards);
  ASSERT_TRUE(got.has_value());
  const PredictionFactors& f = got->factors;
  EXPECT_THAT(f.high_performers, ::testing::ElementsAre("hi0", "hi1", "hi2", "hi3", "hi4"));
  // The second "hi0", at 0.3, is a low card too, but it comes last, when the list is already full.
  EXPECT_THAT(f.low_performers, ::testing::ElementsAre("lo0", "lo1", "lo2", "lo3", "lo4"));
  EXPECT_NEAR(f.bomb_bonus, 0.07, kEps);  // every bomb counts, not just the five listed
  EXPECT_EQ(f.card_breakdown.at("hi0"), 0.3);
  // Sixteen cards but fifteen names, as "hi0" occurs twice.
  EXPECT_EQ(f.card_breakdown.size(), 15u);
  // The distributions count cards, not names: B is the seven low cards plus "edge", and G is the
  // seven high cards plus the second "hi0".
  EXPECT_EQ(f.color_distribution, (std::map<std::string, int64_t>{{"B", 8}, {"G", 8}}));
  EXPECT_EQ(f.curve_distribution, (std::map<int64_t, int64_t>{{2, 7}, {3, 8}, {5, 1}}));
}

// Calls GenerateExplanation directly, so the synergy counts can be set without finding cards that
// produce them.
TEST(GenerateExplanation, SynergyCounts) {
  struct Case {
    int64_t tribal, mech;
    bool details;
    const char* want;
  };
  // The totals 2, 3 and 6 fall into none, some and strong. The last row repeats 3 and 3 without
  // details, and then no synergy phrase may appear.
  const Case cases[] = {
      {2, 0, true,
       "Predicted 55.0% win rate based on: average card quality, acceptable mana curve."},
      {1, 2, true,
       "Predicted 55.0% win rate based on: average card quality, acceptable mana curve, some "
       "synergies."},
      {3, 3, true,
       "Predicted 55.0% win rate based on: average card quality, acceptable mana curve, strong "
       "synergies."},
      {3, 3, false,
       "Predicted 55.0% win rate based on: average card quality, acceptable mana curve."},
  };
  for (const Case& c : cases) {
    PredictionFactors f;
    // These two values select the "average" and "acceptable" phrases. With no colours or
    // performers set either, only the ending differs between rows.
    f.deck_average_gihwr = 0.5;
    f.curve_score = 0.5;
    if (c.details) {
      f.synergy_details = SynergyResult{};
      f.synergy_details->tribal_synergies = c.tribal;
      f.synergy_details->mech_synergies = c.mech;
      // Large enough to turn every row with details into "strong" if it were added in.
      f.synergy_details->color_synergies = 100;  // colours never count
    }
    EXPECT_EQ(detail::GenerateExplanation(0.55, f), c.want) << c.tribal << "+" << c.mech;
  }
}

// Ratings of 0.625 and 0.5 average to exactly 0.5625 in binary, so the encoded numbers have no
// rounding tail.
TEST(PredictionFactors, JSON) {
  auto got =
      PredictWinRate({Card{"Shock", 1, "R", 0.625, "common"}, Card{"Bolt", 1, "R", 0.5, ""}});
  ASSERT_TRUE(got.has_value());
  // The raw strings need the delimiter j because the text itself contains a parenthesis followed
  // by a quote, which would end a plain one. Bolt precedes Shock in card_breakdown since the map
  // sorts by name, while the synergy pair keeps deck order.
  EXPECT_EQ(EncodeJSON(got->factors),
            R"j({"deck_average_gihwr":0.5625,"color_adjustment":0,"curve_score":0.5,)j"
            R"j("bomb_bonus":0.01,"synergy_score":0.803,"synergy_details":{"overall_score":0.803,)j"
            R"j("synergy_pairs":[{"card_a":"Shock","card_b":"Bolt","synergy_type":"color",)j"
            R"j("score":0.4,"reason":"Both cards are Red (color consistency)","weight":0.03}],)j"
            R"j("tribal_synergies":0,"mech_synergies":0,"color_synergies":1,)j"
            R"j("top_synergies":["Both cards are Red (color consistency)"]},)j"
            R"j("baseline_win_rate":0.5,"explanation":"Predicted 58.5% win rate based on: strong )j"
            R"j(card quality, acceptable mana curve, 1 premium cards.",)j"
            R"j("card_breakdown":{"Bolt":0.5,"Shock":0.625},"color_distribution":{"R":2},)j"
            R"j("curve_distribution":{"1":2},"total_cards":2,"high_performers":["Shock"],)j"
            R"j("low_performers":[],"confidence_level":"low"})j");
  PredictionFactors empty;
  // Absent details must show up as null, not as a missing key.
  EXPECT_THAT(EncodeJSON(empty), ::testing::HasSubstr(R"("synergy_details":null,)"));
}

}  // namespace
}  // namespace qm::draftalgo::prediction
