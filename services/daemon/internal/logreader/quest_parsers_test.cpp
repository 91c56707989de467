/*
 * Feeds single log lines through EntryFromLine into the quest recognisers and parsers, and
 * compares whole payloads as JSON or failures by their text. Most checks are table rows, so a new
 * rule usually needs only a new row. The name table is checked beside them, since the parsers put
 * its display names in their payloads. The one-time warnings live as long as the process, so the
 * tests that count them depend on keys and entry shapes no earlier test has used.
 */
#include "services/daemon/internal/logreader/quest_parsers.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/testutil/result.h"
#include "services/daemon/internal/logreader/quest_names.h"

namespace qm::logreader {
namespace {

using testutil::FailsWith;
using testutil::HoldsJson;

// One row of a parser table: the raw log line goes in, and want matches either the payload's JSON
// or the error message, so good and failing input share one loop.
struct ParseCase {
  std::string name;
  std::string line;
  testutil::ResultMatch want;
};

// The exact count makes an added or removed key show up here, while the four lookups sample the
// wording. A change to the table has to change this number too.
TEST(QuestNames, TableHoldsTheGameKeys) {
  EXPECT_EQ(detail::QuestDisplayNames().size(), 23u);
  EXPECT_EQ(ResolveQuestDisplayName("Quests/Quest_Nissas_Journey"), "Cast 25 spells");
  EXPECT_EQ(ResolveQuestDisplayName("Quests/Quest_WinGames"), "Win 2 games");
  EXPECT_EQ(ResolveQuestDisplayName("Quests/Quest_Tragic_Slip"),
            "Kill 15 of your opponent's creatures");
  EXPECT_EQ(ResolveQuestDisplayName("Quests/Quest_Simic_Manipulator"),
            "Cast 20 blue or green spells");
}

// Four lookups give two messages: the first for A, none for its repeat, one for B and none for the
// known key. The memory of warned keys is kept per key and outlasts the test, so A and B must not
// be looked up earlier in this binary.
TEST(QuestNames, UnknownKeyComesBackAndWarnsOncePerKey) {
  base::LogCapture capture;
  EXPECT_EQ(ResolveQuestDisplayName("Quests/Quest_Unknown_A"), "Quests/Quest_Unknown_A");
  EXPECT_EQ(ResolveQuestDisplayName("Quests/Quest_Unknown_A"), "Quests/Quest_Unknown_A");
  EXPECT_EQ(ResolveQuestDisplayName("Quests/Quest_Unknown_B"), "Quests/Quest_Unknown_B");
  EXPECT_EQ(ResolveQuestDisplayName("Quests/Quest_WinGames"), "Win 2 games");
  std::vector<std::string> got = capture.Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0],
            "[logreader] unknown quest locKey \"Quests/Quest_Unknown_A\" — returning raw value as "
            "fallback; add to questDisplayNames in quest_names if confirmed");
  // The first message already pins the full wording, so here it is enough that the second one
  // names the other key.
  EXPECT_NE(got[1].find("\"Quests/Quest_Unknown_B\""), std::string::npos);
}

// Separates a value that is absent from one that is zero. Without endingProgress the payload has
// progress 0 and progress_unknown true, while an endingProgress of 0 leaves progress_unknown out.
// A canSwap that is missing or not a boolean, such as "no", counts as true. A list that yields no
// quest is written as null, not as an empty list.
TEST(QuestParsers, ParseQuestProgressEntry) {
  // Numbers lose their fraction toward zero: 20.9 becomes 20, 3.7 becomes 3 and -1.5 becomes -1. A
  // chest quantity may be a number or text; text counts only when all of it is one int64 with at
  // most one sign, so "+25" gives 25 and "-9223372036854775808" still fits, but "+-5", "-", " 5"
  // and "99999999999999999999" leave reward_quantity out instead of writing 0.
  const std::vector<ParseCase> cases = {
      {"full quest with table name and numeric chest",
       R"([UnityCrossThreadLogger]<== QuestGetQuests(1) {"quests":[{"questId":"q1","goal":2,)"
       R"("locKey":"Quests/Quest_WinGames","endingProgress":1,"startingProgress":0,"canSwap":false,)"
       R"("chestDescription":{"quantity":500}}]})",
       HoldsJson(R"({"quests":[{"quest_id":"q1","quest_name":"Win 2 games","progress":1,)"
                 R"("starting_progress":0,"goal":2,"can_swap":false,"reward_quantity":500}]})")},
      {"missing endingProgress is unknown, missing canSwap is true, text quantity",
       R"({"quests":[{"questId":"q2","goal":20,"locKey":"Quests/Quest_PlayCards",)"
       R"("chestDescription":{"quantity":"750"}}]})",
       HoldsJson(R"({"quests":[{"quest_id":"q2","quest_name":"Play 20 cards","progress":0,)"
                 R"("progress_unknown":true,"starting_progress":0,"goal":20,"can_swap":true,)"
                 R"("reward_quantity":750}]})")},
      {"endingProgress zero is known; non-numeric quantity text gives no reward",
       R"({"quests":[{"questId":"q3","goal":5,"endingProgress":0,"canSwap":"no",)"
       R"("chestDescription":{"quantity":"lots"}}]})",
       HoldsJson(
           R"({"quests":[{"quest_id":"q3","quest_name":"","progress":0,"starting_progress":0,)"
           R"("goal":5,"can_swap":true}]})")},
      {"questTrack names the quest when locKey is empty; fractions truncate",
       R"({"quests":[{"questId":"q4","locKey":"","questTrack":"Quests/Quest_Gruul_Clans",)"
       R"("goal":20.9,"endingProgress":3.7,"startingProgress":-1.5,)"
       R"("chestDescription":{"quantity":-2}}]})",
       HoldsJson(
           R"({"quests":[{"quest_id":"q4","quest_name":"Cast 20 red or green spells","progress":3,)"
           R"("starting_progress":-1,"goal":20,"can_swap":true,"reward_quantity":-2}]})")},
      {"quests without questId and non-objects are skipped, order kept",
       R"({"quests":[{"goal":1},"x",{"questId":""},{"questId":"b"},{"questId":"a"}]})",
       HoldsJson(
           R"({"quests":[{"quest_id":"b","quest_name":"","progress":0,"progress_unknown":true,)"
           R"("starting_progress":0,"goal":0,"can_swap":true},{"quest_id":"a","quest_name":"",)"
           R"("progress":0,"progress_unknown":true,"starting_progress":0,"goal":0,)"
           R"("can_swap":true}]})")},
      {"quests as an object gives null quests", R"({"quests":{"questId":"q"}})",
       HoldsJson(R"({"quests":null})")},
      {"empty list gives null quests", R"({"quests":[]})", HoldsJson(R"({"quests":null})")},
      {"quests null still is a quest response", R"({"quests":null})",
       HoldsJson(R"({"quests":null})")},
      {"chest quantity with a plus sign",
       R"({"quests":[{"questId":"q","chestDescription":{"quantity":"+25"}}]})",
       HoldsJson(
           R"({"quests":[{"quest_id":"q","quest_name":"","progress":0,"progress_unknown":true,)"
           R"("starting_progress":0,"goal":0,"can_swap":true,"reward_quantity":25}]})")},
      {"chest quantity text beyond int64 gives no reward",
       R"({"quests":[{"questId":"q","chestDescription":{"quantity":"99999999999999999999"}}]})",
       HoldsJson(
           R"({"quests":[{"quest_id":"q","quest_name":"","progress":0,"progress_unknown":true,)"
           R"("starting_progress":0,"goal":0,"can_swap":true}]})")},
      {"chest quantity texts at the int64 ends and with stray signs",
       R"({"quests":[{"questId":"a","chestDescription":{"quantity":"-9223372036854775808"}},)"
       R"({"questId":"b","chestDescription":{"quantity":"+-5"}},)"
       R"({"questId":"c","chestDescription":{"quantity":"-"}},)"
       R"({"questId":"d","chestDescription":{"quantity":" 5"}}]})",
       HoldsJson(
           R"({"quests":[{"quest_id":"a","quest_name":"","progress":0,"progress_unknown":true,)"
           R"("starting_progress":0,"goal":0,"can_swap":true,)"
           R"("reward_quantity":-9223372036854775808},)"
           R"({"quest_id":"b","quest_name":"","progress":0,"progress_unknown":true,)"
           R"("starting_progress":0,"goal":0,"can_swap":true},)"
           R"({"quest_id":"c","quest_name":"","progress":0,"progress_unknown":true,)"
           R"("starting_progress":0,"goal":0,"can_swap":true},)"
           R"({"quest_id":"d","quest_name":"","progress":0,"progress_unknown":true,)"
           R"("starting_progress":0,"goal":0,"can_swap":true}]})")},
      {"not JSON", "QuestGetQuests response pending", FailsWith("entry is not JSON")},
      {"JSON without quests", R"({"other":1})",
       FailsWith("entry is not a QuestGetQuests response")},
  };
  for (const auto& c : cases) {
    // The expectation does not stop the loop, so one run reports every failing row, each by its
    // name.
    EXPECT_THAT(ParseQuestProgressEntry(EntryFromLine(c.line)), c.want) << c.name;
  }
}

// The first quest at its goal wins, in list order. In the first row q1 has 3 of 10 and is passed
// over, q2 has 12 of 10 and is returned, and q3, though at 1 of 1, is not reached.
TEST(QuestParsers, ParseQuestCompletedEntry) {
  // Two results differ from the progress parser: an empty questId is kept instead of skipped, and
  // a missing chest writes xp_reward 0 instead of leaving the field out. Goal 0 needs its own row
  // because 5 >= 0 would otherwise count as completed, and the goal "2" shows that text is not
  // converted to a number.
  const std::vector<ParseCase> cases = {
      {"second quest at its goal is named",
       R"({"quests":[{"questId":"q1","goal":10,"endingProgress":3},)"
       R"({"questId":"q2","goal":10,"endingProgress":12,"locKey":"Quests/Quest_WinGames",)"
       R"("chestDescription":{"quantity":"250"}},{"questId":"q3","goal":1,"endingProgress":1}]})",
       HoldsJson(
           R"({"quest_id":"q2","quest_name":"Win 2 games","progress":12,"goal":10,"xp_reward":250,)"
           R"("completion_source":"progress"})")},
      {"no chest gives xp_reward 0; empty questId is kept",
       R"({"quests":[{"questId":"","goal":4,"endingProgress":4}]})",
       HoldsJson(R"({"quest_id":"","quest_name":"","progress":4,"goal":4,"xp_reward":0,)"
                 R"("completion_source":"progress"})")},
      {"goal 0 never counts", R"({"quests":[{"questId":"q","goal":0,"endingProgress":5}]})",
       FailsWith("no completed quest found in entry")},
      {"text numbers do not count", R"({"quests":[{"questId":"q","goal":"2","endingProgress":5}]})",
       FailsWith("no completed quest found in entry")},
      {"quests as an object", R"({"quests":{"goal":1,"endingProgress":1}})",
       FailsWith("entry has no quests array")},
      {"not JSON", "<== QuestGetQuests(7)", FailsWith("entry is not JSON")},
      {"not a quest response", R"({"goal":1,"endingProgress":1})",
       FailsWith("entry is not a QuestGetQuests response")},
  };
  // Rows that must fail compare the exact message, which tells a wrong kind of entry, a "quests"
  // that is no list and a list without a completed quest apart.
  for (const auto& c : cases) {
    EXPECT_THAT(ParseQuestCompletedEntry(EntryFromLine(c.line)), c.want) << c.name;
  }
}

// Being a quest response depends on the key alone, so null and an object count for progress, while
// completion also needs a list with a quest at its goal. The row with 2.5 of 3 guards against
// rounding, which would turn it into 3 of 3.
TEST(QuestParsers, Recognisers) {
  struct Case {
    std::string name;
    std::string line;
    // The expected answer of IsQuestProgressEntry; completed below is that of
    // IsQuestCompletedEntry for the same entry.
    bool progress;
    bool completed;
  };
  const std::vector<Case> cases = {
      {"quest at goal", R"({"quests":[{"goal":3,"endingProgress":3}]})", true, true},
      {"quest below goal", R"({"quests":[{"goal":3,"endingProgress":2}]})", true, false},
      {"fractional progress short of goal", R"({"quests":[{"goal":3,"endingProgress":2.5}]})", true,
       false},
      {"quests null", R"({"quests":null})", true, false},
      {"quests object at goal", R"({"quests":{"goal":1,"endingProgress":1}})", true, false},
      {"no quests key", R"({"goal":1})", false, false},
      {"not JSON", "quests", false, false},
  };
  for (const auto& c : cases) {
    // Both expectations below report the row's name through this trace.
    SCOPED_TRACE(c.name);
    LogEntry e = EntryFromLine(c.line);
    EXPECT_EQ(IsQuestProgressEntry(e), c.progress);
    EXPECT_EQ(IsQuestCompletedEntry(e), c.completed);
  }
}

// The only test in this binary that shows a top-level canSwap without quests,
// so the process-wide warning has not fired before it.
TEST(QuestParsers, CanSwapWithoutQuestsWarnsOnceAndIsNoQuest) {
  // The capture has to exist before the first call, because the only warning is logged there.
  base::LogCapture capture;
  LogEntry e = EntryFromLine(R"({"canSwap":true,"questId":"q"})");
  // Three operations see the same entry, yet together they may log just one line. The questId
  // beside canSwap does not make it a quest response.
  EXPECT_FALSE(IsQuestProgressEntry(e));
  EXPECT_FALSE(IsQuestCompletedEntry(e));
  EXPECT_FALSE(ParseQuestProgressEntry(e).has_value());
  // Whole lines are taken here instead of bare messages, so that the level and the component in
  // front of the text are checked too.
  std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN logreader: entry has top-level canSwap but no quests key — "
                          "unrecognized quest-family shape, will not classify as a quest event"),
            std::string::npos)
      << lines[0];
}

// Eight threads make 200 lookups each, 1600 in all, of a key no other test uses. Exactly one may
// log, so checking for the key and marking it as warned must act as one step.
TEST(QuestParsers, WarningsAreOnceUnderConcurrentCallers) {
  base::LogCapture capture;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      for (int j = 0; j < 200; ++j) ResolveQuestDisplayName("Quests/Quest_Raced_Key");
    });
  }
  // Joining first ensures that each lookup has finished, and with it any logging, before the
  // messages are counted.
  for (auto& t : threads) t.join();
  int hits = 0;
  // Adds 1 for a message that holds the key and 0 for another, so unrelated messages do not
  // disturb the count.
  for (const auto& m : capture.Messages()) hits += m.find("Quest_Raced_Key") != std::string::npos;
  EXPECT_EQ(hits, 1);
}

}  // namespace
}  // namespace qm::logreader
