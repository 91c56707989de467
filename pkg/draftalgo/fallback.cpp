/*
 * Picks one verdict by testing the card's fields in a fixed order, so an earlier hit hides
 * whatever the later fields hold.
 */
#include "pkg/draftalgo/fallback.h"

namespace qm::draftalgo {

std::optional<FallbackVerdict> ResolveFallback(const CardMeta& meta) {
  if (meta.tombstoned) return FallbackVerdict{.tombstoned = true};
  if (!meta.fallback_archetype_tier.empty()) {
    return FallbackVerdict{.tier = meta.fallback_archetype_tier, .confidence = "low"};
  }
  if (!meta.fallback_grade.empty()) {
    return FallbackVerdict{.grade = meta.fallback_grade, .confidence = "high"};
  }
  return std::nullopt;
}

}  // namespace qm::draftalgo
