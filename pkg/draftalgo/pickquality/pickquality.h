// Analyze: the grade of a pick already made, from the picked card's GIHWR
// rank in its pack, with the best other cards of that pack.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/draftalgo/lookups.h"

namespace qm::draftalgo::pickquality {

// Another card of the pack.
struct Alternative {
  std::string card_id;
  std::string card_name;
  double gihwr = 0;
  int rank = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("card_id", &Alternative::card_id),
                      Field("card_name", &Alternative::card_name),
                      Field("gihwr", &Alternative::gihwr), Field("rank", &Alternative::rank)};
  }
};

// The grade-pick answer.
struct PickQuality {
  std::string grade;             // "A+", "A", "B", "C", "D", "F", or "N/A" when no card is rated
  int rank = 0;                  // the picked card's rank in its pack
  double pack_best_gihwr = 0;    // GIHWR of the rank-1 card; 0 when unrated
  double picked_card_gihwr = 0;  // 0 when unrated
  std::vector<Alternative> alternatives;  // up to 5 other cards, best first; may be empty

  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("grade", &PickQuality::grade), Field("rank", &PickQuality::rank),
                      Field("pack_best_gihwr", &PickQuality::pack_best_gihwr),
                      Field("picked_card_gihwr", &PickQuality::picked_card_gihwr),
                      Field("alternatives", &PickQuality::alternatives)};
  }
};

// Grades the pick of picked_id from pack_ids (ranked with rank::ByGIHWR) by
// its rank: 1 "A+", 2-3 "A", 4-5 "B", 6-8 "C", 9-10 "D", 11 on "F". A pick
// that appears twice counts at its better rank, and neither copy is an
// alternative. Either lookup may be null.
// Errors: "no cards in pack"; "picked card \"<id>\" not found in pack".
base::Result<PickQuality> Analyze(const std::string& format,
                                  const std::vector<std::string>& pack_ids,
                                  const std::string& picked_id, const RatingsLookup* ratings,
                                  const CardLookup* names);

}  // namespace qm::draftalgo::pickquality
