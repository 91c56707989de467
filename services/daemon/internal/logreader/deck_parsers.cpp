#include "services/daemon/internal/logreader/deck_parsers.h"

#include <algorithm>
#include <array>

#include "pkg/base/text.h"

namespace qm::logreader {

namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::json::Node;
using base::json::value;
using contract::DeckCard;

constexpr std::string_view kDeleteRequestMarker = "==> DeckDeleteDeck {";
constexpr std::string_view kDeleteHeaderMarker = "<== DeckDeleteDeck(";
constexpr std::string_view kDeleteSuccessBody = "Success";

// Why the request text is not an object, as a record decode words it; a
// JSON null reads as an empty object. nullopt when it decodes as one.
std::optional<Error> RequestDecodeError(const Result<value>& parsed) {
  if (!parsed) return parsed.error();
  const value& v = *parsed;
  if (v.is_object() || v.is_null()) return std::nullopt;
  const std::string_view kind = v.is_array()    ? "array"
                                : v.is_string() ? "string"
                                : v.is_bool()   ? "bool"
                                                : "number";
  return Error(fmt::format("json: cannot decode {} into an object", kind));
}

std::vector<DeckCard> ParseMainDeckSlots(Node list) {
  std::vector<DeckCard> cards;
  for (Node slot : list.Objects()) {
    Node id = slot["cardId"].IsNumber() ? slot["cardId"] : slot["CardId"];
    Node quantity = slot["quantity"].IsNumber() ? slot["quantity"] : slot["Quantity"];
    DeckCard card{id.Int(), quantity.Int()};
    if (card.arena_id > 0 && card.quantity > 0) cards.push_back(card);
  }
  return cards;
}

std::string CleanDeckName(std::string_view name) {
  if (!name.starts_with(kLocalizedNamePrefix)) return std::string(name);
  const size_t slash = name.rfind('/');
  if (slash + 1 == name.size()) return std::string(name);
  std::string out(name.substr(slash + 1));
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

// The "Format" the saved deck's attributes name: the last non-empty one.
std::string DeckFormat(Node summary) {
  std::string format(kUnknownDeckFormat);
  for (Node attr : summary["Attributes"].Objects()) {
    if (attr["name"].Str() == "Format" && !attr["value"].Str().empty()) {
      format = attr["value"].Str();
    }
  }
  return format;
}

bool EndsAtJSONStart(std::string_view raw) {
  const size_t brace = raw.find('{');
  return brace != std::string_view::npos &&
         raw.substr(0, brace + 1).ends_with(kDeleteRequestMarker);
}

std::optional<std::string> ParseDeckDeleteResponseHeader(std::string_view raw) {
  // No "{" may come before the marker (which holds none): look only before
  // the first one, not through the JSON of every line.
  const size_t marker = raw.substr(0, raw.find('{')).find(kDeleteHeaderMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view rest = raw.substr(marker + kDeleteHeaderMarker.size());
  const size_t close = rest.find(')');
  if (close == std::string_view::npos || close == 0) return std::nullopt;
  if (!base::TrimSpace(rest.substr(close + 1)).empty()) return std::nullopt;
  return std::string(rest.substr(0, close));
}

DeckDeleteOutcome BodyOutcome(const LogEntry& entry) {
  return base::TrimSpace(entry.raw) == kDeleteSuccessBody ? DeckDeleteOutcome::kSuccess
                                                          : DeckDeleteOutcome::kFailed;
}

struct DeckDeleteRequestBody {
  std::string deck_id;
  static constexpr auto JsonFields() {
    return std::tuple{base::json::Field("DeckId", &DeckDeleteRequestBody::deck_id)};
  }
};

constexpr std::array<bool, 256> MakeWordChars() {
  std::array<bool, 256> word{};
  for (int c = 0; c < 256; ++c) {
    word[c] =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  return word;
}
constexpr std::array<bool, 256> kWordChars = MakeWordChars();

bool IsWordChar(char c) { return kWordChars[static_cast<unsigned char>(c)]; }

// Whether head (the text before a line's first "{") ends in "==> Event",
// one or more letters, digits or "_", and one blank: the regular expression
// "==> Event[A-Za-z0-9_]+ $", read backwards from the end. Every JSON entry
// is asked, and this is several times quicker than running the expression.
bool IsEventRequestHead(std::string_view head) {
  constexpr std::string_view kArrow = "==> ";
  constexpr std::string_view kEvent = "Event";
  if (!head.ends_with(' ')) return false;
  head.remove_suffix(1);
  // The longest run of word characters before the blank: "Event" and the
  // name are both in it, and "> " stops it.
  size_t start = head.size();
  while (start > 0 && IsWordChar(head[start - 1])) --start;
  const std::string_view word = head.substr(start);
  return word.size() > kEvent.size() && word.starts_with(kEvent) &&
         head.substr(0, start).ends_with(kArrow);
}

// The first member named deckId in any letter case with a non-empty string.
std::optional<std::string> FindDeckIDKey(Node object) {
  std::optional<std::string> found;
  object.EachMember([&](std::string_view key, Node v) {
    if (!found && base::EqualFoldAscii(key, "deckId") && !v.Str().empty())
      found = std::string(v.Str());
  });
  return found;
}

}  // namespace

bool IsPreconDeck(std::string_view name) { return name.starts_with(kPreconDeckPrefix); }

bool IsDeckEntry(const LogEntry& entry) {
  const Result<value>* body = entry.RequestBodyJSON();
  if (body == nullptr) return false;
  // A wrapped request whose Payload is no JSON but names a deck's summary:
  // its parser says what cannot be read.
  if (!*body) {
    return body != entry.RequestJSON() &&
           RequestTextNamesKey(entry.Json()["request"].Str(), "Summary");
  }
  Node summary = entry.RequestBodyObject()["Summary"];
  return summary.IsObject() && !summary["DeckId"].Str().empty();
}

Result<std::optional<contract::DeckUpdatedPayload>> ParseDeckEntry(const LogEntry& entry) {
  if (!entry.Json().IsObject()) return Fail(Error("entry is not JSON"));
  // Older clients wrap the request in a "Payload" text, as their joins and picks.
  const Result<value>* request = entry.RequestBodyJSON();
  if (request == nullptr) return Fail(Error("entry does not contain a request string"));
  if (auto err = RequestDecodeError(*request))
    return Fail(base::Wrap(*err, "request field is not valid JSON"));
  Node root = entry.RequestBodyObject();
  Node summary = root["Summary"];
  if (!summary.IsObject()) return Fail(Error("request has no Summary object"));
  std::string_view deck_id = summary["DeckId"].Str();
  if (deck_id.empty()) return Fail(Error("Summary.DeckId is missing or empty"));
  Node name = summary["Name"];
  if (name.IsString() && IsPreconDeck(name.Str())) return std::nullopt;

  contract::DeckUpdatedPayload deck;
  deck.deck_id = deck_id;
  deck.name = name.IsString() ? CleanDeckName(name.Str()) : std::string();
  deck.format = DeckFormat(summary);
  deck.cards = ParseMainDeckSlots(root["Deck"]["MainDeck"]);
  return deck;
}

bool IsCourseDeckEntry(const LogEntry& entry) {
  Node top = entry.Json();
  if (!top["CourseDeck"].Exists()) return false;
  Node summary = top["CourseDeckSummary"];
  return summary.IsObject() && !summary["DeckId"].Str().empty();
}

Result<std::string> ParseCourseDeckEntry(const LogEntry& entry) {
  Node top = entry.Json();
  if (!top.IsObject()) return Fail(Error("entry is not JSON"));
  if (!top["CourseDeck"].Exists()) return Fail(Error("entry does not contain CourseDeck key"));
  Node summary = top["CourseDeckSummary"];
  if (!summary.IsObject()) return Fail(Error("CourseDeckSummary is missing or not an object"));
  std::string_view deck_id = summary["DeckId"].Str();
  if (deck_id.empty()) return Fail(Error("CourseDeckSummary.DeckId is missing or empty"));
  return std::string(deck_id);
}

Result<std::vector<DeckCard>> ParseCourseDeckCards(const LogEntry& entry) {
  Node top = entry.Json();
  if (!top.IsObject()) return Fail(Error("entry is not JSON"));
  Node course_deck = top["CourseDeck"];
  if (!course_deck.IsObject()) return Fail(Error("entry does not contain a CourseDeck object"));
  return ParseMainDeckSlots(course_deck["MainDeck"]);
}

std::optional<std::vector<DeckCard>> ParseConnectRespDeck(const LogEntry& entry) {
  Node event = entry.Json()["greToClientEvent"];
  if (!event.IsObject()) return std::nullopt;
  for (Node message : event["greToClientMessages"].Objects()) {
    if (message["type"].Str() != "GREMessageType_ConnectResp") continue;
    std::vector<int64_t> ids;
    if (const base::json::array* cards = message["connectResp"]["deckMessage"]["deckCards"].Arr()) {
      for (const value& v : *cards) {
        Node card(v);
        if (card.IsNumber() && card.Num() > 0) ids.push_back(card.Int());
      }
    }
    if (ids.empty()) continue;
    std::sort(ids.begin(), ids.end());
    std::vector<DeckCard> deck;
    for (int64_t id : ids) {
      if (deck.empty() || deck.back().arena_id != id) {
        deck.push_back({id, 1});
      } else {
        ++deck.back().quantity;
      }
    }
    return deck;
  }
  return std::nullopt;
}

std::optional<std::string> ParseEventRequestDeckID(const LogEntry& entry) {
  Node top = entry.Json();
  if (!top.IsObject()) return std::nullopt;
  const size_t brace = entry.raw.find('{');
  if (brace == std::string::npos) return std::nullopt;
  if (!IsEventRequestHead(std::string_view(entry.raw).substr(0, brace))) return std::nullopt;
  Node request = top["request"];
  if (request.IsObject()) return FindDeckIDKey(request);
  if (request.IsString()) {
    // Most event requests name no deck: skip decoding those.
    if (!MayHoldFold(request.Str(), "deckid")) return std::nullopt;
    return FindDeckIDKey(entry.RequestObject());
  }
  return FindDeckIDKey(top);
}

std::optional<DeckDeleteRequest> ParseDeckDeleteRequest(const LogEntry& entry) {
  Node top = entry.Json();
  if (!top.IsObject() || !EndsAtJSONStart(entry.raw)) return std::nullopt;
  std::string_view request_id = top["id"].Str();
  std::string_view request = top["request"].Str();
  if (request_id.empty() || request.empty()) return std::nullopt;
  DeckDeleteRequestBody body;
  if (!DecodeRequestInto(entry, body) || body.deck_id.empty()) return std::nullopt;
  return DeckDeleteRequest{std::string(request_id), std::move(body.deck_id)};
}

DeckDeleteResult DeckDeleteTracker::Observe(const LogEntry& entry) {
  if (!awaiting_.empty()) {
    std::string request_id = std::move(awaiting_);
    awaiting_.clear();
    if (auto it = pending_.find(request_id); it != pending_.end()) {
      DeckDeleteResult settled{std::move(it->second), BodyOutcome(entry)};
      Forget(request_id);
      // A new request where the body was awaited must still be tracked, or
      // its own deletion would never be reported.
      if (auto next = ParseDeckDeleteRequest(entry)) Remember(next->request_id, next->deck_id);
      return settled;
    }
  }
  if (auto request = ParseDeckDeleteRequest(entry)) {
    Remember(request->request_id, request->deck_id);
    return {};
  }
  // A JSON line is never a header: its object would have to end in the
  // ")" that only blanks may follow. Most lines are JSON; skip the search.
  if (entry.is_json || entry.tree_skipped) return {};
  if (auto request_id = ParseDeckDeleteResponseHeader(entry.raw)) {
    if (pending_.contains(*request_id)) awaiting_ = std::move(*request_id);
  }
  return {};
}

void DeckDeleteTracker::Remember(const std::string& request_id, const std::string& deck_id) {
  auto it = pending_.find(request_id);
  if (it != pending_.end()) {
    it->second = deck_id;
    return;
  }
  if (pending_.size() >= kMaxPending) {
    pending_.erase(order_.front());
    order_.erase(order_.begin());
  }
  order_.push_back(request_id);
  pending_.emplace(request_id, deck_id);
}

void DeckDeleteTracker::Forget(const std::string& request_id) {
  pending_.erase(request_id);
  if (auto it = std::find(order_.begin(), order_.end(), request_id); it != order_.end()) {
    order_.erase(it);
  }
}

}  // namespace qm::logreader
