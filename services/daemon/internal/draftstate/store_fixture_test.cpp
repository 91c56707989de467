// The picks of the two real drafts replayed into the store through the draft
// parsers: the session ends with every pick of the log, and each pick holds
// the pack that was shown at its position.
//
// Both logs predate the current message shapes (the pick requests nest
// their pick in a "Payload" string, a premier pick names one "GrpId", the
// bot pick one "CardId", the bot status has a numeric "CurrentModule"), so each line is rewritten
// into the current shape first, keeping its values and its place in the log.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/draftstate/store.h"
#include "services/daemon/internal/logreader/draft_parsers.h"
#include "services/daemon/internal/logreader/entry.h"
#include "services/daemon/internal/logreader/reader.h"

namespace qm::draftstate {
namespace {

using logreader::EntryFromLine;
using logreader::LogEntry;

// Every entry of the log, read as a replay reads it.
std::vector<LogEntry> LoadEntries(const std::filesystem::path& path) {
  std::vector<LogEntry> entries;
  auto reader = logreader::NewReader(path.string());
  EXPECT_TRUE(reader.has_value()) << reader.error().message();
  if (!reader) return entries;
  while (true) {
    auto entry = (*reader)->ReadEntry();
    EXPECT_TRUE(entry.has_value()) << entry.error().message();
    if (!entry || !*entry) return entries;
    entries.push_back(std::move(**entry));
  }
}

std::string AsJSONString(std::string_view text) {
  std::string out;
  base::json::AppendString(out, text);
  return out;
}

// An outgoing request line of the current shape: its "request" string holds
// the request's JSON text.
LogEntry RequestEntry(std::string_view method, const std::string& request) {
  return EntryFromLine(
      fmt::format(R"(==> {} {{"id":"x","request":{}}})", method, AsJSONString(request)));
}

// The "Payload" text nested in an older request's "request" string.
std::optional<base::json::value> NestedPayload(const LogEntry& e) {
  auto request = base::json::Parse(e.Json()["request"].Str());
  if (!request) return std::nullopt;
  auto inner = base::json::Parse(base::json::Node(*request)["Payload"].Str());
  if (!inner) return std::nullopt;
  return *inner;
}

// The pack shown at each cumulative position, and the replayed session.
struct Replay {
  std::map<int64_t, std::vector<int64_t>> shown;
  int pick_lines = 0;
  std::optional<Session> session;
};

void CheckPicks(const Replay& r) {
  ASSERT_TRUE(r.session.has_value());
  ASSERT_EQ(r.session->picks.size(), static_cast<size_t>(r.pick_lines));
  for (const Pick& p : r.session->picks) {
    const int64_t position = p.pack_number * logreader::kPicksPerPack + p.pick_number + 1;
    auto shown = r.shown.find(position);
    const std::vector<int64_t> want =
        shown == r.shown.end() ? std::vector<int64_t>{} : shown->second;
    EXPECT_EQ(p.pack_cards, want) << "pack " << p.pack_number << " pick " << p.pick_number;
    ASSERT_EQ(p.picked_cards.size(), 1u);
    if (!want.empty()) {
      EXPECT_THAT(want, ::testing::Contains(p.picked_cards[0]));
    }
  }
}

TEST(DraftStoreOnRealLogs, PremierDraft) {
  QM_SKIP_WITHOUT_FIXTURES(dir);
  base::FakeClock clock;
  Store store(clock);
  Replay r;
  for (const LogEntry& e : LoadEntries(dir / "draft-2021-12-premier.log")) {
    clock.Advance(std::chrono::seconds(1));
    if (auto pack = logreader::ParsePremierDraftNotify(e)) {
      r.shown[pack->draft_pack.self_pick] = pack->draft_pack.pack_cards;
      store.HandlePack(*pack);
      continue;
    }
    if (e.raw.find("==> Event_PlayerDraftMakePick ") == std::string::npos) continue;
    ++r.pick_lines;
    auto inner = NestedPayload(e);
    ASSERT_TRUE(inner.has_value()) << e.raw;
    const base::json::Node pick(*inner);
    const std::string request =
        fmt::format(R"({{"DraftId":{},"GrpIds":[{}],"Pack":{},"Pick":{}}})",
                    AsJSONString(pick["DraftId"].Str()), pick["GrpId"].Int(), pick["Pack"].Int(),
                    pick["Pick"].Int());
    auto parsed =
        logreader::ParsePremierDraftMakePick(RequestEntry("EventPlayerDraftMakePick", request));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    store.HandlePick(*parsed);
  }
  EXPECT_EQ(r.pick_lines, 42);
  r.session = store.Get(kCurrentSessionID);
  ASSERT_TRUE(r.session.has_value());
  EXPECT_EQ(r.session->id, "6c8f65f1-c649-43d4-a7c5-13c73b109cbc");
  CheckPicks(r);
  // Pack 1 pick 1 is missing from the log; every other pick found its pack.
  EXPECT_THAT(r.session->picks[0].pack_cards, ::testing::IsEmpty());
  EXPECT_EQ(r.shown.size(), 41u);
}

TEST(DraftStoreOnRealLogs, BotDraft) {
  QM_SKIP_WITHOUT_FIXTURES(dir);
  base::FakeClock clock;
  Store store(clock);
  Replay r;
  for (const LogEntry& e : LoadEntries(dir / "draft-2022-07-bot.log")) {
    clock.Advance(std::chrono::seconds(1));
    if (e.Json()["CurrentModule"].Exists()) {
      const std::string payload = base::json::WriteValue(*e.Json()["Payload"].Raw());
      auto pack = logreader::ParseBotDraftStatusPack(
          EntryFromLine(R"({"CurrentModule":"BotDraft","Payload":)" + payload + "}"));
      ASSERT_TRUE(pack.has_value()) << pack.error().message();
      if (pack->draft_pack.pack_cards.empty()) continue;  // the completed status
      r.shown[pack->draft_pack.self_pick] = pack->draft_pack.pack_cards;
      store.HandlePack(*pack);
      continue;
    }
    if (e.raw.find("==> BotDraft_DraftPick ") == std::string::npos) continue;
    ++r.pick_lines;
    auto inner = NestedPayload(e);
    ASSERT_TRUE(inner.has_value()) << e.raw;
    const base::json::Node info = base::json::Node(*inner)["PickInfo"];
    const std::string request = fmt::format(
        R"({{"EventName":{},"PickInfo":{{"EventName":{},"CardIds":[{}],"PackNumber":{},)"
        R"("PickNumber":{}}}}})",
        AsJSONString(base::json::Node(*inner)["EventName"].Str()),
        AsJSONString(info["EventName"].Str()), AsJSONString(info["CardId"].Str()),
        info["PackNumber"].Int(), info["PickNumber"].Int());
    auto parsed = logreader::ParseBotDraftPick(RequestEntry("BotDraftDraftPick", request));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    store.HandlePick(*parsed);
  }
  EXPECT_EQ(r.pick_lines, 42);
  r.session = store.Get(kCurrentSessionID);
  ASSERT_TRUE(r.session.has_value());
  EXPECT_TRUE(r.session->id.starts_with("MWM_HBG_BotDraft_20220712:"));
  EXPECT_EQ(r.session->format, "MWM_HBG");
  EXPECT_EQ(r.session->set_code, "BotDraft");
  CheckPicks(r);
  for (const Pick& p : r.session->picks) EXPECT_FALSE(p.pack_cards.empty());
}

}  // namespace
}  // namespace qm::draftstate
