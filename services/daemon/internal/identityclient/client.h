// Client: what cards are, from the cloud API: a set's card list (kept 7
// days) and single cards by arena id (kept 7 days, a card the cloud says does
// not exist for 1 hour).
//
// Fetches are coalesced per key and run on a task of their own, so a caller
// whose deadline ends is free at once while the fetch goes on and fills the
// cache. Lookups never report errors: each failure is logged and answered as
// not found or ArenaLookupError, except a lookup whose caller cancelled it
// (nobody needs the answer any more), which is answered so silently; it
// starts no fetch and is not remembered as a failure. A failed fetch is remembered for
// kFailureMemory so that the many lookups of one deck answer at once while
// the cloud is down.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/draftalgo/lookups.h"
#include "pkg/platform/api_key.h"
#include "pkg/platform/coalesce.h"
#include "pkg/platform/failure_memory.h"
#include "pkg/platform/http_client.h"

namespace qm::identityclient {

inline constexpr base::Duration kTTL = std::chrono::hours(24 * 7);
inline constexpr base::Duration kMissTTL = std::chrono::hours(1);
// Time limit of one request, body included.
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(10);
// How long a failed fetch answers for its key without a new request.
inline constexpr base::Duration kFailureMemory = std::chrono::seconds(30);
inline constexpr size_t kMaxBodyBytes = 8u << 20;

// Found, miss or error of a single-card lookup: deck resolution's own answer.
using draftalgo::ArenaLookupResult;
using enum draftalgo::ArenaLookupResult;

struct Options {
  base::Clock* clock = &base::RealClock();
  // Nullptr: a client of its own from platform::NewHttpClient.
  std::shared_ptr<platform::HttpClient> http{};
  size_t max_body_bytes = kMaxBodyBytes;
};

class Client final : public draftalgo::CardIdentityLookup, public draftalgo::IdentityLookup {
 public:
  // No request is made. key: the shared API key holder, read afresh for
  // every request (nullptr: no key).
  Client(std::string bff_url, std::shared_ptr<platform::ApiKey> key, Options options = {});

  std::optional<draftalgo::CardIdentity> CardIdentityByID(
      const base::Context& ctx, const std::string& set_code,
      const std::string& card_id) const override;
  std::pair<draftalgo::CardIdentity, ArenaLookupResult> CardIdentityByArenaID(
      const base::Context& ctx, const std::string& arena_id) const;
  std::pair<std::string, ArenaLookupResult> OracleTextByArenaID(const base::Context& ctx,
                                                                const std::string& arena_id) const;
  // Deck resolution's lookup: the same answers.
  std::pair<draftalgo::CardIdentity, ArenaLookupResult> CardIdentityByArenaID(
      const base::Context& ctx, const std::string& arena_id) override {
    return std::as_const(*this).CardIdentityByArenaID(ctx, arena_id);
  }
  std::pair<std::string, ArenaLookupResult> OracleTextByArenaID(
      const base::Context& ctx, const std::string& arena_id) override {
    return std::as_const(*this).OracleTextByArenaID(ctx, arena_id);
  }

  struct CardIdentityRec {
    std::string name;
    std::string image_url;
    std::string mana_cost;
    double cmc = 0;
    std::string type_line;
    std::string oracle_text;
  };
  struct Entry {
    std::string set_code;  // as passed to the fetch that made it
    std::unordered_map<std::string, CardIdentityRec> cards;
    base::TimePoint fetched_at;
  };
  struct ArenaEntry {
    CardIdentityRec identity;
    bool miss = false;
    base::TimePoint fetched_at;
  };
  using EntryPtr = std::shared_ptr<const Entry>;
  using ArenaEntryPtr = std::shared_ptr<const ArenaEntry>;

 private:
  base::Result<EntryPtr> FetchFor(const base::Context& ctx, const std::string& set_code) const;
  base::Result<EntryPtr> Refetch(const base::Context& ctx, const std::string& set_code) const;
  // The set's entry through the cache (unless look_first is false), the
  // failure memory and one shared fetch.
  base::Result<EntryPtr> SharedSetFetch(const base::Context& ctx, const std::string& set_code,
                                        bool look_first) const;
  base::Result<ArenaEntryPtr> FetchArenaEntry(const base::Context& ctx,
                                              const std::string& arena_id) const;
  base::Result<EntryPtr> FetchOnceWithRetry(const base::Context& ctx,
                                            const std::string& set_code) const;
  base::Result<ArenaEntryPtr> FetchArenaWithRetry(const base::Context& ctx,
                                                  const std::string& arena_id) const;
  base::Result<platform::HttpResponse> Get(const base::Context& ctx, const std::string& url) const;
  EntryPtr GetEntry(const std::string& key) const;
  ArenaEntryPtr GetArenaEntry(const std::string& arena_id) const;

  const std::string bff_url_;
  base::Clock& clock_;
  const std::shared_ptr<platform::HttpClient> http_;
  const size_t max_body_bytes_;
  const std::shared_ptr<platform::ApiKey> key_;

  mutable std::shared_mutex mu_;                             // guards cache_ and arena_cache_
  mutable std::unordered_map<std::string, EntryPtr> cache_;  // by lower-case set code
  mutable std::unordered_map<std::string, ArenaEntryPtr> arena_cache_;  // by arena id as passed
  mutable platform::FailureMemory failures_{kFailureMemory, clock_};    // by coalescing key

  // Last: their destructors end and join the fetches that use the members above.
  mutable platform::TaskGroup<std::string, EntryPtr> sf_sets_;
  mutable platform::TaskGroup<std::string, ArenaEntryPtr> sf_arena_;
};

// The set list URL and the single-card URL; fail without a base URL or for
// a value that would name another path ("", ".", "..").
base::Result<std::string> EndpointURL(std::string_view bff_url, std::string_view set_code);
base::Result<std::string> ArenaEndpointURL(std::string_view bff_url, std::string_view arena_id);

// body cut after its first 200 bytes, marked when it was longer.
std::string TruncateForLog(std::string_view body);

}  // namespace qm::identityclient
