// Letter grades from a set's GIHWR distribution.
//
// The set statistics are the mean and sample standard deviation of the
// set's GIHWR values; a card's grade follows from its z-score against them:
//
//   auto stats = grading::ComputeSettledSetGIHWRStats(samples);
//   grading::CardGrade g = grading::GradeCard(0.61, 812, stats);  // g.grade "A"
//
// Pure functions; GIHWR is a fraction between 0 and 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::draftalgo::grading {

// One card's sample in a set distribution.
struct GradeSample {
  std::optional<double> gihwr;       // absent when the card has no rating
  std::optional<int64_t> gih_count;  // games in hand; absent when not given
};

// A set's GIHWR distribution. n 0 (the zero record) means no statistics.
struct SetGIHWRStats {
  double mean = 0;
  double sd = 0;  // sample standard deviation (divisor n - 1)
  int n = 0;      // number of values used

  bool operator==(const SetGIHWRStats&) const = default;
};

// Whether a sample has a usable rating: a GIHWR above 0 and a games count
// that is absent or above 0.
bool HasObservedGIHWR(const GradeSample& sample);

// Whether a games count is absent or below the settled 500.
bool IsLowSample(std::optional<int64_t> gih_count);

// The statistics the rest of the system uses: over the samples settled at
// 500 games or more when there are at least 30 of them, else over every
// sample with HasObservedGIHWR.
SetGIHWRStats ComputeSettledSetGIHWRStats(const std::vector<GradeSample>& samples);

// Mean, sample SD and count of the values above 0 (non-finite values are left
// out too); the zero record when none is left, SD 0 for a single value.
SetGIHWRStats ComputeSetGIHWRStats(const std::vector<double>& values);

// The grade of a z-score: "A+" from 2, "A" from 1, "B" from 0.33, "C" from
// -0.33, "D" from -1, else "F"; each cut-off is lowered by 1e-9 so that a
// card exactly on it, give or take rounding, takes the higher grade.
std::string GradeFromZScore(double z);

struct CardGrade {
  std::string grade;  // "A+", "A", "B", "C", "D", "F" or "N/A"
  bool low_sample = true;
  double z = 0;
};

// The grade of one card against its set. "N/A" (low sample, z 0) when the
// card has no usable rating (GIHWR not above 0, or a games count below 1) or
// the set has no statistics; "C" (z 0) when the set's SD is 0. low_sample is
// IsLowSample(gih_count) whenever a grade is given.
CardGrade GradeCard(double gihwr, std::optional<int64_t> gih_count, const SetGIHWRStats& stats);

// The grade shown for a pack card: empty text when it has no GIHWR, is
// tombstoned or grades "N/A"; otherwise GradeCard's grade.
std::string PackTier(double gihwr, bool has_gihwr, std::optional<int64_t> gih_count,
                     bool tombstoned, const SetGIHWRStats& stats);

}  // namespace qm::draftalgo::grading
