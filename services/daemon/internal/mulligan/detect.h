// Mulligan detection: finding the game's keep-or-mulligan request in one
// decoded log line, and the running picture of hand zones and game objects
// that fills in what the request's own line leaves out.
//
// For every game-rules-engine line, in this order:
//   zones.Feed(line);
//   if (auto d = Detect(line, &zones)) { /* open the mulligan window */ }
//
// Both read the game's JSON by the reading rules of base::json::Node: wrong
// kinds and missing keys read as zero values, never as a failure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "services/contract/payloads.h"

namespace qm::mulligan {

// The mulligan request of one log line.
struct Decision {
  int64_t decision_seat_id = 0;       // first of the request's systemSeatIds; 0 when none
  std::string mulligan_type{};        // carried along, not interpreted
  int64_t mulligan_count = 0;         // mulligans already taken in this game
  bool mulligan_count_known = false;  // the request has a mulliganReq object
  int64_t free_mulligan_count = 0;    // mulligans that cost no card
  std::vector<int64_t> opening_hand_arena_ids{};  // the hand on offer, in the order found
  bool on_play = false;                           // the deciding seat takes the first turn
  bool play_draw_known = false;                   // on_play is meaningful

  bool operator==(const Decision&) const = default;
};

// What the service core hands its optional mulligan Handler after it has
// handled a Decision: the request and the deck it associates with the window.
struct Context : Decision {
  std::vector<contract::DeckCard> deck_cards{};
  bool deck_known = false;  // a deck list was found for that deck
};
using Handler = std::function<void(const Context&)>;

// Every seat's hand zone and every game object seen, as the engine's full
// states and diffs report them. No lock: fed and read from one task.
class ZoneState {
 public:
  // Applies every game state of the line, in message order.
  void Feed(const base::json::Node& line);
  // The active player's seat and whether one has been reported since the
  // last full state.
  std::pair<int64_t, bool> ActivePlayer() const { return {active_player_, active_player_known_}; }
  // The card ids of the seat's hand in ascending order; empty when no hand
  // zone of that seat has been reported.
  std::vector<int64_t> HandArenaIDs(int64_t seat) const;

 private:
  struct GameObjectRecord {
    int64_t zone_id = 0;
    int64_t grp_id = 0;
    bool child = false;
  };

  std::map<int64_t, int64_t> hand_zone_by_owner_seat_;
  std::map<int64_t, std::set<int64_t>> hand_members_;
  std::map<int64_t, GameObjectRecord> objects_;
  int64_t active_player_ = 0;
  bool active_player_known_ = false;
};

inline ZoneState NewZoneState() { return ZoneState{}; }

// The line's mulligan request as a Decision, or nullopt when the line holds
// none. zones may be null, which turns off the play/draw and hand fallbacks.
// A hand object listed in several game states of the line counts once.
std::optional<Decision> Detect(const base::json::Node& line, const ZoneState* zones);

namespace detail {
// The request's "NumberOfCards" prompt parameter; 0 when there is none.
int64_t NumberOfCards(const base::json::Node& request);
}  // namespace detail

}  // namespace qm::mulligan
