/*
 * Pins the grading rules at their edges: which samples count, when the settled ones suffice, how
 * the statistics are computed, and which letter each cut-off gives. Each test walks a table and
 * names the failing row, or its z, in the message. Samples and Values build matching inputs, so
 * the settled statistics can be checked against ComputeSetGIHWRStats, whose own numbers a separate
 * table checks against hand-made results.
 */
#include "pkg/draftalgo/grading/grading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace qm::draftalgo::grading {

// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the namespace of
// SetGIHWRStats, outside the unnamed one; failures then show the numbers instead of raw bytes.
void PrintTo(const SetGIHWRStats& s, std::ostream* os) {
  *os << "{mean " << s.mean << ", sd " << s.sd << ", n " << s.n << "}";
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The same rating and games count repeated, so that a row can place the number of settled samples
// exactly on either side of 30.
std::vector<GradeSample> Samples(int count, double gihwr, std::optional<int64_t> games) {
  return std::vector<GradeSample>(count, GradeSample{gihwr, games});
}

// count copies of each value, in order.
std::vector<double> Values(std::initializer_list<std::pair<int, double>> runs) {
  std::vector<double> v;
  for (auto [count, value] : runs) v.insert(v.end(), count, value);
  return v;
}

TEST(HasObservedGIHWR, Table) {
  struct Case {
    const char* name;
    GradeSample sample;
    bool want;
  };
  // Each failing row breaks one condition and keeps the other good, so a dropped check shows up in
  // its own row.
  const Case cases[] = {
      {"rated with games", {0.55, 10}, true},
      {"rated without a games count", {0.55, std::nullopt}, true},
      {"no rating", {std::nullopt, 800}, false},
      {"rating 0", {0.0, 800}, false},
      {"negative rating", {-0.2, 800}, false},
      {"NaN rating", {kNaN, 800}, false},
      {"games count 0", {0.55, 0}, false},
      {"negative games count", {0.55, -3}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasObservedGIHWR(c.sample), c.want) << c.name;
}

TEST(ComputeSettledSetGIHWRStats, Table) {
  // Takes the first list by value, since it is extended and returned; the order of the samples is
  // kept.
  auto concat = [](std::vector<GradeSample> a, const std::vector<GradeSample>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<GradeSample> samples;
    SetGIHWRStats want;
  };
  // The first two rows straddle the limit: 29 samples at 500 games bring in the 71 at 499, while
  // 30 at 500 leave the other 70 out. In the third row only the one sample with 900 games is
  // settled, so all 31 are used.
  const Case cases[] = {
      {"29 settled use every rated sample", concat(Samples(29, 0.6, 500), Samples(71, 0.5, 499)),
       ComputeSetGIHWRStats(Values({{29, 0.6}, {71, 0.5}}))},
      {"30 settled use only those", concat(Samples(30, 0.6, 500), Samples(70, 0.5, 100)),
       ComputeSetGIHWRStats(Values({{30, 0.6}}))},
      {"no games count counts in all only",
       concat(Samples(30, 0.6, std::nullopt), Samples(1, 0.5, 900)),
       ComputeSetGIHWRStats(Values({{30, 0.6}, {1, 0.5}}))},
      {"unusable samples left out of both lists",
       concat(Samples(30, 0.6, 600),
              {{0.0, 600}, {-0.5, 600}, {0.9, 0}, {std::nullopt, 600}, {kNaN, 600}}),
       ComputeSetGIHWRStats(Values({{30, 0.6}}))},
      {"empty set", {}, {0, 0, 0}},
  };
  // Exact equality of doubles holds because both sides add the same values in the same order
  // through the same function; reordering a row's Values could break it in the last digits.
  for (const Case& c : cases) {
    EXPECT_EQ(ComputeSettledSetGIHWRStats(c.samples), c.want) << c.name;
  }
}

TEST(ComputeSetGIHWRStats, Table) {
  struct Case {
    const char* name;
    std::vector<double> values;
    SetGIHWRStats want;
  };
  // For 0.5 and 0.6 the mean is 0.55 and each deviation 0.05, so the squares add up to 0.005;
  // divided by n - 1 = 1 that gives an SD of sqrt(0.005), about 0.0707. A divisor of n would give
  // 0.05.
  const Case cases[] = {
      {"two values, divisor n-1", {0.5, 0.6}, {0.55, std::sqrt(0.005), 2}},
      {"single value", {0.58}, {0.58, 0, 1}},
      {"none", {}, {0, 0, 0}},
      {"zero and negative values dropped", {0.0, -0.4, 0.5, 0.6}, {0.55, std::sqrt(0.005), 2}},
      {"non-finite values dropped", {kNaN, kInf, 0.5, 0.6}, {0.55, std::sqrt(0.005), 2}},
      {"only unusable values", {0.0, kNaN, -1.0}, {0, 0, 0}},
  };
  // Compared field by field, because the expected mean and SD are worked out by another route and
  // may differ by rounding; n must match exactly.
  for (const Case& c : cases) {
    SetGIHWRStats got = ComputeSetGIHWRStats(c.values);
    EXPECT_EQ(got.n, c.want.n) << c.name;
    EXPECT_NEAR(got.mean, c.want.mean, 1e-15) << c.name;
    EXPECT_NEAR(got.sd, c.want.sd, 1e-15) << c.name;
  }
  // A plain decimal as a second check, independent of the sqrt expression in the table.
  EXPECT_NEAR(ComputeSetGIHWRStats({0.5, 0.6}).sd, 0.0707, 1e-4);
}

TEST(GradeFromZScore, CutoffsWithTheirTolerance) {
  struct Case {
    double z;
    const char* want;
  };
  // The next representable double below x, the closest value that must miss a cut-off.
  auto below = [](double x) { return std::nextafter(x, -kInf); };
  // Each cut-off is tried at its round value, at the lowered bound itself, which still takes the
  // higher grade, and one step below, which does not. The NaN row relies on comparisons with NaN
  // being false.
  const Case cases[] = {
      {2.5, "A+"},
      {2.0, "A+"},
      {1.999999999, "A+"},
      {below(1.999999999), "A"},
      {1.0, "A"},
      {0.999999999, "A"},
      {below(0.999999999), "B"},
      {0.33, "B"},
      {0.329999999, "B"},
      {below(0.329999999), "C"},
      {0.0, "C"},
      {-0.33, "C"},
      {-0.330000001, "C"},
      {below(-0.330000001), "D"},
      {-1.0, "D"},
      {-1.000000001, "D"},
      {below(-1.000000001), "F"},
      {-7.0, "F"},
      {kNaN, "F"},
  };
  for (const Case& c : cases) EXPECT_EQ(GradeFromZScore(c.z), c.want) << "z " << c.z;
}

TEST(GradeCard, Table) {
  // With these numbers A+ starts at about 0.61, A at 0.58, B at 0.5599, C at 0.5401 and D at 0.52.
  const SetGIHWRStats stats{0.55, 0.03, 300};
  struct Case {
    const char* name;
    double gihwr;
    std::optional<int64_t> games;
    SetGIHWRStats stats;
    CardGrade want;
  };
  // Values on the cut-offs computed as the ratings would give them, so that
  // z lands a hair off the exact cut-off.
  const double two_sd_up = stats.mean + 2 * stats.sd;
  const double one_sd_down = stats.mean - stats.sd;
  // The expected z repeats GradeCard's own arithmetic, so it carries the same rounding error; a
  // literal 2 or -1 would hide that the grade depends on the tolerance.
  const Case cases[] = {
      {"exactly 2 SD above the mean",
       two_sd_up,
       800,
       stats,
       {"A+", false, (two_sd_up - stats.mean) / stats.sd}},
      {"exactly 1 SD below the mean",
       one_sd_down,
       800,
       stats,
       {"D", false, (one_sd_down - stats.mean) / stats.sd}},
      {"0.33 SD above",
       stats.mean + 0.33 * stats.sd,
       800,
       stats,
       {"B", false, (stats.mean + 0.33 * stats.sd - stats.mean) / stats.sd}},
      {"0.33 SD below",
       stats.mean - 0.33 * stats.sd,
       800,
       stats,
       {"C", false, (stats.mean - 0.33 * stats.sd - stats.mean) / stats.sd}},
      {"499 games is a low sample", 0.55, 499, stats, {"C", true, 0}},
      {"500 games is settled", 0.55, 500, stats, {"C", false, 0}},
      {"no games count is a low sample", 0.55, std::nullopt, stats, {"C", true, 0}},
      {"SD 0 grades C", 0.70, 800, {0.55, 0, 1}, {"C", false, 0}},
      {"no statistics", 0.70, 800, {}, {"N/A", true, 0}},
      {"rating 0", 0.0, 800, stats, {"N/A", true, 0}},
      {"negative rating", -0.1, 800, stats, {"N/A", true, 0}},
      {"NaN rating", kNaN, 800, stats, {"N/A", true, 0}},
      {"games count 0", 0.6, 0, stats, {"N/A", true, 0}},
  };
  // CardGrade has no equality operator, and z needs a comparison that allows a few units of
  // rounding.
  for (const Case& c : cases) {
    CardGrade got = GradeCard(c.gihwr, c.games, c.stats);
    EXPECT_EQ(got.grade, c.want.grade) << c.name;
    EXPECT_EQ(got.low_sample, c.want.low_sample) << c.name;
    EXPECT_DOUBLE_EQ(got.z, c.want.z) << c.name;
  }
}

TEST(PackTier, Table) {
  const SetGIHWRStats stats{0.55, 0.03, 300};
  struct Case {
    const char* name;
    double gihwr;
    bool has_gihwr;
    std::optional<int64_t> games;
    bool tombstoned;
    SetGIHWRStats stats;
    std::string want;
  };
  // A rating of 0.62 gives z = 0.07 / 0.03, about 2.33, hence A+, and 0.545 gives about -0.17,
  // hence C. The unrated and tombstoned rows keep that 0.62, so only the flag can empty their
  // text.
  const Case cases[] = {
      {"graded", 0.62, true, 900, false, stats, "A+"},
      {"low sample still graded", 0.545, true, 20, false, stats, "C"},
      {"unrated", 0.62, false, 900, false, stats, ""},
      {"tombstoned", 0.62, true, 900, true, stats, ""},
      {"N/A becomes empty", 0.62, true, 900, false, {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PackTier(c.gihwr, c.has_gihwr, c.games, c.tombstoned, c.stats), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qm::draftalgo::grading
