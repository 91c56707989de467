// Hidden-information scrubbing of game-rules-engine lines: nothing the
// player cannot see leaves the machine.
//
// A line keeps only its ConnectResp messages (whole; each restarts the
// session's visibility state and sets the player's seat, or keeps the seat
// known when it names none) and its game-state messages, scrubbed. Until a
// ConnectResp names the seat, the seat is the one that the messages sent to
// a single seat ("systemSeatIds" of one seat number) are sent to; when two
// of them name different seats there is none until a ConnectResp.
//  - zones: every zone id's type and owner is remembered for later lines; a
//    zone id declared more than once in one game state is judged, for all of
//    that state, by the declaration that hides most. A zone whose contents
//    the player cannot see (neither public nor the player's own hand) keeps
//    its "objectInstanceIds", opaque numbers the game record needs (the size
//    of a hand, where a card was), less the ids of cards the player knows,
//    unless the game state shows him the card in that very zone;
//  - game objects: one the player cannot see keeps only "instanceId",
//    "zoneId", "ownerSeatId", "controllerSeatId", "visibility" (and "type"
//    when it says ability), with "grpId" and "overlayGrpId" set to 0. Hidden
//    are objects in a zone the player cannot see, whatever he saw of them
//    before (the id may stand for another card there), and also, in any
//    zone, a face-down object or one with a list of viewers without the
//    player's seat (a viewer that is not a whole number names no seat), and
//    an object that names a hidden one. In a zone not declared yet, and in a
//    hidden zone other than a hand, a library or a sideboard (limbo, where a
//    moved card's old id stays), an object is seen when its own
//    "visibility" is "Visibility_Public". Never hidden: an object whose
//    viewers hold the player's seat (a card the player looks at in a
//    library). In a public zone one the player has seen before stays seen;
//  - annotations: only zone transfers, id changes ("ObjectIdChanged") and
//    tokens made ("TokenCreated") stay;
//  - an object once hidden is hidden wherever it is named: any annotation,
//    list element or member of the game state that names it through a
//    member that holds instance ids ("instanceId", "affectorId",
//    "affectedIds", "parentId", an "orig_id" detail...: the table in
//    scrub.cpp) is left out, in later lines too, until the object is seen
//    visible or a ConnectResp restarts the state. An id change that names
//    one keeps only its opaque ids. Other numbers (an annotation's own "id",
//    ability slots, seats, grp ids) name no object.
// The scrub edits the line's tree in place. SanitizeGREEntry then writes the
// line back once, as its prefix (the text before its first "{", unchanged)
// and compact JSON with keys sorted at every level; ScrubGRETree does not
// (the session buffer keeps trees only: no one sends a scrubbed line's
// bytes).
//
// Never throws on any input and takes no lock: the caller (the session
// buffer) holds its own lock around the state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "pkg/base/json.h"

namespace qm::gre::detail {

struct ZoneDecl {
  std::string zone_type;      // as the zone's "type" gave it, e.g. "ZoneType_Hand"
  int64_t owner_seat_id = 0;  // 0 when the zone names no owner
  uint64_t game_state = 0;    // the game state that declared it (VisibilityState::game_states)
};

// What one session's scrubber remembers between lines.
struct VisibilityState {
  enum class SeatSource {
    kNone,
    kConnectResp,         // a ConnectResp named it
    kRecipient,           // messages sent to a single seat named it
    kRecipientsDisagree,  // such messages named different seats: no seat
  };
  int64_t player_seat_id = 0;  // 0: no seat known
  SeatSource seat_source = SeatSource::kNone;
  std::unordered_map<int64_t, ZoneDecl> zones;
  std::unordered_set<int64_t> hidden_objects;  // instance ids hidden so far
  std::unordered_set<int64_t> shown_objects;   // instance ids the player has seen
  uint64_t game_states = 0;                    // game states scrubbed, counted from 1

  // No seat, no zones, nothing hidden or seen.
  void Reset();
  // Another game of the match: no zones, nothing hidden or seen; the seat
  // stays, as a match keeps its seats.
  void NewGame();
};

inline VisibilityState NewVisibilityState() { return {}; }

// Whether the player may see the contents of a zone of this type and owner:
// a public zone (battlefield, graveyard, exile, stack, command), or a hand
// owned by the player's known seat.
bool ZoneContentsVisible(const VisibilityState& state, std::string_view zone_type,
                         int64_t owner_seat_id);

struct ScrubbedLine {
  std::string text;        // the line to store
  base::json::value tree;  // what text holds from its first "{": the scrubbed tree
};

// Scrubs one log line, changing state. nullopt when nothing of the line is
// to be stored: no "{", not one JSON object from it, no
// greToClientEvent.greToClientMessages list, or no message kept. Changes
// the line already made to state stay.
std::optional<ScrubbedLine> SanitizeGREEntry(VisibilityState& state, std::string_view line);

// Scrubs tree, a game-rules-engine line decoded from its first "{", in
// place, changing state; false when nothing of it is to be stored (then tree
// holds what is left). The tree is not written back as text.
bool ScrubGRETree(VisibilityState& state, base::json::value& tree);

// As above, with tree the line decoded from its first "{" on (the log
// reader's tree for the line): the line is not decoded again, and the scrub
// edits tree itself, which becomes the result's tree.
std::optional<ScrubbedLine> SanitizeGREEntry(VisibilityState& state, std::string_view line,
                                             base::json::value tree);

}  // namespace qm::gre::detail
