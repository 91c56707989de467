// The 2020 session's real game, whole and cut into windows of 50 lines: the
// record must agree with what the log itself says. The expected figures
// were counted once, by hand-written tooling independent of this library,
// straight from the log's annotations and game states:
//   land drops: "PlayLand" zone transfers; casts: "CastSpell" zone
//   transfers; attacks: (object, turn) pairs in "AttackState_Attacking"
//   after a window's first message; blocks: objects in a blocking state;
//   life: each seat's last life total; turns: the highest turn number.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logparse/plays.h"
#include "pkg/testutil/testutil.h"

namespace qm::logparse {
namespace {

std::vector<std::string> GreLines(const std::filesystem::path& dir) {
  std::ifstream in(dir / "session-2020-07-match.log", std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("greToClientEvent") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::vector<LogEntry> Entries(const std::vector<std::string>& lines, size_t from, size_t n) {
  std::vector<LogEntry> entries;
  for (size_t i = from; i < lines.size() && i < from + n; ++i) {
    LogEntry e = ParseLine(lines[i]);
    if (e.is_json) entries.push_back(std::move(e));
  }
  return entries;
}

struct Expected {
  const char* name;
  size_t from, count;
  int lands, casts, attacks, blocks;
  int64_t player_life, opponent_life;
  int64_t turns;
};

// Player seat 1, opponent seat 2.
const Expected kWindows[] = {
    {"WholeGame", 0, 1000, 11, 14, 10, 0, 17, 0, 12}, {"Window0", 0, 50, 8, 6, 3, 0, 19, 17, 8},
    {"Window20", 20, 50, 5, 5, 1, 0, 19, 17, 9},      {"Window40", 40, 50, 3, 4, 1, 0, 18, 15, 10},
    {"Window60", 60, 50, 3, 5, 4, 0, 17, 10, 12},     {"Window81", 81, 50, 1, 5, 6, 0, 17, 0, 12},
};

TEST(RealGame2020, RecordAgreesWithTheLog) {
  QM_SKIP_WITHOUT_FIXTURES(dir);
  const std::vector<std::string> lines = GreLines(dir);
  ASSERT_EQ(lines.size(), 131u);
  for (const Expected& want : kWindows) {
    SCOPED_TRACE(want.name);
    const std::vector<LogEntry> entries = Entries(lines, want.from, want.count);
    const std::optional<GREConnection> seat = GetPlayerSeatID(entries);
    const std::optional<GREConnection> fallback = GREConnection{1, 1, 0};
    const GamePlaysResult r = ParseGamePlaysResult(entries, seat ? seat : fallback);
    std::map<std::string, int> kinds;
    std::map<std::string, int64_t> last_life;
    int64_t turns = 0;
    for (size_t i = 0; i < r.plays.size(); ++i) {
      const GamePlayEvent& p = r.plays[i];
      EXPECT_EQ(p.sequence_number, static_cast<int64_t>(i));
      EXPECT_NE(p.player_type, "unknown");
      EXPECT_EQ(p.game_number, r.game_number);
      EXPECT_GE(p.turn_number, 0);
      if (p.action_type != "life_change") {
        EXPECT_NE(p.card_id, 0) << p.action_type;
      }
      // The old id of a moved card goes to limbo: never a play.
      EXPECT_NE(p.zone_to, "limbo") << p.card_id;
      ++kinds[p.action_type];
      if (p.action_type == "life_change") last_life[p.player_type] = p.life_to;
      turns = std::max(turns, p.turn_number);
      // A land drop, cast or resolve always says where the card came from.
      if (p.action_type == "land_drop" || p.action_type == "cast_spell" ||
          p.action_type == "resolve_spell") {
        EXPECT_FALSE(p.zone_from.empty()) << p.action_type << " " << p.card_id;
      }
    }
    EXPECT_EQ(kinds["land_drop"], want.lands);
    EXPECT_EQ(kinds["cast_spell"], want.casts);
    EXPECT_EQ(kinds["attack"], want.attacks);
    EXPECT_EQ(kinds["block"], want.blocks);
    // Mid-game windows may hold no game information at all.
    if (!r.match_id.empty()) {
      EXPECT_EQ(r.match_id, "4aa81e9f-4cc2-4170-afc3-861a18107930");
      EXPECT_EQ(r.game_number, 1);
    }
    ASSERT_FALSE(r.snapshots.empty());
    const GameSnapshot& last = r.snapshots.back();
    EXPECT_EQ(last.turn_number, want.turns);
    EXPECT_EQ(last.player_life, want.player_life);
    EXPECT_EQ(last.opponent_life, want.opponent_life);
    EXPECT_EQ(last.game_number, r.game_number);
    EXPECT_LE(turns, want.turns);
    for (const GameSnapshot& s : r.snapshots) {
      EXPECT_GE(s.player_cards_in_hand + s.opponent_cards_in_hand, 0);
      EXPECT_LE(s.player_lands_in_play + s.opponent_lands_in_play, 2 * s.turn_number + 2);
    }
    if (last_life.contains("player")) {
      EXPECT_EQ(last_life["player"], want.player_life);
    }
    if (last_life.contains("opponent")) {
      EXPECT_EQ(last_life["opponent"], want.opponent_life);
    }
    for (const OpponentCard& c : r.opponent_cards) EXPECT_NE(c.card_id, 0);
    if (want.from == 0) {
      // The player kept seven; the opponent went first.
      ASSERT_TRUE(r.mulligan.has_value());
      EXPECT_EQ(r.mulligan->opening_hand_size, 7);
      EXPECT_EQ(r.mulligan->mulligan_count, 0);
      EXPECT_EQ(r.mulligan->kept_card_ids.size(), 7u);
      EXPECT_EQ(r.first_active_seat, 2);
    }
    EXPECT_LE(r.first_entry_at, r.last_entry_at);
    EXPECT_GT(r.first_entry_at.time_since_epoch().count(), 0);
  }
}

// Callers share one window's entries between tasks: the trees are only read.
TEST(RealGame2020, SharedEntriesDeriveTheSameRecordOnEveryTask) {
  QM_SKIP_WITHOUT_FIXTURES(dir);
  const std::vector<LogEntry> entries = Entries(GreLines(dir), 0, 1000);
  const std::optional<GREConnection> seat = GetPlayerSeatID(entries);
  const GamePlaysResult want = ParseGamePlaysResult(entries, seat);
  std::vector<GamePlaysResult> got(4);
  {
    std::vector<std::jthread> tasks;
    for (GamePlaysResult& r : got) {
      tasks.emplace_back([&entries, &r] {
        const std::vector<LogEntry> copy = entries;  // copies share the trees
        r = ParseGamePlaysResult(copy, GetPlayerSeatID(copy));
      });
    }
  }
  for (const GamePlaysResult& r : got) {
    EXPECT_EQ(r.plays, want.plays);
    EXPECT_EQ(r.snapshots, want.snapshots);
    EXPECT_EQ(r.opponent_cards, want.opponent_cards);
  }
}

}  // namespace
}  // namespace qm::logparse
