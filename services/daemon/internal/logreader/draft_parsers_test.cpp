/*
 * Feeds complete log lines to the draft parsers and compares each outcome with exact JSON, an
 * error text or an optional event name. Small helpers wrap a JSON body in the line of its message
 * kind, EntryFromLine turns that line into a LogEntry, a parser reads the entry, and the
 * expectation stored in the row judges the result. Since entries are built from raw text, a change
 * in how lines are split or requests are unwrapped can fail these tests as well as a change in the
 * parsers. Rows keep no shared state, so their order is free except where one is reused by index.
 */
#include "services/daemon/internal/logreader/draft_parsers.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/base/json.h"
#include "pkg/testutil/result.h"

namespace qm::logreader {
namespace {

using testutil::FailsWith;
using testutil::FailsWithPrefix;
using testutil::HoldsJson;

// text as a JSON string literal (the game's JSON-inside-JSON form).
std::string AsJSONString(const std::string& text) {
  std::string out;
  // Callers put the result straight where a JSON value belongs and add no quotes of their own, so
  // the appended text has to bring its surrounding quotes as well as the escapes.
  base::json::AppendString(out, text);
  return out;
}

// A row expects the record's exact JSON or an error: the exact text, or only
// its start when the rest is the JSON decoder's own wording.
struct Case {
  // Streamed into the failure message, where it tells the rows of one loop apart, so it should
  // stay distinct within its table.
  const char* name;
  // A whole log line, prefix included, because EntryFromLine starts from raw text. It need not be
  // valid UTF-8: one draftId row carries a lone 0xff byte.
  std::string line;
  // Comparing the whole JSON also pins what is left out. draft_id and session_id are written with
  // OmitEmpty, so their absence from the expected text shows they stayed empty, while CourseName
  // appears even as an empty string.
  testutil::ResultMatch want;
};

// body is the complete JSON object, braces included. Unlike the request helpers below, nothing is
// closed after it, so a row controls the keys, their order and their letter case.
std::string Notify(const std::string& body) {
  return "[UnityCrossThreadLogger]Draft.Notify " + body;
}

// The rows cover both routes through ParsePremierDraftNotify. Exact keys, ASCII texts and integer
// literals are read as views of the entry's tree. A number such as 2.0, a null, a non-ASCII
// draftId or a key like "selfpick" clears the plain flag, and the whole entry is then decoded into
// PremierDraftNotifyPayload instead. The two presence checks run before that choice and want the
// exact spelling, which is why "DraftId" alone is reported as a missing draftId key although the
// decoder would accept it.
TEST(ParsePremierDraftNotify, Table) {
  std::string many_ids;  // more ids than a pack holds: "1,2,...,40"
  // ParsePackCards gathers the first 32 ids in a fixed array. Id 33 finds it full, so all 32 are
  // copied to the vector and 33 is appended; 34 to 40 then follow it there. A list of 32 ids or
  // fewer would not reach that switch.
  for (int i = 1; i <= 40; ++i) many_ids += (i > 1 ? "," : "") + std::to_string(i);
  // The ids are joined without blanks so that the same text serves as the input string and as the
  // expected JSON array. SelfPick is (1 - 1) * 15 + 0 + 1 = 1.
  const std::string many_ids_json = R"({"CourseName":"","draftPack":{"PackCards":[)" + many_ids +
                                    R"(],"SelfPick":1},"draft_id":"d"})";
  // The id rows aim at the edges of the eight-byte digit reader. '/' and ':' are the bytes just
  // below '0' and just above '9', so "12/" and "1234567:" must end the run there and fail in the
  // general path. Eighteen digits still take the fast path; 9223372036854775807 has nineteen, so
  // its run stops short of the comma and ParseDecimalCardID reads it. "4 " also leaves the fast
  // path, where the blank is trimmed. With a trailing x, ...809 is already beyond 2^63 and reports
  // the range, while ...808 equals 2^63 and reports the syntax.
  const Case cases[] = {
      {"more ids than a pack holds",
       Notify(R"({"draftId":"d","SelfPick":1,"SelfPack":1,"PackCards":")" + many_ids + R"("})"),
       HoldsJson(many_ids_json)},
      {"blanks and an empty piece in PackCards",
       Notify(R"({"draftId":"d-1","SelfPick":3,"SelfPack":2,"PackCards":"101, 102, , 103"})"),
       HoldsJson(R"({"CourseName":"","draftPack":{"PackCards":[101,102,103],"SelfPick":18},)"
                 R"("draft_id":"d-1"})")},
      {"empty PackCards is an empty list",
       Notify(R"({"draftId":"d-1","SelfPick":1,"SelfPack":1,"PackCards":""})"),
       HoldsJson(
           R"({"CourseName":"","draftPack":{"PackCards":[],"SelfPick":1},"draft_id":"d-1"})")},
      {"digit runs of every length, blanks after digits, a trailing comma",
       Notify(R"({"draftId":"d","SelfPick":1,"SelfPack":1,)"
              R"("PackCards":"007,123456789012345678,9223372036854775807,4 ,5,"})"),
       HoldsJson(R"({"CourseName":"","draftPack":{"PackCards":[7,123456789012345678,)"
                 R"(9223372036854775807,4,5],"SelfPick":1},"draft_id":"d"})")},
      {"ids of one to nine digits, read eight bytes at a time",
       Notify(R"({"draftId":"d","SelfPick":1,"SelfPack":1,)"
              R"("PackCards":"9,98,987,9876,98765,987654,9876543,98765432,987654321,0"})"),
       HoldsJson(R"({"CourseName":"","draftPack":{"PackCards":[9,98,987,9876,98765,987654,)"
                 R"(9876543,98765432,987654321,0],"SelfPick":1},"draft_id":"d"})")},
      {"a digit run ended by the bytes around the digits",
       Notify(R"({"draftId":"d","SelfPick":1,"SelfPack":1,"PackCards":"5,12/"})"),
       FailsWith(R"(parse PackCards grpId "12/": parsing "12/": invalid syntax)")},
      {"a digit run ended by a colon",
       Notify(R"({"draftId":"d","SelfPick":1,"SelfPack":1,"PackCards":"1234567:,5"})"),
       FailsWith(R"(parse PackCards grpId "1234567:": parsing "1234567:": invalid syntax)")},
      {"signed ids", Notify(R"({"draftId":"d","SelfPick":15,"SelfPack":1,"PackCards":"+5,-7"})"),
       HoldsJson(
           R"({"CourseName":"","draftPack":{"PackCards":[5,-7],"SelfPick":15},"draft_id":"d"})")},
      {"a whole double reads as its integer",
       Notify(R"({"draftId":"d","SelfPick":2.0,"SelfPack":1,"PackCards":"1"})"),
       HoldsJson(R"({"CourseName":"","draftPack":{"PackCards":[1],"SelfPick":2},"draft_id":"d"})")},
      {"largest pack that fits",
       Notify(R"({"draftId":"d","SelfPick":7,"SelfPack":614891469123651721,"PackCards":""})"),
       HoldsJson(R"({"CourseName":"","draftPack":{"PackCards":[],"SelfPick":9223372036854775807},)"
                 R"("draft_id":"d"})")},
      {"smallest pack that fits",
       Notify(R"({"draftId":"d","SelfPick":7,"SelfPack":-614891469123651720,"PackCards":""})"),
       HoldsJson(R"({"CourseName":"","draftPack":{"PackCards":[],"SelfPick":-9223372036854775808},)"
                 R"("draft_id":"d"})")},
      {"cumulative pick one below the int64 minimum",
       Notify(R"({"draftId":"d","SelfPick":6,"SelfPack":-614891469123651720,"PackCards":""})"),
       FailsWith("Draft.Notify SelfPack -614891469123651720 out of range")},
      {"SelfPick 16", Notify(R"({"draftId":"d","SelfPick":16,"SelfPack":1,"PackCards":""})"),
       FailsWith("Draft.Notify SelfPick: within-pack pick index 15 outside 0..14; cumulative pick "
                 "index cannot carry it")},
      {"SelfPick 0", Notify(R"({"draftId":"d","SelfPick":0,"SelfPack":1,"PackCards":""})"),
       FailsWith("Draft.Notify SelfPick: within-pack pick index -1 outside 0..14; cumulative pick "
                 "index cannot carry it")},
      {"SelfPick at the int64 minimum",
       Notify(R"({"draftId":"d","SelfPick":-9223372036854775808,"SelfPack":1,"PackCards":""})"),
       FailsWith("Draft.Notify SelfPick -9223372036854775808 out of range")},
      {"cumulative pick one past the int64 maximum",
       Notify(R"({"draftId":"d","SelfPick":8,"SelfPack":614891469123651721,"PackCards":""})"),
       FailsWith("Draft.Notify SelfPack 614891469123651721 out of range")},
      {"SelfPack at the int64 maximum",
       Notify(R"({"draftId":"d","SelfPick":1,"SelfPack":9223372036854775807,"PackCards":""})"),
       FailsWith("Draft.Notify SelfPack 9223372036854775807 out of range")},
      {"SelfPack at the int64 minimum",
       Notify(R"({"draftId":"d","SelfPick":1,"SelfPack":-9223372036854775808,"PackCards":""})"),
       FailsWith("Draft.Notify SelfPack -9223372036854775808 out of range")},
      {"bad piece", Notify(R"({"draftId":"d","SelfPick":1,"SelfPack":1,"PackCards":"1, 12a"})"),
       FailsWith(R"(parse PackCards grpId "12a": parsing "12a": invalid syntax)")},
      {"id beyond int64",
       Notify(R"({"draftId":"d","SelfPick":1,"SelfPack":1,"PackCards":"9223372036854775808"})"),
       FailsWith(R"(parse PackCards grpId "9223372036854775808": parsing "9223372036854775808": )"
                 R"(value out of range)")},
      {"int64 minimum id",
       Notify(R"({"draftId":"d","SelfPick":1,"SelfPack":1,"PackCards":"-9223372036854775808"})"),
       HoldsJson(
           R"({"CourseName":"","draftPack":{"PackCards":[-9223372036854775808],"SelfPick":1},)"
           R"("draft_id":"d"})")},
      {"digits past the range before a bad byte",
       Notify(R"({"draftId":"d","SelfPick":1,"SelfPack":1,"PackCards":"9223372036854775809x"})"),
       FailsWith(R"(parse PackCards grpId "9223372036854775809x": parsing "9223372036854775809x": )"
                 R"(value out of range)")},
      {"digits at the int64 minimum's size before a bad byte",
       Notify(R"({"draftId":"d","SelfPick":1,"SelfPack":1,"PackCards":"9223372036854775808x"})"),
       FailsWith(R"(parse PackCards grpId "9223372036854775808x": parsing "9223372036854775808x": )"
                 R"(invalid syntax)")},
      {"two signs", Notify(R"({"draftId":"d","SelfPick":1,"SelfPack":1,"PackCards":"+-5"})"),
       FailsWith(R"(parse PackCards grpId "+-5": parsing "+-5": invalid syntax)")},
      {"whole doubles in exponent form",
       Notify(R"({"draftId":"d","SelfPick":2e0,"SelfPack":-0.0,"PackCards":""})"),
       HoldsJson(
           R"({"CourseName":"","draftPack":{"PackCards":[],"SelfPick":-13},"draft_id":"d"})")},
      {"empty draftId", Notify(R"({"draftId":"","SelfPick":1,"SelfPack":1,"PackCards":""})"),
       FailsWith("Draft.Notify missing draftId")},
      {"no draftId key", Notify(R"({"SelfPick":1,"SelfPack":1,"PackCards":""})"),
       FailsWith("entry does not contain draftId key")},
      {"draftId key in other letter case",
       Notify(R"({"DraftId":"d","SelfPick":1,"SelfPack":1,"PackCards":""})"),
       FailsWith("entry does not contain draftId key")},
      {"no PackCards key", Notify(R"({"draftId":"d","SelfPick":1,"SelfPack":1})"),
       FailsWith("entry does not contain PackCards key")},
      {"PackCards as a list",
       Notify(R"({"draftId":"d","SelfPick":1,"SelfPack":1,"PackCards":[1]})"),
       FailsWithPrefix("unmarshal PremierDraftNotifyPayload: ")},
      {"fractional SelfPick",
       Notify(R"({"draftId":"d","SelfPick":2.5,"SelfPack":1,"PackCards":""})"),
       FailsWithPrefix("unmarshal PremierDraftNotifyPayload: ")},
      {"a later key in other letter case overrides the exact one",
       Notify(R"({"draftId":"d","SelfPick":1,"SelfPack":1,"PackCards":"5","selfpick":3})"),
       HoldsJson(R"({"CourseName":"","draftPack":{"PackCards":[5],"SelfPick":3},"draft_id":"d"})")},
      {"null SelfPack reads as 0",
       Notify(R"({"draftId":"d","SelfPick":1,"SelfPack":null,"PackCards":""})"),
       HoldsJson(
           R"({"CourseName":"","draftPack":{"PackCards":[],"SelfPick":-14},"draft_id":"d"})")},
      {"invalid UTF-8 in draftId reads as U+FFFD",
       Notify("{\"draftId\":\"d\xff\",\"SelfPick\":1,\"SelfPack\":1,\"PackCards\":\"\"}"),
       HoldsJson("{\"CourseName\":\"\",\"draftPack\":{\"PackCards\":[],\"SelfPick\":1},"
                 "\"draft_id\":\"d\xef\xbf\xbd\"}")},
      {"not JSON", "[UnityCrossThreadLogger]Draft.Notify", FailsWith("entry is not JSON")},
  };
  // The SelfPack limits follow from (SelfPack - 1) * 15 + SelfPick. For 614891469123651721 and
  // SelfPick 7 that is 9223372036854775800 + 7, exactly the int64 maximum, and SelfPick 8 goes one
  // past it. For -614891469123651720 the product is -9223372036854775815, already below int64, yet
  // adding 7 lands on the minimum; this row fails if the arithmetic is narrowed from 128 to 64
  // bits. A null SelfPack counts as 0 and gives -15 + 1 = -14.
  for (const Case& c : cases) {
    // EXPECT_THAT does not stop the test, so one failing row leaves the rest of the table running.
    EXPECT_THAT(ParsePremierDraftNotify(EntryFromLine(c.line)), c.want) << c.name;
  }
}

// request_field is a raw JSON value, placed without quotes. A row that wants the game's string
// form must supply the quoted and escaped text itself, which also lets other rows pass an object
// or an empty string.
std::string MakePick(const std::string& request_field) {
  return R"([UnityCrossThreadLogger]==> EventPlayerDraftMakePick {"id":"r1","request":)" +
         request_field + "}";
}

// A premier pick keeps pack and pick as two 0-based numbers, unlike a pack record, which folds
// them into one 1-based count. Pack 3, Pick 14 becomes 2 and 13; the matching pack would carry 2 *
// 15 + 13 + 1 = 44. Pick is bounded to 1..15, whereas Pack is refused only when subtracting 1
// would overflow, at the int64 minimum.
TEST(ParsePremierDraftMakePick, Table) {
  // The card rows separate absent from empty. Without GrpIds and GrpId pickedCards is null, while
  // an empty GrpIds list stays [] and counts as present. A null GrpIds counts as absent, so GrpId
  // is used then. When both hold values GrpIds wins, whatever their order in the text.
  const Case cases[] = {
      {"pack 3 pick 14",
       MakePick(R"("{\"DraftId\":\"d-1\",\"GrpIds\":[7],\"Pack\":3,\"Pick\":14}")"),
       HoldsJson(R"({"CourseName":"","pickedCards":[7],"PackNumber":2,"PickNumber":13,)"
                 R"("draft_id":"d-1"})")},
      {"no GrpIds gives null", MakePick(R"("{\"DraftId\":\"d\",\"Pack\":1,\"Pick\":1}")"),
       HoldsJson(
           R"({"CourseName":"","pickedCards":null,"PackNumber":0,"PickNumber":0,"draft_id":"d"})")},
      {"empty GrpIds stays a list",
       MakePick(R"("{\"DraftId\":\"d\",\"GrpIds\":[],\"Pack\":1,\"Pick\":15}")"),
       HoldsJson(
           R"({"CourseName":"","pickedCards":[],"PackNumber":0,"PickNumber":14,"draft_id":"d"})")},
      {"older client: one card as GrpId",
       MakePick(R"("{\"DraftId\":\"d\",\"GrpId\":90459,\"Pack\":1,\"Pick\":1}")"),
       HoldsJson(R"({"CourseName":"","pickedCards":[90459],"PackNumber":0,"PickNumber":0,)"
                 R"("draft_id":"d"})")},
      {"GrpIds win over GrpId",
       MakePick(R"("{\"DraftId\":\"d\",\"GrpId\":3,\"GrpIds\":[4,5],\"Pack\":1,\"Pick\":1}")"),
       HoldsJson(R"({"CourseName":"","pickedCards":[4,5],"PackNumber":0,"PickNumber":0,)"
                 R"("draft_id":"d"})")},
      {"null GrpIds leaves GrpId",
       MakePick(R"("{\"DraftId\":\"d\",\"GrpIds\":null,\"grpid\":6,\"Pack\":1,\"Pick\":1}")"),
       HoldsJson(R"({"CourseName":"","pickedCards":[6],"PackNumber":0,"PickNumber":0,)"
                 R"("draft_id":"d"})")},
      {"GrpId as a string", MakePick(R"("{\"DraftId\":\"d\",\"GrpId\":\"7\"}")"),
       FailsWithPrefix("unmarshal EventPlayerDraftMakePick request: ")},
      {"keys in other letter case",
       MakePick(R"("{\"draftid\":\"d\",\"grpids\":[1,2],\"PACK\":2,\"pick\":1}")"),
       HoldsJson(R"({"CourseName":"","pickedCards":[1,2],"PackNumber":1,"PickNumber":0,)"
                 R"("draft_id":"d"})")},
      {"Pick 16", MakePick(R"("{\"DraftId\":\"d\",\"Pack\":1,\"Pick\":16}")"),
       FailsWith(
           "EventPlayerDraftMakePick Pick: within-pack pick index 15 outside 0..14; cumulative "
           "pick index cannot carry it")},
      {"Pick at the int64 minimum",
       MakePick(R"("{\"DraftId\":\"d\",\"Pack\":1,\"Pick\":-9223372036854775808}")"),
       FailsWith("EventPlayerDraftMakePick Pick -9223372036854775808 out of range")},
      {"Pack at the int64 minimum",
       MakePick(R"("{\"DraftId\":\"d\",\"Pack\":-9223372036854775808,\"Pick\":1}")"),
       FailsWith("EventPlayerDraftMakePick Pack -9223372036854775808 out of range")},
      {"no DraftId", MakePick(R"("{\"GrpIds\":[7],\"Pack\":1,\"Pick\":1}")"),
       FailsWith("EventPlayerDraftMakePick request missing DraftId")},
      {"request is an object", MakePick(R"({"DraftId":"d","Pack":1,"Pick":1})"),
       FailsWith("entry does not contain request string")},
      {"request is empty", MakePick(R"("")"), FailsWith("entry does not contain request string")},
      {"request is not JSON", MakePick(R"("{\"DraftId\":")"),
       FailsWithPrefix("unmarshal EventPlayerDraftMakePick request: ")},
      {"text after the request object", MakePick(R"("{\"DraftId\":\"d\"} x")"),
       FailsWithPrefix("unmarshal EventPlayerDraftMakePick request: ")},
      {"GrpIds of strings", MakePick(R"("{\"DraftId\":\"d\",\"GrpIds\":[\"7\"]}")"),
       FailsWithPrefix("unmarshal EventPlayerDraftMakePick request: ")},
      {"not JSON", "==> EventPlayerDraftMakePick {", FailsWith("entry is not JSON")},
  };
  // The error rows also fix the order of the checks. An object or an empty string as request stops
  // before any decoding, a cut-off text or a GrpId of the wrong type fails in the decoder, and
  // only a decoded request is asked for its DraftId and then its numbers. That is why the
  // wrong-type rows can leave out Pack and Pick.
  for (const Case& c : cases) {
    EXPECT_THAT(ParsePremierDraftMakePick(EntryFromLine(c.line)), c.want) << c.name;
  }
}

// CurrentModule is fixed to the value the parser demands. Rows about the module itself, or about a
// missing Payload, write out their own line instead.
std::string Status(const std::string& payload_field) {
  return R"({"CurrentModule":"BotDraft","Payload":)" + payload_field + "}";
}

// Both numbers are 0-based on the wire, so nothing is subtracted before the range check:
// PackNumber 1 and PickNumber 0 give 1 * 15 + 0 + 1 = 16. The limits sit one pack lower than in
// the Draft.Notify table for the same reason, with 614891469123651720 and PickNumber 6 reaching
// the int64 maximum.
TEST(ParseBotDraftStatusPack, Table) {
  // Kept as plain JSON so that it can be embedded directly as an object and, through AsJSONString,
  // as a string; the two forms take different branches of DecodeBotDraftStatus.
  const std::string status =
      R"({"EventName":"QuickDraft_X","DraftStatus":"PickNext","PackNumber":1,"PickNumber":0,)"
      R"("DraftPack":["81693","81770"]})";
  // One expected text for both Payload forms, so they cannot drift apart. It has no draft_id
  // because a bot draft leaves that field empty.
  const char* pack_json =
      R"({"CourseName":"QuickDraft_X","draftPack":{"PackCards":[81693,81770],"SelfPick":16}})";
  // A null Payload is a value that is present: it decodes to a default status, giving pack 0, pick
  // 0 and SelfPick 1. Only a Payload that is absent reports "missing", and an empty string has an
  // error of its own. Keys match in another letter case too, "payload" included, since the
  // envelope is looked up with MemberFold.
  const Case cases[] = {
      {"payload object", Status(status), HoldsJson(pack_json)},
      {"payload string holding the same object", Status(AsJSONString(status)),
       HoldsJson(pack_json)},
      {"keys in other letter case",
       R"({"currentmodule":"BotDraft","payload":{"eventname":"E","packnumber":0,)"
       R"("picknumber":14,"draftpack":[]}})",
       HoldsJson(R"({"CourseName":"E","draftPack":{"PackCards":[],"SelfPick":15}})")},
      {"null payload gives an empty status", Status("null"),
       HoldsJson(R"({"CourseName":"","draftPack":{"PackCards":[],"SelfPick":1}})")},
      {"largest pack that fits", Status(R"({"PackNumber":614891469123651720,"PickNumber":6})"),
       HoldsJson(
           R"({"CourseName":"","draftPack":{"PackCards":[],"SelfPick":9223372036854775807}})")},
      {"smallest pack that fits", Status(R"({"PackNumber":-614891469123651721,"PickNumber":6})"),
       HoldsJson(
           R"({"CourseName":"","draftPack":{"PackCards":[],"SelfPick":-9223372036854775808}})")},
      {"cumulative pick one below the int64 minimum",
       Status(R"({"PackNumber":-614891469123651721,"PickNumber":5})"),
       FailsWith("BotDraft pack PackNumber -614891469123651721 out of range")},
      {"PickNumber 15", Status(R"({"PackNumber":0,"PickNumber":15})"),
       FailsWith(
           "BotDraft pack PickNumber: within-pack pick index 15 outside 0..14; cumulative pick "
           "index cannot carry it")},
      {"card ids are parsed before the index check",
       Status(R"({"PickNumber":15,"DraftPack":[" 5"]})"),
       FailsWith(R"(parse grpId " 5": parsing " 5": invalid syntax)")},
      {"cumulative pick beyond int64", Status(R"({"PackNumber":614891469123651721})"),
       FailsWith("BotDraft pack PackNumber 614891469123651721 out of range")},
      {"PackNumber at the int64 minimum", Status(R"({"PackNumber":-9223372036854775808})"),
       FailsWith("BotDraft pack PackNumber -9223372036854775808 out of range")},
      {"other module", R"({"CurrentModule":"Other","Payload":{}})",
       FailsWith(R"(entry CurrentModule is "Other", not BotDraft)")},
      {"no module", R"({"Payload":{}})", FailsWith(R"(entry CurrentModule is "", not BotDraft)")},
      {"numeric module", R"({"CurrentModule":14,"Payload":{}})",
       FailsWithPrefix("unmarshal botDraftEnvelope: ")},
      {"no payload", R"({"CurrentModule":"BotDraft"})",
       FailsWith("BotDraft envelope missing Payload")},
      {"empty payload string", Status(R"("")"),
       FailsWith("BotDraft envelope empty Payload string")},
      {"payload string not JSON", Status(R"("{\"EventName\":")"),
       FailsWithPrefix("unmarshal BotDraft Payload: ")},
      {"payload a number", Status("5"), FailsWithPrefix("unmarshal BotDraft Payload: ")},
      {"DraftPack of numbers", Status(R"({"DraftPack":[5]})"),
       FailsWithPrefix("unmarshal BotDraft Payload: ")},
      {"not JSON", "BotDraft", FailsWith("entry is not JSON")},
  };
  // When a status has both a bad card id and a bad PickNumber, the card error is expected, because
  // the ids are parsed first. The bot pick parser checks in the opposite order. Ids are not
  // trimmed here, so " 5" is a syntax error although a blank in PackCards is accepted.
  for (const Case& c : cases) {
    EXPECT_THAT(ParseBotDraftStatusPack(EntryFromLine(c.line)), c.want) << c.name;
  }
}

// As with MakePick, request_field is inserted as a raw JSON value, so the caller decides between
// an object, a string, null and a number.
std::string BotPick(const std::string& request_field) {
  return R"([UnityCrossThreadLogger]==> BotDraftDraftPick {"id":"r1","request":)" + request_field +
         "}";
}

// Unlike the premier parser, this one takes the request as a string or as an object. The numbers
// are 0-based already and pass through unchanged, PickNumber after its check against 0..14;
// PackNumber has no range check because no cumulative count is built from it here.
TEST(ParseBotDraftPick, Table) {
  // EventName appears twice on purpose: PickInfo's own name is preferred, and the outer one is
  // used only when that is empty, as the "Outer" row shows.
  const std::string request =
      R"({"EventName":"QuickDraft_X","PickInfo":{"EventName":"QuickDraft_X",)"
      R"("CardIds":["81770"],"PackNumber":0,"PickNumber":3}})";
  // Shared by the string form, the object form and the older CardId form, which must all lead to
  // the same record.
  const char* pick_json =
      R"({"CourseName":"QuickDraft_X","pickedCards":[81770],"PackNumber":0,"PickNumber":3})";
  // CardIds wins over CardId as soon as it is present, even when it is empty, so a list of no
  // cards hides the single id. With neither key the result is [] and not null, because this parser
  // fills picked_cards on success in any case; a premier pick in the same situation gives null.
  const Case cases[] = {
      {"request string", BotPick(AsJSONString(request)), HoldsJson(pick_json)},
      {"request object", BotPick(request), HoldsJson(pick_json)},
      {"course name from the request when PickInfo has none",
       BotPick(R"({"EventName":"Outer","PickInfo":{"EventName":"","CardIds":["1","2"],)"
               R"("PackNumber":2,"PickNumber":14}})"),
       HoldsJson(R"({"CourseName":"Outer","pickedCards":[1,2],"PackNumber":2,"PickNumber":14})")},
      {"older client: one card as CardId",
       BotPick(AsJSONString(R"({"EventName":"QuickDraft_X","PickInfo":{"EventName":"QuickDraft_X",)"
                            R"("CardId":"81770","PackNumber":0,"PickNumber":3}})")),
       HoldsJson(pick_json)},
      {"CardIds win over CardId", BotPick(R"({"PickInfo":{"CardId":"1","CardIds":["2","3"]}})"),
       HoldsJson(R"({"CourseName":"","pickedCards":[2,3],"PackNumber":0,"PickNumber":0})")},
      {"empty CardIds win over CardId", BotPick(R"({"PickInfo":{"CardId":"1","CardIds":[]}})"),
       HoldsJson(R"({"CourseName":"","pickedCards":[],"PackNumber":0,"PickNumber":0})")},
      {"CardId not a decimal id", BotPick(R"({"PickInfo":{"CardId":"x1"}})"),
       FailsWith(R"(parse grpId "x1": parsing "x1": invalid syntax)")},
      {"CardId as a number", BotPick(R"({"PickInfo":{"CardId":5}})"),
       FailsWithPrefix("unmarshal BotDraftDraftPick request: ")},
      {"no CardIds gives an empty list", BotPick(R"({"PickInfo":{"PickNumber":0}})"),
       HoldsJson(R"({"CourseName":"","pickedCards":[],"PackNumber":0,"PickNumber":0})")},
      {"PickNumber 15", BotPick(R"({"PickInfo":{"PickNumber":15,"CardIds":[" 5"]}})"),
       FailsWith(
           "BotDraftDraftPick PickNumber: within-pack pick index 15 outside 0..14; cumulative "
           "pick index cannot carry it")},
      {"PickNumber -1", BotPick(R"({"PickInfo":{"PickNumber":-1}})"),
       FailsWith(
           "BotDraftDraftPick PickNumber: within-pack pick index -1 outside 0..14; cumulative "
           "pick index cannot carry it")},
      {"blank before an id", BotPick(R"({"PickInfo":{"CardIds":[" 5"]}})"),
       FailsWith(R"(parse grpId " 5": parsing " 5": invalid syntax)")},
      {"ids as numbers", BotPick(R"({"PickInfo":{"CardIds":[5]}})"),
       FailsWithPrefix("unmarshal BotDraftDraftPick request: ")},
      {"no PickInfo", BotPick(R"({"EventName":"E"})"),
       FailsWith("BotDraftDraftPick request missing PickInfo")},
      {"null PickInfo", BotPick(R"({"EventName":"E","PickInfo":null})"),
       FailsWith("BotDraftDraftPick request missing PickInfo")},
      {"no request", R"(==> BotDraftDraftPick {"id":"r1"})",
       FailsWith("entry missing request field")},
      {"null request", BotPick("null"), FailsWith("entry missing request field")},
      {"empty request string", BotPick(R"("")"), FailsWith("entry has empty request string")},
      {"request string not JSON", BotPick(R"("{")"),
       FailsWithPrefix("unmarshal BotDraftDraftPick request: ")},
      {"request a number", BotPick("5"), FailsWithPrefix("unmarshal BotDraftDraftPick request: ")},
      {"not JSON", "==> BotDraftDraftPick", FailsWith("entry is not JSON")},
  };
  // The PickNumber 15 row also holds the unreadable id " 5" and still expects the index error,
  // which pins that the index is checked before the ids are parsed. A null request or a null
  // PickInfo is reported just like an absent one.
  for (const Case& c : cases) {
    EXPECT_THAT(ParseBotDraftPick(EntryFromLine(c.line)), c.want) << c.name;
  }
}

// This function gives no reason when it finds nothing, so a line that is not JSON, an undecodable
// payload and an unfinished draft all look alike to the caller.
TEST(BotDraftCompletedEventName, Table) {
  // Case does not fit here: the function returns an optional and not a Result, so the rows compare
  // plain values.
  struct Row {
    const char* name;
    std::string line;
    std::optional<std::string> want;
  };
  // Holds no pack data. The fields left out keep their defaults, which is enough, because only the
  // status and the event name are looked at after decoding.
  const std::string done = R"({"EventName":"QuickDraft_X","DraftStatus":"Completed"})";
  // An object is turned away by its exact DraftStatus before it is decoded. A string is first
  // searched for the quoted key "DraftStatus" alone, so the PickNext row passes that search and is
  // dropped only after decoding. "completed" fails since the value, unlike a key, must match in
  // letter case. A PackNumber of "x" spoils the decode and loses the event name even though the
  // status is right. The numeric CurrentModule would fail ParseBotDraftStatusPack, but here it is
  // not decoded.
  const Row rows[] = {
      {"payload object", R"({"Payload":)" + done + "}", "QuickDraft_X"},
      {"payload string", R"({"Payload":)" + AsJSONString(done) + "}", "QuickDraft_X"},
      {"module not looked at", R"({"CurrentModule":14,"Payload":)" + done + "}", "QuickDraft_X"},
      {"status in lower case", R"({"Payload":{"EventName":"E","DraftStatus":"completed"}})",
       std::nullopt},
      {"empty event name", R"({"Payload":{"EventName":"","DraftStatus":"Completed"}})",
       std::nullopt},
      {"still picking", R"({"Payload":"{\"EventName\":\"E\",\"DraftStatus\":\"PickNext\"}"})",
       std::nullopt},
      {"string without the status key", R"({"Payload":"{\"EventName\":\"E\"}"})", std::nullopt},
      {"status present but payload does not decode",
       R"({"Payload":{"EventName":"E","DraftStatus":"Completed","PackNumber":"x"}})", std::nullopt},
      {"no payload", R"({"EventName":"E","DraftStatus":"Completed"})", std::nullopt},
      {"payload a list", R"({"Payload":[1]})", std::nullopt},
      {"not JSON", "Completed", std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(BotDraftCompletedEventName(EntryFromLine(r.line)), r.want) << r.name;
  }
}

// The line is recognised by how the text before its JSON ends. "==> EventJoinQueue" goes on after
// the name and "<== EventJoin(r1)" points the other way and ends in an id, so both are refused
// although their JSON would decode.
TEST(ParseEventJoinName, Table) {
  // The body is shared by lines with different heads, so those rows differ only in the text that
  // IsEventJoinRequest looks at.
  const std::string join =
      R"({"id":"r1","request":"{\"EventName\":\"PremierDraft_ABC_20260101\",\"EntryCurrencyType\":\"Gem\"}"})";
  // The parser returns a plain string, so the JSON expected by HoldsJson is a quoted literal and
  // not an object. In the wrapped rows the name sits two string levels deep and is found only
  // after the Payload text is unwrapped. Without a TransId beside it, Payload is left as an
  // ordinary key, and the request then counts as naming no event.
  const Case cases[] = {
      {"current client", "[UnityCrossThreadLogger]==> EventJoin " + join,
       HoldsJson(R"("PremierDraft_ABC_20260101")")},
      {"older client", "[UnityCrossThreadLogger]==> Event_Join " + join,
       HoldsJson(R"("PremierDraft_ABC_20260101")")},
      {"request object",
       R"(==> EventJoin {"id":"r1","request":{"eventname":"QuickDraft_ABC_20260101"}})",
       HoldsJson(R"("QuickDraft_ABC_20260101")")},
      {"wrapped in a Payload text (early 2024, real line)",
       R"(<18:17:42 12/26/21>[UnityCrossThreadLogger]==> Event_Join {"id":"d3f8","request":"{\"Type\":600,\"TransId\":\"d3f8\",\"Payload\":\"{\\\"EventName\\\":\\\"PremierDraft_VOW_20211111\\\",\\\"EntryCurrencyType\\\":\\\"DraftToken\\\",\\\"EntryCurrencyPaid\\\":1,\\\"CustomTokenId\\\":null}\"}"})",
       HoldsJson(R"("PremierDraft_VOW_20211111")")},
      {"wrapped Payload that is no JSON",
       R"(==> Event_Join {"id":"r1","request":"{\"Type\":600,\"TransId\":\"r1\",\"Payload\":\"{\\\"EventName\\\":\"}"})",
       FailsWithPrefix("event join request: unwrap request Payload: ")},
      {"wrapped Payload holding another request",
       R"(==> Event_Join {"id":"r1","request":"{\"Type\":620,\"TransId\":\"r1\",\"Payload\":\"{\\\"DraftId\\\":\\\"d\\\"}\"}"})",
       FailsWith("event join request names no EventName")},
      {"a Payload text without the wrapper's TransId is not unwrapped",
       R"(==> Event_Join {"id":"r1","request":"{\"Payload\":\"{\\\"EventName\\\":\\\"E\\\"}\"}"})",
       FailsWith("event join request names no EventName")},
      {"another request", "[UnityCrossThreadLogger]==> EventJoinQueue " + join,
       FailsWith("entry is not an event join request")},
      {"the join's answer", "[UnityCrossThreadLogger]<== EventJoin(r1) " + join,
       FailsWith("entry is not an event join request")},
      {"request not JSON", R"(==> EventJoin {"id":"r1","request":"{\"EventName\":"})",
       FailsWithPrefix("event join request: ")},
      {"no EventName", R"(==> EventJoin {"id":"r1","request":"{\"Other\":1}"})",
       FailsWith("event join request names no EventName")},
      {"empty EventName", R"(==> EventJoin {"id":"r1","request":"{\"EventName\":\"\"}"})",
       FailsWith("event join request names no EventName")},
      {"EventName a number", R"(==> EventJoin {"id":"r1","request":"{\"EventName\":5}"})",
       FailsWithPrefix("event join request: ")},
      {"no request", R"(==> EventJoin {"id":"r1"})",
       FailsWith("event join request: neither a JSON text nor an object")},
      {"not JSON", "==> EventJoin", FailsWith("entry is not an event join request")},
  };
  // The last row has a valid head and no JSON, so it is the is_json half of the first guard that
  // refuses it. A request that is missing altogether passes that guard and fails later, as neither
  // text nor object.
  for (const Case& c : cases) {
    EXPECT_THAT(ParseEventJoinName(EntryFromLine(c.line)), c.want) << c.name;
  }
}

// Picks of the early-2024 clients wrap the request in a "Payload" text; both
// kinds read the same as the current shape (real lines, cut).
TEST(WrappedPickRequests, ReadThroughThePayloadText) {
  // These heads spell the request with an underscore, yet errors still say
  // EventPlayerDraftMakePick: the parser reads only the entry's JSON and its label is fixed. A
  // Payload that does not decode fails while unwrapping, whereas one that holds a join decodes
  // well and is refused for having no DraftId. Keep the premier pick first, as it is read again by
  // index below.
  const Case cases[] = {
      {"premier pick",
       R"([UnityCrossThreadLogger]==> Event_PlayerDraftMakePick {"id":"55e9","request":"{\"Type\":620,\"TransId\":\"55e9\",\"Payload\":\"{\\\"DraftId\\\":\\\"6c8f65f1-c649-43d4-a7c5-13c73b109cbc\\\",\\\"GrpId\\\":78914,\\\"Pack\\\":1,\\\"Pick\\\":1}\"}"})",
       HoldsJson(R"({"CourseName":"","pickedCards":[78914],"PackNumber":0,"PickNumber":0,)"
                 R"("draft_id":"6c8f65f1-c649-43d4-a7c5-13c73b109cbc"})")},
      {"premier pick whose Payload is no JSON",
       R"(==> Event_PlayerDraftMakePick {"id":"x","request":"{\"Type\":620,\"TransId\":\"x\",\"Payload\":\"{\\\"DraftId\\\":\"}"})",
       FailsWithPrefix("unmarshal EventPlayerDraftMakePick request: unwrap request Payload: ")},
      {"premier pick whose Payload holds a join",
       R"(==> Event_PlayerDraftMakePick {"id":"x","request":"{\"Type\":600,\"TransId\":\"x\",\"Payload\":\"{\\\"EventName\\\":\\\"E\\\"}\"}"})",
       FailsWith("EventPlayerDraftMakePick request missing DraftId")},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(ParsePremierDraftMakePick(EntryFromLine(c.line)), c.want) << c.name;
  }
  // Named because it is used twice, for the parser and for the premier test. It combines the
  // wrapped request with the single CardId of older clients.
  const LogEntry bot = EntryFromLine(
      R"(<12072022 16:42:26>,[UnityCrossThreadLogger]==> BotDraft_DraftPick {"id":"4737","request":"{\"Type\":1801,\"TransId\":\"4737\",\"Payload\":\"{\\\"EventName\\\":\\\"MWM_HBG_BotDraft_20220712\\\",\\\"PickInfo\\\":{\\\"EventName\\\":\\\"MWM_HBG_BotDraft_20220712\\\",\\\"CardId\\\":\\\"81770\\\",\\\"PackNumber\\\":0,\\\"PickNumber\\\":0}}\"}"})");
  // The zeros stay zeros because bot numbers start at 0; in the premier row above the same first
  // pick is written as Pack 1, Pick 1.
  EXPECT_THAT(ParseBotDraftPick(bot),
              HoldsJson(R"({"CourseName":"MWM_HBG_BotDraft_20220712","pickedCards":[81770],)"
                        R"("PackNumber":0,"PickNumber":0})"));
  // The two request kinds are told apart by the key DraftId and not by the head of the line. This
  // wrapped text names EventName and PickInfo only, so the entry belongs to the bot parser.
  EXPECT_FALSE(IsPremierPickRequest(bot));
  // Here DraftId stands only inside the wrapped Payload, so the check has to look through the
  // wrapper; otherwise the pick would be handed to the bot parser and fail there for want of
  // PickInfo.
  EXPECT_TRUE(IsPremierPickRequest(EntryFromLine(cases[0].line)));
}

}  // namespace
}  // namespace qm::logreader
