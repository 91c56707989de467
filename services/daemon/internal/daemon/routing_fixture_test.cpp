// Replays the shared real 2020 session through the service's entry handler,
// as the replay does, into a local fake cloud API: the events received by
// kind match a count made once from the log, and nothing arrives twice.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/daemon/ingest_recorder_test.h"
#include "services/daemon/internal/daemon/service.h"
#include "services/daemon/internal/daemon/test_peer.h"
#include "services/daemon/internal/daemonstate/daemonstate.h"

namespace qm::daemon::testing {
namespace {

// A service on a fake clock whose events go to cloud_url.
struct QuietService {
  explicit QuietService(const std::string& cloud_url) {
    settings.cloud_api_url = cloud_url;
    settings.api_key = "key-1";
    settings.account_id = "acct";
    settings.state_file_path = (dir / "daemon-state.json").string();
    cfg = std::make_unique<config::Config>(settings);
    Options options;
    options.clock = &clock;
    options.crash = {[](const base::Error&) {}, [](platform::sentry::Event) {}};
    options.local_api_port = 0;
    options.temp_dir = (dir / "tmp").string();
    service = New(*cfg, options);
  }
  ServiceTestPeer Peer() { return ServiceTestPeer{*service}; }

  testutil::TempDir dir;
  base::FakeClock clock;
  config::Settings settings;
  std::unique_ptr<config::Config> cfg;
  std::unique_ptr<Service> service;
};

// Hands every line of the log to the service's entry handler, as the
// replay does; the number of entries. With the daemon's line rules, a line
// is decoded as the daemon's readers decode it: unread lines skipped,
// unread members left out.
int Replay(const std::filesystem::path& log, ServiceTestPeer& peer, const base::Context& ctx,
           bool daemon_line_rules = false) {
  logreader::LineArenaPool arenas;
  const std::string data = testutil::ReadFile(log);
  std::string_view rest = data;
  int entries = 0;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    logreader::LogEntry entry =
        daemon_line_rules ? logreader::EntryFromLine(std::string(line), arenas, &UnkeptGRELine,
                                                     false, &UnreadGREMembers())
                          : logreader::EntryFromLine(line);
    base::Result<void> handled;
    EXPECT_NO_THROW(handled = peer.seams().handle_entry(ctx, entry));
    EXPECT_TRUE(handled) << handled.error().message();
    ++entries;
  }
  return entries;
}

std::map<std::string, int> CountByType(const IngestRecorder& cloud) {
  std::map<std::string, int> got;
  for (const auto& e : cloud.Events()) ++got[e.type];
  return got;
}

// The draft logs: each pack once, every pick (wrapped in a "Payload" text);
// the bot draft's picks start its session, so its completion goes out.
// Every pack and pick names its event: the premier draft's join names it,
// though its client never writes pack 1, pick 1.
TEST(RoutingFixtures, DraftLogReplays) {
  QM_SKIP_WITHOUT_FIXTURES(logs);
  base::LogCapture quiet;
  struct Case {
    std::string file;
    int entries;
    std::map<std::string, int> want;
    int64_t unresolved;
    std::string course;  // of every pack and pick
  };
  const std::vector<Case> cases = {
      {"draft-2021-12-premier.log",
       168,
       {{"draft.pack", 41}, {"draft.pick", 42}},
       0,
       "PremierDraft_VOW_20211111"},
      {"draft-2022-07-bot.log",
       172,
       {{"draft.completed", 1}, {"draft.pick", 42}},
       0,
       "MWM_HBG_BotDraft_20220712"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    IngestRecorder cloud;
    QuietService s(cloud.URL());
    ServiceTestPeer peer = s.Peer();
    EXPECT_EQ(Replay(logs / c.file, peer, base::Context::Background()), c.entries);
    peer.Batches().FlushNow();
    EXPECT_TRUE(testutil::WaitFor([&] { return CountByType(cloud) == c.want; }));
    EXPECT_EQ(CountByType(cloud), c.want);
    EXPECT_EQ(peer.health().Observability().draft_unresolved, c.unresolved);
    std::set<std::string> packs;       // no pack twice
    std::map<std::string, int> named;  // draft.pack and draft.pick by CourseName
    for (const auto& e : cloud.Events()) {
      EXPECT_TRUE(packs.insert(e.payload.text).second);
      if (e.type == "draft.pack" || e.type == "draft.pick") {
        ++named[std::string(
            base::json::Node(*base::json::Parse(e.payload.text))["CourseName"].Str())];
      }
    }
    EXPECT_EQ(named, (std::map<std::string, int>{
                         {c.course, (c.want.contains("draft.pack") ? c.want.at("draft.pack") : 0) +
                                        c.want.at("draft.pick")}}));
  }
}

TEST(RoutingFixtures, SessionReplayDeliversEachEventOnce) {
  QM_SKIP_WITHOUT_FIXTURES(logs);
  base::LogCapture quiet;  // the log's player names stay out of the output
  IngestRecorder cloud;
  QuietService s(cloud.URL());
  ServiceTestPeer peer = s.Peer();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EXPECT_EQ(Replay(logs / "session-2020-07-match.log", peer, ctx), 8582);

  // Counted once from the log: one sign-in answer, one match result, and
  // the one game of that match (gameNumber 1 only) as its game-end record.
  const std::map<std::string, int> want = {
      {"match.completed", 1}, {"match.game_ended", 1}, {"player.authenticated", 1}};
  auto counts = [&] { return CountByType(cloud); };
  peer.Batches().FlushNow();
  EXPECT_TRUE(testutil::WaitFor([&] { return counts() == want; }));
  EXPECT_EQ(counts(), want);

  std::set<std::string> ids;
  for (const auto& e : cloud.Events()) EXPECT_TRUE(ids.insert(e.event_id).second) << e.type;
  // The game-end record is sent before the match result is queued.
  std::vector<std::string> order;
  for (const auto& e : cloud.Events()) {
    if (e.type != "player.authenticated") order.push_back(e.type);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"match.game_ended", "match.completed"}));
  // The completed room lists no players: the playing room's name the
  // player (signed in as team 1's user), his win and the opponent.
  for (const auto& e : cloud.Events()) {
    if (e.type != "match.completed") continue;
    auto tree = base::json::Parse(e.payload.text);
    ASSERT_TRUE(tree.has_value());
    base::json::Node m(*tree);
    EXPECT_EQ(m["result"].Str(), "win");
    EXPECT_EQ(m["player_team_id"].Int(), 1);
    EXPECT_EQ(m["opponent_name"].Str(), "Sparky");
    EXPECT_EQ(m["player_wins"].Int(), 1);
  }
  cancel();
}

// What the daemon's readers leave undecoded changes no event: every fixture
// log gives the same payloads decoded whole and decoded as the daemon does.
TEST(RoutingFixtures, LinesAndMembersNothingReadsChangeNoEvent) {
  QM_SKIP_WITHOUT_FIXTURES(logs);
  base::LogCapture quiet;
  auto payloads = [&](const std::string& file, size_t events, bool daemon_line_rules) {
    IngestRecorder cloud;
    QuietService s(cloud.URL());
    ServiceTestPeer peer = s.Peer();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Replay(logs / file, peer, ctx, daemon_line_rules);
    peer.Batches().FlushNow();
    EXPECT_TRUE(testutil::WaitFor([&] { return cloud.Events().size() == events; }));
    cancel();  // ends the card lookups the service started
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : cloud.Events()) got.emplace_back(e.type, e.payload.text);
    return got;
  };
  const std::vector<std::pair<std::string, size_t>> cases = {{"session-2020-07-match.log", 3},
                                                             {"draft-2021-12-premier.log", 83}};
  for (const auto& [file, events] : cases) {
    SCOPED_TRACE(file);
    const auto whole = payloads(file, events, false);
    EXPECT_EQ(payloads(file, events, true), whole);
  }
}

// The mastery rewrite and the shell's quit marker share the state file's
// one read-modify-write lock: neither loses the other's field.
TEST(RoutingFixtures, MasteryPersistKeepsTheQuitMarker) {
  QuietService s("http://127.0.0.1:9");
  ServiceTestPeer peer = s.Peer();
  const std::string path = s.settings.state_file_path;
  base::LogCapture quiet;
  std::thread quit([&] {
    for (int i = 0; i < 50; ++i) {
      auto marked = daemonstate::Update(path, [](daemonstate::State& s) {
        s.user_quit = true;
        ++s.auth_attempts;
      });
      ASSERT_TRUE(marked);
    }
  });
  for (int64_t level = 1; level <= 50; ++level) {
    peer.PersistMasterySnapshot(
        {.level = level, .pass_type = "Basic", .max = 45, .current_progress = 0});
  }
  quit.join();
  auto state = daemonstate::Load(path);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->user_quit);
  EXPECT_EQ(state->auth_attempts, 50);
  ASSERT_TRUE(state->last_known_mastery);
  EXPECT_EQ(state->last_known_mastery->level, 50);
}

}  // namespace
}  // namespace qm::daemon::testing
