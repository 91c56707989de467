// ResolveFallback: what a card's early grade or archetype tier says while
// its own rating sample is still small.
#pragma once

#include <optional>
#include <string>

#include "pkg/draftalgo/card.h"

namespace qm::draftalgo {

struct FallbackVerdict {
  std::string grade{};       // the early grade; empty when the tier is used
  std::string tier{};        // the early archetype tier; empty when the grade is used
  std::string confidence{};  // "high" for a grade, "low" for a tier; empty when tombstoned
  bool tombstoned = false;   // the rating was withdrawn; nothing else is set

  bool operator==(const FallbackVerdict&) const = default;
};

// A tombstoned card gives a verdict with only tombstoned set; otherwise the
// archetype tier wins over the early grade; nullopt when the card has
// neither.
std::optional<FallbackVerdict> ResolveFallback(const CardMeta& meta);

}  // namespace qm::draftalgo
