// Deck resolution: a deck list of arena ids and quantities becomes the deck
// as the mulligan maths sees it (size, lands, per-card colours and mana
// value), by asking a card-identity lookup for every card; and the store
// that keeps the latest resolution of each deck.
//
//   auto [seq, ctx] = store.BeginResolution(parent, deck_id);
//   // in a task of its own:
//   ResolvedDeck r = ResolveDeck(ctx, lookup, format, cards);
//   if (store.Complete(deck_id, seq, r)) { /* refresh the open window */ }
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/draftalgo/card.h"
#include "pkg/draftalgo/lookups.h"
#include "services/contract/payloads.h"

namespace qm::mulligan {

// One resolved deck line.
struct DeckCardParam {
  int64_t arena_id = 0;
  int64_t quantity = 0;  // copies, from the deck list
  bool is_land = false;  // the type line contains "Land"
  std::string colors{};  // letters in WUBRG order, each at most once; empty: colourless
  int64_t cmc = 0;       // mana value, fraction dropped

  bool operator==(const DeckCardParam&) const = default;
};

// The deck as the mulligan maths sees it.
struct DeckParams {
  std::string format{};                // as the caller passed it
  int64_t deck_size = 0;               // sum of quantity
  int64_t land_count = 0;              // sum of quantity over lands
  std::vector<DeckCardParam> cards{};  // in deck-list order

  bool operator==(const DeckParams&) const = default;
};

// Card names by arena id.
using CardNames = std::map<int64_t, std::string>;

// One deck's resolution. Both parts are immutable once made and shared by
// every reader; a null params means the resolution was incomplete or is
// still running, a null names means no names are known.
struct ResolvedDeck {
  std::shared_ptr<const CardNames> names;
  std::shared_ptr<const DeckParams> params;
};

// Resolves every deck line, one lookup at a time. Never fails: when any card
// (or a land's rules text) could not be found, params is null while the names
// found are still returned. ctx only goes to the lookups; a cancelled
// resolution still asks for every card.
ResolvedDeck ResolveDeck(const base::Context& ctx, draftalgo::IdentityLookup& lookup,
                         const std::string& format, const std::vector<contract::DeckCard>& cards);

namespace detail {
// Colour letters in WUBRG order from the upper-case W/U/B/R/G inside the
// cost's brace symbols ("{2}{W/U}{G}" gives "WUG").
std::string ColorsFromManaCost(std::string_view cost);
// "WUBRG" when the text says "of any color"; otherwise every letter whose
// mana symbol ("{g}", any case) the text holds.
std::string ColorsFromOracleText(std::string_view text);
}  // namespace detail

// The latest resolution of each deck, one per service. A sequence number per
// deck lets only the latest resolution begun store its result. Safe for
// concurrent use: one lock over everything.
class DeckParamsStore {
 public:
  // Starts a new resolution of the deck: ends the previous one's context,
  // forgets the stored result and returns the new sequence number with a
  // context derived from ctx for the resolution to use.
  std::pair<uint64_t, base::Context> BeginResolution(const base::Context& ctx,
                                                     const std::string& deck_id);
  // As BeginResolution, but names already known stay visible (with no
  // parameters) while the new resolution runs.
  std::pair<uint64_t, base::Context> RetryResolution(const base::Context& ctx,
                                                     const std::string& deck_id);
  // Stores the result when sequence is still the deck's latest; false (and
  // nothing stored) when a newer resolution has begun since.
  bool Complete(const std::string& deck_id, uint64_t sequence, ResolvedDeck resolved);
  // Whether the resolution begun with sequence is still the deck's latest
  // and has not completed: a caller wanting the same resolution can wait for
  // its result instead of starting another.
  bool Resolving(const std::string& deck_id, uint64_t sequence) const;
  // What is stored for the deck, or nullopt.
  std::optional<ResolvedDeck> Peek(const std::string& deck_id) const;
  // As Peek, and counts the mulligan window opening as incomplete when
  // nothing is stored or the parameters are absent.
  std::optional<ResolvedDeck> ForWindowOpen(const std::string& deck_id);
  int64_t IncompleteWindowOpens() const;

 private:
  std::pair<uint64_t, base::Context> Begin(const base::Context& ctx, const std::string& deck_id,
                                           bool keep_names);

  mutable std::mutex mu_;
  std::map<std::string, uint64_t> seq_;
  std::map<std::string, uint64_t> completed_;  // the sequence whose result is stored
  std::map<std::string, ResolvedDeck> decks_;
  std::map<std::string, base::CancelFunc> cancels_;
  int64_t incomplete_window_opens_ = 0;
};

// An empty store.
inline std::unique_ptr<DeckParamsStore> NewDeckParamsStore() {
  return std::make_unique<DeckParamsStore>();
}

}  // namespace qm::mulligan
