/*
 * Looks up card data over HTTP, either a whole set at a time or one card by its arena id, and
 * keeps the answers in two caches. A lookup goes through platform::CachedFetch, which is given a
 * cache reader, a fetch with retries and a function that stores the result. The caches share one
 * reader-writer lock, taken only to read or store an entry and not during a request. Entries are
 * shared pointers, so one in use outlives its replacement. The public lookups turn errors into an
 * empty result or a status and log them, unless the caller cancelled.
 */
#include "services/daemon/internal/identityclient/client.h"

#include <mutex>
#include <utility>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/text.h"
#include "pkg/platform/retry.h"
#include "pkg/platform/url.h"

namespace qm::identityclient {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

// Four 10 s attempts and 5.25 s of waits, with room to spare.
constexpr base::Duration kWorkTimeout = 50s;

// One card as the service sends it. The set list and the single-card reply use the same shape, so
// both decode through this type and end in ToRec.
struct SetCardWire {
  std::string arena_id;
  std::string name;
  std::string mana_cost;
  double cmc = 0;
  std::vector<std::string> types;
  std::string image_url;
  std::string text;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("ArenaID", &SetCardWire::arena_id),
                      json::Field("Name", &SetCardWire::name),
                      json::Field("ManaCost", &SetCardWire::mana_cost),
                      json::Field("CMC", &SetCardWire::cmc),
                      json::Field("Types", &SetCardWire::types),
                      json::Field("ImageURL", &SetCardWire::image_url),
                      json::Field("Text", &SetCardWire::text)};
  }
};

struct SetListEnvelope {
  std::vector<SetCardWire> data;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("data", &SetListEnvelope::data)};
  }
};

struct CardEnvelope {
  SetCardWire data;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("data", &CardEnvelope::data)};
  }
};

// The service's error object, read only for 404 replies, where its text decides between a real
// miss and a failure.
struct ErrorBody {
  std::string error;
  static constexpr auto JsonFields() { return std::tuple{json::Field("error", &ErrorBody::error)}; }
};

// Card and set fetches record their failures in the same failures_, where sets go by their bare
// lower-case code. The prefix keeps a card id from meeting a set code with the same characters.
std::string ArenaSFKey(std::string_view arena_id) { return "arena:" + std::string(arena_id); }

// Whether the caller cancelled the lookup: its failure is no news. A
// deadline is still a failure worth a line.
bool CallerCancelled(const base::Context& ctx) {
  // Asks the caller's own context and not the fetch error, so a fetch that failed for another
  // reason is still logged while the caller is waiting.
  std::optional<base::Error> err = ctx.Err();
  return err && base::Is(*err, base::ErrCanceled);
}

// Consumes the wire card. The types are joined with single spaces, so {"Legendary", "Creature"}
// becomes "Legendary Creature" and an empty list an empty line.
Client::CardIdentityRec ToRec(SetCardWire&& w) {
  std::string type_line;
  for (const std::string& t : w.types) {
    if (!type_line.empty()) type_line += ' ';
    type_line += t;
  }
  return {.name = std::move(w.name),
          .image_url = std::move(w.image_url),
          .mana_cost = std::move(w.mana_cost),
          .cmc = w.cmc,
          .type_line = std::move(type_line),
          .oracle_text = std::move(w.text)};
}

void LogArenaFailure(const base::Context& ctx, const std::string& arena_id,
                     const base::Error& err) {
  if (CallerCancelled(ctx)) return;
  base::Logf("[identityclient] fetchArenaEntry(arenaID={}) failed: {}", arena_id, err.message());
}

// Copies, because the record belongs to a cached entry that other callers may be reading. The
// oracle text is left out here; OracleTextByArenaID is the way to it.
draftalgo::CardIdentity RecToIdentity(const Client::CardIdentityRec& r) {
  return {.name = r.name,
          .image_url = r.image_url,
          .mana_cost = r.mana_cost,
          .cmc = r.cmc,
          .type_line = r.type_line};
}

// The envelope's object, or the decode error; a missing "data" is the
// payload's error (what), not the envelope's.
base::Result<json::value> ParseEnvelope(std::string_view body, std::string_view what) {
  auto v = json::Parse(body);
  if (!v) return base::Fail(base::Wrap(v.error(), "decode envelope"));
  if (!v->is_object()) {
    return base::Fail(base::Wrap(base::Error("json: not an object"), "decode envelope"));
  }
  json::Node data = json::Node(*v).MemberFold("data");
  // Tests presence only. A null "data" gets past this point, which is why the single-card decoder
  // checks for null itself.
  if (!data.Exists()) {
    return base::Fail(base::Wrap(base::Error("json: no data"), std::string(what)));
  }
  return v;
}

// The text must match exactly. A body that is not the error object counts as no match, so the 404
// is then treated as a failure and not remembered as a miss.
bool IsCardNotFoundBody(std::string_view body) {
  auto e = json::DecodeWhole<ErrorBody>(body);
  return e && e->error == "card not found";
}

// What a 404 that is no miss said, for its one log line: the cloud's error
// text when the body is its error object, else the body itself, cut.
std::string UnexpectedNotFound(std::string_view body) {
  // An error object with an empty text, such as {"error":""}, falls through to the second form,
  // where the whole body says more.
  if (auto e = json::DecodeWhole<ErrorBody>(body); e && !e->error.empty()) {
    return fmt::format("BFF returned 404 with unexpected error {}",
                       base::Quote(TruncateForLog(e->error)));
  }
  return fmt::format("BFF returned 404 with unexpected body: {}",
                     base::Quote(TruncateForLog(body)));
}

// Drops all trailing slashes, so "base//" becomes "base" and the joined path has no doubled slash.
// The result is a view into the argument and is good only as long as that is.
std::string_view TrimBase(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

}  // namespace

std::string TruncateForLog(std::string_view body) {
  // Counts bytes: 200 pass unchanged, while 201 become the first 200 plus the 14-character marker.
  if (body.size() <= 200) return std::string(body);
  return std::string(body.substr(0, 200)) + "...(truncated)";
}

base::Result<std::string> EndpointURL(std::string_view bff_url, std::string_view set_code) {
  if (bff_url.empty()) return base::Fail(base::Error("identityclient: BFFURL not configured"));
  if (platform::IsUnsafePathSegment(set_code)) {
    return base::Fail(base::Error("identityclient: setCode is required"));
  }
  // With base "base/" and set "ABC" this gives "base/cards/sets/ABC/cards". The code is escaped so
  // that it stays a single path segment.
  return fmt::format("{}/cards/sets/{}/cards", TrimBase(bff_url),
                     platform::EscapePathSegment(set_code));
}

base::Result<std::string> ArenaEndpointURL(std::string_view bff_url, std::string_view arena_id) {
  if (bff_url.empty()) return base::Fail(base::Error("identityclient: BFFURL not configured"));
  if (platform::IsUnsafePathSegment(arena_id)) {
    return base::Fail(base::Error("identityclient: arenaID is required"));
  }
  return fmt::format("{}/cards/{}", TrimBase(bff_url), platform::EscapePathSegment(arena_id));
}

// The clock is required, as it is dereferenced at once. A missing HTTP client or key is replaced
// by a default, so Get can use http_ and key_ without a null check.
Client::Client(std::string bff_url, std::shared_ptr<platform::ApiKey> key, Options options)
    : bff_url_(std::move(bff_url)),
      clock_(*options.clock),
      http_(options.http ? std::move(options.http) : platform::NewHttpClient()),
      max_body_bytes_(options.max_body_bytes),
      key_(key ? std::move(key) : std::make_shared<platform::ApiKey>()),
      sf_sets_({.task_name = "identity-set", .work_timeout = kWorkTimeout, .clock = &clock_}),
      sf_arena_({.task_name = "identity-card", .work_timeout = kWorkTimeout, .clock = &clock_}) {}

// Expects the lower-case key that SharedSetFetch stores under. An entry aged exactly kTTL is still
// served; an older one reads as absent but stays in the map until a new fetch replaces it.
Client::EntryPtr Client::GetEntry(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end() || clock_.Now() - it->second->fetched_at > kTTL) return nullptr;
  return it->second;
}

Client::ArenaEntryPtr Client::GetArenaEntry(const std::string& arena_id) const {
  std::shared_lock lock(mu_);
  auto it = arena_cache_.find(arena_id);
  if (it == arena_cache_.end()) return nullptr;
  const ArenaEntry& e = *it->second;
  // Found cards and misses age differently: a remembered "not found" lasts for kMissTTL, a card
  // for kTTL.
  if (clock_.Now() - e.fetched_at > (e.miss ? kMissTTL : kTTL)) return nullptr;
  return it->second;
}

base::Result<platform::HttpResponse> Client::Get(const base::Context& ctx,
                                                 const std::string& url) const {
  // The key is read for each request, so an attempt made after a key change uses the new one. The
  // timeout covers this one request, not the whole series of retries.
  return platform::GetJSON(*http_, ctx, url, key_->Get(), max_body_bytes_, kRequestTimeout, clock_);
}

base::Result<Client::EntryPtr> Client::FetchOnceWithRetry(const base::Context& ctx,
                                                          const std::string& set_code) const {
  // A bad base address or set code ends here, before any request is made or retried.
  auto url = EndpointURL(bff_url_, set_code);
  if (!url) return base::Fail(url.error());
  auto decode = [&](platform::HttpResponse& resp) -> platform::Attempt<EntryPtr> {
    auto v = ParseEnvelope(resp.body, "decode set-cards body");
    if (!v) return base::Fail(v.error());
    SetListEnvelope env;
    if (auto r = json::DecodeValue(*v, env); !r) {
      return base::Fail(base::Wrap(r.error(), "decode set-cards body"));
    }
    auto entry = std::make_shared<Entry>();
    entry->set_code = set_code;
    // Age runs from the moment the reply is decoded, so time spent on earlier attempts does not
    // shorten the entry's life.
    entry->fetched_at = clock_.Now();
    for (SetCardWire& w : env.data) {
      // Cards are looked up by id, so one without an id could not be found; several of them would
      // only overwrite each other under the empty key.
      if (w.arena_id.empty()) continue;
      std::string id = w.arena_id;
      // If an id occurs twice in the list, the later card wins.
      entry->cards.insert_or_assign(std::move(id), ToRec(std::move(w)));
    }
    return EntryPtr(std::move(entry));
  };
  auto attempt = [&]() -> platform::Attempt<EntryPtr> {
    return platform::AttemptFromStatus<EntryPtr>(Get(ctx, *url), decode);
  };
  return platform::Retry<EntryPtr>(
      ctx, platform::kCardDataRetry, clock_, attempt, [&](const base::Error& last) {
        return base::Wrapf(last, "identityclient: {} exhausted retries", *url);
      });
}

base::Result<Client::ArenaEntryPtr> Client::FetchArenaWithRetry(const base::Context& ctx,
                                                                const std::string& arena_id) const {
  auto url = ArenaEndpointURL(bff_url_, arena_id);
  if (!url) return base::Fail(url.error());
  // A 404 with the cloud's own "card not found" is an answer, remembered
  // for kMissTTL; any other 404 may be a proxy's and is tried again.
  auto not_found = [&](platform::HttpResponse& resp) -> platform::Attempt<ArenaEntryPtr> {
    // Marked retryable, unlike the decode errors below, which are returned as plain failures.
    if (!IsCardNotFoundBody(resp.body)) {
      return platform::Retryable(base::Error(UnexpectedNotFound(resp.body)));
    }
    // A miss is a successful result with its flag set. It therefore reaches the cache the same way
    // as a found card, and lookups during kMissTTL need no request.
    auto miss = std::make_shared<ArenaEntry>();
    miss->miss = true;
    miss->fetched_at = clock_.Now();
    return ArenaEntryPtr(std::move(miss));
  };
  auto decode = [&](platform::HttpResponse& resp) -> platform::Attempt<ArenaEntryPtr> {
    auto v = ParseEnvelope(resp.body, "decode card body");
    if (!v) return base::Fail(v.error());
    if (json::Node(*v).MemberFold("data").IsNull()) {
      return base::Fail(base::Wrap(base::Error("json: data is null"), "decode card body"));
    }
    CardEnvelope env;
    if (auto r = json::DecodeValue(*v, env); !r) {
      return base::Fail(base::Wrap(r.error(), "decode card body"));
    }
    auto entry = std::make_shared<ArenaEntry>();
    entry->identity = ToRec(std::move(env.data));
    entry->fetched_at = clock_.Now();
    return ArenaEntryPtr(std::move(entry));
  };
  auto attempt = [&]() -> platform::Attempt<ArenaEntryPtr> {
    return platform::AttemptFromStatus<ArenaEntryPtr>(Get(ctx, *url), decode, not_found);
  };
  return platform::Retry<ArenaEntryPtr>(
      ctx, platform::kCardDataRetry, clock_, attempt, [&](const base::Error& last) {
        return base::Wrapf(last, "identityclient: {} exhausted retries", *url);
      });
}

base::Result<Client::EntryPtr> Client::SharedSetFetch(const base::Context& ctx,
                                                      const std::string& set_code,
                                                      bool look_first) const {
  // Spellings that differ only in ASCII case, such as "ABC" and "abc", share one cache entry and
  // one fetch. The request itself uses the spelling the caller gave.
  const std::string key = base::LowerAscii(set_code);
  std::function<EntryPtr()> cached;
  // Left empty for a refetch; otherwise the stale entry that prompted it would be handed straight
  // back.
  if (look_first) cached = [this, key] { return GetEntry(key); };
  return platform::CachedFetch<EntryPtr>(
      ctx, sf_sets_, failures_, key, std::move(cached),
      [this, set_code](const base::Context& c) { return FetchOnceWithRetry(c, set_code); },
      [this, key](const EntryPtr& e) {
        std::unique_lock lock(mu_);
        cache_[key] = e;
      });
}

base::Result<Client::EntryPtr> Client::FetchFor(const base::Context& ctx,
                                                const std::string& set_code) const {
  // "." and ".." would climb out of the endpoint's path: refused like empty.
  if (platform::IsUnsafePathSegment(set_code)) {
    return base::Fail(base::Error("identityclient: setCode is required"));
  }
  auto r = SharedSetFetch(ctx, set_code, /*look_first=*/true);
  // Callers dereference the entry once the result is good, so a success holding null is turned
  // into an error here.
  if (r && !*r) return base::Fail(base::Error("identityclient: nil entry returned from fetch"));
  return r;
}

// Goes past the cache but still stores what it gets, so the fresh list serves later lookups too.
// The set code was already checked by FetchFor, and EndpointURL checks it again.
base::Result<Client::EntryPtr> Client::Refetch(const base::Context& ctx,
                                               const std::string& set_code) const {
  auto r = SharedSetFetch(ctx, set_code, /*look_first=*/false);
  if (r && !*r) return base::Fail(base::Error("identityclient: nil entry returned from refetch"));
  return r;
}

base::Result<Client::ArenaEntryPtr> Client::FetchArenaEntry(const base::Context& ctx,
                                                            const std::string& arena_id) const {
  if (platform::IsUnsafePathSegment(arena_id)) {
    return base::Fail(base::Error("identityclient: arenaID is required"));
  }
  // Works like the set fetch, with its own flight group and cache. The cache key is the plain
  // arena id; only the flight and failure key has the prefix.
  auto r = platform::CachedFetch<ArenaEntryPtr>(
      ctx, sf_arena_, failures_, ArenaSFKey(arena_id),
      [this, arena_id] { return GetArenaEntry(arena_id); },
      [this, arena_id](const base::Context& c) { return FetchArenaWithRetry(c, arena_id); },
      [this, arena_id](const ArenaEntryPtr& e) {
        std::unique_lock lock(mu_);
        arena_cache_[arena_id] = e;
      });
  if (r && !*r) {
    return base::Fail(base::Error("identityclient: nil entry returned from arena fetch"));
  }
  return r;
}

// Returns nullopt both for an unknown card and for a failed fetch; the log line is the only
// difference.
std::optional<draftalgo::CardIdentity> Client::CardIdentityByID(const base::Context& ctx,
                                                                const std::string& set_code,
                                                                const std::string& card_id) const {
  auto e = FetchFor(ctx, set_code);
  if (!e) {
    if (!CallerCancelled(ctx)) {
      base::Logf("[identityclient] fetchFor(setCode={}) failed: {}", set_code, e.error().message());
    }
    return std::nullopt;
  }
  if (auto it = (*e)->cards.find(card_id); it != (*e)->cards.end()) {
    return RecToIdentity(it->second);
  }
  // A list no older than kMissTTL is believed when it lacks the card. An older one may predate the
  // card, so it is fetched again. The new list carries a new time, so repeated lookups of an
  // unknown id cause at most one successful refetch per kMissTTL, not one each.
  if (clock_.Now() - (*e)->fetched_at <= kMissTTL) return std::nullopt;
  auto again = Refetch(ctx, set_code);
  if (!again) {
    if (!CallerCancelled(ctx)) {
      base::Logf("[identityclient] refetch(setCode={}) failed after miss: {}", set_code,
                 again.error().message());
    }
    return std::nullopt;
  }
  // The second look is the last: a card absent from the fresh list is reported as unknown, with no
  // further fetch.
  if (auto it = (*again)->cards.find(card_id); it != (*again)->cards.end()) {
    return RecToIdentity(it->second);
  }
  return std::nullopt;
}

// Keeps failure and miss apart, so a caller need not take an outage for a card that does not
// exist. In both cases the identity is empty, and the status has to be read first.
std::pair<draftalgo::CardIdentity, ArenaLookupResult> Client::CardIdentityByArenaID(
    const base::Context& ctx, const std::string& arena_id) const {
  auto e = FetchArenaEntry(ctx, arena_id);
  if (!e) {
    LogArenaFailure(ctx, arena_id, e.error());
    return {{}, ArenaLookupResult::ArenaLookupError};
  }
  if ((*e)->miss) return {{}, ArenaLookupResult::ArenaLookupMiss};
  return {RecToIdentity((*e)->identity), ArenaLookupResult::ArenaLookupFound};
}

std::pair<std::string, ArenaLookupResult> Client::OracleTextByArenaID(
    const base::Context& ctx, const std::string& arena_id) const {
  auto e = FetchArenaEntry(ctx, arena_id);
  if (!e) {
    LogArenaFailure(ctx, arena_id, e.error());
    return {{}, ArenaLookupResult::ArenaLookupError};
  }
  if ((*e)->miss) return {{}, ArenaLookupResult::ArenaLookupMiss};
  // Comes from the same cached entry as the identity, so asking for both normally costs one
  // request. The text can be empty even when the card was found.
  return {(*e)->identity.oracle_text, ArenaLookupResult::ArenaLookupFound};
}

}  // namespace qm::identityclient
