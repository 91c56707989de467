#include "services/daemon/internal/gre/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/gre/test_lines.h"
#include "services/daemon/internal/recovery/recovery.h"

namespace qm::gre {
namespace {

using namespace std::chrono_literals;
using namespace test_lines;

TEST(Manager, ThresholdFlushesPartialWindowUnderRecordedMatch) {
  Recorder rec;
  Manager m(3, 15, rec.Func());
  MustAppend(m, Connect(2));
  MustAppend(m, "not json");  // dropped: counts for nothing
  MustAppend(m, Gsm(1, 1, "m1"));
  EXPECT_TRUE(rec.Calls().empty());
  MustAppend(m, Gsm(2));
  ASSERT_EQ(rec.Calls().size(), 1u);
  Call c = rec.Calls()[0];
  EXPECT_EQ(c.match, "m1");
  EXPECT_EQ(c.ids, (std::vector<int64_t>{-1, 1, 2}));
  EXPECT_TRUE(c.partial);
  EXPECT_EQ(c.seat, 2);
  // The game buffers still hold every line, the ConnectResp with game 1.
  ASSERT_TRUE(m.FlushAllGames(kBg, "s", "m1").has_value());
  ASSERT_EQ(rec.Calls().size(), 2u);
  EXPECT_EQ(rec.Calls()[1].ids, (std::vector<int64_t>{-1, 1, 2}));
  EXPECT_FALSE(rec.Calls()[1].partial);
}

TEST(Manager, ThresholdFlushErrorIsAppendsResult) {
  Recorder rec;
  rec.fail_on = 0;
  Manager m(2, 15, rec.Func());
  MustAppend(m, Gsm(1, 1));
  auto r = m.Append(kBg, "s", Gsm(2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "send refused");
}

TEST(Manager, GameNumbersAndEarlyLinesJoinTheFirstGame) {
  base::FakeClock clock;
  Recorder rec;
  rec.clock = &clock;
  Manager m(500, 15, rec.Func(), clock);
  EXPECT_EQ(m.CurrentGameNumber("s"), std::nullopt);
  MustAppend(m, Connect(1));
  MustAppend(m, Gsm(1));
  EXPECT_EQ(m.CurrentGameNumber("s"), std::nullopt);
  MustAppend(m, Gsm(2, 1, "m1"));
  EXPECT_EQ(m.CurrentGameNumber("s"), "1");
  MustAppend(m, Gsm(3));
  MustAppend(m, Gsm(4, 2));
  MustAppend(m, Gsm(5));
  EXPECT_EQ(m.CurrentGameNumber("s"), "2");
  base::LogCapture logs;
  ASSERT_TRUE(m.FlushAllGames(kBg, "s", "m1").has_value());
  EXPECT_EQ(m.CurrentGameNumber("s"), std::nullopt);
  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ids, (std::vector<int64_t>{-1, 1, 2, 3}));
  EXPECT_EQ(calls[0].game, 1);
  EXPECT_EQ(calls[1].ids, (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(calls[1].game, 2);
  for (const Call& c : calls) {
    EXPECT_FALSE(c.partial);
    EXPECT_EQ(c.match, "m1");
    EXPECT_EQ(c.seat, 1);
    EXPECT_EQ(c.time_left, base::Duration(5s));
  }
  EXPECT_TRUE(logs.Contains(
      "[gre] game-end game-buffer flush session=s game=1 match_id=m1 entries=4 player_seat=1"));
  // Seat and buffers are forgotten: nothing more to send.
  ASSERT_TRUE(m.FlushAllGames(kBg, "s", "m1").has_value());
  EXPECT_EQ(rec.Calls().size(), 2u);
}

TEST(Manager, FlushAllGamesJoinsErrorsPerGame) {
  Recorder rec;
  rec.fail_on = 1;
  Manager m(500, 15, rec.Func());
  MustAppend(m, Gsm(1, 1));
  MustAppend(m, Gsm(2, 2));
  base::LogCapture logs;
  auto r = m.FlushAllGames(kBg, "s", "m");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "game 2: send refused");
  EXPECT_TRUE(
      logs.Contains("[gre] warn: game-end game-buffer flush session=s game=2: send refused"));
  EXPECT_EQ(rec.Calls().size(), 2u);
}

TEST(Manager, HardCapSendsCappedGamePartialAndItsRefusedLines) {
  // 5200 lines at threshold 500: ten partial windows carry 5000 of them;
  // the last 200 were refused by the full game buffer and still reach a window.
  Recorder rec;
  Manager m(500, 15, rec.Func());
  base::LogCapture logs;
  for (int i = 1; i <= 5200; ++i) MustAppend(m, Gsm(i, 1, "m"));
  EXPECT_TRUE(
      logs.Contains("[gre] warn: game buffer hard cap reached session=s game=1 — dropping entry"));
  ASSERT_EQ(rec.Calls().size(), 10u);
  ASSERT_TRUE(m.FlushAllGames(kBg, "s", "m").has_value());
  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 12u);
  EXPECT_EQ(calls[10].ids, Range(1, 5000));
  EXPECT_TRUE(calls[10].partial);
  EXPECT_EQ(calls[11].ids, Range(5001, 5200));
  EXPECT_TRUE(calls[11].partial);
}

TEST(Manager, StaleSweepRetiresIdleSessions) {
  base::FakeClock clock;
  Recorder rec;
  Manager m(3, 0, rec.Func(), clock);  // 0 stale minutes means 15
  MustAppend(m, Gsm(1, 1, "m1"), "idle");
  MustAppend(m, Gsm(2), "idle");
  // "emptied" keeps only game buffers after its threshold flush.
  for (int i = 1; i <= 3; ++i) MustAppend(m, Gsm(i, 1), "emptied");
  ASSERT_EQ(rec.Calls().size(), 1u);

  base::LogCapture logs;
  auto [ctx, cancel] = base::WithCancel(kBg);
  std::jthread sweep = base::StartTask("gre-sweep", {}, [&](std::stop_token) { m.RunSweep(ctx); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(10min);  // idle 10 minutes: still live
  MustAppend(m, Gsm(9), "fresh");
  clock.Advance(10min);  // idle 20 minutes; "fresh" 10
  ASSERT_TRUE(testutil::WaitFor([&] { return rec.Calls().size() == 2; }));
  Call c = rec.Calls()[1];
  EXPECT_EQ(c.session, "idle");
  EXPECT_EQ(c.match, "m1");
  EXPECT_EQ(c.ids, (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(c.partial);
  ASSERT_TRUE(testutil::WaitFor([&] {
    return logs.Contains(
        "[gre] stale sweep flushing session=emptied match_id= entries=0 idle=20m0s player_seat=0 "
        "(discarding 3 per-game entries, already delivered by threshold/tail flushes)");
  }));
  EXPECT_TRUE(logs.Contains(
      "[gre] stale sweep flushing session=idle match_id=m1 entries=2 idle=20m0s player_seat=0"));
  EXPECT_EQ(m.CurrentGameNumber("idle"), std::nullopt);
  cancel();
  sweep.join();
  EXPECT_FALSE(logs.Contains("session=fresh"));
  ASSERT_TRUE(m.FlushAllGames(kBg, "idle", "m1").has_value());
  EXPECT_EQ(rec.Calls().size(), 2u);
}

TEST(Manager, SweepFaultEndsTheTaskUnderTheCrashGuard) {
  base::FakeClock clock;
  Manager m(
      500, 15,
      [](const base::Context&, Window) -> base::Result<void> {
        throw std::runtime_error("send exploded");
      },
      clock);
  MustAppend(m, Gsm(1, 1));
  base::LogCapture logs;
  std::mutex mu;
  std::vector<std::string> reports;
  auto report = [&](const base::Error& e) {
    std::lock_guard lock(mu);
    reports.push_back(e.message());
  };
  std::atomic<bool> returned = false;
  std::jthread sweep =
      base::StartTask(std::string(recovery::kTaskGRESweep), report, [&](std::stop_token) {
        m.RunSweep(kBg);  // a context that never ends: only the fault ends it
        returned = true;
      });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(20min);
  ASSERT_TRUE(testutil::WaitFor([&] {
    std::lock_guard lock(mu);
    return !reports.empty();
  }));
  sweep.join();
  EXPECT_FALSE(returned);
  EXPECT_TRUE(logs.Contains("[daemon] goroutine panic name=gre-sweep err=send exploded"));
  std::lock_guard lock(mu);
  EXPECT_EQ(reports, std::vector<std::string>{"send exploded"});
}

// An unfinished game leaves once at shutdown: its own window, not the
// session buffer's as well.
TEST(Manager, ShutdownSendsEachGameOnceUnderRecordedMatch) {
  Recorder rec;
  Manager m(4, 15, rec.Func());
  for (int i = 1; i <= 6; ++i) MustAppend(m, Gsm(i, 1, i == 1 ? "m1" : ""));
  MustAppend(m, Gsm(7, 2));
  MustAppend(m, Gsm(1, 1), "other");
  rec.calls.clear();
  base::LogCapture logs;
  m.FlushAll(kBg);
  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const Call& c : calls) {
    EXPECT_TRUE(c.partial);
    EXPECT_EQ(c.match, c.session == "s" ? "m1" : "");
  }
  std::vector<std::pair<int64_t, std::vector<int64_t>>> s_windows;  // (game, ids)
  for (const Call& c : calls) {
    if (c.session == "s") s_windows.push_back({c.game, c.ids});
  }
  EXPECT_EQ(s_windows,
            (std::vector<std::pair<int64_t, std::vector<int64_t>>>{{1, Range(1, 6)}, {2, {7}}}));
  EXPECT_FALSE(logs.Contains("[gre] shutdown flush session="));
  EXPECT_TRUE(
      logs.Contains("[gre] shutdown game-buffer flush session=s game=2 entries=1 player_seat=0"));
  EXPECT_EQ(m.CurrentGameNumber("s"), std::nullopt);
}

// Lines a full game refused are in no game's window: the session buffer's
// window carries them, and only them, naming the game.
TEST(Manager, ShutdownSendsTheLinesAFullGameRefusedOnce) {
  Recorder rec;
  Manager m(10000, 15, rec.Func());
  base::LogCapture logs;
  for (int i = 1; i <= 5003; ++i) MustAppend(m, Gsm(i, 1, "m"));
  m.FlushAll(kBg);
  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ids, Range(5001, 5003));
  EXPECT_EQ(calls[0].game, 1);
  EXPECT_EQ(calls[1].ids, Range(1, 5000));
  EXPECT_EQ(calls[1].game, 1);
  EXPECT_TRUE(logs.Contains("[gre] shutdown flush session=s entries=3 player_seat=0"));
}

// A threshold window cut from the session's lines names the game it is in.
TEST(Manager, ThresholdWindowNamesTheKnownGame) {
  Recorder rec;
  Manager m(2, 15, rec.Func());
  MustAppend(m, Gsm(1));  // no game known yet
  MustAppend(m, Gsm(2));
  MustAppend(m, Gsm(3, 2));
  MustAppend(m, Gsm(4));
  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].game, 0);
  EXPECT_EQ(calls[1].game, 2);
}

TEST(Manager, CallbacksMayReenterTheManager) {
  Recorder rec;
  std::unique_ptr<Manager> m;
  rec.reenter = [&] {
    static_cast<void>(m->CurrentGameNumber("s"));
    static_cast<void>(m->PlayerCommanderArenaID("s"));
    static_cast<void>(m->Append(kBg, "side", Gsm(100, 1)));
  };
  m = NewManager(2, 15, rec.Func());
  MustAppend(*m, Gsm(1, 1, "a"));
  MustAppend(*m, Gsm(2));          // threshold flush re-enters
  MustAppend(*m, Gsm(3, 1, "b"));  // a new match flushes a's tail, re-entering
  ASSERT_TRUE(m->FlushAllGames(kBg, "s", "b").has_value());
  m->FlushAll(kBg);
  EXPECT_GE(rec.Calls().size(), 4u);
}

// Windows share their lines' models with the buffers: one task reads each
// window's trees while the buffer goes on storing, flushing and handing lines
// over on another.
TEST(Manager, WindowsAreReadOnOtherTasksWhileTheBufferGoesOn) {
  base::Chan<Window> windows(1000);
  Manager m(3, 15, [&](const base::Context&, Window w) {
    EXPECT_EQ(windows.Send(std::move(w), kBg), base::SendResult::kSent);
    return base::Result<void>();
  });
  size_t read = 0;
  std::jthread reader = base::StartTask("gre-reader", {}, [&](std::stop_token) {
    while (std::optional<Window> w = windows.Recv(kBg)) {
      for (const logparse::LogEntry& e : w->entries) {
        read += e.model && !e.model->states.empty() && e.model->states[0].game_state_id > 0;
      }
    }
  });
  for (int i = 1; i <= 60; ++i) MustAppend(m, Gsm(i, 1 + i / 20, "m"));
  ASSERT_TRUE(m.FlushAllGames(kBg, "s", "m").has_value());
  windows.Close();
  reader.join();
  EXPECT_EQ(read, 60u + 60u);  // each line in a threshold window and in its game's
}

// A threshold window shares its lines' models with the game buffer: read as
// an rvalue it copies their states and leaves them whole for the game's
// window, which alone holds them at match end and takes them.
TEST(Manager, AWindowReadAsAnRvalueTakesOnlyTheStatesNoTableShares) {
  std::vector<std::vector<int64_t>> read;  // each window's state ids, as read
  std::vector<logparse::LogEntry> game;    // the game window's lines, after the read
  Manager m(3, 15, [&](const base::Context&, Window w) {
    std::vector<int64_t> ids;
    for (const auto& s : logparse::ParseGREMessages(std::move(w.entries))) {
      ids.push_back(s.game_state_id);
    }
    read.push_back(std::move(ids));
    if (w.partial) {
      EXPECT_EQ(Ids(w.entries), read.back()) << "the buffer's lines were emptied";
    } else {
      game = std::move(w.entries);
    }
    return base::Result<void>();
  });
  for (int i = 1; i <= 7; ++i) MustAppend(m, Gsm(i, 1, "m"));
  ASSERT_TRUE(m.FlushAllGames(kBg, "s", "m").has_value());
  EXPECT_EQ(read, (std::vector<std::vector<int64_t>>{{1, 2, 3}, {4, 5, 6}, Range(1, 7)}));
  ASSERT_EQ(game.size(), 7u);
  for (const logparse::LogEntry& e : game) EXPECT_TRUE(e.model->states.empty());
}

TEST(Manager, PlayerCommanderArenaIDWithoutGames) {
  Recorder rec;
  Manager m(500, 15, rec.Func());
  EXPECT_EQ(m.PlayerCommanderArenaID("s"), std::nullopt);
  MustAppend(m, Gsm(1, 1));
  EXPECT_EQ(m.PlayerCommanderArenaID("s"), std::nullopt);
}

}  // namespace
}  // namespace qm::gre
