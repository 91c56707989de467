// The model of the game-rules engine's game-state messages, read from the
// decoded JSON of a window's entries, and the player's seat.
//
// Reading follows the game-JSON rules: every number is a double and an
// integer field is that double truncated toward zero (saturating at the
// int64 ends beyond 64 bits); a missing key or a key of another kind leaves
// the field at its zero value; list elements of the wrong kind are skipped.
// Texts are kept exactly as sent ("ZoneType_Hand", "Phase_Main1").
//
// A message holds only what it lists: the engine sends diffs, so a message
// names only the objects, zones and players that changed. The model keeps no
// link between messages; the derivations compare them by position.
//
// Everything here is pure and reads only its arguments: safe from any task.
#pragma once

#include <boost/iterator/indirect_iterator.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/logparse/entry.h"

namespace qm::logparse {

// An instant in UTC. Instant{} (the Unix epoch) is the zero instant: "no
// time found". Every real entry time is after 2010.
using Instant = std::chrono::system_clock::time_point;

// The player's seat. Every derivation also takes std::nullopt: seat not found.
struct GREConnection {
  int64_t seat_id = 0;
  int64_t system_seat_id = 0;  // equal to seat_id whenever GetPlayerSeatID fills it
  int64_t team_id = 0;         // when the source carries one
  bool operator==(const GREConnection&) const = default;
};

struct GRETurnInfo {
  int64_t turn_number = 0;  // turnNumber
  std::string phase;        // phase, e.g. "Phase_Main1"
  std::string step;         // step, e.g. "Step_Draw"
  int64_t active_player = 0;
  int64_t priority_player = 0;
  int64_t decision_player = 0;
  std::string next_phase;
  std::string next_step;
};

struct GREPlayerState {
  int64_t seat_id = 0;  // seatId, else systemSeatNumber when that is a number
  int64_t life_total = 0;
  int64_t team_id = 0;
  int64_t max_hand_size = 0;
  std::string timer_state;
  int64_t time_remaining = 0;
  int64_t system_seat_id = 0;  // systemSeatId, else the systemSeatNumber seat_id took
  int64_t mulligan_count = 0;
  // pendingMessageType: the answer the engine waits for from the seat, e.g.
  // "ClientMessageType_MulliganResp" while it offers the opening hand.
  std::string pending_message_type;
};

struct GREZone {
  int64_t zone_id = 0;  // zoneId; a zone without a numeric zoneId is not kept
  std::string type;     // e.g. "ZoneType_Battlefield"
  std::string visibility;
  int64_t owner_seat_id = 0;
  std::vector<int64_t> object_instance_ids;  // the zone's whole contents, in order
};

// Zones of one message (or a window) by zone id.
using ZoneMap = std::map<int64_t, GREZone>;

struct GREGameObject {
  int64_t instance_id = 0;
  int64_t grp_id = 0;  // the card's id in the game's card database (the arena id)
  int64_t owner_seat_id = 0;
  int64_t controller_seat_id = 0;
  int64_t zone_id = 0;
  std::string zone_name;  // the zone's name by the message's own zones; empty without zoneId
  // type: "GameObjectType_Card", "GameObjectType_Token", "GameObjectType_Ability",
  // the halves of split and room cards, ... Empty when not sent.
  std::string type;
  std::vector<std::string> card_types;  // e.g. "CardType_Land"
  int64_t power = 0;                    // power.value
  int64_t toughness = 0;                // toughness.value
  bool is_tapped = false;
  bool is_attacking = false;  // attackState is exactly "AttackState_Attacking"
  // blockState is a non-empty text other than "BlockState_None",
  // "BlockState_Blocked" and "BlockState_Unblocked": the last two describe
  // an attacker, not a blocker.
  bool is_blocking = false;
  std::map<std::string, int64_t>
      counters;  // counter type -> count; a repeated type keeps the later
};

// Whether an object of this type is a card or a token, the things that move
// between zones, attack and block (abilities and the halves of split or room
// cards are not). An object without a type counts as a card.
bool MakesPlays(std::string_view object_type);

// Whether an object of this type is a card of a player's deck: a card, not
// a token, ability or half card. An object without a type counts as a card.
bool IsDeckCard(std::string_view object_type);

// A detail value: an integer (valueInt32) or a text (valueString).
using DetailValue = std::variant<int64_t, std::string>;

struct GREAnnotation {
  int64_t id = 0;
  int64_t affector_id = 0;
  std::vector<int64_t> affected_ids;
  std::vector<std::string> types;  // e.g. "AnnotationType_ZoneTransfer"
  // Each details element with a non-empty text key: the first valueInt32
  // element when valueInt32 is a non-empty list (no entry when that element
  // is not a number), else the first valueString element when it is a text.
  // A later element with the same key overwrites.
  std::map<std::string, DetailValue, std::less<>> details;

  bool HasType(std::string_view type) const;
  // The detail as an integer / a text; nullopt when missing or of the other kind.
  std::optional<int64_t> DetailInt(std::string_view key) const;
  std::optional<std::string_view> DetailText(std::string_view key) const;
};

struct GREGameStateMessage {
  std::string match_id;                  // gameInfo.matchID
  int64_t game_number = 0;               // gameInfo.gameNumber
  std::string stage;                     // gameInfo.stage, e.g. "GameStage_Play"
  std::optional<GRETurnInfo> turn_info;  // absent when turnInfo is missing or not an object
  std::vector<GREPlayerState> players;
  std::vector<GREGameObject> game_objects;
  ZoneMap zones;  // a repeated zone id keeps the later zone
  std::vector<GREAnnotation> annotations;
  Instant timestamp;  // the time of the entry that carried it (every message of an entry shares it)
  int64_t game_state_id = 0;  // gameStateId, 0 without one
  bool queued = false;        // sent as GREMessageType_QueuedGameStateMessage
  // type "GameStateType_Full": the whole board (a game's first state, a
  // reconnect's), not a diff.
  bool full = false;

  // The turn number, 0 without turn information.
  int64_t Turn() const { return turn_info ? turn_info->turn_number : 0; }
};

// One game-rules-engine line read once, into what the derivations below
// take of it: a line's owner reads it while its tree is fresh and keeps this
// instead (LogEntry::model).
struct GRELine {
  Instant timestamp;  // GreEntryTimestamp of the entry
  // The seat the line names, as GetPlayerSeatID reads one entry.
  std::optional<GREConnection> connection;
  // The one seat the line's messages are sent to (SoleRecipientSeat of each
  // that names one): 0 when none names one, kRecipientsDisagree when two
  // name different seats.
  int64_t recipient_seat = 0;
  // Its game states in message order, each stamped with timestamp; queued
  // ones are not placed yet (ParseGREMessages places them per window).
  std::vector<GREGameStateMessage> states;
};

// Reads an entry (is_json true, its tree set) into a GRELine.
GRELine ReadGRELine(const LogEntry& entry);

// A window's game states in order, each read where it lies (a line's model,
// a caller's list): the derivations walk states without moving or copying
// them. The states must outlive the list and not change while it is used.
// A vector of states converts to a list over it.
class StateList {
 public:
  using iterator =
      boost::indirect_iterator<std::vector<const GREGameStateMessage*>::const_iterator>;
  using reverse_iterator = std::reverse_iterator<iterator>;

  StateList() = default;
  StateList(const std::vector<GREGameStateMessage>& states);  // NOLINT: converts
  StateList(iterator first, iterator last);

  void push_back(const GREGameStateMessage& state) { refs_.push_back(&state); }
  void reserve(size_t n) { refs_.reserve(n); }
  size_t size() const { return refs_.size(); }
  bool empty() const { return refs_.empty(); }
  const GREGameStateMessage& operator[](size_t i) const { return *refs_[i]; }
  const GREGameStateMessage& front() const { return *refs_.front(); }
  iterator begin() const { return iterator(refs_.begin()); }
  iterator end() const { return iterator(refs_.end()); }
  reverse_iterator rbegin() const { return reverse_iterator(end()); }
  reverse_iterator rend() const { return reverse_iterator(begin()); }

 private:
  std::vector<const GREGameStateMessage*> refs_;
};

// The player's seat found in entries (those with is_json false are skipped),
// from, in this order within each entry (an entry with a model: its
// connection, whatever the name): a ConnectResp message of
// greToClientEvent (systemSeatIds[0], connectResp.teamId; a zero seat tries
// the next message); a top-level connectResp (when it is not an object the
// entry is done); and, with a non-empty player_name, the match room's
// reserved player of that exact name. nullopt when no entry gives a non-zero
// seat.
std::optional<GREConnection> GetPlayerSeatIDByName(const std::vector<LogEntry>& entries,
                                                   std::string_view player_name);

// GetPlayerSeatIDByName without a name (the match room is never consulted):
// the form every caller uses.
std::optional<GREConnection> GetPlayerSeatID(const std::vector<LogEntry>& entries);

// A seat number as the engine writes one: a whole number of at least 1.
// nullopt for anything else (1.5 names no seat, nor does 0).
std::optional<int64_t> SeatNumber(base::json::Node value);

// The seat a message is sent to when it is sent to one: its systemSeatIds
// lists exactly one element, a seat number. nullopt for a message to both
// seats, to none, or without the list.
std::optional<int64_t> SoleRecipientSeat(base::json::Node message);

inline constexpr int64_t kRecipientsDisagree = -1;

// The player's seat as the entries' messages are addressed, for a window
// that no ConnectResp names the seat in: the one seat that the messages
// sent to a single seat are sent to (GRELine::recipient_seat of each entry).
// nullopt when no message is sent to a single seat, or when two are sent to
// different seats. Callers try GetPlayerSeatID and a seat they know first.
std::optional<GREConnection> GetRecipientSeatID(const std::vector<LogEntry>& entries);

// Whether a message of this "type" carries a game state to model
// ("GREMessageType_GameStateMessage", or a state the engine sends ahead as
// "GREMessageType_QueuedGameStateMessage").
bool IsGameStateMessageType(std::string_view type);

// Every game state of the entries (a "GREMessageType_GameStateMessage" or
// "GREMessageType_QueuedGameStateMessage" that holds a gameStateMessage
// object), in entry order and within an entry in message order, each
// stamped with its entry's time; then the queued ones placed by their
// gameStateId and each state counted once (PlaceQueuedStates). Never fails.
std::vector<GREGameStateMessage> ParseGREMessages(const std::vector<LogEntry>& entries);

// As above, taking the game states of entries whose model no one else holds
// instead of copying them: those entries' models are left without states.
std::vector<GREGameStateMessage> ParseGREMessages(std::vector<LogEntry>&& entries);

// The player's own commander as ParseGamePlaysResult reports it (the first
// deck card the player controls in a zone named "command", with a card id),
// read from the entries' trees without modelling the rest of the game.
// nullopt without a connection or such a card.
std::optional<int64_t> FindPlayerCommanderArenaID(const std::vector<LogEntry>& entries,
                                                  const std::optional<GREConnection>& connection);

// The name of a zone id: when zones lists the id, by the zone's type (the
// twelve engine types give "hand", "battlefield", ...; another type that
// starts "ZoneType_" gives the rest; any other type, the empty one included,
// gives itself); else by the fixed table of ids 18 to 38 the engine uses;
// else "unknown". Returns a view of a static name or of the zone's type.
std::string_view GetZoneName(int64_t zone_id, const ZoneMap* zones);

namespace detail {

// The name of a zone id given the zone itself, or nullptr when not listed.
std::string_view ZoneNameOf(int64_t zone_id, const GREZone* zone);

// The engine may send a state ahead as a queued state, and may send it
// again later as a plain one. A queued state is moved to just before the
// first later plain state with a greater gameStateId (the queued ones that
// wait together go in gameStateId order); a plain state with an id below
// the previous plain state's, another game (match id or game number) and
// the end let every waiting one go. A queued state without an id stays
// where it came. Within a game a state is dropped when a queued state had
// its id before, and so is a queued state whose id came before.
void PlaceQueuedStates(std::vector<GREGameStateMessage>& messages);
void PlaceQueuedStates(StateList& messages);

// The game states of entries as ParseGREMessages orders them, read where
// they lie: in each entry's model, or, for an entry without one, decoded
// from its tree into owned (which must outlive the list).
StateList WindowStates(const std::vector<LogEntry>& entries,
                       std::deque<GREGameStateMessage>& owned);

// The time of an entry: its prefix read as local time (ParseLogTimestamp),
// else its JSON's top-level timestamp (EpochMillisField), else Instant{};
// its model's when it has one.
Instant GreEntryTimestamp(const LogEntry& entry);

// The last two white-space separated fields of text read as a local date and
// time "YYYY-MM-DD H:MM:SS[.fraction]" (point or comma), as an instant in
// UTC. Errors: "invalid timestamp format" (fewer than two fields), "unable to
// parse timestamp: <text>" (also for a date the nanosecond Instant cannot
// hold: before 1677-09-21 or after 2262-04-11 UTC).
base::Result<Instant> ParseLogTimestamp(std::string_view text);

// An entry time from a JSON number (truncated) or a decimal-integer text:
// milliseconds since the Unix epoch after 2009 (above 1262303999999). The
// client of 2020 wrote 100-nanosecond ticks since 0001-01-01 instead; values
// in that range after 2010 are converted. Every other value, and any time
// that would not fit a 64-bit nanosecond instant, is not found.
std::optional<Instant> EpochMillisField(base::json::Node value);

}  // namespace detail

}  // namespace qm::logparse
