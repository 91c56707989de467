// The two texts every recommended card carries: why it sits where it does
// (BuildReason) and why it is not the top pick (BuildWhyNotTop). Fixed
// English sentences; their dash is the em dash. Internal to recommend;
// declared here for its tests.
#pragma once

#include <string>
#include <vector>

#include "pkg/draftalgo/card.h"
#include "pkg/draftalgo/fallback.h"
#include "pkg/draftalgo/rank/rank.h"

namespace qm::draftalgo::recommend::detail {

// What the reason texts receive about fallbacks.
struct FallbackEntry {
  bool is_fallback_grade = false;  // the reason rests on an early grade or tier
  bool tombstoned = false;         // the card's rating was withdrawn
  std::string grade{};             // early grade ("A+" .. "F"), or empty
  std::string tier{};              // archetype tier label, or empty; never both set

  bool operator==(const FallbackEntry&) const = default;
};

// The entry of a card from its verdict: a settled card (low_confidence false)
// ignores its fallback, unless the rating was withdrawn.
FallbackEntry FallbackEntryFrom(const std::optional<FallbackVerdict>& verdict, bool low_confidence);

struct ReasonInput {
  const CardMeta& meta;                         // the card's metadata; a zero record when not found
  const std::vector<std::string>& pool_colors;  // every pool colour, most cards first
  FallbackEntry fallback{};
  bool splash_considered = false;     // the splash analysis gave a note or a pip verdict
  std::string too_many_pips_color{};  // colour name ("red"), or empty
  std::string splash_color{};         // colour name, or empty
  std::string tier{};                 // the card's pack tier, or empty
};

// The reason text of a card at card.rank (never empty). committed: the pool
// has a committed colour pair; any_rated: some card of the pack is rated.
std::string BuildReason(const rank::Card& card, bool committed, bool any_rated,
                        const ReasonInput& in);

// Why card is not the top pick; possibly empty.
std::string BuildWhyNotTop(const rank::Card& card, bool meta_found, const CardMeta& meta,
                           const CardMeta& top_meta, double top_gihwr,
                           const std::vector<std::string>& pool_colors);

// "2nd-best in the pack", "11th-best in the pack", "21st-best in the pack".
std::string OrdinalBest(int n);

}  // namespace qm::draftalgo::recommend::detail
