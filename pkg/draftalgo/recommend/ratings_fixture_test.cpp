// The advice engines over the real ratings of one set (449 cards).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pkg/draftalgo/fixture_ratings.h"
#include "pkg/draftalgo/grading/grading.h"
#include "pkg/draftalgo/rank/rank.h"
#include "pkg/draftalgo/recommend/recommend.h"

namespace qm::draftalgo::recommend {
namespace {

constexpr const char* kFormat = "PremierDraft";

// Loads the ratings once for the whole suite and shares them between the tests, which only read
// them.
class RealRatings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_ = new FixtureRatings(LoadFixtureRatings(FixtureRatingsPath()));
  }
  static void TearDownTestSuite() { delete set_; }
  void SetUp() override {
    // Without the ratings file the tests are skipped, not failed; the check runs before each test
    // body.
    if (set_->card_ids.empty()) GTEST_SKIP() << "no ratings fixture at " << FixtureRatingsPath();
  }

  // One sample per card in card_ids order. A card with no rating keeps the sample's default gihwr;
  // an id with no metadata makes at() throw.
  static std::vector<grading::GradeSample> Samples() {
    std::vector<grading::GradeSample> samples;
    for (const std::string& id : set_->card_ids) {
      grading::GradeSample s;
      if (auto rate = set_->lookups.GIHWR(id, kFormat)) s.gihwr = *rate;
      s.gih_count = set_->lookups.metas.at(id).gih_count;
      samples.push_back(s);
    }
    return samples;
  }

  static FixtureRatings* set_;
};
FixtureRatings* RealRatings::set_ = nullptr;

// Mean and sample SD by Welford's method in long double: a computation apart
// from the one under test.
struct Welford {
  long double mean = 0, m2 = 0;
  int n = 0;
  // Adding 1 and then 3 gives mean 1, then delta 2, mean 2 and m2 = 2 * (3 - 2) = 2, so SD is
  // sqrt(2). The second factor must use the updated mean.
  void Add(long double x) {
    ++n;
    long double delta = x - mean;
    mean += delta / n;
    m2 += delta * (x - mean);
  }
  long double SD() const { return n > 1 ? std::sqrt(m2 / (n - 1)) : 0; }
};

// The grade of a z-score, written from the cut-offs apart from the code.
std::string ExpectedGrade(long double z) {
  // Lets a z-score that rounding puts just under a cut-off keep the higher grade: 0.9999999995 is
  // still an A.
  const long double tolerance = 1e-9L;
  if (z >= 2 - tolerance) return "A+";
  if (z >= 1 - tolerance) return "A";
  if (z >= 0.33L - tolerance) return "B";
  if (z >= -0.33L - tolerance) return "C";
  if (z >= -1 - tolerance) return "D";
  return "F";
}

TEST_F(RealRatings, SetStatisticsAndGradeShares) {
  ASSERT_EQ(set_->card_ids.size(), 449u);
  Welford settled;
  for (const std::string& id : set_->card_ids) {
    const CardMeta& meta = set_->lookups.metas.at(id);
    auto rate = set_->lookups.GIHWR(id, kFormat);
    // Only rated cards with at least 500 games enter the mean and SD; the grading further down
    // covers the other cards too.
    if (rate && *rate > 0 && meta.gih_count && *meta.gih_count >= 500) settled.Add(*rate);
  }
  // Keeps well clear of the case of fewer than two values, where SD returns 0 and the z-scores
  // would divide by it.
  ASSERT_GE(settled.n, 30);

  const grading::SetGIHWRStats stats = grading::ComputeSettledSetGIHWRStats(Samples());
  EXPECT_EQ(stats.n, settled.n);
  EXPECT_NEAR(stats.mean, static_cast<double>(settled.mean), 1e-12);
  EXPECT_NEAR(stats.sd, static_cast<double>(settled.SD()), 1e-12);

  std::map<std::string, int> got, want;
  for (const std::string& id : set_->card_ids) {
    const CardMeta& meta = set_->lookups.metas.at(id);
    auto rate = set_->lookups.GIHWR(id, kFormat);
    ++got[grading::GradeCard(rate.value_or(0), meta.gih_count, stats).grade];
    // A rated card whose games count is absent still gets a grade; a count below 1 does not.
    if (!rate || *rate <= 0 || (meta.gih_count && *meta.gih_count < 1)) {
      ++want["N/A"];
    } else {
      ++want[ExpectedGrade((*rate - settled.mean) / settled.SD())];
    }
  }
  // Compares how many cards each grade gets, not the grade of each single card.
  EXPECT_EQ(got, want);
  // Every grade occurs in a real set.
  for (const char* grade : {"A+", "A", "B", "C", "D", "F", "N/A"})
    EXPECT_GT(got[grade], 0) << grade;
}

TEST_F(RealRatings, RecommendOverDrawnPacks) {
  const grading::SetGIHWRStats stats = grading::ComputeSettledSetGIHWRStats(Samples());
  const FakeLookups& lookups = set_->lookups;
  // A fixed seed makes runs repeatable, though the distribution's mapping may differ between
  // standard libraries.
  std::mt19937 rng(20240504);
  std::uniform_int_distribution<size_t> card(0, set_->card_ids.size() - 1);
  for (int draft = 0; draft < 20; ++draft) {
    std::vector<std::string> pool;
    for (int pick = 0; pick < 42; ++pick) {
      std::vector<std::string> pack;
      // Packs shrink from 15 cards to 2 over 14 picks, three times per draft. Cards are drawn with
      // replacement, so a pack can hold duplicates.
      for (int i = pick % 14; i < 15; ++i) pack.push_back(set_->card_ids[card(rng)]);
      const std::vector<rank::Card> ranked = rank::ByGIHWR(kFormat, pack, &lookups, &lookups);
      for (bool learn : {false, true}) {
        std::vector<Option> options = {WithGradeStats(stats)};
        if (learn) options.push_back(WithStance("learn_mode"));
        RecommendResult r = Recommend(kFormat, pool, pack, &lookups, &lookups, &lookups, options);
        ASSERT_LE(r.top.size(), 3u);
        ASSERT_EQ(r.top.size() + r.rest.size(), pack.size());
        // Top followed by rest is the full order, which can be checked index by index against
        // ranked.
        std::vector<Recommendation> all = r.top;
        all.insert(all.end(), r.rest.begin(), r.rest.end());
        for (size_t i = 0; i < all.size(); ++i) {
          ASSERT_TRUE(std::isfinite(all[i].gihwr));
          ASSERT_FALSE(all[i].reason.empty());
          if (!learn) {
            ASSERT_EQ(all[i].card_id, ranked[i].card_id) << "rank mode keeps the GIHWR order";
          } else if (i > 0) {
            // Checking neighbours is enough: if no unrated card directly precedes a rated one, all
            // rated cards come first.
            ASSERT_FALSE(!all[i - 1].has_gihwr && all[i].has_gihwr) << "rated cards first";
          }
        }
        // Only the rank-mode run adds a card, so the pool grows by one per pack. The learn-mode
        // run that follows already sees that card.
        if (!learn) pool.push_back(all[0].card_id);
      }
    }
  }
}

}  // namespace
}  // namespace qm::draftalgo::recommend
