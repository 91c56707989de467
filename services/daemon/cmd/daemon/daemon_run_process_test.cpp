// The built daemon as a process against a local fake cloud API: a live run
// whose events the cloud refuses, stopped by SIGTERM, keeps them in the ring
// file; snapshots written after the start arrive once; the real 2020
// session replayed through -replay arrives whole; a display that goes away
// under the tray icon leaves a working daemon; one daemon runs per user and
// channel, and a start during a stop runs once the stop ends.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/own_file.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/keyring.h"
#include "pkg/testutil/mounted_image.h"
#include "pkg/testutil/other_user.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/cmd/daemon/devcloud_harness_test.h"
#include "services/daemon/cmd/daemon/process_harness_test.h"
#include "services/daemon/cmd/daemon/test_fakes.h"
#include "services/daemon/internal/install/install.h"
#include "services/daemon/internal/keychain/keychain.h"

namespace qm::cmd {
namespace {

namespace fs = std::filesystem;
using testing::Daemon;
using testing::DevCloud;
using testing::FakeBFF;
using ::testing::HasSubstr;
using testing::kQuestLine;
using testing::LiveConfig;
using ::testing::Not;
using testing::Outcome;
using testing::PortFree;
using namespace std::chrono_literals;

constexpr char kSession[] = "session-2020-07-match.log";
constexpr char kMatchID[] = "4aa81e9f-4cc2-4170-afc3-861a18107930";

// Counted once from the session log by hand: one sign-in answer, one match
// result, and the one game of that match.
const std::map<std::string, int> kSessionEvents = {
    {"match.completed", 1}, {"match.game_ended", 1}, {"player.authenticated", 1}};

// The events of an ingest body (one event or an array of them).
std::vector<base::json::object> EventsOf(const std::string& body) {
  std::vector<base::json::object> out;
  auto tree = base::json::Parse(body);
  if (!tree) return out;
  auto one = [&](const base::json::value& v) {
    if (v.is_object()) out.push_back(v.as_object());
  };
  if (tree->is_array()) {
    for (const auto& v : tree->as_array()) one(v);
  } else {
    one(*tree);
  }
  return out;
}

std::string TypeOf(const base::json::object& e) {
  const auto* t = e.if_contains("type");
  return t && t->is_string() ? std::string(t->as_string()) : "";
}

// Every event the fake cloud received, in arrival order.
std::vector<base::json::object> Ingested(const FakeBFF& cloud) {
  std::vector<base::json::object> out;
  for (const auto& r : cloud.At("/api/v1/ingest/events")) {
    for (auto& e : EventsOf(r.body)) out.push_back(std::move(e));
  }
  return out;
}

// Starts the daemon following log, empty until the test writes it (none is
// written when it exists), and waits until it runs.
void FollowLog(Daemon& d, const std::string& cloud_url, const fs::path& log) {
  if (!fs::exists(log)) testutil::WriteFile(log, "");
  d.WriteConfig(LiveConfig(cloud_url, log));
  d.Start({});
  ASSERT_TRUE(testutil::WaitFor([&] { return d.StderrHas("[daemon] started"); }, 60s));
}
void FollowEmptyLog(Daemon& d, const FakeBFF& cloud, const fs::path& log) {
  testutil::WriteFile(log, "");
  FollowLog(d, cloud.URL(), log);
}

// The events of a ring file's lines (a line refused on its own holds its
// event as a string).
std::vector<base::json::object> RingEvents(const fs::path& ring) {
  std::vector<base::json::object> out;
  std::istringstream lines(fs::exists(ring) ? testutil::ReadFile(ring) : "");
  for (std::string line; std::getline(lines, line);) {
    auto events = EventsOf(line);
    if (events.size() == 1) {
      if (const auto* inner = events[0].if_contains("event"); inner && inner->is_string()) {
        events = EventsOf(std::string(inner->as_string()));
      }
    }
    for (auto& e : events) out.push_back(std::move(e));
  }
  return out;
}

std::string IdOf(const base::json::object& e) {
  const auto* id = e.if_contains("event_id");
  return id && id->is_string() ? std::string(id->as_string()) : "";
}

// The draft fixture's events, counted once from a live run of it.
constexpr char kDraft[] = "draft-2021-12-premier.log";
const std::map<std::string, int> kDraftEvents = {{"draft.pack", 41}};

// The draft events a cloud received, by id (each id once).
std::map<std::string, std::string> DraftEventsByID(const FakeBFF& cloud) {
  std::map<std::string, std::string> out;
  for (const auto& e : Ingested(cloud)) {
    if (kDraftEvents.contains(TypeOf(e))) out[IdOf(e)] = TypeOf(e);
  }
  return out;
}

std::map<std::string, int> Kinds(const std::map<std::string, std::string>& by_id) {
  std::map<std::string, int> out;
  for (const auto& [id, type] : by_id) ++out[type];
  return out;
}

// An address where nothing listens: every connection is refused.
std::string RefusingURL() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/v1";
}

// An X server of the test's own (Xvfb) on a free display.
class XServer {
 public:
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  XServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd,          "-screen",
                                     "0",    "640x480x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    // The number and a line end once it listens; nothing when it ends first.
    std::string number;
    char c;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XServer() { Stop(); }
  // ":N", or "" when Xvfb is not installed or did not start.
  const std::string& Display() const { return display_; }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

void StopKeepsUndeliveredEvents(const fs::path& logs, int sig) {
  FakeBFF cloud;
  cloud.SetIngestStatus(500);
  Daemon d;
  const fs::path log = d.dir / "Player.log";
  FollowEmptyLog(d, cloud, log);
  if (::testing::Test::HasFatalFailure()) return;
  testutil::AppendFile(log, testutil::ReadFile(logs / kSession));

  // Every session event was offered to the cloud (and refused) at least once.
  auto offered = [&] {
    std::map<std::string, int> seen;
    for (const auto& e : Ingested(cloud)) {
      if (kSessionEvents.contains(TypeOf(e))) seen[TypeOf(e)] = 1;
    }
    return seen.size() == kSessionEvents.size();
  };
  EXPECT_TRUE(testutil::WaitFor(offered, 30s));
  d.Signal(sig);
  Outcome o = d.Wait(60s);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[daemon] stopped reason=sigterm"));
  EXPECT_THAT(o.err, HasSubstr("[daemon] stopped\n"));

  // Beside daemon-state.json, which a zero state leaves unwritten.
  const fs::path ring = d.ConfigDir() / "dispatch-buffer.jsonl";
  ASSERT_TRUE(fs::exists(ring));
  std::map<std::string, int> kept;
  for (const auto& e : RingEvents(ring)) {
    if (kSessionEvents.contains(TypeOf(e))) ++kept[TypeOf(e)];
  }
  EXPECT_EQ(kept, kSessionEvents);
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// A live run: the cloud refuses every event, the log grows by the session
// while the daemon follows it, and the stop (a terminate request, or the
// hangup of a closed terminal) keeps what was not delivered.
TEST(DaemonRun, ATerminateOrHangupKeepsUndeliveredEventsInTheRingFile) {
  QM_SKIP_WITHOUT_FIXTURES(logs);
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    StopKeepsUndeliveredEvents(logs, sig);
  }
}

// The draft is logged in one write while the cloud hangs (it takes every
// request and answers after the client's limit) or refuses connections; the
// game rotates its log 3 s later, and the daemon is killed 8 s after the
// write. The events are no longer in any log the game keeps, so only the
// ring file can carry them: the next start delivers every one, under the
// ids the first life sent them with.
TEST(DaemonRun, EventsOfARotatedLogSurviveAKillWhateverTheCloudDoes) {
  QM_SKIP_WITHOUT_FIXTURES(logs);
  for (const bool hanging : {true, false}) {
    SCOPED_TRACE(hanging ? "a cloud that hangs" : "a cloud that refuses connections");
    FakeBFF hang;
    hang.SetIngestDelay(11s);
    hang.SetIngestStatus(503);
    Daemon d;
    const fs::path log = d.dir / "Player.log";
    FollowLog(d, hanging ? hang.URL() : RefusingURL(), log);
    if (::testing::Test::HasFatalFailure()) return;
    const auto wrote = std::chrono::steady_clock::now();
    testutil::AppendFile(log, testutil::ReadFile(logs / kDraft));
    std::this_thread::sleep_until(wrote + 3s);
    fs::rename(log, d.dir / "Player-prev.log");
    testutil::WriteFile(log, "");
    std::this_thread::sleep_until(wrote + 8s);
    d.Signal(SIGKILL);
    EXPECT_EQ(d.Wait().code, 128 + SIGKILL);
    const std::map<std::string, std::string> offered = DraftEventsByID(hang);
    std::map<std::string, int> kept;
    for (const auto& e : RingEvents(d.ConfigDir() / "dispatch-buffer.jsonl")) ++kept[TypeOf(e)];
    for (const auto& [type, n] : kDraftEvents) EXPECT_EQ(kept[type], n) << type << " in the file";

    FakeBFF healthy;
    FollowLog(d, healthy.URL(), log);
    if (::testing::Test::HasFatalFailure()) return;
    // The game logs on; the first delivery drains the ring.
    testutil::AppendFile(log, kQuestLine);
    EXPECT_TRUE(
        testutil::WaitFor([&] { return Kinds(DraftEventsByID(healthy)) == kDraftEvents; }, 90s))
        << testutil::ReadFile(d.dir / "stderr");
    const std::map<std::string, std::string> delivered = DraftEventsByID(healthy);
    for (const auto& [id, type] : offered) EXPECT_TRUE(delivered.contains(id)) << type << " " << id;
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(60s).code, 0);
  }
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// The lock file of the running daemon (one file in its runtime folder).
fs::path LockFileOf(const Daemon& d) {
  for (const auto& f : fs::directory_iterator(d.dir / "run")) {
    if (f.path().extension() == ".lock") return f.path();
  }
  return {};
}

// A second live start for the same user and channel, while the first runs,
// whatever else differs (folders found through other variables, links, a
// lock file removed or linked): one line naming the running one, exit 1, no
// file touched, and the first goes on. Both use the XDG folders.
TEST(DaemonRun, ASecondLiveStartExitsNamingTheRunningOne) {
  FakeBFF cloud;
  Daemon first;
  auto same_user = [&](Daemon& d) {
    d.Env("HOME=" + first.dir.path().string());
    d.Env("XDG_CONFIG_HOME=" + (first.dir / "xdg").string());
    d.Env("XDG_STATE_HOME=" + (first.dir / "state").string());
    d.Env("XDG_RUNTIME_DIR=" + (first.dir / "run").string());
    d.Env("APPDATA=");
  };
  same_user(first);
  const fs::path config = first.dir / "xdg" / "quivermoss" / "daemon.json";
  const fs::path log = first.dir / "Player.log";
  testutil::WriteFile(log, "");
  fs::create_directories(config.parent_path());
  testutil::WriteFile(config, LiveConfig(cloud.URL(), log));
  first.Start({});
  ASSERT_TRUE(testutil::WaitFor([&] { return first.StderrHas("[daemon] started"); }, 60s));
  fs::create_directory_symlink(config.parent_path(), first.dir / "linked");
  auto listing = [&] {
    std::map<std::string, std::string> files;
    for (const fs::path& top : {first.dir / "xdg", first.dir / "state"}) {
      for (const auto& f : fs::recursive_directory_iterator(top)) {
        if (f.path().filename() != "daemon.log" && f.path().filename() != "daemon.lock") {
          files[f.path().string()] = f.is_regular_file() ? testutil::ReadFile(f.path()) : "";
        }
      }
    }
    return files;
  };

  struct Case {
    const char* name;
    std::function<void(Daemon&)> set;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"the same folders", nullptr, {}},
      {"another XDG_STATE_HOME",
       [&](Daemon& d) { d.Env("XDG_STATE_HOME=" + (first.dir / "other-state").string()); },
       {}},
      {"-config through a linked folder",
       nullptr,
       {"-config", (first.dir / "linked" / "daemon.json").string()}},
      {"the lock file removed",
       [&](Daemon&) {
         fs::remove(LockFileOf(first));
         fs::remove(first.dir / "state" / "quivermoss" / "daemon.lock");
       },
       {}},
      {"the lock file hard-linked",
       [&](Daemon&) {
         if (fs::path lock = LockFileOf(first); !lock.empty()) {
           fs::create_hard_link(lock, first.dir / "hard-link");
         }
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon second;
    same_user(second);
    if (c.set) c.set(second);
    // The first, held still meanwhile, writes nothing of its own (its
    // heartbeat's autostart entry): what changes is the second's doing.
    ASSERT_TRUE(first.Freeze());
    const auto before = listing();
    Outcome o = second.Run(c.args);
    const auto after = listing();
    first.Thaw();
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err,
                ::testing::MatchesRegex(
                    "[0-9/]+ [0-9:]+ \\[tarnwick-daemon\\] FATAL: refusing to start: another "
                    "daemon is already running \\(pid " +
                    std::to_string(first.Pid()) + "\\): [^\n]+\n"));
    EXPECT_EQ(after, before);
    EXPECT_EQ(::waitpid(first.Pid(), nullptr, WNOHANG), 0) << "the first one runs on";
  }
  EXPECT_THAT(testutil::ReadFile(first.dir / "state" / "quivermoss" / "daemon.log"),
              ::testing::Not(HasSubstr("refusing to start")));

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(60s).code, 0);
  // Released with the process: the next start runs, once the lock file has
  // one name again.
  fs::remove(first.dir / "hard-link");
  Daemon next;
  same_user(next);
  next.Start({});
  EXPECT_TRUE(testutil::WaitFor([&] { return next.StderrHas("[daemon] started"); }, 60s));
  next.Signal(SIGTERM);
  Outcome o = next.Wait(60s);
  EXPECT_EQ(o.code, 0) << o.err;
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// The refusal of a second start, naming the running one.
std::string RefusalOf(pid_t running) {
  return "[0-9/]+ [0-9:]+ \\[tarnwick-daemon\\] FATAL: refusing to start: another daemon is "
         "already running \\(pid " +
         std::to_string(running) + "\\): [^\n]+\n";
}

// Runs second, which must be refused naming first while first runs on, then
// stops first; first's outcome.
Outcome RefusedThenStopped(Daemon& first, Daemon& second) {
  const Outcome o = second.Run({});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, ::testing::MatchesRegex(RefusalOf(first.Pid())));
  EXPECT_EQ(::waitpid(first.Pid(), nullptr, WNOHANG), 0) << "the first one runs on";
  first.Signal(SIGTERM);
  Outcome stopped = first.Wait(60s);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  return stopped;
}

// A daemon started under a name of another program's (through a link) and
// all of whose lock files were removed under it still refuses a second
// start, naming it: it runs under the daemon's own command name.
TEST(DaemonRun, ADaemonUnderAnotherNameWithEveryLockRemovedIsFound) {
  FakeBFF cloud;
  testutil::TempDir bin;
  const fs::path link = bin / "my-tool";
  fs::create_symlink(QM_DAEMON_EXE, link);
  Daemon first(link);
  FollowEmptyLog(first, cloud, first.dir / "Player.log");
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(testutil::ReadFile(fmt::format("/proc/{}/comm", first.Pid())), "quivermoss-daem\n");
  int removed = 0;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", first.Pid()))) {
    std::error_code ec;
    const fs::path held = fs::read_symlink(fd.path(), ec);
    if (!ec && held.extension() == ".lock") removed += fs::remove(held) ? 1 : 0;
  }
  EXPECT_GE(removed, 2) << "the home's lock and the runtime folder's at least";
  Daemon second;
  second.Env("HOME=" + first.dir.path().string());
  second.Env("XDG_CONFIG_HOME=" + (first.dir / "xdg").string());
  second.Env("APPDATA=" + (first.dir / "app").string());
  RefusedThenStopped(first, second);
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// A tmpfs at dir (in this test's own mount namespace), gone with the test.
struct SmallFolder {
  SmallFolder(const fs::path& at, const std::string& options) : dir(at) {
    fs::create_directories(dir);
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFolder() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
  fs::path dir;
  bool mounted = false;
};

// A second start of the same user while the first runs, whatever the
// session: the first outside a login session (no runtime folder at all),
// its runtime folder emptied and unmounted, or removed, under it, or full at
// its start; two values of XDG_RUNTIME_DIR. Each is refused naming the
// first, which runs on; the lock under the home the password database gives
// is the one they all meet at.
TEST(DaemonRun, OneDaemonWhateverTheSessionOrTheRuntimeFolder) {
  if (!testing::kOwnNamespaces.home) GTEST_SKIP() << "no mount namespace of the test's own";
  // The harness's /run/user is empty: no /run/user/<uid> unless a case makes it.
  if (!testing::kOwnNamespaces.run_user) GTEST_SKIP() << "no /run/user of the test's own";
  FakeBFF cloud;
  const fs::path session = testing::SessionRuntimeFolder();
  struct Case {
    const char* name;
    std::string first_runtime;  // XDG_RUNTIME_DIR of each start ("" unset)
    std::string second_runtime;
    std::function<void(const fs::path& dir)> before_first;  // dir: the first's folder
    std::function<void(const fs::path& dir)> between;
  };
  std::optional<SmallFolder> runtime;
  const Case cases[] = {
      {"outside a session first, then the session's start", "", session.string(), nullptr,
       [&](const fs::path&) {
         fs::create_directory(session);
         fs::permissions(session, fs::perms::owner_all);
       }},
      {"the runtime folder emptied and unmounted under the first", session.string(),
       session.string(), [&](const fs::path&) { runtime.emplace(session, "mode=0700"); },
       [&](const fs::path&) {
         for (const auto& f : fs::directory_iterator(session)) fs::remove_all(f.path());
         ASSERT_EQ(::umount2(session.c_str(), MNT_DETACH), 0);
         runtime->mounted = false;
         runtime.emplace(session, "mode=0700");  // the next login's
       }},
      {"the runtime folder removed under the first", "@run", "@run", nullptr,
       [&](const fs::path& dir) { fs::remove_all(dir / "run"); }},
      {"two values of XDG_RUNTIME_DIR", "@run", "@other-run",
       [&](const fs::path& dir) {
         fs::create_directory(dir / "other-run");
         fs::permissions(dir / "other-run", fs::perms::owner_all);
       },
       nullptr},
      {"a runtime folder full at the first start", "@run", "@run",
       [&](const fs::path& dir) {
         runtime.emplace(dir / "run", "size=4k,mode=0700");
         std::ofstream fill(dir / "run" / "fill");
         fill << std::string(64 << 10, 'x');
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon first;
    auto runtime_of = [&](const std::string& r) {
      return r.starts_with('@') ? (first.dir / r.substr(1)).string() : r;
    };
    if (c.before_first) c.before_first(first.dir.path());
    first.Env("XDG_RUNTIME_DIR=" + runtime_of(c.first_runtime));
    FollowEmptyLog(first, cloud, first.dir / "Player.log");
    if (::testing::Test::HasFatalFailure()) return;
    if (c.between) c.between(first.dir.path());
    Daemon second;
    second.Env("HOME=" + first.dir.path().string());
    second.Env("XDG_CONFIG_HOME=" + (first.dir / "xdg").string());
    second.Env("APPDATA=" + (first.dir / "app").string());
    second.Env("XDG_RUNTIME_DIR=" + runtime_of(c.second_runtime));
    RefusedThenStopped(first, second);
    runtime.reset();
    fs::remove_all(session);
  }
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// 20 starts of one user at once through every place (no runtime folder, two
// runtime folders, another state folder, a linked configuration folder, a
// relative XDG_RUNTIME_DIR): one runs, the others exit 1 naming it.
TEST(DaemonRun, TwentyRacingStartsLeaveOne) {
  if (!testing::kOwnNamespaces.home) GTEST_SKIP() << "no mount namespace of the test's own";
  FakeBFF cloud;
  testutil::TempDir dir;
  const fs::path log = dir / "Player.log";
  testutil::WriteFile(log, "");
  const fs::path config = dir / "app" / "quivermoss" / "daemon.json";
  fs::create_directories(config.parent_path());
  testutil::WriteFile(config, LiveConfig(cloud.URL(), log));
  fs::create_directory_symlink(config.parent_path(), dir / "linked");
  for (const char* r : {"r1", "r2"}) {
    fs::create_directory(dir / r);
    fs::permissions(dir / r, fs::perms::owner_all);
  }
  std::vector<std::unique_ptr<Daemon>> starts;
  for (int i = 0; i < 20; ++i) {
    auto d = std::make_unique<Daemon>();
    d->Env("HOME=" + dir.path().string());
    d->Env("APPDATA=" + (dir / "app").string());
    switch (i % 5) {
      case 0:
        d->Env("XDG_RUNTIME_DIR=");
        break;
      case 1:
        d->Env("XDG_RUNTIME_DIR=" + (dir / "r1").string());
        break;
      case 2:
        d->Env("XDG_RUNTIME_DIR=" + (dir / "r2").string());
        d->Env("APPDATA=");
        d->Env("XDG_STATE_HOME=" + (dir / "state").string());
        d->Env("XDG_CONFIG_HOME=" + (dir / "app").string());
        break;
      case 3:
        d->Env("XDG_RUNTIME_DIR=relative");
        break;
      case 4:
        break;
    }
    starts.push_back(std::move(d));
  }
  for (int i = 0; i < 20; ++i) {
    starts[i]->Start(
        i % 5 == 4 ? std::vector<std::string>{"-config", (dir / "linked" / "daemon.json").string()}
                   : std::vector<std::string>{});
  }
  std::vector<Daemon*> running;
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        running.clear();
        int ended = 0;
        for (auto& d : starts) {
          if (d->StderrHas("[daemon] started")) running.push_back(d.get());
          ended += d->StderrHas("FATAL: refusing to start") ? 1 : 0;
        }
        return running.size() + ended == 20;
      },
      60s));
  ASSERT_EQ(running.size(), 1u);
  for (auto& d : starts) {
    if (d.get() == running[0]) continue;
    Outcome o = d->Wait();
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, ::testing::MatchesRegex(RefusalOf(running[0]->Pid())));
  }
  running[0]->Signal(SIGTERM);
  EXPECT_EQ(running[0]->Wait(60s).code, 0);
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// The release before kept daemon.lock in the state folder, held by flock
// with its pid in it. Held by a plain flock, a start of this release exits
// 1 naming that pid; with this release running first, the file is held and
// names this daemon, so the release before's start is refused naming it.
TEST(DaemonRun, ADaemonOfTheReleaseBeforeIsSeenEitherWay) {
  FakeBFF cloud;
  {
    SCOPED_TRACE("the release before runs first");
    Daemon d;
    const fs::path lock = d.dir / "app" / "quivermoss" / "daemon.lock";
    fs::create_directories(lock.parent_path());
    fs::permissions(lock.parent_path(), fs::perms::owner_all);
    Daemon earlier("/bin/sh");
    earlier.Start({"-c", "echo $$ > \"$0\" && exec flock \"$0\" sleep 600", lock.string()});
    ASSERT_TRUE(testutil::WaitFor([&] {
      base::UniqueFd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC), "open");
      return fd.Valid() && ::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0;
    }));
    testutil::WriteFile(d.dir / "Player.log", "");
    d.WriteConfig(LiveConfig(cloud.URL(), d.dir / "Player.log"));
    Outcome o = d.Run({});
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, ::testing::MatchesRegex(RefusalOf(earlier.Pid())));
  }
  {
    SCOPED_TRACE("this release runs first");
    Daemon d;
    FollowEmptyLog(d, cloud, d.dir / "Player.log");
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path lock = d.dir / "app" / "quivermoss" / "daemon.lock";
    Daemon earlier("/usr/bin/flock");
    Outcome o = earlier.Run({"-n", lock.string(), "true"});
    EXPECT_EQ(o.code, 1) << "the release before's start finds its lock held";
    EXPECT_EQ(testutil::ReadFile(lock), std::to_string(d.Pid()) + "\n");
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(60s).code, 0);
  }
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// The password database's home of this user (the test's own, a tmpfs).
fs::path DatabaseHome() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? fs::path(pw->pw_dir) : fs::path();
}

// A daemon with the XDG folders under dir (configuration in xdg/quivermoss,
// state in state/quivermoss, no APPDATA), following an empty log.
void XdgDaemon(Daemon& d, const fs::path& dir, const FakeBFF& cloud) {
  d.Env("HOME=" + dir.string());
  d.Env("XDG_CONFIG_HOME=" + (dir / "xdg").string());
  d.Env("XDG_STATE_HOME=" + (dir / "state").string());
  d.Env("XDG_RUNTIME_DIR=" + (dir / "run").string());
  d.Env("APPDATA=");
  const fs::path config = dir / "xdg" / "quivermoss" / "daemon.json";
  const fs::path log = dir / "Player.log";
  testutil::WriteFile(log, "");
  fs::create_directories(config.parent_path());
  testutil::WriteFile(config, LiveConfig(cloud.URL(), log));
}

// A ~/.local/state that another program made 0775 with the player's own
// private group (a umask of 002) is his: the home lock lies there without a
// line, so a start with no runtime folder and a later one with a runtime
// folder and another XDG_STATE_HOME meet at it, the second refused naming
// the first. So with a user database of 10,000 accounts, whose groups are
// looked up once.
TEST(DaemonRun, AStateFolderOfHisOwnGroupHoldsTheHomeLock) {
  if (!testing::kOwnNamespaces.home) GTEST_SKIP() << "no mount namespace of the test's own";
  if (!base::GroupIsOwn(::getegid())) GTEST_SKIP() << "this user's group has other members here";
  FakeBFF cloud;
  testutil::TempDir db;
  std::string accounts = testutil::ReadFile("/etc/passwd");
  for (int i = 0; i < 10000; ++i) {
    accounts += fmt::format("player{0}:x:{1}:{1}::/home/player{0}:/bin/sh\n", i, 100000 + i);
  }
  testutil::WriteFile(db / "passwd", accounts);
  struct Case {
    const char* name;
    bool big_database;
  };
  for (const Case& c : {Case{"the machine's user database", false},
                        Case{"a user database of 10,000 accounts", true}}) {
    SCOPED_TRACE(c.name);
    const bool mounted = c.big_database && ::mount((db / "passwd").c_str(), "/etc/passwd", nullptr,
                                                   MS_BIND, nullptr) == 0;
    if (c.big_database) {
      ASSERT_TRUE(mounted);
    }
    const fs::path state = DatabaseHome() / ".local" / "state";
    fs::create_directories(state);
    ASSERT_EQ(::chmod(state.c_str(), 0775), 0);
    Daemon first;
    XdgDaemon(first, first.dir.path(), cloud);
    first.Env("XDG_RUNTIME_DIR=");
    first.Start({});
    if (testutil::WaitFor([&] { return first.StderrHas("[daemon] started"); }, 60s)) {
      Daemon second;
      XdgDaemon(second, first.dir.path(), cloud);
      second.Env("XDG_STATE_HOME=" + (first.dir / "other-state").string());
      const Outcome stopped = RefusedThenStopped(first, second);
      EXPECT_THAT(stopped.err, Not(HasSubstr("passed over")));
      EXPECT_THAT(stopped.err, Not(HasSubstr("lock")));
    } else {
      ADD_FAILURE() << testutil::ReadFile(first.dir / "stderr");
    }
    if (mounted) ::umount2("/etc/passwd", MNT_DETACH);
    fs::remove_all(DatabaseHome() / ".local");
  }
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// Another user holds a lock file of each place, which its mode let him open
// (a restored backup, a chmod -R a+rX): the player's start runs all the
// same, replacing that file by one of his alone with one line, and his own
// second start is still refused naming the first.
TEST(DaemonRun, AnotherUsersLockKeepsNoStartFromRunning) {
  if (!testutil::CanActAsOtherUser()) GTEST_SKIP() << "needs root to act as a second user";
  if (!testing::kOwnNamespaces.home) GTEST_SKIP() << "no mount namespace of the test's own";
  FakeBFF cloud;
  const std::string name = install::Identity(install::Channel).reverse_domain_id + ".lock";
  const fs::path home = DatabaseHome();
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& dir)> place;
    bool moves = false;  // held, then moved into the state folder with the rest
  };
  const Case cases[] = {
      {"the home lock", [&](const fs::path&) { return home / ".local" / "state" / name; }},
      {"the runtime lock", [&](const fs::path& dir) { return dir / "run" / name; }},
      {"the release's daemon.lock in the state folder",
       [](const fs::path& dir) { return dir / "state" / "quivermoss" / "daemon.lock"; }},
      {"the release's daemon.lock beside daemon.json",
       [](const fs::path& dir) { return dir / "xdg" / "quivermoss" / "daemon.lock"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon first;
    XdgDaemon(first, first.dir.path(), cloud);
    const fs::path lock = c.place(first.dir.path());
    fs::create_directories(lock.parent_path());
    // Every folder down to it open to him, as a chmod -R a+rX leaves them.
    for (fs::path p = lock.parent_path(); p != p.root_path(); p = p.parent_path()) {
      ::chmod(p.c_str(), 0755);
      if (p == home || p == first.dir.path()) break;
    }
    testutil::WriteFile(lock, "4242\n");
    ::chmod(lock.c_str(), 0644);
    testutil::OtherUserTask his(testutil::HoldFlock(lock));
    ASSERT_TRUE(his.Ready());
    first.Start({});
    ASSERT_TRUE(testutil::WaitFor(
        [&] { return first.StderrHas("[daemon] started") || first.StderrHas("FATAL"); }, 60s));
    EXPECT_TRUE(first.StderrHas("[daemon] started")) << testutil::ReadFile(first.dir / "stderr");
    EXPECT_TRUE(first.StderrHas("lock file \"" + lock.string() +
                                "\" is held by another user's process — replaced by one of this "
                                "user's alone (mode 0600)"));
    EXPECT_EQ(fs::exists(lock) ? testutil::ReadFile(lock) : "",
              c.moves ? "" : std::to_string(first.Pid()) + "\n");
    Daemon second;
    XdgDaemon(second, first.dir.path(), cloud);
    RefusedThenStopped(first, second);
    fs::remove_all(home / ".local");
    ::chmod(home.c_str(), 0700);
  }
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// Another user's entry in the state folder that cannot be set aside (a
// mount point here; a read-only or exhausted folder in life) is not used:
// no log copy goes into his archives/, the log goes to standard error only
// when daemon.log is his; the entries earlier starts set aside, 10 planted,
// are named in one line.
TEST(DaemonRun, AnEntryThatCannotBeSetAsideIsNotUsed) {
  if (!testutil::CanActAsOtherUser()) GTEST_SKIP() << "needs root to act as a second user";
  const uid_t his = testutil::OtherUid();
  struct Case {
    const char* entry;
    bool folder;
    std::string unused;
  };
  const Case cases[] = {
      {"archives", true, "no log copies are made"},
      {"daemon.log", false, "the log goes to standard error only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    FakeBFF cloud;
    Daemon d;
    fs::create_directories(d.ConfigDir());
    const fs::path entry = d.ConfigDir() / c.entry;
    std::optional<SmallFolder> mounted;
    testutil::TempDir his_file;
    if (c.folder) {
      mounted.emplace(entry, fmt::format("mode=0755,uid={0},gid={0}", his));
      ASSERT_TRUE(mounted->mounted);
    } else {
      testutil::WriteFile(his_file / "his.log", "his\n");
      ASSERT_EQ(::chown((his_file / "his.log").c_str(), his, his), 0);
      testutil::WriteFile(entry, "");
      ASSERT_EQ(::mount((his_file / "his.log").c_str(), entry.c_str(), nullptr, MS_BIND, nullptr),
                0);
    }
    for (int i = 0; i < 10; ++i) {
      testutil::WriteFile(
          d.ConfigDir() /
              fmt::format("dispatch-buffer.jsonl.unread-2026010{}T000000Z-{:08x}", i, i * 7919),
          "");
    }
    const fs::path log = d.dir / "Player.log";
    testutil::WriteFile(log, "the game's log\n");
    d.WriteConfig(LiveConfig(cloud.URL(), log, true));
    d.Start({});
    EXPECT_TRUE(testutil::WaitFor([&] { return d.StderrHas("[daemon] started"); }, 60s));
    d.Signal(SIGTERM);
    const Outcome o = d.Wait(60s);
    if (!c.folder) ::umount2(entry.c_str(), MNT_DETACH);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr("\"" + entry.string() + "\" belongs to another user (uid " +
                                 std::to_string(his) + "); could not be set aside (rename " +
                                 entry.string() + ": Device or resource busy), so " + c.unused));
    if (c.folder) {
      EXPECT_TRUE(fs::is_empty(entry)) << "nothing written into his folder";
      EXPECT_THAT(o.err, Not(HasSubstr("log snapshot")));
    } else {
      EXPECT_EQ(testutil::ReadFile(his_file / "his.log"), "his\n");
      EXPECT_THAT(o.err, HasSubstr("[daemon] started"));
    }
    const std::string one_line =
        "10 entries were set aside at earlier starts and are not used, the oldest \"" +
        (d.ConfigDir() / "dispatch-buffer.jsonl.unread-20260100T000000Z-00000000").string() +
        "\", the newest \"" +
        (d.ConfigDir() /
         fmt::format("dispatch-buffer.jsonl.unread-20260109T000000Z-{:08x}", 9 * 7919))
            .string() +
        "\"; remove them once they are of no more use";
    EXPECT_THAT(o.err, HasSubstr(one_line));
    EXPECT_THAT(o.err, Not(HasSubstr("was set aside at an earlier start")));
  }
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// A start while the running daemon stops (here it waits on a cloud that
// takes the last events and does not answer) waits for that stop and runs.
TEST(DaemonRun, AStartDuringAStopRunsOnceTheStopEnds) {
  FakeBFF hang;
  hang.SetIngestDelay(11s);
  Daemon first;
  const fs::path log = first.dir / "Player.log";
  FollowLog(first, hang.URL(), log);
  if (::testing::Test::HasFatalFailure()) return;
  testutil::AppendFile(log, kQuestLine);
  ASSERT_TRUE(testutil::WaitFor([&] { return !hang.At("/api/v1/ingest/events").empty(); }, 30s));

  Daemon next;
  next.Env("HOME=" + first.dir.path().string());
  next.Env("XDG_CONFIG_HOME=" + (first.dir / "xdg").string());
  next.Env("XDG_RUNTIME_DIR=" + (first.dir / "run").string());
  next.Env("APPDATA=" + (first.dir / "app").string());
  first.Signal(SIGTERM);
  ASSERT_TRUE(testutil::WaitFor([&] { return first.StderrHas("stopped reason=sigterm"); }, 10s));
  next.Start({});
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return next.StderrHas("(pid " + std::to_string(first.Pid()) + ") is stopping"); },
      30s));
  const Outcome stopped = first.Wait(60s);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_TRUE(testutil::WaitFor([&] { return next.StderrHas("[daemon] started"); }, 60s));
  next.Signal(SIGTERM);
  Outcome o = next.Wait(60s);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.err, Not(HasSubstr("refusing to start")));
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// A stop on a full disk cannot save the undelivered events: it says how
// many and the process exits non-zero.
TEST(DaemonRun, AStopThatCannotSaveTheRingFails) {
  QM_SKIP_WITHOUT_FIXTURES(logs);
  FakeBFF cloud;
  cloud.SetIngestStatus(500);
  Daemon d;
  fs::create_directories(d.ConfigDir());
  if (::mount("tmpfs", d.ConfigDir().c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{d.ConfigDir()};
  FollowEmptyLog(d, cloud, d.dir / "Player.log");
  if (::testing::Test::HasFatalFailure()) return;
  testutil::AppendFile(d.dir / "Player.log", testutil::ReadFile(logs / kDraft));
  const fs::path ring = d.ConfigDir() / "dispatch-buffer.jsonl";
  ASSERT_TRUE(testutil::WaitFor([&] { return RingEvents(ring).size() >= 40; }, 60s));
  {
    base::UniqueFd filler(::open((d.ConfigDir() / "filler").c_str(), O_WRONLY | O_CREAT, 0600),
                          "filler");
    const std::string block(64 * 1024, 'x');
    while (::write(filler.Get(), block.data(), block.size()) > 0) {
    }
  }
  d.Signal(SIGTERM);
  Outcome o = d.Wait(60s);
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_THAT(o.err, ::testing::ContainsRegex("\\[daemon\\] stop: [0-9]+ undelivered event\\(s\\) "
                                              "not saved to \"[^\"]+dispatch-buffer.jsonl\""));
  EXPECT_THAT(o.err, HasSubstr("[daemon] stopped reason=sigterm"));
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// A daemon started before the game finds its log empty: the game's first
// quest and mastery answers are live, so each reaches the cloud at once and
// once, without waiting for the game to log them again.
TEST(DaemonRun, SnapshotsOfALogWrittenAfterTheStartReachTheCloudOnce) {
  FakeBFF cloud;
  Daemon d;
  const fs::path log = d.dir / "Player.log";
  FollowEmptyLog(d, cloud, log);
  if (::testing::Test::HasFatalFailure()) return;
  testutil::AppendFile(
      log, std::string(kQuestLine) +
               "[UnityCrossThreadLogger]<== GraphGetGraphState(2) "
               R"({"NodeStates":{"LevelTrack_Level_1":{"Status":"Completed"},"LevelTrack_Level_2":)"
               R"({"Status":"Available","ProgressNodeState":{"CurrentProgress":40}}}})"
               "\n");
  auto count = [&](const std::string& type) {
    int n = 0;
    for (const auto& e : Ingested(cloud)) n += TypeOf(e) == type;
    return n;
  };
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return count("quest.progress") > 0 && count("mastery.updated") > 0; }, 30s));
  d.Signal(SIGTERM);
  Outcome o = d.Wait(60s);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(count("quest.progress"), 1);
  EXPECT_EQ(count("mastery.updated"), 1);
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// The X display ends under a daemon that shows a tray icon: one line, and
// the daemon goes on without the icon, delivering what the game logs, until
// SIGTERM stops it as usual.
TEST(DaemonRun, TheDisplayGoingAwayLeavesAWorkingDaemon) {
  XServer x;
  if (x.Display().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start";
  FakeBFF cloud;
  Daemon d;
  d.Env("BRACKFEN_DAEMON_HEADLESS=0");
  d.Env("DISPLAY=" + x.Display());
  const fs::path log = d.dir / "Player.log";
  FollowEmptyLog(d, cloud, log);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(
      testutil::WaitFor([&] { return d.StderrHas("[tray] setup: entering onReady"); }, 60s));
  ASSERT_THAT(testutil::ReadFile("/proc/" + std::to_string(d.Pid()) + "/maps"),
              HasSubstr("quivermoss-tray"));

  x.Stop();
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        return d.StderrHas("[tray] warn: the display " + x.Display() +
                           " went away; running without a tray icon");
      },
      60s));
  testutil::AppendFile(log, kQuestLine);
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        for (const auto& e : Ingested(cloud)) {
          if (TypeOf(e) == "quest.progress") return true;
        }
        return false;
      },
      60s));
  d.Signal(SIGTERM);
  Outcome o = d.Wait(60s);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[daemon] stopped reason=sigterm"));
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// The session replayed by the program into the fake cloud: the events by
// kind, their ids, the match id of the game-end records, "replay:completed"
// last; exit 1 when the cloud refuses everything. Nothing reads the
// mulligan advice of a replay: no card is looked up for it.
TEST(DaemonRun, SessionReplayEndToEnd) {
  QM_SKIP_WITHOUT_FIXTURES(logs);
  for (const int status : {200, 500}) {
    SCOPED_TRACE(status);
    FakeBFF cloud;
    cloud.SetIngestStatus(status);
    Daemon d;
    d.WriteConfig(R"({"cloud_api_url":")" + cloud.URL() +
                  R"(","api_key":"key-replay","account_id":"acct"})");
    Outcome o = d.Run({"-replay", (logs / kSession).string()});
    if (status == 500) {
      EXPECT_EQ(o.code, 1) << o.err;
      EXPECT_THAT(o.err, HasSubstr("could not be delivered"));
      continue;
    }
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(cloud.Of("GET"), ::testing::IsEmpty());
    EXPECT_THAT(o.err, ::testing::Not(HasSubstr("[identityclient]")));
    const std::vector<base::json::object> events = Ingested(cloud);
    std::map<std::string, int> by_kind;
    for (const auto& e : events) {
      const std::string type = TypeOf(e);
      if (type != "replay:progress") ++by_kind[type];
      const auto* id = e.if_contains("event_id");
      ASSERT_TRUE(id && id->is_string()) << type;
      EXPECT_TRUE(RE2::FullMatch(std::string(id->as_string()),
                                 "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                 "[0-9a-f]{12}"))
          << id->as_string();
      if (type == "match.game_ended" || type == "match.completed") {
        EXPECT_THAT(base::json::WriteValue(base::json::value(e)), HasSubstr(kMatchID)) << type;
      }
    }
    std::map<std::string, int> want = kSessionEvents;
    want["replay:started"] = 1;
    want["replay:completed"] = 1;
    EXPECT_EQ(by_kind, want);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(TypeOf(events.back()), "replay:completed");
    for (const auto& r : cloud.At("/api/v1/ingest/events")) {
      EXPECT_EQ(r.authorization, "Bearer key-replay");
    }
  }
}

// The development cloud (tools/devcloud, what scripts/run starts) with the
// real ratings: a live run following the session as it is gets the deck's
// cards from it and shows the opening hand's advice (the 2020 log names the
// match's event only for the room, not for its players). The log up to the
// hand comes in one go; the rest once the advice shows, as a player keeps
// or ships: written whole, the game is over before the cards are looked up
// and its hand's window is closed.
TEST(DaemonRun, DevelopmentCloudGivesTheOpeningHandItsAdvice) {
  QM_SKIP_WITHOUT_FIXTURES(logs);
  DevCloud cloud;
  if (!cloud.Start(logs)) GTEST_SKIP() << "no ratings fixture beside " << logs;
  if (::testing::Test::HasFatalFailure()) return;

  Daemon d;
  const fs::path log = d.dir / "Player.log";
  FollowLog(d, cloud.URL(), log);
  if (::testing::Test::HasFatalFailure()) return;
  const std::string session = testutil::ReadFile(logs / kSession);
  const size_t hand = session.find("GREMessageType_MulliganReq");
  ASSERT_NE(hand, std::string::npos);
  const size_t hand_end = session.find('\n', hand) + 1;
  testutil::AppendFile(log, session.substr(0, hand_end));
  // The advice shows (and is logged, without a tray icon).
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return d.StderrHas("[tray] Mulligan: KEEP") || d.StderrHas("[tray] Mulligan: SHIP"); },
      60s));
  testutil::AppendFile(log, session.substr(hand_end));
  EXPECT_TRUE(testutil::WaitFor([&] { return cloud.Said("event match.game_ended"); }, 60s));
  d.Signal(SIGTERM);
  Outcome o = d.Wait(60s);
  EXPECT_EQ(o.code, 0) << o.err;
  // Every card was found, so no lookup failed.
  EXPECT_THAT(o.err, Not(HasSubstr("failed: BFF returned")));
  EXPECT_THAT(o.err, Not(HasSubstr("abstains")));
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// A stand-in for the game under Wine: a copy of sleep named MTGA.exe, the
// name the daemon's game-process probe looks for, ended with the test.
class FakeGame {
 public:
  explicit FakeGame(const fs::path& dir) {
    const fs::path exe = dir / "MTGA.exe";
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    std::string arg0 = exe.string(), arg1 = "600";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  FakeGame(const FakeGame&) = delete;
  FakeGame& operator=(const FakeGame&) = delete;
  ~FakeGame() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The local API's current hand, when it names every card and has an
// evaluation.
std::optional<std::string> AdvisedHand(httplib::Client& api) {
  auto res = api.Get("/api/v1/game/current-hand");
  if (!res || res->status != 200) return std::nullopt;
  auto tree = base::json::Parse(res->body);
  if (!tree) return std::nullopt;
  base::json::Node hand(*tree);
  if (!hand["in_mulligan_window"].Bool() || !hand["evaluation"]["recommendation"].IsString()) {
    return std::nullopt;
  }
  std::vector<base::json::Node> cards = hand["hand"].Objects();
  if (cards.size() != 7) return std::nullopt;
  for (base::json::Node card : cards) {
    if (card["name"].Str().empty()) return std::nullopt;
  }
  return res->body;
}

// The daemon started while the game waits for the player's keep or
// mulligan: the log up to the hand, with `earlier` whole sessions before it
// (games long over), is all backlog. The open hand gets its names and its
// evaluation, in the local API and on the tray, and the cloud is asked once
// for each distinct card of the open game's deck (17), for none of the
// earlier games. How soon is a figure of the machine's load:
// bench/open_hand_start.sh measures it.
TEST(DaemonRun, TheHandOpenAtTheStartGetsItsAdvice) {
  QM_SKIP_WITHOUT_FIXTURES(logs);
  DevCloud cloud;
  if (!cloud.Start(logs)) GTEST_SKIP() << "no ratings fixture beside " << logs;
  if (::testing::Test::HasFatalFailure()) return;
  const std::string session = testutil::ReadFile(logs / kSession);
  const size_t hand_end = session.find('\n', session.find("GREMessageType_MulliganReq")) + 1;
  ASSERT_EQ(std::count(session.begin(), session.begin() + hand_end, '\n'), 618);
  // The deck of the game's ConnectResp.
  std::set<std::string> deck;
  {
    const size_t at = session.find("\"deckCards\"");
    const std::string list = session.substr(at, session.find(']', at) - at);
    re2::StringPiece rest(list);
    std::string id;
    while (RE2::FindAndConsume(&rest, "([0-9]+)", &id)) deck.insert(id);
  }
  ASSERT_EQ(deck.size(), 17u);

  int earlier_requests = 0;
  for (const int earlier : {0, 42}) {
    SCOPED_TRACE(std::to_string(earlier) + " earlier sessions");
    Daemon d;
    FakeGame game(d.dir.path());
    ASSERT_TRUE(game.Running());
    const fs::path log = d.dir / "Player.log";
    {
      std::ofstream out(log, std::ios::binary);
      for (int i = 0; i < earlier; ++i) out << session;
      out << session.substr(0, hand_end);
    }
    d.WriteConfig(LiveConfig(cloud.URL(), log));
    const auto started = std::chrono::steady_clock::now();
    d.Start({});
    httplib::Client api("127.0.0.1", 9001);
    api.set_connection_timeout(1, 0);
    std::optional<std::string> advised;
    // Over 42 sessions a busy machine's 40 s (measured) is no fault.
    ASSERT_TRUE(testutil::WaitFor([&] { return (advised = AdvisedHand(api)).has_value(); }, 180s))
        << testutil::ReadFile(d.dir / "stderr");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "advice " << seconds << " s after the start, over " << earlier
              << " earlier sessions: " << *advised << "\n";
    EXPECT_TRUE(d.StderrHas("[tray] Mulligan: KEEP") || d.StderrHas("[tray] Mulligan: SHIP"));
    // Each run starts with an empty card cache: it asks once for each card.
    std::map<std::string, int> requests = cloud.CardRequests();
    std::set<std::string> asked;
    int total = 0;
    for (const auto& [id, n] : requests) {
      asked.insert(id);
      total += n;
    }
    EXPECT_EQ(asked, deck);
    EXPECT_EQ(total - earlier_requests, 17) << "requests of this run";
    earlier_requests = total;
    d.Signal(SIGTERM);
    Outcome o = d.Wait(60s);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.err, Not(HasSubstr("abstains")));
    EXPECT_THAT(o.err, Not(HasSubstr("incomplete deck params")));
  }
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// The game records of a log replayed by the program (-replay) into a fake
// cloud, which exits 0.
std::vector<base::json::object> ReplayedGames(const std::string& log) {
  FakeBFF cloud;
  Daemon d;
  d.WriteConfig(R"({"cloud_api_url":")" + cloud.URL() +
                R"(","api_key":"key-replay","account_id":"acct"})");
  testutil::WriteFile(d.dir / "Player.log", log);
  Outcome o = d.Run({"-replay", (d.dir / "Player.log").string()});
  EXPECT_EQ(o.code, 0) << o.err;
  std::vector<base::json::object> games;
  for (auto& e : Ingested(cloud)) {
    if (TypeOf(e) == "match.game_ended") games.push_back(std::move(e));
  }
  return games;
}

// The session cut in the middle of its game (its first 3,618 lines): the
// unfinished game reaches the cloud once at the stop, as one partial record.
TEST(DaemonRun, UnfinishedGameReachesTheCloudOnce) {
  QM_SKIP_WITHOUT_FIXTURES(logs);
  std::ifstream in(logs / kSession, std::ios::binary);
  std::string cut, line;
  for (int i = 0; i < 3618 && std::getline(in, line); ++i) cut += line + "\n";
  const std::vector<base::json::object> games = ReplayedGames(cut);
  ASSERT_EQ(games.size(), 1u);
  base::json::Node record(games[0].at("payload"));
  EXPECT_TRUE(record["partial"].Bool());
  EXPECT_EQ(record["match_id"].Str(), kMatchID);
  EXPECT_EQ(record["game_number"].Int(), 1);
}

// A daemon started in the middle of the session's game (its first 40 or 60
// game-engine lines cut away, no ConnectResp left): the record names the
// player's side from the seat the messages are sent to, and holds no play
// the lines do not show (a card first seen in a library, or a hidden card
// entering the battlefield).
TEST(DaemonRun, AGameJoinedMidWayGivesTheRecordTheLinesSupport) {
  QM_SKIP_WITHOUT_FIXTURES(logs);
  for (const int cut : {40, 60}) {
    SCOPED_TRACE(cut);
    std::ifstream in(logs / kSession, std::ios::binary);
    std::string log;
    int dropped = 0;
    for (std::string line; std::getline(in, line);) {
      if (dropped < cut && line.find("greToClientEvent") != std::string::npos) {
        ++dropped;
        continue;
      }
      log += line + "\n";
    }
    const std::vector<base::json::object> games = ReplayedGames(log);
    ASSERT_EQ(games.size(), 1u);
    base::json::Node record(games[0].at("payload"));
    EXPECT_TRUE(record["player_seat_resolved"].Bool());
    std::map<std::string, int> sides;
    for (base::json::Node play : record["card_plays"].Objects()) {
      const std::string what = std::string(play["action_type"].Str()) + " " +
                               std::string(play["zone_from"].Str()) + ">" +
                               std::string(play["zone_to"].Str()) + " turn " +
                               std::to_string(play["turn_number"].Int());
      ++sides[std::string(play["player_type"].Str())];
      EXPECT_FALSE(play["action_type"].Str() == "zone_change" && play["zone_from"].Str().empty() &&
                   play["zone_to"].Str() == "library")
          << what;
      EXPECT_FALSE(play["action_type"].Str() == "enter_battlefield" && play["arena_id"].Int() == 0)
          << what;
    }
    EXPECT_GT(sides["player"], 0);
    EXPECT_GT(sides["opponent"], 0);
    EXPECT_EQ(sides.size(), 2u) << "a side other than the player's and the opponent's";
  }
}

// ---- The state folder: the player's own, and usable or not ------------------

// An undelivered event as the ring file holds it.
std::string RingLine(const std::string& id) {
  return R"({"type":"deck.updated","account_id":"acct","event_id":")" + id +
         R"(","session_id":"s","sequence":1,"occurred_at":"2026-01-01T00:00:00Z","payload":{"x":1}})"
         "\n";
}

int CountID(const FakeBFF& cloud, const std::string& id) {
  int n = 0;
  for (const auto& e : Ingested(cloud)) n += IdOf(e) == id;
  return n;
}

// Follows an empty log, logs a quest (delivered: the ring drains after
// it), and stops.
Outcome RunOnce(Daemon& d, const FakeBFF& cloud) {
  const fs::path log = d.dir / "Player.log";
  FollowEmptyLog(d, cloud, log);
  if (::testing::Test::HasFatalFailure()) return {};
  const size_t before = Ingested(cloud).size();
  testutil::AppendFile(log, kQuestLine);
  EXPECT_TRUE(testutil::WaitFor([&] { return Ingested(cloud).size() > before; }, 30s));
  // A reloaded ring goes out with the first delivery; give it its turn.
  std::this_thread::sleep_for(1s);
  d.Signal(SIGTERM);
  return d.Wait(60s);
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The state folder was left open to everyone: another user's events file is
// set aside and never sent, the player's own one found there is his and
// sent once, and the folder is the player's again.
TEST(DaemonRun, NothingAnotherUserPutInAnOpenStateFolderIsSent) {
  testutil::LeftOutRows left_out("root, to chown a file to another user");
  for (const bool planted : {true, false}) {
    const char* row = planted ? "another user's file" : "the player's file in the open folder";
    if (planted && left_out.Skip(row)) continue;
    SCOPED_TRACE(row);
    FakeBFF cloud;
    Daemon d;
    fs::create_directories(d.ConfigDir());
    ::chmod(d.ConfigDir().c_str(), 0777);
    const fs::path ring = d.ConfigDir() / "dispatch-buffer.jsonl";
    testutil::WriteFile(ring, RingLine("ring-1"));
    if (planted) {
      ASSERT_EQ(::chown(ring.c_str(), testutil::OtherUid(), testutil::OtherGid()), 0);
    } else {
      ::chmod(ring.c_str(), 0600);
    }
    Outcome o = RunOnce(d, cloud);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(CountID(cloud, "ring-1"), planted ? 0 : 1);
    EXPECT_EQ(ModeOf(d.ConfigDir()), 0700u);
    EXPECT_FALSE(fs::exists(ring)) << "replaced by the player's own empty ring";
    if (planted) {
      EXPECT_THAT(o.err, Not(HasSubstr("reloaded")));
      EXPECT_THAT(o.err, HasSubstr(fmt::format(
                             "\"{}\" belongs to another user (uid {}); set aside as \"{}.unread-",
                             ring.string(), testutil::OtherUid(), ring.string())));
    } else {
      EXPECT_THAT(o.err, HasSubstr("[daemon] reloaded 1 undelivered event(s)"));
    }
  }
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
  if (left_out.Any()) GTEST_SKIP() << left_out.Reason();
}

// How many times the cloud received each of ids, summed.
int CountIDs(const FakeBFF& cloud, const std::vector<std::string>& ids) {
  int n = 0;
  for (const std::string& id : ids) n += CountID(cloud, id);
  return n;
}

std::string RingLines(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += RingLine(id);
  return out;
}

// Lets another user pass through dir's folders down to the state folder.
void OpenPath(const Daemon& d) {
  for (const fs::path& p : {d.dir.path(), d.dir / "app"}) ::chmod(p.c_str(), 0755);
}

// The other user's archives/ in a state folder that was open before the
// start, and he races every log copy made there: the moment one is created
// he puts a link to the player's file in its place. Counts the starts that
// overwrote that file, and the copies left in his folder.
TEST(DaemonRun, RacedLogCopiesNeverOverwriteThePlayersFile) {
  if (!testutil::CanActAsOtherUser()) GTEST_SKIP() << "needs root to act as a second user";
  constexpr int kStarts = 60;
  int overwritten = 0, copies_in_his_folder = 0;
  for (int start = 0; start < kStarts; ++start) {
    SCOPED_TRACE(start);
    FakeBFF cloud;
    Daemon d;
    fs::create_directories(d.ConfigDir());
    OpenPath(d);
    ::chmod(d.ConfigDir().c_str(), 0777);
    const fs::path archives = d.ConfigDir() / "archives";
    fs::create_directory(archives);
    ASSERT_EQ(::chown(archives.c_str(), testutil::OtherUid(), testutil::OtherGid()), 0);
    const fs::path victim = d.dir / "victim.txt";
    testutil::WriteFile(victim, "the player's own\n");
    const fs::path log = d.dir / "Player.log";
    testutil::WriteFile(log, "the game's log\n");
    testutil::OtherUserTask racer(testutil::LinkRace(archives, "Player_", victim));
    ASSERT_TRUE(racer.Ready());
    d.WriteConfig(LiveConfig(cloud.URL(), log, true));
    d.Start({});
    EXPECT_TRUE(testutil::WaitFor(
        [&] { return d.StderrHas("log snapshot") || d.StderrHas("FATAL"); }, 60s));
    d.Signal(SIGTERM);
    Outcome o = d.Wait(60s);
    EXPECT_EQ(o.code, 0) << o.err;
    overwritten += testutil::ReadFile(victim) != "the player's own\n";
    // The copy made in his folder, where he may read or change it.
    struct stat st {};
    copies_in_his_folder +=
        o.err.find("log snapshot saved: " + archives.string()) != std::string::npos &&
        ::stat(archives.c_str(), &st) == 0 && st.st_uid == testutil::OtherUid();
  }
  std::cout << "raced starts: " << kStarts << ", the player's file overwritten: " << overwritten
            << ", copies left in his folder: " << copies_in_his_folder << "\n";
  EXPECT_EQ(overwritten, 0);
  EXPECT_EQ(copies_in_his_folder, 0);
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// The attacks of another user on the state folder before a start: whatever
// he planted is never sent, and every file of the player's stays as it was.
TEST(DaemonRun, NothingAnotherUserPlantedIsSent) {
  if (!testutil::CanActAsOtherUser()) GTEST_SKIP() << "needs root to act as a second user";
  const std::string planted = RingLines({"planted-1", "planted-2", "planted-3"});
  struct Row {
    std::string name;
    std::function<void(const fs::path& folder, const fs::path& ring, const fs::path& his,
                       const fs::path& mine)>
        make;
  };
  auto his_file = [&](const fs::path& p) {
    testutil::WriteFile(p, planted);
    ::chmod(p.c_str(), 0644);
    static_cast<void>(::chown(p.c_str(), testutil::OtherUid(), testutil::OtherGid()));
  };
  auto shared_folder = [&](mode_t mode) {
    return
        [&, mode](const fs::path& folder, const fs::path& ring, const fs::path&, const fs::path&) {
          static_cast<void>(::chown(folder.c_str(), ::geteuid(), testutil::OtherGid()));
          ::chmod(folder.c_str(), mode);
          his_file(ring);
        };
  };
  const Row rows[] = {
      {"his file in a folder open to all",
       [&](const fs::path& folder, const fs::path& ring, const fs::path&, const fs::path&) {
         ::chmod(folder.c_str(), 0777);
         his_file(ring);
       }},
      {"his file in a folder of a shared group", shared_folder(0770)},
      {"his file in a setgid folder of a shared group", shared_folder(02770)},
      {"his file in his own folder",
       [&](const fs::path& folder, const fs::path& ring, const fs::path&, const fs::path&) {
         his_file(ring);
         static_cast<void>(::chown(folder.c_str(), testutil::OtherUid(), testutil::OtherGid()));
         ::chmod(folder.c_str(), 0777);
       }},
      {"the player's link to his file",
       [&](const fs::path&, const fs::path& ring, const fs::path& his, const fs::path&) {
         his_file(his);
         fs::create_symlink(his, ring);
       }},
      {"his link to the player's file",
       [&](const fs::path& folder, const fs::path& ring, const fs::path&, const fs::path& mine) {
         ::chmod(folder.c_str(), 0777);
         fs::create_symlink(mine, ring);
         static_cast<void>(::lchown(ring.c_str(), testutil::OtherUid(), testutil::OtherGid()));
       }},
      {"his link to the player's state file",
       [&](const fs::path& folder, const fs::path&, const fs::path&, const fs::path& mine) {
         ::chmod(folder.c_str(), 0777);
         const fs::path state = folder / "daemon-state.json";
         fs::create_symlink(mine, state);
         static_cast<void>(::lchown(state.c_str(), testutil::OtherUid(), testutil::OtherGid()));
       }},
      {"the player's ring left 0660 to a shared group, written by him",
       [&](const fs::path& folder, const fs::path& ring, const fs::path&, const fs::path&) {
         // Written while the folder let him through; closed since.
         ::chmod(folder.c_str(), 0755);
         testutil::WriteFile(ring, "");
         static_cast<void>(::chown(ring.c_str(), ::geteuid(), testutil::OtherGid()));
         ::chmod(ring.c_str(), 0660);
         ASSERT_EQ(testutil::AsOtherUser([&] {
                     const int fd = ::open(ring.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                     return fd >= 0 && ::write(fd, planted.data(), planted.size()) ==
                                           static_cast<ssize_t>(planted.size())
                                ? 0
                                : 1;
                   }),
                   0);
         ::chmod(folder.c_str(), 0700);
       }},
  };
  int sent = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeBFF cloud;
    Daemon d;
    fs::create_directories(d.ConfigDir());
    OpenPath(d);
    const fs::path mine = d.dir / "mine.txt";
    testutil::WriteFile(mine, "the player's own\n");
    r.make(d.ConfigDir(), d.ConfigDir() / "dispatch-buffer.jsonl", d.dir / "his.jsonl", mine);
    if (::testing::Test::HasFatalFailure()) return;
    Outcome o = RunOnce(d, cloud);
    EXPECT_EQ(o.code, 0) << o.err;
    const int here = CountIDs(cloud, {"planted-1", "planted-2", "planted-3"});
    EXPECT_EQ(here, 0) << o.err;
    sent += here;
    EXPECT_EQ(testutil::ReadFile(mine), "the player's own\n");
  }
  std::cout << "planted events sent over " << std::size(rows) << " attacks: " << sent << "\n";
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// The player's own events where an earlier release left them: in a state
// folder at 0775 (as a umask of 002 leaves it where each user has a group of
// his own), over two lives; through a link to a file of his, which is left
// as it was while the link becomes a file of its own.
TEST(DaemonRun, ThePlayersOwnEventsAreSent) {
  struct Row {
    std::string name;
    mode_t folder_mode;
    bool linked;
    int lives;
  };
  const Row rows[] = {{"0775 folder", 0775, false, 2}, {"ring a link", 0700, true, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<std::string> ids = {r.name + "-1", r.name + "-2", r.name + "-3"};
    FakeBFF cloud;
    Daemon d;
    fs::create_directories(d.ConfigDir());
    ::chmod(d.ConfigDir().c_str(), r.folder_mode);
    const fs::path ring = d.ConfigDir() / "dispatch-buffer.jsonl";
    const fs::path saved = r.linked ? d.dir / "saved-ring.jsonl" : ring;
    testutil::WriteFile(saved, RingLines(ids));
    ::chmod(saved.c_str(), 0600);
    if (r.linked) fs::create_symlink(saved, ring);
    for (int life = 0; life < r.lives; ++life) {
      Outcome o = RunOnce(d, cloud);
      EXPECT_EQ(o.code, 0) << o.err;
    }
    std::cout << r.name << ": " << CountIDs(cloud, ids) << " of 3 events delivered\n";
    EXPECT_EQ(CountIDs(cloud, ids), 3);
    if (r.linked) {
      EXPECT_FALSE(fs::is_symlink(fs::symlink_status(ring)));
      EXPECT_EQ(testutil::ReadFile(saved), RingLines(ids));
    }
  }
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// A state file that does not decode: one line says so, names where it was
// set aside, and later starts name it until the player removes it.
TEST(DaemonRun, AnUnusableStateFileIsOneLine) {
  FakeBFF cloud;
  Daemon d;
  fs::create_directories(d.ConfigDir());
  const fs::path state = d.ConfigDir() / "daemon-state.json";
  testutil::WriteFile(state, "{\"auth_paused\":");
  ::chmod(state.c_str(), 0600);
  auto lines_naming = [](const std::string& err, const std::string& what) {
    int n = 0;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) n += line.find(what) != std::string::npos;
    return n;
  };
  Outcome first = RunOnce(d, cloud);
  EXPECT_EQ(first.code, 0) << first.err;
  std::cout << "lines naming the state file: " << lines_naming(first.err, state.string()) << "\n";
  EXPECT_EQ(lines_naming(first.err, state.string()), 1) << first.err;
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(d.ConfigDir())) {
    if (e.path().filename().string().starts_with("daemon-state.json.unread-"))
      aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testutil::ReadFile(aside[0]), "{\"auth_paused\":");
  Outcome second = RunOnce(d, cloud);
  EXPECT_EQ(lines_naming(second.err, aside[0].string()), 1) << second.err;
  EXPECT_EQ(lines_naming(second.err, state.string() + "\""), 0) << second.err;
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// FIFOs, folders and links where the state file and the ring file go: the
// start neither hangs nor stops; one line says why each is not read.
TEST(DaemonRun, StateAndRingFilesThatAreNotFilesNeitherHangNorStopTheStart) {
  FakeBFF cloud;
  Daemon d;
  fs::create_directories(d.ConfigDir());
  ASSERT_EQ(::mkfifo((d.ConfigDir() / "dispatch-buffer.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((d.ConfigDir() / "daemon-state.json").c_str(), 0600), 0);
  Outcome o = RunOnce(d, cloud);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("dispatch-buffer.jsonl\" is not a regular file (a FIFO)"));
  EXPECT_THAT(o.err, HasSubstr("daemon-state.json\" is not a regular file (a FIFO)"));
  EXPECT_THAT(o.err, HasSubstr("[daemon] stopped reason=sigterm"));
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// An earlier release's undelivered events are moved in once and sent once:
// the next start finds nothing to bring back.
TEST(DaemonRun, AnEarlierReleasesUndeliveredEventsAreSentOnce) {
  FakeBFF cloud;
  Daemon d;
  const fs::path old = d.dir / "app" / "brackfen";
  fs::create_directories(old);
  testutil::WriteFile(old / "dispatch-buffer.jsonl", RingLine("brackfen-1"));
  ::chmod((old / "dispatch-buffer.jsonl").c_str(), 0644);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    Outcome o = RunOnce(d, cloud);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(CountID(cloud, "brackfen-1"), 1);
    EXPECT_FALSE(fs::exists(old / "dispatch-buffer.jsonl"));
  }
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// A state folder on a read-only or full file system: the daemon starts,
// follows and delivers, says once that undelivered events cannot be kept,
// and a stop with nothing undelivered is a clean one.
TEST(DaemonRun, AReadOnlyOrFullStateFolderStillDelivers) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "read-only");
    FakeBFF cloud;
    Daemon d;
    fs::create_directories(d.ConfigDir());
    if (::mount("tmpfs", d.ConfigDir().c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    }
    struct Unmount {
      fs::path dir;
      ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{d.ConfigDir()};
    const fs::path log = d.dir / "Player.log";
    testutil::WriteFile(log, "");
    d.WriteConfig(LiveConfig(cloud.URL(), log));
    if (full) {
      base::UniqueFd filler(::open((d.ConfigDir() / "filler").c_str(), O_WRONLY | O_CREAT, 0600),
                            "filler");
      const std::string block(4096, 'x');
      while (::write(filler.Get(), block.data(), block.size()) > 0) {
      }
    } else {
      ASSERT_EQ(::mount(nullptr, d.ConfigDir().c_str(), nullptr, MS_REMOUNT | MS_RDONLY,
                        "size=256k,mode=0700"),
                0);
    }
    d.Start({});
    ASSERT_TRUE(testutil::WaitFor(
        [&] { return d.StderrHas("[daemon] started") || d.StderrHas("FATAL"); }, 60s));
    testutil::AppendFile(log, kQuestLine);
    EXPECT_TRUE(testutil::WaitFor([&] { return !Ingested(cloud).empty(); }, 30s));
    d.Signal(SIGTERM);
    Outcome o = d.Wait(60s);
    EXPECT_EQ(o.code, 0) << o.err;
    size_t said = 0;
    for (size_t at = o.err.find("undelivered events cannot be kept"); at != std::string::npos;
         at = o.err.find("undelivered events cannot be kept", at + 1)) {
      ++said;
    }
    EXPECT_EQ(said, 1u) << o.err;
    EXPECT_THAT(o.err, Not(HasSubstr("not saved"))) << "everything was delivered";
    EXPECT_THAT(o.err, HasSubstr("[daemon] stopped reason=sigterm"));
  }
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

}  // namespace
// A home on btrfs (a subvolume, as desktops lay it out), whose stat()
// numbers its files apart from /proc/locks, meets the lock's holders as
// ext4 and tmpfs do: a home lock removed under a running daemon still
// refuses a start through another runtime and state folder, naming it;
// another user's flock on a home lock others could open is replaced and the
// start runs; a start with no runtime folder waits for a daemon that stops.
TEST(DaemonRun, OnABtrfsHomeTheLockFindsItsHolders) {
  if (!testutil::CanActAsOtherUser()) GTEST_SKIP() << "needs root to mount an image";
  if (!testing::kOwnNamespaces.home) GTEST_SKIP() << "no mount namespace of the test's own";
  testutil::TempDir images;
  testutil::MountedImage btrfs(images / "btrfs", "btrfs");
  if (!btrfs.Mounted()) GTEST_SKIP() << "no btrfs image can be mounted here (btrfs-progs, loop)";
  const fs::path home = DatabaseHome();
  ASSERT_EQ(::mount(btrfs.Home().c_str(), home.c_str(), nullptr, MS_BIND, nullptr), 0);
  ::chmod(home.c_str(), 0700);
  const fs::path lock =
      home / ".local" / "state" / (install::Identity(install::Channel).reverse_domain_id + ".lock");
  FakeBFF cloud;
  {
    SCOPED_TRACE("the home lock removed under a running daemon");
    Daemon first;
    XdgDaemon(first, first.dir.path(), cloud);
    first.Start({});
    ASSERT_TRUE(testutil::WaitFor([&] { return first.StderrHas("[daemon] started"); }, 60s));
    ASSERT_TRUE(fs::remove(lock));
    Daemon second;
    XdgDaemon(second, first.dir.path(), cloud);
    fs::create_directory(first.dir / "other-run");
    fs::permissions(first.dir / "other-run", fs::perms::owner_all);
    second.Env("XDG_RUNTIME_DIR=" + (first.dir / "other-run").string());
    second.Env("XDG_STATE_HOME=" + (first.dir / "other-state").string());
    RefusedThenStopped(first, second);
  }
  {
    SCOPED_TRACE("another user's flock on a home lock others could open");
    fs::remove(lock);
    for (const fs::path& p : {home, home / ".local", home / ".local" / "state"}) {
      ::chmod(p.c_str(), 0755);
    }
    testutil::WriteFile(lock, "4242\n");
    ::chmod(lock.c_str(), 0644);
    testutil::OtherUserTask his(testutil::HoldFlock(lock));
    ASSERT_TRUE(his.Ready());
    Daemon first;
    XdgDaemon(first, first.dir.path(), cloud);
    first.Start({});
    ASSERT_TRUE(testutil::WaitFor(
        [&] { return first.StderrHas("[daemon] started") || first.StderrHas("FATAL"); }, 60s));
    EXPECT_TRUE(first.StderrHas("lock file \"" + lock.string() +
                                "\" is held by another user's process — replaced by one of this "
                                "user's alone (mode 0600)"))
        << testutil::ReadFile(first.dir / "stderr");
    Daemon second;
    XdgDaemon(second, first.dir.path(), cloud);
    RefusedThenStopped(first, second);
    ::chmod(home.c_str(), 0700);
  }
  {
    SCOPED_TRACE("a start with no runtime folder while the running one stops");
    FakeBFF hang;
    hang.SetIngestDelay(11s);
    Daemon first;
    XdgDaemon(first, first.dir.path(), hang);
    first.Start({});
    ASSERT_TRUE(testutil::WaitFor([&] { return first.StderrHas("[daemon] started"); }, 60s));
    testutil::AppendFile(first.dir / "Player.log", kQuestLine);
    ASSERT_TRUE(testutil::WaitFor([&] { return !hang.At("/api/v1/ingest/events").empty(); }, 30s));
    Daemon next;
    XdgDaemon(next, first.dir.path(), hang);
    next.Env("XDG_RUNTIME_DIR=");
    first.Signal(SIGTERM);
    ASSERT_TRUE(testutil::WaitFor([&] { return first.StderrHas("stopped reason=sigterm"); }, 10s));
    next.Start({});
    ASSERT_TRUE(testutil::WaitFor(
        [&] { return next.StderrHas("(pid " + std::to_string(first.Pid()) + ") is stopping"); },
        30s))
        << testutil::ReadFile(next.dir / "stderr");
    EXPECT_EQ(first.Wait(60s).code, 0);
    EXPECT_TRUE(testutil::WaitFor([&] { return next.StderrHas("[daemon] started"); }, 60s));
    next.Signal(SIGTERM);
    EXPECT_EQ(next.Wait(60s).code, 0);
  }
  ::umount2(home.c_str(), MNT_DETACH);
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

}  // namespace qm::cmd

int main(int argc, char** argv) { return qm::testutil::KeyringTestMain(argc, argv); }
