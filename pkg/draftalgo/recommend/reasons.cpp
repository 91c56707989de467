/*
 * Chooses the fixed sentences that explain a card's place in a recommendation. BuildReason tests
 * conditions from the strongest to the weakest (withdrawn, nothing rated, early grade, unrated,
 * low sample, exempt from colour fit) and the first match returns, so the order of the checks
 * decides the text. Settled cards that remain get a colour-fit or a standalone text, with a note
 * on availability added. BuildWhyNotTop works the same way against the top pick, but may return
 * nothing. The functions keep no state.
 */
#include "pkg/draftalgo/recommend/reasons.h"

#include <fmt/format.h>

#include <string_view>

#include "pkg/draftalgo/grading/grading.h"
#include "pkg/draftalgo/recommend/colors.h"

namespace qm::draftalgo::recommend::detail {
namespace {

// Win rates are fractions, so 0.66 is 66%. The splash limit lies above the top-tier one, and
// ColorFitReason must test it first or it would never be reached.
constexpr double kSplashWorthyGIHWR = 0.66;
constexpr double kTopTierGIHWR = 0.63;
constexpr double kLowerWinRateGap = 0.05;

// "strong", "solid", "average", "below-average", "low-rated"; empty for
// anything that is not a grade.
std::string_view GradeWord(std::string_view grade) {
  if (grade == "A+" || grade == "A") return "strong";
  if (grade == "B") return "solid";
  if (grade == "C") return "average";
  if (grade == "D") return "below-average";
  if (grade == "F") return "low-rated";
  return {};
}

bool IsStrongGrade(std::string_view tier) { return tier == "A+" || tier == "A"; }

// The note a best pick with a poor grade carries; empty otherwise.
std::string_view RankOneDFNote(std::string_view grade) {
  if (grade == "D") return "a below-average card";
  if (grade == "F") return "a low-rated card";
  return {};
}

// An F and a missing grade have complete phrases of their own; the other words are capitalised and
// get " pick", so B gives "Solid pick".
std::string GradeStrength(std::string_view grade) {
  std::string_view word = GradeWord(grade);
  if (word.empty()) return "Not graded yet";
  if (word == "low-rated") return "Low-rated for this format";
  std::string s(word);
  // Works because every word GradeWord returns starts with a lower-case ASCII letter.
  s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s + " pick";
}

// "typically taken early", "frequently available late", or empty.
std::string_view AlsaContext(double alsa) {
  // Both limits are inclusive. An alsa of 0 gives no note, so a missing value does not read as an
  // early pick.
  if (alsa >= 7) return "frequently available late";
  if (alsa > 0 && alsa <= 2.5) return "typically taken early";
  return {};
}

// Rank 1 is settled first and never shows its missing tier. A card without a tier then gets its
// ordinal, whatever its rank: rank 5 gives "5th-best in the pack".
std::string LowConfidenceReason(int rank, const std::string& tier) {
  if (rank == 1) {
    std::string_view note = RankOneDFNote(tier);
    if (!note.empty()) {
      return fmt::format("Best pick in the pack, but {} \u2014 small sample, treat it as a signal",
                         note);
    }
    return "Best pick in the pack \u2014 small sample, treat it as a signal";
  }
  if (tier.empty()) return OrdinalBest(rank) + " \u2014 limited data, early format";
  if (rank >= 4) return GradeStrength(tier) + " \u2014 small sample size, treat as a signal";
  return GradeStrength(tier) + " \u2014 limited data, early format";
}

std::string FallbackReason(int rank, const FallbackEntry& entry) {
  // A tier counts only when there is no grade; with both empty the text below says "not graded
  // yet".
  if (entry.grade.empty() && !entry.tier.empty()) {
    if (rank == 1) {
      return "Early read for this set \u2014 best pick per early archetype guidance (" +
             entry.tier + ")";
    }
    return "Early read for this set \u2014 early archetype guidance (" + entry.tier + ")";
  }
  std::string_view word = GradeWord(entry.grade);
  // Comes before the rank test, so even a best pick with an unknown grade is called not graded.
  if (word.empty()) return "Early read for this set \u2014 not graded yet";
  if (rank != 1) return fmt::format("Early read for this set \u2014 {} per early grading", word);
  std::string_view note = RankOneDFNote(entry.grade);
  if (!note.empty()) {
    return fmt::format(
        "Early read for this set \u2014 best pick per early grading, but {} (sample still "
        "forming)",
        note);
  }
  return "Early read for this set \u2014 best pick per early grading (sample still forming)";
}

// At rank 1 plays_in_any_deck changes nothing. Lower down, D and F cards drop the "plays in any
// deck" praise.
std::string StandalonePowerReason(int rank, const std::string& tier, bool plays_in_any_deck) {
  if (rank == 1) {
    std::string_view note = RankOneDFNote(tier);
    if (!note.empty()) return fmt::format("Best pick in the pack \u2014 but {}", note);
    return "Best pick in the pack";
  }
  if (!tier.empty()) {
    std::string s = GradeStrength(tier);
    if (plays_in_any_deck && tier != "D" && tier != "F") s += " \u2014 plays in any deck";
    return s;
  }
  if (plays_in_any_deck) return "Plays in any deck \u2014 not graded yet";
  return OrdinalBest(rank) + " \u2014 not graded yet";
}

// The warning about a poor grade appears only at rank 1; a D card at rank 2 just needs its splash.
std::string SplashOnColorReason(int rank, const std::string& tier, const std::string& colour) {
  if (rank == 1) {
    std::string_view note = RankOneDFNote(tier);
    if (!note.empty()) {
      return fmt::format("Best pick in the pack, needs a {} splash \u2014 but {}", colour, note);
    }
    return fmt::format("Best pick in the pack \u2014 needs a {} splash", colour);
  }
  if (IsStrongGrade(tier)) return fmt::format("Needs a {} splash \u2014 strong pick", colour);
  return fmt::format("Needs a {} splash", colour);
}

std::string ColorFitReason(const rank::Card& card, const ReasonInput& in) {
  // One shared colour is enough to count as on colour, so a W/B card in a W/U pool passes here and
  // may still need a black splash.
  if (!ColorIsInPool(in.meta.colors, in.pool_colors)) {
    // Only when the splash analysis said nothing. At 0.70 with too many red pips this is passed
    // over and the pip text follows; at 0.64 the plain top-tier text remains.
    if (card.gihwr >= kSplashWorthyGIHWR && !in.splash_considered) {
      return "Off-color but a strong splash consideration";
    }
    if (card.gihwr >= kTopTierGIHWR && !in.too_many_pips_color.empty()) {
      return "Off-color, but top-tier for this set; too many " + in.too_many_pips_color +
             " pips to splash";
    }
    if (card.gihwr >= kTopTierGIHWR) return "Off-color, but top-tier for this set";
    return "Not your colors";
  }
  if (!in.splash_color.empty()) return SplashOnColorReason(card.rank, in.tier, in.splash_color);
  if (card.rank == 1) {
    std::string_view note = RankOneDFNote(in.tier);
    if (!note.empty())
      return fmt::format("Best pick in the pack, fits your colors \u2014 but {}", note);
    return "Best pick in the pack \u2014 fits your colors";
  }
  if (IsStrongGrade(in.tier)) return "On-color for your pool \u2014 strong pick";
  return "On-color for your pool";
}

// text, then "; " and note when there is one.
std::string WithNote(std::string text, std::string_view note) {
  if (!note.empty()) {
    text += "; ";
    text += note;
  }
  return text;
}

}  // namespace

FallbackEntry FallbackEntryFrom(const std::optional<FallbackVerdict>& verdict,
                                bool low_confidence) {
  // A withdrawal is reported even for a settled card, so it must be tested before low_confidence.
  // After that either the tier or the grade is filled, never both.
  if (!verdict) return {};
  if (verdict->tombstoned) return {.tombstoned = true};
  if (!low_confidence) return {};
  if (verdict->confidence == "low") return {.is_fallback_grade = true, .tier = verdict->tier};
  return {.is_fallback_grade = true, .grade = verdict->grade};
}

std::string BuildReason(const rank::Card& card, bool committed, bool any_rated,
                        const ReasonInput& in) {
  if (in.fallback.tombstoned) return "Grade withdrawn \u2014 no rating available for this card";
  if (!any_rated) return "No rating data available for this set";
  // Stands before the has_gihwr test so that an unrated card can still show its early grade.
  if (in.fallback.is_fallback_grade) return FallbackReason(card.rank, in.fallback);
  if (!card.has_gihwr) return "No rating data for this card";
  if (grading::IsLowSample(in.meta.gih_count)) return LowConfidenceReason(card.rank, in.tier);
  // From here on the card has metadata: without it there is no games count.
  if (ExemptFromColorFit(in.meta)) return StandalonePowerReason(card.rank, in.tier, true);
  // Used only by the two returns below: exempt cards have already returned without a note.
  std::string_view alsa_note = AlsaContext(in.meta.alsa);
  if (committed) return WithNote(ColorFitReason(card, in), alsa_note);
  return WithNote(StandalonePowerReason(card.rank, in.tier, false), alsa_note);
}

std::string BuildWhyNotTop(const rank::Card& card, bool meta_found, const CardMeta& meta,
                           const CardMeta& top_meta, double top_gihwr,
                           const std::vector<std::string>& pool_colors) {
  if (meta_found && !pool_colors.empty()) {
    const bool on = ColorIsInPool(meta.colors, pool_colors);
    const bool top_on = ColorIsInPool(top_meta.colors, pool_colors);
    if (top_on && !on && !ExemptFromColorFit(meta)) return "Off-color vs. the top pick";
    // An on-colour card under an off-colour top pick gets no text at all, however large the
    // win-rate gap.
    if (!top_on && on) return {};
  }
  if (!grading::IsLowSample(top_meta.gih_count) && grading::IsLowSample(meta.gih_count)) {
    return "Top pick has more rating data";
  }
  // A top rating of 0 means there is none to compare with. 0.60 against 0.54 is a gap of 0.06 and
  // gives the text; 0.60 against 0.57 does not.
  if (card.has_gihwr && top_gihwr > 0 && top_gihwr - card.gihwr >= kLowerWinRateGap) {
    return "Lower win rate than the top pick";
  }
  return {};
}

std::string OrdinalBest(int n) {
  std::string_view suffix = "th";
  // 11, 12 and 13 take "th" in every hundred: 111 gives "111th", while 101 falls through to the
  // last digit and gives "101st".
  const int last_two = n % 100;
  if (last_two != 11 && last_two != 12 && last_two != 13) {
    switch (n % 10) {
      case 1:
        suffix = "st";
        break;
      case 2:
        suffix = "nd";
        break;
      case 3:
        suffix = "rd";
        break;
      default:
        break;
    }
  }
  return fmt::format("{}{}-best in the pack", n, suffix);
}

}  // namespace qm::draftalgo::recommend::detail
