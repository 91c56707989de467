/*
 * Exercises how a raw log line becomes an entry and how the text-response rules then treat that
 * entry. Most tests run a table of named cases through one function and print the case name or the
 * raw line on a mismatch. Entries are built with EntryFromLine, and some are then moved, copied,
 * decoded later or handed to a TextResponses. That object carries state from one line to the next,
 * so in its tests the order of lines is part of the case. Tree identity is checked by comparing
 * addresses, because equal values alone would not reveal a copy or a second decode.
 */
#include "services/daemon/internal/logreader/entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "pkg/testutil/result.h"
#include "services/daemon/internal/logreader/text_responses.h"

namespace qm::logreader {
namespace {

using testutil::FailsWithPrefix;
using testutil::HoldsJson;

// The is_json column is compared with the flag, the tree and the Json() view, so the three can't
// disagree. A timestamp may be set without JSON: the text after the object in the "words around"
// row makes the decode fail, yet "word" is kept as the prefix.
TEST(ParseJSON, LineDecoding) {
  struct Case {
    const char* name;
    const char* raw;
    bool is_json;
    const char* timestamp;
  } cases[] = {
      {"whole line is an object", R"({"a":1})", true, ""},
      {"prefix of spaces, date, time and word", R"(  2020-07-28 12:00:01 Info {"a":1})", true,
       "2020-07-28 12:00:01 Info"},
      {"words around an object", R"(word {"a":1} other)", false, "word"},
      {"only an array", R"([1,2,3])", false, ""},
      {"bracketed tag then an object", R"([UnityCrossThreadLogger] {"a":1})", true,
       "[UnityCrossThreadLogger]"},
      {"tag glued to the object", R"([UnityCrossThreadLogger]{"a":1})", true,
       "[UnityCrossThreadLogger]"},
      {"request arrow", R"([UnityCrossThreadLogger]==> Log.Info {"id":1})", true,
       "[UnityCrossThreadLogger]==> Log.Info"},
      {"array before an object is skipped for the brace", R"(x [1] {"a":1})", true, "x [1]"},
      {"plain text", "Success", false, ""},
      {"blank", "", false, ""},
      {"array after text gives a prefix only", "tag [1,2]", false, "tag"},
      {"unclosed object", R"(<== Deck {"a":)", false, "<== Deck"},
      {"object followed by white space", "{\"a\":1} \t", true, ""},
      {"top-level string after brace-less text", R"(x "a")", false, ""},
      {"invalid utf-8 inside a string still decodes", "{\"a\":\"\xff\"}", true, ""},
  };
  for (const auto& c : cases) {
    LogEntry e = EntryFromLine(c.raw);
    EXPECT_EQ(e.is_json, c.is_json) << c.name;
    EXPECT_EQ(e.timestamp, c.timestamp) << c.name;
    EXPECT_EQ(e.json.is_object(), c.is_json) << c.name;
    EXPECT_EQ(e.Json().Exists(), c.is_json) << c.name;
    EXPECT_FALSE(e.from_backlog);
  }
}

// A line left for its consumer to decode is delivered as the decoded one
// would be, and once decoded it is that entry.
TEST(DecodeDeferred, SameEntryAndDeliveryAsDecodingAtOnce) {
  // The order matters, since both delivery states run through the whole list. Plain lines are
  // placed straight after headers, empty objects and undecodable objects, where a different
  // treatment of the line before would change their own answer.
  const std::vector<const char*> lines = {
      R"({"a":1})",
      "{ \t\"a\":[1,{\"b\":2}]}",
      R"(  2020-07-28 12:00:01 Info {"a":1})",
      R"(<== DeckDeleteDeck(abc))",
      "Success",
      R"(word {"a":1} other)",
      "plain",
      R"([UnityCrossThreadLogger]==> Log.Info {"id":1,"request":"{\"x\":2}"})",
      R"(==> Deck.Save {"id":)",
      "plain after an undecodable key",
      "<== X(1)",
      "{}",
      "plain after an empty object",
      "<== Y(2)",
      "{ 1",
      "plain after a brace without a key",
      R"({"a":"\u00e9"} )",
      R"([1,2,3])",
  };
  LineArenaPool arenas;
  // Deliverable changes the state it is called on, so the two ways of reading need a state each,
  // and each state must see every line exactly once.
  TextResponses eager_state;
  TextResponses deferred_state;
  for (const char* raw : lines) {
    LogEntry eager = EntryFromLine(raw);
    LogEntry deferred = EntryFromLine(raw, arenas, nullptr, /*defer=*/true);
    // Asked before DecodeDeferred runs: the delivery decision has to come out the same while the
    // deferred entry still has no tree.
    EXPECT_EQ(deferred_state.Deliverable(deferred), eager_state.Deliverable(eager)) << raw;
    EXPECT_EQ(deferred.timestamp, eager.timestamp) << raw;
    // Not every line waits despite defer being true, so the checks on the undecoded form apply
    // only to those that do.
    if (deferred.tree_deferred) {
      EXPECT_FALSE(deferred.is_json) << raw;
      EXPECT_TRUE(deferred.json.is_null()) << raw;
    }
    DecodeDeferred(deferred, arenas);
    EXPECT_FALSE(deferred.tree_deferred) << raw;
    EXPECT_EQ(deferred.is_json, eager.is_json) << raw;
    // This holds for undecodable lines too, where both sides are null.
    EXPECT_EQ(deferred.json, eager.json) << raw;
    EXPECT_EQ(deferred.raw, raw);
    if (deferred.is_json) {
      EXPECT_EQ(deferred.Json()["a"].Exists(), eager.Json()["a"].Exists()) << raw;
    }
  }
  // Only lines whose object opens with a key wait; a second decode is none.
  LogEntry opens = EntryFromLine(R"(x {"a":1})", arenas, nullptr, true);
  // The prefix "x" does not prevent deferral; what counts is the text from the brace on.
  EXPECT_TRUE(opens.tree_deferred);
  DecodeDeferred(opens, arenas);
  DecodeDeferred(opens, arenas);
  // The first DecodeDeferred clears tree_deferred, so the second finds an entry that is not
  // deferred and must leave the tree as it is.
  EXPECT_EQ(opens.Json()["a"].Int(), 1);
  // An empty object and a brace followed by a digit do not open with a key, so both are handled at
  // once even though defer is asked for.
  EXPECT_FALSE(EntryFromLine("{}", arenas, nullptr, true).tree_deferred);
  EXPECT_FALSE(EntryFromLine("{ 1", arenas, nullptr, true).tree_deferred);
  // A line the skip says nothing keeps stays skipped, never deferred.
  LogEntry skipped =
      EntryFromLine(R"({"a":1})", arenas, [](std::string_view) { return true; }, true);
  // The skip callback says yes to any line and defer is true as well, so this pins which of the
  // two wins for a line that qualifies for both.
  EXPECT_TRUE(skipped.tree_skipped);
  EXPECT_FALSE(skipped.tree_deferred);
}

// Num() keeps the fraction, while Int() cuts toward zero: 12.7 gives 12 and -3.9 gives -3, where
// rounding down would give -4.
TEST(ParseJSON, NumbersAreDoublesTruncatedForIntegers) {
  LogEntry e = EntryFromLine(R"([Tag] {"x":12.7,"n":-3.9,"big":3000000000,"nested":{"l":[1.5]}})");
  ASSERT_TRUE(e.is_json);
  EXPECT_EQ(e.Json()["x"].Num(), 12.7);
  EXPECT_EQ(e.Json()["x"].Int(), 12);
  EXPECT_EQ(e.Json()["n"].Int(), -3);
  // 3000000000 is above 2147483647, the largest signed 32-bit value, so a narrower integer
  // anywhere on the way would fail here.
  EXPECT_EQ(e.Json()["big"].Int(), 3000000000);
  EXPECT_EQ(e.Json()["nested"]["l"][0].Int(), 1);
  // The tree stays in its per-line arena (not deep-copied to the heap),
  // outlives the line it came from and moves with the entry.
  EXPECT_TRUE(e.json.storage().is_deallocate_trivial());
  // From here on only the new owner is read. The arena pointer has to move together with the tree,
  // as the tree itself does not keep its memory alive.
  LogEntry moved = std::move(e);
  EXPECT_EQ(moved.Json()["x"].Int(), 12);
  // Move assignment (as a queue or an optional does) keeps the arena too.
  const boost::json::value* tree = &moved.json.as_object().at("x");
  // The target already holds a tree in an arena of its own, so the assignment has to drop that one
  // before it takes over the other.
  LogEntry assigned = EntryFromLine(R"({"y":1})");
  assigned = std::move(moved);
  EXPECT_TRUE(assigned.json.storage().is_deallocate_trivial());
  // The same address shows that the tree was re-seated. A deep copy would hold an equal value at
  // another address.
  EXPECT_EQ(&assigned.json.as_object().at("x"), tree);
  // A copy leaves the arena, so copies may travel to other tasks.
  LogEntry copy = assigned;
  // The default heap frees each block separately, so its storage does not report a trivial
  // deallocate; that tells it apart from a line's arena.
  EXPECT_FALSE(copy.json.storage().is_deallocate_trivial());
  EXPECT_EQ(copy.Json()["x"].Int(), 12);
}

// The second "a" replaces the first instead of adding a member: "a" reads 3 and the size is 2, not
// 3.
TEST(ParseJSON, RepeatedKeyKeepsLastValue) {
  LogEntry e = EntryFromLine(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(e.is_json);
  EXPECT_EQ(e.Json()["a"].Int(), 3);
  EXPECT_EQ(e.Json().Size(), 2u);
}

// A null pointer and a kept error are different answers. The request text "{" gives a non-null
// result holding an error, while an empty text or a request that is an object gives nullptr.
TEST(RequestJSON, DecodedOnceAndKeptWithTheEntry) {
  struct Case {
    const char* name;
    const char* line;
    std::optional<testutil::ResultMatch> want;  // nullopt: no request string
  } cases[] = {
      {"object text", R"({"request":"{\"DeckId\":\"d\"}"})", HoldsJson(R"({"DeckId":"d"})")},
      {"array text", R"({"request":"[1]"})", HoldsJson("[1]")},
      {"null text", R"({"request":"null"})", HoldsJson("null")},
      {"text that does not decode keeps its error", R"({"request":"{"})",
       FailsWithPrefix("json: ")},
      {"empty text", R"({"request":""})", std::nullopt},
      {"request object", R"({"request":{"a":1}})", std::nullopt},
      {"no request", R"({"a":1})", std::nullopt},
      {"not JSON", "plain", std::nullopt},
  };
  for (const auto& c : cases) {
    LogEntry e = EntryFromLine(c.line);
    const base::Result<base::json::value>* first = e.RequestJSON();
    // This must stop the test on a mismatch: the lines below dereference first and want, and
    // either could be empty if the two disagreed.
    ASSERT_EQ(first != nullptr, c.want.has_value()) << c.name;
    if (first == nullptr) continue;
    EXPECT_THAT(*first, *c.want) << c.name;
    EXPECT_EQ(e.RequestJSON(), first) << c.name << ": decoded again";
  }
}

TEST(RequestJSON, MovesTakeTheTreeAndCopiesDecodeTheirOwn) {
  LogEntry e = EntryFromLine(R"({"request":"{\"a\":1}"})");
  // The request is decoded before the move on purpose. Without a kept result there would be no
  // address to follow through the moves.
  const base::Result<base::json::value>* tree = e.RequestJSON();
  LogEntry moved = std::move(e);
  EXPECT_EQ(moved.RequestJSON(), tree);
  LogEntry assigned = EntryFromLine(R"({"request":"{\"b\":2}"})");
  // Makes the target keep a decoded request of its own, so that the move assignment has an old
  // result to replace and must not go on returning it.
  ASSERT_NE(assigned.RequestJSON(), nullptr);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.RequestJSON(), tree);
  EXPECT_EQ(base::json::Node(**assigned.RequestJSON())["a"].Int(), 1);

  // The copy is const, which also shows that the first decode works through a const entry.
  const LogEntry copy = assigned;
  ASSERT_NE(copy.RequestJSON(), nullptr);
  // The entry copied from is still alive and still holds its tree, so a different address can only
  // mean a separate decode.
  EXPECT_NE(copy.RequestJSON(), tree);
  EXPECT_EQ(copy.RequestObject()["a"].Int(), 1);
}

// Tasks asking at once all get the one tree that was kept.
TEST(RequestJSON, FirstCallsFromSeveralTasksAgree) {
  // Only the first calls on an entry can compete to store the result, so each round starts with a
  // fresh entry; repeating it gives different interleavings a chance.
  for (int round = 0; round < 20; ++round) {
    const LogEntry e = EntryFromLine(R"({"request":"{\"a\":[1,2,3]}"})");
    // Sized before the tasks start, so each task writes its own slot and the vector never
    // reallocates under them.
    std::vector<const base::Result<base::json::value>*> seen(4);
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < seen.size(); ++i) {
      tasks.emplace_back([&e, &seen, i] { seen[i] = e.RequestJSON(); });
    }
    // Destroying a std::jthread joins it, so after this line every slot is written. Reading seen
    // earlier would be a data race.
    tasks.clear();
    for (const auto* s : seen) EXPECT_EQ(s, e.RequestJSON());
  }
}

// A false answer must be certain, because ExtractBattlePassGraphID skips the decode on it; a
// needless true costs only a decode. The letters must also stand together: "deck" and "Id" in
// separate strings do not make "deckid".
TEST(MayHoldFold, Screen) {
  struct Case {
    const char* name;
    const char* text;
    const char* lower;
    bool may_hold;
  } cases[] = {
      {"exact", R"({"deckId":"x"})", "deckid", true},
      {"upper case", R"({"DECKID":"x"})", "deckid", true},
      {"at the very start", "DeckIdX", "deckid", true},
      {"at the very end", R"(xx DeCkId)", "deckid", true},
      {"absent", R"({"DraftId":"6c8f","Pack":1,"Pick":2})", "deckid", false},
      {"a piece only", R"({"deck":"x","Id":1})", "deckid", false},
      {"a unicode escape might spell it", R"({"deckId":"x"})", "deckid", true},
      {"word of hex letters only", R"({"a":"x"})", "fade", false},
      {"word of hex letters only, present", R"({"FADE":1})", "fade", true},
      {"first letter not a hex digit", R"({"GraphId":"g"})", "graphid", true},
      {"empty text", "", "deckid", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MayHoldFold(c.text, c.lower), c.may_hold) << c.name;
}

// At most one leading bracket pair is removed, and "<== " with its space must follow directly.
// "[A][B]<== Foo" leaves "[B]<== Foo", which starts with a bracket and is refused.
TEST(TextResponseHeader, Rule) {
  struct Case {
    const char* name;
    const char* line;
    bool header;
  } cases[] = {
      {"bare arrow", "<== DeckDeleteDeck(abc-123)", true},
      {"tag glued to the arrow", "[UnityCrossThreadLogger]<== DeckDeleteDeck(abc)", true},
      {"space between tag and arrow", "[UnityCrossThreadLogger] <== DeckDeleteDeck(abc)", false},
      {"leading white space trimmed", "  \t<== Foo", true},
      {"brace anywhere disqualifies", "<== Foo {", false},
      {"outgoing arrow", "==> Foo", false},
      {"arrow without its space", "<==Foo", false},
      {"arrow alone after trim", "<==", false},
      {"unclosed tag", "[Tag <== Foo", false},
      {"only the first bracket pair goes", "[A][B]<== Foo", false},
      {"plain text", "Success", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::IsTextResponseHeader(c.line), c.header) << c.name;
}

// The family is the last word before the brace, without arrows or a bracketed id: "<==
// DeckDeleteDeck(abc-1)" gives "DeckDeleteDeck". When no word is left, the name is
// "response-body".
TEST(UndecodableEventFamily, Naming) {
  struct Case {
    const char* name;
    const char* line;
    const char* family;
    bool looks_like_json;
  } cases[] = {
      {"request arrow with tag", R"([UnityCrossThreadLogger]==> DeckDeleteDeck {"id":1)",
       "DeckDeleteDeck", true},
      {"response header with id", R"(<== DeckDeleteDeck(abc-1) {"id":)", "DeckDeleteDeck", true},
      {"tag directly before object", R"([UnityCrossThreadLogger]{"a":)", "response-body", true},
      {"nothing before the brace", R"({"a")", "response-body", true},
      {"only white space before", " \t{\"a\"", "response-body", true},
      {"white space between brace and key", "Foo {\r\n\t \"a\"", "Foo", true},
      {"last word wins", R"(12:00 Info Event.Join {"a":1)", "Event.Join", true},
      {"arrows only", R"(<== {"a":1})", "response-body", true},
      {"arrows trimmed at both ends", R"(==>Name<== {"a")", "Name", true},
      {"brace then space and closing brace", "Foo { }", "", false},
      {"brace then digit", "Foo {1", "", false},
      {"brace at the end", "Foo {", "", false},
      {"no brace", "Foo bar", "", false},
  };
  for (const auto& c : cases) {
    // When the text after the brace does not look like a key, the flag is false and the family is
    // empty, so both are checked in every row.
    auto [family, ok] = UndecodableEventFamily(c.line);
    EXPECT_EQ(family, c.family) << c.name;
    EXPECT_EQ(ok, c.looks_like_json) << c.name;
  }
}

// A header lets exactly one following plain line through. After "<== X(1)", "Success" is delivered
// and uses up the allowance, so "plain" is dropped. A second header opens it again, and a JSON
// line closes it.
TEST(TextResponses, DeliveryRule) {
  struct Line {
    const char* raw;
    bool delivered;
  };
  struct Case {
    const char* name;
    std::vector<Line> lines;
  } cases[] = {
      {"header then bare answer, then plain text dropped",
       {{"<== DeckDeleteDeck(abc)", true}, {"Success", true}, {"plain", false}}},
      {"header then bare answer, then JSON",
       {{"<== DeckDeleteDeck(abc)", true}, {"Success", true}, {R"({"a":1})", true}}},
      {"header then bare answer, then another header",
       {{"<== X(1)", true}, {"Success", true}, {"<== Y(2)", true}, {"after", true}}},
      {"header, JSON, plain: JSON cleared it",
       {{"<== X(1)", true}, {R"({"a":1})", true}, {"plain", false}}},
      {"two headers in a row and the line after",
       {{"<== X(1)", true}, {"<== Y(2)", true}, {"body", true}, {"dropped", false}}},
      {"undecodable JSON with a key is delivered",
       {{R"(==> Deck.Save {"id":)", true}, {"plain", false}}},
      {"blank line right after a header", {{"<== X(1)", true}, {"", true}, {"", false}}},
      {"plain lines alone are dropped", {{"Mono path", false}, {"Loading", false}}},
      {"a match header is delivered, other headers of the kind are not",
       {{"[UnityCrossThreadLogger]1/2/2026 3:04:05 PM: Match to U1: GreToClientEvent", true},
        {"[UnityCrossThreadLogger]1/2/2026 3:04:05 PM: Match to U1: AuthenticateResponse", false}}},
  };
  for (const auto& c : cases) {
    // Each case starts with a fresh state, so a header at the end of one case can't let the first
    // line of the next one through.
    TextResponses state;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(state.Deliverable(EntryFromLine(c.lines[i].raw)), c.lines[i].delivered)
          << c.name << ", line " << i << ": " << c.lines[i].raw;
    }
  }
}

TEST(TextResponses, MatchHeaderUserID) {
  // One character over the longest accepted id. Dropping one with substr(1) gives the 64 that
  // still pass, so the two rows test both sides of the limit.
  const std::string long_id(65, 'A');
  struct Case {
    std::string name;
    std::string line;
    std::optional<std::string> user_id;
  } cases[] = {
      {"room header on its own line",
       "[UnityCrossThreadLogger]1/2/2026 3:04:05 PM: Match to AB12cd-_9: "
       "MatchGameRoomStateChangedEvent",
       "AB12cd-_9"},
      {"engine header before the line's JSON",
       R"([UnityCrossThreadLogger]1/2/2026 3:04:05 PM: Match to U1: GreToClientEvent {"a":1})",
       "U1"},
      {"trailing white space", "x: Match to U1: GreToClientEvent \r", "U1"},
      {"another kind of message", "x: Match to U1: AuthenticateResponse", std::nullopt},
      {"empty user id", "x: Match to : GreToClientEvent", std::nullopt},
      {"user id with a space", "x: Match to U 1: GreToClientEvent", std::nullopt},
      {"user id with a colon", "x: Match to U:1: GreToClientEvent", std::nullopt},
      {"user id too long", "x: Match to " + long_id + ": GreToClientEvent", std::nullopt},
      {"longest user id", "x: Match to " + long_id.substr(1) + ": GreToClientEvent",
       long_id.substr(1)},
      {"no Match to", "x: U1: GreToClientEvent", std::nullopt},
      {"the kind inside the JSON only", R"({"t":"Match to U1: GreToClientEvent"})", std::nullopt},
      {"empty line", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const LogEntry entry = EntryFromLine(c.line);
    // The result is converted to an optional string so that both sides of the comparison have one
    // type; a missing id must then match nullopt, not an empty string.
    auto got = MatchHeaderUserID(entry);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.user_id) << c.name;
  }
}

TEST(TextResponses, ResetByAssigningZero) {
  TextResponses state;
  EXPECT_TRUE(state.Deliverable(EntryFromLine("<== X(1)")));
  // Without the reset, the header above would still be waiting for its answer and "plain" would be
  // delivered as that answer.
  state = {};
  EXPECT_FALSE(state.Deliverable(EntryFromLine("plain")));
}

}  // namespace
}  // namespace qm::logreader
