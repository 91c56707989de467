/*
 * Reduces a set's GIHWR values to a mean and spread, then turns one card's distance from that mean
 * into a letter. The caller carries the statistics record from the first step to GradeCard, and
 * PackTier wraps that grade for display. Nothing is kept between calls, so a grade means something
 * only against the record of the card's own set.
 */
#include "pkg/draftalgo/grading/grading.h"

#include <cmath>

#include "pkg/draftalgo/card.h"

namespace qm::draftalgo::grading {
namespace {

// Fewer settled samples than this and the statistics use every rated one.
constexpr size_t kMinSettledSamples = 30;

struct Cutoff {
  double min_z;
  const char* grade;
};
// First match wins; each bound sits 1e-9 below its cut-off.
constexpr Cutoff kCutoffs[] = {
    {1.999999999, "A+"}, {0.999999999, "A"},  {0.329999999, "B"},
    {-0.330000001, "C"}, {-1.000000001, "D"},
};

}  // namespace

// A NaN rating fails the comparison with 0 and so counts as unrated.
bool HasObservedGIHWR(const GradeSample& sample) {
  return sample.gihwr && *sample.gihwr > 0 && (!sample.gih_count || *sample.gih_count > 0);
}

bool IsLowSample(std::optional<int64_t> gih_count) {
  return !gih_count || *gih_count < kSettledGIHCount;
}

SetGIHWRStats ComputeSettledSetGIHWRStats(const std::vector<GradeSample>& samples) {
  std::vector<double> all;
  std::vector<double> settled;
  all.reserve(samples.size());
  for (const GradeSample& s : samples) {
    if (!HasObservedGIHWR(s)) continue;
    all.push_back(*s.gihwr);
    if (s.gih_count && *s.gih_count >= kSettledGIHCount) settled.push_back(*s.gihwr);
  }
  // With 29 settled among 100 rated samples all 100 are used; with 30 settled, only those 30.
  return ComputeSetGIHWRStats(settled.size() < kMinSettledSamples ? all : settled);
}

SetGIHWRStats ComputeSetGIHWRStats(const std::vector<double>& values) {
  double sum = 0;
  int n = 0;
  // An infinite rating would make the mean infinite and the SD NaN.
  auto kept = [](double v) { return v > 0 && std::isfinite(v); };
  for (double v : values) {
    if (!kept(v)) continue;
    sum += v;
    ++n;
  }
  if (n == 0) return {};
  const double mean = sum / n;
  // A single value has no spread, and the divisor n - 1 below would be 0.
  if (n == 1) return {mean, 0, 1};
  double squares = 0;
  // Needs the same filter as the first pass, or the squares would not belong to the n values
  // counted.
  for (double v : values) {
    if (kept(v)) squares += (v - mean) * (v - mean);
  }
  return {mean, std::sqrt(squares / (n - 1)), n};
}

std::string GradeFromZScore(double z) {
  for (const Cutoff& c : kCutoffs) {
    if (z >= c.min_z) return c.grade;
  }
  // A NaN z fails each comparison above and ends here too.
  return "F";
}

CardGrade GradeCard(double gihwr, std::optional<int64_t> gih_count, const SetGIHWRStats& stats) {
  // Written so that a NaN rating also has no usable rating.
  if (!(gihwr > 0) || (gih_count && *gih_count < 1) || stats.n == 0) return {"N/A", true, 0};
  const bool low = IsLowSample(gih_count);
  // Must come before the division, which would give infinity or NaN for an SD of 0.
  if (stats.sd == 0) return {"C", low, 0};
  const double z = (gihwr - stats.mean) / stats.sd;
  return {GradeFromZScore(z), low, z};
}

std::string PackTier(double gihwr, bool has_gihwr, std::optional<int64_t> gih_count,
                     bool tombstoned, const SetGIHWRStats& stats) {
  if (!has_gihwr || tombstoned) return {};
  std::string grade = GradeCard(gihwr, gih_count, stats).grade;
  return grade == "N/A" ? std::string() : grade;
}

}  // namespace qm::draftalgo::grading
