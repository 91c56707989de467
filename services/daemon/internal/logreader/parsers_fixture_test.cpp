// Every draft, deck and match recogniser and parser over every entry of the
// real game logs: nothing throws, and what the logs hold is found. The
// numbers below were counted once with a separate script over the same
// files (JSON objects per line after the first "{", message keys).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/logreader/deck_parsers.h"
#include "services/daemon/internal/logreader/draft_parsers.h"
#include "services/daemon/internal/logreader/match_parsers.h"

namespace qm::logreader {
namespace {

using testutil::FailsWith;
using testutil::FailsWithPrefix;

std::vector<LogEntry> LoadEntries(const std::filesystem::path& path) {
  const std::string data = testutil::ReadFile(path);
  std::vector<LogEntry> entries;
  std::string_view rest = data;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    LogEntry e;
    e.raw.assign(line);
    ParseJSON(e);
    entries.push_back(std::move(e));
  }
  return entries;
}

struct Tally {
  int entries = 0;
  int json_entries = 0;
  int exceptions = 0;
  int deck_entries = 0, decks = 0, course_decks = 0, connect_decks = 0, connect_cards = 0;
  int event_deck_ids = 0, delete_requests = 0, deletions_settled = 0;
  int notify_packs = 0, bot_packs = 0, premier_picks = 0, bot_picks = 0, drafts_completed = 0;
  int matches_completed = 0, matches_parsed = 0, room_event_ids = 0;
};

// Runs every operation on e, as the service core and the classifier may.
void RunAll(const LogEntry& e, DeckDeleteTracker& tracker, Tally& t) {
  ++t.entries;
  try {
    if (tracker.Observe(e).outcome != DeckDeleteOutcome::kNone) ++t.deletions_settled;
    if (!e.is_json) return;
    ++t.json_entries;
    t.deck_entries += IsDeckEntry(e);
    if (auto d = ParseDeckEntry(e); d && *d) ++t.decks;
    if (IsCourseDeckEntry(e) && ParseCourseDeckEntry(e) && ParseCourseDeckCards(e)) {
      ++t.course_decks;
    }
    if (auto deck = ParseConnectRespDeck(e)) {
      ++t.connect_decks;
      for (const contract::DeckCard& c : *deck) t.connect_cards += static_cast<int>(c.quantity);
    }
    t.event_deck_ids += ParseEventRequestDeckID(e).has_value();
    t.delete_requests += ParseDeckDeleteRequest(e).has_value();
    t.notify_packs += ParsePremierDraftNotify(e).has_value();
    t.bot_packs += ParseBotDraftStatusPack(e).has_value();
    t.premier_picks += ParsePremierDraftMakePick(e).has_value();
    t.bot_picks += ParseBotDraftPick(e).has_value();
    t.drafts_completed += BotDraftCompletedEventName(e).has_value();
    t.matches_completed += IsMatchCompletedEntry(e);
    t.matches_parsed += ParseMatchCompletedEntry(e, "").has_value();
    t.room_event_ids += ParseMatchRoomEventID(e).has_value();
  } catch (...) {
    ++t.exceptions;
  }
}

Tally RunLog(const std::filesystem::path& path) {
  Tally t;
  DeckDeleteTracker tracker;
  base::LogCapture quiet;  // the match parser's one warning
  for (const LogEntry& e : LoadEntries(path)) RunAll(e, tracker, t);
  return t;
}

TEST(ParsersOnRealLogs, SessionLog) {
  QM_SKIP_WITHOUT_FIXTURES(dir);
  base::LogCapture capture;
  const Tally t = RunLog(dir / "session-2020-07-match.log");
  EXPECT_EQ(t.exceptions, 0);
  EXPECT_EQ(t.entries, 8582);
  EXPECT_EQ(t.json_entries, 345);
  EXPECT_EQ(t.matches_completed, 1);
  EXPECT_EQ(t.matches_parsed, 1);
  // The playing room's reserved players carry no event id; the room does.
  EXPECT_EQ(t.room_event_ids, 1);
  EXPECT_EQ(t.connect_decks, 1);
  EXPECT_EQ(t.connect_cards, 60);
  EXPECT_EQ(t.deck_entries + t.decks + t.course_decks + t.event_deck_ids, 0);
  EXPECT_EQ(t.delete_requests + t.deletions_settled, 0);
  EXPECT_EQ(t.notify_packs + t.bot_packs + t.premier_picks + t.bot_picks, 0);
  // The completed room lists no reserved players but names its event.
  EXPECT_FALSE(capture.Contains("match: no reservedPlayers entry carries eventId"));
}

TEST(ParsersOnRealLogs, SessionLogMatchResult) {
  QM_SKIP_WITHOUT_FIXTURES(dir);
  base::LogCapture quiet;
  int found = 0;
  for (const LogEntry& e : LoadEntries(dir / "session-2020-07-match.log")) {
    if (!IsMatchCompletedEntry(e)) continue;
    ++found;
    auto m = ParseMatchCompletedEntry(e, "");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_FALSE(m->match_id.empty());
    ASSERT_EQ(m->result_list.size(), 2u);
    EXPECT_EQ(m->result_list[0].scope, "MatchScope_Game");
    EXPECT_EQ(m->result_list[1].scope, "MatchScope_Match");
    EXPECT_EQ(m->winning_team_id, 1);
    EXPECT_EQ(m->result, "unknown");  // its room lists no players
    EXPECT_EQ(m->format, "AIBotMatch");
  }
  EXPECT_EQ(found, 1);
}

// The premier log predates the current pick request: each request wraps
// the pick in a "Payload" text, read through it. The 42 picks must line up
// with the 41 packs (pack 1 pick 1 is missing).
TEST(ParsersOnRealLogs, PremierDraftPicksAndPacksAgree) {
  QM_SKIP_WITHOUT_FIXTURES(dir);
  const Tally t = RunLog(dir / "draft-2021-12-premier.log");
  EXPECT_EQ(t.exceptions, 0);
  EXPECT_EQ(t.json_entries, 84);
  EXPECT_EQ(t.notify_packs, 41);
  EXPECT_EQ(t.premier_picks, 42);

  std::set<int64_t> pack_picks, picks;
  int pick_lines = 0;
  for (const LogEntry& e : LoadEntries(dir / "draft-2021-12-premier.log")) {
    if (auto pack = ParsePremierDraftNotify(e)) {
      EXPECT_FALSE(pack->draft_id.empty());
      EXPECT_FALSE(pack->draft_pack.pack_cards.empty());
      pack_picks.insert(pack->draft_pack.self_pick);
    }
    if (e.raw.find("==> Event_PlayerDraftMakePick ") == std::string::npos) continue;
    ++pick_lines;
    auto pick = ParsePremierDraftMakePick(e);
    ASSERT_TRUE(pick.has_value()) << pick.error().message();
    EXPECT_FALSE(pick->draft_id.empty());
    ASSERT_TRUE(pick->picked_cards.has_value());
    EXPECT_EQ(pick->picked_cards->size(), 1u);
    picks.insert(pick->pack_number * kPicksPerPack + pick->pick_number + 1);
  }
  EXPECT_EQ(pick_lines, 42);
  EXPECT_EQ(picks.size(), 42u);
  EXPECT_EQ(pack_picks.size(), 41u);
  std::set<int64_t> all_packs = pack_picks;
  all_packs.insert(1);
  EXPECT_EQ(all_packs, picks);
}

// The bot log predates the current shapes too: "CurrentModule" is a number
// (its status lines are refused) and each pick request wraps its PickInfo in
// a "Payload" text, read through it.
TEST(ParsersOnRealLogs, BotDraftPicksAndPacksAgree) {
  QM_SKIP_WITHOUT_FIXTURES(dir);
  const Tally t = RunLog(dir / "draft-2022-07-bot.log");
  EXPECT_EQ(t.exceptions, 0);
  EXPECT_EQ(t.json_entries, 86);
  EXPECT_EQ(t.bot_packs, 0);
  EXPECT_EQ(t.bot_picks, 42);
  EXPECT_EQ(t.drafts_completed, 1);

  std::set<int64_t> pack_picks, picks;
  int status_lines = 0, pick_lines = 0;
  for (const LogEntry& e : LoadEntries(dir / "draft-2022-07-bot.log")) {
    if (e.Json()["CurrentModule"].Exists()) {
      ++status_lines;
      ASSERT_THAT(ParseBotDraftStatusPack(e), FailsWithPrefix("unmarshal botDraftEnvelope: "));
      const std::string payload = base::json::WriteValue(*e.Json()["Payload"].Raw());
      auto pack = ParseBotDraftStatusPack(
          EntryFromLine(R"({"CurrentModule":"BotDraft","Payload":)" + payload + "}"));
      ASSERT_TRUE(pack.has_value()) << pack.error().message();
      EXPECT_EQ(pack->course_name, "MWM_HBG_BotDraft_20220712");
      if (!pack->draft_pack.pack_cards.empty()) pack_picks.insert(pack->draft_pack.self_pick);
    }
    if (e.raw.find("==> BotDraft_DraftPick ") == std::string::npos) continue;
    ++pick_lines;
    auto pick = ParseBotDraftPick(e);
    ASSERT_TRUE(pick.has_value()) << pick.error().message();
    EXPECT_EQ(pick->course_name, "MWM_HBG_BotDraft_20220712");
    ASSERT_TRUE(pick->picked_cards.has_value());
    EXPECT_EQ(pick->picked_cards->size(), 1u);
    picks.insert(pick->pack_number * kPicksPerPack + pick->pick_number + 1);
  }
  EXPECT_EQ(status_lines, 43);
  EXPECT_EQ(pick_lines, 42);
  EXPECT_EQ(picks.size(), 42u);
  EXPECT_EQ(pack_picks, picks);
}

}  // namespace
}  // namespace qm::logreader
