// Client: the draft ratings of one set and format from the cloud API, kept
// for 24 hours and read by the advice engines through the card lookups.
//
// Every fetch runs in the task of the caller that needs it, coalesced per
// set and format (the first caller's context runs it). Lookups never report
// errors: a failed fetch answers "unavailable", (0, false) or nothing found.
// A failed fetch is remembered for kFailureMemory so that the many lookups of
// one pack answer at once while the cloud is down instead of each running
// the whole retry schedule.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/draftalgo/grading/grading.h"
#include "pkg/draftalgo/lookups.h"
#include "pkg/platform/api_key.h"
#include "pkg/platform/coalesce.h"
#include "pkg/platform/failure_memory.h"
#include "pkg/platform/http_client.h"

namespace qm::ratingsclient {

inline constexpr base::Duration kTTL = std::chrono::hours(24);
// Time limit of one request, body included.
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(10);
// How long a failed fetch answers for its key without a new request.
inline constexpr base::Duration kFailureMemory = std::chrono::seconds(30);
// Largest ratings body read; a longer one fails the fetch.
inline constexpr size_t kMaxBodyBytes = 4u << 20;

struct Options {
  base::Clock* clock = &base::RealClock();
  // Nullptr: a client of its own from platform::NewHttpClient.
  std::shared_ptr<platform::HttpClient> http{};
  size_t max_body_bytes = kMaxBodyBytes;
};

class Client final : public draftalgo::CardLookup,
                     public draftalgo::RatingsLookup,
                     public draftalgo::CardMetaLookup,
                     public draftalgo::RatingsStatusLookup {
 public:
  // No request is made. key: the shared API key holder, read afresh for
  // every request (nullptr: no key).
  Client(std::string bff_url, std::shared_ptr<platform::ApiKey> key, Options options = {});

  std::optional<double> GIHWR(const std::string& card_id, const std::string& format) const override;
  std::string CardName(const std::string& card_id) const override;
  std::optional<draftalgo::CardMeta> CardMetaByID(const std::string& card_id) const override;
  std::string RatingsStatus(const base::Context& ctx, const std::string& set_code,
                            const std::string& format) const override;
  // Every card of the fresh cached entry that has a raw rating, by GIHWR and
  // then games in hand (absent as 0), ascending. Never fetches.
  std::vector<draftalgo::grading::GradeSample> SetGIHWRs(const std::string& set_code,
                                                         const std::string& format) const;

  struct CardRec {
    std::string name;
    double gihwr = 0;
    bool has_gihwr = false;
    double raw_gihwr = 0;
    bool has_raw_gihwr = false;
    std::string color;  // a JSON list of colour letters, as text
    std::string rarity;
    double alsa = 0;
    double ata = 0;
    std::optional<int64_t> gih_count;
    std::string fallback_grade;
    std::string fallback_tier;
    bool tombstoned = false;
    std::string mana_cost;
    double cmc = 0;
    std::optional<std::vector<std::string>> produces_colors;
    bool is_land = false;
  };

  struct Entry {
    std::string set;     // as passed to the fetch that made it
    std::string format;  // likewise
    std::unordered_map<std::string, CardRec> cards;
    base::TimePoint fetched_at;
    bool degraded = false;
    int64_t age_hours = 0;
  };
  using EntryPtr = std::shared_ptr<const Entry>;

 private:
  base::Result<EntryPtr> FetchFor(const base::Context& ctx, const std::string& set,
                                  const std::string& format) const;
  base::Result<EntryPtr> FetchWithRetry(const base::Context& ctx, const std::string& set,
                                        const std::string& format) const;
  EntryPtr GetEntry(const std::string& key) const;
  void StoreEntry(const std::string& key, EntryPtr entry) const;
  void TouchMRU(const std::string& key) const;
  std::string MRUByFormat(const std::string& format) const;
  const CardRec* MRUCard(const std::string& card_id, EntryPtr& hold) const;

  const std::string bff_url_;
  base::Clock& clock_;
  const std::shared_ptr<platform::HttpClient> http_;
  const size_t max_body_bytes_;
  const std::shared_ptr<platform::ApiKey> key_;
  mutable platform::CallerGroup<std::string, EntryPtr> sf_;

  mutable std::shared_mutex mu_;  // guards cache_ and mru_key_
  mutable std::unordered_map<std::string, EntryPtr> cache_;
  mutable platform::FailureMemory failures_{kFailureMemory, clock_};
  mutable std::string mru_key_;
};

// The request URL of a set and format; fails without a base URL, or for a
// set code or format that would name another path ("", ".", "..").
base::Result<std::string> EndpointURL(std::string_view bff_url, std::string_view set,
                                      std::string_view format);

// A card's colour letters from a text holding a JSON list of them; empty
// when the text is empty, not such a list, or null.
std::vector<std::string> ParseColorsJSON(std::string_view color);

// Trimmed, upper-cased, only W U B R G, first occurrence kept, input order.
std::vector<std::string> NormalizeProducesColors(const std::vector<std::string>& in);

}  // namespace qm::ratingsclient
