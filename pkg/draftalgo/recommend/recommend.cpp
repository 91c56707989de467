/*
 * Turns a draft pack into an ordered list of picks with reasons. Recommend applies the options,
 * takes the rating order from rank::ByGIHWR, joins card metadata to it and reads the pool for its
 * colours and a possible two-colour commitment. In learn mode with an uncommitted pool the cards
 * are reordered before any is judged, because ranks, priorities and the top card all follow the
 * final order. RecommendCard then judges one card at a time against a shared read-only Judging.
 */
#include "pkg/draftalgo/recommend/recommend.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "pkg/draftalgo/fallback.h"
#include "pkg/draftalgo/pips.h"
#include "pkg/draftalgo/rank/rank.h"
#include "pkg/draftalgo/recommend/colors.h"
#include "pkg/draftalgo/recommend/reasons.h"

namespace qm::draftalgo::recommend {
namespace {

using detail::CastColorCount;
using detail::ColorName;
using detail::Commitment;
using detail::ExemptFromColorFit;

constexpr size_t kTopPicks = 3;
constexpr double kLearnModePenaltyPerSD = 0.67;
constexpr double kSplashMinGIHWR = 0.66;
// Used for the note's wording alone: the sources counted in the pool are reported beside this
// number but not compared with it.
constexpr int kSplashSourcesNeeded = 3;
constexpr int kTypicalLands = 17;

// A pack card in recommended order with its metadata, looked up once.
struct PackCard {
  // card.rank is 1-based and is rewritten when learn mode reorders the pack.
  rank::Card card;
  std::optional<CardMeta> meta{};
};

// The tests run from the best rank down, so each range starts where the one before ended: rank 4
// fails rank <= 3 and gives 3.
int PriorityForRank(int rank) {
  if (rank == 1) return 5;
  if (rank <= 3) return 4;
  if (rank <= 5) return 3;
  if (rank <= 8) return 2;
  return 1;
}

// Rated cards first, higher learn-mode score first; the score is the GIHWR
// less 0.67 SD for every colour beyond the first the card needs to be cast.
void LearnModeOrder(std::vector<PackCard>& cards, double sd) {
  // Scores are computed once and kept beside the moved cards, so card.gihwr stays the real rating.
  std::vector<std::pair<double, PackCard>> scored;
  scored.reserve(cards.size());
  for (PackCard& c : cards) {
    double score = c.card.gihwr;
    // A card without metadata keeps its plain rating, since its colours are unknown.
    if (c.card.has_gihwr && c.meta && !ExemptFromColorFit(*c.meta)) {
      // With sd 0.05 a three-colour card loses 0.67 * 0.05 * 2 = 0.067, so 0.60 becomes 0.533.
      if (int k = CastColorCount(*c.meta); k > 1) score -= (kLearnModePenaltyPerSD * sd) * (k - 1);
    }
    scored.emplace_back(score, std::move(c));
  }
  // Stable, so cards with equal scores keep the order they came in.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    // Compared before the score: a large penalty can push a rated card below 0, which would
    // otherwise drop it under unrated cards.
    if (a.second.card.has_gihwr != b.second.card.has_gihwr) return a.second.card.has_gihwr;
    return a.first > b.first;
  });
  for (size_t i = 0; i < scored.size(); ++i) {
    cards[i] = std::move(scored[i].second);
    // Priorities are derived from this rank, so it must match the new position.
    cards[i].card.rank = static_cast<int>(i + 1);
  }
}

struct Splash {
  std::string note{};
  std::string too_many_pips_color{};  // colour name
  std::string splash_color{};         // colour name
};

// The splash note of a strong card one colour off the committed pair: a note
// with the sources needed and already in the pool for a single pip, only the
// colour's name as too many pips for more; nothing otherwise.
Splash SplashFraming(const rank::Card& card, const Commitment& pair, const CardMeta& meta,
                     const std::vector<CardMeta>& pool_metas) {
  // A slash in the cost marks hybrid mana or a two-faced card; for both, the pip count of one
  // colour would not tell what a splash needs.
  if (meta.is_land || meta.produces_colors.size() >= 2 || meta.colors.empty() || !card.has_gihwr ||
      card.gihwr < kSplashMinGIHWR || !meta.pips || meta.mana_cost.find('/') != std::string::npos) {
    return {};
  }
  // Points into meta.colors, so it is valid as long as meta is.
  const std::string* off = nullptr;
  for (const std::string& c : meta.colors) {
    if (c == pair.first || c == pair.second) continue;
    if (off) return {};  // two off colours
    off = &c;
  }
  if (!off) return {};
  const std::string name(ColorName(*off));
  if (name.empty()) return {};
  const int pips = PipsOf(*meta.pips, *off);
  // The card has the colour but no pip of it in its cost, so there is no splash to describe.
  if (pips == 0) return {};
  if (pips >= 2) return {.too_many_pips_color = name};
  std::string note = fmt::format("Splash: {} {} sources needed, out of a typical {} lands",
                                 kSplashSourcesNeeded, name, kTypicalLands);
  // Counts pool cards that produce the colour, lands or not; a card picked twice counts twice.
  const auto sources = std::count_if(pool_metas.begin(), pool_metas.end(), [&](const CardMeta& m) {
    return std::find(m.produces_colors.begin(), m.produces_colors.end(), *off) !=
           m.produces_colors.end();
  });
  if (sources >= 1) {
    note += fmt::format("; {} {} {} in your pool so far", sources, name,
                        sources == 1 ? "source" : "sources");
  }
  note += ".";
  return {.note = std::move(note), .splash_color = name};
}

// The pool as the recommendation reads it.
struct Pool {
  std::vector<CardMeta> metas;      // of the pool cards found, in pool order (splash sources)
  std::vector<std::string> colors;  // PoolColors
  Commitment commitment;
  std::string archetype;  // the committed pair's guild name, or empty
};

Pool ReadPool(const std::string& format, const std::vector<std::string>& pool_ids,
              const RatingsLookup* ratings, const CardMetaLookup* metas) {
  Pool pool;
  std::vector<detail::PoolCard> cards;
  if (metas) {
    pool.metas.reserve(pool_ids.size());
    cards.reserve(pool_ids.size());
    for (const std::string& id : pool_ids) {
      // Ids without metadata are left out altogether, so they add neither colours nor splash
      // sources.
      std::optional<CardMeta> meta = metas->CardMetaByID(id);
      if (!meta) continue;
      detail::PoolCard& card = cards.emplace_back();
      card.colors = meta->colors;
      if (ratings) {
        std::optional<double> rate = ratings->GIHWR(id, format);
        // A NaN or infinite rating counts as unrated, which keeps it out of the GIHWR sums that
        // order the pool colours.
        card.has_gihwr = rate && std::isfinite(*rate);
        if (card.has_gihwr) card.gihwr = *rate;
      }
      // Moves the metadata away, so the colours have to be copied into card before this.
      pool.metas.push_back(std::move(*meta));
    }
  }
  detail::PoolColors colors = detail::DerivePoolColorsWithFreq(cards);
  pool.colors = std::move(colors.colors);
  pool.commitment = detail::DetectTwoColorCommitment(colors.counts);
  if (pool.commitment.committed) {
    pool.archetype = detail::ArchetypeName(pool.commitment.first, pool.commitment.second);
  }
  return pool;
}

// What every card's recommendation is judged against.
struct Judging {
  // Borrowed, like stats and top: the pool and the card vector must outlive this and stay
  // unchanged while cards are judged.
  const Pool& pool;
  const grading::SetGIHWRStats& stats;
  bool any_rated = false;         // some pack card is rated
  const PackCard* top = nullptr;  // the first card of the recommended order
};

// The static zero value makes the returned reference valid for cards without metadata too.
const CardMeta& MetaOrZero(const PackCard& c) {
  static const CardMeta kZero;
  return c.meta ? *c.meta : kZero;
}

Recommendation RecommendCard(const PackCard& pack_card, bool is_top, const Judging& j) {
  const rank::Card& card = pack_card.card;
  const CardMeta& meta = MetaOrZero(pack_card);
  const bool committed = j.pool.commitment.committed;
  Recommendation rec;
  rec.card_id = card.card_id;
  rec.card_name = card.card_name;
  rec.gihwr = card.gihwr;
  rec.has_gihwr = card.has_gihwr;
  rec.low_confidence = grading::IsLowSample(meta.gih_count);
  const detail::FallbackEntry fallback =
      detail::FallbackEntryFrom(ResolveFallback(meta), rec.low_confidence);
  rec.is_fallback_grade = fallback.is_fallback_grade;
  rec.fallback_grade = fallback.grade;
  rec.fallback_archetype_tier = fallback.tier;
  rec.tombstoned = fallback.tombstoned;
  rec.archetype = j.pool.archetype;
  rec.priority = PriorityForRank(card.rank);

  Splash splash;
  // A rating that rests on few games or was withdrawn is too weak to argue for a splash.
  if (pack_card.meta && committed && !rec.low_confidence && !rec.tombstoned) {
    splash = SplashFraming(card, j.pool.commitment, meta, j.pool.metas);
  }
  rec.splash_framing = splash.note;

  // Members are initialised in order, so splash_considered reads the colour name before it is
  // moved out.
  const detail::ReasonInput in{
      .meta = meta,
      .pool_colors = j.pool.colors,
      .fallback = fallback,
      .splash_considered = !splash.note.empty() || !splash.too_many_pips_color.empty(),
      .too_many_pips_color = std::move(splash.too_many_pips_color),
      .splash_color = std::move(splash.splash_color),
      .tier =
          grading::PackTier(card.gihwr, card.has_gihwr, meta.gih_count, rec.tombstoned, j.stats),
  };
  rec.reason = detail::BuildReason(card, committed, j.any_rated, in);
  // The comparison needs the top card's metadata; this card's may be the zero value, so its
  // presence is passed separately.
  if (!is_top && j.top->meta) {
    rec.why_not_top_reason = detail::BuildWhyNotTop(card, pack_card.meta.has_value(), meta,
                                                    *j.top->meta, j.top->card.gihwr, j.pool.colors);
  }
  return rec;
}

}  // namespace

Option WithStance(std::string stance) {
  // Copies the text on every call, so one Option can be applied to several calls.
  return [stance = std::move(stance)](detail::Options& o) { o.stance = stance; };
}

Option WithGradeStats(grading::SetGIHWRStats stats) {
  return [stats](detail::Options& o) { o.grade_stats = stats; };
}

RecommendResult Recommend(const std::string& format, const std::vector<std::string>& pool_ids,
                          const std::vector<std::string>& pack_ids, const RatingsLookup* ratings,
                          const CardLookup* names, const CardMetaLookup* metas,
                          const std::vector<Option>& options) {
  detail::Options opts;
  for (const Option& apply : options) {
    // Skips an empty std::function, which would throw when called.
    if (apply) apply(opts);
  }
  const grading::SetGIHWRStats& stats = opts.grade_stats;
  // A NaN sd fails the comparison too and gives rank mode.
  const bool learn_mode = opts.stance == "learn_mode" && stats.n > 0 && stats.sd > 0;
  RecommendResult result;
  result.stance = learn_mode ? LearnModeStance() : RankModeStance();
  // Returns before cards.front() below, which is undefined on an empty vector.
  if (pack_ids.empty()) return result;

  std::vector<PackCard> cards;
  cards.reserve(pack_ids.size());
  bool any_rated = false;
  for (rank::Card& c : rank::ByGIHWR(format, pack_ids, ratings, names)) {
    // Read before the card is moved into cards, as is its id on the next line.
    any_rated = any_rated || c.has_gihwr;
    std::optional<CardMeta> meta = metas ? metas->CardMetaByID(c.card_id) : std::nullopt;
    cards.push_back({std::move(c), std::move(meta)});
  }
  Pool pool = ReadPool(format, pool_ids, ratings, metas);
  // Must come before judging is built, which takes the first card as the top one.
  if (learn_mode && !pool.commitment.committed) LearnModeOrder(cards, stats.sd);

  const Judging judging{pool, stats, any_rated, &cards.front()};
  const size_t top_count = std::min(kTopPicks, cards.size());
  result.top.reserve(top_count);
  result.rest.reserve(cards.size() - top_count);
  for (size_t i = 0; i < cards.size(); ++i) {
    (i < top_count ? result.top : result.rest).push_back(RecommendCard(cards[i], i == 0, judging));
  }
  // The judged cards read pool.colors through judging, so it can be moved out only after the loop.
  result.pool_colors = std::move(pool.colors);
  return result;
}

}  // namespace qm::draftalgo::recommend
