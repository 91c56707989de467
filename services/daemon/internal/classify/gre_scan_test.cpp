/*
 * Holds the quick line skim ScanGRELine against hand-written lines and against a recorded game.
 * FromTree works out the same flags from a fully parsed tree and serves as the reference. The
 * table test checks literal expectations first and consults the tree only for text the skim calls
 * plain. The log test asks for exact agreement with the tree on each line that has the event key,
 * and for doubt once such a line is cut short. Both tests also check that PlainAndUnkept follows
 * from the other two answers.
 */
#include "services/daemon/internal/classify/gre_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/text.h"
#include "pkg/testutil/testutil.h"

namespace qm::classify {
namespace {

using base::json::Node;

// What a consumer reads of a decoded line: the tree's own answer, to hold the
// skim against.
GREScan FromTree(const base::json::value& tree) {
  GREScan scan;
  // A tree exists only for text that parsed, so this is set without a check; the tests compare
  // just the other two flags with it.
  scan.plain = true;
  // Only a message's own members are looked at. A "type" deeper inside, such as the one in an
  // action's object, has no say in either flag.
  for (Node msg : Node(tree)["greToClientEvent"]["greToClientMessages"].Objects()) {
    if (msg["type"].Str() == kGREConnectResp) scan.connect_resp = true;
    // Either reason is enough: a message whose type is not on the kept list still counts when it
    // has a gameStateMessage member.
    if (KeptGREMessageType(msg["type"].Str()) || msg["gameStateMessage"].Exists()) scan.kept = true;
  }
  return scan;
}

// Wraps messages in a complete envelope with other top-level keys ahead of the event. The text is
// pasted in raw: "" gives an empty list, several messages need their own commas, and broken JSON
// stays broken.
std::string Line(std::string_view messages) {
  return R"({ "transactionId": "t1", "requestId": 4, "timestamp": "637317212531038999", )"
         R"("greToClientEvent": { "greToClientMessages": [ )" +
         std::string(messages) + " ] } }";
}

// An unkept message with a nested object, used wherever a row needs a harmless neighbour.
constexpr std::string_view kUI =
    R"({ "type": "GREMessageType_UIMessage", "systemSeatIds": [ 1 ], "msgId": 9, "uiMessage": { "onHover": { "objectId": 7 } } })";
// The inner action carries a "type" that names the connect response. A skim that matched the text
// at any depth would wrongly set connect_resp and kept here.
constexpr std::string_view kActions =
    R"({ "type": "GREMessageType_ActionsAvailableReq", "msgId": 3, "actionsAvailableReq": { "actions": [ { "actionType": "ActionType_Pass", "type": "GREMessageType_ConnectResp" } ] } })";

// One line of text and the three flags expected of it. Rows in doubt expect false for all three,
// so a skim that gives up must not leave a half-found flag behind.
struct Case {
  std::string name;
  std::string text;
  bool plain;
  bool connect_resp;
  bool kept;
};

// Each row is judged twice when plain: against its literal flags, then against the parsed tree.
// Rows in doubt are judged by the literals alone, as some of them are valid JSON and others are
// not.
TEST(ScanGRELine, MessageTypesAndDoubts) {
  const std::vector<Case> cases = {
      // Kept and unkept messages.
      {"only unkept types", Line(std::string(kUI) + ", " + std::string(kActions)), true, false,
       false},
      {"connect response",
       Line(
           R"({ "type": "GREMessageType_ConnectResp", "systemSeatIds": [ 1 ], "connectResp": { "deckMessage": { "deckCards": [ 1, 2 ] } } })"),
       true, true, true},
      {"game state",
       Line(R"({ "type": "GREMessageType_GameStateMessage", "gameStateMessage": {} })"), true,
       false, true},
      {"mulligan request",
       Line(R"({ "type": "GREMessageType_MulliganReq", "mulliganReq": { "mulliganCount": 1 } })"),
       true, false, true},
      {"queued game state: kept by its member",
       Line(
           R"({ "type": "GREMessageType_QueuedGameStateMessage", "gameStateMessage": { "turnInfo": { "turnNumber": 1 } } })"),
       true, false, true},
      {"game state member before the type",
       Line(
           R"({ "gameStateMessage": { "type": "GameStateType_Full" }, "type": "GREMessageType_TimerStateMessage" })"),
       true, false, true},
      {"mixed: one kept message among unkept ones",
       Line(
           std::string(kUI) +
           R"(, { "type": "GREMessageType_GameStateMessage", "gameStateMessage": { "zones": [] } }, )" +
           std::string(kActions)),
       true, false, true},
      {"no messages", Line(""), true, false, false},
      {"message without a type", Line(R"({ "msgId": 1 })"), true, false, false},
      {"type of another kind", Line(R"({ "type": 7 })"), true, false, false},
      {"kept type named only inside a nested object", Line(std::string(kActions)), true, false,
       false},
      {"kept type inside a string value",
       Line(
           R"({ "type": "GREMessageType_UIMessage", "note": "\"type\": \"GREMessageType_ConnectResp\"" })"),
       true, false, false},
      {"kept type as a member's key",
       Line(R"({ "type": "GREMessageType_UIMessage", "GREMessageType_ConnectResp": 1 })"), true,
       false, false},
      {"other members of the event",
       R"({"greToClientEvent":{"extra":{"greToClientMessages":7},"greToClientMessages":[{"type":"GREMessageType_UIMessage"}]}})",
       true, false, false},
      {"white space everywhere",
       "{\n\"greToClientEvent\" :\r{ \"greToClientMessages\" : [ {\"type\" : "
       "\"GREMessageType_UIMessage\" , \"a\" : [ true , false , null , -0.5 , 0 ] } ] } }\n ",
       true, false, false},
      {"plain escapes in values",
       Line(R"({ "type": "GREMessageType_UIMessage", "s": "a\"b\\c\/d\b\f\n\r\t" })"), true, false,
       false},
      {"type spelled with an escape counts as kept",
       Line(R"({ "type": "GREMessageType_Game\/State" })"), true, false, true},
      {"invalid UTF-8 bytes pass",
       Line("{ \"type\": \"GREMessageType_UIMessage\", \"s\": \"\xff\xfe\" }"), true, false, false},

      // Doubts: the caller decodes these.
      {"cut line", Line(std::string(kUI)).substr(0, 90), false, false, false},
      {"cut inside a string", R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMess)",
       false, false, false},
      {"text after the object", Line(std::string(kUI)) + " x", false, false, false},
      {"two objects", Line(std::string(kUI)) + Line(std::string(kUI)), false, false, false},
      {"foreign top-level key", R"({"request":"x","greToClientEvent":{"greToClientMessages":[]}})",
       false, false, false},
      {"no greToClientEvent", R"({"transactionId":"t"})", false, false, false},
      {"event not an object", R"({"greToClientEvent":[]})", false, false, false},
      {"event without messages", R"({"greToClientEvent":{}})", false, false, false},
      {"messages not a list", R"({"greToClientEvent":{"greToClientMessages":{}}})", false, false,
       false},
      {"a message not an object", R"({"greToClientEvent":{"greToClientMessages":[1]}})", false,
       false, false},
      {"repeated event",
       R"({"greToClientEvent":{"greToClientMessages":[]},"greToClientEvent":{"greToClientMessages":[]}})",
       false, false, false},
      {"repeated message list",
       R"({"greToClientEvent":{"greToClientMessages":[],"greToClientMessages":[]}})", false, false,
       false},
      {"repeated type",
       Line(R"({ "type": "GREMessageType_UIMessage", "type": "GREMessageType_UIMessage" })"), false,
       false, false},
      {"escaped top-level key", R"({"greToClient\u0045vent":{"greToClientMessages":[]}})", false,
       false, false},
      {"escaped message key", Line(R"({ "typ\/e": "GREMessageType_UIMessage" })"), false, false,
       false},
      {"unicode escape in a value",
       Line(R"({ "type": "GREMessageType_UIMessage", "s": "\u0041" })"), false, false, false},
      {"unicode escape spelling a kept type",
       Line(R"({ "type": "GREMessageType_Connect\u0052esp" })"), false, false, false},
      {"bad escape", Line(R"({ "type": "GREMessageType_UIMessage", "s": "\x" })"), false, false,
       false},
      {"control character in a string",
       Line("{ \"type\": \"GREMessageType_UIMessage\", \"s\": \"a\x01\" }"), false, false, false},
      {"exponent", Line(R"({ "type": "GREMessageType_UIMessage", "n": 1e400 })"), false, false,
       false},
      {"number with a leading zero", Line(R"({ "type": "GREMessageType_UIMessage", "n": 01 })"),
       false, false, false},
      {"number without fraction digits", Line(R"({ "type": "GREMessageType_UIMessage", "n": 1. })"),
       false, false, false},
      {"bare minus", Line(R"({ "type": "GREMessageType_UIMessage", "n": - })"), false, false,
       false},
      {"very long number",
       Line(R"({ "type": "GREMessageType_UIMessage", "n": )" + std::string(400, '9') + " }"), false,
       false, false},
      {"misspelt literal", Line(R"({ "type": "GREMessageType_UIMessage", "b": tru })"), false,
       false, false},
      {"trailing comma", Line(R"({ "type": "GREMessageType_UIMessage", })"), false, false, false},
      {"comment", Line(R"({ "type": "GREMessageType_UIMessage" /* c */ })"), false, false, false},
      {"deep nesting",
       Line(R"({ "type": "GREMessageType_UIMessage", "d": )" + std::string(600, '[') +
            std::string(600, ']') + " }"),
       false, false, false},
      {"a list, not an object", R"([{"greToClientEvent":{"greToClientMessages":[]}}])", false,
       false, false},
      {"empty text", "", false, false, false},
      {"another game message",
       R"({"transactionId":"t","matchGameRoomStateChangedEvent":{"gameRoomInfo":{}}})", false,
       false, false},
      {"draft notice", R"({"draftId":"d1","PackCards":"1,2"})", false, false, false},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same checks.
    SCOPED_TRACE(c.name);
    const GREScan got = ScanGRELine(c.text);
    EXPECT_EQ(got.plain, c.plain);
    EXPECT_EQ(got.connect_resp, c.connect_resp);
    EXPECT_EQ(got.kept, c.kept);
    // A doubtful line must answer false here too. For the cut line plain and kept are both false,
    // so false && !false is false and the line is not taken for an unkept one.
    EXPECT_EQ(PlainAndUnkept(c.text), c.plain && !c.kept);
    // A plain text is one the line decoder reads, with the same message
    // types; the skim may keep more than the tree shows, never less.
    if (got.plain) {
      auto tree = base::json::Parse(c.text);
      // Ends the whole test rather than one row, because the next line dereferences the tree.
      ASSERT_TRUE(tree.has_value());
      const GREScan want = FromTree(*tree);
      // The connect flag has no leeway in either direction, unlike kept below.
      EXPECT_EQ(got.connect_resp, want.connect_resp);
      // An implication: it fails only when the tree keeps a message and the skim does not. Plain
      // equality would be too strict for a type written with an escape, which the skim keeps
      // unread.
      EXPECT_TRUE(got.kept || !want.kept);
    }
  }
}

// Every game-rules-engine line of a real game: the skim reads each one as
// plain, with the message types its tree holds; every prefix of it is in
// doubt.
TEST(ScanGRELine, RealGameLines) {
  // The name logs, used as a directory on the next line, comes from this macro.
  QM_SKIP_WITHOUT_FIXTURES(logs);
  const std::string data = testutil::ReadFile(logs / "session-2020-07-match.log");
  int lines = 0;
  int unkept = 0;
  // A view into data, as are line and text below, so data must stay unchanged until the loop ends.
  std::string_view rest = data;
  while (!rest.empty()) {
    // The last line may lack a line feed; find then returns npos and the minimum makes the rest of
    // the text the line.
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    // Steps over the line feed as well. With "ab" left and no line feed, end + 1 is 3, so the
    // clamp to 2 keeps remove_prefix within the view.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.find("\"greToClientEvent\"") == std::string_view::npos) continue;
    // Drops what the log puts before the object and the white space after it. The trimming matters
    // for the cuts below: with a trailing blank left in place, removing one character would still
    // leave a complete object.
    const std::string_view text = base::TrimSpace(line.substr(line.find('{')));
    auto tree = base::json::Parse(text);
    ASSERT_TRUE(tree.has_value());
    const GREScan want = FromTree(*tree);
    const GREScan got = ScanGRELine(text);
    // Asserted, not just expected, since the flags checked next mean something only for a plain
    // line.
    ASSERT_TRUE(got.plain) << text.substr(0, 200);
    EXPECT_EQ(got.connect_resp, want.connect_resp);
    // Equality here, stricter than the table's one-way check.
    EXPECT_EQ(got.kept, want.kept) << text.substr(0, 200);
    // The line is known to be plain by now, so the answer depends on kept alone.
    EXPECT_EQ(PlainAndUnkept(text), !want.kept);
    // Three cuts are tried per line. For 300 characters they keep 100, 298 and 299; the last one
    // lacks nothing but the closing brace.
    for (size_t cut : {text.size() / 3, text.size() - 2, text.size() - 1}) {
      EXPECT_FALSE(ScanGRELine(text.substr(0, cut)).plain);
    }
    ++lines;
    // The bool adds 0 or 1.
    unkept += !want.kept;
  }
  // Exact totals keep the test from passing with an empty log or a key filter that matches
  // nothing. They belong to this one recording: 131 event lines, of which 12 are unkept and 119
  // kept.
  EXPECT_EQ(lines, 131);
  EXPECT_EQ(unkept, 12);
}

}  // namespace
}  // namespace qm::classify
