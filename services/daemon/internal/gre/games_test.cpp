// The games of one match through the session buffer: each game's record is
// built from its own lines and scrubbed on its own, whatever ids the game
// before left anywhere.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/logparse/gre_test_lines.h"
#include "pkg/logparse/plays.h"
#include "services/daemon/internal/gre/manager.h"

namespace qm::gre {
namespace {

using namespace logparse::testlines;
using logparse::GamePlaysResult;

const base::Context kBg = base::Context::Background();
constexpr const char* kMatch = "match-1";

std::string Token(int64_t instance, int64_t grp, int64_t zone, int64_t controller) {
  return fmt::format(
      R"({{"instanceId":{},"grpId":{},"type":"GameObjectType_Token","zoneId":{},"ownerSeatId":{},"controllerSeatId":{}}})",
      instance, grp, zone, controller, controller);
}

std::string TokenCreated(int64_t id, int64_t token) {
  return fmt::format(R"({{"id":{},"affectedIds":[{}],"type":["AnnotationType_TokenCreated"]}})", id,
                     token);
}

// A game state of game `game` at `turn`, with the zones given (each listed
// as Zone() writes it) and the standard zones the others.
Gsm State(int64_t game, int64_t turn, std::vector<std::string> objects = {},
          std::vector<std::string> annotations = {}, std::vector<std::string> zones = {},
          const std::string& stage = "GameStage_Play") {
  Gsm m;
  m.turn_info = Turn(turn);
  m.objects = std::move(objects);
  m.annotations = std::move(annotations);
  m.zones = std::move(zones);
  m.game_info = GameInfo(kMatch, game, stage);
  return m;
}

// The first state of a game: the whole board, before its first turn.
Gsm GameStart(int64_t game, std::vector<std::string> objects, std::vector<std::string> zones) {
  Gsm m = State(game, 1, std::move(objects), {}, std::move(zones), "GameStage_Start");
  m.state_type = "GameStateType_Full";
  m.players = {Player(1, 20), Player(2, 20)};
  std::vector<std::string> all = StandardZones();  // a zone given again keeps the later
  all.insert(all.end(), m.zones.begin(), m.zones.end());
  m.zones = std::move(all);
  return m;
}

// A game that ends with the opponent's token 414 on the battlefield.
std::vector<std::string> LeavesToken414(int64_t game) {
  return {Line(GameStart(game, {}, {})),
          Line(State(game, 3, {Token(414, 7000, 28, 2)}, {TokenCreated(1, 414)},
                     {Zone(28, "ZoneType_Battlefield", 0, {414})})),
          Line(State(game, 5, {}, {}, {}, "GameStage_GameOver"))};
}

// A game that draws card 800 into the opponent's hand as 414 (from 180 in
// his library; his hand lists only ids) and plays it as a land (421; 414
// left in limbo, where the engine shows the card played). Without its first
// state when from_start is false: a game 2 whose first message is a diff.
std::vector<std::string> DrawsAndPlays414(int64_t game, bool from_start = true) {
  const std::string shown = R"(,"visibility":"Visibility_Public")";
  std::vector<std::string> lines;
  const std::string library = Zone(36, "ZoneType_Library", 2, {180});
  lines.push_back(from_start ? Line(GameStart(game, {}, {library}))
                             : Line(State(game, 1, {}, {}, {library})));
  for (const std::string& line :
       {Line(State(game, 2, {}, {IdChanged(1, 180, 414)},
                   {Zone(35, "ZoneType_Hand", 2, {414}), Zone(36, "ZoneType_Library", 2, {})})),
        Line(State(game, 2, {Land(421, 800, 28, 2), Object(414, 800, 30, 2, shown)},
                   {IdChanged(2, 414, 421), ZoneTransfer(3, {421}, "PlayLand", 35)},
                   {Zone(35, "ZoneType_Hand", 2, {}), Zone(28, "ZoneType_Battlefield", 0, {421}),
                    Zone(30, "ZoneType_Limbo", 0, {414})})),
        Line(State(game, 2, {Land(421, 800, 28, 2)}, {},
                   {Zone(28, "ZoneType_Battlefield", 0, {421})}))}) {
    lines.push_back(line);
  }
  return lines;
}

struct Windows {
  std::vector<Window> threshold;  // the partial windows the session buffer sent
  std::vector<Window> games;      // each game at the match's end
};

Windows Send(const std::vector<std::string>& lines, int threshold = 2000) {
  Windows out;
  bool match_end = false;
  Manager m(threshold, 15, [&](const base::Context&, Window w) -> base::Result<void> {
    (match_end ? out.games : out.threshold).push_back(std::move(w));
    return {};
  });
  for (const std::string& line : lines) EXPECT_TRUE(m.Append(kBg, "s", line).has_value());
  match_end = true;
  EXPECT_TRUE(m.FlushAllGames(kBg, "s", kMatch).has_value());
  return out;
}

GamePlaysResult Record(const Window& w) {
  return logparse::ParseGamePlaysResult(w.entries,
                                        logparse::GREConnection{w.player_seat, w.player_seat, 0});
}

// "action card from>to gGAME" of every play of a card.
std::vector<std::string> CardPlays(const GamePlaysResult& r, int64_t game = 0) {
  std::vector<std::string> out;
  for (const logparse::GamePlayEvent& p : r.plays) {
    if (p.card_id == 0 || (game != 0 && p.game_number != game)) continue;
    out.push_back(fmt::format("{} {} {}>{} g{}", p.action_type, p.card_id, p.zone_from, p.zone_to,
                              p.game_number));
  }
  return out;
}

std::vector<std::string> Joined(const std::vector<std::vector<std::string>>& games) {
  std::vector<std::string> lines = {ConnectLine(1)};
  for (const auto& game : games) lines.insert(lines.end(), game.begin(), game.end());
  return lines;
}

// Each game's record holds the plays of its own lines only, whether it is
// sent whole at the match's end or in a partial window that runs on from
// the game before.
TEST(MatchGames, AGameInheritsNothingOfTheGameBefore) {
  const std::string token = "enter_battlefield 7000 >battlefield g";
  const std::string land = "land_drop 800 hand>battlefield g";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::vector<std::string>> plays;  // per game window, in game order
  };
  const Case cases[] = {
      {"game 2 draws and plays an id game 1 left on the battlefield",
       Joined({LeavesToken414(1), DrawsAndPlays414(2)}),
       {{token + "1"}, {land + "2"}}},
      {"the id given again in three games",
       Joined({LeavesToken414(1), DrawsAndPlays414(2), DrawsAndPlays414(3)}),
       {{token + "1"}, {land + "2"}, {land + "3"}}},
      {"game numbers that skip",
       Joined({LeavesToken414(1), DrawsAndPlays414(3)}),
       {{token + "1"}, {land + "3"}}},
      {"game numbers that go back",
       Joined({LeavesToken414(2), DrawsAndPlays414(1)}),
       {{land + "1"}, {token + "2"}}},
      {"a game 2 whose first message is a diff",
       Joined({LeavesToken414(1), DrawsAndPlays414(2, false)}),
       {{token + "1"}, {land + "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Windows sent = Send(c.lines);
    ASSERT_EQ(sent.games.size(), c.plays.size());
    std::vector<std::string> all;
    for (size_t g = 0; g < sent.games.size(); ++g) {
      EXPECT_EQ(CardPlays(Record(sent.games[g])), c.plays[g]) << "game window " << g;
      all.insert(all.end(), c.plays[g].begin(), c.plays[g].end());
    }
    // All the lines in one partial window: the same plays, game by game.
    const Windows cut = Send(c.lines, static_cast<int>(c.lines.size()));
    ASSERT_EQ(cut.threshold.size(), 1u);
    std::vector<std::string> got = CardPlays(Record(cut.threshold[0]));
    std::sort(got.begin(), got.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(got, all);
  }
}

}  // namespace
}  // namespace qm::gre
