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
      if (state == "MatchState_GameComplete" || state == "MatchState_MatchComplete" ||
          info["stage"].Str() == "GameStage_GameOver") {
        return true;
      }
    }
    Node turn = gs["turnInfo"];
    if (turn.IsObject() && turn["turnNumber"].IsNumber() && turn["turnNumber"].Num() >= 1)
      return true;
    for (const Node& p : gs["players"].Objects()) {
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
  if (decision->MulliganCountKnown) {
    count = decision->MulliganCount;
  } else if (hand_.Open) {
    count = hand_.MulliganCount + 1;  // a repeated request after a mulligan
  }
  hand_ = Hand{
      .Open = true,
      .ArenaIDs = std::make_shared<const std::vector<int64_t>>(decision->OpeningHandArenaIDs),
      .OnPlay = decision->OnPlay,
      .PlayDrawKnown = decision->PlayDrawKnown,
      .MulliganCount = count,
      .FreeMulligans = decision->FreeMulliganCount,
      .decision_seat_id = decision->DecisionSeatID,
      .deck_id = deck_id,
  };
  ApplyDeck(std::move(names), std::move(params));
}

void Tracker::ApplyDeck(std::shared_ptr<const CardNames> names,
                        std::shared_ptr<const mulligan::DeckParams> params) {
  hand_.Names = std::move(names);
  hand_.Lands = nullptr;
  hand_.CMCs = nullptr;
  hand_.Evaluation = nullptr;
  hand_.resolved = params != nullptr;
  if (!params) return;
  auto lands = std::make_shared<std::map<int64_t, bool>>();
  auto cmcs = std::make_shared<std::map<int64_t, int64_t>>();
  for (const mulligan::DeckCardParam& c : params->Cards) {
    (*lands)[c.ArenaID] = c.IsLand;
    (*cmcs)[c.ArenaID] = c.CMC;
  }
  hand_.Lands = std::move(lands);
  hand_.CMCs = std::move(cmcs);
  hand_.Evaluation = mulligan::Evaluate(*hand_.ArenaIDs, hand_.OnPlay, hand_.PlayDrawKnown,
                                        hand_.MulliganCount, hand_.FreeMulligans, *params);
}

std::pair<Hand, bool> Tracker::Refresh(const std::string& deck_id,
                                       std::shared_ptr<const CardNames> names,
                                       std::shared_ptr<const mulligan::DeckParams> params) {
  std::lock_guard lock(mu_);
  if (!hand_.Open || deck_id.empty() || deck_id != hand_.deck_id || hand_.resolved) {
    return {hand_, false};
  }
  if (!params) {
    const size_t have = hand_.Names ? hand_.Names->size() : 0;
    const size_t offered = names ? names->size() : 0;
    if (offered <= have) return {hand_, false};
  }
  ApplyDeck(std::move(names), std::move(params));
  return {hand_, true};
}

void Tracker::ObserveGameState(const Node& line) {
  std::lock_guard lock(mu_);
  if (hand_.Open && MulliganOver(hand_.decision_seat_id, line)) hand_ = Hand{};
}

bool Tracker::Close() {
  std::lock_guard lock(mu_);
  const bool was_open = hand_.Open;
  hand_ = Hand{};
  return was_open;
}

std::pair<Hand, bool> Tracker::Current() const {
  std::lock_guard lock(mu_);
  return {hand_, hand_.Open};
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
  std::erase_if(entries_, [&](const auto& kv) { return kv.first.first == session_id; });
  std::erase_if(decks_, [&](const auto& kv) { return kv.first.first == session_id; });
}

}  // namespace qm::handstate
