// Entry routing through HandleEntry with small entries written from the
// game's message shapes: the class routes and their flushes, parse
// failures, undecodable lines, the backlog holds, quests, the collection,
// deck deletions and the match result's additions.
#include "services/daemon/internal/daemon/entry_routing.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/daemon/routing_test_env.h"
#include "services/daemon/internal/dispatch/dispatcher.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace qm::daemon::testing {
namespace {

const std::string kLogger = "[UnityCrossThreadLogger]";

struct Quest {
  std::string id;
  int64_t progress = 0;
  int64_t goal = 3;
  int64_t reward = 0;  // 0: no reward given
};

std::string QuestLine(const std::vector<Quest>& quests) {
  std::string list;
  for (const Quest& q : quests) {
    if (!list.empty()) list += ',';
    list += R"({"questId":")" + q.id + R"(","goal":)" + std::to_string(q.goal) +
            R"(,"endingProgress":)" + std::to_string(q.progress) +
            R"(,"startingProgress":0,"canSwap":false,"locKey":"Quests/Quest_WinGames")";
    if (q.reward > 0)
      list += R"(,"chestDescription":{"quantity":)" + std::to_string(q.reward) + "}";
    list += '}';
  }
  return kLogger + R"(<== QuestGetQuests(1) {"quests":[)" + list + "]}";
}

std::string InventoryLine(int64_t seq, int64_t gold) {
  return kLogger + R"(<== StartHook(2) {"InventoryInfo":{"SeqId":)" + std::to_string(seq) +
         R"(,"Gold":)" + std::to_string(gold) + "}}";
}

std::string MasteryLine(int64_t progress) {
  return kLogger +
         R"(<== GraphGetGraphState(3) {"NodeStates":{"LevelTrack_Level_1":{"Status":"Completed"},)"
         R"("LevelTrack_Level_2":{"Status":"Available","ProgressNodeState":{"CurrentProgress":)" +
         std::to_string(progress) + "}}}}";
}

std::string CollectionLine(const std::string& cards) {
  return kLogger + "<== PlayerInventory.GetPlayerCardsV3(4) " + cards;
}

std::string MatchLine(const std::string& event_id, const std::string& match_id = "m-1") {
  return kLogger +
         R"({"transactionId":"t","matchGameRoomStateChangedEvent":{"gameRoomInfo":{)"
         R"("stateType":"MatchGameRoomStateType_MatchCompleted","finalMatchResult":{"matchId":")" +
         match_id +
         R"(","resultList":[{"scope":"MatchScope_Match","result":"ResultType_WinLoss","winningTeamId":1}]},)"
         R"("gameRoomConfig":{"reservedPlayers":[{"userId":"me","playerName":"Me","teamId":1,"eventId":")" +
         event_id + R"("},{"userId":"them","playerName":"Them","teamId":2,"eventId":")" + event_id +
         R"("}]}}}})";
}

std::string BotPackLine(const std::string& event, int pack, int pick, const std::string& cards) {
  return kLogger +
         R"(<== BotDraftDraftStatus(5) {"CurrentModule":"BotDraft","Payload":{"EventName":")" +
         event + R"(","DraftStatus":"PickNext","PackNumber":)" + std::to_string(pack) +
         R"(,"PickNumber":)" + std::to_string(pick) + R"(,"DraftPack":[)" + cards + "]}}";
}

std::string NotifyLine(const std::string& draft_id, int pack, int pick, const std::string& cards) {
  return kLogger + R"(Draft.Notify {"draftId":")" + draft_id + R"(","SelfPick":)" +
         std::to_string(pick) + R"(,"SelfPack":)" + std::to_string(pack) + R"(,"PackCards":")" +
         cards + R"("})";
}

std::string GRELine(const std::string& match_id, int game) {
  return kLogger +
         R"(greToClientEvent {"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage",)"
         R"("gameStateMessage":{"type":"GameStateType_Diff","gameInfo":{"matchID":")" +
         match_id + R"(","gameNumber":)" + std::to_string(game) +
         R"(,"stage":"GameStage_Play"}}}]}})";
}

// ---- Class routes --------------------------------------------------------------------

TEST(EntryRouting, ClassRoutes) {
  struct Case {
    std::string name;
    std::string line;
    std::vector<std::string> types;  // queued, in order
    int flushes;
    std::string payload;  // of the last queued event; "" = not checked
  };
  const std::vector<Case> cases = {
      {"match started: the raw object, keys in ascending byte order",
       R"({"b":1,"CurrentEventState":"MatchInProgress","a":{"z":1,"y":2}})",
       {"match.started"},
       0,
       R"({"CurrentEventState":"MatchInProgress","a":{"y":2,"z":1},"b":1})"},
      {"rank update: raw",
       R"({"rankClass":"Gold","constructedLevel":2})",
       {"player.rank_updated"},
       0,
       R"({"constructedLevel":2,"rankClass":"Gold"})"},
      {"premier pick: batch and flush",
       kLogger +
           R"(==> EventPlayerDraftMakePick {"id":"1","request":"{\"DraftId\":\"d-1\",\"GrpIds\":[5],\"Pack\":1,\"Pick\":2}"})",
       {"draft.pick"},
       1,
       ""},
      {"periodic rewards",
       R"({"_dailyRewardSequenceId":2,"_weeklyRewardSequenceId":5})",
       {"periodic.updated"},
       0,
       ""},
      {"inventory", InventoryLine(3, 1500), {"inventory.updated"}, 0, ""},
      {"saved deck",
       kLogger +
           R"(==> Deck_UpsertDeckV2 {"id":"2","request":"{\"Summary\":{\"DeckId\":\"d1\",\"Name\":\"Bears\"},\"Deck\":{\"MainDeck\":[{\"cardId\":5,\"quantity\":4}]}}"})",
       {"deck.updated"},
       0,
       ""},
      {"course deck: no event",
       R"({"CourseDeck":{"MainDeck":[{"cardId":5,"quantity":4}]},"CourseDeckSummary":{"DeckId":"c1"}})",
       {},
       0,
       ""},
      {"a JSON entry without a class", R"({"nothing":"here"})", {}, 0, ""},
      {"a collection goes out directly, not through the batch queue",
       CollectionLine(R"({"2":1})"),
       {},
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingEnv env;
    ASSERT_TRUE(env.Feed(c.line));
    EXPECT_EQ(env.QueuedTypes(), c.types);
    EXPECT_EQ(env.Flushes(), c.flushes);
    if (!c.payload.empty()) {
      EXPECT_EQ(env.Queued().back().payload.text, c.payload);
    }
    env.WaitTasks();
  }
}

// An inventory answer that says nothing about the inventory would tell the
// cloud the player has no gold, gems or wildcards: it sends nothing, and
// takes no gold reading.
TEST(EntryRouting, InventoryWithoutItsFieldsSendsNothing) {
  struct Case {
    std::string name;
    std::string line;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"a Sealed join's answer: an empty InventoryInfo",
       kLogger +
           R"(<== EventJoin(7) {"Course":{"CourseId":"c-1","InternalEventName":"Sealed_DSK_20240924","CurrentModule":"DeckBuilder"},"InventoryInfo":{}})",
       false},
      {"InventoryInfo null", R"({"InventoryInfo":null})", false},
      {"only other keys", R"({"InventoryInfo":{"SeqId":4,"Changes":[]}})", false},
      {"fields of the wrong kinds",
       R"({"InventoryInfo":{"Gold":"lots","Gems":null,"Boosters":{},"MasteryPass":[]}})", false},
      {"one field is enough", R"({"InventoryInfo":{"SeqId":4,"Gems":0}})", true},
      {"boosters alone", R"({"InventoryInfo":{"Boosters":[]}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingEnv env;
    base::LogCapture logs;
    ASSERT_TRUE(env.Feed(c.line));
    EXPECT_EQ(env.QueuedTypes(),
              c.sent ? std::vector<std::string>{"inventory.updated"} : std::vector<std::string>{});
    EXPECT_EQ(logs.Contains("[daemon] info: InventoryInfo holds none of the inventory's fields; no "
                            "inventory.updated sent"),
              !c.sent);
    EXPECT_EQ(env.health.SnapshotAndResetDrift().parse_failure_count, 0u);
  }
}

TEST(EntryRouting, CourseDeckAndAuthenticationState) {
  RoutingEnv env;
  ASSERT_TRUE(env.Feed(
      R"({"CourseDeck":{"MainDeck":[{"cardId":5,"quantity":4}]},"CourseDeckSummary":{"DeckId":"c1"}})"));
  EXPECT_EQ(env.Peer().LastDeckID(), "c1");
  EXPECT_EQ(env.Peer().CourseDeckID(), "c1");
  EXPECT_TRUE(env.Peer().KnowsDeck("c1"));
  ASSERT_TRUE(env.Feed(R"({"authenticateResponse":{"clientId":"me","screenName":"Me"}})"));
  EXPECT_EQ(env.Peer().MTGAUserID(), "me");
  EXPECT_EQ(env.Peer().CourseDeckID(), "");
  EXPECT_EQ(env.Peer().LastDeckID(), "c1");
  EXPECT_THAT(env.QueuedTypes(), ElementsAre("player.authenticated"));
}

// ---- Parse failures ------------------------------------------------------------------

TEST(EntryRouting, ParseFailures) {
  struct Case {
    std::string name;
    std::string line;
    std::string type;
    std::string warning_prefix;
    bool raw_sent;
    int flushes;
  };
  const std::vector<Case> cases = {
      {"draft pack", R"({"draftId":"d","PackCards":5})", "draft.pack",
       "[daemon] warn: parse draft pack: ", true, 0},
      {"draft pick: raw, and still the immediate flush",
       R"({"id":"1","request":"{\"DraftId\":7}"})", "draft.pick",
       "[daemon] warn: parse draft pick: ", true, 1},
      {"match result", R"({"CurrentEventState":"MatchCompleted"})", "match.completed",
       "[daemon] warn: parse match completed: ", true, 0},
      {"inventory", R"({"InventoryInfo":5})", "inventory.updated",
       "[daemon] warn: parse inventory: ", true, 0},
      {"bot pack with an empty payload text", R"({"CurrentModule":"BotDraft","Payload":""})",
       "draft.pack", "[daemon] warn: parse draft pack: ", true, 0},
      {"bot pick without pick info", R"({"id":"1","request":"{\"PickInfo\":5}"})", "draft.pick",
       "[daemon] warn: parse draft pick: ", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingEnv env;
    base::LogCapture logs;
    ASSERT_TRUE(env.Feed(c.line));
    bool warned = false;
    for (const std::string& m : logs.Messages()) warned |= m.starts_with(c.warning_prefix);
    EXPECT_TRUE(warned);
    DriftSnapshot drift = env.health.SnapshotAndResetDrift();
    EXPECT_EQ(drift.parse_failure_count, 1u);
    EXPECT_THAT(drift.failed_event_types, ElementsAre(c.type));
    if (c.raw_sent) {
      ASSERT_EQ(env.QueuedTypes(), std::vector<std::string>{c.type});
      auto tree = base::json::Parse(c.line.substr(c.line.find('{')));
      EXPECT_EQ(env.Queued()[0].payload.text, base::json::WriteSorted(*tree));
    }
    EXPECT_EQ(env.Flushes(), c.flushes);
  }
}

TEST(EntryRouting, UndecodableLines) {
  RoutingEnv env;
  base::LogCapture logs;
  ASSERT_TRUE(env.Feed(kLogger + R"(<== StartHook(1) {"InventoryInfo": nope})"));
  ASSERT_TRUE(env.Feed("plain text without a family"));
  EXPECT_THAT(logs.Messages(),
              ElementsAre("[daemon] warn: undecodable event line StartHook: payload is not valid "
                          "JSON (dropped)"));
  DriftSnapshot drift = env.health.SnapshotAndResetDrift();
  EXPECT_EQ(drift.parse_failure_count, 1u);
  EXPECT_THAT(drift.failed_event_types, ElementsAre("undecodable:StartHook"));
  EXPECT_THAT(env.QueuedTypes(), IsEmpty());
}

// Lines as the replay's reader makes them: with the router's line skip.
TEST(EntryRouting, LinesNothingReadsAreNotDecoded) {
  const std::string unkept =
      R"({ "transactionId": "t", "timestamp": "637317212531038999", "greToClientEvent": { )"
      R"("greToClientMessages": [ { "type": "GREMessageType_UIMessage", "systemSeatIds": [ 1 ], )"
      R"("uiMessage": { "onHover": { "objectId": 7 } } }, { "type": "GREMessageType_ActionsAvailableReq", )"
      R"("actionsAvailableReq": { "actions": [ { "actionType": "ActionType_Pass" } ] } } ] } })";
  struct Case {
    std::string name;
    std::string line;
    bool skipped;
    size_t failures;  // undecodable lines counted
  };
  const std::vector<Case> cases = {
      {"only unkept messages", unkept, true, 0},
      {"unkept messages after a logger prefix", kLogger + "greToClientEvent " + unkept, true, 0},
      {"cut line of unkept messages: still an undecodable line", unkept.substr(0, 120), false, 1},
      {"after an outgoing request's head", "==> EventJoin " + unkept, false, 0},
      {"a game state", GRELine("m1", 3), false, 0},
      {"a connect response with its deck",
       R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_ConnectResp",)"
       R"("systemSeatIds":[1],"connectResp":{"deckMessage":{"deckCards":[5,5,6]}}}]}})",
       false, 0},
      {"a mulligan request",
       R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_MulliganReq",)"
       R"("systemSeatIds":[1],"mulliganReq":{"mulliganCount":0}}]}})",
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingEnv env;
    base::LogCapture logs;
    logreader::LineArenaPool arenas;
    logreader::LogEntry entry = logreader::EntryFromLine(c.line, arenas, &UnkeptGRELine);
    EXPECT_EQ(entry.tree_skipped, c.skipped);
    EXPECT_EQ(entry.is_json, !c.skipped && c.failures == 0);
    ASSERT_TRUE(env.router->HandleEntry(env.ctx(), entry));
    EXPECT_EQ(env.health.SnapshotAndResetDrift().parse_failure_count, c.failures);
    if (c.skipped) {
      EXPECT_THAT(logs.Messages(), IsEmpty());
      EXPECT_FALSE(env.gre_->CurrentGameNumber("live-test").has_value());
    }
    EXPECT_THAT(env.QueuedTypes(), IsEmpty());
  }

  // What the kept lines reach: the GRE buffer, the deck source, the window.
  RoutingEnv env;
  base::LogCapture quiet;
  logreader::LineArenaPool arenas;
  for (const Case& c : cases) {
    if (c.skipped || c.failures > 0) continue;
    logreader::LogEntry entry = logreader::EntryFromLine(c.line, arenas, &UnkeptGRELine);
    ASSERT_TRUE(env.router->HandleEntry(env.ctx(), entry));
  }
  EXPECT_EQ(env.gre_->CurrentGameNumber("live-test"), "3");
  EXPECT_FALSE(env.Peer().GREDeckID().empty());
  EXPECT_TRUE(env.hand.Current().second);
}

// A game state's "actions" and an ActionsAvailableReq's payload are read by
// no one: the daemon's readers leave them out of a GRE line's tree, and
// decode every other line whole.
TEST(EntryRouting, MembersNothingReadsAreLeftOut) {
  const std::string messages =
      R"("greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage",)"
      R"("gameStateMessage":{"gameStateId":4,"actions":[{"seatId":1,"action":{"instanceId":7}}],)"
      R"("turnInfo":{"turnNumber":2}}},{"type":"GREMessageType_ActionsAvailableReq",)"
      R"("actionsAvailableReq":{"actions":[{"actionType":"ActionType_Pass"}]}}]})";
  struct Case {
    std::string name;
    std::string line;
    std::string tree;
  };
  const std::vector<Case> cases = {
      {"a game-rules-engine line", R"({"transactionId":"t",)" + messages + "}",
       R"({"transactionId":"t","greToClientEvent":{"greToClientMessages":[{"type":)"
       R"("GREMessageType_GameStateMessage","gameStateMessage":{"gameStateId":4,"turnInfo":)"
       R"({"turnNumber":2}}},{"type":"GREMessageType_ActionsAvailableReq"}]}})"},
      {"a line of another kind", R"({"id":"x",)" + messages + "}",
       R"({"id":"x",)" + messages + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logreader::LineArenaPool arenas;
    logreader::LogEntry entry = logreader::EntryFromLine(
        kLogger + " " + c.line, arenas, &UnkeptGRELine, false, &UnreadGREMembers());
    ASSERT_TRUE(entry.is_json);
    EXPECT_EQ(base::json::WriteValue(entry.json), c.tree);
  }
}

// ---- Backlog holds -------------------------------------------------------------------

TEST(EntryRouting, BacklogHolds) {
  struct Case {
    std::string name;
    std::vector<std::string> backlog;
    std::string live;
    // What leaves: queued payloads of the type, or direct sends.
    std::string type;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"mastery: the later backlog one, then a differing live one",
       {MasteryLine(100), MasteryLine(200)},
       MasteryLine(300),
       "mastery.updated",
       2},
      {"mastery: a live one equal to the released one sends nothing more",
       {MasteryLine(100), MasteryLine(200)},
       MasteryLine(200),
       "mastery.updated",
       1},
      {"quests: the later backlog snapshot, then the live one",
       {QuestLine({{"q1", 0}}), QuestLine({{"q1", 1}})},
       QuestLine({{"q1", 2}}),
       "quest.progress",
       2},
      {"quests: a live list equal to the released one sends nothing more",
       {QuestLine({{"q1", 0}}), QuestLine({{"q1", 1}, {"q2", 0}})},
       QuestLine({{"q1", 1}, {"q2", 0}}),
       "quest.progress",
       1},
      {"collection: the later backlog one, then a differing live one",
       {CollectionLine(R"({"2":1})"), CollectionLine(R"({"2":2})")},
       CollectionLine(R"({"2":3})"),
       "collection.updated",
       2},
      {"collection: a live one equal (any order) to the released one sends nothing more",
       {CollectionLine(R"({"2":1})"), CollectionLine(R"({"2":2,"3":1})")},
       CollectionLine(R"({"3":1,"2":2})"),
       "collection.updated",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingEnv env;
    for (const std::string& line : c.backlog) ASSERT_TRUE(env.Feed(line, true));
    EXPECT_THAT(env.QueuedTypes(), IsEmpty());
    EXPECT_THAT(env.Sent(), IsEmpty());
    ASSERT_TRUE(env.Feed(c.live));
    env.WaitTasks();
    std::vector<std::string> out;
    if (c.type == "collection.updated") {
      for (const auto& e : env.Sent()) out.push_back(e.payload.text);
    } else {
      out = env.Payloads(c.type);
    }
    ASSERT_EQ(out.size(), c.want);
    // The first out is the last backlog snapshot.
    if (c.type == "mastery.updated") {
      EXPECT_EQ(out[0], R"({"level":2,"pass_type":"Basic","max":90,"current_progress":200})");
      EXPECT_EQ(env.Persisted().size(), c.want);
    }
    if (c.type == "quest.progress") {
      EXPECT_NE(out[0].find(R"("progress":1)"), std::string::npos);
    }
    if (c.type == "collection.updated") {
      EXPECT_NE(out[0].find(R"("count":2)"), std::string::npos);
      EXPECT_EQ(env.ScanCounts().size(), 2u);  // the release and the live snapshot
    }
  }
}

TEST(EntryRouting, DrainMarkerReleasesEveryHold) {
  RoutingEnv env;
  ASSERT_TRUE(env.Drain());  // nothing held: nothing released, no error
  EXPECT_THAT(env.QueuedTypes(), IsEmpty());

  ASSERT_TRUE(env.Feed(MasteryLine(100), true));
  ASSERT_TRUE(env.Feed(QuestLine({{"q1", 1}}), true));
  ASSERT_TRUE(env.Feed(CollectionLine(R"({"2":1})"), true));
  // A backlog completion is never sent; its quest list is held like a snapshot.
  ASSERT_TRUE(env.Feed(QuestLine({{"q1", 3}, {"q2", 1}}), true));
  EXPECT_THAT(env.QueuedTypes(), IsEmpty());
  ASSERT_TRUE(env.Drain());
  EXPECT_THAT(env.QueuedTypes(), ElementsAre("mastery.updated", "quest.progress"));
  EXPECT_NE(env.Payloads("quest.progress")[0].find(R"("quest_id":"q2")"), std::string::npos);
  ASSERT_EQ(env.Sent().size(), 1u);
  EXPECT_EQ(env.Sent()[0].type, "collection.updated");
  EXPECT_EQ(env.Synced(), 1);
  ASSERT_TRUE(env.Drain());  // released once only
  EXPECT_EQ(env.QueuedTypes().size(), 2u);
  EXPECT_EQ(env.Sent().size(), 1u);
}

// ---- Collection ----------------------------------------------------------------------

TEST(EntryRouting, CollectionContentHash) {
  contract::CollectionUpdatedPayload a{.cards = {{2, 1}, {10, 4}}, .is_delta = false};
  contract::CollectionUpdatedPayload b{.cards = {{10, 4}, {2, 1}}, .is_delta = true};
  const std::string hash = detail::CollectionContentHash(&a);
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_TRUE(hash.starts_with("fec7f237")) << hash;
  EXPECT_EQ(detail::CollectionContentHash(&b), hash);
  EXPECT_EQ(detail::CollectionContentHash(nullptr), "");
}

TEST(EntryRouting, LiveCollectionSendsCountsAndCalibrates) {
  testutil::ScopedTimeZone zone("TST-1");  // the sync time is UTC whatever the zone
  RoutingEnv env;
  ASSERT_TRUE(env.Feed(CollectionLine(R"({"2":1,"10":4})")));
  // The send's own deadline is a timer too: once it is done, the one left is
  // the calibration's wait.
  ASSERT_TRUE(testutil::WaitFor([&] { return env.Sent().size() == 1 && env.live_in_flight == 0; }));
  ASSERT_TRUE(env.clock.WaitForTimers(1));
  env.clock.Advance(2s);
  ASSERT_TRUE(env.Feed(CollectionLine(R"({"10":4,"2":1})")));  // same cards: no second send
  EXPECT_THAT(env.ScanCounts(), ElementsAre(2, 2));
  EXPECT_EQ(env.Sent().size(), 1u);
  ASSERT_EQ(env.Synced(), 1);
  EXPECT_EQ(env.SyncedTimes()[0].at, env.clock.Now() - 2s);
  EXPECT_EQ(env.SyncedTimes()[0].utc_offset_seconds, 0);
  EXPECT_THAT(env.Calibrations(), IsEmpty());
  env.clock.Advance(1s);  // 3 s after the changed snapshot
  ASSERT_TRUE(testutil::WaitFor([&] { return env.Calibrations().size() == 1; }));
  EXPECT_THAT(env.Calibrations(), ElementsAre(2));
  EXPECT_EQ(env.CalibrationLookupError(), "MTGA is not running");
}

TEST(EntryRouting, CollectionRefusedForReauthentication) {
  RoutingEnv env;
  env.send_answer = [] { return base::Result<bool>(base::Fail(dispatch::ErrReauthRequired)); };
  ASSERT_TRUE(env.Feed(CollectionLine(R"({"2":1})")));
  ASSERT_TRUE(testutil::WaitFor([&] { return env.AuthFailed().size() == 1; }));
  env.WaitTasks();
  EXPECT_THAT(env.AuthFailed(), ElementsAre("bff_rejected"));
  EXPECT_EQ(env.Synced(), 0);
}

// A held backlog collection whose send fails is in the ring already: the
// hold ends, and the live snapshot goes out as usual.
TEST(EntryRouting, FailedHeldCollectionReleasesTheHold) {
  RoutingEnv env;
  ASSERT_TRUE(env.Feed(CollectionLine(R"({"2":1})"), true));
  int calls = 0;
  env.send_answer = [&calls]() -> base::Result<bool> {
    if (++calls == 1) return base::Fail(base::Error("all 3 attempts failed: BFF returned 503"));
    return true;
  };
  base::LogCapture logs;
  ASSERT_TRUE(env.Feed(CollectionLine(R"({"2":5})")));
  env.WaitTasks();
  EXPECT_FALSE(env.Peer().HoldsCollection());
  ASSERT_EQ(env.Sent().size(), 2u);
  EXPECT_NE(env.Sent()[1].payload.text.find(R"("count":5)"), std::string::npos);
  contract::CollectionUpdatedPayload live{.cards = {{2, 5}}, .is_delta = false};
  EXPECT_EQ(env.Peer().LastCollectionHash(), detail::CollectionContentHash(&live));
  ASSERT_TRUE(env.Drain());  // nothing held any more: the failed one is not sent again
  EXPECT_EQ(env.Sent().size(), 2u);
}

// ---- Quests ----------------------------------------------------------------------------

TEST(EntryRouting, QuestCompletionsSynthesized) {
  struct Case {
    std::string name;
    std::vector<Quest> first;
    bool first_from_backlog;
    std::vector<std::pair<int64_t, int64_t>> readings;  // (seq, gold) between the snapshots
    std::vector<Quest> second;
    std::vector<std::string> sources;  // of the synthesized completions
  };
  const std::vector<Case> cases = {
      // A live list holding a finished quest reports it at once (see the
      // next test); a released backlog list is where a finished quest waits.
      {"a finished quest of the released backlog list vanishes: absence",
       {{"q1", 3, 3}, {"q2", 0, 3}},
       true,
       {},
       {{"q2", 0, 3}},
       {"absence"}},
      {"one of two vanished quests matches the gold delta: reward-delta",
       {{"q1", 1, 3, 500}, {"q2", 1, 3, 250}},
       false,
       {{1, 1000}, {2, 1500}},
       {},
       {"reward-delta"}},
      {"both match: none",
       {{"q1", 1, 3, 500}, {"q2", 1, 3, 500}},
       false,
       {{1, 1000}, {2, 1500}},
       {},
       {}},
      {"falling sequence numbers: none",
       {{"q1", 1, 3, 500}},
       false,
       {{2, 1000}, {1, 1500}},
       {},
       {}},
      {"one reading only: none", {{"q1", 1, 3, 500}}, false, {{1, 1500}}, {}, {}},
      {"an unfinished quest still listed: none",
       {{"q1", 1, 3, 500}},
       false,
       {{1, 1000}, {2, 1500}},
       {{"q1", 1, 3, 500}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingEnv env;
    ASSERT_TRUE(env.Feed(QuestLine(c.first), c.first_from_backlog));
    for (auto [seq, gold] : c.readings) ASSERT_TRUE(env.Feed(InventoryLine(seq, gold)));
    ASSERT_TRUE(env.Feed(QuestLine(c.second)));
    std::vector<std::string> sources;
    std::vector<std::string> types;
    for (const auto& e : env.Queued()) {
      if (e.type == "inventory.updated") continue;
      types.push_back(e.type);
      if (e.type != "quest.completed") continue;
      auto tree = base::json::Parse(e.payload.text);
      sources.emplace_back(base::json::Node(*tree)["completion_source"].Str());
      EXPECT_EQ(base::json::Node(*tree)["xp_reward"].Int(), 0);
    }
    EXPECT_EQ(sources, c.sources);
    // Completions are queued before the snapshot that caused them.
    EXPECT_EQ(types.back(), "quest.progress");
  }
}

TEST(EntryRouting, QuestAnswerWithOneFinishedQuestKeepsTheOthers) {
  RoutingEnv env;
  ASSERT_TRUE(env.Feed(QuestLine({{"q1", 2, 3}, {"q2", 0, 3}})));
  ASSERT_TRUE(env.Feed(QuestLine({{"q1", 3, 3}, {"q2", 1, 3}})));
  ASSERT_THAT(env.QueuedTypes(),
              ElementsAre("quest.progress", "quest.completed", "quest.progress"));
  auto completed = base::json::Parse(env.Payloads("quest.completed")[0]);
  EXPECT_EQ(base::json::Node(*completed)["quest_id"].Str(), "q1");
  EXPECT_EQ(base::json::Node(*completed)["completion_source"].Str(), "progress");
  const std::string both = env.Payloads("quest.progress")[1];
  EXPECT_NE(both.find(R"("quest_id":"q1")"), std::string::npos);
  EXPECT_NE(both.find(R"("quest_id":"q2")"), std::string::npos);
  // q1 is not reported a second time when it leaves the list.
  ASSERT_TRUE(env.Feed(QuestLine({{"q2", 1, 3}})));
  EXPECT_THAT(env.QueuedTypes(),
              ElementsAre("quest.progress", "quest.completed", "quest.progress", "quest.progress"));
}

// ---- Deck deletions ------------------------------------------------------------------

TEST(EntryRouting, DeckDeleteSettles) {
  const std::string request =
      kLogger + R"(==> DeckDeleteDeck {"id":"r1","request":"{\"DeckId\":\"d1\"}"})";
  const std::string header = kLogger + "<== DeckDeleteDeck(r1)";
  const std::string deck =
      kLogger +
      R"(==> Deck_UpsertDeckV2 {"id":"2","request":"{\"Summary\":{\"DeckId\":\"d1\",\"Name\":\"B\"},\"Deck\":{\"MainDeck\":[{\"cardId\":5,\"quantity\":4}]}}"})";
  {
    SCOPED_TRACE("confirmed, for the deck of the last event request: reported, cards kept");
    RoutingEnv env;
    ASSERT_TRUE(env.Feed(deck));
    ASSERT_TRUE(env.Feed(
        kLogger +
        R"(==> EventJoin {"id":"3","request":"{\"EventName\":\"X\",\"deckId\":\"d1\"}"})"));
    ASSERT_EQ(env.Peer().LastDeckID(), "d1");
    for (const std::string& line : {request, header, std::string("Success")}) {
      ASSERT_TRUE(env.Feed(line));
    }
    EXPECT_EQ(env.Payloads("deck.deleted"), std::vector<std::string>{R"({"deck_id":"d1"})"});
    EXPECT_TRUE(env.Peer().KnowsDeck("d1"));
    env.WaitTasks();
  }
  {
    SCOPED_TRACE("confirmed for another deck: its cards are forgotten");
    RoutingEnv env;
    ASSERT_TRUE(env.Feed(deck));
    for (const std::string& line : {request, header, std::string("  Success ")}) {
      ASSERT_TRUE(env.Feed(line));
    }
    EXPECT_EQ(env.Payloads("deck.deleted").size(), 1u);
    EXPECT_FALSE(env.Peer().KnowsDeck("d1"));
    env.WaitTasks();
  }
  {
    SCOPED_TRACE("refused: nothing sent, the refusal logged");
    RoutingEnv env;
    base::LogCapture logs;
    for (const std::string& line : {request, header, std::string("Failure")}) {
      ASSERT_TRUE(env.Feed(line));
    }
    EXPECT_THAT(env.QueuedTypes(), IsEmpty());
    EXPECT_THAT(logs.Messages(),
                ::testing::Contains("[daemon] warn: DeckDeleteDeck for deck d1 was not answered "
                                    "Success; not reporting it deleted"));
  }
}

// ---- Match results ---------------------------------------------------------------------

TEST(EntryRouting, MatchResultDraftSessionByAge) {
  struct Case {
    std::string name;
    base::Duration age;
    bool carries;
  };
  const std::vector<Case> cases = {{"updated 47 hours ago", 47h, true},
                                   {"updated 49 hours ago", 49h, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingEnv env;
    ASSERT_TRUE(env.Feed(BotPackLine("QuickDraft_MKM_20240301", 0, 0, R"("81693","81770")")));
    const std::string session = env.drafts.Get("current")->id;
    env.clock.Advance(c.age);
    ASSERT_TRUE(env.Feed(MatchLine("QuickDraft_MKM_20240301")));
    auto tree = base::json::Parse(env.Payloads("match.completed").at(0));
    base::json::Node payload(*tree);
    EXPECT_EQ(payload["draft_session_id"].Exists(), c.carries);
    if (c.carries) {
      EXPECT_EQ(payload["draft_session_id"].Str(), session);
    }
  }
}

TEST(EntryRouting, MatchResultAfterItsGameEndEvents) {
  RoutingEnv env;
  ASSERT_TRUE(env.Feed(
      kLogger +
      R"(==> EventJoin {"id":"3","request":"{\"EventName\":\"Ladder\",\"deckId\":\"d7\"}"})"));
  ASSERT_TRUE(env.Feed(GRELine("m-1", 1)));
  ASSERT_TRUE(env.Feed(GRELine("m-1", 2)));
  ASSERT_TRUE(env.Feed(MatchLine("Ladder")));
  EXPECT_THAT(env.QueuedTypes(),
              ElementsAre("match.game_ended", "match.game_ended", "match.completed"));
  auto tree = base::json::Parse(env.Payloads("match.completed")[0]);
  EXPECT_EQ(base::json::Node(*tree)["deck_id"].Str(), "d7");
  EXPECT_EQ(env.Peer().LastDeckID(), "");
  // The next match has no deck unless a request names one again.
  ASSERT_TRUE(env.Feed(MatchLine("Ladder", "m-2")));
  auto next = base::json::Parse(env.Payloads("match.completed")[1]);
  EXPECT_FALSE(base::json::Node(*next)["deck_id"].Exists());
}

// Without a user id (no sign-in line in the log) the match's ConnectResp
// seat tells the player among the reserved players, for that match only.
TEST(EntryRouting, MatchResultFromTheConnectRespSeat) {
  auto seated_match = [](const std::string& match_id) {
    return kLogger +
           R"({"matchGameRoomStateChangedEvent":{"gameRoomInfo":{)"
           R"("stateType":"MatchGameRoomStateType_MatchCompleted","finalMatchResult":{"matchId":")" +
           match_id +
           R"(","resultList":[{"scope":"MatchScope_Game","winningTeamId":2},)"
           R"({"scope":"MatchScope_Match","winningTeamId":2}]},"gameRoomConfig":{"reservedPlayers":[)"
           R"({"userId":"u1","playerName":"One","systemSeatId":1,"teamId":1,"eventId":"Ladder"},)"
           R"({"userId":"u2","playerName":"Two","systemSeatId":2,"teamId":2,"eventId":"Ladder"}]}}}})";
  };
  RoutingEnv env;
  ASSERT_TRUE(env.Feed(
      kLogger +
      R"(greToClientEvent {"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_ConnectResp","systemSeatIds":[2]}]}})"));
  ASSERT_TRUE(env.Feed(seated_match("m-1")));
  ASSERT_TRUE(env.Feed(seated_match("m-2")));  // no ConnectResp of its own
  const std::vector<std::string> payloads = env.Payloads("match.completed");
  ASSERT_EQ(payloads.size(), 2u);
  auto first = base::json::Parse(payloads[0]);
  base::json::Node won(*first);
  EXPECT_EQ(won["result"].Str(), "win");
  EXPECT_EQ(won["player_team_id"].Int(), 2);
  EXPECT_EQ(won["opponent_name"].Str(), "One");
  EXPECT_EQ(won["player_wins"].Int(), 1);
  auto second = base::json::Parse(payloads[1]);
  EXPECT_EQ(base::json::Node(*second)["result"].Str(), "unknown");
}

// Without a sign-in line, the newest match header names the player; a
// sign-in line names him whatever the headers say.
TEST(EntryRouting, MatchResultFromTheMatchHeader) {
  const std::string room =
      R"({"matchGameRoomStateChangedEvent":{"gameRoomInfo":{)"
      R"("stateType":"MatchGameRoomStateType_MatchCompleted","finalMatchResult":{"matchId":"m",)"
      R"("resultList":[{"scope":"MatchScope_Match","winningTeamId":2}]},"gameRoomConfig":{)"
      R"("reservedPlayers":[{"userId":"u1","playerName":"One","systemSeatId":1,"teamId":1},)"
      R"({"userId":"u2","playerName":"Two","systemSeatId":2,"teamId":2}]}}}})";
  auto header = [](std::string_view user_id, std::string_view kind) {
    return fmt::format("{}1/2/2026 3:04:05 PM: Match to {}: {}", kLogger, user_id, kind);
  };
  struct Step {
    std::string line;  // fed before the room
    std::string result;
    std::string opponent;
  };
  const Step steps[] = {
      {"", "unknown", "u1"},  // nothing known: the first named player
      {header("u2", "MatchGameRoomStateChangedEvent"), "win", "u1"},
      {header("u1", "GreToClientEvent") + R"( {"greToClientEvent":{}})", "loss", "u2"},
      {header("", "GreToClientEvent"), "loss", "u2"},  // empty: u1 stays
      {header("u 2", "GreToClientEvent"), "loss", "u2"},
      {header("u2", "AuthenticateResponse"), "loss", "u2"},
      {R"({"authenticateResponse":{"clientId":"u2"}})", "win", "u1"},
      {header("u1", "GreToClientEvent"), "win", "u1"},  // the sign-in wins
  };
  RoutingEnv env;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    if (!step.line.empty()) {
      ASSERT_TRUE(env.Feed(step.line));
    }
    ASSERT_TRUE(env.Feed(kLogger + room));
    auto tree = base::json::Parse(env.Payloads("match.completed").back());
    base::json::Node match(*tree);
    EXPECT_EQ(match["result"].Str(), step.result);
    EXPECT_EQ(match["opponent_id"].Str(), step.opponent);
  }
  // The header on the room's own line counts for that room.
  RoutingEnv same_line;
  ASSERT_TRUE(same_line.Feed(header("u2", "MatchGameRoomStateChangedEvent") + " " + room));
  auto tree = base::json::Parse(same_line.Payloads("match.completed").back());
  EXPECT_EQ(base::json::Node(*tree)["result"].Str(), "win");
}

// A completed room without reserved players (older clients) takes them from
// the same match's earlier room; rooms of two matches may interleave.
TEST(EntryRouting, MatchResultFromTheEarlierRoomPlayers) {
  auto playing = [](const std::string& match, const std::string& opponent) {
    return R"({"matchGameRoomStateChangedEvent":{"gameRoomInfo":{"gameRoomConfig":{"eventId":"AIBotMatch",)"
           R"("reservedPlayers":[{"userId":"me","playerName":"Me#1","systemSeatId":1,"teamId":1},)"
           R"({"userId":")" +
           opponent + R"(","playerName":")" + opponent +
           R"(","systemSeatId":2,"teamId":2}],"matchId":")" + match +
           R"("},"stateType":"MatchGameRoomStateType_Playing"}}})";
  };
  auto completed = [](const std::string& match, int winner) {
    return R"({"matchGameRoomStateChangedEvent":{"gameRoomInfo":{"gameRoomConfig":{"eventId":"AIBotMatch",)"
           R"("matchId":")" +
           match +
           R"("},"stateType":"MatchGameRoomStateType_MatchCompleted","finalMatchResult":{"matchId":")" +
           match + R"(","resultList":[{"scope":"MatchScope_Match","winningTeamId":)" +
           std::to_string(winner) + "}]}}}}";
  };
  RoutingEnv env;
  base::LogCapture quiet;
  for (const std::string& line :
       {std::string(R"({"authenticateResponse":{"clientId":"me","screenName":"Me#1"}})"),
        playing("m-1", "Sparky"), playing("m-2", "Other"), completed("m-2", 2), completed("m-1", 1),
        completed("m-1", 1)}) {
    ASSERT_TRUE(env.Feed(line));
  }
  std::vector<std::string> got;
  for (const std::string& payload : env.Payloads("match.completed")) {
    auto tree = base::json::Parse(payload);
    base::json::Node m(*tree);
    got.push_back(std::string(m["match_id"].Str()) + " " + std::string(m["result"].Str()) + " " +
                  std::string(m["opponent_name"].Str()) + " " +
                  std::to_string(m["player_team_id"].Int()));
  }
  // The players went with their match's result: a repeat knows none.
  EXPECT_EQ(got,
            (std::vector<std::string>{"m-2 loss Other 1", "m-1 win Sparky 1", "m-1 unknown  0"}));
}

TEST(EntryRouting, MatchResultParseFailureKeepsTheDeck) {
  RoutingEnv env;
  ASSERT_TRUE(env.Feed(
      kLogger +
      R"(==> EventJoin {"id":"3","request":"{\"EventName\":\"Ladder\",\"deckId\":\"d7\"}"})"));
  ASSERT_TRUE(env.Feed(R"({"CurrentEventState":"MatchCompleted"})"));
  EXPECT_EQ(env.Peer().LastDeckID(), "d7");
}

// An event's deck chosen by EventSetDeckV3 sits at Summary.DeckId only.
TEST(EntryRouting, EventSetDeckGivesTheMatchItsDeck) {
  RoutingEnv env;
  ASSERT_TRUE(env.Feed(
      kLogger +
      R"(==> EventSetDeckV3 {"id":"9","request":"{\"EventName\":\"PremierDraft_FDN_20241112\",\"Summary\":{\"DeckId\":\"dd-1\",\"Name\":\"Draft Deck\",\"Attributes\":[{\"name\":\"Format\",\"value\":\"Draft\"}]},\"Deck\":{\"MainDeck\":[{\"cardId\":5,\"quantity\":4}]}}"})"));
  EXPECT_EQ(env.Peer().LastDeckID(), "");
  EXPECT_THAT(env.QueuedTypes(), ElementsAre("deck.updated"));
  ASSERT_TRUE(env.Feed(MatchLine("PremierDraft_FDN_20241112")));
  auto tree = base::json::Parse(env.Payloads("match.completed")[0]);
  EXPECT_EQ(base::json::Node(*tree)["deck_id"].Str(), "dd-1");
  ASSERT_TRUE(env.Feed(MatchLine("PremierDraft_FDN_20241112", "m-2")));  // cleared with it
  auto next = base::json::Parse(env.Payloads("match.completed")[1]);
  EXPECT_FALSE(base::json::Node(*next)["deck_id"].Exists());
  env.WaitTasks();
}

// ---- Draft packs -------------------------------------------------------------------------

TEST(EntryRouting, APackLoggedTwiceIsSentOnce) {
  RoutingEnv env;
  ASSERT_TRUE(env.Feed(NotifyLine("5b3c1f1e-0000-4000-8000-000000000001", 1, 1, "10,11,12")));
  ASSERT_TRUE(env.Feed(NotifyLine("5b3c1f1e-0000-4000-8000-000000000001", 1, 1, "10,11,12")));
  EXPECT_EQ(env.Payloads("draft.pack").size(), 1u);
  ASSERT_TRUE(env.Feed(NotifyLine("5b3c1f1e-0000-4000-8000-000000000001", 1, 2, "10,12")));
  EXPECT_EQ(env.Payloads("draft.pack").size(), 2u);
  // Packs going backwards are packs too.
  ASSERT_TRUE(env.Feed(NotifyLine("5b3c1f1e-0000-4000-8000-000000000001", 1, 1, "10,11,12")));
  EXPECT_EQ(env.Payloads("draft.pack").size(), 3u);
}

// ---- Bad input ---------------------------------------------------------------------------

TEST(EntryRouting, BadInputNeverEscapes) {
  std::string huge = "{";
  for (int i = 1; i <= 20000; ++i) huge += (i > 1 ? ",\"" : "\"") + std::to_string(i) + "\":4";
  huge += "}";
  std::vector<Quest> many;
  for (int i = 0; i < 10000; ++i) many.push_back({"q" + std::to_string(i), i % 4, 3, 100});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wrong types everywhere",
       R"({"InventoryInfo":{"SeqId":"x","Gold":"lots"},"quests":"none","NodeStates":[]})"},
      {"quest list of the wrong type", R"({"quests":{"questId":"q"}})"},
      {"empty quest list", R"({"quests":[]})"},
      {"empty collection values", R"({"1":"a","2":null})"},
      {"a huge collection", CollectionLine(huge)},
      {"10,000 quests", QuestLine(many)},
      {"repeated card ids in a deck",
       kLogger +
           R"(==> Deck_UpsertDeckV2 {"id":"2","request":"{\"Summary\":{\"DeckId\":\"d1\"},\"Deck\":{\"MainDeck\":[{\"cardId\":5,\"quantity\":4},{\"cardId\":5,\"quantity\":2},{\"cardId\":\"x\",\"quantity\":[]}]}}"})"},
      {"a pack going backwards", NotifyLine("d", 3, 5, "1,2")},
      {"a pack going backwards, next", NotifyLine("d", 1, 1, "1,2")},
      {"a pick with absurd numbers",
       kLogger +
           R"(==> EventPlayerDraftMakePick {"id":"1","request":"{\"DraftId\":\"d\",\"Pack\":1e300,\"Pick\":-4}"})"},
      {"match result with wrong types",
       R"({"matchGameRoomStateChangedEvent":{"gameRoomInfo":{"stateType":"MatchGameRoomStateType_MatchCompleted","finalMatchResult":{"matchId":5,"resultList":"x"},"gameRoomConfig":{"reservedPlayers":{}}}}})"},
      {"a course record with wrong types",
       R"({"Course":{"InternalEventName":5,"CourseId":[]},"Courses":"x"})"},
      {"a GRE line of the wrong shape", R"({"greToClientEvent":{"greToClientMessages":"x"}})"},
      {"a scene change with nothing behind it", R"({"toSceneName":"Draft","fromSceneName":7})"},
      {"deeply nested", std::string(200, '[') + std::string(200, ']')},
  };
  RoutingEnv env;
  for (const auto& [name, line] : cases) {
    SCOPED_TRACE(name);
    base::Result<void> handled;
    EXPECT_NO_THROW(handled = env.Feed(line));
    EXPECT_TRUE(handled) << handled.error().message();
    EXPECT_NO_THROW(handled = env.Feed(line, true));
  }
  env.WaitTasks();
}

}  // namespace
}  // namespace qm::daemon::testing
