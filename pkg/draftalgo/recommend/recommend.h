// Recommend: which card of the current draft pack to take.
//
// Every pack card comes back as a Recommendation in recommended order (the
// first three as the top picks), with the pool's colours and the advisor
// stance in force:
//
//   auto result = recommend::Recommend(format, pool_ids, pack_ids, &ratings, &ratings, &ratings,
//                                      {recommend::WithGradeStats(stats),
//                                       recommend::WithStance("learn_mode")});
//
// Beyond the GIHWR order: two pool colours with 5 cards or more each commit
// the pool to that pair (named after its guild); learn mode, until the pool
// commits, pushes down cards that need several colours by a penalty
// proportional to the set's GIHWR spread; a strong card one pip off the
// committed pair gets a splash note; small samples fall back to early grades
// or archetype tiers; every card gets a priority (5..1), a reason text and,
// below the top card, why it is not the top pick.
//
// Pure and never fails: no state between calls; a null lookup behaves as
// one that knows no card.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/draftalgo/grading/grading.h"
#include "pkg/draftalgo/lookups.h"
#include "pkg/draftalgo/stance.h"

namespace qm::draftalgo::recommend {

namespace detail {
struct Options {
  grading::SetGIHWRStats grade_stats;  // zero when not given
  std::string stance;                  // empty when not given
};
}  // namespace detail

// Changes the options of one call; applied in the order given, so a later
// option overwrites an earlier one.
using Option = std::function<void(detail::Options&)>;

// "learn_mode" asks for learn mode, which needs grade statistics with n > 0
// and sd > 0; any other text (or learn mode without them) is rank mode.
Option WithStance(std::string stance);
// The set's GIHWR statistics (grading::ComputeSettledSetGIHWRStats): the
// grade tiers in the reasons and the learn-mode penalty.
Option WithGradeStats(grading::SetGIHWRStats stats);

// One pack card.
struct Recommendation {
  std::string card_id;
  std::string card_name;  // "Unknown Card" when the name lookup gives none
  int priority = 0;       // 5 for rank 1, 4 for 2-3, 3 for 4-5, 2 for 6-8, 1 below
  std::string reason;
  std::string archetype;  // guild name of the committed pair; empty when not committed
  double gihwr = 0;       // the card's rating (never the learn-mode score); 0 when unrated
  bool has_gihwr = false;
  bool low_confidence = true;           // games in hand absent or below 500, or no metadata
  std::string why_not_top_reason;       // empty for the first card and when nothing applies
  bool is_fallback_grade = false;       // the reason rests on an early grade or archetype tier
  std::string fallback_grade;           // the early grade used, or empty
  std::string fallback_archetype_tier;  // the archetype tier used, or empty
  std::string splash_framing;           // the splash note, or empty
  bool tombstoned = false;              // the card's rating was withdrawn
};

struct RecommendResult {
  std::vector<Recommendation> top;   // the first three in recommended order
  std::vector<Recommendation> rest;  // the others, in order
  // Colour letters in the pool: most cards first, then larger GIHWR sum,
  // then WUBRG order.
  std::vector<std::string> pool_colors;
  AdvisorStance stance;  // LearnModeStance() or RankModeStance()
};

// Recommends a pick from pack_ids given pool_ids, every card picked so far
// (both cards of a pick in a pick-two draft). Card ids are decimal texts;
// format is passed to the ratings lookup as it stands. An empty pack gives
// empty lists and the stance.
RecommendResult Recommend(const std::string& format, const std::vector<std::string>& pool_ids,
                          const std::vector<std::string>& pack_ids, const RatingsLookup* ratings,
                          const CardLookup* names, const CardMetaLookup* metas,
                          const std::vector<Option>& options = {});

}  // namespace qm::draftalgo::recommend
