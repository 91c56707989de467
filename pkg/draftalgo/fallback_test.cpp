/*
 * Runs ResolveFallback over a table of cards that set only the fields in question, including pairs
 * that compete.
 */
#include "pkg/draftalgo/fallback.h"

#include <gtest/gtest.h>

#include <optional>

namespace qm::draftalgo {
namespace {

TEST(ResolveFallback, Table) {
  struct Case {
    const char* name;
    CardMeta meta;
    std::optional<FallbackVerdict> want;
  };
  const Case cases[] = {
      {"nothing to fall back on", {}, std::nullopt},
      {"early grade", {.fallback_grade = "B"}, FallbackVerdict{.grade = "B", .confidence = "high"}},
      {"archetype tier",
       {.fallback_archetype_tier = "Tier 1"},
       FallbackVerdict{.tier = "Tier 1", .confidence = "low"}},
      {"the tier wins over the grade",
       {.fallback_grade = "A", .fallback_archetype_tier = "Tier 2"},
       FallbackVerdict{.tier = "Tier 2", .confidence = "low"}},
      {"tombstoned carries nothing else",
       {.fallback_grade = "A", .tombstoned = true},
       FallbackVerdict{.tombstoned = true}},
      {"tombstoned without fallbacks", {.tombstoned = true}, FallbackVerdict{.tombstoned = true}},
  };
  // The whole optional is compared, so a stray extra field in the verdict fails the row, and
  // nullopt is not taken for a verdict with empty fields.
  for (const Case& c : cases) EXPECT_EQ(ResolveFallback(c.meta), c.want) << c.name;
}

}  // namespace
}  // namespace qm::draftalgo
