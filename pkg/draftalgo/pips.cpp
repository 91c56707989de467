/*
 * Counts the coloured symbols of a mana cost. Pips cuts the cost into faces, CountFace walks the
 * brace groups of one face and splits them on slashes, and ColourIndex maps a part to its slot.
 * Slots follow the order of kColourLetters throughout, which is also how Pips turns them back into
 * letters.
 */
#include "pkg/draftalgo/pips.h"

#include <algorithm>
#include <array>

namespace qm::draftalgo {
namespace {

constexpr std::string_view kFaceSeparator = " // ";
constexpr std::string_view kColourLetters = "WUBRG";

// Index of c in WUBRG (either case), or -1.
int ColourIndex(std::string_view part) {
  if (part.size() != 1) return -1;
  char c = part[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  size_t i = kColourLetters.find(c);
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

using FaceCounts = std::array<int, 5>;

FaceCounts CountFace(std::string_view face) {
  FaceCounts counts{};
  size_t pos = 0;
  while ((pos = face.find('{', pos)) != std::string_view::npos) {
    // Runs to the next "}" whatever lies between, so "{W{U}" is the single symbol "W{U" and counts
    // nothing.
    size_t close = face.find('}', pos + 1);
    if (close == std::string_view::npos) break;
    std::string_view symbol = face.substr(pos + 1, close - pos - 1);
    for (size_t start = 0;;) {
      size_t slash = symbol.find('/', start);
      // Without a further slash the length is npos - start, which substr cuts to the rest of the
      // symbol.
      int colour = ColourIndex(symbol.substr(start, slash - start));
      if (colour >= 0) ++counts[colour];
      // Tested after counting, so that the last part is included.
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    pos = close + 1;
  }
  return counts;
}

}  // namespace

std::optional<PipCounts> Pips(std::string_view mana_cost) {
  if (mana_cost.empty()) return std::nullopt;
  FaceCounts most{};
  for (size_t start = 0;;) {
    size_t sep = mana_cost.find(kFaceSeparator, start);
    FaceCounts face = CountFace(mana_cost.substr(start, sep - start));
    for (size_t i = 0; i < most.size(); ++i) most[i] = std::max(most[i], face[i]);
    if (sep == std::string_view::npos) break;
    start = sep + kFaceSeparator.size();
  }
  PipCounts pips;
  for (size_t i = 0; i < most.size(); ++i) {
    // Zero counts are left out, so two costs with the same pips compare equal as tables.
    if (most[i] > 0) pips.emplace(std::string(1, kColourLetters[i]), most[i]);
  }
  return pips;
}

int PipsOf(const PipCounts& pips, std::string_view colour) {
  auto it = pips.find(colour);
  return it == pips.end() ? 0 : it->second;
}

}  // namespace qm::draftalgo
