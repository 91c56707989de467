/*
 * Checks ClassifyEntry against hand-written log lines, each paired with the exact class name it
 * must give. One table shows the shapes of entry that lead to each class. The other holds lines on
 * which rules compete or narrowly fail, and so pins the order of the rules. Both tests turn a
 * row's text into an entry with logreader::EntryFromLine and compare the answer, so a row
 * exercises line parsing as well as classification. Rows are independent except for the quest
 * reader's one-time warning, which the second test captures and checks after its loop.
 */
#include "services/daemon/internal/classify/classify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/log.h"

namespace qm::classify {
namespace {

// One table row, filled by position. All three fields are strings, so swapping two of them in a
// row still compiles and shows up only as a failing comparison.
struct Case {
  // Appears only in failure output and has no effect on the result.
  std::string name;
  // The whole log line, including any text before the JSON such as "==> DeckUpsertDeckV2". Rows
  // are raw string literals, so a backslash is a real character of the line: \" is a quote inside
  // a JSON text held by a string, and \\\" is a quote one level deeper, in a text within that
  // text.
  std::string line;
  // The exact class, where "" means that no rule holds or that the line does not parse to a JSON
  // object.
  std::string want;
};

// Covers every class named in classify.h, with several rows where one class is reached through
// different shapes, such as a bot draft "Payload" given as an object or as text. A row with
// "canSwap" but no "quests" does not belong here: it would use up the one-time warning before
// RuleOrderAndNearMisses starts its capture.
TEST(ClassifyEntry, OneEntryPerClass) {
  // The two quest rows differ in one number: with goal 2, an endingProgress of 2 gives
  // "quest.completed" and 1 gives "quest.progress". The last three rows expect "", and the array
  // among them shows that a known key counts in the top-level object, not in an object inside a
  // list.
  const std::vector<Case> cases = {
      {"premier pack",
       R"([UnityCrossThreadLogger]Draft.Notify {"draftId":"d1","SelfPick":2,"SelfPack":1,"PackCards":"1,2"})",
       "draft.pack"},
      {"premier pick",
       R"(==> EventPlayerDraftMakePick {"id":"r1","request":"{\"DraftId\":\"d1\",\"GrpIds\":[5],\"Pack\":1,\"Pick\":2}"})",
       "draft.pick"},
      {"bot draft completed",
       R"({"CurrentModule":"BotDraft","Payload":"{\"DraftStatus\":\"Completed\",\"EventName\":\"QuickDraft_X\"}"})",
       "draft.completed"},
      {"bot draft pack, payload object",
       R"({"CurrentModule":"BotDraft","Payload":{"DraftStatus":"PickNext","EventName":"QuickDraft_X","DraftPack":["1"]}})",
       "draft.pack"},
      {"bot draft pack, payload text",
       R"({"CurrentModule":"BotDraft","Payload":"{\"DraftStatus\":\"PickNext\"}"})", "draft.pack"},
      {"bot pick, request text",
       R"(==> BotDraftDraftPick {"id":"r2","request":"{\"EventName\":\"E\",\"PickInfo\":{\"CardIds\":[\"1\"]}}"})",
       "draft.pick"},
      {"bot pick, request object", R"({"request":{"EventName":"E","PickInfo":null}})",
       "draft.pick"},
      {"courses list with a finished draft after a text",
       R"({"Courses":["x",{"CurrentModule":"Complete","InternalEventName":"PremierDraft_VOW"}]})",
       "draft.completed"},
      {"single finished draft course",
       R"({"Course":{"CurrentModule":"Complete","InternalEventName":"QuickDraft_NEO"}})",
       "draft.completed"},
      {"scene to draft", R"({"fromSceneName":"Home","toSceneName":"Draft"})", "draft.started"},
      {"scene from draft to deck builder",
       R"({"fromSceneName":"Draft","toSceneName":"DeckBuilder"})", "draft.completed"},
      {"completed match room",
       R"({"matchGameRoomStateChangedEvent":{"gameRoomInfo":{"stateType":"MatchGameRoomStateType_MatchCompleted"}}})",
       "match.completed"},
      {"event state match completed", R"({"CurrentEventState":"MatchCompleted"})",
       "match.completed"},
      {"event state match in progress", R"({"CurrentEventState":"MatchInProgress"})",
       "match.started"},
      {"authenticate response", R"({"authenticateResponse":{"screenName":"p"}})",
       "player.authenticated"},
      {"rank", R"({"rankClass":"Gold","rankTier":2})", "player.rank_updated"},
      {"rank answer of the current client",
       R"(<== RankGetCombinedRankInfo(7) {"constructedSeasonOrdinal":12,"constructedClass":"Gold","constructedLevel":1,"constructedStep":2,"limitedSeasonOrdinal":12,"limitedLevel":3,"limitedStep":0})",
       "player.rank_updated"},
      {"limited rank alone", R"({"limitedSeasonOrdinal":12,"limitedClass":"Bronze"})",
       "player.rank_updated"},
      {"battle-pass graph", R"({"NodeStates":{"LevelTrack_Level_1":{"Status":"Completed"}}})",
       "mastery.updated"},
      {"inventory", R"({"InventoryInfo":{"Gems":5}})", "inventory.updated"},
      {"quest at its goal", R"({"quests":[{"questId":"q","goal":2,"endingProgress":2}]})",
       "quest.completed"},
      {"quest below its goal", R"({"quests":[{"questId":"q","goal":2,"endingProgress":1}]})",
       "quest.progress"},
      {"collection", R"({"678":4,"123":1})", "collection.updated"},
      {"saved deck",
       R"(==> DeckUpsertDeckV2 {"id":"r3","request":"{\"Summary\":{\"DeckId\":\"deck-1\",\"Name\":\"n\"}}"})",
       "deck.updated"},
      {"course deck", R"({"CourseDeck":{"MainDeck":[]},"CourseDeckSummary":{"DeckId":"deck-2"}})",
       "course.deck_submitted"},
      {"periodic rewards", R"({"_weeklyRewardSequenceId":3})", "periodic.updated"},
      {"game-rules engine", R"({"greToClientEvent":{}})", "greToClientEvent"},
      {"empty object", "{}", ""},
      {"not JSON", "[UnityCrossThreadLogger]Client.SceneChange", ""},
      {"JSON array", R"([{"greToClientEvent":{}}])", ""},
  };
  // EXPECT_EQ does not end the test, so one run reports every failing row.
  for (const auto& c : cases) {
    // The trace lasts for one pass of the loop. Without it a failure would print the two class
    // names but not which row gave them.
    SCOPED_TRACE(c.name);
    // The entry is a temporary, which is fine because the returned view points at a static string
    // and not into the entry.
    EXPECT_EQ(ClassifyEntry(logreader::EntryFromLine(c.line)), c.want);
  }
}

// Entries that two or more rules would accept, and near misses that fall
// through to later rules.
TEST(ClassifyEntry, RuleOrderAndNearMisses) {
  // Must be in place before the loop and outlive it, since the check at the end of the test
  // searches what was captured while the rows ran.
  base::LogCapture quiet;  // the canSwap row logs its one-time warning
  const std::vector<Case> cases = {
      {"pack keys beat a pick request",
       R"({"draftId":"d","PackCards":"1","id":"r","request":"{\"DraftId\":\"d\"}"})", "draft.pack"},
      {"pick request without id is no premier pick",
       R"({"request":"{\"DraftId\":\"d\"}","greToClientEvent":{}})", "greToClientEvent"},
      {"id with a request naming neither DraftId nor PickInfo falls through",
       R"({"id":"r","request":"{\"draftIdent\":1,\"PickInfoX\":2}"})", ""},
      {"quoted key after an unquoted mention",
       R"({"id":"r","request":"{\"xDraftId\":1,\"DraftIdx\":2,\"DraftId\":\"d\"}"})", "draft.pick"},
      {"a wrapped request's Payload text names the key between escaped quotes",
       R"({"id":"r","request":"{\"Payload\":\"{\\\"DraftId\\\":\\\"d\\\"}\"}"})", "draft.pick"},
      {"completed bot draft beats the bot pack rule",
       R"({"CurrentModule":"BotDraft","Payload":{"DraftStatus":"Completed","EventName":"E"}})",
       "draft.completed"},
      {"completed bot status with an empty event name is a pack",
       R"({"CurrentModule":"BotDraft","Payload":{"DraftStatus":"Completed","EventName":""}})",
       "draft.pack"},
      {"bot module with a numeric payload falls through",
       R"({"CurrentModule":"BotDraft","Payload":5,"InventoryInfo":{}})", "inventory.updated"},
      {"bot pack beats a pick request",
       R"({"CurrentModule":"BotDraft","Payload":{},"request":{"PickInfo":{}}})", "draft.pack"},
      {"course without Draft in its event name falls through",
       R"({"Courses":[{"CurrentModule":"Complete","InternalEventName":"Sealed_X"}]})", ""},
      {"course not complete falls through",
       R"({"Course":{"CurrentModule":"DeckSelect","InternalEventName":"QuickDraft_X"}})", ""},
      {"deck builder from elsewhere is no draft",
       R"({"fromSceneName":"Home","toSceneName":"DeckBuilder"})", ""},
      {"scene to draft beats a match state",
       R"({"toSceneName":"Draft","CurrentEventState":"MatchCompleted"})", "draft.started"},
      {"match room in another state falls through",
       R"({"matchGameRoomStateChangedEvent":{"gameRoomInfo":{"stateType":"MatchGameRoomStateType_Playing"}}})",
       ""},
      {"completed room beats an in-progress event state",
       R"({"CurrentEventState":"MatchInProgress","matchGameRoomStateChangedEvent":{"gameRoomInfo":{"stateType":"MatchGameRoomStateType_MatchCompleted"}}})",
       "match.completed"},
      {"null authenticate response still counts", R"({"authenticateResponse":null})",
       "player.authenticated"},
      {"authentication beats the game-rules engine",
       R"({"greToClientEvent":{},"authenticateResponse":{}})", "player.authenticated"},
      {"rank beats a saved deck",
       R"({"rankClass":null,"request":"{\"Summary\":{\"DeckId\":\"d\"}}"})", "player.rank_updated"},
      {"rank classes of any type beat quests",
       R"({"constructedClass":7,"limitedClass":null,"quests":[]})", "player.rank_updated"},
      {"rank keys inside a payload are no rank answer",
       R"({"id":3,"payload":{"constructedClass":"Gold","limitedClass":"Bronze"}})", ""},
      {"mastery beats inventory", R"({"InventoryInfo":{},"NodeStates":{"LevelTrack_Level_2":{}}})",
       "mastery.updated"},
      {"unanchored level keys are no mastery",
       R"({"NodeStates":{"LevelTrack_Level_x":{},"Level_3":{}}})", ""},
      {"inventory beats quests", R"({"InventoryInfo":{},"quests":[{"goal":1,"endingProgress":1}]})",
       "inventory.updated"},
      {"quests beat periodic counters", R"({"quests":[],"_dailyRewardSequenceId":1})",
       "quest.progress"},
      {"goal 0 is progress, not completion", R"({"quests":[{"goal":0,"endingProgress":3}]})",
       "quest.progress"},
      {"canSwap without quests is no quest", R"({"canSwap":true,"_dailyRewardSequenceId":1})",
       "periodic.updated"},
      {"card-id object with key 0 is no collection", R"({"678":4,"0":1})", ""},
      {"card ids beside a rule key are no collection", R"({"678":4,"greToClientEvent":{}})",
       "greToClientEvent"},
      {"saved deck beats a course deck",
       R"({"request":"{\"Summary\":{\"DeckId\":\"d\"}}","CourseDeck":{},"CourseDeckSummary":{"DeckId":"c"}})",
       "deck.updated"},
      {"course deck with an empty id falls through to periodic",
       R"({"CourseDeck":{},"CourseDeckSummary":{"DeckId":""},"_dailyRewardSequenceId":1})",
       "periodic.updated"},
      {"periodic beats the game-rules engine",
       R"({"_dailyRewardSequenceId":1,"greToClientEvent":{}})", "periodic.updated"},
      {"escaped Completed in a bot status text still completes",
       R"({"CurrentModule":"BotDraft","Payload":"{\"DraftStatus\":\"\\u0043ompleted\",\"EventName\":\"E\"}"})",
       "draft.completed"},
      {"escaped Summary key in a request text is still a saved deck",
       R"({"request":"{\"\\u0053ummary\":{\"DeckId\":\"d\"}}"})", "deck.updated"},
      {"letter case of keys matters", R"({"GreToClientEvent":{},"InventoryinfO":{}})", ""},
  };
  // Row order does not affect the classes, but the whole loop has to run before the warning is
  // looked for.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the canSwap row this call does two things: the quest reader logs its warning and
    // declines the entry, then the later periodic rule claims it through "_dailyRewardSequenceId".
    EXPECT_EQ(ClassifyEntry(logreader::EntryFromLine(c.line)), c.want);
  }
  // The quest reader still sees the canSwap-only entry and warns about it.
  EXPECT_TRUE(quiet.Contains("entry has top-level canSwap but no quests key"));
}

}  // namespace
}  // namespace qm::classify
