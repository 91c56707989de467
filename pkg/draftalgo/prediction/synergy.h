// Pairwise synergy of a draft pool: creature-type lords and shared types,
// mechanics with their payoff keywords, and shared colours, from three fixed
// tables built once and only read.
//
// Pure computation: no state, no input or output; any task may call it at
// the same time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/base/json.h"

namespace qm::draftalgo::prediction {

// What kind of synergy a pair shows: kTribal, kMechanical or kColor.
using SynergyType = std::string;
inline constexpr std::string_view kTribal = "tribal";
inline constexpr std::string_view kMechanical = "mechanical";
inline constexpr std::string_view kColor = "color";

// One synergy between two cards.
struct SynergyScore {
  std::string card_a;  // name of the pair's first card
  std::string card_b;  // name of its second card
  SynergyType synergy_type;
  double score = 0;
  std::string reason;
  double weight = 0;

  bool operator==(const SynergyScore&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("card_a", &SynergyScore::card_a),
                      Field("card_b", &SynergyScore::card_b),
                      Field("synergy_type", &SynergyScore::synergy_type),
                      Field("score", &SynergyScore::score),
                      Field("reason", &SynergyScore::reason),
                      Field("weight", &SynergyScore::weight)};
  }
};

struct SynergyResult {
  double overall_score = 0;  // 0..1
  std::vector<SynergyScore> synergy_pairs;
  int64_t tribal_synergies = 0;
  int64_t mech_synergies = 0;
  int64_t color_synergies = 0;
  std::vector<std::string> top_synergies;  // the reasons of the heaviest pairs

  bool operator==(const SynergyResult&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using R = SynergyResult;
    return std::tuple{Field("overall_score", &R::overall_score),
                      Field("synergy_pairs", &R::synergy_pairs),
                      Field("tribal_synergies", &R::tribal_synergies),
                      Field("mech_synergies", &R::mech_synergies),
                      Field("color_synergies", &R::color_synergies),
                      Field("top_synergies", &R::top_synergies)};
  }
};

// A card as the synergy analysis sees it.
struct CardData {
  std::string name;
  int64_t cmc = 0;
  std::string color;  // one text, e.g. a colour letter; "C" is colourless
  double gihwr = 0;
  std::string rarity;
  std::vector<std::string> types;     // type and subtype words
  std::vector<std::string> keywords;  // keyword abilities
  std::string oracle_text;            // rules text
  bool is_creature = false;
  bool is_spell = false;
  bool is_artifact = false;
  bool is_enchantment = false;
};

// Every pair of cards (in input order) with its synergies, their counts by
// type, an overall score
//   0.5 + 0.3 * pairs found / pairs possible + 0.2 * min(total weight / n, 1)
// held to 0..1 (0.5 for fewer than two cards), and the reasons of the five
// heaviest synergies (ties in order found). Never fails.
SynergyResult CalculateSynergy(const std::vector<CardData>& cards);

namespace detail {
// The fixed tables, in the order they are searched.
struct LordEntry {
  std::string_view type;                // lower case
  std::vector<std::string_view> lords;  // lower case, matched inside card names
};
struct MechanicEntry {
  std::string_view mechanic;
  std::vector<std::string_view> keywords;
};
const std::vector<LordEntry>& CreatureTypeLords();
const std::vector<MechanicEntry>& Mechanics();
const std::vector<std::string_view>& RelevantCreatureTypes();

// lower(s) contains lower(sub) (ASCII letters); an empty sub always does.
bool ContainsIgnoreCase(std::string_view s, std::string_view sub);
bool HasMechanic(std::string_view mechanic, const CardData& card);
bool HasKeyword(std::string_view keyword, const CardData& card);
// "White", "Blue", "Black", "Red", "Green", "Colorless"; others unchanged.
std::string ColorName(std::string_view color);
// The tribal synergy (at most one), the mechanical ones, then the colour
// synergy (at most one) of a pair.
std::vector<SynergyScore> FindSynergies(const CardData& a, const CardData& b);
}  // namespace detail

}  // namespace qm::draftalgo::prediction
