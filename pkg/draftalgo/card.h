// The two per-card records the advice engines read: draft metadata from the
// ratings and what a card is from the card identities.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/draftalgo/pips.h"

namespace qm::draftalgo {

// A rating resting on this many games in hand or more is settled (full confidence).
inline constexpr int64_t kSettledGIHCount = 500;

// Draft metadata of one card. A zero CardMeta (empty texts and lists, absent
// gih_count and pips, numbers 0, flags false) is what a lookup returns for a
// card it does not have. (Members carry {} so that a designated initialiser
// may leave any of them out without a warning.)
struct CardMeta {
  // Colour letters ("W", "U", "B", "R", "G"); empty for a colourless card.
  // Delivered upper-case, only those five letters, without duplicates.
  std::vector<std::string> colors{};
  std::string rarity{};  // as the ratings service names it; read by no advice rule
  double alsa = 0;       // average pick at which the card is last seen; 0 when unknown
  double ata = 0;        // average pick at which it is taken; 0 when unknown; unused by advice
  std::optional<int64_t> gih_count{};  // games in hand behind the GIHWR; absent when unknown
  std::string mana_cost{};          // brace notation; faces of a multi-faced card joined by " // "
  double cmc = 0;                   // mana value
  std::optional<PipCounts> pips{};  // Pips(mana_cost); absent when mana_cost is empty
  bool is_land = false;
  std::string fallback_grade{};                // early letter grade ("A+" .. "F"), or empty
  std::string fallback_archetype_tier{};       // early archetype tier label, or empty
  bool tombstoned = false;                     // the card's rating has been withdrawn
  std::vector<std::string> produces_colors{};  // mana colours it can produce, like colors

  bool operator==(const CardMeta&) const = default;
};

// What a card is.
struct CardIdentity {
  std::string name{};
  std::string image_url{};
  std::string mana_cost{};  // brace notation
  double cmc = 0;           // mana value
  std::string type_line{};  // type words joined by single spaces

  bool operator==(const CardIdentity&) const = default;
};

}  // namespace qm::draftalgo
