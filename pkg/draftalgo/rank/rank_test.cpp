/*
 * Checks the order, ranks and fallbacks of ByGIHWR against fake lookups, comparing whole cards so
 * that names and the rated flag count too.
 */
#include "pkg/draftalgo/rank/rank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/draftalgo/fake_lookups.h"

namespace qm::draftalgo::rank {

// GoogleTest finds this by argument-dependent lookup, so it must stay in Card's own namespace,
// outside the unnamed one; it makes failed comparisons readable.
void PrintTo(const Card& c, std::ostream* os) {
  *os << "{" << c.card_id << " " << c.card_name << " " << c.gihwr << " #" << c.rank
      << (c.has_gihwr ? " rated" : " unrated") << "}";
}

namespace {

TEST(ByGIHWR, Table) {
  // Id 4 has an empty name and no rating, while ids 5 to 8 have ratings but no name, so both ways
  // of ending up as "Unknown Card" are covered.
  FakeLookups lookups;
  lookups.names = {{"1", "Alpha"}, {"2", "Beta"}, {"3", "Gamma"}, {"4", ""}};
  lookups.ratings = {{"1", 0.55},
                     {"2", 0.61},
                     {"3", 0.55},
                     {"5", 0.01},
                     {"6", -0.2},
                     {"7", std::numeric_limits<double>::quiet_NaN()},
                     {"8", std::numeric_limits<double>::infinity()}};
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    // Either pointer may be null; the last case passes null for both.
    const RatingsLookup* ratings;
    const CardLookup* names;
    std::vector<Card> want;
  };
  const Case cases[] = {
      {"no ids", {}, &lookups, &lookups, {}},
      {"equal ratings keep input order",
       {"3", "1", "2"},
       &lookups,
       &lookups,
       {{"2", "Beta", 0.61, 1, true},
        {"3", "Gamma", 0.55, 2, true},
        {"1", "Alpha", 0.55, 3, true}}},
      {"unrated ranks after a card rated 0.01; an empty name is Unknown Card",
       {"4", "5"},
       &lookups,
       &lookups,
       {{"5", "Unknown Card", 0.01, 1, true}, {"4", "Unknown Card", 0, 2, false}}},
      {"a negative rating sinks below unrated cards",
       {"6", "4"},
       &lookups,
       &lookups,
       {{"4", "Unknown Card", 0, 1, false}, {"6", "Unknown Card", -0.2, 2, true}}},
      {"non-finite ratings count as none",
       {"7", "8", "1"},
       &lookups,
       &lookups,
       {{"1", "Alpha", 0.55, 1, true},
        {"7", "Unknown Card", 0, 2, false},
        {"8", "Unknown Card", 0, 3, false}}},
      {"no lookups: input order, unknown names",
       {"2", "1"},
       nullptr,
       nullptr,
       {{"2", "Unknown Card", 0, 1, false}, {"1", "Unknown Card", 0, 2, false}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ByGIHWR("PremierDraft", c.ids, c.ratings, c.names), c.want) << c.name;
  }
}

// Id 2 has the higher rating, so id 1 staying first shows that no rating was used for the sort,
// and the flag confirms it.
TEST(ByGIHWR, RatingsOfAnotherFormatAreNone) {
  FakeLookups lookups;
  lookups.ratings = {{"1", 0.55}, {"2", 0.60}};
  lookups.rated_format = "PremierDraft";
  std::vector<Card> got = ByGIHWR("QuickDraft", {"1", "2"}, &lookups, nullptr);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].card_id, "1");
  EXPECT_FALSE(got[0].has_gihwr);
}

}  // namespace
}  // namespace qm::draftalgo::rank
