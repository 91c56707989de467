/*
 * Works out colour facts for pick recommendations: names of colours and pairs, the colours a pool
 * leans to, whether it has settled on two, and how many colours a card needs to be cast.
 * ColorOrder underlies nearly all of it: it maps W, U, B, R, G to 0 to 4, which serves as
 * tie-breaker, name index and bit position, and any other text to 5.
 */
#include "pkg/draftalgo/recommend/colors.h"

#include <algorithm>
#include <array>
#include <bit>
#include <map>

namespace qm::draftalgo::recommend::detail {
namespace {

constexpr std::array<std::string_view, 5> kColorLetters = {"W", "U", "B", "R", "G"};
constexpr std::array<std::string_view, 5> kColorNames = {"white", "blue", "black", "red", "green"};
constexpr int kOtherColorOrder = 5;

// Keyed by the pair in WUBRG order.
const std::map<std::string, std::string, std::less<>>& GuildNames() {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"WU", "Azorius"}, {"UB", "Dimir"}, {"BR", "Rakdos"},  {"RG", "Gruul"}, {"WG", "Selesnya"},
      {"WB", "Orzhov"},  {"UR", "Izzet"}, {"BG", "Golgari"}, {"WR", "Boros"}, {"UG", "Simic"},
  };
  return names;
}

// The colour bits of a symbol whose parts are all upper-case colour letters,
// else 0.
unsigned SymbolColors(std::string_view symbol) {
  unsigned bits = 0;
  for (size_t start = 0;;) {
    size_t slash = symbol.find('/', start);
    // Without a further slash the count is huge and substr stops at the end. "W/U" gives 1 | 2 =
    // 3; "2/W" gives 0, as "2" is no colour.
    std::string_view part = symbol.substr(start, slash - start);
    int order = ColorOrder(part);
    if (order == kOtherColorOrder) return 0;
    bits |= 1u << order;
    if (slash == std::string_view::npos) return bits;
    start = slash + 1;
  }
}

// The fewest colours that can pay every symbol: the smallest subset of the
// five colours sharing a colour with every symbol's set.
int FewestPayingColors(const std::vector<unsigned>& symbols) {
  if (symbols.empty()) return 0;
  // All five colours together pay any non-zero symbol, so 5 is a true upper bound. A symbol of 0
  // could never be paid and must not be passed in.
  int best = 5;
  for (unsigned subset = 0; subset < 32; ++subset) {
    bool pays =
        std::all_of(symbols.begin(), symbols.end(), [&](unsigned s) { return (s & subset) != 0; });
    if (pays) best = std::min(best, std::popcount(subset));
  }
  return best;
}

}  // namespace

std::string_view ColorName(std::string_view colour) {
  int order = ColorOrder(colour);
  return order == kOtherColorOrder ? std::string_view() : kColorNames[order];
}

int ColorOrder(std::string_view colour) {
  for (size_t i = 0; i < kColorLetters.size(); ++i) {
    if (colour == kColorLetters[i]) return static_cast<int>(i);
  }
  return kOtherColorOrder;
}

std::string ArchetypeName(std::string_view first, std::string_view second) {
  if (first.empty() || second.empty()) return {};
  // Swaps only when second comes earlier in WUBRG: "G", "W" becomes "WG", Selesnya. Without a
  // match the fallback keeps the caller's order.
  std::string key = ColorOrder(second) < ColorOrder(first)
                        ? std::string(second) + std::string(first)
                        : std::string(first) + std::string(second);
  auto it = GuildNames().find(key);
  if (it != GuildNames().end()) return it->second;
  return std::string(first) + "/" + std::string(second);
}

PoolColors DerivePoolColorsWithFreq(const std::vector<PoolCard>& pool) {
  struct Tally {
    std::string colour;
    int count = 0;
    double gihwr_sum = 0;
  };
  std::vector<Tally> tallies;
  // A card counts once for each colour it lists; an unrated one raises the count but not the
  // rating sum.
  for (const PoolCard& card : pool) {
    for (const std::string& colour : card.colors) {
      if (colour.empty()) continue;
      auto it = std::find_if(tallies.begin(), tallies.end(),
                             [&](const Tally& t) { return t.colour == colour; });
      if (it == tallies.end()) it = tallies.insert(tallies.end(), Tally{colour});
      ++it->count;
      if (card.has_gihwr) it->gihwr_sum += card.gihwr;
    }
  }
  PoolColors out;
  out.counts.reserve(tallies.size());
  // Taken before the sort, so counts keeps first-seen order while colors is ranked; the moves
  // below would also leave the tallies' texts empty.
  for (const Tally& t : tallies) out.counts.emplace_back(t.colour, t.count);
  std::stable_sort(tallies.begin(), tallies.end(), [](const Tally& a, const Tally& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.gihwr_sum != b.gihwr_sum) return a.gihwr_sum > b.gihwr_sum;
    return ColorOrder(a.colour) < ColorOrder(b.colour);
  });
  out.colors.reserve(tallies.size());
  for (Tally& t : tallies) out.colors.push_back(std::move(t.colour));
  return out;
}

Commitment DetectTwoColorCommitment(const ColorCounts& counts) {
  if (counts.size() < 2) return {};
  ColorCounts sorted = counts;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return ColorOrder(a.first) < ColorOrder(b.first);
  });
  // Both leading colours must reach this: counts of 6 and 5 commit, 6 and 4 do not.
  constexpr int kCommittedCards = 5;
  if (sorted[0].second < kCommittedCards || sorted[1].second < kCommittedCards) return {};
  return {true, sorted[0].first, sorted[1].first};
}

bool ExemptFromColorFit(const CardMeta& meta) {
  return meta.is_land || meta.produces_colors.size() >= 2 || meta.colors.empty();
}

int CastColorCount(const CardMeta& meta) {
  const int colour_count = static_cast<int>(
      std::count_if(meta.colors.begin(), meta.colors.end(),
                    [](const std::string& c) { return ColorOrder(c) != kOtherColorOrder; }));
  const std::string_view cost = meta.mana_cost;
  // Costs without a slash, and those of two halves joined by " // ", use the plain colour count.
  if (cost.find('/') == std::string_view::npos || cost.find(" // ") != std::string_view::npos) {
    return colour_count;
  }
  std::vector<unsigned> symbols;
  for (size_t open = cost.find('{'); open != std::string_view::npos;) {
    size_t next = cost.find('{', open + 1);
    std::string_view piece = cost.substr(open + 1, next - open - 1);
    // Symbols that ask for no particular colour, such as {2} or {2/W}, give 0 and are left out.
    if (unsigned bits = SymbolColors(piece.substr(0, piece.find('}')))) symbols.push_back(bits);
    open = next;
  }
  // With colours W and U, "{W/U}{W/U}" can be paid by one colour, so min(2, 1) = 1.
  return std::min(colour_count, FewestPayingColors(symbols));
}

// Exact text match; false when either list is empty.
bool ColorIsInPool(const std::vector<std::string>& colors,
                   const std::vector<std::string>& pool_colors) {
  return std::any_of(colors.begin(), colors.end(), [&](const std::string& c) {
    return std::find(pool_colors.begin(), pool_colors.end(), c) != pool_colors.end();
  });
}

}  // namespace qm::draftalgo::recommend::detail
