/*
 * Serves the daemon's local HTTP answers on a running draft and the current opening hand: the pack
 * on offer with ratings and a recommendation, a grade for one pick, a win probability for the
 * picked cards, and the hand during the mulligan window. The handlers check the method and, for
 * POST, read the JSON body, then take the stores and lookups from Wired(), where a part may be
 * null. Lookups that are not wired are replaced by do-nothing ones, so the rating code needs no
 * null checks, whereas a null store is handled in each handler. The scoring itself is done by the
 * draftalgo libraries; the code here gathers their inputs, maps failures to status codes and
 * copies results into the JSON records declared at the top.
 */
#include "services/daemon/internal/localapi/advice.h"

#include <fmt/format.h>

#include <tuple>
#include <unordered_map>

#include "pkg/base/text.h"
#include "pkg/draftalgo/pickquality/pickquality.h"
#include "pkg/draftalgo/prediction/prediction.h"
#include "pkg/draftalgo/recommend/recommend.h"
#include "pkg/platform/form.h"
#include "pkg/platform/url.h"
#include "services/daemon/internal/localapi/answer.h"
#include "services/daemon/internal/localapi/server.h"

namespace qm::localapi {

// The handlers tell this error and the next apart by identity through base::Is, not by their text.
// A longer message must therefore be wrapped around the error with WrapMessage, or the caller
// falls through to a plain 400.
const base::Error ErrNoRecordedPick("no recorded pick");
// The three hex escapes are the UTF-8 bytes of a dash. A hex escape takes in as many hex digits as
// follow it, so the space after \x94 is needed: without it the d of "daemon" would be read as part
// of the escape.
const base::Error ErrDraftStateUnavailable(
    "draft state unavailable \xe2\x80\x94 daemon not fully initialised");

namespace detail {

// Passes the values on in the parameter order of draftalgo::grading and packs mean, sd and n into
// its stats struct. has_rating travels beside rating because a rating of 0 alone cannot tell "no
// rating" from a real zero.
std::string PackTier(bool has_rating, std::optional<int64_t> gih_count, bool tombstoned, int n,
                     double rating, double mean, double sd) {
  return draftalgo::grading::PackTier(rating, has_rating, gih_count, tombstoned,
                                      {.mean = mean, .sd = sd, .n = n});
}

}  // namespace detail

namespace {

using base::json::Emit;
using base::json::Field;
using platform::ResponseWriter;
using platform::ServerRequest;
namespace recommend = draftalgo::recommend;

constexpr std::string_view kDraftsPrefix = "/api/v1/drafts/";

// ---- Records ----------------------------------------------------------------

struct PackCardWithRating {
  std::string arena_id;
  std::string name;
  std::string image_url;
  std::string rarity;
  std::vector<std::string> colors;
  std::string mana_cost;
  double cmc = 0;
  std::string type_line;
  // Stays 0 when the card has no rating, so read it together with rating_status.
  double gihwr = 0;
  double alsa = 0;
  std::string tier;
  bool is_recommended = false;
  double score = 0;
  std::string reasoning;
  bool low_confidence = false;
  std::string rating_status;
  std::string fallback_grade;
  std::string fallback_tier;
  bool is_fallback_grade = false;
  bool tombstoned = false;
  std::string splash_framing;
  // A member is tied to its JSON key only through its Field entry here, so a new member needs an
  // entry as well. Entries marked OmitEmpty are for values that many cards do not have.
  static constexpr auto JsonFields() {
    using C = PackCardWithRating;
    return std::tuple{Field("arena_id", &C::arena_id),
                      Field("name", &C::name),
                      Field("image_url", &C::image_url),
                      Field("rarity", &C::rarity),
                      Field("colors", &C::colors),
                      Field("mana_cost", &C::mana_cost),
                      Field("cmc", &C::cmc),
                      Field("type_line", &C::type_line),
                      Field("gihwr", &C::gihwr),
                      Field("alsa", &C::alsa),
                      Field("tier", &C::tier),
                      Field("is_recommended", &C::is_recommended),
                      Field("score", &C::score),
                      Field("reasoning", &C::reasoning),
                      Field("low_confidence", &C::low_confidence),
                      Field("rating_status", &C::rating_status),
                      Field("fallback_grade", &C::fallback_grade, Emit::OmitEmpty),
                      Field("fallback_tier", &C::fallback_tier, Emit::OmitEmpty),
                      Field("is_fallback_grade", &C::is_fallback_grade, Emit::OmitEmpty),
                      Field("tombstoned", &C::tombstoned, Emit::OmitEmpty),
                      Field("splash_framing", &C::splash_framing, Emit::OmitEmpty)};
  }
};

struct CurrentPackResponse {
  std::string session_id;
  int64_t pack_number = 0;
  int64_t pick_number = 0;
  std::string pack_label;
  std::vector<PackCardWithRating> cards;
  // A copy of the top recommendation's entry in cards. It stays unset when the recommender ranks
  // nothing or its first card is not in the pack.
  std::optional<PackCardWithRating> recommended_card;
  std::vector<std::string> pool_colors;
  int64_t pool_size = 0;
  draftalgo::AdvisorStance stance;
  // Filled only for formats where two cards are taken per pick; otherwise it stays empty and is
  // left out of the answer.
  std::vector<PackCardWithRating> recommended_cards;
  static constexpr auto JsonFields() {
    using C = CurrentPackResponse;
    return std::tuple{Field("session_id", &C::session_id),
                      Field("pack_number", &C::pack_number),
                      Field("pick_number", &C::pick_number),
                      Field("pack_label", &C::pack_label),
                      Field("cards", &C::cards),
                      Field("recommended_card", &C::recommended_card, Emit::OmitEmpty),
                      Field("pool_colors", &C::pool_colors),
                      Field("pool_size", &C::pool_size),
                      Field("stance", &C::stance),
                      Field("recommended_cards", &C::recommended_cards, Emit::OmitEmpty)};
  }
};

// Can be filled in two ways: with the picked card and the pack it came from, or with a session,
// pack and pick number that point at a recorded pick. A picked_card_id of 0 or an empty card list
// counts as not given; ResolvePack makes the choice.
struct GradePickRequest {
  std::string session_id;
  int64_t pick_number = 0;
  int64_t picked_card_id = 0;
  std::vector<int64_t> available_card_ids;
  int64_t pack_number = 0;
  static constexpr auto JsonFields() {
    using C = GradePickRequest;
    return std::tuple{Field("session_id", &C::session_id), Field("pick_number", &C::pick_number),
                      Field("picked_card_id", &C::picked_card_id),
                      Field("available_card_ids", &C::available_card_ids),
                      Field("pack_number", &C::pack_number)};
  }
};

struct WinProbabilityRequest {
  std::string session_id;
  static constexpr auto JsonFields() {
    return std::tuple{Field("session_id", &WinProbabilityRequest::session_id)};
  }
};

struct WinProbabilityResponse {
  double probability = 0;
  static constexpr auto JsonFields() {
    return std::tuple{Field("probability", &WinProbabilityResponse::probability)};
  }
};

struct HandCard {
  int64_t arena_id = 0;
  std::string name;
  // Optional, as is cmc, so that "not known" stays distinct from a known false or 0.
  std::optional<bool> is_land;
  std::optional<int64_t> cmc;
  static constexpr auto JsonFields() {
    return std::tuple{Field("arena_id", &HandCard::arena_id), Field("name", &HandCard::name),
                      Field("is_land", &HandCard::is_land, Emit::OmitEmpty),
                      Field("cmc", &HandCard::cmc, Emit::OmitEmpty)};
  }
};

struct EvaluationAnswer {
  std::string recommendation;
  double margin = 0;
  std::string rationale;
  int64_t land_count = 0;
  std::vector<int64_t> bottom_arena_ids;
  mulligan::EvalParamsEcho params;
  static constexpr auto JsonFields() {
    using C = EvaluationAnswer;
    return std::tuple{Field("recommendation", &C::recommendation),
                      Field("margin", &C::margin),
                      Field("rationale", &C::rationale),
                      Field("land_count", &C::land_count),
                      Field("bottom_arena_ids", &C::bottom_arena_ids, Emit::OmitEmpty),
                      Field("params", &C::params)};
  }
};

struct CurrentHandResponse {
  bool in_mulligan_window = false;
  std::vector<HandCard> hand;
  // on_play and on_draw are set together, as opposites, or not at all when it is not known who
  // plays first.
  std::optional<bool> on_play;
  std::optional<bool> on_draw;
  int64_t mulligan_count = 0;
  std::optional<EvaluationAnswer> evaluation;
  static constexpr auto JsonFields() {
    using C = CurrentHandResponse;
    return std::tuple{Field("in_mulligan_window", &C::in_mulligan_window),
                      Field("hand", &C::hand),
                      Field("on_play", &C::on_play),
                      Field("on_draw", &C::on_draw),
                      Field("mulligan_count", &C::mulligan_count),
                      Field("evaluation", &C::evaluation)};
  }
};

// What the pack answer takes from one recommendation.
struct RecEntry {
  bool is_recommended = false;
  double score = 0;
  std::string reasoning;
  bool low_confidence = false;
  std::string fallback_grade;
  std::string fallback_tier;
  bool is_fallback_grade = false;
  bool tombstoned = false;
  std::string splash_framing;
};

RecEntry EntryOf(const recommend::Recommendation& r, bool recommended) {
  return {recommended,         r.priority / 5.0, r.reason,
          r.low_confidence,    r.fallback_grade, r.fallback_archetype_tier,
          r.is_fallback_grade, r.tombstoned,     r.splash_framing};
}

// ---- Lookups, or do-nothing ones when none is wired --------------------------

class NoGIHWRDistribution final : public GIHWRDistributionLookup {
 public:
  // With no samples to work from, the statistics are computed over an empty list rather than being
  // skipped.
  std::vector<draftalgo::grading::GradeSample> SetGIHWRs(const std::string&,
                                                         const std::string&) const override {
    return {};
  }
};

// Returns a reference, so the result must outlive the call: it is either the wired object or a
// static that lives until the program ends. There is one such static for each pair of T and NoOp,
// and callers may take its address. NoOp must derive from T.
template <class T, class NoOp>
const T& OrNoOp(const T* wired) {
  static const NoOp no_op;
  return wired ? *wired : no_op;
}

// An unknown session, an empty id or a missing store all give an empty format instead of an error,
// because a caller that supplies its own pack can be graded without a session.
std::string FormatForSession(const DraftStore* store, const std::string& session_id) {
  if (!store || session_id.empty()) return "";
  auto session = store->Get(session_id);
  return session ? session->format : "";
}

// The rating and card lookups take ids as text, while the stores hold numbers. Order and
// duplicates are kept, so the result lines up with the input: {12, 7, 12} becomes {"12", "7",
// "12"}.
std::vector<std::string> Decimal(const std::vector<int64_t>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (int64_t id : ids) out.push_back(std::to_string(id));
  return out;
}

struct ResolvedPack {
  std::vector<int64_t> pack;
  int64_t picked = 0;
  std::string format;
};

// Finds what to grade. A pack and pick given in the request win over the recorded ones; otherwise
// the session's history is searched. The failures differ on purpose: no store and no recorded pick
// carry their own error values, while an unknown session is a plain error, which the handler turns
// into a 400.
base::Result<ResolvedPack> ResolvePack(const DraftStore* store, const GradePickRequest& r) {
  // Both parts are needed. A request with picked_card_id 5 but no available cards goes on to the
  // recorded pick, and its 5 is then ignored.
  if (r.picked_card_id > 0 && !r.available_card_ids.empty()) {
    return ResolvedPack{r.available_card_ids, r.picked_card_id,
                        FormatForSession(store, r.session_id)};
  }
  if (!store) return base::Fail(ErrDraftStateUnavailable);
  auto session = store->Get(r.session_id);
  if (!session) return base::Fail(base::Errorf("session {} not found", base::Quote(r.session_id)));
  for (const draftstate::Pick& pick : session->picks) {
    // The numbers are compared as they stand, with no offset. A record without pack cards is
    // passed over, since there would be nothing to compare the pick with, and a later record with
    // the same numbers can still match.
    if (pick.pack_number != r.pack_number || pick.pick_number != r.pick_number ||
        pick.pack_cards.empty()) {
      continue;
    }
    // The pack was seen but no choice is stored yet. This ends the search with a message that says
    // so, and the check also makes the front() below valid.
    if (pick.picked_cards.empty()) {
      return base::Fail(base::WrapMessage(
          fmt::format("{}: session {} pack {} pick {} was offered but not yet picked",
                      ErrNoRecordedPick.message(), base::Quote(r.session_id), r.pack_number,
                      r.pick_number),
          ErrNoRecordedPick));
    }
    // Only the first card is graded when a pick took more than one.
    return ResolvedPack{pick.pack_cards, pick.picked_cards.front(), session->format};
  }
  // The message is built in full here, and ErrNoRecordedPick is wrapped only so that base::Is
  // still recognises it.
  return base::Fail(base::WrapMessage(
      fmt::format("{}: session {} has no recorded pick at pack {} pick {} (the pack may still be "
                  "on screen \xe2\x80\x94 there is nothing to grade until the player picks)",
                  ErrNoRecordedPick.message(), base::Quote(r.session_id), r.pack_number,
                  r.pick_number),
      ErrNoRecordedPick));
}

}  // namespace

// ---- GET /api/v1/drafts/<session>/current-pack --------------------------------

void Server::HandleDraftsPathPrefix(const ServerRequest& req, ResponseWriter& w) {
  // Answers for the pack now on offer. The steps build on each other: find the session, run the
  // recommender over pool and pack, index its results by card id, join them with card data in pack
  // order, and last copy out the recommended cards.
  if (!detail::RequireGet(req, w)) return;
  // rest is a view into this string, so the decoded path has to stay in a named variable for as
  // long as rest is used.
  const std::string path = platform::PercentDecode(req.path);
  // The prefix is cut off by length without being checked, so the route must only pass on paths
  // that begin with it.
  const std::string_view rest = std::string_view(path).substr(kDraftsPrefix.size());
  const size_t slash = rest.find('/');
  // For "/api/v1/drafts/abc/current-pack" rest is "abc/current-pack" and slash is 3, so the id is
  // "abc". An empty id, a missing slash or any other tail, even one more slash at the end, gives a
  // 404.
  if (slash == std::string_view::npos || slash == 0 || rest.substr(slash + 1) != "current-pack") {
    return detail::WriteNotFound(w);
  }
  const auto wired = Wired();
  std::optional<draftstate::Session> session;
  if (wired->draft_store) session = wired->draft_store->Get(rest.substr(0, slash));
  // A missing store and an unknown session get the same 404 here, unlike the POST handlers, which
  // report a missing store as 503.
  if (!session) return detail::WriteJSONError(w, "no active draft session", 404);

  const auto& ratings =
      OrNoOp<draftalgo::RatingsLookup, draftalgo::NoRatingsLookup>(wired->ratings);
  const auto& cards = OrNoOp<draftalgo::CardLookup, draftalgo::NoCardLookup>(wired->cards);
  const auto& meta = OrNoOp<draftalgo::CardMetaLookup, draftalgo::NoCardMetaLookup>(wired->meta);
  const auto& identity =
      OrNoOp<draftalgo::CardIdentityLookup, draftalgo::NoCardIdentityLookup>(wired->identity);
  const auto& status_lookup =
      OrNoOp<draftalgo::RatingsStatusLookup, draftalgo::NoRatingsStatusLookup>(
          wired->ratings_status);
  const auto& distribution =
      OrNoOp<GIHWRDistributionLookup, NoGIHWRDistribution>(wired->gihwr_distribution);

  const std::vector<std::string> pack_ids = Decimal(session->current_cards);
  // The pool is every picked card of the session in pick order, with duplicates kept, so pool_size
  // counts copies and not distinct cards.
  std::vector<std::string> pool_ids;
  for (const draftstate::Pick& pick : session->picks) {
    for (int64_t id : pick.picked_cards) pool_ids.push_back(std::to_string(id));
  }
  const std::string& set = session->set_code;
  const std::string& format = session->format;
  const std::string set_status = status_lookup.RatingsStatus(request_ctx_, set, format);
  // Computed once and used twice, for the recommender's grades and for the tier of each card, so
  // that both measure against the same distribution.
  const auto stats =
      draftalgo::grading::ComputeSettledSetGIHWRStats(distribution.SetGIHWRs(set, format));

  std::vector<recommend::Option> options = {recommend::WithGradeStats(stats)};
  // Only the exact value learn_mode changes the stance; any other value, or none, leaves the
  // recommender's default.
  if (platform::FirstFormValue(platform::ParseForm(req.query), "stance") == "learn_mode") {
    options.push_back(recommend::WithStance("learn_mode"));
  }
  const recommend::RecommendResult result =
      recommend::Recommend(format, pool_ids, pack_ids, &ratings, &cards, &meta, options);

  // The number of cards to take from this pack, which is also how many of the top results are
  // flagged as recommended.
  const size_t n = format == "PickTwoDraft" ? 2 : 1;
  // Keyed by card id, so two copies of a card in the pack share one entry and both show the same
  // score and flag.
  std::unordered_map<std::string, RecEntry> entries(pack_ids.size());
  for (size_t i = 0; i < result.top.size(); ++i) {
    entries[result.top[i].card_id] = EntryOf(result.top[i], i < n);
  }
  for (const auto& r : result.rest) entries[r.card_id] = EntryOf(r, false);

  CurrentPackResponse out;
  out.cards.reserve(pack_ids.size());
  // Walks the pack and not the recommender's result, so the answer keeps the pack's order and a
  // card without a recommendation still appears, with the default RecEntry.
  for (const std::string& id : pack_ids) {
    const auto found = entries.find(id);
    const RecEntry entry = found == entries.end() ? RecEntry{} : found->second;
    const auto card_meta = meta.CardMetaByID(id);
    // An unknown card gets an empty identity, so its name and image stay blank but it is still
    // listed.
    const auto card =
        identity.CardIdentityByID(request_ctx_, set, id).value_or(draftalgo::CardIdentity{});
    const auto rating = ratings.GIHWR(id, format);
    PackCardWithRating c;
    c.arena_id = id;
    c.name = card.name;
    c.image_url = card.image_url;
    c.mana_cost = card.mana_cost;
    c.cmc = card.cmc;
    c.type_line = card.type_line;
    // Without metadata the rarity, colors and alsa keep their defaults.
    if (card_meta) {
      c.rarity = card_meta->rarity;
      c.colors = card_meta->colors;
      c.alsa = card_meta->alsa;
    }
    c.gihwr = rating.value_or(0);
    // When the set's ratings are fine but this card has none, the card alone is marked pending. In
    // any other case the card takes the set's status, whether or not it has a rating itself.
    c.rating_status = set_status == draftalgo::kRatingsOk && !rating
                          ? std::string(draftalgo::kRatingsPending)
                          : set_status;
    // Whether a rating exists is passed separately because c.gihwr has already been flattened to 0
    // for a missing one.
    c.tier = detail::PackTier(rating.has_value(), card_meta ? card_meta->gih_count : std::nullopt,
                              entry.tombstoned, stats.n, c.gihwr, stats.mean, stats.sd);
    c.is_recommended = entry.is_recommended;
    c.score = entry.score;
    c.reasoning = entry.reasoning;
    c.low_confidence = entry.low_confidence;
    c.fallback_grade = entry.fallback_grade;
    c.fallback_tier = entry.fallback_tier;
    c.is_fallback_grade = entry.is_fallback_grade;
    c.tombstoned = entry.tombstoned;
    c.splash_framing = entry.splash_framing;
    out.cards.push_back(std::move(c));
  }
  // Runs after the loop above so that the copies carry all joined fields. With PickTwoDraft, top
  // {A, B, C} and pack {C, B, A}, recommended_card is A and recommended_cards is {A, B}: the order
  // is by rank, not by place in the pack. The break takes one copy when the pack holds duplicates.
  for (size_t i = 0; i < n && i < result.top.size(); ++i) {
    for (const PackCardWithRating& c : out.cards) {
      if (c.arena_id != result.top[i].card_id) continue;
      if (i == 0) out.recommended_card = c;
      if (n == 2) out.recommended_cards.push_back(c);
      break;
    }
  }
  out.session_id = session->id;
  // The session counts from zero and the answer from one: counters 0 and 2 give "Pack 1, Pick 3".
  out.pack_number = session->current_pack + 1;
  out.pick_number = session->current_pick + 1;
  out.pack_label = fmt::format("Pack {}, Pick {}", out.pack_number, out.pick_number);
  out.pool_colors = result.pool_colors;
  out.pool_size = static_cast<int64_t>(pool_ids.size());
  out.stance = result.stance;
  detail::WriteJSON(w, req, 200, out);
}

// ---- POST /api/v1/drafts/grade-pick -------------------------------------------

void Server::HandleDraftGradePick(const ServerRequest& req, ResponseWriter& w) {
  // Grades one pick, taken from the request or from the session's history. The specific errors are
  // tested before the general 400, and the reason strings let a client tell "not picked yet" from
  // "daemon not ready" without reading the message.
  if (!detail::RequirePost(req, w)) return;
  GradePickRequest request;
  if (!detail::ReadJSONBody(req, w, request)) return;
  const auto wired = Wired();
  auto resolved = ResolvePack(wired->draft_store, request);
  if (!resolved) {
    const base::Error& err = resolved.error();
    if (base::Is(err, ErrNoRecordedPick)) {
      return detail::WriteJSONErrorWithReason(w, err.message(), "no_recorded_pick", 409);
    }
    if (base::Is(err, ErrDraftStateUnavailable)) {
      return detail::WriteJSONErrorWithReason(w, err.message(), "draft_state_unavailable", 503);
    }
    return detail::WriteJSONError(w, err.message(), 400);
  }
  // The addresses stay valid through the call because OrNoOp returns the wired lookup or a static
  // one, not a temporary.
  auto quality = draftalgo::pickquality::Analyze(
      resolved->format, Decimal(resolved->pack), std::to_string(resolved->picked),
      &OrNoOp<draftalgo::RatingsLookup, draftalgo::NoRatingsLookup>(wired->ratings),
      &OrNoOp<draftalgo::CardLookup, draftalgo::NoCardLookup>(wired->cards));
  if (!quality) return detail::WriteJSONError(w, quality.error().message(), 400);
  detail::WriteJSON(w, req, 200, *quality);
}

// ---- POST /api/v1/drafts/win-probability --------------------------------------

void Server::HandleDraftWinProbability(const ServerRequest& req, ResponseWriter& w) {
  // Predicts from all cards picked so far in the session. Each state that gives nothing to predict
  // from is refused first with its own reason: no store is a 503, while no session, no picks and
  // no picked cards are 409s.
  if (!detail::RequirePost(req, w)) return;
  WinProbabilityRequest request;
  if (!detail::ReadJSONBody(req, w, request)) return;
  const auto wired = Wired();
  if (!wired->draft_store) {
    return detail::WriteJSONErrorWithReason(w, ErrDraftStateUnavailable.message(),
                                            "draft_state_unavailable", 503);
  }
  const std::string id = base::Quote(request.session_id);
  auto session = wired->draft_store->Get(request.session_id);
  if (!session) {
    return detail::WriteJSONErrorWithReason(
        w, fmt::format("session {} not found \xe2\x80\x94 no draft to predict from", id),
        "no_draft_session", 409);
  }
  if (session->picks.empty()) {
    return detail::WriteJSONErrorWithReason(
        w,
        fmt::format("session {} has no recorded picks \xe2\x80\x94 nothing to predict from yet",
                    id),
        "no_picks", 409);
  }
  const auto& ratings =
      OrNoOp<draftalgo::RatingsLookup, draftalgo::NoRatingsLookup>(wired->ratings);
  const auto& cards = OrNoOp<draftalgo::CardLookup, draftalgo::NoCardLookup>(wired->cards);
  std::vector<draftalgo::prediction::Card> deck;
  // A card with no rating is still added, with a gihwr of 0, so the deck's size is the number of
  // picked cards and not of rated ones.
  for (const draftstate::Pick& pick : session->picks) {
    for (int64_t picked : pick.picked_cards) {
      const std::string card_id = std::to_string(picked);
      draftalgo::prediction::Card card;
      card.name = cards.CardName(card_id);
      card.gihwr = ratings.GIHWR(card_id, session->format).value_or(0);
      deck.push_back(std::move(card));
    }
  }
  // Reached when pick records exist but none holds a picked card, such as a first pack that has
  // been offered and not yet chosen from. Having picks is therefore not enough to have a deck.
  if (deck.empty()) {
    return detail::WriteJSONErrorWithReason(
        w,
        fmt::format(
            "session {} has picks but no resolvable cards \xe2\x80\x94 nothing to predict from",
            id),
        "no_picked_cards", 409);
  }
  auto prediction = draftalgo::prediction::PredictWinRate(deck, clock_);
  // The request has passed its checks by now, so a failure here is reported as a 500 and not as a
  // client error.
  if (!prediction) return detail::WriteJSONError(w, prediction.error().message(), 500);
  detail::WriteJSON(w, req, 200, WinProbabilityResponse{prediction->predicted_win_rate});
}

// ---- GET /api/v1/game/current-hand --------------------------------------------

void Server::HandleGameCurrentHand(const ServerRequest& req, ResponseWriter& w) {
  // Having no hand to show is a normal answer, not an error: without hand state, or outside the
  // mulligan window, the reply is a 200 with the default record and in_mulligan_window false.
  if (!detail::RequireGet(req, w)) return;
  CurrentHandResponse out;
  const auto wired = Wired();
  if (wired->hand_state) {
    auto [hand, open] = wired->hand_state->Current();
    if (open) {
      out.in_mulligan_window = true;
      if (hand.arena_ids) {
        for (int64_t id : *hand.arena_ids) {
          // Starts with only the id known. The names, lands and cmcs tables may each be absent or
          // lack this id, so each is tried on its own and a miss leaves just that field unset.
          HandCard card{id, "", std::nullopt, std::nullopt};
          if (hand.names) {
            if (auto it = hand.names->find(id); it != hand.names->end()) card.name = it->second;
          }
          if (hand.lands) {
            if (auto it = hand.lands->find(id); it != hand.lands->end()) card.is_land = it->second;
          }
          if (hand.cmcs) {
            if (auto it = hand.cmcs->find(id); it != hand.cmcs->end()) card.cmc = it->second;
          }
          out.hand.push_back(std::move(card));
        }
      }
      out.mulligan_count = hand.mulligan_count;
      if (const auto& e = hand.evaluation) {
        out.evaluation = EvaluationAnswer{e->recommendation, e->margin,           e->rationale,
                                          e->land_count,     e->bottom_arena_ids, e->params};
      }
      // When the play order is unknown both fields stay unset, so a client does not take a default
      // false for a fact.
      if (hand.play_draw_known) {
        out.on_play = hand.on_play;
        out.on_draw = !hand.on_play;
      }
    }
  }
  detail::WriteJSON(w, req, 200, out);
}

}  // namespace qm::localapi
