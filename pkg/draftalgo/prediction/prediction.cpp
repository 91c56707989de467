/*
 * Predicts a deck's win rate by adding small corrections to its average GIHWR. PredictWinRate
 * makes one pass over the cards to fill the distributions, lists and sum, then derives the colour,
 * curve, bomb and synergy terms from them. The result is clamped, given a band by deck size, and
 * put into words by GenerateExplanation, which reads the finished factors. EncodeJSON writes those
 * factors out separately, with EncodeTable for the maps.
 */
#include "pkg/draftalgo/prediction/prediction.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>

namespace qm::draftalgo::prediction {

namespace {

constexpr double kBaseline = 0.5;
constexpr double kMinWinRate = 0.3;
constexpr double kMaxWinRate = 0.7;
constexpr double kBombGIHWR = 0.6;
constexpr double kLowGIHWR = 0.48;
constexpr size_t kPerformersListed = 5;

// Distinct colour texts that name a colour: not empty, not "C".
size_t ColorCount(const std::map<std::string, int64_t>& distribution) {
  // Compares whole texts, so "WU" beside "W" and "U" makes three.
  return static_cast<size_t>(
      std::count_if(distribution.begin(), distribution.end(),
                    [](const auto& kv) { return !kv.first.empty() && kv.first != "C"; }));
}

double Clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Writes a map as a JSON object in the map's ascending key order. JSON keys must be strings, so a
// mana value of 2 becomes "2".
template <class K, class V>
std::string EncodeTable(const std::map<K, V>& table) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : table) {
    if (!first) out += ',';
    first = false;
    // Has to be if constexpr: std::to_string has no overload for a string key, so the other branch
    // would not compile for it.
    if constexpr (std::is_same_v<K, std::string>) {
      base::json::AppendString(out, key);
    } else {
      base::json::AppendString(out, std::to_string(key));
    }
    out += ':';
    out += base::json::Encode(value);
  }
  out += '}';
  return out;
}

}  // namespace

namespace detail {

// Scores the curve from shares of the deck. n is the divisor and must be above 0, which
// PredictWinRate ensures by turning away empty decks.
double EvaluateCurve(const std::map<int64_t, int64_t>& distribution, int64_t n) {
  auto share = [&](int64_t cmc) {
    auto it = distribution.find(cmc);
    return it == distribution.end() ? 0.0 : static_cast<double>(it->second) / n;
  };
  int64_t late_cards = 0;
  for (int64_t cmc = 5; cmc <= 9; ++cmc) {
    if (auto it = distribution.find(cmc); it != distribution.end()) late_cards += it->second;
  }
  const double early = share(3) + share(2) + share(4);
  const double late = static_cast<double>(late_cards) / n;
  // Mana value 2 counts as both early and cheap.
  const double cheap = share(2) + share(1);
  // With 14 cards, four of mana value 3, eight of 5 or 6 and two of 10, early is 0.29 and gives
  // 0.5; late is 0.57 and takes off 0.2; cheap is 0 and takes off 0.1, leaving 0.2.
  double score = early > 0.55 ? 0.7 : 0.5;
  if (late > 0.3) score -= 0.2;
  if (cheap < 0.15) score -= 0.1;
  return Clamp01(score);
}

// Builds the sentence piece by piece; the first two pieces bring their own trailing comma and the
// later ones a leading comma, so the curve phrase, which is present in every case, must stay
// between them.
std::string GenerateExplanation(double p, const PredictionFactors& factors) {
  std::string out = fmt::format("Predicted {:.1f}% win rate based on: ", p * 100);
  // Both limits are strict: exactly 0.53 or 0.48 reads as average.
  if (factors.deck_average_gihwr > 0.53) {
    out += "strong card quality, ";
  } else if (factors.deck_average_gihwr < 0.48) {
    out += "weak card quality, ";
  } else {
    out += "average card quality, ";
  }
  const size_t colors = ColorCount(factors.color_distribution);
  // No colour or a single one adds no phrase.
  if (colors == 2) {
    out += "focused 2-color deck, ";
  } else if (colors > 2) {
    out += "3+ color deck (consistency risk), ";
  }
  if (factors.curve_score > 0.6) {
    out += "good mana curve";
  } else if (factors.curve_score < 0.4) {
    out += "poor mana curve";
  } else {
    out += "acceptable mana curve";
  }
  if (!factors.high_performers.empty()) {
    // Counts the listed names, and PredictWinRate lists at most five.
    out += fmt::format(", {} premium cards", factors.high_performers.size());
  }
  if (factors.synergy_details) {
    const int64_t t =
        factors.synergy_details->tribal_synergies + factors.synergy_details->mech_synergies;
    // A total of 6 is strong, 3 to 5 is some, and 2 or fewer is not mentioned. Colour synergies
    // are not part of the total.
    if (t > 5) {
      out += ", strong synergies";
    } else if (t > 2) {
      out += ", some synergies";
    }
  }
  out += ".";
  return out;
}

}  // namespace detail

std::vector<CardData> ConvertCardsToCardData(const std::vector<Card>& cards) {
  std::vector<CardData> out;
  out.reserve(cards.size());
  for (const Card& c : cards) {
    CardData d;
    d.name = c.name;
    d.cmc = c.cmc;
    d.color = c.color;
    d.gihwr = c.gihwr;
    d.rarity = c.rarity;
    d.is_creature = true;
    out.push_back(std::move(d));
  }
  return out;
}

base::Result<DeckPrediction> PredictWinRate(const std::vector<Card>& cards,
                                            const base::Clock& clock) {
  // Must come first, since the average and the curve shares divide by n.
  if (cards.empty()) return base::Fail(base::Error("no cards provided for prediction"));
  const int64_t n = static_cast<int64_t>(cards.size());
  PredictionFactors f;
  f.baseline_win_rate = kBaseline;
  f.total_cards = n;

  double sum = 0;
  int64_t bombs = 0;
  for (const Card& c : cards) {
    // Keyed by name, so a second copy overwrites the first here, while the distributions and the
    // sum still count both.
    f.card_breakdown[c.name] = c.gihwr;
    ++f.color_distribution[c.color];
    ++f.curve_distribution[c.cmc];
    if (c.gihwr >= kBombGIHWR) {
      if (f.high_performers.size() < kPerformersListed) f.high_performers.push_back(c.name);
      // Outside the length check, so the bonus keeps growing after the list is full.
      ++bombs;
    }
    if (c.gihwr < kLowGIHWR && f.low_performers.size() < kPerformersListed) {
      f.low_performers.push_back(c.name);
    }
    sum += c.gihwr;
  }
  f.deck_average_gihwr = sum / static_cast<double>(n);

  const size_t colors = ColorCount(f.color_distribution);
  if (colors == 2) {
    f.color_adjustment = 0.02;
  } else if (colors >= 3) {
    f.color_adjustment = -0.01;
  }
  f.curve_score = detail::EvaluateCurve(f.curve_distribution, n);
  f.bomb_bonus = 0.01 * static_cast<double>(bombs);
  f.synergy_details = CalculateSynergy(ConvertCardsToCardData(cards));
  f.synergy_score = f.synergy_details->overall_score;

  // Example: GIHWR 0.625 and 0.5, both red with mana value 1. The average is 0.5625, colour and
  // curve add 0, one bomb adds 0.01, and a synergy of 0.803 adds 0.04 * 0.303 = 0.01212, which
  // makes 0.58462.
  double p = kBaseline + (f.deck_average_gihwr - kBaseline) + f.color_adjustment +
             0.05 * (f.curve_score - 0.5) + f.bomb_bonus + 0.04 * (f.synergy_score - 0.5);
  // Clamped before the band is applied, so a capped 0.7 with a band of 0.05 gives 0.65 to 0.7.
  p = std::min(kMaxWinRate, p);
  p = std::max(kMinWinRate, p);

  double band = 0.03;
  if (n < 30) {
    f.confidence_level = "low";
    band = 0.05;
  } else if (n < 40) {
    f.confidence_level = "medium";
  } else {
    f.confidence_level = "high";
  }
  // Comes after the other factors are set, because the text is built from them, and before f is
  // moved away.
  f.explanation = detail::GenerateExplanation(p, f);

  DeckPrediction out;
  out.predicted_win_rate = p;
  out.predicted_win_rate_min = std::max(kMinWinRate, p - band);
  out.predicted_win_rate_max = std::min(kMaxWinRate, p + band);
  out.factors = std::move(f);
  out.predicted_at = clock.Now();
  return out;
}

std::string EncodeJSON(const PredictionFactors& f) {
  using base::json::Encode;
  // The order here is the key order of the output. The values are already encoded JSON and are
  // appended as they are below; only the keys still need quoting.
  const std::pair<std::string_view, std::string> members[] = {
      {"deck_average_gihwr", Encode(f.deck_average_gihwr)},
      {"color_adjustment", Encode(f.color_adjustment)},
      {"curve_score", Encode(f.curve_score)},
      {"bomb_bonus", Encode(f.bomb_bonus)},
      {"synergy_score", Encode(f.synergy_score)},
      {"synergy_details", Encode(f.synergy_details)},
      {"baseline_win_rate", Encode(f.baseline_win_rate)},
      {"explanation", Encode(f.explanation)},
      {"card_breakdown", EncodeTable(f.card_breakdown)},
      {"color_distribution", EncodeTable(f.color_distribution)},
      {"curve_distribution", EncodeTable(f.curve_distribution)},
      {"total_cards", Encode(f.total_cards)},
      {"high_performers", Encode(f.high_performers)},
      {"low_performers", Encode(f.low_performers)},
      {"confidence_level", Encode(f.confidence_level)},
  };
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // More than the opening brace means a member has been written.
    if (out.size() > 1) out += ',';
    base::json::AppendString(out, key);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

}  // namespace qm::draftalgo::prediction
