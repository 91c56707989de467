/*
 * Holds one replaceable mulligan window and a separate per-game store, each behind its own mutex.
 * A mulligan request fills the window through OpenForDeck, and ApplyDeck adds whatever deck facts
 * came with it; Refresh runs that same step later when the facts arrive late. ObserveGameState and
 * Close put the window back to an empty Hand, which also forgets the mulligan count. RetainedStore
 * does not touch the tracker: it keys its data by session and game number until Flush drops a
 * session.
 */
#include "services/daemon/internal/handstate/tracker.h"

namespace qm::handstate {
namespace {

using base::json::Node;

// Whether the line shows that the seat's mulligan is over.
bool MulliganOver(int64_t seat, const Node& line) {
  Node event = line["greToClientEvent"];
  if (!event.IsObject() || !event["greToClientMessages"].IsArray()) return false;
  for (const Node& m : event["greToClientMessages"].Objects()) {
    Node gs = m["gameStateMessage"];
    if (!gs.IsObject()) continue;
    Node info = gs["gameInfo"];
    if (info.IsObject()) {
      const std::string_view state = info["matchState"].Str();
      // One sign of the end is enough, and a line may carry several messages, so the scan goes on
      // until a message shows one.
      if (state == "MatchState_GameComplete" || state == "MatchState_MatchComplete" ||
          info["stage"].Str() == "GameStage_GameOver") {
        return true;
      }
    }
    Node turn = gs["turnInfo"];
    // The value has to be a JSON number: 1 ends the mulligan, 0 does not, and the text "1" is not
    // counted.
    if (turn.IsObject() && turn["turnNumber"].IsNumber() && turn["turnNumber"].Num() >= 1)
      return true;
    for (const Node& p : gs["players"].Objects()) {
      // An entry for the seat with no pending message also ends the mulligan, because an absent
      // type differs from the mulligan answer. Entries for other seats prove nothing.
      if (p["systemSeatNumber"].Int() == seat &&
          p["pendingMessageType"].Str() != "ClientMessageType_MulliganResp") {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

void Tracker::OpenForDeck(const mulligan::Decision* decision, const std::string& deck_id,
                          std::shared_ptr<const CardNames> names,
                          std::shared_ptr<const mulligan::DeckParams> params) {
  if (!decision) return;
  std::lock_guard lock(mu_);
  int64_t count = 0;
  if (decision->mulligan_count_known) {
    count = decision->mulligan_count;
  } else if (hand_.open) {
    // Has to be read before hand_ is replaced below: an open window at 0 gives 1, while a closed
    // one leaves the count at 0.
    count = hand_.mulligan_count + 1;  // a repeated request after a mulligan
  }
  hand_ = Hand{
      .open = true,
      .arena_ids = std::make_shared<const std::vector<int64_t>>(decision->opening_hand_arena_ids),
      .on_play = decision->on_play,
      .play_draw_known = decision->play_draw_known,
      .mulligan_count = count,
      .free_mulligans = decision->free_mulligan_count,
      .decision_seat_id = decision->decision_seat_id,
      .deck_id = deck_id,
  };
  ApplyDeck(std::move(names), std::move(params));
}

void Tracker::ApplyDeck(std::shared_ptr<const CardNames> names,
                        std::shared_ptr<const mulligan::DeckParams> params) {
  // Runs with mu_ already held by the caller; locking here would deadlock, as std::mutex is not
  // recursive. The caller must also have set arena_ids, which is dereferenced for the evaluation.
  hand_.names = std::move(names);
  hand_.lands = nullptr;
  hand_.cmcs = nullptr;
  hand_.evaluation = nullptr;
  // Depends on the parameters alone, so a format for which Evaluate gives null still counts as
  // resolved and is not tried again by Refresh.
  hand_.resolved = params != nullptr;
  if (!params) return;
  auto lands = std::make_shared<std::map<int64_t, bool>>();
  auto cmcs = std::make_shared<std::map<int64_t, int64_t>>();
  for (const mulligan::DeckCardParam& c : params->cards) {
    (*lands)[c.arena_id] = c.is_land;
    (*cmcs)[c.arena_id] = c.cmc;
  }
  hand_.lands = std::move(lands);
  hand_.cmcs = std::move(cmcs);
  hand_.evaluation = mulligan::Evaluate(*hand_.arena_ids, hand_.on_play, hand_.play_draw_known,
                                        hand_.mulligan_count, hand_.free_mulligans, *params);
}

std::pair<Hand, bool> Tracker::Refresh(const std::string& deck_id,
                                       std::shared_ptr<const CardNames> names,
                                       std::shared_ptr<const mulligan::DeckParams> params) {
  std::lock_guard lock(mu_);
  if (!hand_.open || deck_id.empty() || deck_id != hand_.deck_id || hand_.resolved) {
    return {hand_, false};
  }
  if (!params) {
    // Without parameters only a larger table is news: 1 name held and 2 offered goes on, 1 against
    // 1 stops. The window stays unresolved, so parameters can still follow.
    const size_t have = hand_.names ? hand_.names->size() : 0;
    const size_t offered = names ? names->size() : 0;
    if (offered <= have) return {hand_, false};
  }
  ApplyDeck(std::move(names), std::move(params));
  return {hand_, true};
}

void Tracker::ObserveGameState(const Node& line) {
  std::lock_guard lock(mu_);
  // The open test comes first, so lines seen outside a window are not scanned.
  if (hand_.open && MulliganOver(hand_.decision_seat_id, line)) hand_ = Hand{};
}

bool Tracker::Close() {
  std::lock_guard lock(mu_);
  const bool was_open = hand_.open;
  hand_ = Hand{};
  return was_open;
}

std::pair<Hand, bool> Tracker::Current() const {
  std::lock_guard lock(mu_);
  return {hand_, hand_.open};
}

void RetainedStore::Put(const std::string& session_id, int64_t game_number,
                        RetainedEvaluation entry) {
  std::lock_guard lock(mu_);
  entries_[{session_id, game_number}] = std::move(entry);
}

std::optional<RetainedEvaluation> RetainedStore::Get(const std::string& session_id,
                                                     int64_t game_number) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find({session_id, game_number});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void RetainedStore::PutDeckCards(const std::string& session_id, int64_t game_number,
                                 const std::vector<contract::DeckCard>& cards) {
  if (cards.empty()) return;
  // Copied before the lock is taken, which keeps the critical section down to one pointer
  // assignment.
  auto copy = std::make_shared<const std::vector<contract::DeckCard>>(cards);
  std::lock_guard lock(mu_);
  decks_[{session_id, game_number}] = std::move(copy);
}

std::shared_ptr<const std::vector<contract::DeckCard>> RetainedStore::DeckCards(
    const std::string& session_id, int64_t game_number) const {
  std::lock_guard lock(mu_);
  auto it = decks_.find({session_id, game_number});
  return it == decks_.end() ? nullptr : it->second;
}

void RetainedStore::Flush(const std::string& session_id) {
  std::lock_guard lock(mu_);
  // The outer first is the map key and the inner one its session id, so all games of the session
  // go, from both maps under one lock.
  std::erase_if(entries_, [&](const auto& kv) { return kv.first.first == session_id; });
  std::erase_if(decks_, [&](const auto& kv) { return kv.first.first == session_id; });
}

}  // namespace qm::handstate
