/*
 * Checks the exact wording of the recommendation texts, grouped by the branch of BuildReason that
 * yields them, then the texts against the top pick, the fallback entries and the ordinals. The
 * reason tests build ReasonCase rows and hand them to RunReasonCases, which turns each into a
 * ReasonInput; the others loop over tables of their own. Since whole sentences are compared, a
 * change of wording in the code has to be repeated here.
 */
#include "pkg/draftalgo/recommend/reasons.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::draftalgo::recommend::detail {
namespace {

// The em dash of every text.
#define D "\u2014"

// 800 games is enough not to count as a low sample, so these cards reach the colour and power
// texts. The default alsa of 0 adds no availability note.
CardMeta Settled(std::vector<std::string> colors, double alsa = 0) {
  return {.colors = std::move(colors), .alsa = alsa, .gih_count = 800};
}
// A settled card that is exempt from colour fit.
CardMeta Land() { return {.gih_count = 800, .is_land = true}; }

// Fields with defaults come last, so a row can stop after want. The rows are positional: a new
// field belongs at the end, or existing values would shift into the wrong place.
struct ReasonCase {
  const char* name;
  rank::Card card;
  CardMeta meta;
  std::string tier;
  std::string want;
  bool committed = false;
  bool any_rated = true;
  FallbackEntry fallback = {};
  std::vector<std::string> pool_colors = {};
  bool splash_considered = false;
  std::string too_many_pips_color = {};
  std::string splash_color = {};
};

// The default 0.58 lies below both off-colour limits, so it triggers neither the splash nor the
// top-tier text.
rank::Card Rated(int rank, double gihwr = 0.58) { return {"1", "Card", gihwr, rank, true}; }
// Holds a rating of 0 with has_gihwr false; the flag is what BuildReason tests.
rank::Card Unrated(int rank) { return {"1", "Card", 0, rank, false}; }

void RunReasonCases(const std::vector<ReasonCase>& cases) {
  for (const ReasonCase& c : cases) {
    // ReasonInput keeps references to the metadata and pool colours, so it must not outlive the
    // case it is built from.
    const ReasonInput in{.meta = c.meta,
                         .pool_colors = c.pool_colors,
                         .fallback = c.fallback,
                         .splash_considered = c.splash_considered,
                         .too_many_pips_color = c.too_many_pips_color,
                         .splash_color = c.splash_color,
                         .tier = c.tier};
    EXPECT_EQ(BuildReason(c.card, c.committed, c.any_rated, in), c.want) << c.name;
  }
}

// These rows pin the order of the first checks. Most carry no metadata, which would otherwise
// count as a low sample, so they also show that the early texts win over that one.
TEST(BuildReason, WithdrawnUnratedAndFallbacks) {
  const FallbackEntry tombstoned{.tombstoned = true};
  const FallbackEntry tier{.is_fallback_grade = true, .tier = "Tier 1"};
  // Takes any text, so that "Z" can stand for a grade the code does not know.
  auto grade = [](std::string g) { return FallbackEntry{.is_fallback_grade = true, .grade = g}; };
  // The two flags after the expected text are committed and any_rated. With any_rated false a
  // withdrawn card still says so, whereas an early grade of A gives way to "No rating data
  // available for this set".
  RunReasonCases({
      {"tombstoned, even with no rating in the pack",
       Unrated(1),
       {},
       "",
       "Grade withdrawn " D " no rating available for this card",
       false,
       false,
       tombstoned},
      {"no card of the pack rated, fallback grade included",
       Unrated(1),
       {},
       "",
       "No rating data available for this set",
       false,
       false,
       grade("A")},
      {"archetype tier at rank 1",
       Rated(1),
       {},
       "",
       "Early read for this set " D " best pick per early archetype guidance (Tier 1)",
       false,
       true,
       tier},
      {"archetype tier at rank 2",
       Rated(2),
       {},
       "",
       "Early read for this set " D " early archetype guidance (Tier 1)",
       false,
       true,
       tier},
      {"early grade that is no grade",
       Rated(1),
       {},
       "",
       "Early read for this set " D " not graded yet",
       false,
       true,
       grade("Z")},
      {"early grade B at rank 3",
       Rated(3),
       {},
       "",
       "Early read for this set " D " solid per early grading",
       false,
       true,
       grade("B")},
      {"early grade F at rank 1",
       Rated(1),
       {},
       "",
       "Early read for this set " D
       " best pick per early grading, but a low-rated card (sample still "
       "forming)",
       false,
       true,
       grade("F")},
      {"early grade D at rank 1",
       Rated(1),
       {},
       "",
       "Early read for this set " D
       " best pick per early grading, but a below-average card (sample "
       "still forming)",
       false,
       true,
       grade("D")},
      {"early grade A at rank 1",
       Rated(1),
       {},
       "",
       "Early read for this set " D " best pick per early grading (sample still forming)",
       false,
       true,
       grade("A")},
      {"early grade on an unrated card",
       Unrated(4),
       {},
       "",
       "Early read for this set " D " strong per early grading",
       false,
       true,
       grade("A+")},
      {"unrated card", Unrated(2), Settled({"W"}), "", "No rating data for this card"},
  });
}

TEST(BuildReason, LowSample) {
  // 499 games still counts as a low sample. The colour has no effect here, as these texts return
  // before the colour checks.
  const CardMeta few{.colors = {"W"}, .gih_count = 499};
  // Ranks 3 and 4 sit on either side of the change from "limited data, early format" to "small
  // sample size". The last row has no metadata and so no games count, which is treated as a low
  // sample as well.
  RunReasonCases({
      {"rank 1, tier D", Rated(1), few, "D",
       "Best pick in the pack, but a below-average card " D " small sample, treat it as a signal"},
      {"rank 1, tier F", Rated(1), few, "F",
       "Best pick in the pack, but a low-rated card " D " small sample, treat it as a signal"},
      {"rank 1, tier B", Rated(1), few, "B",
       "Best pick in the pack " D " small sample, treat it as a signal"},
      {"rank 2 without tier", Rated(2), few, "",
       "2nd-best in the pack " D " limited data, early format"},
      {"rank 5, tier B", Rated(5), few, "B",
       "Solid pick " D " small sample size, treat as a signal"},
      {"rank 4, tier A+", Rated(4), few, "A+",
       "Strong pick " D " small sample size, treat as a signal"},
      {"rank 3, tier F", Rated(3), few, "F",
       "Low-rated for this format " D " limited data, early format"},
      {"rank 2, tier C", Rated(2), few, "C", "Average pick " D " limited data, early format"},
      {"no metadata has no games count",
       Rated(6),
       {},
       "D",
       "Below-average pick " D " small sample size, treat as a signal"},
  });
}

TEST(BuildReason, StandalonePower) {
  // The pool is uncommitted in every row. Exempt rows cover a land, a colourless card and a green
  // card that makes two colours; the colourless one has alsa 8 and still gets no note. The alsa
  // rows hit both limits exactly, 2.5 and 7, and then 0 and 5, which give nothing.
  RunReasonCases({
      {"exempt land, tier B", Rated(3), Land(), "B", "Solid pick " D " plays in any deck"},
      {"exempt land, tier D", Rated(3), Land(), "D", "Below-average pick"},
      {"exempt land, tier F", Rated(3), Land(), "F", "Low-rated for this format"},
      {"exempt land without tier", Rated(3), Land(), "", "Plays in any deck " D " not graded yet"},
      {"exempt gets no ALSA note", Rated(3), CardMeta{.alsa = 8, .gih_count = 900}, "A",
       "Strong pick " D " plays in any deck"},
      {"exempt mana source of two colours", Rated(2),
       CardMeta{.colors = {"G"}, .gih_count = 900, .produces_colors = {"G", "U"}}, "C",
       "Average pick " D " plays in any deck"},
      {"exempt at rank 1, tier F", Rated(1), Land(), "F",
       "Best pick in the pack " D " but a low-rated card"},
      {"exempt at rank 1, tier A", Rated(1), Land(), "A", "Best pick in the pack"},
      {"uncommitted rank 4, ALSA 2.0", Rated(4), Settled({"W"}, 2.0), "",
       "4th-best in the pack " D " not graded yet; typically taken early"},
      {"ALSA exactly 2.5 is early", Rated(4), Settled({"W"}, 2.5), "",
       "4th-best in the pack " D " not graded yet; typically taken early"},
      {"ALSA exactly 7 is late", Rated(4), Settled({"W"}, 7), "",
       "4th-best in the pack " D " not graded yet; frequently available late"},
      {"ALSA 0 gives no note", Rated(4), Settled({"W"}, 0), "",
       "4th-best in the pack " D " not graded yet"},
      {"ALSA 5 gives no note", Rated(4), Settled({"W"}, 5), "",
       "4th-best in the pack " D " not graded yet"},
      {"uncommitted graded card", Rated(2), Settled({"W"}), "A", "Strong pick"},
      {"uncommitted rank 1, tier D, late", Rated(1), Settled({"W"}, 9), "D",
       "Best pick in the pack " D " but a below-average card; frequently available late"},
  });
}

TEST(BuildReason, ColorFit) {
  // Holds three colours, since the colour test uses every pool colour and not just the committed
  // pair.
  const std::vector<std::string> wu = {"W", "U", "R"};
  // Fills in what these rows have in common: committed and any_rated true, no fallback, and the
  // shared pool colours. The optional arguments stand for the outcome of the splash analysis,
  // which the rows supply by hand.
  auto committed = [&](const char* name, rank::Card card, CardMeta meta, std::string tier,
                       std::string want, bool considered = false, std::string too_many = "",
                       std::string splash = "") {
    // Positional, so the values must follow the field order of ReasonCase.
    return ReasonCase{
        name, card, std::move(meta), std::move(tier),     std::move(want),  true, true,
        {},   wu,   considered,      std::move(too_many), std::move(splash)};
  };
  // Off-colour rows step down through the limits: 0.66 and 0.63 are still inside theirs, 0.62 is
  // "Not your colors". A splash colour on an off-colour card does not change its text, because it
  // is read only for cards that share a pool colour. The W/B cards do share one, W, and so get the
  // black splash sentences.
  RunReasonCases({
      committed("on colour, rank 1, tier A, ALSA 8", Rated(1), Settled({"W"}, 8), "A",
                "Best pick in the pack " D " fits your colors; frequently available late"),
      committed("on colour, rank 1, tier D", Rated(1), Settled({"U"}), "D",
                "Best pick in the pack, fits your colors " D " but a below-average card"),
      committed("on colour, rank 2, tier A+", Rated(2), Settled({"W", "B"}), "A+",
                "On-color for your pool " D " strong pick"),
      committed("on colour, rank 2, tier C, early", Rated(2), Settled({"U"}, 1.5), "C",
                "On-color for your pool; typically taken early"),
      committed("a third pool colour is on colour", Rated(3), Settled({"R"}), "",
                "On-color for your pool"),
      committed("off colour, 0.66, nothing from the splash analysis", Rated(2, 0.66),
                Settled({"G", "B"}), "A", "Off-color but a strong splash consideration"),
      committed("off colour, 0.70, too many pips", Rated(2, 0.70), Settled({"G"}), "A",
                "Off-color, but top-tier for this set; too many green pips to splash", true,
                "green"),
      committed("off colour, 0.70, with a splash note", Rated(2, 0.70), Settled({"G"}), "A",
                "Off-color, but top-tier for this set", true, "", "green"),
      committed("off colour, 0.64, no splash verdict", Rated(2, 0.64), Settled({"G"}), "A",
                "Off-color, but top-tier for this set"),
      committed("off colour, 0.63", Rated(2, 0.63), Settled({"G"}), "A",
                "Off-color, but top-tier for this set"),
      committed("off colour, 0.62", Rated(2, 0.62), Settled({"G"}, 8), "B",
                "Not your colors; frequently available late"),
      committed("splash, rank 1, tier F", Rated(1, 0.70), Settled({"W", "B"}), "F",
                "Best pick in the pack, needs a black splash " D " but a low-rated card", true, "",
                "black"),
      committed("splash, rank 1, tier B", Rated(1, 0.70), Settled({"W", "B"}), "B",
                "Best pick in the pack " D " needs a black splash", true, "", "black"),
      committed("splash, rank 2, tier A", Rated(2, 0.70), Settled({"W", "B"}), "A",
                "Needs a black splash " D " strong pick", true, "", "black"),
      committed("splash, rank 2, tier C", Rated(2, 0.70), Settled({"W", "B"}), "C",
                "Needs a black splash", true, "", "black"),
  });
}

TEST(BuildWhyNotTop, Table) {
  // want may be empty, which means that no text is given.
  struct Case {
    const char* name;
    rank::Card card;
    bool meta_found;
    CardMeta meta;
    CardMeta top_meta;
    double top_gihwr;
    std::vector<std::string> pool_colors;
    std::string want;
  };
  const std::vector<std::string> wu = {"W", "U"};
  // On colour and settled: as the top pick it lets the colour and sample tests work, and as the
  // card it passes both.
  const CardMeta white = Settled({"W"});
  // Each row is decided by the first test that applies. The exempt land skips the colour text and
  // falls to the win-rate gap, 0.61 - 0.50 = 0.11. An on-colour card under an off-colour top pick
  // stays without text despite a gap of 0.30. Where the metadata is not found, the empty record
  // has no games count, so the top pick has more data.
  const Case cases[] = {
      {"top on colour, card off colour", Rated(2, 0.60), true, Settled({"R"}), white, 0.61, wu,
       "Off-color vs. the top pick"},
      {"off colour but exempt", Rated(2, 0.50), true, Land(), white, 0.61, wu,
       "Lower win rate than the top pick"},
      {"top off colour, card on colour: nothing, whatever the gap", Rated(2, 0.40), true, white,
       Settled({"R"}), 0.70, wu, ""},
      {"both off colour falls through", Rated(2, 0.50), true, Settled({"G"}), Settled({"R"}), 0.60,
       wu, "Lower win rate than the top pick"},
      {"no pool colours: no colour test",
       Rated(2, 0.59),
       true,
       Settled({"R"}),
       white,
       0.60,
       {},
       ""},
      {"metadata not found: no colour test",
       Rated(2, 0.59),
       false,
       {},
       white,
       0.60,
       wu,
       "Top pick has more rating data"},
      {"top has more rating data",
       Rated(2, 0.59),
       true,
       {.colors = {"W"}, .gih_count = 499},
       white,
       0.60,
       wu,
       "Top pick has more rating data"},
      {"top GIHWR 0.60, card 0.54", Rated(2, 0.54), true, white, white, 0.60, wu,
       "Lower win rate than the top pick"},
      {"top GIHWR 0.60, card 0.57", Rated(2, 0.57), true, white, white, 0.60, wu, ""},
      // 0.61 - 0.56 is 0.04999999999999993 in doubles: below the gap.
      {"a gap of 0.05 as doubles compute it", Rated(2, 0.56), true, white, white, 0.61, wu, ""},
      {"a gap just over 0.05", Rated(2, 0.5599), true, white, white, 0.61, wu,
       "Lower win rate than the top pick"},
      {"unrated card never lower win rate", Unrated(2), true, white, white, 0.60, wu, ""},
      {"top unrated", Rated(2, 0.20), true, white, white, 0, wu, ""},
  };
  for (const Case& c : cases) {
    // The card's rank plays no part in the result; every row uses rank 2.
    EXPECT_EQ(BuildWhyNotTop(c.card, c.meta_found, c.meta, c.top_meta, c.top_gihwr, c.pool_colors),
              c.want)
        << c.name;
  }
}

// Checks how a verdict and the low-sample flag combine into the entry that BuildReason reads.
TEST(FallbackEntryFrom, Table) {
  struct Case {
    const char* name;
    std::optional<FallbackVerdict> verdict;
    bool low_confidence;
    FallbackEntry want;
  };
  // The withdrawn row passes false for low_confidence to show that a settled card does not hide a
  // withdrawal. The "high" verdict gives an empty entry when the card is settled; with a low
  // sample, "low" confidence selects the tier and "high" the grade.
  const Case cases[] = {
      {"no verdict", std::nullopt, true, {}},
      {"tombstoned, settled or not",
       FallbackVerdict{.tombstoned = true},
       false,
       {.tombstoned = true}},
      {"settled ignores its fallback",
       FallbackVerdict{.grade = "A", .confidence = "high"},
       false,
       {}},
      {"low sample, tier",
       FallbackVerdict{.tier = "T1", .confidence = "low"},
       true,
       {.is_fallback_grade = true, .tier = "T1"}},
      {"low sample, grade",
       FallbackVerdict{.grade = "C", .confidence = "high"},
       true,
       {.is_fallback_grade = true, .grade = "C"}},
  };
  // The entry's defaulted == compares all four fields, so a flag or text set by mistake fails the
  // row too.
  for (const Case& c : cases)
    EXPECT_EQ(FallbackEntryFrom(c.verdict, c.low_confidence), c.want) << c.name;
}

TEST(OrdinalBest, Table) {
  // The teens are tested both plain and above a hundred, next to 21 to 23 and 101, where the last
  // digit decides again.
  const std::pair<int, const char*> cases[] = {
      {1, "1st"},   {2, "2nd"},     {3, "3rd"},     {4, "4th"},     {10, "10th"},
      {11, "11th"}, {12, "12th"},   {13, "13th"},   {21, "21st"},   {22, "22nd"},
      {23, "23rd"}, {101, "101st"}, {111, "111th"}, {112, "112th"}, {113, "113th"},
  };
  for (const auto& [n, want] : cases) {
    // want is a character pointer, so it must become a std::string before the ending can be
    // appended with +.
    EXPECT_EQ(OrdinalBest(n), std::string(want) + "-best in the pack");
  }
}

#undef D

}  // namespace
}  // namespace qm::draftalgo::recommend::detail
