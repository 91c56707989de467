// Draft identity through HandleEntry: provisional sessions re-keyed with a
// corrective draft.started, direct mints, refused scene changes, completions
// sent once, and the event name's format and set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/log.h"
#include "services/daemon/internal/daemon/entry_routing.h"
#include "services/daemon/internal/daemon/routing_test_env.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace qm::daemon::testing {
namespace {

// Feeds raw log lines through the daemon's entry routing and checks the draft events that come
// out, the sessions kept in the draft store and the count of refused events. Each environment
// starts with no sessions, and the order of its lines is the point of a test: a course record
// before or after the first pack, or a completion before or after its scene change, leads to
// different events. Small builders produce the log lines, and payloads are compared as exact text
// where field order and names matter.
const std::string kEvent = "QuickDraft_MKM_20240301";
const std::string kCourseID = "0f7c2d9e-3b1a-4c5d-9e8f-1a2b3c4d5e6f";

// The cards are the same for every pick, so PickNumber alone tells two packs apart. Two calls with
// the same number would give a repeat, which RouteDraftPack drops within one session.
std::string BotPack(int pick, const std::string& event = kEvent) {
  return R"([UnityCrossThreadLogger]<== BotDraftDraftStatus(5) {"CurrentModule":"BotDraft","Payload":{"EventName":")" +
         event + R"(","DraftStatus":"PickNext","PackNumber":0,"PickNumber":)" +
         std::to_string(pick) + R"(,"DraftPack":["81693","81770"]}})";
}

// The module decides what the record does: "BotDraft" only makes the course id known, while
// "Complete" also leads to a draft.completed.
std::string Course(const std::string& module, const std::string& event = kEvent,
                   const std::string& course_id = kCourseID) {
  return R"({"Course":{"InternalEventName":")" + event + R"(","CourseId":")" + course_id +
         R"(","CurrentModule":")" + module + R"("}})";
}

// This line is routed as draft.started and the next as draft.completed. Neither names a draft, so
// the identity has to come from sessions that earlier lines created.
const std::string kSceneToDraft = R"({"toSceneName":"Draft","fromSceneName":"Home"})";
const std::string kSceneDraftToDeckBuilder =
    R"({"toSceneName":"DeckBuilder","fromSceneName":"Draft"})";

// The payload must be valid JSON, as the parse result is used unchecked. The id is copied into a
// string because the tree it is read from ends with this function.
std::string SessionOf(const std::string& payload) {
  auto tree = base::json::Parse(payload);
  return std::string(base::json::Node(*tree)["session_id"].Str());
}

int64_t Unresolved(RoutingEnv& env) { return env.health.Observability().draft_unresolved; }

TEST(DraftIdentity, ProvisionalSessionReKeyedWithCorrectiveStart) {
  RoutingEnv env;
  base::LogCapture logs;
  ASSERT_TRUE(env.Feed(BotPack(0)));
  // With no course id known yet, the first pack mints a session whose id is the event name, a
  // colon and a further part that the test does not fix.
  const std::string provisional = SessionOf(env.Payloads("draft.pack")[0]);
  EXPECT_TRUE(provisional.starts_with(kEvent + ":")) << provisional;

  ASSERT_TRUE(env.Feed(kSceneToDraft));
  // The scene change finds a session, but one with a provisional id, so the start is held back and
  // counted instead of sent.
  EXPECT_THAT(env.Payloads("draft.started"), IsEmpty());
  EXPECT_EQ(Unresolved(env), 1);
  EXPECT_THAT(logs.Messages(),
              Contains("[daemon] draft.started not emitted — session id is still timestamp-keyed; "
                       "superseded by the corrective UUID-keyed draft.started (Fix D). A draft.* "
                       "event with no session identity is unprojectable, so it is refused at the "
                       "producer rather than dead-lettered at the BFF (ADR-138 F-1e/A; count=1 "
                       "since start)"));

  // The course record re-keys the session and queues the corrective start at once, before any
  // further pack or scene change.
  ASSERT_TRUE(env.Feed(Course("BotDraft")));
  EXPECT_EQ(env.Payloads("draft.started"),
            std::vector<std::string>{R"({"session_id":")" + kCourseID + R"(","event_name":")" +
                                     kEvent + R"(","set_code":"MKM","draft_type":"QuickDraft"})"});
  EXPECT_THAT(logs.Messages(),
              Contains("[daemon] draftstate rekey old_id=" + provisional + " new_id=" + kCourseID +
                       " session=" + kCourseID + " course=" + kEvent +
                       " — emitting corrective draft.started"));
  EXPECT_EQ(env.Flushes(), 0);  // the corrective event leaves with the next flush

  ASSERT_TRUE(env.Feed(BotPack(1)));
  // The store now answers with the course id, so packs after the re-key no longer carry the
  // provisional one.
  EXPECT_EQ(SessionOf(env.Payloads("draft.pack")[1]), kCourseID);
  // A scene change now has a real identity.
  ASSERT_TRUE(env.Feed(kSceneToDraft));
  ASSERT_EQ(env.Payloads("draft.started").size(), 2u);
  EXPECT_EQ(SessionOf(env.Payloads("draft.started")[1]), kCourseID);
  EXPECT_EQ(env.Flushes(), 1);
}

TEST(DraftIdentity, CourseIdBeforeThePackMintsAtOnce) {
  RoutingEnv env;
  // There is no session to re-key yet, so the course id is only remembered and nothing is sent.
  // The first pack then mints its session directly under that id.
  ASSERT_TRUE(env.Feed(Course("BotDraft")));
  ASSERT_TRUE(env.Feed(BotPack(0)));
  ASSERT_TRUE(env.Feed(BotPack(1)));
  // The start is queued ahead of the pack that caused it, so a reader of the queue knows the
  // session before its first pack. The second pack adds no further start.
  EXPECT_THAT(env.QueuedTypes(), ElementsAre("draft.started", "draft.pack", "draft.pack"));
  EXPECT_EQ(SessionOf(env.Payloads("draft.started")[0]), kCourseID);
  EXPECT_EQ(SessionOf(env.Payloads("draft.pack")[0]), kCourseID);
}

TEST(DraftIdentity, CompletionSentOnce) {
  RoutingEnv env;
  base::LogCapture logs;
  ASSERT_TRUE(env.Feed(Course("BotDraft")));
  ASSERT_TRUE(env.Feed(BotPack(0)));
  ASSERT_TRUE(env.Feed(Course("Complete")));
  ASSERT_EQ(env.Payloads("draft.completed"),
            std::vector<std::string>{R"({"session_id":")" + kCourseID + R"(","event_name":")" +
                                     kEvent + R"(","set_code":"MKM","draft_type":"QuickDraft"})"});
  EXPECT_EQ(env.Flushes(), 1);
  // Passes if the store returns nothing or returns some other session; what matters is that the
  // completed one can no longer be fetched by its id.
  EXPECT_FALSE(env.drafts.Get(kCourseID).has_value() && env.drafts.Get(kCourseID)->id == kCourseID);
  const size_t lines = logs.Messages().size();
  // The two repeats are dropped on different paths: the course record because its event has a
  // completed session, the scene change because no session is current and one completed recently.
  ASSERT_TRUE(env.Feed(Course("Complete")));        // the same completion again
  ASSERT_TRUE(env.Feed(kSceneDraftToDeckBuilder));  // the scene change after it
  EXPECT_EQ(env.Payloads("draft.completed").size(), 1u);
  EXPECT_EQ(Unresolved(env), 0);
  EXPECT_EQ(logs.Messages().size(), lines);  // dropped without a line
}

TEST(DraftIdentity, CompletionWithoutAnySession) {
  struct Case {
    std::string name;
    std::string course_id;
    std::string session;
  };
  // With no live session the id falls back to the course id, and with an empty course id to the
  // event name.
  const std::vector<Case> cases = {{"the course id", kCourseID, kCourseID},
                                   {"the event name without one", "", kEvent}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingEnv env;
    ASSERT_TRUE(env.Feed(Course("Complete", kEvent, c.course_id)));
    ASSERT_TRUE(env.Feed(Course("Complete", kEvent, c.course_id)));
    // Nothing was recorded as completed, so the repeat goes out too.
    ASSERT_EQ(env.Payloads("draft.completed").size(), 2u);
    EXPECT_EQ(SessionOf(env.Payloads("draft.completed")[0]), c.session);
  }
}

TEST(DraftIdentity, RefusedAndDroppedSceneChanges) {
  const std::string bot_completed =
      R"({"Payload":{"DraftStatus":"Completed","EventName":"QuickDraft_MKM_20240301"}})";
  // Each case replays the earlier lines, feeds one more and then compares two totals: how many
  // events were refused and how many starts and completions were sent. A silent drop shows as an
  // unchanged refusal count.
  struct Case {
    std::string name;
    std::vector<std::string> before;
    std::string line;
    int64_t unresolved;
    size_t sent;  // draft.started and draft.completed events
  };
  const std::vector<Case> cases = {
      {"a scene change to the draft with no session: refused", {}, kSceneToDraft, 1, 0},
      {"a bot completion with no session: refused", {}, bot_completed, 1, 0},
      {"a bot completion already recorded: dropped without counting",
       {Course("BotDraft"), BotPack(0), Course("Complete")},
       bot_completed,
       0,
       2},  // the minted session's corrective start and its one completion
      {"a bot completion of a live session: sent", {BotPack(0)}, bot_completed, 0, 1},
      {"a completion scene change with a provisional session: sent",
       {BotPack(0)},
       kSceneDraftToDeckBuilder,
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingEnv env;
    for (const std::string& line : c.before) ASSERT_TRUE(env.Feed(line));
    // Feeding must succeed even where the event is refused, since a refusal is counted and not
    // returned as an error.
    ASSERT_TRUE(env.Feed(c.line));
    EXPECT_EQ(Unresolved(env), c.unresolved);
    EXPECT_EQ(env.Payloads("draft.started").size() + env.Payloads("draft.completed").size(),
              c.sent);
  }
}

// A premier draft's records name only the draft; the join request names
// its event, so the set and format are known from the first pack on.
TEST(DraftIdentity, PremierDraftNamedByItsJoinRequest) {
  const std::string draft = "6c8f65f1-c649-43d4-a7c5-13c73b109cbc";
  const std::string event = "PremierDraft_OTJ_20240416";
  // PackCards is one comma-separated string here and has to come out as an array of numbers in the
  // pack event.
  const std::string pack = R"([UnityCrossThreadLogger]Draft.Notify {"draftId":")" + draft +
                           R"(","SelfPick":1,"SelfPack":1,"PackCards":"90459,90460"})";
  // The request is JSON held inside a JSON string, so its inner quotes stay escaped in the log
  // line. Pack 1 and Pick 1 count from one in the log and are expected as 0 and 0 in the event.
  const std::string pick =
      R"([UnityCrossThreadLogger]==> EventPlayerDraftMakePick {"id":"r2","request":"{\"DraftId\":\")" +
      draft + R"(\",\"GrpId\":90459,\"Pack\":1,\"Pick\":1}"})";
  struct Case {
    std::string name;
    std::string join;
    std::string course_name;  // of the pack and pick events
    std::string started;      // the scene change's draft.started
  };
  // Without an event name the draft id stands in for it. It holds no underscore, so the whole id
  // ends up as draft_type and the set stays empty. The pack and pick events leave CourseName empty
  // instead of using that placeholder.
  const std::vector<Case> cases = {
      {"the join names the event",
       R"([UnityCrossThreadLogger]==> EventJoin {"id":"r1","request":"{\"EventName\":\")" + event +
           R"(\",\"EntryCurrencyType\":\"Gem\"}"})",
       event,
       R"({"session_id":")" + draft + R"(","event_name":")" + event +
           R"(","set_code":"OTJ","draft_type":"PremierDraft"})"},
      {"a join without an event name names nothing",
       R"([UnityCrossThreadLogger]==> EventJoin {"id":"r1","request":"{\"EventName\":7}"})", "",
       R"({"session_id":")" + draft + R"(","event_name":")" + draft +
           R"(","set_code":"","draft_type":")" + draft + R"("})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingEnv env;
    // The scene change comes last and is sent at once, because a premier draft's own id is not a
    // timestamp id and needs no correction.
    for (const std::string& line : {c.join, pack, pick, kSceneToDraft}) {
      ASSERT_TRUE(env.Feed(line));
    }
    EXPECT_EQ(env.Payloads("draft.pack"),
              std::vector<std::string>{
                  R"({"CourseName":")" + c.course_name +
                  R"(","draftPack":{"PackCards":[90459,90460],"SelfPick":1},"draft_id":")" + draft +
                  R"(","session_id":")" + draft + R"("})"});
    EXPECT_EQ(env.Payloads("draft.pick"),
              std::vector<std::string>{
                  R"({"CourseName":")" + c.course_name +
                  R"(","pickedCards":[90459],"PackNumber":0,"PickNumber":0,"draft_id":")" + draft +
                  R"(","session_id":")" + draft + R"("})"});
    EXPECT_EQ(env.Payloads("draft.started"), std::vector<std::string>{c.started});
    auto session = env.drafts.Get(draft);
    ASSERT_TRUE(session.has_value());
    // The store pairs the pick with the cards of the pack it was made from, which works only
    // because the pack was fed first.
    ASSERT_EQ(session->picks.size(), 1u);
    EXPECT_EQ(session->picks[0].picked_cards, std::vector<int64_t>{90459});
    EXPECT_EQ(session->picks[0].pack_cards, (std::vector<int64_t>{90459, 90460}));
  }
}

// The join names the draft it started and no later one: the next draft's
// packs, resumed from an earlier session whose join is not in this log, carry
// no event name. The join here is the early-2024 wrapped shape.
TEST(DraftIdentity, AJoinNamesOnlyTheDraftItStarts) {
  const std::string a = "6c8f65f1-c649-43d4-a7c5-13c73b109cbc";
  const std::string b = "0d1e2f3a-4b5c-4d6e-8f90-a1b2c3d4e5f6";
  // Both drafts get the same cards and numbers, so only the draft id separates them. The second
  // pack still goes out because repeats are judged per session.
  auto notify = [](const std::string& draft) {
    return R"([UnityCrossThreadLogger]Draft.Notify {"draftId":")" + draft +
           R"(","SelfPick":1,"SelfPack":1,"PackCards":"90459,90460"})";
  };
  auto course_of = [](const std::string& payload) {
    auto tree = base::json::Parse(payload);
    return std::string(base::json::Node(*tree)["CourseName"].Str());
  };
  struct Case {
    std::string name;
    std::string join;
    std::vector<std::string> courses;  // of the packs of a, then b
  };
  // The premier name must reach draft a and be used up there, leaving b unnamed. The sealed join
  // starts no draft, so its name must not stick to the next draft that happens to follow.
  const std::vector<Case> cases = {
      {"a premier join",
       R"([UnityCrossThreadLogger]==> Event_Join {"id":"d3f8","request":"{\"Type\":600,\"TransId\":\"d3f8\",\"Payload\":\"{\\\"EventName\\\":\\\"PremierDraft_OTJ_20240416\\\",\\\"EntryCurrencyType\\\":\\\"Gem\\\"}\"}"})",
       {"PremierDraft_OTJ_20240416", ""}},
      {"a sealed join",
       R"([UnityCrossThreadLogger]==> EventJoin {"id":"r1","request":"{\"EventName\":\"Sealed_DSK_20240924\"}"})",
       {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingEnv env;
    for (const std::string& line : {c.join, notify(a), notify(b)}) ASSERT_TRUE(env.Feed(line));
    std::vector<std::string> courses;
    for (const std::string& pack : env.Payloads("draft.pack")) courses.push_back(course_of(pack));
    EXPECT_EQ(courses, c.courses);
  }

  // A join that cannot be read is refused with a line, and names nothing.
  RoutingEnv env;
  base::LogCapture logs;
  // The payload breaks off after the EventName key. The line is still accepted, with one warning,
  // and the unreadable join leaves the next draft without a name.
  ASSERT_TRUE(env.Feed(
      R"([UnityCrossThreadLogger]==> Event_Join {"id":"r1","request":"{\"Type\":600,\"TransId\":\"r1\",\"Payload\":\"{\\\"EventName\\\":\"}"})"));
  EXPECT_TRUE(
      logs.Contains("[daemon] warn: parse event join: event join request: unwrap request "
                    "Payload: "));
  ASSERT_TRUE(env.Feed(notify(a)));
  EXPECT_EQ(course_of(env.Payloads("draft.pack").at(0)), "");
}

// Older clients: a pick goes out once, from its request; the client's
// telemetry of the pick (a LogBusinessEvents payload of the pick's numbers)
// is no second pick and no warning, with or without the request. A deck
// submitted in the 2021 wrapped form is read from its payload; a broken
// payload gives one line.
TEST(DraftIdentity, OlderClientsPicksOnceAndWrappedDeckSubmissions) {
  const std::string draft = "6c8f65f1-c649-43d4-a7c5-13c73b109cbc";
  // The payload is a JSON string inside the request string, so its quotes are escaped twice over.
  // Pack 1 and Pick 2 here are the same pick that the telemetry below gives as pack 0 and pick 1.
  const std::string pick =
      R"(<18:18:39 12/26/21>[UnityCrossThreadLogger]==> Event_PlayerDraftMakePick {"id":"55e9","request":"{\"Type\":620,\"TransId\":\"55e9\",\"Payload\":\"{\\\"DraftId\\\":\\\")" +
      draft + R"(\\\",\\\"GrpId\\\":78914,\\\"Pack\\\":1,\\\"Pick\\\":2}\"}"})";
  const std::string telemetry =
      R"(<18:18:40 12/26/21>[UnityCrossThreadLogger]==> LogBusinessEvents {"id":"9a1b","request":"{\"Type\":1912,\"TransId\":\"9a1b\",\"Payload\":\"{\\\"PlayerId\\\":\\\"P\\\",\\\"DraftId\\\":\\\")" +
      draft +
      R"(\\\",\\\"EventId\\\":\\\"PremierDraft_VOW_20211111\\\",\\\"PackNumber\\\":0,\\\"PickNumber\\\":1,\\\"PickGrpId\\\":78914,\\\"EventType\\\":24}\"}"})";
  // The caller has to pass the payload already escaped for both outer strings, because it is
  // pasted in as it stands.
  auto set_deck = [](const std::string& payload) {
    return R"(<18:50:02 12/26/21>[UnityCrossThreadLogger]==> Event_SetDeck {"id":"77c2","request":"{\"Type\":622,\"TransId\":\"77c2\",\"Payload\":\")" +
           payload + R"(\"}"})";
  };
  const std::string deck = set_deck(
      R"({\\\"EventName\\\":\\\"PremierDraft_VOW_20211111\\\",\\\"Summary\\\":{\\\"DeckId\\\":\\\"d-21\\\",\\\"Name\\\":\\\"Draft Deck\\\",\\\"Attributes\\\":[{\\\"name\\\":\\\"Format\\\",\\\"value\\\":\\\"Draft\\\"}]},\\\"Deck\\\":{\\\"MainDeck\\\":[{\\\"cardId\\\":78914,\\\"quantity\\\":1}]}})");
  const std::string broken = set_deck(R"({\\\"Summary\\\":{\\\"DeckId\\\":)");
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    size_t picks, decks;
  };
  // Picks have no repeat check of their own, so telemetry mistaken for a pick would show as a
  // count of 2 in the first two cases and 1 in the third.
  const std::vector<Case> cases = {
      {"a pick and its telemetry", {pick, telemetry}, 1, 0},
      {"the telemetry first", {telemetry, pick}, 1, 0},
      {"telemetry without the request", {telemetry}, 0, 0},
      {"a wrapped deck submission", {deck}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingEnv env;
    base::LogCapture logs;
    for (const std::string& line : c.lines) ASSERT_TRUE(env.Feed(line));
    EXPECT_EQ(env.Payloads("draft.pick").size(), c.picks);
    EXPECT_EQ(env.Payloads("deck.updated").size(), c.decks);
    EXPECT_FALSE(logs.Contains("within-pack")) << ::testing::PrintToString(logs.Messages());
    EXPECT_FALSE(logs.Contains("warn")) << ::testing::PrintToString(logs.Messages());
  }
  // The cases above only count deck events; this checks the content of one, with the format taken
  // from the Attributes list and the cards from MainDeck.
  RoutingEnv env;
  ASSERT_TRUE(env.Feed(deck));
  EXPECT_EQ(
      env.Payloads("deck.updated"),
      std::vector<std::string>{
          R"({"deck_id":"d-21","name":"Draft Deck","format":"Draft","cards":[{"arena_id":78914,"quantity":1}]})"});
  // Capture starts after the good deck, so the message must come from the broken one.
  base::LogCapture logs;
  ASSERT_TRUE(env.Feed(broken));
  EXPECT_TRUE(logs.Contains("unwrap request Payload: "))
      << ::testing::PrintToString(logs.Messages());
}

TEST(DraftIdentity, DeriveDraftFormatAndSet) {
  struct Case {
    std::string name;
    std::string format;
    std::string set;
  };
  // Covers each branch by number of parts: three, four, two, one and the empty name.
  // Draft_FDN_Cube shows that the last of three parts is dropped even when it is not a date,
  // leaving FDN as the set.
  const std::vector<Case> cases = {
      {"PremierDraft_MKM_20240206", "PremierDraft", "MKM"},
      {"Cube_Draft_X_20240101", "Cube_Draft", "X"},
      {"Draft_FDN_Cube", "Draft", "FDN"},
      {"QuickDraft_MKM", "QuickDraft", "MKM"},
      {"Sealed", "Sealed", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::DeriveDraftFormatAndSet(c.name), std::make_pair(c.format, c.set));
  }
}

}  // namespace
}  // namespace qm::daemon::testing
