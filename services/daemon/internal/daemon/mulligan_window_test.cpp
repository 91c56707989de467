// The mulligan window through HandleEntry: deck content keys, the deck of
// the GRE connect response against the named decks, the format of the
// match's event, resolutions finishing out of order, an unresolved window
// and its retry, and the three ways a window closes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/daemon/entry_routing.h"
#include "services/daemon/internal/daemon/routing_test_env.h"

extern char** environ;

using ::testing::Contains;
using ::testing::ElementsAre;

namespace qm::daemon::testing {
namespace {

const std::string kLogger = "[UnityCrossThreadLogger]";

// 17 Forests (101) and 23 Bears (205), in the engine's card-by-card list.
std::string ConnectLine(int forests = 17, int bears = 23) {
  std::string cards;
  for (int i = 0; i < forests + bears; ++i) {
    if (i) cards += ',';
    cards += i < forests ? "101" : "205";
  }
  return kLogger +
         R"(greToClientEvent {"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_ConnectResp",)"
         R"("systemSeatIds":[1],"connectResp":{"deckMessage":{"deckCards":[)" +
         cards + "]}}}]}}";
}

std::vector<contract::DeckCard> Deck(int forests = 17, int bears = 23) {
  return {{101, forests}, {205, bears}};
}

std::string GameLine(int game) {
  return kLogger +
         R"(greToClientEvent {"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage",)"
         R"("gameStateMessage":{"type":"GameStateType_Diff","gameInfo":{"matchID":"m-1","gameNumber":)" +
         std::to_string(game) + R"(,"stage":"GameStage_Start"}}}]}})";
}

// The keep-or-mulligan request for seat 1, on the play, with this hand.
std::string DecisionLine(const std::vector<int>& hand = {101, 101, 101, 205, 205, 205, 205}) {
  std::string ids, objects;
  for (size_t i = 0; i < hand.size(); ++i) {
    if (i) {
      ids += ',';
      objects += ',';
    }
    ids += std::to_string(10 + i);
    objects += R"({"instanceId":)" + std::to_string(10 + i) + R"(,"grpId":)" +
               std::to_string(hand[i]) + R"(,"zoneId":31})";
  }
  return kLogger +
         R"(greToClientEvent {"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage",)"
         R"("gameStateMessage":{"type":"GameStateType_Full","turnInfo":{"activePlayer":1},)"
         R"("zones":[{"zoneId":31,"type":"ZoneType_Hand","ownerSeatId":1,"objectInstanceIds":[)" +
         ids + R"(]}],"gameObjects":[)" + objects +
         R"(]}},{"type":"GREMessageType_MulliganReq","systemSeatIds":[1],)"
         R"("mulliganReq":{"mulliganType":"MulliganType_London","mulliganCount":0,"freeMulliganCount":0}}]}})";
}

std::string RoomLine(const std::string& event_id) {
  return kLogger +
         R"({"matchGameRoomStateChangedEvent":{"gameRoomInfo":{"stateType":"MatchGameRoomStateType_Playing",)"
         R"("gameRoomConfig":{"reservedPlayers":[{"userId":"me","playerName":"Me","teamId":1,"eventId":")" +
         event_id + R"("}]}}}})";
}

std::string MatchLine() {
  return kLogger +
         R"({"matchGameRoomStateChangedEvent":{"gameRoomInfo":{"stateType":"MatchGameRoomStateType_MatchCompleted",)"
         R"("finalMatchResult":{"matchId":"m-1","resultList":[]}}}})";
}

std::string SavedDeckLine(const std::string& id, const std::string& format) {
  return kLogger + R"(==> Deck_UpsertDeckV2 {"id":"2","request":"{\"Summary\":{\"DeckId\":\")" +
         id + R"(\",\"Attributes\":[{\"name\":\"Format\",\"value\":\")" + format +
         R"(\"}]},\"Deck\":{\"MainDeck\":[{\"cardId\":101,\"quantity\":17},{\"cardId\":205,\"quantity\":23}]}}"})";
}

std::string JoinLine(const std::string& deck_id) {
  return kLogger + R"(==> EventJoin {"id":"3","request":"{\"EventName\":\"Ladder\",\"deckId\":\")" +
         deck_id + R"(\"}"})";
}

std::string CourseDeckLine(const std::string& id, const std::string& main_deck) {
  return R"({"CourseDeck":{"MainDeck":)" + main_deck + R"(},"CourseDeckSummary":{"DeckId":")" + id +
         R"("}})";
}

void AddCards(RoutingEnv& env) {
  env.identity.Add(101, "Forest", "Basic Land Forest", "", 0);
  env.identity.Add(205, "Bear", "Creature Bear", "{1}{G}", 2);
}

const std::string kGreID = "gre:" + detail::DeckContentKey(Deck());

TEST(MulliganWindow, DeckContentKeys) {
  const std::vector<contract::DeckCard> merged = {{101, 4}, {205, 17}};
  const std::vector<contract::DeckCard> split = {{205, 10}, {101, 4}, {205, 7}};
  EXPECT_EQ(detail::DeckContentKey(merged), "0080154dbb5c5c86");
  EXPECT_EQ(detail::DeckContentKey(split), "38d4367d12155de9");
  EXPECT_EQ(detail::DeckContentKeyAny(split), "0080154dbb5c5c86");
  EXPECT_EQ(detail::DeckContentKeyAny({{205, 17}, {101, 4}}), "0080154dbb5c5c86");
}

TEST(MulliganWindow, ConnectResponseDeckIsResolvedWithTheMatchFormat) {
  RoutingEnv env;
  AddCards(env);
  base::LogCapture logs;
  ASSERT_TRUE(env.Feed(RoomLine("Ladder")));
  ASSERT_TRUE(env.Feed(ConnectLine()));
  EXPECT_EQ(env.Peer().GREDeckID(), kGreID);
  EXPECT_THAT(logs.Messages(), Contains("[daemon] cached deck from GRE ConnectResp: " + kGreID +
                                        " (2 distinct cards)"));
  env.WaitTasks();
  auto resolved = env.deck_params.Peek(kGreID);
  ASSERT_TRUE(resolved && resolved->params);
  EXPECT_EQ(resolved->params->format, "Constructed");
  EXPECT_EQ(resolved->params->deck_size, 40);
}

TEST(MulliganWindow, NamedDeckAgainstTheDeckInPlay) {
  struct Case {
    std::string name;
    std::string main_deck;
    bool course_kept;
  };
  const std::vector<Case> cases = {
      {"same cards, split and reordered: the course deck",
       R"([{"cardId":205,"quantity":20},{"cardId":101,"quantity":17},{"cardId":205,"quantity":3}])",
       true},
      {"other cards: the course deck is dropped, the GRE deck used",
       R"([{"cardId":205,"quantity":22},{"cardId":101,"quantity":18}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingEnv env;
    AddCards(env);
    ASSERT_TRUE(env.Feed(CourseDeckLine("c1", c.main_deck)));
    // The match result clears the event deck; the course deck stays.
    ASSERT_TRUE(env.Feed(MatchLine()));
    ASSERT_TRUE(env.Feed(ConnectLine()));
    EXPECT_EQ(env.Peer().CourseDeckID(), c.course_kept ? "c1" : "");
    EXPECT_EQ(env.Peer().MulliganDeckID(), c.course_kept ? "c1" : kGreID);
    env.WaitTasks();
  }
}

// The event deck named only at Summary.DeckId is for the match result:
// the window keeps using the deck in play, with the match's format.
TEST(MulliganWindow, EventSetDeckDoesNotTakeOverTheWindow) {
  RoutingEnv env;
  AddCards(env);
  ASSERT_TRUE(env.Feed(
      kLogger +
      R"(==> EventSetDeckV3 {"id":"9","request":"{\"EventName\":\"PremierDraft_FDN_20241112\",\"Summary\":{\"DeckId\":\"dd-1\",\"Attributes\":[{\"name\":\"Format\",\"value\":\"Draft\"}]},\"Deck\":{\"MainDeck\":[{\"cardId\":101,\"quantity\":17},{\"cardId\":205,\"quantity\":23}]}}"})"));
  ASSERT_TRUE(env.Feed(RoomLine("PremierDraft_FDN_20241112")));
  ASSERT_TRUE(env.Feed(ConnectLine()));
  EXPECT_EQ(env.Peer().MulliganDeckID(), kGreID);
  env.WaitTasks();
  ASSERT_TRUE(env.Feed(GameLine(1)));
  ASSERT_TRUE(env.Feed(DecisionLine()));
  auto [hand, open] = env.hand.Current();
  ASSERT_TRUE(open);
  ASSERT_TRUE(hand.evaluation);
  ASSERT_TRUE(env.deck_params.Peek(kGreID)->params);
  EXPECT_EQ(env.deck_params.Peek(kGreID)->params->format, "PremierDraft");
}

TEST(MulliganWindow, UnknownEventFormatAbstainsOnce) {
  RoutingEnv env;
  AddCards(env);
  base::LogCapture logs;
  ASSERT_TRUE(env.Feed(RoomLine("Mystery_Event")));
  ASSERT_TRUE(env.Feed(ConnectLine()));
  const std::string abstain = "[daemon] mulligan evaluation abstains for deck " + kGreID +
                              ": no format for eventId \"Mystery_Event\" (quivermoss#7689)";
  EXPECT_THAT(logs.Messages(), Contains(abstain));
  env.WaitTasks();
  auto first = env.deck_params.Peek(kGreID);
  ASSERT_TRUE(first && first->params);
  EXPECT_EQ(first->params->format, "");
  // The same deck for the same event: no second resolution.
  ASSERT_TRUE(env.Feed(ConnectLine()));
  env.WaitTasks();
  EXPECT_EQ(env.deck_params.Peek(kGreID)->params, first->params);
}

TEST(MulliganWindow, TheNewerResolutionWins) {
  RoutingEnv env;
  AddCards(env);
  env.identity.Close();
  env.identity.HoldCancelled();
  ASSERT_TRUE(env.Feed(SavedDeckLine("d1", "Standard")));
  ASSERT_TRUE(testutil::WaitFor([&] { return env.identity.Waiting() == 1; }));
  ASSERT_TRUE(env.Feed(SavedDeckLine("d1", "Historic")));  // cancels the first
  ASSERT_TRUE(testutil::WaitFor([&] { return env.identity.Waiting() == 2; }));
  env.identity.Open();  // the newer one finishes first...
  ASSERT_TRUE(testutil::WaitFor([&] {
    auto r = env.deck_params.Peek("d1");
    return r && r->params;
  }));
  env.identity.ReleaseCancelled();  // ...the older one last, and is dropped
  env.WaitTasks();
  EXPECT_EQ(env.deck_params.Peek("d1")->params->format, "Historic");
}

TEST(MulliganWindow, WindowWithoutAnyDeck) {
  RoutingEnv env;
  base::LogCapture logs;
  ASSERT_TRUE(env.Feed(DecisionLine()));
  EXPECT_TRUE(env.hand.Current().second);
  ASSERT_EQ(env.Shown().size(), 1u);
  EXPECT_EQ(env.Shown()[0], nullptr);
  EXPECT_THAT(logs.Messages(),
              Contains("[daemon] mulligan window opened with incomplete deck params (deckID=, "
                       "total=1)"));
  env.WaitTasks();
  EXPECT_FALSE(env.deck_params.Peek("").has_value());
}

TEST(MulliganWindow, UnresolvedWindowRetriesAndIsEvaluatedLater) {
  RoutingEnv env;
  AddCards(env);
  env.identity.Close();
  ASSERT_TRUE(env.Feed(SavedDeckLine("d1", "Standard")));
  ASSERT_TRUE(env.Feed(JoinLine("d1")));
  ASSERT_TRUE(env.Feed(GameLine(1)));
  base::LogCapture logs;
  ASSERT_TRUE(env.Feed(DecisionLine()));
  EXPECT_THAT(logs.Messages(),
              Contains("[daemon] mulligan window opened with incomplete deck params (deckID=d1, "
                       "total=1)"));
  ASSERT_EQ(env.Shown().size(), 1u);
  EXPECT_EQ(env.Shown()[0], nullptr);
  EXPECT_FALSE(env.retained.Get("live-test", 1).has_value());
  ASSERT_NE(env.retained.DeckCards("live-test", 1), nullptr);  // the deck list is kept at once
  env.identity.Open();
  env.WaitTasks();
  auto [hand, open] = env.hand.Current();
  ASSERT_TRUE(open);
  ASSERT_TRUE(hand.evaluation);
  ASSERT_EQ(env.Shown().size(), 2u);
  EXPECT_EQ(env.Shown()[1], hand.evaluation);
  auto retained = env.retained.Get("live-test", 1);
  ASSERT_TRUE(retained);
  EXPECT_EQ(retained->evaluation, hand.evaluation);
}

// The evaluation of the open window once the lookups answer and every
// resolution has finished.
std::shared_ptr<const mulligan::Evaluation> EvaluationOnceResolved(RoutingEnv& env) {
  env.identity.Open();
  env.WaitTasks();
  auto [hand, open] = env.hand.Current();
  EXPECT_TRUE(open);
  return hand.evaluation;
}

// The window opens while the deck in play (named only by the game engine)
// is still being resolved with its match's format: the retry waits for that
// resolution instead of restarting it without a format.
TEST(MulliganWindow, RetryJoinsTheResolutionRunningForTheDeck) {
  RoutingEnv env;
  AddCards(env);
  env.identity.Close();
  ASSERT_TRUE(env.Feed(RoomLine("Ladder")));
  ASSERT_TRUE(env.Feed(ConnectLine()));
  ASSERT_TRUE(env.Feed(GameLine(1)));
  ASSERT_TRUE(testutil::WaitFor([&] { return env.identity.Waiting() == 1; }));
  ASSERT_TRUE(env.Feed(DecisionLine()));
  EXPECT_EQ(env.identity.Waiting(), 1);  // no second resolution
  auto evaluation = EvaluationOnceResolved(env);
  ASSERT_TRUE(evaluation);
  EXPECT_EQ(evaluation->params.format, "Constructed");
  EXPECT_EQ(env.Shown().back(), evaluation);
}

// A retry that does start (nothing runs for the deck any more) resolves
// with the game's format, not only a deck update's.
TEST(MulliganWindow, RetryTakesTheGamesFormat) {
  RoutingEnv env;
  AddCards(env);
  env.identity.Close();
  ASSERT_TRUE(env.Feed(
      CourseDeckLine("c1", R"([{"cardId":101,"quantity":17},{"cardId":205,"quantity":23}])")));
  ASSERT_TRUE(env.Feed(RoomLine("Ladder")));
  ASSERT_TRUE(env.Feed(GameLine(1)));
  ASSERT_TRUE(env.Feed(DecisionLine()));
  auto evaluation = EvaluationOnceResolved(env);
  ASSERT_TRUE(evaluation);
  EXPECT_EQ(evaluation->params.format, "Constructed");
}

// Games of the backlog are over: their decks start no resolution and no
// card lookup, as in a replay; the game played live does.
TEST(MulliganWindow, BacklogGamesResolveNoDeck) {
  RoutingEnv env;
  AddCards(env);
  for (const std::string& line : {RoomLine("Ladder"), ConnectLine(), GameLine(1), DecisionLine(),
                                  SavedDeckLine("d1", "Standard")}) {
    ASSERT_TRUE(env.Feed(line, /*from_backlog=*/true));
  }
  env.WaitTasks();
  EXPECT_EQ(env.identity.Calls(), 0);
  EXPECT_FALSE(env.deck_params.Peek(kGreID).has_value());
  ASSERT_TRUE(env.Feed(DecisionLine()));  // live again: the deck in play resolves
  env.WaitTasks();
  EXPECT_GT(env.identity.Calls(), 0);
  ASSERT_TRUE(env.hand.Current().first.evaluation);
}

std::string GameStateLine(const std::string& game_state) {
  return kLogger +
         R"(greToClientEvent {"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage",)"
         R"("gameStateMessage":)" +
         game_state + "}]}}";
}

// The backlog's end takes up the game it leaves open as a live one: an open
// window's deck is resolved (one lookup per distinct card) and its hand
// evaluated, kept for the game record and shown; the deck of a game still
// in play is resolved for its hand. Games whose end the backlog holds, and
// a draft after them, look up nothing. Without a deck or a format the
// window says so in one line, and keeps the names of the cards found.
TEST(MulliganWindow, TheGameOpenWhenTheBacklogEndsIsAdvised) {
  const std::string game_over =
      GameStateLine(R"({"type":"GameStateType_Diff","gameInfo":{"matchID":"m-1","gameNumber":1,)"
                    R"("stage":"GameStage_GameOver","matchState":"MatchState_GameComplete"}})");
  const std::string turn_one =
      GameStateLine(R"({"type":"GameStateType_Diff","turnInfo":{"turnNumber":1}})");
  const std::string draft = "6c8f65f1-c649-43d4-a7c5-13c73b109cbc";
  const std::string join =
      kLogger +
      R"(==> EventJoin {"id":"r1","request":"{\"EventName\":\"PremierDraft_OTJ_20240416\"}"})";
  const std::string pack = kLogger + R"(Draft.Notify {"draftId":")" + draft +
                           R"(","SelfPick":1,"SelfPack":1,"PackCards":"90459,90460"})";
  const std::string no_deck_line =
      "[daemon] mulligan window opened with incomplete deck params (deckID=, total=1)";
  const std::string abstain_line = "[daemon] mulligan evaluation abstains for deck " + kGreID +
                                   ": no format for eventId \"Mystery_Event\" (quivermoss#7689)";
  struct Case {
    std::string name;
    std::vector<std::string> backlog;
    bool bear_known = true;  // the cloud knows card 205
    int lookups;             // after the backlog's end
    bool window;             // a window open after it
    size_t names;            // of the open hand
    bool evaluated;
    std::string line;  // logged once over the whole run; "" for neither
  };
  const std::vector<Case> cases = {
      {"the window open: resolved and evaluated",
       {RoomLine("Ladder"), ConnectLine(), GameLine(1), DecisionLine()},
       true,
       2,
       true,
       2,
       true,
       ""},
      {"the deck in play before its hand: resolved",
       {RoomLine("Ladder"), ConnectLine(), GameLine(1)},
       true,
       2,
       false,
       0,
       false,
       ""},
      {"the hand kept, the game goes on: resolved for the next hand",
       {RoomLine("Ladder"), ConnectLine(), GameLine(1), DecisionLine(), turn_one},
       true,
       2,
       false,
       0,
       false,
       ""},
      {"the game over: nothing",
       {RoomLine("Ladder"), ConnectLine(), GameLine(1), DecisionLine(), game_over},
       true,
       0,
       false,
       0,
       false,
       ""},
      {"the match completed: nothing",
       {RoomLine("Ladder"), ConnectLine(), GameLine(1), DecisionLine(), MatchLine()},
       true,
       0,
       false,
       0,
       false,
       ""},
      {"inside a draft after a match: nothing",
       {RoomLine("Ladder"), ConnectLine(), GameLine(1), DecisionLine(), MatchLine(), join, pack},
       true,
       0,
       false,
       0,
       false,
       ""},
      {"no deck known: one line", {DecisionLine()}, true, 0, true, 0, false, no_deck_line},
      {"no format for the event: one line, the hand named",
       {RoomLine("Mystery_Event"), ConnectLine(), GameLine(1), DecisionLine()},
       true,
       2,
       true,
       2,
       false,
       abstain_line},
      {"a card the cloud lacks: the other's name, no evaluation",
       {RoomLine("Ladder"), ConnectLine(), GameLine(1), DecisionLine()},
       false,
       2,
       true,
       1,
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingEnv env;
    env.identity.Add(101, "Forest", "Basic Land Forest", "", 0);
    if (c.bear_known) env.identity.Add(205, "Bear", "Creature Bear", "{1}{G}", 2);
    base::LogCapture logs;
    for (const std::string& line : c.backlog) ASSERT_TRUE(env.Feed(line, /*from_backlog=*/true));
    env.WaitTasks();
    ASSERT_EQ(env.identity.Calls(), 0);
    const size_t shown_before = env.Shown().size();
    ASSERT_TRUE(env.Drain());
    env.WaitTasks();
    EXPECT_EQ(env.identity.Calls(), c.lookups);
    auto [hand, open] = env.hand.Current();
    ASSERT_EQ(open, c.window);
    EXPECT_EQ(hand.names ? hand.names->size() : 0u, c.names);
    EXPECT_EQ(hand.evaluation != nullptr, c.evaluated);
    if (c.evaluated) {
      EXPECT_EQ(env.Shown().back(), hand.evaluation);
      auto retained = env.retained.Get("live-test", 1);
      ASSERT_TRUE(retained);
      EXPECT_EQ(retained->evaluation, hand.evaluation);
    }
    if (!c.window) {
      EXPECT_EQ(env.Shown().size(), shown_before);
    }
    const auto messages = logs.Messages();
    for (const std::string& line : {no_deck_line, abstain_line}) {
      EXPECT_EQ(std::count(messages.begin(), messages.end(), line), line == c.line ? 1 : 0) << line;
    }
    if (c.name.starts_with("inside a draft")) {
      EXPECT_TRUE(env.drafts.Get(draft).has_value());
      EXPECT_EQ(env.Payloads("draft.pack").size(), 1u);
    }
    if (c.name.starts_with("the deck in play")) {
      ASSERT_TRUE(env.Feed(DecisionLine()));  // live: evaluated at once
      EXPECT_TRUE(env.hand.Current().first.evaluation);
    }
  }
}

TEST(MulliganWindow, ResolutionAfterTheWindowClosedRefreshesNothing) {
  RoutingEnv env;
  AddCards(env);
  env.identity.Close();
  ASSERT_TRUE(env.Feed(SavedDeckLine("d1", "Standard")));
  ASSERT_TRUE(env.Feed(JoinLine("d1")));
  ASSERT_TRUE(env.Feed(DecisionLine()));
  ASSERT_TRUE(env.Feed(MatchLine()));  // closes the window
  env.identity.Open();
  env.WaitTasks();
  EXPECT_FALSE(env.hand.Current().second);
  EXPECT_EQ(env.Shown().size(), 1u);
  EXPECT_EQ(env.Clears(), 1);
}

TEST(MulliganWindow, MatchCompletionClearsTheTrayOnce) {
  RoutingEnv env;
  ASSERT_TRUE(env.Feed(DecisionLine()));
  ASSERT_TRUE(env.Feed(MatchLine()));
  EXPECT_FALSE(env.hand.Current().second);
  EXPECT_EQ(env.Clears(), 1);
  ASSERT_TRUE(env.Feed(MatchLine()));  // no window: no tray call
  EXPECT_EQ(env.Clears(), 1);
}

TEST(MulliganWindow, GameStateClosesTheWindow) {
  RoutingEnv env;
  ASSERT_TRUE(env.Feed(DecisionLine()));
  ASSERT_TRUE(env.Feed(
      kLogger +
      R"(greToClientEvent {"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage",)"
      R"("gameStateMessage":{"type":"GameStateType_Diff","turnInfo":{"turnNumber":1}}}]}})"));
  EXPECT_FALSE(env.hand.Current().second);
  EXPECT_EQ(env.Clears(), 1);
}

TEST(MulliganWindow, Reaper) {
  struct Case {
    std::string name;
    GameProcessAnswer probe;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"no definite answer: the window stays", {false, false}, false},
      {"definitely not running: closed", {false, true}, true},
      {"running: the window stays", {true, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingEnv env;
    base::LogCapture logs;
    env.router->ReapStaleMulliganWindow();  // no window: nothing to ask
    ASSERT_TRUE(env.Feed(DecisionLine()));
    env.probe = c.probe;
    env.router->ReapStaleMulliganWindow();
    EXPECT_EQ(env.hand.Current().second, !c.closes);
    EXPECT_EQ(env.Clears(), c.closes ? 1 : 0);
    bool logged = false;
    for (const auto& m : logs.Messages()) {
      logged |= m == "[daemon] mulligan window closed: MTGA is not running (quivermoss#6464)";
    }
    EXPECT_EQ(logged, c.closes);
  }
}

// The game under Wine is a process of this user named MTGA.exe; a copy of
// sleep under that name stands in for it. The probe reads a process table
// that holds only the stand-in (a link to its /proc entry), so that another
// MTGA.exe of the machine (the game itself, a stand-in of the README's)
// changes nothing; the link dangles once the stand-in has ended.
TEST(MulliganWindow, ReaperClosesOnceTheGameProcessEnds) {
  testutil::TempDir dir;
  const std::filesystem::path exe = dir / "MTGA.exe";
  std::filesystem::copy_file("/bin/sleep", exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  std::string arg0 = exe.string(), arg1 = "300";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  struct Reap {
    pid_t& pid;
    ~Reap() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap{pid};
  const std::string table = (dir / "proc").string();
  std::filesystem::create_directory(table);
  std::filesystem::create_directory_symlink("/proc/" + std::to_string(pid),
                                            dir / "proc" / std::to_string(pid));
  // Named so once it has run its program (posix_spawn returns before).
  ASSERT_TRUE(testutil::WaitFor([&] {
    auto found = FindMTGAPID(table);
    return found && *found == pid;
  }));

  RoutingEnv env;
  base::LogCapture logs;
  ASSERT_TRUE(env.Feed(DecisionLine()));
  env.probe = ProbeGameProcess(table);
  EXPECT_TRUE(env.probe.known);
  EXPECT_TRUE(env.probe.running);
  env.router->ReapStaleMulliganWindow();
  EXPECT_TRUE(env.hand.Current().second);

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
  env.probe = ProbeGameProcess(table);
  EXPECT_TRUE(env.probe.known);
  EXPECT_FALSE(env.probe.running);
  env.router->ReapStaleMulliganWindow();
  EXPECT_FALSE(env.hand.Current().second);
  EXPECT_EQ(env.Clears(), 1);
  EXPECT_TRUE(
      logs.Contains("[daemon] mulligan window closed: MTGA is not running (quivermoss#6464)"));
}

}  // namespace
}  // namespace qm::daemon::testing
