/*
 * Turns a deck list into the figures the mulligan maths needs and keeps the newest result for each
 * deck. ResolveDeck looks up each line, takes colours from rules text for lands and from the mana
 * cost for other cards, and withholds the parameters if a lookup fails. The store numbers each
 * resolution as it begins; Complete accepts a result only under the deck's current number, so a
 * slow, superseded run cannot overwrite a newer one. ResolveDeck never touches the store, so its
 * lookups run without the store's lock.
 */
#include "services/daemon/internal/mulligan/deck.h"

#include <re2/re2.h>

#include <cctype>

#include "pkg/base/json.h"
#include "pkg/base/text.h"

namespace qm::mulligan {
namespace {

constexpr std::string_view kColorOrder = "WUBRG";

// The group captures what stands between the braces, which may be nothing: "{W/U}" yields "W/U"
// and "{}" yields an empty string.
const RE2& ManaSymbolPattern() {
  static const RE2 pattern(R"(\{([^}]*)\})");
  return pattern;
}
// Built when the package starts, with the other fixed tables.
[[maybe_unused]] const RE2& kManaSymbolAtStart = ManaSymbolPattern();

// Walking the fixed order, not the input, sorts the letters and drops repeats: marks for G and W
// give "WG".
std::string InOrder(const bool (&marked)[5]) {
  std::string out;
  for (size_t i = 0; i < kColorOrder.size(); ++i) {
    if (marked[i]) out.push_back(kColorOrder[i]);
  }
  return out;
}

}  // namespace

namespace detail {

std::string ColorsFromManaCost(std::string_view cost) {
  bool marked[5] = {};
  re2::StringPiece input(cost.data(), cost.size());
  re2::StringPiece inside;
  // Each match moves input past the closing brace, so the loop ends when no symbol is left.
  // Letters outside braces are never examined.
  while (RE2::FindAndConsume(&input, ManaSymbolPattern(), &inside)) {
    for (char c : inside) {
      if (auto i = kColorOrder.find(c); i != std::string_view::npos) marked[i] = true;
    }
  }
  return InOrder(marked);
}

std::string ColorsFromOracleText(std::string_view text) {
  const std::string lower = base::LowerAscii(text);
  if (lower.find("of any color") != std::string::npos) return std::string(kColorOrder);
  bool marked[5] = {};
  for (size_t i = 0; i < kColorOrder.size(); ++i) {
    // The text was lowered, so the symbol must be too. Only a whole single-letter symbol matches:
    // "{g}" counts, "{w/u}" marks neither colour.
    const char symbol[] = {'{', static_cast<char>(std::tolower(kColorOrder[i])), '}', '\0'};
    marked[i] = lower.find(symbol) != std::string::npos;
  }
  return InOrder(marked);
}

}  // namespace detail

ResolvedDeck ResolveDeck(const base::Context& ctx, draftalgo::IdentityLookup& lookup,
                         const std::string& format, const std::vector<contract::DeckCard>& cards) {
  auto names = std::make_shared<CardNames>();
  auto params = std::make_shared<DeckParams>();
  params->format = format;
  bool complete = true;
  for (const contract::DeckCard& line : cards) {
    const std::string id = std::to_string(line.arena_id);
    auto [identity, found] = lookup.CardIdentityByArenaID(ctx, id);
    if (found != draftalgo::ArenaLookupFound) {
      complete = false;
      // A missing card adds nothing to the totals, but the loop goes on so that later names are
      // still collected.
      continue;
    }
    (*names)[line.arena_id] = identity.name;
    DeckCardParam card{.arena_id = line.arena_id, .quantity = line.quantity};
    card.is_land = identity.type_line.find("Land") != std::string::npos;
    if (card.is_land) {
      auto [text, text_found] = lookup.OracleTextByArenaID(ctx, id);
      if (text_found != draftalgo::ArenaLookupFound) {
        complete = false;
        // The land stays in the list with no colours; clearing complete already ensures these
        // parameters are not returned.
        text.clear();
      }
      card.colors = detail::ColorsFromOracleText(text);
    } else {
      card.colors = detail::ColorsFromManaCost(identity.mana_cost);
    }
    card.cmc = base::json::TruncateToInt64(identity.cmc);
    params->deck_size += card.quantity;
    if (card.is_land) params->land_count += card.quantity;
    params->cards.push_back(std::move(card));
  }
  ResolvedDeck out{.names = std::move(names), .params = nullptr};
  // Partial totals would look like a smaller deck, so they are dropped here.
  if (complete) out.params = std::move(params);
  return out;
}

std::pair<uint64_t, base::Context> DeckParamsStore::Begin(const base::Context& ctx,
                                                          const std::string& deck_id,
                                                          bool keep_names) {
  std::lock_guard lock(mu_);
  // The cancel function stays stored after a resolution completes, so a finished run's context is
  // ended here too.
  if (auto it = cancels_.find(deck_id); it != cancels_.end() && it->second) it->second();
  std::shared_ptr<const CardNames> kept;
  if (auto it = decks_.find(deck_id); it != decks_.end()) {
    // Taken before the erase, this shared pointer keeps the names alive.
    kept = it->second.names;
    decks_.erase(it);
  }
  // A new entry starts at zero, so the first resolution of a deck gets 1.
  const uint64_t seq = ++seq_[deck_id];
  if (keep_names && kept && !kept->empty()) decks_[deck_id] = ResolvedDeck{kept, nullptr};
  auto [derived, cancel] = base::WithCancel(ctx);
  cancels_[deck_id] = std::move(cancel);
  return {seq, std::move(derived)};
}

std::pair<uint64_t, base::Context> DeckParamsStore::BeginResolution(const base::Context& ctx,
                                                                    const std::string& deck_id) {
  return Begin(ctx, deck_id, false);
}

std::pair<uint64_t, base::Context> DeckParamsStore::RetryResolution(const base::Context& ctx,
                                                                    const std::string& deck_id) {
  return Begin(ctx, deck_id, true);
}

bool DeckParamsStore::Complete(const std::string& deck_id, uint64_t sequence,
                               ResolvedDeck resolved) {
  std::lock_guard lock(mu_);
  auto it = seq_.find(deck_id);
  const uint64_t current = it == seq_.end() ? 0 : it->second;
  if (sequence != current) return false;
  decks_[deck_id] = std::move(resolved);
  completed_[deck_id] = sequence;
  return true;
}

bool DeckParamsStore::Resolving(const std::string& deck_id, uint64_t sequence) const {
  std::lock_guard lock(mu_);
  auto it = seq_.find(deck_id);
  if (it == seq_.end() || it->second != sequence) return false;
  // Begin leaves the old completed number in place; it cannot equal the new sequence, so the new
  // run still counts as unfinished.
  auto done = completed_.find(deck_id);
  return done == completed_.end() || done->second != sequence;
}

std::optional<ResolvedDeck> DeckParamsStore::Peek(const std::string& deck_id) const {
  std::lock_guard lock(mu_);
  auto it = decks_.find(deck_id);
  if (it == decks_.end()) return std::nullopt;
  return it->second;
}

std::optional<ResolvedDeck> DeckParamsStore::ForWindowOpen(const std::string& deck_id) {
  std::lock_guard lock(mu_);
  auto it = decks_.find(deck_id);
  // Names without parameters count as incomplete as well, though they are still returned.
  if (it == decks_.end() || !it->second.params) ++incomplete_window_opens_;
  if (it == decks_.end()) return std::nullopt;
  return it->second;
}

int64_t DeckParamsStore::IncompleteWindowOpens() const {
  std::lock_guard lock(mu_);
  return incomplete_window_opens_;
}

}  // namespace qm::mulligan
