// The mulligan window (the span of a game in which the player looks at an
// opening hand and decides whether to keep it) and the advice kept per game
// until the game's record is sent.
//
// Everything handed out is shared and immutable: a Hand copy shares its
// lists and maps with the tracker, which replaces them and never changes
// them in place.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/json.h"
#include "services/contract/payloads.h"
#include "services/daemon/internal/mulligan/deck.h"
#include "services/daemon/internal/mulligan/detect.h"
#include "services/daemon/internal/mulligan/evaluate.h"

namespace qm::handstate {

using CardNames = mulligan::CardNames;

// The window. The zero Hand is the closed state.
struct Hand {
  bool open = false;
  std::shared_ptr<const std::vector<int64_t>> arena_ids{};  // the hand's card ids
  bool on_play = false;
  bool play_draw_known = false;  // on_play is meaningful
  int64_t mulligan_count = 0;    // mulligans taken in this game
  int64_t free_mulligans = 0;
  std::shared_ptr<const CardNames> names{};                  // may be null or partial
  std::shared_ptr<const std::map<int64_t, bool>> lands{};    // null until deck parameters are known
  std::shared_ptr<const std::map<int64_t, int64_t>> cmcs{};  // null until deck parameters are known
  std::shared_ptr<const mulligan::Evaluation> evaluation{};  // null: no advice

  // The tracker's own bookkeeping, not meant for readers of a copy.
  int64_t decision_seat_id = 0;
  std::string deck_id;
  bool resolved = false;  // full deck parameters have been applied
};

// Holds the one open window. Safe for concurrent use: one lock, taken for the
// whole of every call (Evaluate runs under it).
class Tracker {
 public:
  // Opens (or re-opens) the window for a mulligan request; nothing for a null
  // decision. Without a known mulligan count, a re-opened window counts one
  // more mulligan than the open one, a new window 0.
  void OpenForDeck(const mulligan::Decision* decision, const std::string& deck_id,
                   std::shared_ptr<const CardNames> names,
                   std::shared_ptr<const mulligan::DeckParams> params);
  // Applies fresher deck facts to an open, unresolved window of the same
  // deck: parameters, or without them a larger names table. Returns the
  // window after the call and whether it changed.
  std::pair<Hand, bool> Refresh(const std::string& deck_id, std::shared_ptr<const CardNames> names,
                                std::shared_ptr<const mulligan::DeckParams> params);
  // Closes the window when the line shows the mulligan is over (play has
  // begun, the game is over, or the window's seat owes no mulligan answer).
  void ObserveGameState(const base::json::Node& line);
  // Closes the window; whether one was open.
  bool Close();
  // A copy of the window and whether it is open.
  std::pair<Hand, bool> Current() const;

 private:
  void ApplyDeck(std::shared_ptr<const CardNames> names,
                 std::shared_ptr<const mulligan::DeckParams> params);

  mutable std::mutex mu_;
  Hand hand_;
};

inline std::unique_ptr<Tracker> NewTracker() { return std::make_unique<Tracker>(); }

struct RetainedEvaluation {
  std::shared_ptr<const mulligan::Evaluation> evaluation{};  // null: none given
  std::shared_ptr<const CardNames> names{};
};

// The evaluation and deck list used for each game, per daemon session,
// until the session's game records are flushed. In memory only; one lock.
class RetainedStore {
 public:
  // Stores the entry, replacing any earlier one for the session and game.
  void Put(const std::string& session_id, int64_t game_number, RetainedEvaluation entry);
  // The stored entry, or nullopt.
  std::optional<RetainedEvaluation> Get(const std::string& session_id, int64_t game_number) const;
  // Stores a copy of the deck list; an empty list does nothing.
  void PutDeckCards(const std::string& session_id, int64_t game_number,
                    const std::vector<contract::DeckCard>& cards);
  // The stored deck list, or null.
  std::shared_ptr<const std::vector<contract::DeckCard>> DeckCards(const std::string& session_id,
                                                                   int64_t game_number) const;
  // Removes every entry of the session.
  void Flush(const std::string& session_id);

 private:
  using Key = std::pair<std::string, int64_t>;  // session id, game number

  mutable std::mutex mu_;
  std::map<Key, RetainedEvaluation> entries_;
  std::map<Key, std::shared_ptr<const std::vector<contract::DeckCard>>> decks_;
};

inline std::unique_ptr<RetainedStore> NewRetainedStore() {
  return std::make_unique<RetainedStore>();
}

}  // namespace qm::handstate
