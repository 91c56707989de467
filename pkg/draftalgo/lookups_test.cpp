/*
 * Pins the answers of the lookups that have no data behind them, and the exact JSON of the two
 * advisor stances.
 */
#include "pkg/draftalgo/lookups.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/draftalgo/stance.h"

namespace qm::draftalgo {
namespace {

// Not found has a different shape per lookup: an empty string for a name, nullopt for a record or
// rating, and the text "unavailable" for the status. A caller has to test for the right one.
TEST(NoLookups, AnswerNotFound) {
  auto ctx = base::Context::Background();
  EXPECT_EQ(NoCardLookup().CardName("1"), "");
  EXPECT_EQ(NoRatingsLookup().GIHWR("1", "PremierDraft"), std::nullopt);
  EXPECT_EQ(NoCardMetaLookup().CardMetaByID("1"), std::nullopt);
  EXPECT_EQ(NoCardIdentityLookup().CardIdentityByID(ctx, "MKM", "1"), std::nullopt);
  EXPECT_EQ(NoRatingsStatusLookup().RatingsStatus(ctx, "MKM", "PremierDraft"), "unavailable");
}

TEST(AdvisorStance, TwoValuesWithTheirJson) {
  EXPECT_EQ(base::json::Encode(LearnModeStance()),
            "{\"mode\":\"learn_mode\",\"framing\":\"Staying open \u2014 until you settle into two "
            "colors, gold cards rank lower, since they only make your deck in that exact pair. "
            "Once you're set, it ranks the same as the default advisor.\"}");
  EXPECT_EQ(base::json::Encode(RankModeStance()),
            "{\"mode\":\"rank_mode\",\"framing\":\"Optimizing to win this event \u2014 "
            "recommendations favor the strongest available pick over the widest range of "
            "options.\"}");
  EXPECT_EQ(&LearnModeStance(), &LearnModeStance());  // one shared value
}

}  // namespace
}  // namespace qm::draftalgo
