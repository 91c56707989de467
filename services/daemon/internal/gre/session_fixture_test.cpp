// The real 2020 session's game-rules-engine lines through the session buffer:
// nothing kept is lost, no window names a card in a hidden zone, and the game
// record built from the windows is the one the raw lines give. The
// hidden-zone checks below are their own reading of the lines, not the
// scrubber's.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/logparse/entry.h"
#include "pkg/logparse/message.h"
#include "pkg/logparse/plays.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/gre/manager.h"

namespace qm::logparse {
void PrintTo(const GamePlayEvent& p, std::ostream* os) {
  *os << "#" << p.sequence_number << " " << p.action_type << " " << p.player_type << " t"
      << p.turn_number << " card=" << p.card_id << " inst=" << p.instance_id << " " << p.zone_from
      << "->" << p.zone_to;
}
void PrintTo(const GameSnapshot& s, std::ostream* os) {
  *os << "t" << s.turn_number << " " << s.active_player << " life " << s.player_life << "/"
      << s.opponent_life << " hands " << s.player_cards_in_hand << "/" << s.opponent_cards_in_hand
      << " lands " << s.player_lands_in_play << "/" << s.opponent_lands_in_play;
}
void PrintTo(const OpponentCard& c, std::ostream* os) {
  *os << c.card_id << " " << c.zone_observed << " t" << c.turn_first_seen << " x" << c.times_seen
      << (c.is_commander ? " commander" : "");
}
}  // namespace qm::logparse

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

// Per game-state message of the raw lines (by gameStateId), the instance ids
// the player cannot see once that message is read, as each was last listed
// (since the last ConnectResp): those in a zone that is neither public nor
// the player's own hand, unless the object's own viewers hold the player's
// seat, or, outside hands, libraries and sideboards (and in a zone never
// declared), its own visibility is public. What he saw before counts for
// nothing there.
std::map<int64_t, std::set<int64_t>> HiddenIdsPerGameState(const std::vector<std::string>& lines) {
  std::map<int64_t, std::set<int64_t>> out;
  int64_t seat = 0;
  std::map<int64_t, std::pair<std::string, int64_t>> zones;  // id -> type, owner
  std::map<int64_t, bool> visible;                           // instance -> seen as last listed
  for (const std::string& line : lines) {
    auto v = base::json::Parse(std::string_view(line).substr(line.find('{')));
    for (Node msg : Node(*v)["greToClientEvent"]["greToClientMessages"].Objects()) {
      if (msg["type"].Str() == "GREMessageType_ConnectResp") {
        seat = msg["systemSeatIds"][size_t{0}].Int();
        zones.clear();
        visible.clear();
      }
      Node gsm = msg["gameStateMessage"];
      if (!gsm.IsObject()) continue;
      auto zone_visible = [&](const std::pair<std::string, int64_t>& z) {
        return IsPublic(z.first) || (z.first == "ZoneType_Hand" && seat != 0 && z.second == seat);
      };
      for (Node z : gsm["zones"].Objects()) {
        auto& zone = zones[z["zoneId"].Int()];
        zone = {std::string(z["type"].Str()), z["ownerSeatId"].Int()};
        for (int64_t id : z["objectInstanceIds"].Ints()) visible[id] = zone_visible(zone);
      }
      for (Node o : gsm["gameObjects"].Objects()) {
        std::vector<int64_t> viewers = o["viewers"].Ints();
        const bool viewed =
            seat != 0 && std::find(viewers.begin(), viewers.end(), seat) != viewers.end();
        const bool shown = o["visibility"].Str() == "Visibility_Public";
        auto z = zones.find(o["zoneId"].Int());
        bool& seen = visible[o["instanceId"].Int()];
        if (z == zones.end()) {
          seen = viewed || shown;
        } else if (zone_visible(z->second)) {
          seen = true;
        } else if (z->second.first == "ZoneType_Hand" || z->second.first == "ZoneType_Library" ||
                   z->second.first == "ZoneType_Sideboard") {
          seen = viewed;
        } else {
          seen = viewed || shown;
        }
      }
      std::set<int64_t>& hidden = out[gsm["gameStateId"].Int()];
      for (auto [id, seen] : visible) {
        if (!seen) hidden.insert(id);
      }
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

// Every game state of the trees scanned for a hidden object's identity, by
// the hidden ids of the raw lines at that message; the number of game states.
size_t ScanGameStates(const std::vector<const base::json::value*>& trees,
                      const std::map<int64_t, std::set<int64_t>>& hidden,
                      std::vector<std::string>& leaks) {
  size_t game_states = 0;
  for (const base::json::value* tree : trees) {
    for (Node msg : Node(*tree)["greToClientEvent"]["greToClientMessages"].Objects()) {
      Node gsm = msg["gameStateMessage"];
      if (!gsm.IsObject()) continue;
      ++game_states;
      auto ids = hidden.find(gsm["gameStateId"].Int());
      if (ids == hidden.end()) continue;
      std::string where = "gameStateId " + std::to_string(ids->first);
      for (Node o : gsm["gameObjects"].Objects()) {
        if (!ids->second.contains(o["instanceId"].Int())) continue;
        if (o["grpId"].Int() != 0 || o["cardTypes"].Exists() || o["name"].Exists()) {
          leaks.push_back(where + ": object " + std::to_string(o["instanceId"].Int()));
        }
      }
      FindLeaks(gsm, ids->second, where, leaks);
    }
  }
  return game_states;
}

size_t ScanGameStates(const std::vector<logparse::LogEntry>& entries,
                      const std::map<int64_t, std::set<int64_t>>& hidden,
                      std::vector<std::string>& leaks) {
  std::vector<const base::json::value*> trees;
  for (const logparse::LogEntry& e : entries) trees.push_back(e.json.get());
  return ScanGameStates(trees, hidden, leaks);
}

// The same scan over the game states a window's lines were read into (what
// the game's record is made of); the number of game states.
size_t ScanWindowStates(const std::vector<logparse::LogEntry>& entries,
                        const std::map<int64_t, std::set<int64_t>>& hidden,
                        std::vector<std::string>& leaks) {
  size_t game_states = 0;
  for (const logparse::LogEntry& e : entries) {
    if (!e.model) {
      leaks.push_back("a stored line without its model");
      continue;
    }
    for (const logparse::GREGameStateMessage& m : e.model->states) {
      ++game_states;
      auto ids = hidden.find(m.game_state_id);
      if (ids == hidden.end()) continue;
      std::string where = "gameStateId " + std::to_string(ids->first);
      for (const logparse::GREGameObject& o : m.game_objects) {
        if (ids->second.contains(o.instance_id) && (o.grp_id != 0 || !o.card_types.empty())) {
          leaks.push_back(where + ": object " + std::to_string(o.instance_id));
        }
      }
      for (const logparse::GREAnnotation& a : m.annotations) {
        bool names_hidden = ids->second.contains(a.affector_id);
        for (int64_t id : a.affected_ids) names_hidden |= ids->second.contains(id);
        for (const auto& [key, value] : a.details) {
          if (names_hidden && IsGrpKey(key)) leaks.push_back(where + ": annotation " + key);
        }
      }
    }
  }
  return game_states;
}

// Whether a raw line (its decoded JSON) holds a message the scrubber keeps.
bool HoldsKeptMessage(Node root) {
  for (Node msg : root["greToClientEvent"]["greToClientMessages"].Objects()) {
    std::string_view type = msg["type"].Str();
    if (type == "GREMessageType_ConnectResp" || type == "GREMessageType_GameStateMessage") {
      return true;
    }
  }
  return false;
}

// The lines with every object's viewers taken away: the cards the player
// looks at in his hand, his library and limbo keep their identities, hidden
// now (his hand aside), whatever he saw of them before.
std::vector<std::string> WithoutViewers(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    const size_t brace = line.find('{');
    auto v = base::json::Parse(std::string_view(line).substr(brace));
    for (base::json::value& msg : v->at("greToClientEvent").at("greToClientMessages").as_array()) {
      base::json::value* gsm = msg.as_object().if_contains("gameStateMessage");
      base::json::value* objects = gsm ? gsm->as_object().if_contains("gameObjects") : nullptr;
      if (!objects) continue;
      for (base::json::value& o : objects->as_array()) o.as_object().erase("viewers");
    }
    out.push_back(line.substr(0, brace) + base::json::WriteSorted(*v));
  }
  return out;
}

// Threshold windows of 50 lines and the game's window: every kept line is
// sent, and no game state shows a card the player could not see at that
// message of the lines (grp ids, card types, names, of the object or of
// anything that names it): neither the scrubbed trees nor the game states
// the windows hold. The raw lines show this player nothing he may not see;
// without their viewers they show cards in hidden zones, his library's and
// limbo's among them.
TEST(SessionFixture, EveryKeptLineReachesAWindowAndNoHiddenCardLeaves) {
  QM_SKIP_WITHOUT_FIXTURES(dir);
  const std::vector<std::string> raw_lines = GreLines(dir / "session-2020-07-match.log");
  ASSERT_GT(raw_lines.size(), 100u);
  for (const bool planted : {false, true}) {
    SCOPED_TRACE(planted ? "without viewers" : "raw lines");
    const std::vector<std::string> lines = planted ? WithoutViewers(raw_lines) : raw_lines;

    std::vector<Window> windows;
    Manager m(50, 15, [&](const base::Context&, Window w) {
      windows.push_back(std::move(w));
      return base::Result<void>();
    });
    const base::Context ctx = base::Context::Background();
    std::string match_id;
    size_t kept = 0;                     // lines with a message the record needs
    std::multiset<int64_t> kept_states;  // their game states' ids
    detail::VisibilityState visibility;  // the scrubber's own run over the lines
    std::vector<base::json::value> scrubbed;
    for (const std::string& line : lines) {
      auto v = base::json::Parse(std::string_view(line).substr(line.find('{')));
      Node root(*v);
      kept += HoldsKeptMessage(root);
      for (Node msg : root["greToClientEvent"]["greToClientMessages"].Objects()) {
        std::string_view id = msg["gameStateMessage"]["gameInfo"]["matchID"].Str();
        if (match_id.empty()) match_id = id;
        if (msg["type"].Str() == "GREMessageType_GameStateMessage") {
          kept_states.insert(msg["gameStateMessage"]["gameStateId"].Int());
        }
      }
      base::json::value copy = *v;
      if (detail::ScrubGRETree(visibility, copy)) scrubbed.push_back(std::move(copy));
      ASSERT_TRUE(m.Append(ctx, "session", line, std::move(*v)).has_value());
    }
    ASSERT_FALSE(match_id.empty());
    ASSERT_TRUE(m.FlushAllGames(ctx, "session", match_id).has_value());

    std::vector<std::string> leaks;
    const std::map<int64_t, std::set<int64_t>> hidden = HiddenIdsPerGameState(lines);
    std::vector<const base::json::value*> trees;
    for (const base::json::value& t : scrubbed) trees.push_back(&t);
    EXPECT_EQ(trees.size(), kept);
    EXPECT_EQ(ScanGameStates(trees, hidden, leaks), 363u);
    size_t complete = 0;
    for (const Window& w : windows) {
      EXPECT_EQ(w.match_id, match_id);
      if (!w.partial) {
        ++complete;
        EXPECT_EQ(ScanWindowStates(w.entries, hidden, leaks), 363u);
        std::multiset<int64_t> delivered;
        for (const logparse::LogEntry& e : w.entries) {
          for (const auto& s : e.model->states) delivered.insert(s.game_state_id);
        }
        EXPECT_EQ(delivered, kept_states);
      } else {
        ScanWindowStates(w.entries, hidden, leaks);
      }
    }
    EXPECT_EQ(complete, 1u);  // one game; its connect response is no game of its own
    EXPECT_EQ(windows.back().entries.size(), kept);
    EXPECT_TRUE(leaks.empty()) << leaks.size() << " leaks, first: " << leaks.front();
    // The scan sees what it looks for.
    std::vector<std::string> raw_leaks;
    std::vector<logparse::LogEntry> raw;
    for (const std::string& line : lines) raw.push_back(logparse::ParseLine(line));
    ScanGameStates(raw, hidden, raw_leaks);
    EXPECT_EQ(raw_leaks.empty(), !planted);
  }
}

using logparse::GamePlaysResult;
using logparse::LogEntry;

constexpr const char* kMatchID = "4aa81e9f-4cc2-4170-afc3-861a18107930";

// Every window of the lines through a Manager at the defaults, the match
// ended at the last line (or not, when match_id is empty: then shut down).
std::vector<Window> Windows(const std::vector<std::string>& lines, const std::string& match_id) {
  std::vector<Window> windows;
  Manager m(500, 15, [&](const base::Context&, Window w) {
    windows.push_back(std::move(w));
    return base::Result<void>();
  });
  const base::Context ctx = base::Context::Background();
  for (const std::string& line : lines) {
    auto v = base::json::Parse(std::string_view(line).substr(line.find('{')));
    EXPECT_TRUE(m.Append(ctx, "session", line, std::move(*v)).has_value());
  }
  if (match_id.empty()) {
    m.FlushAll(ctx);
  } else {
    EXPECT_TRUE(m.FlushAllGames(ctx, "session", match_id).has_value());
  }
  return windows;
}

std::vector<LogEntry> RawEntries(const std::vector<std::string>& lines) {
  std::vector<LogEntry> entries;
  for (const std::string& line : lines) {
    LogEntry e = logparse::ParseLine(line);
    if (e.is_json) entries.push_back(std::move(e));
  }
  return entries;
}

// The game-end flush's derivation: the window's seat, else the session's,
// else the one its messages are sent to.
GamePlaysResult Record(const std::vector<LogEntry>& entries, int64_t session_seat) {
  std::optional<logparse::GREConnection> seat = logparse::GetPlayerSeatID(entries);
  if (!seat && session_seat > 0) seat = logparse::GREConnection{session_seat, session_seat, 0};
  if (!seat) seat = logparse::GetRecipientSeatID(entries);
  return logparse::ParseGamePlaysResult(entries, seat);
}

// The plays one a line, for a failure's message.
std::string Listing(const std::vector<logparse::GamePlayEvent>& plays) {
  std::string out;
  for (const logparse::GamePlayEvent& p : plays) out += ::testing::PrintToString(p) + "\n";
  return out;
}

// Plays counted by "action side".
std::map<std::string, int> PlaysByType(const GamePlaysResult& r) {
  std::map<std::string, int> out;
  for (const logparse::GamePlayEvent& p : r.plays) ++out[p.action_type + " " + p.player_type];
  return out;
}

TEST(SessionFixture, TheGamesWindowGivesTheRawLinesRecord) {
  QM_SKIP_WITHOUT_FIXTURES(dir);
  const std::vector<std::string> lines = GreLines(dir / "session-2020-07-match.log");
  std::vector<Window> windows = Windows(lines, kMatchID);
  ASSERT_EQ(windows.size(), 1u);
  const Window& w = windows[0];
  EXPECT_FALSE(w.partial);
  EXPECT_EQ(w.game_number, 1);
  EXPECT_EQ(w.player_seat, 1);

  const GamePlaysResult raw = Record(RawEntries(lines), 0);
  const GamePlaysResult got = Record(w.entries, w.player_seat);
  for (const GamePlaysResult* r : {&raw, &got}) {
    SCOPED_TRACE(r == &raw ? "raw lines" : "window");
    std::map<std::string, int> kinds = PlaysByType(*r);
    EXPECT_EQ(kinds["attack player"] + kinds["attack opponent"], 10);
    EXPECT_EQ(kinds["block player"] + kinds["block opponent"], 0);
    EXPECT_EQ(kinds["land_drop player"], 5);
    EXPECT_EQ(kinds["land_drop opponent"], 6);
    EXPECT_EQ(kinds["cast_spell player"] + kinds["cast_spell opponent"], 14);
    EXPECT_EQ(kinds["zone_change player"] + kinds["zone_change opponent"], 1);
    ASSERT_EQ(r->snapshots.size(), 13u);
    EXPECT_EQ(r->snapshots.back().player_life, 17);
    EXPECT_EQ(r->snapshots.back().opponent_life, 0);
    EXPECT_EQ(r->snapshots.back().turn_number, 12);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(r->last_entry_at - r->first_entry_at)
                  .count(),
              274);
    EXPECT_EQ(r->opponent_cards.size(), 5u);
  }
  EXPECT_EQ(PlaysByType(got), PlaysByType(raw));
  EXPECT_EQ(Listing(got.plays), Listing(raw.plays));
  EXPECT_EQ(got.snapshots, raw.snapshots);
  EXPECT_EQ(got.opponent_cards, raw.opponent_cards);
  EXPECT_EQ(got.counter_changes, raw.counter_changes);
  EXPECT_EQ(got.mulligan, raw.mulligan);
  EXPECT_EQ(got.first_active_seat, raw.first_active_seat);
  EXPECT_EQ(got.match_id, raw.match_id);
  EXPECT_EQ(got.game_number, raw.game_number);
  EXPECT_EQ(got.first_entry_at, raw.first_entry_at);
  EXPECT_EQ(got.last_entry_at, raw.last_entry_at);
}

// Each 50-line window cut from the game's window gives the plays that the
// same raw lines give, read from there on (as a game joined mid-way).
TEST(SessionFixture, EveryFiftyLineWindowGivesTheRawLinesPlays) {
  QM_SKIP_WITHOUT_FIXTURES(dir);
  const std::vector<std::string> lines = GreLines(dir / "session-2020-07-match.log");
  std::vector<Window> windows = Windows(lines, kMatchID);
  ASSERT_EQ(windows.size(), 1u);
  const std::vector<LogEntry>& sent = windows[0].entries;
  std::vector<std::string> raw;  // the raw line of each sent one
  for (const std::string& line : lines) {
    auto v = base::json::Parse(std::string_view(line).substr(line.find('{')));
    if (HoldsKeptMessage(Node(*v))) raw.push_back(line);
  }
  ASSERT_EQ(raw.size(), sent.size());
  size_t cuts = 0;
  for (size_t from = 0; from + 1 < sent.size(); ++from, ++cuts) {
    size_t to = std::min(from + 50, sent.size());
    std::vector<LogEntry> cut(sent.begin() + static_cast<std::ptrdiff_t>(from),
                              sent.begin() + static_cast<std::ptrdiff_t>(to));
    std::vector<std::string> raw_cut(raw.begin() + static_cast<std::ptrdiff_t>(from),
                                     raw.begin() + static_cast<std::ptrdiff_t>(to));
    const GamePlaysResult want = Record(RawEntries(raw_cut), windows[0].player_seat);
    const GamePlaysResult got = Record(cut, windows[0].player_seat);
    EXPECT_EQ(Listing(got.plays), Listing(want.plays)) << "window from line " << from;
  }
  EXPECT_EQ(cuts, sent.size() - 1);
}

// The line with its messages before message `first` left out; nullopt when
// it has no such message or that message holds no game state.
std::optional<std::string> FromMessage(const std::string& line, size_t first) {
  const size_t brace = line.find('{');
  auto v = base::json::Parse(std::string_view(line).substr(brace));
  base::json::array& messages = v->at("greToClientEvent").at("greToClientMessages").as_array();
  if (first >= messages.size() || !Node(messages[first])["gameStateMessage"].IsObject()) {
    return std::nullopt;
  }
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(first));
  return line.substr(0, brace) + base::json::WriteSorted(*v);
}

// A play as the whole game tells it, without what a window's reading may
// place differently (its number, time, and a first-seen card's origin).
std::string MoveOf(const logparse::GamePlayEvent& p) {
  return fmt::format("{} {} t{} card={} to={}", p.action_type, p.player_type, p.turn_number,
                     p.card_id, p.zone_to);
}

// The game's lines again as game 2 of the match: a best-of-three whose
// second game's engine gives the first game's ids again; without its
// ConnectResp messages when reconnect is false (the engine keeps the
// connection from one game into the next).
std::vector<std::string> AsGameTwo(const std::vector<std::string>& lines, bool reconnect) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    const size_t brace = line.find('{');
    auto v = base::json::Parse(std::string_view(line).substr(brace));
    base::json::array& messages = v->at("greToClientEvent").at("greToClientMessages").as_array();
    for (base::json::value& msg : messages) {
      base::json::value* gsm = msg.as_object().if_contains("gameStateMessage");
      base::json::value* info = gsm ? gsm->as_object().if_contains("gameInfo") : nullptr;
      if (info && info->as_object().contains("gameNumber")) info->as_object()["gameNumber"] = 2;
    }
    if (!reconnect) {
      for (auto it = messages.begin(); it != messages.end();) {
        it = Node(*it)["type"].Str() == "GREMessageType_ConnectResp" ? messages.erase(it) : it + 1;
      }
      if (messages.empty()) continue;
    }
    out.push_back(line.substr(0, brace) + base::json::WriteSorted(*v));
  }
  return out;
}

// Each game of a best-of-three records its own plays: game 2 (the same
// lines again) holds exactly what game 1 holds, whether sent at the match's
// end or in partial windows that run from one game into the next.
TEST(SessionFixture, EachGameOfABestOfThreeRecordsItsOwnPlays) {
  QM_SKIP_WITHOUT_FIXTURES(dir);
  const std::vector<std::string> game = GreLines(dir / "session-2020-07-match.log");
  for (bool reconnect : {true, false}) {
    SCOPED_TRACE(reconnect ? "game 2 connects again" : "game 2 on game 1's connection");
    std::vector<std::string> lines = game;
    for (const std::string& line : AsGameTwo(game, reconnect)) lines.push_back(line);
    const std::vector<Window> windows = Windows(lines, kMatchID);
    ASSERT_EQ(windows.size(), 2u);
    std::multiset<std::string> moves[2];
    for (size_t g = 0; g < 2; ++g) {
      EXPECT_EQ(windows[g].game_number, static_cast<int64_t>(g + 1));
      for (const auto& p : Record(windows[g].entries, windows[g].player_seat).plays) {
        EXPECT_EQ(p.game_number, static_cast<int64_t>(g + 1)) << ::testing::PrintToString(p);
        moves[g].insert(MoveOf(p));
      }
    }
    EXPECT_GT(moves[0].size(), 30u);
    EXPECT_EQ(moves[1], moves[0]);

    // Partial windows of 50 lines, one of them across the two games.
    std::multiset<std::string> partial;
    Manager m(50, 15, [&](const base::Context&, Window w) {
      for (const auto& p : Record(w.entries, w.player_seat).plays) {
        if (p.game_number == 2) partial.insert(MoveOf(p));
      }
      return base::Result<void>();
    });
    for (size_t i = 0; i < game.size() + 25; ++i) {
      ASSERT_TRUE(m.Append(base::Context::Background(), "session", lines[i]).has_value());
    }
    std::vector<std::string> false_plays;
    std::set_difference(partial.begin(), partial.end(), moves[1].begin(), moves[1].end(),
                        std::back_inserter(false_plays));
    EXPECT_EQ(false_plays, std::vector<std::string>{});
  }
}

// Calls each(where, cut, windows) for every cut of lines at a game state
// (at the start of a line, or at any of its later game states: a daemon may
// start reading between two messages of one line) from which a window of
// the match is read, as a daemon started there reads it; returns how many
// there were.
size_t ForEachRestartCut(
    const std::vector<std::string>& lines,
    const std::function<void(const std::string&, const std::vector<std::string>&,
                             const std::vector<Window>&)>& each) {
  size_t cuts = 0;
  for (size_t from = 0; from + 1 < lines.size(); ++from) {
    const std::string& line = lines[from];
    auto v = base::json::Parse(std::string_view(line).substr(line.find('{')));
    const size_t count = Node(*v)["greToClientEvent"]["greToClientMessages"].Size();
    for (size_t message = from == 0 ? 1 : 0; message == 0 || message < count; ++message) {
      std::optional<std::string> first = message == 0 ? line : FromMessage(line, message);
      if (!first) continue;
      std::vector<std::string> cut(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
      cut[0] = std::move(*first);
      const std::vector<Window> windows = Windows(cut, kMatchID);
      if (windows.empty()) continue;
      ++cuts;
      each(fmt::format("cut at line {} message {}", from, message), cut, windows);
    }
  }
  return cuts;
}

// A daemon started at any line of the game (a fresh session, no
// ConnectResp): every play has the player's side or the opponent's, none is
// a card first seen in a library or a hidden card entering the battlefield,
// and the record is the one the same raw lines give.
TEST(SessionFixture, EveryRestartGivesTheRecordTheLinesSupport) {
  QM_SKIP_WITHOUT_FIXTURES(dir);
  const std::vector<std::string> lines = GreLines(dir / "session-2020-07-match.log");
  const size_t cuts = ForEachRestartCut(lines, [&](const std::string& where,
                                                   const std::vector<std::string>& cut,
                                                   const std::vector<Window>& windows) {
    ASSERT_EQ(windows.size(), 1u) << where;
    EXPECT_EQ(windows[0].player_seat, 1) << where;
    const GamePlaysResult got = Record(windows[0].entries, windows[0].player_seat);
    for (const logparse::GamePlayEvent& p : got.plays) {
      const std::string what = ::testing::PrintToString(p) + ", " + where;
      EXPECT_NE(p.player_type, "unknown") << what;
      EXPECT_FALSE(p.action_type == "zone_change" && p.zone_from.empty() && p.zone_to == "library")
          << what;
      EXPECT_FALSE(p.action_type == "enter_battlefield" && p.card_id == 0) << what;
    }
    const GamePlaysResult raw = Record(RawEntries(cut), 0);
    EXPECT_EQ(Listing(got.plays), Listing(raw.plays)) << where;
    EXPECT_EQ(got.opponent_cards, raw.opponent_cards) << where;
    EXPECT_EQ(got.snapshots, raw.snapshots) << where;
  });
  EXPECT_GT(cuts, 100u);
}

// A daemon started at any line of the game records only moves the whole
// game's record holds: what a restart's first states (or a reconnect's full
// state) show is where things stand, not a move.
TEST(SessionFixture, NoRestartCutRecordsAMoveTheGameDidNotMake) {
  QM_SKIP_WITHOUT_FIXTURES(dir);
  const std::vector<std::string> lines = GreLines(dir / "session-2020-07-match.log");
  const std::vector<Window> whole = Windows(lines, kMatchID);
  ASSERT_EQ(whole.size(), 1u);
  std::multiset<std::string> real;
  for (const auto& p : Record(whole[0].entries, whole[0].player_seat).plays) {
    real.insert(MoveOf(p));
  }
  size_t false_plays = 0, cuts_with_false_plays = 0;
  std::string first;
  const size_t cuts =
      ForEachRestartCut(lines, [&](const std::string& where, const std::vector<std::string>&,
                                   const std::vector<Window>& windows) {
        std::multiset<std::string> left = real;
        size_t here = 0;
        for (const auto& p : Record(windows[0].entries, windows[0].player_seat).plays) {
          auto it = left.find(MoveOf(p));
          if (it != left.end()) {
            left.erase(it);
            continue;
          }
          ++here;
          if (first.empty()) first = MoveOf(p) + ", " + where;
        }
        false_plays += here;
        cuts_with_false_plays += here > 0;
      });
  EXPECT_GT(cuts, 100u);
  EXPECT_EQ(false_plays, 0u) << "in " << cuts_with_false_plays << " of " << cuts
                             << " cuts; first: " << first;
}

}  // namespace
}  // namespace qm::gre
