// The real 2020 session's game-rules-engine lines through the session buffer:
// nothing kept is lost, and no window names a card in a hidden zone. The
// hidden-zone check below is its own reading of the lines, not the scrubber's.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/gre/manager.h"

namespace qm::gre {
namespace {

using base::json::Node;

std::vector<std::string> GreLines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with('\r')) line.pop_back();
    size_t brace = line.find('{');
    if (brace == std::string::npos) continue;
    auto v = base::json::Parse(std::string_view(line).substr(brace));
    if (v && Node(*v)["greToClientEvent"].IsObject()) out.push_back(line);
  }
  return out;
}

bool IsPublic(std::string_view type) {
  static const std::set<std::string_view> kPublic = {"ZoneType_Battlefield", "ZoneType_Graveyard",
                                                     "ZoneType_Exile", "ZoneType_Stack",
                                                     "ZoneType_Command"};
  return kPublic.contains(type);
}

// Per transaction id, the instance ids that lie in a zone the player cannot
// see once that line is read.
std::map<std::string, std::set<int64_t>> HiddenIdsPerLine(const std::vector<std::string>& lines) {
  std::map<std::string, std::set<int64_t>> out;
  int64_t seat = 0;
  std::map<int64_t, std::pair<std::string, int64_t>> zones;  // id -> type, owner
  std::map<int64_t, int64_t> zone_of;                        // instance -> zone
  for (const std::string& line : lines) {
    auto v = base::json::Parse(std::string_view(line).substr(line.find('{')));
    Node root(*v);
    for (Node msg : root["greToClientEvent"]["greToClientMessages"].Objects()) {
      if (msg["type"].Str() == "GREMessageType_ConnectResp") {
        seat = msg["systemSeatIds"][size_t{0}].Int();
        zones.clear();
        zone_of.clear();
      }
      Node gsm = msg["gameStateMessage"];
      for (Node z : gsm["zones"].Objects()) {
        zones[z["zoneId"].Int()] = {std::string(z["type"].Str()), z["ownerSeatId"].Int()};
        for (int64_t id : z["objectInstanceIds"].Ints()) zone_of[id] = z["zoneId"].Int();
      }
      for (Node o : gsm["gameObjects"].Objects())
        zone_of[o["instanceId"].Int()] = o["zoneId"].Int();
    }
    std::set<int64_t>& hidden = out[std::string(root["transactionId"].Str())];
    for (auto [id, zone] : zone_of) {
      auto z = zones.find(zone);
      bool visible = z != zones.end() &&
                     (IsPublic(z->second.first) || (z->second.first == "ZoneType_Hand" &&
                                                    seat != 0 && z->second.second == seat));
      if (!visible) hidden.insert(id);
    }
  }
  return out;
}

bool IsGrpKey(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("grpid") != std::string::npos;
}

// Every object in v that names a hidden id and carries a card identity.
void FindLeaks(Node v, const std::set<int64_t>& hidden, const std::string& where,
               std::vector<std::string>& leaks) {
  if (v.IsArray()) {
    for (size_t i = 0; i < v.Size(); ++i) FindLeaks(v[i], hidden, where, leaks);
    return;
  }
  if (!v.IsObject()) return;
  bool names_hidden = false;
  for (const char* key : {"instanceId", "affectorId", "parentId", "sourceId"}) {
    if (v[key].IsNumber() && hidden.contains(v[key].Int())) names_hidden = true;
  }
  for (int64_t id : v["affectedIds"].Ints()) names_hidden |= hidden.contains(id);
  if (names_hidden) {
    std::ostringstream text;
    v.EachMember([&](std::string_view key, Node member) {
      if (IsGrpKey(key) && member.Int() != 0) text << key << "=" << member.Int() << " ";
      for (std::string_view k : {"name", "abilities", "cardTypes", "subtypes", "color", "power"}) {
        if (key == k) text << key << " ";
      }
    });
    for (Node d : v["details"].Objects()) {
      if (IsGrpKey(d["key"].Str())) text << d["key"].Str() << " ";
    }
    if (!text.str().empty()) leaks.push_back(where + ": " + text.str());
  }
  v.EachMember([&](std::string_view, Node member) { FindLeaks(member, hidden, where, leaks); });
}

TEST(SessionFixture, EveryKeptLineReachesAWindowAndNoHiddenCardLeaves) {
  QM_SKIP_WITHOUT_FIXTURES(dir);
  std::vector<std::string> lines = GreLines(dir / "session-2020-07-match.log");
  ASSERT_GT(lines.size(), 100u);

  std::vector<Window> windows;
  Manager m(50, 15, [&](const base::Context&, Window w) {
    windows.push_back(std::move(w));
    return base::Result<void>();
  });
  const base::Context ctx = base::Context::Background();
  std::string match_id;
  std::set<std::string> kept;  // transaction ids of lines with a message the record needs
  for (const std::string& line : lines) {
    auto v = base::json::Parse(std::string_view(line).substr(line.find('{')));
    Node root(*v);
    for (Node msg : root["greToClientEvent"]["greToClientMessages"].Objects()) {
      std::string_view type = msg["type"].Str();
      if (type == "GREMessageType_ConnectResp" || type == "GREMessageType_GameStateMessage") {
        kept.insert(std::string(root["transactionId"].Str()));
      }
      std::string_view id = msg["gameStateMessage"]["gameInfo"]["matchID"].Str();
      if (match_id.empty()) match_id = id;
    }
    ASSERT_TRUE(m.Append(ctx, "session", line, std::move(*v)).has_value());
  }
  ASSERT_FALSE(match_id.empty());
  ASSERT_TRUE(m.FlushAllGames(ctx, "session", match_id).has_value());

  std::map<std::string, std::set<int64_t>> hidden = HiddenIdsPerLine(lines);
  std::set<std::string> delivered;
  std::vector<std::string> leaks;
  size_t complete = 0;
  for (const Window& w : windows) {
    EXPECT_EQ(w.match_id, match_id);
    if (!w.partial) ++complete;
    for (const logparse::LogEntry& e : w.entries) {
      const std::string& line = e.raw;
      auto v = base::json::Parse(std::string_view(line).substr(line.find('{')));
      ASSERT_TRUE(v.has_value()) << line.substr(0, 200);
      std::string tx{Node(*v)["transactionId"].Str()};
      delivered.insert(tx);
      FindLeaks(Node(*v), hidden[tx], tx, leaks);
    }
  }
  EXPECT_EQ(delivered, kept);
  EXPECT_EQ(complete, 1u);  // one game; its connect response is no game of its own
  EXPECT_EQ(windows.back().entries.size(), kept.size());
  EXPECT_TRUE(leaks.empty()) << leaks.size() << " leaks, first: " << leaks.front();
  // The check can see a leak: the unscrubbed lines have plenty.
  std::vector<std::string> raw_leaks;
  for (const std::string& line : lines) {
    auto v = base::json::Parse(std::string_view(line).substr(line.find('{')));
    std::string tx{Node(*v)["transactionId"].Str()};
    FindLeaks(Node(*v), hidden[tx], tx, raw_leaks);
  }
  EXPECT_GT(raw_leaks.size(), 10u);
}

}  // namespace
}  // namespace qm::gre
