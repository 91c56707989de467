// What a game's messages say besides its plays: counter changes, the
// player's mulligan, one board summary per turn, and the opponent's cards
// with the player's own commander. ParseGamePlaysResult (plays.h) runs these
// over a window's messages and puts their results in GamePlaysResult.
//
// Sides are labelled by SeatSide: "player" for the connection's seat,
// "opponent" for any other seat, "unknown" without a connection.
//
// Pure: inputs are only read, any number of calls may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/logparse/message.h"

namespace qm::logparse {

// A counter of one object that changed between two consecutive messages.
struct CounterChangeEvent {
  int64_t instance_id = 0;
  int64_t arena_id = 0;      // the object's grp_id
  std::string counter_type;  // as the engine sends it
  int64_t count = 0;         // the new count; 0 when the counter type is gone
  int64_t delta = 0;         // new count minus earlier count
  std::string controller;    // SeatSide of the object's controller
  int64_t turn_number = 0;   // the later message's turn
  bool operator==(const CounterChangeEvent&) const = default;
};

struct MulliganData {
  int64_t opening_hand_size = 0;           // the player's last positive max_hand_size before turn 1
  int64_t mulligan_count = 0;              // mulligans taken
  std::vector<int64_t> kept_card_ids;      // card ids of the kept hand, by ascending instance id
  std::vector<int64_t> bottomed_card_ids;  // always present and empty
  bool operator==(const MulliganData&) const = default;
};

// The board at the end of one turn, as the window's messages show it up to
// that turn's last message.
struct GameSnapshot {
  std::string match_id;
  int64_t game_number = 0;
  int64_t turn_number = 0;
  std::string active_player;  // "player", "opponent", or "unknown" when no active seat is known
  int64_t player_life = 0;
  int64_t opponent_life = 0;  // the last other seat seen
  int64_t player_cards_in_hand = 0;
  int64_t opponent_cards_in_hand = 0;
  int64_t player_lands_in_play = 0;    // lands on the battlefield the player controls
  int64_t opponent_lands_in_play = 0;  // lands any other seat controls
  Instant timestamp;                   // of the turn's last message
  bool operator==(const GameSnapshot&) const = default;
};

// One card of the opponent's deck, by card id.
struct OpponentCard {
  int64_t card_id = 0;
  // Where it was first seen; later "battlefield", "hand" or "graveyard"
  // whenever it is seen there.
  std::string zone_observed;
  int64_t turn_first_seen = 0;  // the running turn where first seen (0 before turn 1)
  int64_t times_seen = 0;       // listings of an object with this card id under another controller
  bool is_commander = false;    // the first opponent card first seen in the command zone
  bool operator==(const OpponentCard&) const = default;
};

namespace detail {

// a - b, held at the int64 ends: numbers read from the log may be clamped
// values (a count or life total of 1e300).
int64_t SaturatingSub(int64_t a, int64_t b);

// "player" for the connection's seat, "opponent" for any other seat (0
// included), "unknown" without a connection.
std::string_view SeatSide(int64_t seat, const std::optional<GREConnection>& connection);

// Counter changes of the objects current lists, against previous: changed
// counts, then counter types the object lost (count 0). An object listed
// without counters gives nothing. Objects follow current's order.
std::vector<CounterChangeEvent> DetectCounterChanges(
    const GREGameStateMessage& previous, const GREGameStateMessage& current,
    const std::optional<GREConnection>& connection);

// Whether a message offers a seat its opening hand: a player state waits
// for a "ClientMessageType_MulliganResp".
bool OffersMulligan(const GREGameStateMessage& message);

// Whether the messages hold the game's start: a message of the stage
// "GameStage_Start", or one that offers the opening hand. A window without
// it begins later in the game (a message of turn 1 alone does not tell).
bool GameStartSeen(const StateList& messages);

// The player's mulligan from the pre-game: the messages before the first
// positive turn, when that turn is 1 or one of them offers the opening hand.
// nullopt without a connection, without a pre-game, when the player's seat
// shows no positive maximum hand size there, or when the window ends with
// his hand on offer (no answer seen: no hand kept).
std::optional<MulliganData> DetectMulligan(const StateList& messages,
                                           const std::optional<GREConnection>& connection);

// The card ids of seat's kept hand: the last listed non-empty hand zone the
// seat owns that holds cards of his (objects he owns with a card id), by
// ascending instance id, his cards only; else the hand objects of the last
// pregame message that shows any.
std::vector<int64_t> KeptHandCardIDs(const StateList& pregame, int64_t seat);

// One snapshot per turn, each from the running board (every zone's latest
// listing, every object's latest state, every seat's latest life) after the
// turn's last message, once the player's seat has been seen. A message
// without turn information, or whose turn information lacks a turn number,
// belongs to the running turn; messages before the window's first turn
// information belong to none. Empty without a connection. Sorted by turn.
std::vector<GameSnapshot> ExtractSnapshotsFromMessages(
    const StateList& messages, const std::optional<GREConnection>& connection);

// The opponent's deck cards seen (tokens, abilities and half cards are
// none), in order of first sighting, and the card id of the player's own
// commander: the first card the player controls seen in the command zone.
std::pair<std::vector<OpponentCard>, std::optional<int64_t>> ExtractOpponentCardsFromMessages(
    const StateList& messages, const std::optional<GREConnection>& connection);

}  // namespace detail

}  // namespace qm::logparse
