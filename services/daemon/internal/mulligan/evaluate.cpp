/*
 * Rates an opening hand against its deck and recommends keep, close or mulligan, with a rationale
 * and the cards to bottom. Evaluate picks the format's numbers, takes the hand out of the deck
 * counts, and lets BestKeep try each way of bottoming the cards owed. A Scorer rates each kept set
 * as a chance of drawing what is missing, less a penalty for too many or too few lands. The best
 * score is then compared with a threshold that falls as paid mulligans add up. The deck counts
 * must be reduced before scoring starts, because the Scorer reads them by reference.
 */
#include "services/daemon/internal/mulligan/evaluate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <unordered_map>

namespace qm::mulligan {
namespace {

using detail::HandScoring;
using detail::ProbAtLeast;

// The baseline is the threshold before any paid mulligan, the decay is taken off for each paid
// one, and the floor stops the fall. The band width is the distance from the threshold, on either
// side, at which "close" ends.
struct FormatEntry {
  double baseline;
  double baseline_decay;
  double baseline_floor;
  double band_width;
};

constexpr FormatEntry kConstructed{0.4, 0.25, 0.14, 0.07};
constexpr FormatEntry kLimited{0.4, 0.25, 0.1, 0.05};

// Built when the package starts, never changed.
const std::map<std::string, FormatEntry, std::less<>> kFormatTable = {
    {"Standard", kConstructed}, {"Historic", kConstructed},      {"Alchemy", kConstructed},
    {"Brawl", kConstructed},    {"HistoricBrawl", kConstructed}, {"Constructed", kConstructed},
    {"QuickDraft", kLimited},   {"PremierDraft", kLimited},      {"TraditionalDraft", kLimited},
    {"Sealed", kLimited},       {"TraditionalSealed", kLimited}, {"Limited", kLimited},
};

// The order is part of the behaviour: the first prefix that matches wins.
constexpr std::pair<std::string_view, std::string_view> kEventFormatPrefixes[] = {
    {"DirectGameBrawl", "Brawl"},
    {"DirectGameAlchemy", "Alchemy"},
    {"DirectGameLimited", "Limited"},
    {"DirectGame", "Constructed"},
    {"AIBotMatch", "Constructed"},
    {"WelcomeDeckDuels", "Constructed"},
    {"HistoricBrawl", "HistoricBrawl"},
    {"Brawl", "Brawl"},
    {"Alchemy", "Alchemy"},
    {"Historic", "Historic"},
    {"Standard", "Standard"},
    {"Explorer", "Constructed"},
    {"Timeless", "Constructed"},
    {"TradDraft", "TraditionalDraft"},
    {"TraditionalDraft", "TraditionalDraft"},
    {"TradSealed", "TraditionalSealed"},
    {"TraditionalSealed", "TraditionalSealed"},
    {"Traditional", "Constructed"},
    {"Play_Brawl_Historic", "HistoricBrawl"},
    {"Play_Brawl", "Brawl"},
    {"Play", "Constructed"},
    {"Ladder", "Constructed"},
    {"QuickDraft", "QuickDraft"},
    {"PremierDraft", "PremierDraft"},
    {"PickTwoDraft", "Limited"},
    {"SealedDeck", "Sealed"},
    {"Sealed", "Sealed"},
};

// A letter's position is its slot in the scorer's color arrays. The order also settles ties for
// the limiting color: the earlier letter stays.
constexpr std::string_view kColorOrder = "WUBRG";

// A card id the deck does not list stays unknown: it takes up a place in the hand but counts as
// neither land nor spell.
struct HandEntry {
  int64_t id = 0;
  DeckCardParam card{};
  bool known = false;
};

// What the flood/screw penalty needs of the deck, computed once per call.
struct CurveFacts {
  double elasticity = 1.0;
  int64_t comfortable_max_lands = 4;
};

// Cheap decks get a larger factor on the penalty: an average mana value of 2 gives 3 / 2 = 1.5,
// and an average of 1 would give 3 but is held at 2. The comfortable land count is 5 when the
// dearest spell costs 6 or more, otherwise 4.
CurveFacts CurveOf(const DeckParams& deck) {
  int64_t spells = 0, mana = 0, top = 0;
  for (const DeckCardParam& c : deck.cards) {
    if (c.is_land) continue;
    spells += c.quantity;
    mana += c.cmc * c.quantity;
    if (c.quantity > 0) top = std::max(top, c.cmc);
  }
  CurveFacts f;
  // A deck without (positive) spell copies has no curve to speak of.
  if (spells > 0) {
    const double average = static_cast<double>(mana) / static_cast<double>(spells);
    if (average > 0) f.elasticity = std::clamp(3.0 / average, 0.5, 2.0);
  }
  f.comfortable_max_lands = std::clamp<int64_t>(top - 1, 4, 5);
  return f;
}

// With elasticity 1 and a comfortable maximum of 4, six lands cost 1.0 and three or four cost
// nothing. Two lands with one cheap play cost 0.9 * 0.5 = 0.45. Cheap plays give relief at exactly
// two lands, and no more than two of them count.
double FloodScrewPenalty(int64_t lands, int64_t cheap_plays, const CurveFacts& curve) {
  if (lands > curve.comfortable_max_lands) {
    return 0.5 * curve.elasticity * static_cast<double>(lands - curve.comfortable_max_lands);
  }
  if (lands >= 3) return 0;
  const double relief =
      lands == 2 ? 0.1 * static_cast<double>(std::min<int64_t>(cheap_plays, 2)) : 0;
  return (1 - relief) * 0.5 * curve.elasticity * static_cast<double>(3 - lands);
}

// The deck indexed by card id: one entry per id, copies of repeated lines added.
struct DeckIndex {
  std::vector<int64_t> ids;  // first-appearance order
  std::unordered_map<int64_t, DeckCardParam> card;
  std::unordered_map<int64_t, int64_t> remaining;
};

DeckIndex IndexDeck(const DeckParams& deck) {
  DeckIndex idx;
  for (const DeckCardParam& c : deck.cards) {
    // A repeated id takes the card data of its latest line, while its copies add up and its place
    // in ids stays that of the first line.
    auto [it, inserted] = idx.card.insert_or_assign(c.arena_id, c);
    if (inserted) idx.ids.push_back(c.arena_id);
    idx.remaining[c.arena_id] += c.quantity;
  }
  return idx;
}

// Holds the deck and curve by reference, so both must outlive it. The library numbers leave out
// the whole hand, including cards that a choice would bottom, so those cards are not counted as
// possible draws.
struct Scorer {
  const DeckIndex& deck;
  const CurveFacts& curve;
  int64_t lands_in_library;
  int64_t library_size;
  int64_t draws;
  double threshold;
  double close_ceiling;

  // Multiplies the chances of drawing the missing lands, each missing color and a two-drop as if
  // they were independent, then subtracts the penalty and stops at 0. A need the kept cards
  // already meet leaves the product unchanged.
  HandScoring ScoreKept(const std::vector<const HandEntry*>& kept) const {
    HandScoring s;
    bool land_colors[5] = {}, spell_colors[5] = {}, has_mana_value_two = false;
    auto mark = [](bool(&set)[5], const std::string& colors) {
      for (char c : colors) {
        // Characters outside the five color letters are ignored.
        if (auto i = kColorOrder.find(c); i != std::string_view::npos) set[i] = true;
      }
    };
    for (const HandEntry* e : kept) {
      if (!e->known) continue;
      if (e->card.is_land) {
        ++s.lands;
        mark(land_colors, e->card.colors);
      } else {
        ++s.spells;
        mark(spell_colors, e->card.colors);
        if (e->card.cmc == 2) has_mana_value_two = true;
        if (e->card.cmc <= 3) ++s.plays_by_turn3;
        if (e->card.cmc <= 2) ++s.cheap_plays;
      }
    }
    // Three lands are the goal, so a hand with one land needs two more from the draws.
    s.lands_short = std::max<int64_t>(0, 3 - s.lands);
    double p = ProbAtLeast(library_size, lands_in_library, draws, s.lands_short);

    double limiting_q = 0;
    for (size_t i = 0; i < kColorOrder.size(); ++i) {
      // Only colors that a kept spell has and no kept land provides need a source. If the library
      // has no land of such a color, q is 0 and so is the whole score.
      if (!spell_colors[i] || land_colors[i]) continue;
      int64_t sources = 0;
      for (int64_t id : deck.ids) {
        const DeckCardParam& c = deck.card.at(id);
        if (c.is_land && c.colors.find(kColorOrder[i]) != std::string::npos) {
          sources += deck.remaining.at(id);
        }
      }
      const double q = ProbAtLeast(library_size, sources, draws, 1);
      p *= q;
      // The limiting color is the one least likely to be drawn. The first test lets the first
      // missing color in, since limiting_q starts at 0 and no chance is below that.
      if (s.limiting_color == 0 || q < limiting_q) {
        s.limiting_color = kColorOrder[i];
        limiting_q = q;
      }
    }

    s.has_two_drop = has_mana_value_two;
    if (!s.has_two_drop) {
      int64_t two_drops = 0;
      for (int64_t id : deck.ids) {
        const DeckCardParam& c = deck.card.at(id);
        if (!c.is_land && c.cmc == 2) two_drops += deck.remaining.at(id);
      }
      // Counts only nonland cards of mana value exactly 2, and applies only when none is among the
      // kept cards.
      p *= ProbAtLeast(library_size, two_drops, draws, 1);
    }

    s.penalty = FloodScrewPenalty(s.lands, s.cheap_plays, curve);
    s.score = std::max(0.0, p - s.penalty);
    s.flooded = s.penalty > 0 && s.lands > curve.comfortable_max_lands;
    return Capped(s);
  }

  // The guard rules: a hand of lands with almost nothing to cast, or short on
  // lands with at most one early play, never reaches "keep".
  HandScoring Capped(HandScoring s) const {
    int guard = 0;
    if (s.lands >= 5 && s.spells <= 1) {
      guard = 2;
    } else if (s.lands < 3 && s.plays_by_turn3 <= 1) {
      guard = 1;
    }
    // The guard is recorded only when it lowers the score, so a weak hand that is below the cap
    // anyway carries no guard.
    if (guard != 0 && s.score > threshold + close_ceiling) {
      s.score = threshold + close_ceiling;
      s.guard = guard;
    }
    return s;
  }
};

// Hand positions in the order they are preferred for the bottom.
std::vector<size_t> BottomOrder(const std::vector<HandEntry>& hand) {
  const auto known_lands = std::count_if(
      hand.begin(), hand.end(), [](const HandEntry& e) { return e.known && e.card.is_land; });
  std::vector<std::pair<int64_t, size_t>> ranked;
  for (size_t i = 0; i < hand.size(); ++i) {
    const HandEntry& e = hand[i];
    // Unknown cards go first, then lands if the hand has more than four, then spells from dearest
    // to cheapest. With four lands or fewer, lands rank -1 and go last. The stable sort leaves
    // equal ranks in hand order.
    int64_t rank = !e.known ? 1000 : !e.card.is_land ? e.card.cmc : known_lands > 4 ? 999 : -1;
    ranked.emplace_back(rank, i);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<size_t> order;
  for (const auto& r : ranked) order.push_back(r.second);
  return order;
}

struct Keep {
  HandScoring scoring;
  std::vector<int64_t> bottom;
};

// Tries each combination of bottom_count cards, which must not exceed the hand size. Evaluate asks
// for a bottom only with seven cards or fewer, so there are at most 35 combinations, reached when
// three or four of seven go.
Keep BestKeep(const std::vector<HandEntry>& hand, size_t bottom_count, const Scorer& scorer) {
  if (bottom_count < 1) {
    std::vector<const HandEntry*> all;
    for (const HandEntry& e : hand) all.push_back(&e);
    return {scorer.ScoreKept(all), {}};
  }
  const std::vector<size_t> order = BottomOrder(hand);
  std::vector<size_t> pick(bottom_count);
  // pick holds positions in order, not in the hand, so the first combination tried is the one
  // BottomOrder prefers most.
  std::iota(pick.begin(), pick.end(), 0);
  std::optional<Keep> best;
  std::vector<bool> bottomed(hand.size());
  std::vector<const HandEntry*> kept;
  while (true) {
    std::fill(bottomed.begin(), bottomed.end(), false);
    for (size_t p : pick) bottomed[order[p]] = true;
    kept.clear();
    for (size_t i = 0; i < hand.size(); ++i) {
      if (!bottomed[i]) kept.push_back(&hand[i]);
    }
    HandScoring s = scorer.ScoreKept(kept);
    // Near-ties keep the earlier choice: it bottoms the more bottom-worthy cards.
    if (!best || s.score > best->scoring.score + 1e-9) {
      std::vector<int64_t> ids;
      for (size_t p : pick) ids.push_back(hand[order[p]].id);
      best = Keep{s, std::move(ids)};
    }
    // Next combination in lexicographic order.
    size_t i = bottom_count;
    while (i > 0 && pick[i - 1] == hand.size() - bottom_count + (i - 1)) --i;
    // Every position has reached its highest value, so the combination just scored was the last
    // one.
    if (i == 0) break;
    // With seven cards and two to bottom, {0,6} is followed by {1,2}, and the last is {5,6}. The
    // positions after the raised one restart right behind it, which keeps pick ascending and free
    // of repeats.
    ++pick[i - 1];
    for (size_t j = i; j < bottom_count; ++j) pick[j] = pick[j - 1] + 1;
  }
  return *best;
}

}  // namespace

namespace detail {

// "StandardPlay" becomes "Standard", so both names find the same table row. Only one suffix at the
// very end is removed.
std::string NormalizeFormat(const std::string& format) {
  if (format.size() >= 4 && format.ends_with("Play")) return format.substr(0, format.size() - 4);
  return format;
}

// Works with logarithms because the factorials themselves would overflow for deck-sized numbers.
// An impossible choice gives minus infinity, which exp turns into a term of 0.
double LogChoose(int64_t n, int64_t k) {
  if (k < 0 || k > n) return -std::numeric_limits<double>::infinity();
  // lgamma_r, not std::lgamma: the latter writes a global and races.
  int sign = 0;
  return lgamma_r(static_cast<double>(n) + 1, &sign) - lgamma_r(static_cast<double>(k) + 1, &sign) -
         lgamma_r(static_cast<double>(n - k) + 1, &sign);
}

// Chance of at least k hits when n cards are drawn without replacement from N cards that hold K
// hits. For N = 4, K = 2, n = 2, k = 1 the terms are 4/6 and 1/6, so about 0.83. The test for k
// comes first: needing nothing gives 1 even with an empty library.
double ProbAtLeast(int64_t N, int64_t K, int64_t n, int64_t k) {
  if (k <= 0) return 1;
  if (N <= 0 || n <= 0 || K <= 0) return 0;
  K = std::min(K, N);
  n = std::min(n, N);
  const int64_t most = std::min(n, K);
  if (k > most) return 0;
  const double total = LogChoose(N, n);
  double sum = 0;
  for (int64_t i = k; i <= most; ++i) {
    sum += std::exp(LogChoose(K, i) + LogChoose(N - K, n - i) - total);
  }
  // Rounding in the sum of exponentials can land slightly outside 0 to 1.
  return std::clamp(sum, 0.0, 1.0);
}

// The largest double below the band width, so a margin held to it still fails the test for "keep".
double CloseCeiling(double band_width) { return std::nextafter(band_width, 0.0); }

}  // namespace detail

std::optional<std::string> FormatForEvent(std::string_view event_id) {
  // "Play_Brawl_Historic" stands before "Play_Brawl" and that before "Play"; in another order the
  // shorter prefix would catch the longer names.
  for (const auto& [prefix, format] : kEventFormatPrefixes) {
    if (event_id.starts_with(prefix)) return std::string(format);
  }
  return std::nullopt;
}

// Returns null when the format has no row, the deck size or land count is below 1, or the turn
// order is unknown, since the number of draws depends on it.
std::shared_ptr<const Evaluation> Evaluate(const std::vector<int64_t>& hand_ids, bool on_play,
                                           bool play_draw_known, int64_t mulligans_taken,
                                           int64_t free_mulligans, const DeckParams& params) {
  auto row = kFormatTable.find(detail::NormalizeFormat(params.format));
  if (row == kFormatTable.end() || params.deck_size < 1 || params.land_count < 1 ||
      !play_draw_known) {
    return nullptr;
  }
  const FormatEntry& f = row->second;

  DeckIndex deck = IndexDeck(params);
  std::vector<HandEntry> hand;
  int64_t known_lands = 0;
  for (int64_t id : hand_ids) {
    HandEntry e{.id = id};
    if (auto it = deck.card.find(id); it != deck.card.end()) {
      e.card = it->second;
      e.known = true;
      // A count that has reached zero stays there when the hand shows more copies than the deck
      // lists. The extra copy is still known and still counts as a land or spell.
      if (int64_t& left = deck.remaining[id]; left != 0) --left;
      if (e.card.is_land) ++known_lands;
    }
    hand.push_back(std::move(e));
  }
  const auto hand_size = static_cast<int64_t>(hand.size());

  // Free mulligans lower neither the threshold nor the hand size: one taken with one free gives 0
  // paid.
  const int64_t paid = std::max<int64_t>(0, mulligans_taken - free_mulligans);
  // For a constructed format this gives 0.4 with nothing paid, 0.15 after one paid mulligan, and
  // the floor of 0.14 from the second on.
  const double threshold =
      std::max(f.baseline_floor, f.baseline - f.baseline_decay * static_cast<double>(paid));
  const double ceiling = detail::CloseCeiling(f.band_width);
  const CurveFacts curve = CurveOf(params);
  // For 60 cards with 24 lands and a seven-card hand holding three of them, the library is 53
  // cards with 21 lands. Going first means one draw fewer by the third turn.
  const Scorer scorer{.deck = deck,
                      .curve = curve,
                      .lands_in_library = std::max<int64_t>(0, params.land_count - known_lands),
                      .library_size = params.deck_size - hand_size,
                      .draws = on_play ? 2 : 3,
                      .threshold = threshold,
                      .close_ceiling = ceiling};

  // One paid mulligan with seven cards in hand bottoms one card, while a hand already down to six
  // bottoms none. Seven or more paid mulligans leave no valid keep size, so nothing is bottomed.
  const int64_t keep_size = 7 - paid;
  const int64_t bottom_count =
      keep_size >= 1 && hand_size > keep_size && hand_size <= 7 ? hand_size - keep_size : 0;
  Keep best = BestKeep(hand, static_cast<size_t>(bottom_count), scorer);

  double margin = best.scoring.score - threshold;
  // Adding the threshold to the ceiling and subtracting it again can round up to the full band
  // width, so a guarded hand is held below "keep" once more.
  if (best.scoring.guard != 0 && margin > ceiling) margin = ceiling;

  auto out = std::make_shared<Evaluation>();
  // Both edges of the band are outside "close": a margin equal to the band width is a keep, and
  // its negative is a mulligan.
  out->recommendation = margin >= f.band_width    ? std::string(kKeep)
                        : margin <= -f.band_width ? std::string(kMulligan)
                                                  : std::string(kClose);
  // A hand that is to be given up has no cards to bottom.
  if (out->recommendation == kMulligan) best.bottom.clear();

  const HandScoring& s = best.scoring;
  out->rationale =
      detail::BuildRationale(out->recommendation, s.lands, s.lands_short, s.limiting_color,
                             s.has_two_drop, s.flooded, s.GuardClause(), paid);
  if (out->recommendation == kKeep && s.lands_short > 0) {
    std::string short_land =
        paid == 0 ? detail::ShortLandKeepRationale(s.lands, s.cheap_plays, on_play)
                  : detail::ShortLandDepthKeepRationale(s.lands, s.cheap_plays, paid);
    // An empty text means there is no special wording for this case, so the general rationale
    // stays.
    if (!short_land.empty()) out->rationale = std::move(short_land);
  }
  out->margin = margin;
  out->land_count = s.lands;
  // The format goes out as the caller gave it, with any "Play" suffix still on.
  out->params = {params.deck_size, params.land_count, params.format};
  out->bottom_arena_ids = std::move(best.bottom);
  return out;
}

}  // namespace qm::mulligan
