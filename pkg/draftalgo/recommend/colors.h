// Colour rules of the pick recommendation: colour names and order, guild
// names of colour pairs, the pool's colours and commitment, and how many
// colours a card needs. Internal to recommend; declared here for its tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/draftalgo/card.h"

namespace qm::draftalgo::recommend::detail {

// "white", "blue", "black", "red", "green" for W, U, B, R, G; empty text
// for anything else.
std::string_view ColorName(std::string_view colour);

// WUBRG position 0..4; any other text 5, after all five.
int ColorOrder(std::string_view colour);

// The guild name of a colour pair in either order ("UW" gives "Azorius");
// "<first>/<second>" as given when no guild has it; empty text when either
// colour is empty.
std::string ArchetypeName(std::string_view first, std::string_view second);

// Colour -> number of pool cards of that colour, in the order first seen.
using ColorCounts = std::vector<std::pair<std::string, int>>;

struct PoolColors {
  std::vector<std::string> colors{};  // most cards first, then larger GIHWR sum, then WUBRG
  ColorCounts counts;
};

struct PoolCard {
  std::vector<std::string> colors{};
  double gihwr = 0;  // 0 when unrated
  bool has_gihwr = false;
};

// Counts every non-empty colour of every pool card (a gold card counts, with
// its whole rating, for each of its colours) and sorts the colours.
PoolColors DerivePoolColorsWithFreq(const std::vector<PoolCard>& pool);

struct Commitment {
  bool committed = false;
  std::string first, second;  // the pair, most cards first, then WUBRG
};

// Committed when the two colours with the most cards (ties in WUBRG order,
// GIHWR sums play no part) have 5 cards or more each.
Commitment DetectTwoColorCommitment(const ColorCounts& counts);

// A land, a card producing two or more colours, or a colourless card: its
// colours say nothing about whether it fits a deck.
bool ExemptFromColorFit(const CardMeta& meta);

// The number of colours needed to cast the card: its colour count, or fewer
// when hybrid symbols let fewer colours pay every coloured symbol ({W/U}{W/U}
// needs one colour, {2/W} none). Costs of several faces use the colour count.
int CastColorCount(const CardMeta& meta);

// Whether one of colors is among pool_colors.
bool ColorIsInPool(const std::vector<std::string>& colors,
                   const std::vector<std::string>& pool_colors);

}  // namespace qm::draftalgo::recommend::detail
