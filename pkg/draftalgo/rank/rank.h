// ByGIHWR: a pack ordered by GIHWR, the starting order of every pick
// recommendation and of pick grading.
#pragma once

#include <string>
#include <vector>

#include "pkg/draftalgo/lookups.h"

namespace qm::draftalgo::rank {

// One ranked pack card.
struct Card {
  std::string card_id;
  std::string card_name;  // "Unknown Card" when the name lookup gives none
  double gihwr = 0;       // 0 when unrated
  int rank = 0;           // 1-based position after sorting
  bool has_gihwr = false;

  bool operator==(const Card&) const = default;
};

inline constexpr const char* kUnknownCardName = "Unknown Card";

// The cards of card_ids, best GIHWR in format first, ranked 1..n. The sort is
// stable: equal ratings keep their input order, and unrated cards (GIHWR 0)
// sink below every card rated above 0 and keep their input order too. A
// rating that is not a finite number counts as no rating. Either lookup may
// be null (no ratings, every name "Unknown Card"). No ids: an empty list.
std::vector<Card> ByGIHWR(const std::string& format, const std::vector<std::string>& card_ids,
                          const RatingsLookup* ratings, const CardLookup* names);

}  // namespace qm::draftalgo::rank
