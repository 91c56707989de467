/*
 * Drives the draft store through its public calls with hand-built pack and pick payloads, then
 * checks the copies it hands back. Most tests share a fixture whose fake clock starts at a fixed
 * instant, which makes provisional ids predictable and lets a test move time by exact steps. Table
 * tests build a fresh store for each case where sessions left by one case could change the next. A
 * session is created by the first pack or pick of its course, so the order of joins, course
 * records and packs in a test decides the session's id and event name. The last test runs reader
 * threads against one writer.
 */
#include "services/daemon/internal/draftstate/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/text.h"
#include "pkg/testutil/testutil.h"

namespace qm::draftstate {
namespace {

using namespace std::chrono_literals;
using logreader::DraftPackPayload;
using logreader::DraftPickPayload;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Passed as the draft id together with an empty course name, it makes a premier session: the store
// falls back to the draft id as course and, the id being a UUID, uses it as the key too.
constexpr std::string_view kUUID = "6c8f65f1-c649-43d4-a7c5-13c73b109cbc";
// Not a UUID, so its session is keyed by a learned course id or, without one, by a provisional id.
// It splits into format "QuickDraft" and set "ABC".
constexpr std::string_view kBotEvent = "QuickDraft_ABC_20260301";

// 2026-03-04T05:06:07.1234567Z: a creation time whose id shows the
// fraction with its trailing zeros dropped.
base::TimePoint Start() {
  return std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s + 123456700ns;
}

// self_pick counts from 1 across the whole draft, so 1 is the first pack's first pick and 16 the
// second pack's first. An empty course makes the store go by draft_id.
DraftPackPayload Pack(std::string_view course, int64_t self_pick, std::vector<int64_t> cards,
                      std::string_view draft_id = "") {
  DraftPackPayload p;
  p.course_name = course;
  p.draft_id = draft_id;
  p.draft_pack.self_pick = self_pick;
  p.draft_pack.pack_cards = std::move(cards);
  return p;
}

// Unlike self_pick in Pack, pack and pick are counted from 0 here: the pick made from Pack(course,
// 16, ...) is PickOf(course, 1, 0, ...). An empty cards list is still a list that is present; a
// test that needs it absent must reset the field.
DraftPickPayload PickOf(std::string_view course, int64_t pack, int64_t pick,
                        std::vector<int64_t> cards, std::string_view draft_id = "") {
  DraftPickPayload p;
  p.course_name = course;
  p.draft_id = draft_id;
  p.pack_number = pack;
  p.pick_number = pick;
  p.picked_cards = std::move(cards);
  return p;
}

class DraftStoreTest : public ::testing::Test {
 protected:
  // Matches a session only if it was created before the test first advanced the clock, because the
  // id holds the creation time.
  std::string Provisional(std::string_view course) const {
    return std::string(course) + ":" + base::FormatRFC3339UTC(Start());
  }
  // When there is no current session this records a failure and returns an empty Session, so the
  // test carries on without dereferencing an empty optional.
  Session Current() const {
    auto s = store.Get(kCurrentSessionID);
    EXPECT_TRUE(s.has_value());
    return s.value_or(Session{});
  }

  // Declared before the store, which keeps a reference to it: members are destroyed in reverse
  // order, so the clock outlives the store as its constructor demands.
  base::FakeClock clock{Start()};
  Store store{clock};
};

// The search for the set code runs over the parts after the first and takes the last one made of
// letters only. For "MWM_HBG_BotDraft_20220712" both HBG and BotDraft qualify, BotDraft comes
// later, and what stands before it, "MWM_HBG", is the format. In "Draft_1_2" no later part is
// letters only, so the last part, "2", is used.
TEST(DraftStoreHelpers, SplitCourse) {
  struct Case {
    const char* name;
    std::string_view course;
    detail::CourseParts want;
  };
  const Case cases[] = {
      {"format, set and date", "PremierDraft_ABC_20260301", {"PremierDraft", "ABC"}},
      {"date only: the date is the set", "Sealed_20260301", {"Sealed", "20260301"}},
      {"no underscore", "Ladder", {"Ladder", ""}},
      {"latest letters-only part wins", "MWM_HBG_BotDraft_20220712", {"MWM_HBG", "BotDraft"}},
      {"empty parts are passed over", "QuickDraft_ABC__", {"QuickDraft", "ABC"}},
      {"the first part is never the set", "Draft_1_2", {"Draft_1", "2"}},
      {"trailing underscore without letters", "Draft_", {"Draft", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::SplitCourse(c.course), c.want) << c.name;
  }
}

// Both checks run on every text, since an id may be neither form, as "course-1" is. The text with
// the misplaced dash still has 36 bytes, so it is the dash position that rejects it, not the
// length.
TEST(DraftStoreHelpers, IdForms) {
  struct Case {
    const char* name;
    std::string_view text;
    bool uuid;
    bool provisional;
  };
  const Case cases[] = {
      {"lower-case UUID", kUUID, true, false},
      {"upper-case UUID", "6C8F65F1-C649-43D4-A7C5-13C73B109CBC", true, false},
      {"dash out of place", "6c8f65f1c-649-43d4-a7c5-13c73b109cbc", false, false},
      {"non-hex letter", "6c8f65f1-c649-43d4-a7c5-13c73b109cbg", false, false},
      {"one byte short", "6c8f65f1-c649-43d4-a7c5-13c73b109cb", false, false},
      {"provisional id", "QuickDraft_ABC:2026-03-04T05:06:07Z", false, true},
      {"course id", "course-1", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::IsUUIDFormat(c.text), c.uuid) << c.name;
    EXPECT_EQ(IsTimestampSessionID(c.text), c.provisional) << c.name;
  }
}

// The last "_" part alone counts, and it must be a real calendar day: 29 February passes for 2024
// and fails for 2023. A name without "_" is its own last part, so a bare date is accepted.
TEST(DraftStoreHelpers, ParseCourseDate) {
  using std::chrono::sys_days;
  using std::chrono::year;
  struct Case {
    const char* name;
    std::string_view course;
    std::optional<base::TimePoint> want;
  };
  const Case cases[] = {
      {"date at the end", "PremierDraft_ABC_20260301", sys_days{year{2026} / 3 / 1}},
      {"leap day", "Sealed_20240229", sys_days{year{2024} / 2 / 29}},
      {"no leap day", "Sealed_20230229", std::nullopt},
      {"month 13", "Sealed_20231301", std::nullopt},
      {"seven digits", "Sealed_2023101", std::nullopt},
      {"not at the end", "Sealed_20231001_x", std::nullopt},
      {"name without underscore", "20231001", sys_days{year{2023} / 10 / 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::ParseCourseDate(c.course), c.want) << c.name;
  }
}

TEST_F(DraftStoreTest, BotPackMakesProvisionalSessionThatCourseRecordRekeys) {
  // Nothing is returned because no course id is known for the event yet; the session exists all
  // the same, under a provisional id.
  EXPECT_EQ(store.HandlePack(Pack(kBotEvent, 1, {1, 2, 3})), std::nullopt);
  const std::string provisional = "QuickDraft_ABC_20260301:2026-03-04T05:06:07.1234567Z";
  Session s = Current();
  EXPECT_EQ(s.id, provisional);
  EXPECT_EQ(s.course_name, kBotEvent);
  EXPECT_EQ(s.event_name, kBotEvent);
  EXPECT_EQ(s.format, "QuickDraft");
  EXPECT_EQ(s.set_code, "ABC");
  EXPECT_EQ(s.started_at, Start());
  EXPECT_THAT(s.current_cards, ElementsAre(1, 2, 3));

  clock.Advance(1s);
  store.HandleCourse("course-9", "Other_XYZ", "BotDraft");  // another event: no session
  // The old id comes back with the creation time in it, although the clock has moved on by a
  // second since.
  EXPECT_EQ(store.HandleCourse("course-1", kBotEvent, "BotDraft"), provisional);
  s = Current();
  EXPECT_EQ(s.id, "course-1");
  // Re-keying keeps the session's contents: the pack shown before the course record is still there
  // under the new id.
  EXPECT_THAT(s.current_cards, ElementsAre(1, 2, 3));
  EXPECT_EQ(store.Get(provisional)->id, "course-1");  // the old id is gone: current instead
  // Already under its course id: nothing to do.
  EXPECT_EQ(store.HandleCourse("course-1", kBotEvent, "BotDraft"), std::nullopt);
}

// The course record may arrive before the first pack. There is then no session to re-key, so the
// call returns nothing, but the id is kept and the next session of that event is created under it
// and handed back.
TEST_F(DraftStoreTest, KnownCourseIdMintsSessionDirectly) {
  EXPECT_EQ(store.HandleCourseId("course-1", kBotEvent), std::nullopt);
  auto minted = store.HandlePack(Pack(kBotEvent, 2, {7}));
  ASSERT_TRUE(minted.has_value());
  EXPECT_EQ(minted->id, "course-1");
  // SelfPick 2 is pick (2-1)%15 = 1, counted from 0.
  EXPECT_EQ(minted->current_pick, 1);
  // The next pack of that session is no longer a mint.
  EXPECT_EQ(store.HandlePack(Pack(kBotEvent, 3, {8})), std::nullopt);

  // A pick that creates its session mints too.
  store.HandleCourseId("course-2", "Sealed_20260301");
  auto by_pick = store.HandlePick(PickOf("Sealed_20260301", 0, 0, {5}));
  ASSERT_TRUE(by_pick.has_value());
  EXPECT_EQ(by_pick->id, "course-2");
  EXPECT_EQ(by_pick->format, "Sealed");
  EXPECT_EQ(by_pick->set_code, "20260301");
}

TEST_F(DraftStoreTest, PremierDraftNamedByUUIDTakesHumanDraftEvent) {
  store.HandleCourse("course-1", "PremierDraft_ABC_20260301", "PlayerDraft");
  // Nothing is returned even though course-1 is known: that id was learned for the event name,
  // while this session's course is the UUID, so it is keyed by the UUID and does not count as
  // created under a learned id.
  EXPECT_EQ(store.HandlePack(Pack("", 1, {4}, kUUID)), std::nullopt);
  Session s = Current();
  EXPECT_EQ(s.id, kUUID);
  EXPECT_EQ(s.course_name, kUUID);
  EXPECT_EQ(s.event_name, "PremierDraft_ABC_20260301");
  EXPECT_EQ(s.format, "PremierDraft");
  EXPECT_EQ(s.set_code, "ABC");
  // The lookup goes by the session's event name, which the course record supplied; the course name
  // here is the UUID and would not match.
  EXPECT_EQ(store.LiveSessionIDForEvent("PremierDraft_ABC_20260301"), std::string(kUUID));

  // Once the event's module moves on, a new UUID draft is named after itself.
  store.HandleCourse("course-1", "PremierDraft_ABC_20260301", "DeckSelect");
  const std::string other = "00000000-0000-0000-0000-000000000001";
  store.HandlePack(Pack("", 1, {4}, other));
  EXPECT_EQ(Current().event_name, other);
}

TEST_F(DraftStoreTest, PremierDraftWithoutCourseRecordTakesTheJoinedEvent) {
  store.HandleEventJoin("");  // names nothing
  store.HandleEventJoin("Sealed_XYZ_20260201");
  store.HandleEventJoin("PremierDraft_ABC_20260301");  // the last join counts
  store.HandlePack(Pack("", 1, {4}, kUUID));
  Session s = Current();
  EXPECT_EQ(s.id, kUUID);
  EXPECT_EQ(s.course_name, kUUID);
  EXPECT_EQ(s.event_name, "PremierDraft_ABC_20260301");
  EXPECT_EQ(s.format, "PremierDraft");
  EXPECT_EQ(s.set_code, "ABC");
  // A bot draft names its own event.
  store.HandlePack(Pack(kBotEvent, 1, {1}));
  // The join was already used up by the premier draft above, and a bot session takes its event
  // name from its own course in any case.
  EXPECT_EQ(Current().event_name, kBotEvent);

  // A course record of the human draft names the event first.
  const std::string second = "00000000-0000-0000-0000-000000000001";
  store.HandleCourse("course-2", "PremierDraft_DEF_20260401", "PlayerDraft");
  store.HandlePack(Pack("", 1, {4}, second));
  EXPECT_EQ(Current().event_name, "PremierDraft_DEF_20260401");

  // The joined event goes with its completed session.
  store.Complete(kUUID);
  store.HandleCourse("course-2", "PremierDraft_DEF_20260401", "DeckSelect");
  const std::string third = "00000000-0000-0000-0000-000000000002";
  // Nothing is left to name this draft: the first premier draft used up the join and the second
  // took the event of the course record. It therefore falls back to its own id.
  store.HandlePack(Pack("", 1, {4}, third));
  EXPECT_EQ(Current().event_name, third);
}

// A join names the first new draft after it and is then forgotten: a draft
// whose join is not in the log (resumed in a later session) is named by
// itself, never by another draft's join.
TEST(DraftStoreJoins, AJoinNamesOnlyTheNextNewDraft) {
  const std::string event = "PremierDraft_OTJ_20240416";
  const std::string a(kUUID), b = "00000000-0000-0000-0000-0000000000bb";
  // One step runs its non-empty parts in the order join, bot pack, premier pack, so a single row
  // can hold a join and the draft that follows it.
  struct Step {
    std::string join;  // joined before the pack, when not empty
    std::string pack;  // course name of the pack; empty: a premier pack of draft
    std::string draft;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::map<std::string, std::string> want;  // session id -> event name
  };
  // In the first case the second step is another pack of draft a, which finds the existing session
  // and needs no name; draft b is then new, but the join is gone, so b is named by itself. In the
  // last case the bot draft uses up the join while keeping its own event name, which leaves a with
  // none.
  const std::vector<Case> cases = {
      {"the join names its draft, not a resumed one",
       {{event, "", a}, {"", "", a}, {"", "", b}},
       {{a, event}, {b, b}}},
      {"a join of an event that holds no draft names none",
       {{"Sealed_DSK_20240924", "", a}},
       {{a, a}}},
      {"a later join of another event ends the draft join",
       {{event, "", ""}, {"Sealed_DSK_20240924", "", a}},
       {{a, a}}},
      {"two draft joins in a row: the later names the draft",
       {{"PremierDraft_MKM_20240206", "", ""}, {event, "", a}},
       {{a, event}}},
      {"a join that could not be read ends the one before it",
       {{event, "", ""}, {"-", "", a}},
       {{a, a}}},
      {"a bot draft that starts after the join takes it up",
       {{event, std::string(kBotEvent), ""}, {"", "", a}},
       {{a, a}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The real clock will do here: the sessions looked up below are keyed by UUID, so their ids do
    // not depend on the time.
    Store store;
    for (const Step& step : c.steps) {
      // "-" stands for a join with an empty event name, because an empty string in the table
      // already means that the step has no join.
      if (!step.join.empty()) store.HandleEventJoin(step.join == "-" ? "" : step.join);
      if (!step.pack.empty()) store.HandlePack(Pack(step.pack, 1, {1}));
      if (!step.draft.empty()) store.HandlePack(Pack("", 1, {4}, step.draft));
    }
    for (const auto& [id, event_name] : c.want) {
      auto session = store.Get(id);
      // Comparing the id matters: Get answers an unknown id with the current session, so a missing
      // session would otherwise go unnoticed here.
      ASSERT_TRUE(session && session->id == id) << id;
      EXPECT_EQ(session->event_name, event_name) << id;
    }
  }
}

// A join, or a "PlayerDraft" course record, names the next draft first read
// in pack 1, whatever its pick (older clients never write pack 1, pick 1 of
// a premier draft). A draft first read in pack 2 or later was begun before
// them (resumed after a restart of the game): it is named by itself and
// leaves the join for the next draft.
TEST(DraftStoreJoins, AJoinOrCourseRecordNamesTheNextDraftReadFromItsFirstPack) {
  const std::string aaa = "PremierDraft_AAA_20250101";
  const std::string a(kUUID), b = "00000000-0000-0000-0000-0000000000bb";
  enum Kind { kJoin, kCourse, kPack, kPick };
  // With pack and pick left out, a step is at 0/0, the first pick of the first pack.
  struct Step {
    Kind kind;
    std::string what;            // the event (join, course record) or the draft (pack, pick)
    int64_t pack = 0, pick = 0;  // 0-based position of a pack or pick
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::map<std::string, std::string> want;  // session id -> event name
  };
  // What decides is the pack number of the record that creates the session: 0 takes the pending
  // name at whatever pick, 1 or more leaves it pending. In the third case b starts at pack index 1
  // and is named by itself, so a, starting at 0/0 afterwards, still gets the join.
  const std::vector<Case> cases = {
      {"a join, then another draft's pack at pack 2 pick 5",
       {{kJoin, aaa}, {kPack, b, 1, 4}},
       {{b, b}}},
      {"a join, then another draft's pick at pack 2 pick 5",
       {{kJoin, aaa}, {kPick, b, 1, 4}},
       {{b, b}}},
      {"... and the join is left for the new draft after it",
       {{kJoin, aaa}, {kPack, b, 1, 4}, {kPack, a}},
       {{b, b}, {a, aaa}}},
      {"a join, then its draft first read at pack 1 pick 2 (older clients)",
       {{kJoin, aaa}, {kPack, a, 0, 1}},
       {{a, aaa}}},
      {"a join, then its draft's first pick before any pack",
       {{kJoin, aaa}, {kPick, a}},
       {{a, aaa}}},
      {"a join names one draft, not the drafts after it",
       {{kJoin, aaa}, {kPack, a, 0, 1}, {kPack, b, 0, 1}},
       {{a, aaa}, {b, b}}},
      {"a course record, then another draft at pack 2 pick 5",
       {{kCourse, aaa}, {kPack, b, 1, 4}},
       {{b, b}}},
      {"... and the course record is left for the new draft after it",
       {{kCourse, aaa}, {kPick, b, 2, 0}, {kPack, a, 0, 2}},
       {{b, b}, {a, aaa}}},
      {"a course record names one draft, not the drafts after it",
       {{kCourse, aaa}, {kPack, a}, {kPack, b}},
       {{a, aaa}, {b, b}}},
      {"a course record read again names the next draft again",
       {{kCourse, aaa}, {kPack, a}, {kCourse, aaa}, {kPack, b}},
       {{a, aaa}, {b, aaa}}},
      {"a later pack of a named draft keeps its name",
       {{kCourse, aaa}, {kPack, a}, {kPack, a, 1, 4}, {kPick, a, 1, 4}},
       {{a, aaa}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case kJoin:
          store.HandleEventJoin(step.what);
          break;
        case kCourse:
          // One course id can serve every case: it is tied to the event name, while the sessions'
          // course is their UUID, so no session is re-keyed or dropped by it.
          store.HandleCourse("course-1", step.what, "PlayerDraft");
          break;
        case kPack:
          // Turns the 0-based position into the 1-based running count a pack carries: pack 1, pick
          // 4 gives 1*15+4+1 = 20, which the store splits back into 19/15 = 1 and 19%15 = 4.
          store.HandlePack(Pack("", step.pack * 15 + step.pick + 1, {4}, step.what));
          break;
        case kPick:
          store.HandlePick(PickOf("", step.pack, step.pick, {4}, step.what));
          break;
      }
    }
    for (const auto& [id, event_name] : c.want) {
      auto session = store.Get(id);
      ASSERT_TRUE(session && session->id == id) << id;
      EXPECT_EQ(session->event_name, event_name) << id;
    }
  }
}

TEST_F(DraftStoreTest, NewCourseIdDropsSessionWithRealId) {
  // Either part empty: nothing is learned.
  EXPECT_EQ(store.HandleCourseId("", kBotEvent), std::nullopt);
  EXPECT_EQ(store.HandleCourse("course-0", "", "PlayerDraft"), std::nullopt);
  // An empty result shows that neither call above taught the store a course id; otherwise this new
  // session would have been returned.
  EXPECT_EQ(store.HandlePack(Pack(kBotEvent, 1, {1})), std::nullopt);
  // Removes the provisional session, so that the next pack creates a new one under course-1
  // instead of continuing this one.
  store.Complete(Provisional(kBotEvent));
  store.HandleCourseId("course-1", kBotEvent);
  store.HandlePack(Pack(kBotEvent, 1, {1}));
  // course-1 holds no ":", so it is a real id and is not re-keyed. A different course id for the
  // same event means another draft, and the old session is dropped with no id to report.
  EXPECT_EQ(store.HandleCourseId("course-2", kBotEvent), std::nullopt);
  EXPECT_EQ(store.Get(kCurrentSessionID), std::nullopt);
  // An unknown id would fall back to the current session, so this holds only because the dropped
  // session was also the current one and nothing took its place.
  EXPECT_EQ(store.Get("course-1"), std::nullopt);
  // Sessions created from now on take the new id.
  EXPECT_EQ(store.HandlePack(Pack(kBotEvent, 1, {1}))->id, "course-2");
}

TEST_F(DraftStoreTest, PackPosition) {
  struct Case {
    int64_t self_pick;
    int64_t pack, pick;
  };
  // All cases move one and the same session. Starting with 16 leaves it at 1/0, so the 0/0
  // expected for SelfPick 1 has to be written by that call and cannot be left over from creation.
  // At the top end, 45 gives 44/15 = 2 and 44%15 = 14.
  const Case cases[] = {{16, 1, 0}, {1, 0, 0}, {0, 0, 0}, {-5, 0, 0}, {15, 0, 14}, {45, 2, 14}};
  for (const Case& c : cases) {
    store.HandlePack(Pack(kBotEvent, c.self_pick, {9}));
    const Session s = Current();
    EXPECT_EQ(s.current_pack, c.pack) << "SelfPick " << c.self_pick;
    EXPECT_EQ(s.current_pick, c.pick) << "SelfPick " << c.self_pick;
  }
}

TEST_F(DraftStoreTest, PicksTakeThePackTheyWereMadeFrom) {
  store.HandlePack(Pack(kBotEvent, 1, {1, 2, 3}));
  clock.Advance(5s);
  EXPECT_EQ(store.HandlePick(PickOf(kBotEvent, 0, 0, {2})), std::nullopt);
  Session s = Current();
  ASSERT_EQ(s.picks.size(), 1u);
  EXPECT_EQ(s.picks[0], (Pick{0, 0, {1, 2, 3}, {2}}));
  // The pick takes the cards off the screen: they now belong to the recorded pick, and the session
  // shows none until the next pack.
  EXPECT_THAT(s.current_cards, IsEmpty());
  EXPECT_EQ(s.updated_at, Start() + 5s);

  // A repeat of the same numbers changes nothing, not even the time.
  clock.Advance(5s);
  // The card differs from the recorded one on purpose: a repeat is recognised by pack and pick
  // number alone, and the first record stands.
  store.HandlePick(PickOf(kBotEvent, 0, 0, {3}));
  EXPECT_EQ(Current(), s);

  // The log may write the next pack before the pick made from the last one.
  store.HandlePack(Pack(kBotEvent, 2, {4, 5}));
  // This pack moves the one at 0/1 into the store's slot for the previous pack. The pick at 0/1
  // below finds {4, 5} there, while the pick at 0/2 finds {6} in the current one. One pack back is
  // as far as the store remembers.
  store.HandlePack(Pack(kBotEvent, 3, {6}));
  store.HandlePick(PickOf(kBotEvent, 0, 1, {4}));
  store.HandlePick(PickOf(kBotEvent, 0, 2, {6}));
  // A pick at a position no pack was shown for has no pack cards.
  store.HandlePick(PickOf(kBotEvent, 2, 0, {7, 8}));
  s = Current();
  // Four picks: the one at 0/0, whose repeat was not added, and the three just made.
  ASSERT_EQ(s.picks.size(), 4u);
  EXPECT_EQ(s.picks[1], (Pick{0, 1, {4, 5}, {4}}));
  EXPECT_EQ(s.picks[2], (Pick{0, 2, {6}, {6}}));
  EXPECT_EQ(s.picks[3], (Pick{2, 0, {}, {7, 8}}));

  // No picked cards: ignored.
  store.HandlePick(PickOf(kBotEvent, 1, 0, {}));
  // The field can be missing as well as empty, and both count as a pick without cards.
  DraftPickPayload absent = PickOf(kBotEvent, 1, 1, {});
  absent.picked_cards.reset();
  store.HandlePick(absent);
  EXPECT_EQ(Current().picks.size(), 4u);
}

// A log may begin in the middle of a draft. The pick then creates the session just as a pack
// would, with a provisional id from the time of the pick, and keeps its own position 0/3 with no
// pack cards.
TEST_F(DraftStoreTest, PickWithoutSessionCreatesOne) {
  store.HandlePick(PickOf(kBotEvent, 0, 3, {11}));
  const Session s = Current();
  EXPECT_EQ(s.id, Provisional(kBotEvent));
  EXPECT_EQ(s.picks, (std::vector<Pick>{{0, 3, {}, {11}}}));
}

TEST_F(DraftStoreTest, GetFallsBackToCurrentSession) {
  EXPECT_EQ(store.Get(kCurrentSessionID), std::nullopt);
  // Falling back needs a current session; in an empty store an unknown id yields nothing.
  EXPECT_EQ(store.Get("nope"), std::nullopt);
  store.HandlePack(Pack(kBotEvent, 1, {1}));
  clock.Advance(1s);
  store.HandlePack(Pack("Sealed_20260301", 1, {2}));
  // Still correct after the clock moved, because this session was created before the advance.
  const std::string first = Provisional(kBotEvent);
  EXPECT_EQ(store.Get(first)->course_name, kBotEvent);
  EXPECT_EQ(store.Get("nope")->course_name, "Sealed_20260301");
  EXPECT_EQ(store.Get("")->course_name, "Sealed_20260301");

  // A copy is the caller's own.
  Session copy = *store.Get(first);
  copy.current_cards.push_back(99);
  copy.picks.push_back({});
  EXPECT_THAT(store.Get(first)->current_cards, ElementsAre(1));
  EXPECT_THAT(store.Get(first)->picks, IsEmpty());
}

// Two sessions can share an event: one found through its UUID and given the event name by a course
// record, the other using the event name as its course. The latest is the one with the most recent
// activity, not the one created last, which the pick at the end shows.
TEST_F(DraftStoreTest, LiveSessionIsTheLatestOfItsEvent) {
  const std::string event = "PremierDraft_ABC_20260301";
  store.HandleCourse("course-1", event, "PlayerDraft");
  store.HandlePack(Pack("", 1, {1}, kUUID));  // event name from the course record
  clock.Advance(1s);
  store.HandlePack(Pack(event, 1, {2}));  // the same event under its own name
  const std::string named = Current().id;
  // This session's course is the event name itself, so the course id learned above applies to it,
  // as it did not to the UUID session.
  EXPECT_EQ(named, "course-1");
  EXPECT_EQ(store.LiveSessionIDForEvent(event), named);
  clock.Advance(1s);
  // The clock was advanced first, so this pick gives the older session a later update time than
  // the other one and makes it the latest again.
  store.HandlePick(PickOf("", 0, 0, {1}, kUUID));
  EXPECT_EQ(store.LiveSessionIDForEvent(event), std::string(kUUID));
  EXPECT_EQ(store.LiveSessionIDForEvent(""), std::nullopt);
  EXPECT_EQ(store.LiveSessionIDForEvent("Other"), std::nullopt);
}

TEST_F(DraftStoreTest, CompletionIsRememberedUntilTheNextSession) {
  store.HandleCourse("course-1", "PremierDraft_ABC_20260301", "PlayerDraft");
  store.HandlePack(Pack("", 1, {1}, kUUID));
  EXPECT_FALSE(store.RecentlyCompleted());
  store.Complete("");
  // Unlike Get, Complete does not fall back to the current session: an unknown id must not end the
  // draft in progress.
  store.Complete("unknown");
  EXPECT_FALSE(store.RecentlyCompleted());

  store.Complete(kUUID);
  EXPECT_TRUE(store.RecentlyCompleted());
  // The completion is filed under the event name, not under the UUID that is the session's course.
  EXPECT_EQ(store.CompletedSessionForEvent("PremierDraft_ABC_20260301"), std::string(kUUID));
  EXPECT_EQ(store.CompletedSessionForEvent(""), std::nullopt);
  EXPECT_EQ(store.Get(kCurrentSessionID), std::nullopt);
  EXPECT_EQ(store.Get(kUUID), std::nullopt);

  // The human draft event went with the session: a new UUID draft names itself.
  const std::string other = "00000000-0000-0000-0000-000000000001";
  store.HandlePack(Pack("", 1, {1}, other));
  // The flag and the per-event record end differently: creating any session clears the flag, while
  // the record stays until a session of that same event is created, as the next lines show.
  EXPECT_FALSE(store.RecentlyCompleted());
  EXPECT_EQ(Current().event_name, other);
  EXPECT_EQ(store.CompletedSessionForEvent("PremierDraft_ABC_20260301"), std::string(kUUID));

  // A new session of the completed event forgets the completion.
  store.HandleCourse("course-2", "PremierDraft_ABC_20260301", "PlayerDraft");
  store.HandlePack(Pack("", 1, {1}, "00000000-0000-0000-0000-000000000002"));
  EXPECT_EQ(store.CompletedSessionForEvent("PremierDraft_ABC_20260301"), std::nullopt);
}

TEST(DraftStoreSweep, Boundaries) {
  using std::chrono::sys_days;
  using std::chrono::year;
  // Midnight, so that the distance to an event date is a whole number of days: 20260307 is 72 h
  // back and past the limit, while 20260308 is exactly 48 h back and is kept, since the limit must
  // be exceeded.
  const base::TimePoint march10 = sys_days{year{2026} / 3 / 10};
  struct Case {
    const char* name;
    std::string_view course;
    base::Duration idle;
    std::string_view want;  // empty: kept
  };
  // The idle limits are exclusive as well: exactly 4 h, or exactly 1 h with an expired date, keeps
  // the session. When both rules apply, inactivity is the reason given. 30 February is no date, so
  // that name has no event date to expire.
  const Case cases[] = {
      {"idle 4 h 1 min", "QuickDraft_ABC", 4h + 1min, kReasonInactivityTimeout},
      {"idle exactly 4 h", "QuickDraft_ABC", 4h, ""},
      {"idle 4 h, date long past", "QuickDraft_ABC_20260301", 4h + 1ns, kReasonInactivityTimeout},
      {"date three days past, idle 2 h", "QuickDraft_ABC_20260307", 2h, kReasonEventDateExpired},
      {"date three days past, idle exactly 1 h", "QuickDraft_ABC_20260307", 1h, ""},
      {"date exactly 48 h past, idle 2 h", "QuickDraft_ABC_20260308", 2h, ""},
      {"no valid date, idle 2 h", "QuickDraft_ABC_20260230", 2h, ""},
  };
  for (const Case& c : cases) {
    // The session is created at this instant, so its idle time at the sweep is exactly c.idle. The
    // sweep measures against the time passed to it, and this clock stays where it is.
    base::FakeClock clock(march10 - c.idle);
    Store store(clock);
    store.HandlePack(Pack(c.course, 1, {1}));
    // Read before the sweep, since an evicted session can no longer be asked for its id.
    const std::string id = store.Get(kCurrentSessionID)->id;
    const std::vector<StaleEviction> got = store.SweepStale(march10);
    if (c.want.empty()) {
      EXPECT_THAT(got, IsEmpty()) << c.name;
      EXPECT_TRUE(store.Get(id).has_value()) << c.name;
      continue;
    }
    const detail::CourseParts parts = detail::SplitCourse(c.course);
    // Mind the order: an eviction lists the set code before the format, the reverse of
    // CourseParts. Course and event name are equal because these sessions name their own event.
    EXPECT_THAT(got, ElementsAre(StaleEviction{id, std::string(c.course), std::string(c.course),
                                               parts.set_code, parts.format, march10 - c.idle,
                                               std::string(c.want)}))
        << c.name;
    EXPECT_EQ(store.Get(kCurrentSessionID), std::nullopt) << c.name;
  }
}

TEST_F(DraftStoreTest, SweepKeepsWhatItDoesNotEvict) {
  store.HandleCourseId("course-1", "Old_ABC");
  store.HandlePack(Pack("Old_ABC", 1, {1}));
  // Completing removes the session but not the course id, so the next pack creates course-1 anew.
  store.Complete("course-1");
  store.HandlePack(Pack("Old_ABC", 1, {1}));  // course-1 again
  clock.Advance(3h);
  store.HandlePack(Pack("New_ABC", 1, {2}));  // current
  clock.Advance(2h);
  // At hour 5 the old session has been idle for 5 h, over the limit of 4 h, and the new one, made
  // at hour 3, for 2 h.
  const std::vector<StaleEviction> got = store.SweepStale(clock.Now());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "course-1");
  EXPECT_EQ(Current().course_name, "New_ABC");
  // The course id is still known for the next session of that event.
  EXPECT_EQ(store.HandlePack(Pack("Old_ABC", 1, {1}))->id, "course-1");
}

// Readers copy sessions while the writer moves them; run under ThreadSanitizer.
TEST_F(DraftStoreTest, ConcurrentReadersDuringWrites) {
  std::atomic<bool> done{false};
  std::vector<std::jthread> readers;
  std::atomic<int> reads{0};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        if (auto s = store.Get(kCurrentSessionID)) {
          // A copy is whole: every pick it holds is complete.
          for (const Pick& p : s->picks) EXPECT_EQ(p.picked_cards.size(), 1u);
        }
        (void)store.LiveSessionIDForEvent(kBotEvent);
        (void)store.RecentlyCompleted();
        (void)store.CompletedSessionForEvent(kBotEvent);
        reads.fetch_add(1);
      }
    });
  }
  for (int draft = 0; draft < 20; ++draft) {
    // The previous round's session is already swept, so there is none to drop; the id is simply
    // kept and the next pack creates its session under it.
    store.HandleCourseId("course-" + std::to_string(draft), kBotEvent);
    for (int64_t n = 1; n <= 45; ++n) {
      store.HandlePack(Pack(kBotEvent, n, {n, n + 1, n + 2}));
      // The same position as the pack's running number: n = 16 gives pack 1, pick 0. Each pick
      // thus empties the pack that was just shown, while readers may be copying it.
      store.HandlePick(PickOf(kBotEvent, (n - 1) / 15, (n - 1) % 15, {n}));
    }
    // Five idle hours exceed the 4 h limit, so the sweep removes the session and every round goes
    // through creation, picks and eviction.
    clock.Advance(5h);
    store.SweepStale(clock.Now());
  }
  // The writer can finish before the readers have done much, so wait for a minimum of passes. A
  // timeout is a plain failure that does not leave the test, so the threads below are still
  // stopped and joined.
  EXPECT_TRUE(testutil::WaitFor([&] { return reads.load() >= 100; }));
  // Must come before the clear: destroying a jthread joins it, and the loops watch this flag, not
  // the stop token, so without it the join would wait forever.
  done = true;
  readers.clear();
  EXPECT_EQ(store.Get(kCurrentSessionID), std::nullopt);
}

}  // namespace
}  // namespace qm::draftstate
