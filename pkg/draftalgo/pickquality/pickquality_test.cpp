/*
 * Checks Analyze from pack to finished answer, with the real ranking and fake lookups behind it. A
 * fixed set of fourteen falling ratings makes a card's number equal its rank in the full pack, so
 * expected grades can be read off the card ids. The table then covers failures, the choice of
 * alternatives, unrated packs and duplicate picks by comparing the whole JSON.
 */
#include "pkg/draftalgo/pickquality/pickquality.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/draftalgo/fake_lookups.h"
#include "pkg/testutil/result.h"

namespace qm::draftalgo::pickquality {
namespace {

using testutil::FailsWith;
using testutil::HoldsJson;

// Cards "1".."14" rated 0.70, 0.69, ... so card i ranks i.
FakeLookups FourteenRated() {
  FakeLookups lookups;
  for (int i = 1; i <= 14; ++i) {
    // Card 1 gets 70 / 100.0 = 0.70 and card 14 gets 57 / 100.0 = 0.57. No two are equal, so the
    // order never depends on how ties are broken.
    lookups.ratings[std::to_string(i)] = (71 - i) / 100.0;
    lookups.names[std::to_string(i)] = "Card " + std::to_string(i);
  }
  return lookups;
}

std::vector<std::string> Ids(int n) {
  std::vector<std::string> ids;
  for (int i = 1; i <= n; ++i) ids.push_back(std::to_string(i));
  return ids;
}

TEST(Analyze, GradeByRank) {
  const FakeLookups lookups = FourteenRated();
  const std::vector<std::string> pack = Ids(14);
  // Indexed by rank - 1; the letter changes after ranks 1, 3, 5, 8 and 10, so both sides of every
  // boundary are tested.
  const char* want[] = {"A+", "A", "A", "B", "B", "C", "C", "C", "D", "D", "F", "F", "F", "F"};
  for (int rank = 1; rank <= 14; ++rank) {
    auto got = Analyze("PremierDraft", pack, std::to_string(rank), &lookups, &lookups);
    // Stops the test here on failure, as the lines below dereference got.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->grade, want[rank - 1]) << "rank " << rank;
    EXPECT_EQ(got->rank, rank);
  }
}

TEST(Analyze, Table) {
  const FakeLookups rated = FourteenRated();
  FakeLookups unrated;
  // Only card 7 has a name and nothing has a rating, so its neighbours come out as "Unknown Card"
  // with GIHWR 0.
  unrated.names = {{"7", "Seven"}};
  struct Case {
    const char* name;
    std::vector<std::string> pack;
    std::string picked;
    // Points at rated or unrated above, which must outlive the cases.
    const FakeLookups* lookups;
    testutil::ResultMatch want;
  };
  // Ranks are places within the given pack, not card numbers: with 5 and 6 absent, card 7 has rank
  // 5. In that case card 9 is the sixth other card and is dropped.
  const Case cases[] = {
      {"empty pack", {}, "1", &rated, FailsWith("no cards in pack")},
      {"pick not in pack",
       {"1", "2"},
       "9\"x",
       &rated,
       FailsWith(R"(picked card "9\"x" not found in pack)")},
      {"alternatives are the best five others",
       {"9", "3", "1", "7", "2", "8", "4"},
       "3",
       &rated,
       HoldsJson(R"({"grade":"A","rank":3,"pack_best_gihwr":0.7,"picked_card_gihwr":0.68,)"
                 R"("alternatives":[{"card_id":"1","card_name":"Card 1","gihwr":0.7,"rank":1},)"
                 R"({"card_id":"2","card_name":"Card 2","gihwr":0.69,"rank":2},)"
                 R"({"card_id":"4","card_name":"Card 4","gihwr":0.67,"rank":4},)"
                 R"({"card_id":"7","card_name":"Card 7","gihwr":0.64,"rank":5},)"
                 R"({"card_id":"8","card_name":"Card 8","gihwr":0.63,"rank":6}]})")},
      {"one-card pack has an empty list of alternatives",
       {"5"},
       "5",
       &rated,
       HoldsJson(R"({"grade":"A+","rank":1,"pack_best_gihwr":0.66,"picked_card_gihwr":0.66,)"
                 R"("alternatives":[]})")},
      {"no card rated: N/A at the input position",
       {"6", "7", "8"},
       "7",
       &unrated,
       HoldsJson(R"({"grade":"N/A","rank":2,"pack_best_gihwr":0,"picked_card_gihwr":0,)"
                 R"("alternatives":[{"card_id":"6","card_name":"Unknown Card","gihwr":0,"rank":1},)"
                 R"({"card_id":"8","card_name":"Unknown Card","gihwr":0,"rank":3}]})")},
      {"pick twice: its better rank, no copy among the alternatives",
       {"4", "2", "4"},
       "4",
       &rated,
       HoldsJson(
           R"({"grade":"A","rank":2,"pack_best_gihwr":0.69,"picked_card_gihwr":0.67,)"
           R"("alternatives":[{"card_id":"2","card_name":"Card 2","gihwr":0.69,"rank":1}]})")},
  };
  for (const Case& c : cases) {
    // One fake serves as both the ratings and the names lookup, hence the same pointer twice.
    EXPECT_THAT(Analyze("PremierDraft", c.pack, c.picked, c.lookups, c.lookups), c.want) << c.name;
  }
}

TEST(Analyze, NoLookups) {
  // Null pointers must give the same kind of answer as lookups that find nothing: grade "N/A",
  // input order and placeholder names.
  EXPECT_THAT(Analyze("PremierDraft", {"1", "2"}, "2", nullptr, nullptr),
              HoldsJson(R"({"grade":"N/A","rank":2,"pack_best_gihwr":0,"picked_card_gihwr":0,)"
                        R"("alternatives":[{"card_id":"1","card_name":"Unknown Card","gihwr":0,)"
                        R"("rank":1}]})"));
}

}  // namespace
}  // namespace qm::draftalgo::pickquality
