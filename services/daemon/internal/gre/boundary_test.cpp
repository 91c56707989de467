/*
 * Drives a Manager line by line and checks which windows leave when a line names a different
 * match. Most cases start from match A's three lines, send a ConnectResp, and then name A or B
 * after some lines that name no match. The recorder shows the flushed windows in order, and the
 * log capture checks the counts and warnings. FlushAllGames then reveals what stayed buffered for
 * the new match.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/log.h"
#include "services/daemon/internal/gre/manager.h"
#include "services/daemon/internal/gre/test_lines.h"

namespace qm::gre {
namespace {

using namespace test_lines;

// Match a recorded from a seat-2 connect, with lines 1..2 of game 1.
void StartMatchA(Manager& m) {
  // This line names neither match nor game, so it waits under key "0" until the next line names
  // game 1 and takes it over.
  MustAppend(m, Connect(2));
  MustAppend(m, Gsm(1, 1, "A"));
  MustAppend(m, Gsm(2));
}

// At the line naming B, seven lines are buffered and four are marked (the ConnectResp, 11, 12 and
// 13), which leaves three for A's tail. Game 1 holds six lines, three of them marked, so three are
// dropped.
TEST(MatchBoundary, ReconnectIntoNewMatchFlushesOldTail) {
  Recorder rec;
  Manager m(500, 15, rec.Func());
  StartMatchA(m);
  base::LogCapture logs;
  MustAppend(m, Connect(1));  // the seat changes with the ConnectResp
  MustAppend(m, Gsm(11, 1));
  MustAppend(m, Gsm(12));
  MustAppend(m, Gsm(13, 2));
  MustAppend(m, Gsm(14, 0, "B"));
  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].match, "A");
  EXPECT_EQ(calls[0].ids, (std::vector<int64_t>{-1, 1, 2}));
  EXPECT_TRUE(calls[0].partial);
  EXPECT_EQ(calls[0].seat, 2);  // from before the ConnectResp
  EXPECT_TRUE(logs.Contains(
      "[gre] match boundary session=s: match A ended without a finalMatchResult and a new match "
      "began — flushing 3 tail entries as partial under its own id (player_seat=2), dropping 3 "
      "per-game entries (qm#5295)"));
  EXPECT_EQ(m.CurrentGameNumber("s"), "2");
  // The new match holds exactly the marked lines, filed again, and the line naming B.
  ASSERT_TRUE(m.FlushAllGames(kBg, "s", "B").has_value());
  calls = rec.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].ids, (std::vector<int64_t>{-1, 11, 12}));
  EXPECT_EQ(calls[2].ids, (std::vector<int64_t>{13, 14}));
  EXPECT_EQ(calls[2].seat, 1);
}

TEST(MatchBoundary, ReconnectIntoSameMatchMovesNothing) {
  Recorder rec;
  Manager m(500, 15, rec.Func());
  StartMatchA(m);
  MustAppend(m, Connect(2));
  MustAppend(m, Gsm(11));
  MustAppend(m, Gsm(12, 0, "A"));
  MustAppend(m, Gsm(13, 0, "B"));  // no mark now: the whole buffer is A's tail
  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ids, (std::vector<int64_t>{-1, 1, 2, -1, 11, 12}));
  ASSERT_TRUE(m.FlushAllGames(kBg, "s", "B").has_value());
  calls = rec.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].ids, (std::vector<int64_t>{13}));
  EXPECT_EQ(calls[1].seat, 0);  // visibility started afresh without a ConnectResp
}

TEST(MatchBoundary, ThresholdBetweenConnectAndNewMatchLeavesEmptyTail) {
  Recorder rec;
  Manager m(5, 15, rec.Func());
  StartMatchA(m);
  MustAppend(m, Connect(2));
  MustAppend(m, Gsm(11));  // fifth line: threshold window
  MustAppend(m, Gsm(12));
  base::LogCapture logs;
  MustAppend(m, Gsm(13, 1, "B"));
  EXPECT_EQ(rec.Calls().size(), 1u);
  EXPECT_TRUE(logs.Contains("flushing 0 tail entries"));
  ASSERT_TRUE(m.FlushAllGames(kBg, "s", "B").has_value());
  EXPECT_EQ(rec.Calls()[1].ids, (std::vector<int64_t>{-1, 11, 12, 13}));
}

TEST(MatchBoundary, ConnectRespWithoutRecordedMatchOnlyWarns) {
  Recorder rec;
  Manager m(500, 15, rec.Func());
  for (int i = 1; i <= 4; ++i) MustAppend(m, Gsm(i));
  base::LogCapture logs;
  MustAppend(m, Connect(1));
  EXPECT_TRUE(logs.Contains(
      "[gre] warn: session=s ConnectResp arrived over 4 buffered entries that name no match; "
      "cannot tell a reconnect from a new match, leaving the buffers as they are (qm#5295)"));
  MustAppend(m, Gsm(5, 1, "A"));
  EXPECT_TRUE(rec.Calls().empty());
}

TEST(MatchBoundary, MarkOutgrowingLimitIsDropped) {
  Recorder rec;
  Manager m(500, 15, rec.Func());
  StartMatchA(m);
  MustAppend(m, Connect(2));
  // The ConnectResp and these 63 lines fill the mark to its limit of 64; the next line drops it.
  for (int i = 0; i < 63; ++i) MustAppend(m, Gsm(100 + i));
  base::LogCapture logs;
  MustAppend(m, Gsm(200));
  EXPECT_TRUE(logs.Contains(
      "[gre] warn: session=s no entry named the match within 64 entries of a ConnectResp; "
      "dropping the boundary mark, a new match starting here cannot be separated (qm#5295)"));
  MustAppend(m, Gsm(201, 0, "B"));
  ASSERT_EQ(rec.Calls().size(), 1u);
  EXPECT_EQ(rec.Calls()[0].ids.size(), 3u + 64 + 1);  // no mark: everything is A's
}

TEST(MatchBoundary, CompletedMatchIsNoOrphan) {
  Recorder rec;
  Manager m(500, 15, rec.Func());
  StartMatchA(m);
  // Flushing the games erases the session, so B's first line finds no recorded match to orphan.
  ASSERT_TRUE(m.FlushAllGames(kBg, "s", "A").has_value());
  base::LogCapture logs;
  MustAppend(m, Gsm(1, 1, "B"));
  EXPECT_EQ(rec.Calls().size(), 1u);
  EXPECT_FALSE(logs.Contains("match boundary"));
}

}  // namespace
}  // namespace qm::gre
