// The mulligan window and the deck source: which deck is in play (a named
// deck whose cards match the rules engine's deck, else the rules engine's
// own deck), its resolution on tasks of its own (only the newest one per
// deck is kept; asking again for the one running waits for it), and the
// opening hand's advice on the tray. Backlog games resolve nothing and log
// nothing of their decks: they are over, all but the one still open when the
// backlog ends, which is then advised as a live one.
#include <charconv>

#include "pkg/base/crypto.h"
#include "pkg/base/log.h"
#include "pkg/base/text.h"
#include "services/daemon/internal/daemon/entry_routing.h"
#include "services/daemon/internal/logreader/match_parsers.h"

namespace qm::daemon {

using logreader::LogEntry;

// Takes the rules engine's deck list as the deck in play. A course deck whose known cards differ
// is forgotten here, while one whose cards are not known yet is kept, since nothing disproves it.
// The id is built from the cards, so the same list seen again maps to the same entry.
void EntryRouter::ObserveConnectRespDeck(const base::Context& ctx, const LogEntry& entry) {
  auto deck = logreader::ParseConnectRespDeck(entry);
  if (!deck) return;
  const std::string key = detail::DeckContentKey(*deck);
  std::string gre_id = "gre:" + key;
  if (!course_deck_id_.empty()) {
    const auto* course_cards = KnownCards(course_deck_id_);
    if (course_cards && detail::DeckContentKeyAny(*course_cards) != key) course_deck_id_.clear();
  }
  // Counted before the move below empties the list.
  const size_t distinct = deck->size();
  // Both the id and its cards must be in place before GREDeckResolution, which reads them from
  // these members.
  gre_deck_id_ = gre_id;
  deck_cards_by_id_[gre_id] = std::move(*deck);
  GREDeckResolution(ctx);
  base::Logf("[daemon] cached deck from GRE ConnectResp: {} ({} distinct cards)", gre_id, distinct);
}

void EntryRouter::ObserveMatchRoomEvent(const base::Context& ctx, const LogEntry& entry) {
  if (auto room = logreader::ParseMatchRoomPlayers(entry)) RememberRoomPlayers(std::move(*room));
  auto event_id = logreader::ParseMatchRoomEventID(entry);
  // A repeated event id stops here. A new one may arrive before or after the connect response, so
  // both observers call GREDeckResolution: with no deck yet it does nothing, and with one it
  // resolves again if the format changed.
  if (!event_id || *event_id == match_event_id_) return;
  match_event_id_ = std::move(*event_id);
  GREDeckResolution(ctx);
}

void EntryRouter::RememberRoomPlayers(logreader::MatchRoomPlayers room) {
  auto [it, fresh] = room_players_.insert_or_assign(room.match_id, std::move(room.players));
  // A match seen before gets its new players but keeps its place in the queue, so each match id is
  // queued once and the oldest is the one dropped.
  if (!fresh) return;
  room_players_order_.push_back(it->first);
  if (room_players_order_.size() > kRoomPlayersKept) {
    room_players_.erase(room_players_order_.front());
    room_players_order_.pop_front();
  }
}

// Resolves the rules engine's deck with the format of the match's event, or with an empty format
// when the event is missing or unknown.
void EntryRouter::GREDeckResolution(const base::Context& ctx) {
  if (gre_deck_id_.empty()) return;
  const bool held = d_.deck_params->Peek(gre_deck_id_).has_value();
  std::string format;
  if (!match_event_id_.empty()) {
    if (auto known = mulligan::FormatForEvent(match_event_id_)) {
      format = std::move(*known);
    } else if (!backlog_entry_) {
      LogAbstain(gre_deck_id_);
    }
  }
  auto recorded = gre_deck_format_.find(gre_deck_id_);
  // The recorded format alone is not enough: a backlog entry records it below without resolving
  // anything, and the deck must still be resolved once the game is live. Hence the store must hold
  // the deck too.
  if (held && recorded != gre_deck_format_.end() && recorded->second == format) return;
  gre_deck_format_[gre_deck_id_] = format;
  const auto* cards = KnownCards(gre_deck_id_);
  SpawnDeckResolution(ctx, gre_deck_id_, format, false,
                      cards ? *cards : std::vector<contract::DeckCard>{});
}

// Returns null for an unknown deck and for an empty list alike, so callers need one check. The
// pointer leads into the map and must not be kept across a change to that entry.
const std::vector<contract::DeckCard>* EntryRouter::KnownCards(const std::string& deck_id) const {
  auto it = deck_cards_by_id_.find(deck_id);
  if (it == deck_cards_by_id_.end() || it->second.empty()) return nullptr;
  return &it->second;
}

// Without a rules engine deck, the last named deck goes before the course deck. With one, a named
// deck is used only if its cards match, tried in the same order; a named deck with unknown cards
// cannot match.
std::string EntryRouter::MulliganDeckID() const {
  if (gre_deck_id_.empty()) return !last_deck_id_.empty() ? last_deck_id_ : course_deck_id_;
  const auto* gre_cards = KnownCards(gre_deck_id_);
  const std::string key =
      detail::DeckContentKey(gre_cards ? *gre_cards : std::vector<contract::DeckCard>{});
  for (const std::string* named : {&last_deck_id_, &course_deck_id_}) {
    if (named->empty()) continue;
    const auto* cards = KnownCards(*named);
    if (cards && detail::DeckContentKeyAny(*cards) == key) return *named;
  }
  return gre_deck_id_;
}

void EntryRouter::SpawnDeckResolution(const base::Context& ctx, const std::string& deck_id,
                                      const std::string& format, bool retry,
                                      std::vector<contract::DeckCard> cards) {
  // Read once up front: the cards are moved into the task later, and their key is needed both for
  // the comparison and for the record.
  const bool resolve = !cards.empty() && d_.resolve_decks && !backlog_entry_;
  std::string cards_key = resolve ? detail::DeckContentKey(cards) : std::string();
  if (resolve) {
    auto running = started_resolutions_.find(deck_id);
    // Joining needs the same format, the same cards and a run the store still counts as resolving.
    // A deck saved as Standard and then as Historic therefore starts anew. Returning before a new
    // sequence number is drawn leaves the running one the newest.
    if (running != started_resolutions_.end() && running->second.format == format &&
        running->second.cards_key == cards_key &&
        d_.deck_params->Resolving(deck_id, running->second.seq)) {
      return;  // its result refreshes the open window
    }
  }
  // A number is drawn even when no task follows. The task hands its number back to Complete, which
  // decides whether the result still counts.
  auto [seq, resolve_ctx] = retry ? d_.deck_params->RetryResolution(ctx, deck_id)
                                  : d_.deck_params->BeginResolution(ctx, deck_id);
  if (!resolve) return;
  started_resolutions_[deck_id] = {seq, format, std::move(cards_key)};
  // The task owns copies of its inputs and reads none of the router's deck maps, which later
  // entries may change meanwhile. It does capture this, so the router must outlive it.
  d_.start_task("deck-params-resolution", "[daemon] panic in deck params resolution: {}",
                [this, deck_id, format, seq, resolve_ctx, cards = std::move(cards)] {
                  mulligan::ResolvedDeck resolved =
                      mulligan::ResolveDeck(resolve_ctx, *d_.identity, format, cards);
                  // An outdated result is refused here and never reaches the open hand.
                  if (d_.deck_params->Complete(deck_id, seq, resolved)) {
                    RefreshOpenHand(deck_id, resolved.names, resolved.params);
                  }
                });
}

std::optional<int64_t> EntryRouter::CurrentGameNumber() const {
  auto game = d_.gre->CurrentGameNumber(d_.session_id);
  if (!game) return std::nullopt;
  int64_t n = 0;
  const char* end = game->data() + game->size();
  auto [ptr, ec] = std::from_chars(game->data(), end, n);
  // The whole text must be a number that fits: "1" gives 1, while "1a", an empty text or an
  // overflow gives no game number, and callers then retain nothing.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

void EntryRouter::ShowHand(const handstate::Hand& hand) const {
  // The evaluation may be null; the tray is still told that a hand is up without advice.
  if (d_.show_mulligan_recommendation) d_.show_mulligan_recommendation(hand.evaluation);
}

void EntryRouter::ClearHand() const {
  if (d_.clear_mulligan_recommendation) d_.clear_mulligan_recommendation();
}

// Opens the window with whatever the store has, shows it at once, and leaves missing parameters to
// a resolution that later comes back through RefreshOpenHand.
void EntryRouter::HandleMulliganDecision(const base::Context& ctx,
                                         const mulligan::Decision& decision) {
  const std::string deck_id = MulliganDeckID();
  std::shared_ptr<const mulligan::CardNames> names;
  std::shared_ptr<const mulligan::DeckParams> params;
  if (auto stored = d_.deck_params->ForWindowOpen(deck_id)) {
    names = stored->names;
    params = stored->params;
  }
  d_.hand->OpenForDeck(&decision, deck_id, names, params);
  bool has_params = params != nullptr;
  if (!has_params) {
    // A resolution may have finished since the store was asked.
    if (auto again = d_.deck_params->Peek(deck_id)) {
      if (again->params) {
        d_.hand->Refresh(deck_id, again->names, again->params);
        // Names without parameters are still worth having, but only if they add to those already
        // given to the hand.
        has_params = true;
      } else if (again->names && (!names || again->names->size() > names->size())) {
        d_.hand->Refresh(deck_id, again->names, nullptr);
      }
    }
  }
  auto [hand, open] = d_.hand->Current();
  if (auto game = CurrentGameNumber()) {
    if (open && hand.evaluation) {
      d_.retained->Put(d_.session_id, *game, {hand.evaluation, hand.names});
    }
    // Kept even without an evaluation, which RefreshOpenHand can add for the same game later.
    if (const auto* cards = KnownCards(deck_id))
      d_.retained->PutDeckCards(d_.session_id, *game, *cards);
  }
  if (open) ShowHand(hand);
  if (has_params || backlog_entry_) return;
  LogIncompleteWindow(deck_id);
  if (deck_id.empty()) return;
  if (const auto* cards = KnownCards(deck_id)) {
    // If a resolution with this format and these cards is already running, this joins it instead
    // of restarting it.
    SpawnDeckResolution(ctx, deck_id, WindowDeckFormat(deck_id), true, *cards);
  }
}

void EntryRouter::AdviseOpenGame(const base::Context& ctx) {
  // Must come first: GREDeckResolution and SpawnDeckResolution read this flag and would otherwise
  // still resolve nothing.
  backlog_entry_ = false;
  if (!d_.resolve_decks) return;
  auto [hand, open] = d_.hand->Current();
  if (!open) {
    // No hand to advise, but a game still in play can bring another, so its deck is made ready
    // now.
    if (!gre_deck_id_.empty() && !d_.gre->CurrentGameOver(d_.session_id)) GREDeckResolution(ctx);
    return;
  }
  if (hand.resolved) return;
  const std::string& deck_id = hand.deck_id;
  if (auto stored = d_.deck_params->Peek(deck_id); stored && stored->params) {
    RefreshOpenHand(deck_id, stored->names, stored->params);  // resolved live before a resync
    return;
  }
  const auto* cards = deck_id.empty() ? nullptr : KnownCards(deck_id);
  if (!cards) return LogIncompleteWindow(deck_id);
  std::string format = WindowDeckFormat(deck_id);
  // An empty format does not stop the resolution: it still finds the card names for the hand,
  // though no evaluation.
  if (format.empty()) LogAbstain(deck_id);
  SpawnDeckResolution(ctx, deck_id, format, true, *cards);
}

void EntryRouter::LogIncompleteWindow(const std::string& deck_id) const {
  base::Logf("[daemon] mulligan window opened with incomplete deck params (deckID={}, total={})",
             deck_id, d_.deck_params->IncompleteWindowOpens());
}

void EntryRouter::LogAbstain(const std::string& deck_id) const {
  base::Logf(
      "[daemon] mulligan evaluation abstains for deck {}: no format for eventId {} "
      "(quivermoss#7689)",
      base::CutForLog(deck_id), base::QuoteForLog(match_event_id_));
}

// The match's event decides first, then a format recorded for a rules engine deck, then the one
// from a deck update. A course deck without a format of its own, played in the event "Ladder",
// thus gets "Constructed". Empty means none is known.
std::string EntryRouter::WindowDeckFormat(const std::string& deck_id) const {
  if (!match_event_id_.empty()) {
    if (auto format = mulligan::FormatForEvent(match_event_id_)) return *format;
  }
  if (auto it = gre_deck_format_.find(deck_id);
      it != gre_deck_format_.end() && !it->second.empty()) {
    return it->second;
  }
  auto it = deck_format_by_id_.find(deck_id);
  return it == deck_format_by_id_.end() ? std::string() : it->second;
}

void EntryRouter::RefreshOpenHand(const std::string& deck_id,
                                  std::shared_ptr<const mulligan::CardNames> names,
                                  std::shared_ptr<const mulligan::DeckParams> params) {
  auto [hand, applied] = d_.hand->Refresh(deck_id, std::move(names), std::move(params));
  // Not applied means the hand no longer waits for this deck, for example because the window
  // closed; the tray and the retained record stay as they are.
  if (!applied) return;
  if (hand.evaluation) {
    if (auto game = CurrentGameNumber()) {
      d_.retained->Put(d_.session_id, *game, {hand.evaluation, hand.names});
    }
  }
  ShowHand(hand);
  // The refreshed hand may already be closed. Clearing has to follow showing, or its advice would
  // stay on the tray.
  if (!hand.open) ClearHand();
}

void EntryRouter::ObserveMulliganClose(const base::json::Node& line) {
  // Checked before and after the game state, so the tray is cleared once, on the change from open
  // to closed.
  const bool was_open = d_.hand->Current().second;
  if (!was_open) return;
  d_.hand->ObserveGameState(line);
  if (!d_.hand->Current().second) ClearHand();
}

bool EntryRouter::CloseMulliganWindow() {
  // Close reports whether a window was open, so a second match result makes no tray call.
  if (!d_.hand->Close()) return false;
  ClearHand();
  return true;
}

bool EntryRouter::MulliganWindowOpen() const { return d_.hand->Current().second; }

void EntryRouter::ReapStaleMulliganWindow() {
  if (!d_.hand->Current().second) return;
  const GameProcessAnswer answer = d_.game_process_probe();
  // Only a definite "not running" closes the window; a probe without an answer leaves it alone.
  if (!answer.known || answer.running) return;
  // Taken after the probe, so entries do not wait for it. An entry may close the window in
  // between; CloseMulliganWindow then returns false and nothing is logged.
  std::lock_guard lock(*d_.entry_mu);
  if (CloseMulliganWindow()) {
    base::Log("[daemon] mulligan window closed: MTGA is not running (quivermoss#6464)");
  }
}

namespace detail {

// Depends on order and on split entries: 101 four times and 205 seventeen times hashes
// "101:4,205:17,". The separators keep id 1 with quantity 23 apart from id 12 with quantity 3. The
// "gre:" ids are built from this key, so changing the text changes them.
std::string DeckContentKey(const std::vector<contract::DeckCard>& cards) {
  std::string text;
  for (const contract::DeckCard& card : cards) {
    text += std::to_string(card.arena_id);
    text += ':';
    text += std::to_string(card.quantity);
    text += ',';
  }
  return base::Sha256Hex(text).substr(0, 16);
}

// For lists in any order: the map adds up split entries and sorts by id, so 205 x10, 101 x4, 205
// x7 becomes 101 x4, 205 x17. It equals a plain DeckContentKey only when that list is itself
// merged and ascending by id.
std::string DeckContentKeyAny(const std::vector<contract::DeckCard>& cards) {
  std::map<int64_t, int64_t> merged;
  for (const contract::DeckCard& card : cards) merged[card.arena_id] += card.quantity;
  std::vector<contract::DeckCard> sorted;
  sorted.reserve(merged.size());
  for (const auto& [id, quantity] : merged) sorted.push_back({id, quantity});
  return DeckContentKey(sorted);
}

}  // namespace detail

}  // namespace qm::daemon
