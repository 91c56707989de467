// Deck win-rate prediction: the expected match win rate of a draft deck from
// its cards' games-in-hand win rates, colours and mana values, with a
// confidence band, the factors behind it and a one-sentence explanation.
//
//   auto p = prediction::PredictWinRate(cards);
//   if (!p) return p.error();  // "no cards provided for prediction"
//   Show(p->predicted_win_rate, p->factors.explanation);
//
// Pure computation: no state, no tasks, no input or output; any task may
// call it at the same time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/draftalgo/prediction/synergy.h"

namespace qm::draftalgo::prediction {

// One card of the deck.
struct Card {
  std::string name;
  int64_t cmc = 0;    // mana value
  std::string color;  // one text, e.g. a colour letter; "C" is colourless
  double gihwr = 0;   // games-in-hand win rate, a fraction
  std::string rarity;
};

// Why the prediction came out as it did.
struct PredictionFactors {
  double deck_average_gihwr = 0;
  double color_adjustment = 0;  // +0.02 for two colours, -0.01 for three or more, else 0
  double curve_score = 0;       // 0..1
  double bomb_bonus = 0;        // 0.01 per card with GIHWR >= 0.6
  double synergy_score = 0;     // synergy_details' overall score
  std::optional<SynergyResult> synergy_details;
  double baseline_win_rate = 0.5;
  std::string explanation;
  std::map<std::string, double> card_breakdown;       // GIHWR by name; a later card wins
  std::map<std::string, int64_t> color_distribution;  // cards per colour text ("" included)
  std::map<int64_t, int64_t> curve_distribution;      // cards per mana value
  int64_t total_cards = 0;
  std::vector<std::string> high_performers;  // first five with GIHWR >= 0.6
  std::vector<std::string> low_performers;   // first five with GIHWR < 0.48
  std::string confidence_level;              // "low", "medium" or "high"

  bool operator==(const PredictionFactors&) const = default;
};

// The factors as a JSON object, keys in field order ("deck_average_gihwr",
// ..., "confidence_level"); the tables' keys in ascending order, mana values
// as decimal text; a number that is not finite as null.
std::string EncodeJSON(const PredictionFactors& factors);

struct DeckPrediction {
  double predicted_win_rate = 0;  // 0.3..0.7
  double predicted_win_rate_min = 0;
  double predicted_win_rate_max = 0;
  PredictionFactors factors;
  base::TimePoint predicted_at;  // the clock's time of the prediction
};

// Predicts the deck's win rate:
//   0.5 + (average GIHWR - 0.5) + colour adjustment + 0.05 * (curve - 0.5)
//   + bomb bonus + 0.04 * (synergy - 0.5), held to 0.3..0.7,
// with a band of 0.05 below 30 cards ("low" confidence), else 0.03
// ("medium" below 40, "high" from 40). Fails only for an empty deck, with
// "no cards provided for prediction".
base::Result<DeckPrediction> PredictWinRate(const std::vector<Card>& cards,
                                            const base::Clock& clock = base::RealClock());

// The cards as the synergy analysis sees them: no types, keywords or rules
// text, every card a creature and nothing else.
std::vector<CardData> ConvertCardsToCardData(const std::vector<Card>& cards);

namespace detail {
// 0.7 when cards of mana value 2-4 are more than 55% of n, else 0.5; minus
// 0.2 when 5-9 are more than 30%, minus 0.1 when 1-2 are under 15%; held
// to 0..1. Mana values 0 and above 9 count only in n.
double EvaluateCurve(const std::map<int64_t, int64_t>& distribution, int64_t n);
std::string GenerateExplanation(double p, const PredictionFactors& factors);
}  // namespace detail

}  // namespace qm::draftalgo::prediction
