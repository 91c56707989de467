// The card lookups the advice engines read card data through, and
// do-nothing versions for a client that is not wired.
//
// The engines take lookups as arguments (a null pointer behaves as a lookup
// that knows no card) and never learn where the data comes from: the ratings
// client implements CardLookup, RatingsLookup, CardMetaLookup and
// RatingsStatusLookup; the identity client implements CardIdentityLookup and
// IdentityLookup (deck resolution's lookup by arena id).
//
// A card id is the decimal text of the card's arena id. A format is the
// draft format name of the session ("PickTwoDraft"), passed through as it
// stands. Every implementation must be safe for concurrent calls from
// several request tasks; records are returned by value, so callers never
// share them with the implementation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/draftalgo/card.h"

namespace qm::draftalgo {

class CardLookup {
 public:
  virtual ~CardLookup() = default;
  // The card's name; empty text when the card is not found.
  virtual std::string CardName(const std::string& card_id) const = 0;
};

class RatingsLookup {
 public:
  virtual ~RatingsLookup() = default;
  // The card's GIHWR in that draft format, a fraction between 0 and 1;
  // nullopt when the card has no rating.
  virtual std::optional<double> GIHWR(const std::string& card_id,
                                      const std::string& format) const = 0;
};

class CardMetaLookup {
 public:
  virtual ~CardMetaLookup() = default;
  // The card's draft metadata; nullopt when the card is not found.
  virtual std::optional<CardMeta> CardMetaByID(const std::string& card_id) const = 0;
};

class CardIdentityLookup {
 public:
  virtual ~CardIdentityLookup() = default;
  // What the card is; nullopt when it is not found. An implementation may
  // fetch: ctx carries the caller's deadline and cancellation.
  virtual std::optional<CardIdentity> CardIdentityByID(const base::Context& ctx,
                                                       const std::string& set_code,
                                                       const std::string& card_id) const = 0;
};

// Found, miss (the card is not in the catalogue) or error (it could not be
// looked up) of a single-card lookup by arena id.
enum class ArenaLookupResult { ArenaLookupFound, ArenaLookupMiss, ArenaLookupError };
using enum ArenaLookupResult;

// The card-identity lookup deck resolution asks. The arena id is passed as
// decimal text. Must be safe for concurrent calls: several decks resolve at
// once.
class IdentityLookup {
 public:
  virtual ~IdentityLookup() = default;
  virtual std::pair<CardIdentity, ArenaLookupResult> CardIdentityByArenaID(
      const base::Context& ctx, const std::string& arena_id) = 0;
  // The card's rules text.
  virtual std::pair<std::string, ArenaLookupResult> OracleTextByArenaID(
      const base::Context& ctx, const std::string& arena_id) = 0;
};

// The states RatingsStatus answers with.
inline constexpr std::string_view kRatingsOk = "ok";
inline constexpr std::string_view kRatingsStale = "stale";
inline constexpr std::string_view kRatingsPending = "pending";
inline constexpr std::string_view kRatingsUnavailable = "unavailable";

class RatingsStatusLookup {
 public:
  virtual ~RatingsStatusLookup() = default;
  // The state of the ratings of that set and format: one of kRatingsOk,
  // kRatingsStale, kRatingsPending, kRatingsUnavailable.
  virtual std::string RatingsStatus(const base::Context& ctx, const std::string& set_code,
                                    const std::string& format) const = 0;
};

// ---- Do-nothing lookups, for a client that is not wired --------------------

class NoCardLookup final : public CardLookup {
 public:
  std::string CardName(const std::string&) const override { return {}; }
};

class NoRatingsLookup final : public RatingsLookup {
 public:
  std::optional<double> GIHWR(const std::string&, const std::string&) const override {
    return std::nullopt;
  }
};

class NoCardMetaLookup final : public CardMetaLookup {
 public:
  std::optional<CardMeta> CardMetaByID(const std::string&) const override { return std::nullopt; }
};

class NoCardIdentityLookup final : public CardIdentityLookup {
 public:
  std::optional<CardIdentity> CardIdentityByID(const base::Context&, const std::string&,
                                               const std::string&) const override {
    return std::nullopt;
  }
};

class NoRatingsStatusLookup final : public RatingsStatusLookup {
 public:
  std::string RatingsStatus(const base::Context&, const std::string&,
                            const std::string&) const override {
    return std::string(kRatingsUnavailable);
  }
};

}  // namespace qm::draftalgo
