// Which plain-text lines of the game log are worth passing on.
//
// The game answers some requests with a header line ("<== DeckDeleteDeck(id)")
// and the answer on the next line, which may be bare text ("Success"). The
// poller keeps one TextResponses for its whole life and asks Deliverable()
// about every entry in file order; JSON entries always pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "services/daemon/internal/logreader/entry.h"

namespace qm::logreader {

// For a line that looks like a JSON object beginning with a key (a "{"
// followed, after white space, by a double quote): the event family named by
// the last word before the "{" (without a "[tag]" prefix, a "(args)" suffix
// and surrounding "<", "=", ">"), or "response-body" when there is none; and
// true. Otherwise an empty name and false.
std::pair<std::string, bool> UndecodableEventFamily(std::string_view line);

// The user id a match header names: the text before a line's JSON (or the
// whole line) ending in "Match to <userId>: MatchGameRoomStateChangedEvent"
// or "Match to <userId>: GreToClientEvent", the game's note of whom it sends
// the message to. Nothing for other text, or an id that is empty or holds
// more than 64 ASCII letters, digits, '-' and '_'.
std::optional<std::string_view> MatchHeaderUserID(std::string_view text);

// The same for an entry: its prefix when it is JSON, else the line up to
// its first "{".
std::optional<std::string_view> MatchHeaderUserID(const LogEntry& entry);

// State of the header rule. The zero value is ready; reset it by assigning {}.
struct TextResponses {
  bool body_next = false;  // the previous entry was a text-response header

  // Whether the entry is passed on: the line right after a header (whatever
  // it holds), a header, a JSON entry, a line that looks like JSON with a
  // key but did not decode, or a plain match header (MatchHeaderUserID
  // finds an id in it). Updates body_next.
  bool Deliverable(const LogEntry& entry);
};

namespace detail {

// True when line holds no "{" and, trimmed and with a leading "[tag]"
// removed, begins with "<== ".
bool IsTextResponseHeader(std::string_view line);

}  // namespace detail

}  // namespace qm::logreader
