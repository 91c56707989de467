/*
 * Turns card ids into ranked cards by looking up rating and name per id, sorting by rating, then
 * numbering the result.
 */
#include "pkg/draftalgo/rank/rank.h"

#include <algorithm>
#include <cmath>

namespace qm::draftalgo::rank {

std::vector<Card> ByGIHWR(const std::string& format, const std::vector<std::string>& card_ids,
                          const RatingsLookup* ratings, const CardLookup* names) {
  std::vector<Card> cards;
  cards.reserve(card_ids.size());
  for (const std::string& id : card_ids) {
    // One entry per id, repeated ids included; without a rating it keeps gihwr 0.
    Card& card = cards.emplace_back();
    card.card_id = id;
    if (ratings) {
      // A NaN would break the sort's ordering and reach the answers.
      if (std::optional<double> rate = ratings->GIHWR(id, format); rate && std::isfinite(*rate)) {
        card.gihwr = *rate;
        card.has_gihwr = true;
      }
    }
    if (names) card.card_name = names->CardName(id);
    if (card.card_name.empty()) card.card_name = kUnknownCardName;
  }
  std::stable_sort(cards.begin(), cards.end(),
                   [](const Card& a, const Card& b) { return a.gihwr > b.gihwr; });
  // Numbered only after sorting; equal ratings still get different ranks.
  for (size_t i = 0; i < cards.size(); ++i) cards[i].rank = static_cast<int>(i + 1);
  return cards;
}

}  // namespace qm::draftalgo::rank
