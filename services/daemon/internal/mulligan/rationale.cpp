/*
 * Turns the scoring of a kept hand into one English sentence. LimitingParts gathers what the hand
 * lacks as short phrases, JoinParts links them, and BuildRationale wraps the result in the wording
 * for the verdict. Two further builders give keep sentences for hands short on lands, and return
 * an empty string when they have nothing fitting to say. The functions keep no state and read two
 * constant word tables, so equal inputs give equal text. The tests compare this text letter by
 * letter.
 */
#include "services/daemon/internal/mulligan/rationale.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace qm::mulligan::detail {
namespace {

// Built when the package starts, never changed.
const std::map<char, std::string> kColorNames = {
    {'W', "white"}, {'U', "blue"}, {'B', "black"}, {'R', "red"}, {'G', "green"}};
// Read with at(), which throws for a missing key, so a turn or land number used in a phrase must
// have an entry here.
const std::map<int, std::string> kOrdinalWords = {{1, "1st"}, {2, "2nd"}, {3, "3rd"}, {4, "4th"},
                                                  {5, "5th"}, {6, "6th"}, {7, "7th"}};

// An unknown letter is written as itself, so 'X' gives "a X source" instead of failing.
std::string ColorName(char letter) {
  auto it = kColorNames.find(letter);
  return it == kColorNames.end() ? std::string(1, letter) : it->second;
}

std::string LandWord(int64_t n) { return n == 1 ? "land" : "lands"; }
std::string PlayWord(int64_t n) { return n == 1 ? "play" : "plays"; }
// The size after one more paid mulligan, counted from seven cards: with 1 already paid the next
// hand has 6 - 1 = 5. From 6 paid on it is 0, which callers take as no smaller hand worth
// mentioning.
int64_t NextHandSize(int64_t paid) { return std::max<int64_t>(0, 6 - paid); }

}  // namespace

std::string HandScoring::GuardClause() const {
  switch (guard) {
    case 1:
      // Guard 1 covers zero or one early play, so any count other than 0 is worded as "only one".
      return plays_by_turn3 == 0 ? fmt::format("you have no play by turn {}", 3)
                                 : fmt::format("you have only one play by turn {}", 3);
    case 2:
      // A flooded hand's flood phrase already says it.
      return flooded ? "" : "you have too many lands and almost nothing to cast";
    default:
      return "";
  }
}

// The order is part of the output: flood, guard, land, colour, 2-drop. Nothing is added for a need
// that is met, so the list can be empty.
std::vector<std::string> LimitingParts(int64_t lands_short, char limiting_color, bool has_two_drop,
                                       bool flooded, const std::string& guard_phrase) {
  std::vector<std::string> parts;
  if (flooded) parts.push_back("you have too many lands for this curve");
  if (!guard_phrase.empty()) parts.push_back(guard_phrase);
  // Just the sign matters: a hand one land short and a hand three short both get the "3rd land"
  // phrase.
  if (lands_short > 0) {
    parts.push_back(
        fmt::format("you need a {} land by turn {} to stay on curve", kOrdinalWords.at(3), 3));
  }
  if (limiting_color != 0)
    parts.push_back(fmt::format("you need a {} source", ColorName(limiting_color)));
  if (!has_two_drop) parts.push_back("you need a 2-drop");
  return parts;
}

std::string JoinParts(const std::vector<std::string>& parts) {
  switch (parts.size()) {
    case 0:
      return "";
    case 1:
      return parts[0];
    case 2:
      return parts[0] + " and " + parts[1];
    // Three or more parts: "a, b, " is built by the loop and "and c" closes it, which leaves a
    // comma before "and".
    default: {
      std::string out;
      for (size_t i = 0; i + 1 < parts.size(); ++i) out += parts[i] + ", ";
      return out + "and " + parts.back();
    }
  }
}

std::string BuildRationale(const std::string& recommendation, int64_t lands, int64_t lands_short,
                           char limiting_color, bool has_two_drop, bool flooded,
                           const std::string& guard_phrase, int64_t paid) {
  const std::string w = LandWord(lands);
  const std::string p =
      JoinParts(LimitingParts(lands_short, limiting_color, has_two_drop, flooded, guard_phrase));
  const int64_t n = NextHandSize(paid);
  // A keep ignores the limiting phrases, even if some exist. The paid count decides between the
  // two wordings.
  if (recommendation == "keep") {
    if (paid > 0) return fmt::format("Keep — {} {}, good enough after a mulligan.", lands, w);
    return fmt::format("Keep — {} {}, curves out turns 1-{}.", lands, w, 3);
  }
  if (recommendation == "close") {
    if (p.empty()) return fmt::format("Close — {} {}, your call.", lands, w);
    // The alternative is named just when a mulligan has been paid and a smaller hand is left. With
    // 6 paid, n is 0 and the plain sentence below is used.
    if (n > 0 && paid > 0) {
      return fmt::format(
          "Close — {} {}, but {}; going down to {} cards is the alternative, your call.", lands, w,
          p, n);
    }
    return fmt::format("Close — {} {}, but {}, your call.", lands, w, p);
  }
  const std::string suffix =
      n > 0 && paid > 0 ? fmt::format(", even at the cost of going down to {} cards", n) : "";
  if (p.empty()) return "Mulligan — hand doesn't set up a strong curve" + suffix + ".";
  return "Mulligan — " + p + suffix + ".";
}

std::string ShortLandKeepRationale(int64_t lands, int64_t cheap_plays, bool on_play) {
  const std::string w = LandWord(lands);
  if (cheap_plays > 0) {
    const std::string v = PlayWord(cheap_plays);
    if (on_play) {
      return fmt::format("Keep — {} {} and {} cheap {} to play while you find a 3rd land.", lands,
                         w, cheap_plays, v);
    }
    return fmt::format("Keep — {} {} and {} cheap {}; the extra draw helps find a 3rd land.", lands,
                       w, cheap_plays, v);
  }
  // With no cheap play and no extra draw there is no argument for keeping, so the result is empty
  // and the caller needs another sentence.
  if (on_play) return "";
  return fmt::format("Keep — {} {}; the extra draw helps find a 3rd land.", lands, w);
}

std::string ShortLandDepthKeepRationale(int64_t lands, int64_t cheap_plays, int64_t paid) {
  const int64_t n = NextHandSize(paid);
  // With no smaller hand left, the comparison this sentence makes would be meaningless.
  if (n == 0) return "";
  const std::string w = LandWord(lands);
  if (cheap_plays > 0) {
    return fmt::format(
        "Keep — {} {} and {} cheap {}; going down to {} cards costs more than waiting on a 3rd "
        "land.",
        lands, w, cheap_plays, PlayWord(cheap_plays), n);
  }
  return fmt::format("Keep — {} {}; going down to {} cards costs more than waiting on a 3rd land.",
                     lands, w, n);
}

}  // namespace qm::mulligan::detail
