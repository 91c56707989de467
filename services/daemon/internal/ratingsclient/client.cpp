/*
 * Fetches card ratings for a set and draft format over HTTP, keeps them in an in-memory cache, and
 * answers per-card lookups from it. FetchFor is the loading path: it checks the cache, otherwise
 * has FetchWithRetry request and decode the body into a fresh Entry, which StoreEntry then
 * publishes. The mutex mu_ guards both the cache map and the key of the last used entry. Card name
 * and metadata lookups take no set, so they depend on an earlier load having set that key. GIHWR
 * may go to the network, while CardName, CardMetaByID and SetGIHWRs read only what is already
 * cached.
 */
#include "services/daemon/internal/ratingsclient/client.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <utility>

#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/text.h"
#include "pkg/draftalgo/pips.h"
#include "pkg/platform/retry.h"
#include "pkg/platform/url.h"

namespace qm::ratingsclient {
namespace {

namespace json = base::json;

// One card as it appears in the response body. The optional members let ToRec tell a missing
// number from a real zero.
struct CardRatingWire {
  int64_t arena_id = 0;
  std::string name;
  std::optional<double> gihwr;
  std::optional<double> gihwr_adjusted;
  std::string rating_source;
  std::string color;
  std::string rarity;
  std::optional<double> alsa;
  std::optional<double> ata;
  std::optional<int64_t> gih_count;
  std::string fallback_grade;
  std::string fallback_tier;
  bool tombstoned = false;
  std::string mana_cost;
  double cmc = 0;
  std::optional<std::vector<std::string>> produces_colors;
  bool is_land = false;

  // Pairs each JSON key with its member. A new wire value needs an entry here as well as a member,
  // and a line in ToRec before lookups can see it.
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("arena_id", &CardRatingWire::arena_id),
                      json::Field("name", &CardRatingWire::name),
                      json::Field("gihwr", &CardRatingWire::gihwr),
                      json::Field("gihwr_adjusted", &CardRatingWire::gihwr_adjusted),
                      json::Field("rating_source", &CardRatingWire::rating_source),
                      json::Field("color", &CardRatingWire::color),
                      json::Field("rarity", &CardRatingWire::rarity),
                      json::Field("alsa", &CardRatingWire::alsa),
                      json::Field("ata", &CardRatingWire::ata),
                      json::Field("gih_count", &CardRatingWire::gih_count),
                      json::Field("fallback_grade", &CardRatingWire::fallback_grade),
                      json::Field("fallback_tier", &CardRatingWire::fallback_tier),
                      json::Field("tombstoned", &CardRatingWire::tombstoned),
                      json::Field("mana_cost", &CardRatingWire::mana_cost),
                      json::Field("cmc", &CardRatingWire::cmc),
                      json::Field("produces_colors", &CardRatingWire::produces_colors),
                      json::Field("is_land", &CardRatingWire::is_land)};
  }
};

struct DraftRatingsBody {
  std::string set_code;
  std::string draft_format;
  std::vector<CardRatingWire> card_ratings;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("set_code", &DraftRatingsBody::set_code),
                      json::Field("draft_format", &DraftRatingsBody::draft_format),
                      json::Field("card_ratings", &DraftRatingsBody::card_ratings)};
  }
};

// Lowercases both halves so that spellings differing only in ASCII case share one entry: "MKM" and
// "PremierDraft" give "mkm|premierdraft". SplitMRUKey relies on the bar as separator.
std::string CacheKey(std::string_view set, std::string_view format) {
  return base::LowerAscii(set) + "|" + base::LowerAscii(format);
}

// The set code and format of a cache key; both empty for a malformed key.
std::pair<std::string, std::string> SplitMRUKey(std::string_view key) {
  size_t bar = key.find('|');
  // A bar at either end means one half is missing, so "mkm|" yields two empty strings rather than
  // a half-filled pair. Callers then need to test only the set.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == key.size()) return {};
  return {std::string(key.substr(0, bar)), std::string(key.substr(bar + 1))};
}

// The comparison is strict: an entry aged exactly kTTL still counts as fresh.
bool IsExpired(const Client::Entry& e, base::TimePoint now) { return now - e.fetched_at > kTTL; }

// Moves the strings out of the wire record, so w must not be read again afterwards. Two win rates
// are kept apart: the raw one, which SetGIHWRs collects, and the effective one, which GIHWR
// returns.
Client::CardRec ToRec(CardRatingWire&& w) {
  Client::CardRec r;
  r.name = std::move(w.name);
  r.color = std::move(w.color);
  r.rarity = std::move(w.rarity);
  r.fallback_grade = std::move(w.fallback_grade);
  r.fallback_tier = std::move(w.fallback_tier);
  r.tombstoned = w.tombstoned;
  r.mana_cost = std::move(w.mana_cost);
  r.cmc = w.cmc;
  r.produces_colors = std::move(w.produces_colors);
  r.is_land = w.is_land;
  if (w.gihwr) {
    r.raw_gihwr = *w.gihwr;
    r.has_raw_gihwr = true;
  }
  // An empty rating_source selects the plain figure, anything else the adjusted one, with no
  // fallback between them. With a source set, gihwr 0.58 and no adjusted value, the record has
  // has_raw_gihwr true but has_gihwr false.
  const std::optional<double>& effective = w.rating_source.empty() ? w.gihwr : w.gihwr_adjusted;
  if (effective) {
    r.gihwr = *effective;
    r.has_gihwr = true;
  }
  // A missing alsa or ata becomes 0 here, so later code can't tell it from a reported 0; gih_count
  // stays optional.
  r.alsa = w.alsa.value_or(0);
  r.ata = w.ata.value_or(0);
  r.gih_count = w.gih_count;
  return r;
}

// Accepts only text that is a base-10 integer from end to end: "12" gives 12, while "12h", " 12",
// "+12", an empty string and a value beyond int64_t give nullopt. A leading minus is accepted.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

// Builds the request address, failing on an empty base or an unsafe segment before any request is
// made. Trailing slashes are stripped from the base so the join has exactly one: "host/api//" with
// MKM and PremierDraft becomes "host/api/draft-ratings/MKM/PremierDraft".
base::Result<std::string> EndpointURL(std::string_view bff_url, std::string_view set,
                                      std::string_view format) {
  if (bff_url.empty()) return base::Fail(base::Errorf("ratingsclient: BFFURL not configured"));
  if (platform::IsUnsafePathSegment(set) || platform::IsUnsafePathSegment(format)) {
    return base::Fail(base::Errorf("ratingsclient: set and format are required"));
  }
  while (!bff_url.empty() && bff_url.back() == '/') bff_url.remove_suffix(1);
  return fmt::format("{}/draft-ratings/{}/{}", bff_url, platform::EscapePathSegment(set),
                     platform::EscapePathSegment(format));
}

// Trims and uppercases each item, keeps only single letters from WUBRG, and drops repeats while
// preserving first-seen order. For example " g", "U", "C", "u" becomes "G", "U".
std::vector<std::string> NormalizeProducesColors(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& raw : in) {
    std::string c = std::string(base::TrimSpace(raw));
    for (char& ch : c) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    if (c.size() != 1 || std::string_view("WUBRG").find(c[0]) == std::string_view::npos) continue;
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  return out;
}

// Reads a JSON array held as text, such as ["W","u"], into W and U. Text that doesn't parse, or
// isn't an array, gives an empty list.
std::vector<std::string> ParseColorsJSON(std::string_view color) {
  if (color.empty()) return {};
  auto v = json::Parse(color);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> letters;
  for (const json::value& e : v->as_array()) {
    // One non-string element discards the whole list, not just that element.
    if (!e.is_string()) return {};
    letters.emplace_back(e.as_string());
  }
  return NormalizeProducesColors(letters);
}

// options.clock is dereferenced unconditionally, so it must not be null. A null http gets a
// default client, and a null key is replaced by a default ApiKey so that key_->Get() always has an
// object to call.
Client::Client(std::string bff_url, std::shared_ptr<platform::ApiKey> key, Options options)
    : bff_url_(std::move(bff_url)),
      clock_(*options.clock),
      http_(options.http ? std::move(options.http) : platform::NewHttpClient()),
      max_body_bytes_(options.max_body_bytes),
      key_(key ? std::move(key) : std::make_shared<platform::ApiKey>()) {}

// Returns nullptr for both a missing and an expired entry. The expired one is left in the map,
// since only a shared lock is held here.
Client::EntryPtr Client::GetEntry(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end() || IsExpired(*it->second, clock_.Now())) return nullptr;
  return it->second;
}

// Both writes happen under one exclusive lock, so a reader never sees mru_key_ naming a new key
// before its entry is in the map.
void Client::StoreEntry(const std::string& key, EntryPtr entry) const {
  std::unique_lock lock(mu_);
  cache_[key] = std::move(entry);
  mru_key_ = key;
}

void Client::TouchMRU(const std::string& key) const {
  {
    std::shared_lock lock(mu_);
    if (mru_key_ == key) return;  // the common case: no write lock per card lookup
  }
  // The shared lock can't be upgraded, so it is released first. Another thread may set the key in
  // between; the last writer wins.
  std::unique_lock lock(mu_);
  mru_key_ = key;
}

// The address is built once, ahead of the retry loop, so a bad base or segment fails without an
// attempt. Each attempt reads the API key anew, and each successful decode builds its own Entry,
// so nothing carries over from a failed try.
base::Result<Client::EntryPtr> Client::FetchWithRetry(const base::Context& ctx,
                                                      const std::string& set,
                                                      const std::string& format) const {
  auto url = EndpointURL(bff_url_, set, format);
  if (!url) return base::Fail(url.error());
  auto fresh_entry = [&] {
    auto entry = std::make_shared<Entry>();
    entry->set = set;
    entry->format = format;
    // Age counts from when the response is turned into an entry, not from when the request began.
    entry->fetched_at = clock_.Now();
    return entry;
  };
  auto decode = [&](platform::HttpResponse& resp) -> platform::Attempt<EntryPtr> {
    auto body = json::DecodeWhole<DraftRatingsBody>(resp.body);
    if (!body) return base::Fail(base::Wrap(body.error(), "decode draft-ratings body"));
    auto entry = fresh_entry();
    for (CardRatingWire& w : body->card_ratings) {
      std::string id = std::to_string(w.arena_id);
      // Cards are keyed by the decimal text of arena_id, the form lookups pass as card_id. If an
      // id occurs twice in the body, the later record wins.
      entry->cards.insert_or_assign(std::move(id), ToRec(std::move(w)));
    }
    auto degraded = resp.headers.Get("X-Cache-Degraded");
    if (degraded && base::EqualFoldAscii(*degraded, "true")) {
      entry->degraded = true;
      if (auto age = resp.headers.Get("X-Cache-Age-Hours")) {
        // An unreadable age is recorded as 0 hours; the entry stays marked degraded either way.
        entry->age_hours = ParseDecimal(*age).value_or(0);
      }
      base::Logf("[ratingsclient] BFF degraded for set={} format={} age={}h \u2014 serving anyway",
                 entry->set, entry->format, entry->age_hours);
    }
    return EntryPtr(std::move(entry));
  };
  // No ratings for the set yet: an empty entry, cached like any other.
  auto not_found = [&](platform::HttpResponse&) -> platform::Attempt<EntryPtr> {
    return EntryPtr(fresh_entry());
  };
  auto attempt = [&]() -> platform::Attempt<EntryPtr> {
    return platform::AttemptFromStatus<EntryPtr>(
        platform::GetJSON(*http_, ctx, *url, key_->Get(), max_body_bytes_, kRequestTimeout, clock_),
        decode, not_found);
  };
  return platform::Retry<EntryPtr>(
      ctx, platform::kCardDataRetry, clock_, attempt, [&](const base::Error& last) {
        return base::Wrapf(last, "ratingsclient: {} exhausted retries", *url);
      });
}

base::Result<Client::EntryPtr> Client::FetchFor(const base::Context& ctx, const std::string& set,
                                                const std::string& format) const {
  // "." and ".." would climb out of the endpoint's path: refused like empty.
  if (platform::IsUnsafePathSegment(set) || platform::IsUnsafePathSegment(format)) {
    return base::Fail(base::Errorf("ratingsclient: set and format are required"));
  }
  // The key is lowercased, but the request below uses the caller's spelling of set and format.
  const std::string key = CacheKey(set, format);
  auto cached = [&] {
    EntryPtr e = GetEntry(key);
    // A cache hit must also move the MRU key, because StoreEntry sets it only after a fetch.
    if (e) TouchMRU(key);
    return e;
  };
  auto r = platform::CachedFetch<EntryPtr>(
      ctx, sf_, failures_, key, cached,
      [&](const base::Context& c) { return FetchWithRetry(c, set, format); },
      [&](const EntryPtr& e) { StoreEntry(key, e); });
  // Turns a successful but null result into an error, so a caller holding a success can
  // dereference the entry.
  if (r && !*r) return base::Fail(base::Errorf("ratingsclient: nil entry returned from fetch"));
  return r;
}

// May fetch. The order of the tests matters: a degraded entry reports stale even when it has no
// cards, and only a non-degraded empty entry, such as the one cached for a set without ratings,
// reports pending.
std::string Client::RatingsStatus(const base::Context& ctx, const std::string& set_code,
                                  const std::string& format) const {
  auto e = FetchFor(ctx, set_code, format);
  if (!e || !*e) return std::string(draftalgo::kRatingsUnavailable);
  if ((*e)->degraded) return std::string(draftalgo::kRatingsStale);
  if (!(*e)->cards.empty()) return std::string(draftalgo::kRatingsOk);
  return std::string(draftalgo::kRatingsPending);
}

// Looks for a cached entry whose stored format equals the argument exactly, and falls back to the
// last used key when the format is empty or unmatched. Expiry isn't checked, since GIHWR passes
// the result to FetchFor, which does that.
std::string Client::MRUByFormat(const std::string& format) const {
  std::shared_lock lock(mu_);
  if (!format.empty()) {
    for (const auto& [key, entry] : cache_) {
      if (entry->format == format) return key;
    }
  }
  return mru_key_;
}

std::optional<double> Client::GIHWR(const std::string& card_id, const std::string& format) const {
  auto [set, fmt] = SplitMRUKey(MRUByFormat(format));
  // The set is empty when nothing has been loaded yet, as the empty key splits into two empty
  // halves.
  if (set.empty()) return std::nullopt;
  // The lookup interface carries no deadline; the request's own limits and
  // the remembered failure bound the wait.
  auto e = FetchFor(base::Context::Background(), set, fmt);
  if (!e || !*e) return std::nullopt;
  auto it = (*e)->cards.find(card_id);
  if (it == (*e)->cards.end() || !it->second.has_gihwr) return std::nullopt;
  return it->second.gihwr;
}

// Finds a card in the last used entry without fetching. The returned pointer points into that
// entry, so it is valid only while the caller keeps hold; hold's share of ownership keeps the
// record alive even if StoreEntry replaces the entry meanwhile.
const Client::CardRec* Client::MRUCard(const std::string& card_id, EntryPtr& hold) const {
  {
    std::shared_lock lock(mu_);
    if (mru_key_.empty()) return nullptr;
    auto it = cache_.find(mru_key_);
    if (it == cache_.end()) return nullptr;
    hold = it->second;
  }
  // The lock is already released here. That works because an entry is filled completely before it
  // is stored, and the code here doesn't alter it afterwards.
  if (IsExpired(*hold, clock_.Now())) return nullptr;
  auto it = hold->cards.find(card_id);
  return it == hold->cards.end() ? nullptr : &it->second;
}

std::string Client::CardName(const std::string& card_id) const {
  EntryPtr hold;
  const CardRec* c = MRUCard(card_id, hold);
  return c ? c->name : std::string();
}

// Gives nullopt when the card isn't in the last used entry or that entry has expired. Colors are
// parsed from their JSON text on each call.
std::optional<draftalgo::CardMeta> Client::CardMetaByID(const std::string& card_id) const {
  EntryPtr hold;
  const CardRec* c = MRUCard(card_id, hold);
  if (!c) return std::nullopt;
  draftalgo::CardMeta m;
  m.colors = ParseColorsJSON(c->color);
  m.rarity = c->rarity;
  m.alsa = c->alsa;
  m.ata = c->ata;
  m.gih_count = c->gih_count;
  m.mana_cost = c->mana_cost;
  m.cmc = c->cmc;
  m.pips = draftalgo::Pips(c->mana_cost);
  m.is_land = c->is_land;
  m.fallback_grade = c->fallback_grade;
  m.fallback_archetype_tier = c->fallback_tier;
  m.tombstoned = c->tombstoned;
  // Left unset when the response had no list, so an absent list stays distinct from one that is
  // present but normalizes to empty.
  if (c->produces_colors) m.produces_colors = NormalizeProducesColors(*c->produces_colors);
  return m;
}

// Collects raw win rates from the cached entry for this set and format, skipping cards without
// one. It neither fetches nor moves the MRU key, so an unloaded or expired set gives an empty
// list.
std::vector<draftalgo::grading::GradeSample> Client::SetGIHWRs(const std::string& set_code,
                                                               const std::string& format) const {
  std::vector<draftalgo::grading::GradeSample> out;
  EntryPtr e = GetEntry(CacheKey(set_code, format));
  if (!e) return out;
  for (const auto& [id, c] : e->cards) {
    if (c.has_raw_gihwr) out.push_back({.gihwr = c.raw_gihwr, .gih_count = c.gih_count});
  }
  // Ascending by win rate, then by count with a missing count taken as 0. Samples (0.55, 200),
  // (0.52, 10) and (0.55, none) come out as 0.52, 0.55 without a count, 0.55 with 200.
  // Dereferencing gihwr relies on the has_raw_gihwr filter above.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (*a.gihwr != *b.gihwr) return *a.gihwr < *b.gihwr;
    return a.gih_count.value_or(0) < b.gih_count.value_or(0);
  });
  return out;
}

}  // namespace qm::ratingsclient
