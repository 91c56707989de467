// The one-sentence rationale of a mulligan evaluation, built from the scoring
// of the best kept hand. Every sentence is fixed English; the dash is the em
// dash. Internal to the package; tests and the evaluation use detail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::mulligan::detail {

// The scoring of one kept hand.
struct HandScoring {
  double score = 0;         // keep score, never below 0 (capped by the guards)
  double penalty = 0;       // flood/screw penalty subtracted
  int64_t lands = 0;        // known lands kept
  int64_t lands_short = 0;  // max(0, 3 - lands)
  int64_t cheap_plays = 0;  // known spells of mana value <= 2
  char limiting_color = 0;  // least likely missing colour source; 0 when none
  bool has_two_drop = false;
  bool flooded = false;        // a flood penalty applied
  int64_t plays_by_turn3 = 0;  // known spells of mana value <= 3
  int64_t spells = 0;          // known spells
  int guard = 0;  // 0 none; 1 too few early plays, short on lands; 2 lands, nothing to cast

  // The guard's phrase, or empty.
  std::string GuardClause() const;
};

// The phrases naming what the hand lacks, in their fixed order.
std::vector<std::string> LimitingParts(int64_t lands_short, char limiting_color, bool has_two_drop,
                                       bool flooded, const std::string& guard_phrase);
// "a", "a and b", "a, b, and c".
std::string JoinParts(const std::vector<std::string>& parts);
// recommendation is "keep", "close" or (anything else) "mulligan"; paid is
// the number of mulligans that cost a card.
std::string BuildRationale(const std::string& recommendation, int64_t lands, int64_t lands_short,
                           char limiting_color, bool has_two_drop, bool flooded,
                           const std::string& guard_phrase, int64_t paid);
// A keep sentence for a hand short on lands with no paid mulligan; may be empty.
std::string ShortLandKeepRationale(int64_t lands, int64_t cheap_plays, bool on_play);
// The same after paid mulligans; may be empty.
std::string ShortLandDepthKeepRationale(int64_t lands, int64_t cheap_plays, int64_t paid);

}  // namespace qm::mulligan::detail
