/*
 * Table tests for the colour rules: how many colours a cost needs, guild names, the order of a
 * pool's colours and the two-colour commitment. Each test lists its inputs and expected results in
 * a local array, then calls one function per row and reports the row on failure. The rows share no
 * state, so they can be added or reordered freely. The commitment rows take hand-written counts,
 * not the output of the pool derivation.
 */
#include "pkg/draftalgo/recommend/colors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::draftalgo::recommend::detail {
namespace {

TEST(CastColorCount, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> colors;
    std::string cost;
    int want;
  };
  // {W/U}{W} is paid by W alone, so it needs 1; {W/U}{B/R} needs one colour from each pair, so 2.
  // With only W among the card's colours, that same cost is capped at 1.
  const Case cases[] = {
      {"hybrid of one pair needs one colour", {"W", "U"}, "{W/U}{W/U}", 1},
      {"two-generic hybrids need none", {"W"}, "{2/W}{2/W}", 0},
      {"no slash: the colour count", {"R", "G"}, "{1}{R}{G}", 2},
      {"hybrid plus a plain symbol", {"W", "U"}, "{W/U}{W}", 1},
      {"hybrids of disjoint pairs need two", {"W", "U", "B", "R"}, "{W/U}{B/R}", 2},
      {"plain symbols of two colours beside a hybrid", {"W", "U", "B"}, "{W}{B}{W/U}", 2},
      {"Phyrexian counts nothing", {"G"}, "{G/P}{G/P}", 0},
      {"lower case counts nothing", {"W", "U"}, "{w/u}", 0},
      {"a two-faced cost uses the colour count", {"W", "U"}, "{W/U} // {2}{U}", 2},
      {"the colour count caps the answer", {"W"}, "{W/U}{B/R}", 1},
      {"only the five letters count as colours", {"W", "X", ""}, "{1}{W}", 1},
      {"no colours", {}, "{2}{W/U}", 0},
      {"unterminated last symbol still read", {"W", "U"}, "{W/U}{B/R", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CastColorCount({.colors = c.colors, .mana_cost = c.cost}), c.want) << c.name;
  }
}

TEST(ArchetypeName, Table) {
  struct Case {
    std::string first, second, want;
  };
  // Covers the ten guild pairs, several of them in reversed order. A doubled colour or an unknown
  // letter keeps its given order around the slash.
  const Case cases[] = {
      {"W", "U", "Azorius"}, {"U", "W", "Azorius"},  {"U", "B", "Dimir"},  {"R", "B", "Rakdos"},
      {"G", "R", "Gruul"},   {"G", "W", "Selesnya"}, {"B", "W", "Orzhov"}, {"U", "R", "Izzet"},
      {"B", "G", "Golgari"}, {"W", "R", "Boros"},    {"G", "U", "Simic"},  {"W", "W", "W/W"},
      {"X", "W", "X/W"},     {"", "W", ""},          {"W", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ArchetypeName(c.first, c.second), c.want) << c.first << c.second;
  }
}

TEST(DerivePoolColorsWithFreq, Table) {
  struct Case {
    const char* name;
    std::vector<PoolCard> pool;
    std::vector<std::string> want_colors;
    ColorCounts want_counts;
  };
  // n equal pool cards; a gihwr of 0 makes them unrated.
  auto many = [](int n, std::vector<std::string> colors, double gihwr) {
    return std::vector<PoolCard>(n, PoolCard{colors, gihwr, gihwr > 0});
  };
  auto concat = [](std::vector<std::vector<PoolCard>> parts) {
    std::vector<PoolCard> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // In the tie of W and B, two cards of 0.6 sum to 1.2 against 1.0, so B leads. In the gold case U
  // sums to 0.6 + 0.55 = 1.15 and W to 0.6 + 0.5 = 1.1.
  const Case cases[] = {
      {"empty pool", {}, {}, {}},
      {"most cards first",
       concat({many(2, {"G"}, 0.5), many(3, {"U"}, 0.5)}),
       {"U", "G"},
       {{"G", 2}, {"U", 3}}},
      {"equal counts: larger GIHWR sum first",
       concat({many(2, {"W"}, 0.5), many(2, {"B"}, 0.6)}),
       {"B", "W"},
       {{"W", 2}, {"B", 2}}},
      {"equal counts and sums: WUBRG",
       concat({many(1, {"G"}, 0), many(1, {"U"}, 0)}),
       {"U", "G"},
       {{"G", 1}, {"U", 1}}},
      {"a gold card counts for both colours with its whole rating",
       concat({many(1, {"W", "U"}, 0.6), many(1, {"W"}, 0.5), many(1, {"U"}, 0.55)}),
       {"U", "W"},
       {{"W", 2}, {"U", 2}}},
      {"empty colour texts skipped", many(1, {"", "R"}, 0.5), {"R"}, {{"R", 1}}},
  };
  for (const Case& c : cases) {
    PoolColors got = DerivePoolColorsWithFreq(c.pool);
    EXPECT_EQ(got.colors, c.want_colors) << c.name;
    // Compared as a vector, so the first-seen order of the counts matters too, independently of
    // the sorted colours.
    EXPECT_EQ(got.counts, c.want_counts) << c.name;
  }
}

TEST(DetectTwoColorCommitment, Table) {
  struct Case {
    const char* name;
    ColorCounts counts;
    bool committed;
    std::string first, second;
  };
  // Both colours must reach 5. With G 5, W 7 and R 6 the pair is W and R.
  const Case cases[] = {
      {"W 5, U 5", {{"W", 5}, {"U", 5}}, true, "W", "U"},
      {"W 5, U 4", {{"W", 5}, {"U", 4}}, false, "", ""},
      {"one colour", {{"W", 9}}, false, "", ""},
      {"none", {}, false, "", ""},
      {"ties in WUBRG order, not count order", {{"B", 6}, {"U", 6}, {"W", 6}}, true, "W", "U"},
      {"most cards first", {{"G", 5}, {"W", 7}, {"R", 6}}, true, "W", "R"},
  };
  for (const Case& c : cases) {
    Commitment got = DetectTwoColorCommitment(c.counts);
    EXPECT_EQ(got.committed, c.committed) << c.name;
    // Without a commitment both names must stay empty.
    EXPECT_EQ(got.first, c.first) << c.name;
    EXPECT_EQ(got.second, c.second) << c.name;
  }
}

}  // namespace
}  // namespace qm::draftalgo::recommend::detail
