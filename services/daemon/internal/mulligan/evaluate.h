// Keep-or-mulligan advice for an opening hand, from the resolved deck: a
// small probability model (three lands by turn 3, a source for each colour
// the spells need, a two-mana play, minus a flood/screw penalty) compared
// with a per-format keep threshold that falls with every paid mulligan.
//
// Pure functions over fixed tables; callable from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/base/json.h"
#include "services/daemon/internal/mulligan/deck.h"
#include "services/daemon/internal/mulligan/rationale.h"

namespace qm::mulligan {

// "keep", "mulligan" or "close" (a judgement call).
using Recommendation = std::string;
inline constexpr std::string_view kKeep = "keep";
inline constexpr std::string_view kMulligan = "mulligan";
inline constexpr std::string_view kClose = "close";

// The deck parameters an evaluation used.
struct EvalParamsEcho {
  int64_t deck_size = 0;
  int64_t deck_land_count = 0;
  std::string format{};  // as passed to Evaluate

  bool operator==(const EvalParamsEcho&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("deck_size", &EvalParamsEcho::deck_size),
                      Field("deck_land_count", &EvalParamsEcho::deck_land_count),
                      Field("format", &EvalParamsEcho::format)};
  }
};

struct Evaluation {
  mulligan::Recommendation recommendation{};  // the advice
  double margin = 0;                          // best kept score minus the threshold
  std::string rationale{};                    // one English sentence
  int64_t land_count = 0;                     // known lands in the best kept hand
  EvalParamsEcho params{};
  std::vector<int64_t> bottom_arena_ids{};  // to put on the bottom, best first; none for "mulligan"

  bool operator==(const Evaluation&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Emit;
    using base::json::Field;
    return std::tuple{Field("recommendation", &Evaluation::recommendation),
                      Field("margin", &Evaluation::margin),
                      Field("rationale", &Evaluation::rationale),
                      Field("land_count", &Evaluation::land_count),
                      Field("params", &Evaluation::params),
                      Field("bottom_arena_ids", &Evaluation::bottom_arena_ids, Emit::OmitEmpty)};
  }
};

// Advice for the hand (card ids in hand order), or null when none can be
// given: a format without a row in the format table, a deck size or land
// count below 1, or play/draw not known. Cards of the hand that the deck
// does not list count for the hand size but neither help nor hurt. Copies of
// a card id listed on several deck lines are added together.
std::shared_ptr<const Evaluation> Evaluate(const std::vector<int64_t>& hand, bool on_play,
                                           bool play_draw_known, int64_t mulligans_taken,
                                           int64_t free_mulligans, const DeckParams& params);

// The format of a game's event id, by the first matching (case-sensitive)
// prefix; nullopt when none matches.
std::optional<std::string> FormatForEvent(std::string_view event_id);

namespace detail {
// The format name without a trailing "Play".
std::string NormalizeFormat(const std::string& format);
// ln C(n, k); -infinity when k < 0 or k > n.
double LogChoose(int64_t n, int64_t k);
// P(at least k successes in n draws without replacement from N cards of
// which K are successes), in [0, 1].
double ProbAtLeast(int64_t N, int64_t K, int64_t n, int64_t k);
// The largest double below band_width.
double CloseCeiling(double band_width);
}  // namespace detail

}  // namespace qm::mulligan
