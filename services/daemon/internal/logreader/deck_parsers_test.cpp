/*
 * Checks the deck readers by turning short hand-written log lines into entries with EntryFromLine
 * and comparing what comes back with an expected value. Small builders write the lines, so that
 * nested JSON is escaped the way a request string needs it. The readers that keep no state get one
 * line per table row, and their rows do not depend on each other. The delete tracker remembers
 * earlier entries, so its rows are lists of lines fed in log order to one tracker, with an
 * expected result after each line. Two further tests fill the tracker to its limit and watch which
 * request drops out.
 */
#include "services/daemon/internal/logreader/deck_parsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/testutil/result.h"

namespace qm::logreader {
namespace {

using testutil::FailsWith;
using testutil::FailsWithPrefix;
using testutil::HoldsJson;

using contract::DeckCard;

// Returns text as a quoted and escaped JSON string, ready to stand as a value: {"a":1} becomes
// "{\"a\":1}", outer quotes included. Callers therefore add no quotes of their own around it.
std::string AsJSONString(const std::string& text) {
  std::string out;
  base::json::AppendString(out, text);
  return out;
}

// A saved-deck request line whose request string holds request_object.
std::string SaveDeck(const std::string& request_object) {
  // request_object is escaped but not checked, so a row may pass broken text such as {"Summary":
  // and the outer line still parses. The failure then comes from decoding the request string, not
  // from "entry is not JSON".
  return R"([UnityCrossThreadLogger]==> Deck_UpsertDeckV2 {"id":"1","request":)" +
         AsJSONString(request_object) + "}";
}

// A deck submitted as 2021 clients wrote it: the request is a wrapper whose
// "Payload" text holds the deck's request.
std::string SetDeck2021(const std::string& payload_text) {
  // The payload is escaped twice: once as the "Payload" text and again when the wrapper becomes
  // the "request" string. Broken payload text leaves both outer layers valid, so only the
  // unwrapping of the payload can fail.
  return R"([UnityCrossThreadLogger]==> Event_SetDeck {"id":"2","request":)" +
         AsJSONString(R"({"Type":622,"TransId":"2","Payload":)" + AsJSONString(payload_text) +
                      "}") +
         "}";
}

// Each row is one line and the whole result expected for it: the payload as JSON, null for a deck
// that is not reported, or an error. FailsWithPrefix is used where further detail follows the
// fixed part of the message.
TEST(ParseDeckEntry, Table) {
  struct Case {
    const char* name;
    std::string line;
    testutil::ResultMatch want;  // "null": nothing to send
  };
  // In the slots row, 5.9 and 1.2 are truncated to card 5, quantity 1, which stays apart from the
  // earlier card 5, quantity 2, because saved decks keep their slots in order and do not merge
  // them. A zero quantity, a missing id, the string id "8" and the bare 9 drop out. A localised
  // name keeps its text after the last slash; when nothing follows that slash, the full name
  // stays. A request of null gets as far as the Summary check, while a list is refused as invalid
  // JSON.
  const Case cases[] = {
      {"localised name cleaned, no format, no deck",
       SaveDeck(R"({"Summary":{"DeckId":"d1","Name":"?=?Loc/Decks/Starter/Mono_Red_Aggro"}})"),
       HoldsJson(R"({"deck_id":"d1","name":"Mono Red Aggro","format":"Unknown","cards":[]})")},
      {"plain name kept, last format wins",
       SaveDeck(R"({"Summary":{"DeckId":"d1","Name":"My_Deck","Attributes":[)"
                R"({"name":"Format","value":"Standard"},{"name":"Other","value":"x"},)"
                R"({"name":"Format","value":"Historic"}]}})"),
       HoldsJson(R"({"deck_id":"d1","name":"My_Deck","format":"Historic","cards":[]})")},
      {"empty format value changes nothing",
       SaveDeck(R"({"Summary":{"DeckId":"d1","Name":"n","Attributes":[)"
                R"({"name":"Format","value":"Standard"},{"name":"Format","value":""},)"
                R"({"name":"Format","value":7},"Format"]}})"),
       HoldsJson(R"({"deck_id":"d1","name":"n","format":"Standard","cards":[]})")},
      {"main deck slots in both letter cases, bad slots dropped, equal ids kept apart",
       SaveDeck(R"({"Summary":{"DeckId":"d1","Name":"n"},"Deck":{"MainDeck":[)"
                R"({"CardId":5,"Quantity":2},{"cardId":6,"quantity":1},{"cardId":7,"quantity":0},)"
                R"({"quantity":3},{"cardId":"8","quantity":1},9,{"cardId":5.9,"Quantity":1.2}]}})"),
       HoldsJson(R"({"deck_id":"d1","name":"n","format":"Unknown","cards":[)"
                 R"({"arena_id":5,"quantity":2},{"arena_id":6,"quantity":1},)"
                 R"({"arena_id":5,"quantity":1}]})")},
      {"Deck without MainDeck",
       SaveDeck(
           R"({"Summary":{"DeckId":"d1","Name":"n"},"Deck":{"Sideboard":[{"cardId":1,"quantity":1}]}})"),
       HoldsJson(R"({"deck_id":"d1","name":"n","format":"Unknown","cards":[]})")},
      {"non-string name reads as empty", SaveDeck(R"({"Summary":{"DeckId":"d1","Name":5}})"),
       HoldsJson(R"({"deck_id":"d1","name":"","format":"Unknown","cards":[]})")},
      {"the bare localised prefix stays",
       SaveDeck(R"({"Summary":{"DeckId":"d1","Name":"?=?Loc/"}})"),
       HoldsJson(R"({"deck_id":"d1","name":"?=?Loc/","format":"Unknown","cards":[]})")},
      {"a localised name ending in a slash stays",
       SaveDeck(R"({"Summary":{"DeckId":"d1","Name":"?=?Loc/Decks/"}})"),
       HoldsJson(R"({"deck_id":"d1","name":"?=?Loc/Decks/","format":"Unknown","cards":[]})")},
      {"precon gives nothing",
       SaveDeck(R"({"Summary":{"DeckId":"d1","Name":"?=?Loc/Decks/Precon/Anything"}})"),
       HoldsJson("null")},
      {"a 2021 wrapped deck submission",
       SetDeck2021(
           R"({"EventName":"PremierDraft_VOW_20211111","Summary":{"DeckId":"d2","Name":"Draft",)"
           R"("Attributes":[{"name":"Format","value":"Draft"}]},"Deck":{"MainDeck":[{"cardId":5,"quantity":17}]}})"),
       HoldsJson(R"({"deck_id":"d2","name":"Draft","format":"Draft","cards":[)"
                 R"({"arena_id":5,"quantity":17}]})")},
      {"a 2021 wrapped deck submission whose payload is broken",
       SetDeck2021(R"({"Summary":{"DeckId":"d2")"),
       FailsWithPrefix("request field is not valid JSON: unwrap request Payload: ")},
      {"not JSON", "==> Deck_UpsertDeckV2", FailsWith("entry is not JSON")},
      {"no request", R"({"id":"1"})", FailsWith("entry does not contain a request string")},
      {"request is an object", R"({"request":{"Summary":{"DeckId":"d1"}}})",
       FailsWith("entry does not contain a request string")},
      {"request not JSON", SaveDeck(R"({"Summary":)"),
       FailsWithPrefix("request field is not valid JSON: ")},
      {"request a list", SaveDeck("[1]"), FailsWithPrefix("request field is not valid JSON: ")},
      {"request null", SaveDeck("null"), FailsWith("request has no Summary object")},
      {"no Summary", SaveDeck(R"({"Deck":{}})"), FailsWith("request has no Summary object")},
      {"empty DeckId", SaveDeck(R"({"Summary":{"DeckId":""}})"),
       FailsWith("Summary.DeckId is missing or empty")},
      {"numeric DeckId", SaveDeck(R"({"Summary":{"DeckId":5}})"),
       FailsWith("Summary.DeckId is missing or empty")},
  };
  // EXPECT_THAT does not stop the loop, so one run reports all failing rows, each by its name.
  for (const Case& c : cases) {
    EXPECT_THAT(ParseDeckEntry(EntryFromLine(c.line)), c.want) << c.name;
  }
}

// Classifier and parser must agree on what reaches the parser, so these rows reuse shapes from the
// ParseDeckEntry table. A preconstructed deck is true here although parsing it yields nothing.
TEST(IsDeckEntry, Table) {
  struct Case {
    const char* name;
    std::string line;
    bool want;
  };
  // The last rows separate two kinds of broken payload. {"Summary":{"DeckId": cannot be decoded
  // but names "Summary", so it counts and its parser can report the error; {"EventName": does not
  // name it and is left alone. A broken request without a wrapper, the single brace, gives false.
  const Case cases[] = {
      {"saved deck", SaveDeck(R"({"Summary":{"DeckId":"d1"}})"), true},
      {"precon is still a deck entry",
       SaveDeck(R"({"Summary":{"DeckId":"d1","Name":"?=?Loc/Decks/Precon/x"}})"), true},
      {"empty DeckId", SaveDeck(R"({"Summary":{"DeckId":""}})"), false},
      {"Summary not an object", SaveDeck(R"({"Summary":"d1"})"), false},
      {"request not JSON", SaveDeck("{"), false},
      {"request an object", R"({"request":{"Summary":{"DeckId":"d1"}}})", false},
      {"not JSON", "Summary DeckId", false},
      {"a 2021 wrapped deck submission", SetDeck2021(R"({"Summary":{"DeckId":"d2"}})"), true},
      {"... whose payload is broken: its parser reports it",
       SetDeck2021(R"({"Summary":{"DeckId":)"), true},
      {"a wrapped request of something else", SetDeck2021(R"({"EventName":"x"})"), false},
      {"... whose payload is broken", SetDeck2021(R"({"EventName":)"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDeckEntry(EntryFromLine(c.line)), c.want) << c.name;
}

// Runs the classifier, the id reader and the card reader over the same line, since they demand
// different things of it and can disagree.
TEST(CourseDeck, Table) {
  struct Case {
    const char* name;
    std::string line;
    bool is_course_deck;
    testutil::ResultMatch deck_id;
    testutil::ResultMatch cards;
  };
  // Shared by the rows whose "CourseDeck" is absent or null; the card reader answers both with the
  // same error.
  const auto no_course_deck = FailsWith("entry does not contain a CourseDeck object");
  // A null "CourseDeck" shows the difference: the key is present, which is enough for the
  // classifier and the id, but the cards need an object. In the other direction, an empty
  // "CourseDeck" object gives [] even when the summary is missing or its DeckId is empty, because
  // the card reader does not depend on the summary.
  const Case cases[] = {
      {"submitted deck",
       R"({"CourseDeckSummary":{"DeckId":"c1"},"CourseDeck":{"MainDeck":[{"cardId":3,"quantity":4}]}})",
       true, HoldsJson(R"("c1")"), HoldsJson(R"([{"arena_id":3,"quantity":4}])")},
      {"CourseDeck without MainDeck", R"({"CourseDeckSummary":{"DeckId":"c1"},"CourseDeck":{}})",
       true, HoldsJson(R"("c1")"), HoldsJson("[]")},
      {"CourseDeck null", R"({"CourseDeckSummary":{"DeckId":"c1"},"CourseDeck":null})", true,
       HoldsJson(R"("c1")"), no_course_deck},
      {"no CourseDeck key", R"({"CourseDeckSummary":{"DeckId":"c1"}})", false,
       FailsWith("entry does not contain CourseDeck key"), no_course_deck},
      {"no summary", R"({"CourseDeck":{}})", false,
       FailsWith("CourseDeckSummary is missing or not an object"), HoldsJson("[]")},
      {"summary without DeckId", R"({"CourseDeck":{},"CourseDeckSummary":{"DeckId":""}})", false,
       FailsWith("CourseDeckSummary.DeckId is missing or empty"), HoldsJson("[]")},
      {"not JSON", "CourseDeck", false, FailsWith("entry is not JSON"),
       FailsWith("entry is not JSON")},
  };
  for (const Case& c : cases) {
    // One entry serves all three calls, so a call that altered it would show up in the ones after
    // it.
    LogEntry e = EntryFromLine(c.line);
    EXPECT_EQ(IsCourseDeckEntry(e), c.is_course_deck) << c.name;
    EXPECT_THAT(ParseCourseDeckEntry(e), c.deck_id) << c.name;
    EXPECT_THAT(ParseCourseDeckCards(e), c.cards) << c.name;
  }
}

// messages goes in as raw JSON, not as an escaped string, because the event is a nested object in
// the line. Callers pass the text of a whole list, brackets included.
std::string GreEvent(const std::string& messages) {
  return R"({"transactionId":"t","greToClientEvent":{"greToClientMessages":)" + messages + "}}";
}

// Covers both halves of the reader: choosing the message, then counting its cards. nullopt means
// that no message listed a deck, which is different from an empty list.
TEST(ParseConnectRespDeck, Table) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::vector<DeckCard>> want;
  };
  // In the first row [3,1,3,0,-2,"4",2.7] counts 3 twice and 1 once, and 2.7 truncates to 2; 0, -2
  // and the string "4" are dropped. Sorted by id that gives {1,1}, {2,1}, {3,2}, each pair being
  // id and quantity. The row with other messages only carries a full card list under another type,
  // so nothing but the type check can reject it.
  const Case cases[] = {
      {"counted and sorted",
       GreEvent(R"([{"type":"GREMessageType_ConnectResp","connectResp":{"deckMessage":)"
                R"({"deckCards":[3,1,3,0,-2,"4",2.7]}}}])"),
       std::vector<DeckCard>{{1, 1}, {2, 1}, {3, 2}}},
      {"empty ConnectResp skipped for a later one",
       GreEvent(
           R"([{"type":"GREMessageType_ConnectResp","connectResp":{"deckMessage":{"deckCards":[]}}},)"
           R"({"type":"GREMessageType_GameStateMessage"},"x",)"
           R"({"type":"GREMessageType_ConnectResp","connectResp":{"deckMessage":{"deckCards":[9]}}}])"),
       std::vector<DeckCard>{{9, 1}}},
      {"ConnectResp without a deck",
       GreEvent(R"([{"type":"GREMessageType_ConnectResp","connectResp":{}}])"), std::nullopt},
      {"other messages only",
       GreEvent(
           R"([{"type":"GREMessageType_GameStateMessage","connectResp":{"deckMessage":{"deckCards":[1]}}}])"),
       std::nullopt},
      {"event not an object", R"({"greToClientEvent":[1]})", std::nullopt},
      {"not JSON", "GREMessageType_ConnectResp", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseConnectRespDeck(EntryFromLine(c.line)), c.want) << c.name;
}

// Two conditions must hold together: the text before the first brace has the exact request form,
// and the request object names a deck. Rows that break one of them keep the other valid, so a
// wrong nullopt or a wrong id points to a single rule.
TEST(ParseEventRequestDeckID, Table) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> want;
  };
  // Some rows leave the tag out on purpose: only the end of the text before the brace matters, not
  // what stands ahead of the arrow.
  const std::string tag = "[UnityCrossThreadLogger]";
  const Case cases[] = {
      {"request string, key in other case",
       tag + R"(==> EventSetDeck2 {"id":"1","request":)" +
           AsJSONString(R"({"EventName":"X","DeckID":"abc"})") + "}",
       "abc"},
      {"request object", tag + R"(==> Event_Join {"request":{"deckId":"abc"}})", "abc"},
      {"no request: the entry itself", R"(==> EventX {"DECKID":"top"})", "top"},
      {"request of another kind: the entry itself", R"(==> EventX {"request":5,"deckId":"top"})",
       "top"},
      {"non-string and empty ids skipped",
       R"(==> EventX {"request":{"deckId":5,"DeckId":"","deckid":"z"}})", "z"},
      {"nested ids are not looked at", R"(==> EventX {"request":{"Deck":{"deckId":"n"}}})",
       std::nullopt},
      {"two blanks before the brace", tag + R"(==> EventSetDeck2  {"request":{"deckId":"abc"}})",
       std::nullopt},
      {"no blank before the brace", R"(==> EventSetDeck2{"request":{"deckId":"abc"}})",
       std::nullopt},
      {"dotted request name", R"(==> Event.SetDeck {"request":{"deckId":"abc"}})", std::nullopt},
      {"not an event request", R"(==> DeckUpsert {"request":{"deckId":"abc"}})", std::nullopt},
      {"response arrow", R"(<== EventSetDeck {"request":{"deckId":"abc"}})", std::nullopt},
      {"request string not an object", R"(==> EventX {"request":"[1]","deckId":"top"})",
       std::nullopt},
      {"request string null", R"(==> EventX {"request":"null","deckId":"top"})", std::nullopt},
      {"request string not JSON", R"(==> EventX {"request":"{","deckId":"top"})", std::nullopt},
      {"not JSON", R"(==> EventX {"deckId":)", std::nullopt},
      {"the last of several arrows decides", R"(==> DeckX ==> EventA_1 {"deckId":"abc"})", "abc"},
      {"an arrow glued to earlier text", R"(x==> EventA {"deckId":"abc"})", "abc"},
      {"Event with no name", R"(==> Event {"deckId":"abc"})", std::nullopt},
      {"a name with a dash", R"(==> EventA-B {"deckId":"abc"})", std::nullopt},
      {"a tab before the brace", "==> EventA\t{\"deckId\":\"abc\"}", std::nullopt},
      {"an arrow without its blank", R"(==>EventA {"deckId":"abc"})", std::nullopt},
      {"key spelled with a unicode escape in the request string",
       R"(==> EventX {"request":)" + AsJSONString(R"({"d\u0065ckId":"abc"})") + "}", "abc"},
      {"request string naming no deck",
       R"(==> EventX {"request":)" + AsJSONString(R"({"DraftId":"d","Pack":1})") + "}",
       std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseEventRequestDeckID(EntryFromLine(c.line)), c.want) << c.name;
}

// Both ids are pasted in without escaping, so they must contain no quotes or backslashes. Only the
// finished inner object is escaped, to become the "request" string.
std::string DeleteRequest(const std::string& request_id, const std::string& deck_id) {
  return R"([UnityCrossThreadLogger]==> DeckDeleteDeck {"id":")" + request_id + R"(","request":)" +
         AsJSONString(R"({"DeckId":")" + deck_id + R"("})") + "}";
}
// The line holds no brace and so no JSON, which the tracker requires of a header. An empty
// request_id gives "DeckDeleteDeck()", used to check that an empty id settles nothing.
std::string DeleteHeader(const std::string& request_id) {
  return "[UnityCrossThreadLogger]<== DeckDeleteDeck(" + request_id + ")";
}

// Each row is a small log: the answer to a line depends on the lines before it, so steps cannot be
// reordered or dropped without changing what the later ones expect.
TEST(DeckDeleteTracker, Sequences) {
  struct Step {
    // The defaults let a step that settles nothing be written as its line alone. A step that
    // settles gives both the deck and the outcome.
    Step(std::string l, std::string deck = "", DeckDeleteOutcome outcome = DeckDeleteOutcome::kNone)
        : line(std::move(l)), want_deck(std::move(deck)), want_outcome(outcome) {}
    std::string line;
    std::string want_deck;  // empty: nothing settled
    DeckDeleteOutcome want_outcome;
  };
  using enum DeckDeleteOutcome;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The usual path is request, header, body, and only the body step expects a result. Rows with a
  // malformed header still end in "Success", to show that this word settles nothing unless an
  // accepted header came directly before it. In the interleaved row B settles before the older A,
  // so pairing goes by id and not by age. With a repeated id the later deck, D2, replaces D1.
  const Case cases[] = {
      {"success between blanks",
       {{DeleteRequest("R", "D")}, {DeleteHeader("R")}, {"  Success \t", "D", kSuccess}}},
      {"bare header without tag, any body is a failure",
       {{DeleteRequest("R", "D")},
        {"<== DeckDeleteDeck(R)  "},
        {R"({"error":{"code":7}})", "D", kFailed}}},
      {"header for an id never requested", {{DeleteHeader("X")}, {"Success"}}},
      {"two bodies settle once",
       {{DeleteRequest("R", "D")}, {DeleteHeader("R")}, {"Success", "D", kSuccess}, {"Success"}}},
      {"header with text after the parenthesis",
       {{DeleteRequest("R", "D")}, {DeleteHeader("R") + " done"}, {"Success"}}},
      {"brace before the marker",
       {{DeleteRequest("R", "D")}, {"{ <== DeckDeleteDeck(R)"}, {"Success"}}},
      {"a JSON line is not a header",
       {{DeleteRequest("R", "D")}, {DeleteHeader("R") + R"( {"a":1})"}, {"Success"}}},
      {"empty id in the header", {{DeleteRequest("R", "D")}, {DeleteHeader("")}, {"Success"}}},
      {"repeated request id takes the new deck",
       {{DeleteRequest("R", "D1")},
        {DeleteRequest("R", "D2")},
        {DeleteHeader("R")},
        {"Success", "D2", kSuccess}}},
      {"request key in lower case",
       {{R"(==> DeckDeleteDeck {"id":"R","request":"{\"deckid\":\"D\"}"})"},
        {DeleteHeader("R")},
        {"Success", "D", kSuccess}}},
      {"other request names are not deletions",
       {{R"(==> DeckDeleteDeckV2 {"id":"R","request":"{\"DeckId\":\"D\"}"})"},
        {DeleteHeader("R")},
        {"Success"}}},
      {"request without an id",
       {{R"(==> DeckDeleteDeck {"request":"{\"DeckId\":\"D\"}"})"},
        {DeleteHeader("")},
        {"Success"}}},
      {"a new request arriving as the body is remembered",
       {{DeleteRequest("R1", "D1")},
        {DeleteHeader("R1")},
        {DeleteRequest("R2", "D2"), "D1", kFailed},
        {DeleteHeader("R2")},
        {"Success", "D2", kSuccess}}},
      {"interleaved requests settle by id",
       {{DeleteRequest("A", "DA")},
        {DeleteRequest("B", "DB")},
        {DeleteHeader("B")},
        {"Success", "DB", kSuccess},
        {DeleteHeader("A")},
        {"Failure", "DA", kFailed}}},
  };
  for (const Case& c : cases) {
    // A new tracker for each row, because rows reuse the id "R" and some end with that request
    // still pending.
    DeckDeleteTracker tracker;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // Steps that expect nothing are fed and checked too: a result that came one entry early or
      // late would fail at its own step.
      DeckDeleteResult got = tracker.Observe(EntryFromLine(s.line));
      EXPECT_EQ(got.deck_id, s.want_deck) << c.name << ", step " << i;
      EXPECT_EQ(got.outcome, s.want_outcome) << c.name << ", step " << i;
    }
  }
}

// Shows that going over the limit costs exactly one request, the oldest, and leaves the next
// oldest usable.
TEST(DeckDeleteTracker, ThirtyThirdRequestEvictsTheOldest) {
  DeckDeleteTracker tracker;
  // Counting from 0 to 32 inclusive sends 33 requests, one more than kMaxPending, so remembering
  // R32 pushes out R0.
  for (int i = 0; i <= 32; ++i) {
    tracker.Observe(EntryFromLine(DeleteRequest("R" + std::to_string(i), "D" + std::to_string(i))));
  }
  // R0 was evicted: its header is not awaited and its body settles nothing.
  EXPECT_EQ(tracker.Observe(EntryFromLine(DeleteHeader("R0"))).outcome, DeckDeleteOutcome::kNone);
  EXPECT_EQ(tracker.Observe(EntryFromLine("Success")).outcome, DeckDeleteOutcome::kNone);
  // R1 is still pending.
  tracker.Observe(EntryFromLine(DeleteHeader("R1")));
  // R1 was the second request sent; that it still settles with its own deck proves that only R0
  // was evicted.
  DeckDeleteResult got = tracker.Observe(EntryFromLine("Success"));
  EXPECT_EQ(got.deck_id, "D1");
  EXPECT_EQ(got.outcome, DeckDeleteOutcome::kSuccess);
}

// Pins the order of work inside one Observe call when a single entry both ends one deletion and
// starts another.
TEST(DeckDeleteTracker, RequestAsBodyWithAFullTableEvictsNothing) {
  DeckDeleteTracker tracker;
  // Here the loop stops at R31, which makes 32 requests: the table is exactly full and nothing has
  // been evicted yet.
  for (int i = 0; i < 32; ++i) {
    tracker.Observe(EntryFromLine(DeleteRequest("R" + std::to_string(i), "D" + std::to_string(i))));
  }
  // The header alone settles nothing. It only makes the next entry count as the body for R0.
  tracker.Observe(EntryFromLine(DeleteHeader("R0")));
  // R0 settles (as a failure: its body is not "Success") before R32 is
  // remembered, so the table has room and R1 stays pending.
  DeckDeleteResult got = tracker.Observe(EntryFromLine(DeleteRequest("R32", "D32")));
  EXPECT_EQ(got.deck_id, "D0");
  EXPECT_EQ(got.outcome, DeckDeleteOutcome::kFailed);
  // R32 settles only if the entry that served as a body was also stored as a request. R1 is the
  // oldest one left, so it would be the one lost if R32 were stored before R0 was removed.
  for (const char* id : {"R32", "R1"}) {
    tracker.Observe(EntryFromLine(DeleteHeader(id)));
    got = tracker.Observe(EntryFromLine("Success"));
    // id + 1 steps past the leading "R", so "R32" gives "32" and the expected deck is "D32".
    EXPECT_EQ(got.deck_id, std::string("D") + (id + 1)) << id;
    EXPECT_EQ(got.outcome, DeckDeleteOutcome::kSuccess) << id;
  }
}

}  // namespace
}  // namespace qm::logreader
