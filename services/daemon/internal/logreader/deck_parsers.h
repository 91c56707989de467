// Readers of the player's decks in the game log, and the tracker that pairs
// deck-delete requests with the game's answers.
//
// Shapes read here: a saved deck (a request whose "request" string holds
// "Summary" and "Deck"), the deck submitted to an event ("CourseDeck" with
// "CourseDeckSummary"), the deck the rules engine loaded for a game (a
// "GREMessageType_ConnectResp" message), the deck id named in an outgoing
// event request, and a deck deletion (request line, "<== DeckDeleteDeck(id)"
// header line, body line).
//
// Every function here except DeckDeleteTracker::Observe is pure and may run
// in any task. None of them logs. Those that read a "request" string share
// the entry's one decode of it (LogEntry::RequestJSON).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "services/contract/payloads.h"
#include "services/daemon/internal/logreader/entry.h"

namespace qm::logreader {

// A deck whose name starts with this is preconstructed and never reported.
inline constexpr std::string_view kPreconDeckPrefix = "?=?Loc/Decks/Precon/";
// Names starting with this are localisation keys; a saved deck reports only
// the key's last piece, "_" read as blanks.
inline constexpr std::string_view kLocalizedNamePrefix = "?=?Loc/";
// A saved deck's format when the game names none.
inline constexpr std::string_view kUnknownDeckFormat = "Unknown";

// The precon rule shared with the inventory reader.
bool IsPreconDeck(std::string_view name);

// The classifier's "deck.updated" rule: the "request" string decodes as an
// object whose "Summary" object has a non-empty string "DeckId". A request
// older clients wrap in a "Payload" text (LogEntry::RequestBodyJSON) is read
// from its payload; one whose payload is no JSON counts when it names
// "Summary", so that its parser reports it.
bool IsDeckEntry(const LogEntry& entry);

// A saved deck, or nothing (no error) for a preconstructed one; a wrapped
// request is read from its payload. Format is the
// last non-empty "Format" attribute, else "Unknown"; cards come from
// "Deck"."MainDeck" ([] when absent). Errors: "entry is not JSON", "entry
// does not contain a request string", "request field is not valid JSON:
// ...", "request has no Summary object", "Summary.DeckId is missing or
// empty".
base::Result<std::optional<contract::DeckUpdatedPayload>> ParseDeckEntry(const LogEntry& entry);

// The classifier's "course.deck_submitted" rule: a top-level "CourseDeck"
// key and a "CourseDeckSummary" object with a non-empty string "DeckId".
bool IsCourseDeckEntry(const LogEntry& entry);

// The submitted deck's id. Errors: "entry is not JSON", "entry does not
// contain CourseDeck key", "CourseDeckSummary is missing or not an object",
// "CourseDeckSummary.DeckId is missing or empty".
base::Result<std::string> ParseCourseDeckEntry(const LogEntry& entry);

// The submitted deck's main deck ([] without a "MainDeck" list). Errors:
// "entry is not JSON", "entry does not contain a CourseDeck object".
base::Result<std::vector<contract::DeckCard>> ParseCourseDeckCards(const LogEntry& entry);

// The deck of the first ConnectResp message in a "greToClientEvent" line
// that lists cards: one DeckCard per distinct id (numbers > 0, truncated),
// quantity = occurrences, sorted by id. Nothing when no message lists one.
std::optional<std::vector<contract::DeckCard>> ParseConnectRespDeck(const LogEntry& entry);

// The deck id of an outgoing event request: the text before the line's first
// "{" ends in "==> Event<name> " (letters, digits, "_"; exactly one blank),
// and the request object (the "request" object, the object its string
// decodes to, or the entry itself without a "request") has a key equal to
// "deckId" in any letter case with a non-empty string value.
std::optional<std::string> ParseEventRequestDeckID(const LogEntry& entry);

struct DeckDeleteRequest {
  std::string request_id;
  std::string deck_id;
};

// A "==> DeckDeleteDeck {" request line: a non-empty string "id" and a
// "request" string that decodes as an object holding a non-empty string
// "DeckId" (any letter case). Nothing otherwise.
std::optional<DeckDeleteRequest> ParseDeckDeleteRequest(const LogEntry& entry);

enum class DeckDeleteOutcome {
  kNone = 0,     // nothing settled
  kSuccess = 1,  // the request was answered "Success"
  kFailed = 2,   // the request was answered with anything else
};

struct DeckDeleteResult {
  std::string deck_id;  // set when outcome is not kNone
  DeckDeleteOutcome outcome = DeckDeleteOutcome::kNone;
};

// Pairs deck-delete requests with the game's answers. A deletion settles
// over three entries: the request line, the "<== DeckDeleteDeck(<id>)"
// header for a pending request, and the entry right after that header (the
// body: exactly "Success" around blanks is success, anything else failure).
// At most 32 requests wait; a 33rd evicts the oldest, which then never
// settles. A body line that is itself a new delete request also starts that
// request. Ready when default-constructed. Not safe for concurrent use: one
// owner feeds every entry, JSON or not, in log order.
class DeckDeleteTracker {
 public:
  static constexpr size_t kMaxPending = 32;

  DeckDeleteResult Observe(const LogEntry& entry);

 private:
  void Remember(const std::string& request_id, const std::string& deck_id);
  void Forget(const std::string& request_id);

  std::unordered_map<std::string, std::string> pending_;  // request id -> deck id
  std::vector<std::string> order_;                        // pending ids, oldest first
  std::string awaiting_;  // request id whose header was the previous entry
};

}  // namespace qm::logreader
