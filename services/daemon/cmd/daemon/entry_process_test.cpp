// The built daemon as a process, with its own APPDATA and HOME and a real
// keyring in a private D-Bus session: the one-shot modes and their order,
// the exit codes, the executable-name refusal, the launch-agent check, the
// first-run stub, the plaintext key's move, the legacy key report, an
// undecodable daemon.json and a console stop: in a replay, at any moment of a
// daemon's start, while a web app action runs and with a diagnostics request
// on a FIFO log in flight; which libraries a process without a tray icon
// maps.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/env.h"
#include "pkg/base/os_error.h"
#include "pkg/base/text.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/keyring.h"
#include "pkg/testutil/other_user.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/cmd/daemon/build_info.h"
#include "services/daemon/cmd/daemon/process_harness_test.h"
#include "services/daemon/cmd/daemon/test_fakes.h"
#include "services/daemon/internal/keychain/keychain.h"
#include "services/daemon/internal/localapi/uninstall.h"

namespace qm::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

using testing::Daemon;
using testing::HealthAuthStatus;
using testing::kQuestLine;
using testing::Outcome;
using testing::PortFree;
using testing::SilentServer;

// The stable channel's local API port.
constexpr int kLocalAPIPort = 9001;

// The whole usage text for d: every flag with its help, and the default
// where one is set.
std::string UsageOf(const Daemon& d) {
  return "Usage of quivermoss-daemon:\n"
         "  -config string\n"
         "    \tpath to JSON config file (default \"" +
         d.ConfigPath().string() +
         "\")\n"
         "  -replay string\n"
         "    \tpath to a Player.log fixture for one-shot corpus replay (ADR-042 Amendment 1, "
         "#640)\n"
         "  -watchdog-check\n"
         "    \trun a one-shot LaunchAgent registration check and exit (ADR-151 D-2); requires "
         "-config to be passed explicitly\n"
         "  -version\n"
         "    \tprint the build-time version and exit\n"
         "  -verify-trust-anchor\n"
         "    \tverify the embedded auto-update signing key was injected at build time (prints "
         "trust-anchor: OK/FAIL, exits 0/1) and exit (qm#5105)\n"
         "  -print-helper-team-id\n"
         "    \tprint the build-time collection-helper Team ID as helper-team-id=<id> and exit "
         "(exits 1 when empty, qm#7286)\n";
}

TEST(DaemonProcess, CommandLineAndOneShotModes) {
  const std::string version(kVersion);
  enum Usage { kNone, kOnStdout, kOnStderr };
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // stdout exactly (unless the usage goes there)
    std::string err;  // a part of stderr
    Usage usage = kNone;
  };
  const std::vector<Case> cases = {
      {{"-version"}, 0, version + "\n", ""},
      {{"--version"}, 0, version + "\n", ""},
      {{"-version=true"}, 0, version + "\n", ""},
      {{"-version", "-verify-trust-anchor"}, 1, "", ""},  // the trust anchor answers alone
      {{"-version", "-print-helper-team-id"}, 1, "helper-team-id=\n", ""},
      {{"-version", "--"}, 0, version + "\n", ""},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus\n", kOnStderr},
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus\n", kOnStderr},
      {{"-config"}, 2, "", "flag needs an argument: -config\n", kOnStderr},
      {{"-version=maybe"}, 2, "", "invalid boolean value \"maybe\" for -version\n", kOnStderr},
      // Asked for, the usage goes to standard output; a word that is no flag
      // is a mistake, and nothing starts.
      {{"-h"}, 0, "", "", kOnStdout},
      {{"-help"}, 0, "", "", kOnStdout},
      {{"--help"}, 0, "", "", kOnStdout},
      {{"start"}, 2, "", "unexpected argument: start\n", kOnStderr},
      {{"-config", "x.json", "extra"}, 2, "", "unexpected argument: extra\n", kOnStderr},
      {{"-version", "extra"}, 2, "", "unexpected argument: extra\n", kOnStderr},
      {{"--", "x"}, 2, "", "unexpected argument: x\n", kOnStderr},
      {{"-"}, 2, "", "unexpected argument: -\n", kOnStderr},
  };
  for (const Case& c : cases) {
    Daemon d;
    Outcome o = d.Run(c.args);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.code, c.code) << name << o.err;
    if (c.args == std::vector<std::string>{"-version", "-verify-trust-anchor"}) {
      EXPECT_TRUE(o.out.starts_with("trust-anchor: ")) << o.out;
      EXPECT_THAT(o.out, Not(HasSubstr(version)));
    } else {
      EXPECT_EQ(o.out, c.usage == kOnStdout ? UsageOf(d) : c.out) << name;
    }
    EXPECT_THAT(o.err, HasSubstr(c.err)) << name;
    if (c.usage == kOnStderr) {
      EXPECT_THAT(o.err, HasSubstr(c.err + UsageOf(d))) << name;
    } else {
      EXPECT_THAT(o.err, Not(HasSubstr("Usage of"))) << name;
    }
    EXPECT_FALSE(fs::exists(d.ConfigDir())) << name;  // no configuration read or written
  }
}

TEST(DaemonProcess, ExecutableNamedForAnotherChannel) {
  testutil::TempDir bin;
  const fs::path other = bin / "quivermoss-daemon-ci";
  fs::copy_file(QM_DAEMON_EXE, other);
  fs::permissions(other, fs::perms::owner_all);
  {
    Daemon d(other);
    Outcome o = d.Run({});
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, HasSubstr("[quivermoss-daemon] FATAL: refusing to start (fail-closed, "
                                 "#5101): install: binary identity does not match"));
  }
  {
    Daemon d(other);
    EXPECT_EQ(d.Run({"-version"}).code, 0);
  }
  {
    Daemon d(other);  // replay skips the check (and then has no key)
    d.Env("BRACKFEN_DAEMON_REPLAY_FILE=" + (d.dir / "Player.log").string());
    Outcome o = d.Run({});
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, Not(HasSubstr("FATAL")));
    EXPECT_THAT(o.err, HasSubstr("[replay-mode] no API key available"));
  }
}

TEST(DaemonProcess, WatchdogCheck) {
  {
    Daemon d;
    Outcome o = d.Run({"-watchdog-check"});
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, HasSubstr("watchdog-check: -config is required and was not explicitly "
                                 "passed (ADR-151 D-4b fail-closed)"));
  }
  {
    Daemon d;
    Outcome o = d.Run({"-watchdog-check", "-config="});
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, HasSubstr("[quivermoss-daemon] watchdog-check: watchdog: -config is "
                                 "required"));
  }
  {
    Daemon d;
    d.WriteConfig(R"({"cloud_api_url":"http://127.0.0.1:1/api/v1"})");
    const std::vector<std::string> check = {"-watchdog-check", "-config", d.ConfigPath().string()};
    Outcome o = d.Run(check);
    EXPECT_EQ(o.code, 0);
    EXPECT_THAT(o.err, HasSubstr("[quivermoss-daemon] watchdog-check: com.quivermoss.daemon was "
                                 "not registered — re-bootstrapped (ADR-151 D-3)"));
    // It starts this program with the configuration it was given.
    const std::string exec = "\nExec=\"" + fs::canonical(QM_DAEMON_EXE).string() +
                             "\" \"-config\" \"" + d.ConfigPath().string() + "\"\n";
    EXPECT_THAT(testutil::ReadFile(d.AutostartEntry()), HasSubstr(exec));
    o = d.Run(check);
    EXPECT_EQ(o.code, 0);
    EXPECT_THAT(o.err, HasSubstr("[quivermoss-daemon] watchdog-check: com.quivermoss.daemon "
                                 "already registered — no action"));
    // An entry whose program is gone (an earlier build's) is written again.
    testutil::WriteFile(d.AutostartEntry(), "[Desktop Entry]\nExec=\"/gone/quivermoss-daemon\"\n");
    o = d.Run(check);
    EXPECT_EQ(o.code, 0);
    EXPECT_THAT(o.err, HasSubstr("com.quivermoss.daemon was not registered — re-bootstrapped"));
    EXPECT_THAT(testutil::ReadFile(d.AutostartEntry()), HasSubstr(exec));
    // One an earlier build wrote without the configuration is written again
    // with it, unless the player turned it off.
    testutil::WriteFile(d.AutostartEntry(), "[Desktop Entry]\nExec=\"" +
                                                fs::canonical(QM_DAEMON_EXE).string() + "\"\n");
    o = d.Run(check);
    EXPECT_EQ(o.code, 0);
    EXPECT_THAT(o.err, HasSubstr("[watchdog] autostart entry \"" + d.AutostartEntry().string() +
                                 "\" started the daemon without -config \"" +
                                 d.ConfigPath().string() + "\"; rewritten to pass it"));
    EXPECT_THAT(testutil::ReadFile(d.AutostartEntry()), HasSubstr(exec));
    const std::string off_without = "[Desktop Entry]\nExec=\"" +
                                    fs::canonical(QM_DAEMON_EXE).string() +
                                    "\"\nX-GNOME-Autostart-enabled=false\n";
    testutil::WriteFile(d.AutostartEntry(), off_without);
    o = d.Run(check);
    EXPECT_THAT(o.err, HasSubstr("com.quivermoss.daemon already registered — no action"));
    EXPECT_EQ(testutil::ReadFile(d.AutostartEntry()), off_without);
    // An entry the user turned off is registered, and stays as it is.
    const std::string off = "[Desktop Entry]\nExec=x\nHidden=true\n";
    testutil::WriteFile(d.AutostartEntry(), off);
    o = d.Run(check);
    EXPECT_EQ(o.code, 0);
    EXPECT_THAT(o.err, HasSubstr("com.quivermoss.daemon already registered — no action"));
    EXPECT_EQ(testutil::ReadFile(d.AutostartEntry()), off);
    // Something that is no entry is an error, and is left alone.
    fs::remove(d.AutostartEntry());
    fs::create_directory(d.AutostartEntry());
    o = d.Run(check);
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err,
                HasSubstr("[quivermoss-daemon] watchdog-check: watchdog: probe "
                          "com.quivermoss.daemon: autostart entry \"" +
                          d.AutostartEntry().string() + "\" is not a regular file (a directory)"));
    EXPECT_TRUE(fs::is_directory(d.AutostartEntry()));
  }
  {
    Daemon d;
    d.WriteConfig(R"({"cloud_api_url":"http://127.0.0.1:1/api/v1"})");
    testutil::WriteFile(d.ConfigDir() / "daemon-state.json", R"({"user_quit":true})");
    Outcome o = d.Run({"-watchdog-check", "-replay", "x.log", "-config", d.ConfigPath().string()});
    EXPECT_EQ(o.code, 0);
    EXPECT_THAT(o.err, HasSubstr("watchdog-check: user_quit=true — no action (ADR-151 SH-6)"));
    EXPECT_THAT(o.err, Not(HasSubstr("[replay-mode]")));
    EXPECT_FALSE(fs::exists(d.AutostartEntry()));
  }
}

TEST(DaemonProcess, FirstRunStubThenHeadlessSignInFailure) {
  Daemon d;
  d.Env("BRACKFEN_DAEMON_CLOUD_API_URL=http://127.0.0.1:1/api/v1");
  Outcome o = d.Run({});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "[tarnwick-daemon] First run: open " + std::string(kSetupURL) +
                       " to complete setup.\n");
  EXPECT_EQ(testutil::ReadFile(d.ConfigPath()),
            "{\n  \"cloud_api_url\": \"http://127.0.0.1:1/api/v1\"\n}");
  EXPECT_EQ(fs::status(d.ConfigPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(d.ConfigDir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_THAT(o.err, HasSubstr("auth error: CLERK_FRONTEND_API and CLERK_OAUTH_CLIENT_ID must be "
                               "set for PKCE auth\n"));
  EXPECT_THAT(o.err, HasSubstr("[daemon] stopped reason=auth_cap"));
  // The sign-in comes before any event: no warning that events go without a key.
  EXPECT_THAT(o.err, Not(HasSubstr("without authentication")));
  EXPECT_THAT(testutil::ReadFile(d.ConfigDir() / "daemon-state.json"),
              HasSubstr(R"("auth_attempts": 1)"));
}

TEST(DaemonProcess, UndecodableConfiguration) {
  Daemon d;
  d.WriteConfig("{not json");
  Outcome o = d.Run({});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("error: load config file \""));
  EXPECT_EQ(testutil::ReadFile(d.ConfigPath()), "{not json");
}

// The key comes from a legacy folder's daemon.json: copied forward, moved
// into the credential store, and the legacy copy closed to other users.
TEST(DaemonProcess, PlaintextKeyMovesAndSigtermStops) {
  Daemon d;
  testutil::WriteFile(d.dir / "Player.log", "");
  const fs::path legacy = d.dir / "app" / "brackfen" / "daemon.json";
  fs::create_directories(legacy.parent_path());
  testutil::WriteFile(legacy,
                      R"({"cloud_api_url":"http://127.0.0.1:1/api/v1","api_key":"key-plain",)"
                      R"("account_id":"acct","log_path":")" +
                          (d.dir / "Player.log").string() + R"(","log_preserve_on_start":false})");
  fs::permissions(legacy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  d.Start({});
  ASSERT_TRUE(testutil::WaitFor([&] { return d.StderrHas("[daemon] started"); }, 60s));
  d.Signal(SIGTERM);
  d.Signal(SIGINT);  // a second stop changes nothing
  Outcome o = d.Wait();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.err,
              HasSubstr("[tarnwick-daemon] migrating plaintext api_key to credential store"));
  EXPECT_THAT(o.err, HasSubstr("[tarnwick-daemon] api_key migrated to credential store; "
                               "daemon.json updated"));
  EXPECT_THAT(o.err, HasSubstr("[daemon] stopped reason=sigterm"));
  for (const std::string& line : {o.out, o.err}) EXPECT_THAT(line, Not(HasSubstr("key-plain")));
  const std::string saved = testutil::ReadFile(d.ConfigPath());
  EXPECT_THAT(saved, HasSubstr(R"("keychain": true)"));
  EXPECT_THAT(saved, Not(HasSubstr("api_key")));
  EXPECT_THAT(o.err, HasSubstr("[tarnwick-daemon] warn: legacy config \"" + legacy.string() +
                               "\" still holds the plaintext api_key"));
  EXPECT_EQ(fs::status(legacy).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(testutil::ReadFile(legacy), HasSubstr("key-plain"));  // never rewritten
  auto key = keychain::GetForService(base::Context::Background(), "com.quivermoss.daemon");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, "key-plain");
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// A key given through the environment moves at the first start; from then
// on the key lives in the credential store and the variable is not read for
// it again.
TEST(DaemonProcess, EnvironmentKeyMovesOnce) {
  Daemon d;
  d.Env("BRACKFEN_DAEMON_API_KEY=key-env");
  testutil::WriteFile(d.dir / "Player.log", "");
  d.WriteConfig(R"({"cloud_api_url":"http://127.0.0.1:1/api/v1","account_id":"acct",)"
                R"("log_path":")" +
                (d.dir / "Player.log").string() + R"(","log_preserve_on_start":false})");
  for (const bool first : {true, false}) {
    d.Start({});
    ASSERT_TRUE(testutil::WaitFor([&] { return d.StderrHas("[daemon] started"); }, 60s));
    d.Signal(SIGTERM);
    Outcome o = d.Wait();
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err.find("migrating plaintext api_key") != std::string::npos, first) << first;
    EXPECT_THAT(testutil::ReadFile(d.ConfigPath()), HasSubstr(R"("keychain": true)"));
    EXPECT_THAT(testutil::ReadFile(d.ConfigPath()), Not(HasSubstr("key-env")));
  }
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

TEST(DaemonProcess, LegacyKeyCopiedBeforeSignInSkipsTheReport) {
  ASSERT_TRUE(keychain::SetForService(base::Context::Background(),
                                      std::string(keychain::kLegacyService), "key-legacy")
                  .has_value());
  Daemon d;
  d.WriteConfig(R"({"cloud_api_url":"http://127.0.0.1:1/api/v1","keychain":true})");
  d.Env("BRACKFEN_DAEMON_MAX_AUTH_ATTEMPTS=1");
  d.Start({});
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return d.StderrHas("[tarnwick-daemon] starting") || d.StderrHas("stopped reason"); },
      20s));
  d.Signal(SIGTERM);
  Outcome o = d.Wait();
  EXPECT_THAT(o.err, HasSubstr("[tarnwick-daemon] info: keychain.migrated event skipped "
                               "(pre-auth, no cloud_api_url or account_id yet)"));
  static_cast<void>(keychain::DeleteForService(base::Context::Background(),
                                               std::string(keychain::kLegacyService)));
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// A replay keeps the signals' default actions: a console stop ends it as it
// would without a handler, here while it sends into a cloud that takes the
// connection and never answers.
TEST(DaemonProcess, AConsoleStopEndsAReplayAsWithoutAHandler) {
  SilentServer cloud;
  Daemon d;
  d.WriteConfig(R"({"cloud_api_url":")" + cloud.URL() + R"(/api/v1","api_key":"key-replay"})");
  testutil::WriteFile(d.dir / "Player.log", "one plain line\n");
  d.Start({"-replay", (d.dir / "Player.log").string()});
  ASSERT_TRUE(testutil::WaitFor([&] { return d.StderrHas("[replay-mode] starting"); }, 60s));
  d.Signal(SIGTERM);
  Outcome o = d.Wait(60s);
  EXPECT_EQ(o.code, 128 + SIGTERM) << o.err;
  EXPECT_THAT(o.err, Not(HasSubstr("[replay-mode] replay failed")));
}

// Whether pid's main thread blocks sig: the daemon's main has begun.
bool Blocks(pid_t pid, int sig) {
  const std::string status = testutil::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("SigBlk:");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}

// A console stop at any moment of a daemon's start is the orderly one: its
// stop line and 0, from the first moment main has taken the signals to the
// start-up key probe waiting on a cloud that never answers (10 s).
TEST(DaemonProcess, StopAtAnyMomentOfTheStart) {
  SilentServer cloud;
  for (const int sig : {SIGTERM, SIGHUP}) {
    for (const bool in_probe : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (in_probe ? " during the key probe" : " at once"));
      Daemon d;
      testutil::WriteFile(d.dir / "Player.log", "");
      d.WriteConfig(R"({"cloud_api_url":")" + cloud.URL() +
                    R"(/api/v1","api_key":"key-probe","account_id":"acct","log_path":")" +
                    (d.dir / "Player.log").string() + R"(","log_preserve_on_start":false})");
      if (in_probe && !testutil::WaitFor([] { return PortFree(kLocalAPIPort); }, 30s)) {
        GTEST_SKIP() << "another program holds 127.0.0.1:9001";
      }
      d.Start({});
      ASSERT_TRUE(testutil::WaitFor([&] { return Blocks(d.Pid(), sig); }, 30s));
      if (in_probe) {
        ASSERT_TRUE(
            testutil::WaitFor([] { return !HealthAuthStatus(kLocalAPIPort).empty(); }, 30s));
      }
      const auto signalled = std::chrono::steady_clock::now();
      d.Signal(sig);
      Outcome o = d.Wait();
      EXPECT_EQ(o.code, 0) << o.err;
      EXPECT_THAT(o.err, HasSubstr("[daemon] stopped reason=sigterm"));
      EXPECT_THAT(o.err, Not(HasSubstr("[daemon] started")));
      EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s) << "the probe's wait was cut";
    }
  }
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// Where the configuration lives when nothing names it: APPDATA when set,
// else XDG_CONFIG_HOME, else ~/.config. The first-run stub shows it.
TEST(DaemonProcess, ConfigurationAndStateFolderDefaults) {
  struct Row {
    std::string name;
    std::vector<std::string> env;  // "@" stands for the run's folder
    fs::path config, state;        // under the run's folder
  };
  const Row rows[] = {
      {"APPDATA: one folder", {"XDG_STATE_HOME=@/st"}, "app/quivermoss", "app/quivermoss"},
      {"XDG folders", {"APPDATA=", "XDG_STATE_HOME=@/st"}, "xdg/quivermoss", "st/quivermoss"},
      {"the home's .config and .local/state",
       {"APPDATA=", "XDG_CONFIG_HOME=", "XDG_STATE_HOME="},
       ".config/quivermoss",
       ".local/state/quivermoss"},
      {"relative XDG folders are ignored",
       {"APPDATA=", "XDG_CONFIG_HOME=xdg", "XDG_STATE_HOME=st"},
       ".config/quivermoss",
       ".local/state/quivermoss"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Daemon d;
    d.Env("BRACKFEN_DAEMON_CLOUD_API_URL=http://127.0.0.1:1/api/v1");
    for (std::string e : r.env) {
      if (const size_t at = e.find('@'); at != std::string::npos) {
        e.replace(at, 1, d.dir.path().string());
      }
      d.Env(e);
    }
    Outcome o = d.Run({});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(testutil::ReadFile(d.dir / r.config / "daemon.json"),
              "{\n  \"cloud_api_url\": \"http://127.0.0.1:1/api/v1\"\n}");
    EXPECT_THAT(testutil::ReadFile(d.dir / r.state / "daemon.log"),
                HasSubstr("[daemon] stopped reason=auth_cap\n"));
    EXPECT_TRUE(fs::exists(d.dir / r.state / "daemon-state.json"));
    if (r.config != r.state) {
      EXPECT_FALSE(fs::exists(d.dir / r.config / "daemon.log"));
      EXPECT_FALSE(fs::exists(d.dir / r.config / "daemon-state.json"));
    }
  }
}

// A daemon signed in with a key the test's keyring holds, following an
// empty game log.
void WriteSignedInConfig(Daemon& d) {
  testutil::WriteFile(d.dir / "Player.log", "");
  d.WriteConfig(R"({"cloud_api_url":"http://127.0.0.1:1/api/v1","api_key":"key-log",)"
                R"("account_id":"acct","log_path":")" +
                (d.dir / "Player.log").string() + R"(","log_preserve_on_start":false})");
}

Outcome StartAndStop(Daemon& d) {
  d.Start({});
  EXPECT_TRUE(testutil::WaitFor([&] { return d.StderrHas("[daemon] started"); }, 60s));
  d.Signal(SIGTERM);
  return d.Wait();
}

TEST(DaemonProcess, DaemonLogWrittenRotatedAndRefused) {
  {
    SCOPED_TRACE("written, the owner's only");
    Daemon d;
    WriteSignedInConfig(d);
    Outcome o = StartAndStop(d);
    EXPECT_EQ(o.code, 0) << o.err;
    const std::string log = testutil::ReadFile(d.ConfigDir() / "daemon.log");
    EXPECT_THAT(log,
                HasSubstr(" [tarnwick-daemon] starting, cloud_api=http://127.0.0.1:1/api/v1\n"));
    EXPECT_THAT(log, HasSubstr(" [daemon] stopped reason=sigterm\n"));
    EXPECT_EQ(fs::status(d.ConfigDir() / "daemon.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  {
    SCOPED_TRACE("a full log starts over");
    Daemon d;
    WriteSignedInConfig(d);
    const std::string full(10u << 20, 'x');
    testutil::WriteFile(d.ConfigDir() / "daemon.log", full);
    Outcome o = StartAndStop(d);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(fs::file_size(d.ConfigDir() / "daemon.log.1"), full.size());
    const std::string log = testutil::ReadFile(d.ConfigDir() / "daemon.log");
    EXPECT_THAT(log, Not(HasSubstr("xxx")));
    EXPECT_THAT(log, HasSubstr(" [daemon] stopped reason=sigterm\n"));
  }
  {
    SCOPED_TRACE("a FIFO in its place is set aside");
    Daemon d;
    WriteSignedInConfig(d);
    const fs::path log = d.ConfigDir() / "daemon.log";
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    d.Start({});
    ASSERT_TRUE(testutil::WaitFor([&] { return d.StderrHas("[daemon] started"); }, 60s));
    d.Signal(SIGTERM);
    Outcome o = d.Wait();
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr("[quivermoss-daemon] warn: \"" + log.string() +
                                 "\" is not a regular file (a FIFO); set aside as \"" +
                                 log.string() + ".unread-"));
    EXPECT_THAT(o.err, Not(HasSubstr("daemon.log not kept")));
    EXPECT_THAT(testutil::ReadFile(log), HasSubstr(" [daemon] stopped reason=sigterm\n"));
    int fifos = 0;
    for (const auto& e : fs::directory_iterator(d.ConfigDir())) {
      fifos += e.path().filename().string().starts_with("daemon.log.unread-") &&
               e.symlink_status().type() == fs::file_type::fifo;
    }
    EXPECT_EQ(fifos, 1);
  }
  testutil::LeftOutRows left_out("root, to chown a file to another user");
  if (!left_out.Skip("another user's, open to all, is set aside")) {
    SCOPED_TRACE("another user's, open to all, is set aside");
    Daemon d;
    WriteSignedInConfig(d);
    const fs::path log = d.ConfigDir() / "daemon.log";
    testutil::WriteFile(log, "his\n");
    ::chmod(log.c_str(), 0666);
    ASSERT_EQ(::chown(log.c_str(), testutil::OtherUid(), testutil::OtherGid()), 0);
    Outcome o = StartAndStop(d);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.err,
                HasSubstr(fmt::format("\"{}\" belongs to another user (uid {}); set aside as ",
                                      log.string(), testutil::OtherUid())));
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_THAT(testutil::ReadFile(log), HasSubstr(" [daemon] stopped reason=sigterm\n"));
  }
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
  if (left_out.Any()) GTEST_SKIP() << left_out.Reason();
}

// A player upgrading from the build that kept everything in
// ~/AppData/Roaming/quivermoss: its configuration, state and undelivered
// events move once into the XDG folders, and the daemon goes on signed in.
TEST(DaemonProcess, ThePreviousLinuxFolderMovesIntoTheXdgFolders) {
  Daemon d;
  d.Env("APPDATA=");
  d.Env("XDG_STATE_HOME=" + (d.dir / "st").string());
  const fs::path previous = d.dir / "AppData" / "Roaming" / "quivermoss";
  testutil::WriteFile(d.dir / "Player.log", "");
  fs::create_directories(previous / "archives");
  testutil::WriteFile(previous / "daemon.json",
                      R"({"cloud_api_url":"http://127.0.0.1:1/api/v1","api_key":"key-prev",)"
                      R"("account_id":"acct","log_path":")" +
                          (d.dir / "Player.log").string() +
                          R"(","log_preserve_on_start":false,"log_archive_dir":")" +
                          (previous / "archives").string() + R"("})");
  testutil::WriteFile(previous / "dispatch-buffer.jsonl",
                      R"({"type":"deck.updated","account_id":"acct","event_id":)"
                      R"("6a3c3d4e-0f1a-4b2c-8d9e-0a1b2c3d4e5f","session_id":"live-x",)"
                      R"("sequence":1,"occurred_at":"2026-12-01T00:00:00Z","payload":{}})"
                      "\n");
  testutil::WriteFile(previous / "archives" / "Player_20261201T000000Z.log", "game");
  Outcome o = StartAndStop(d);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_TRUE(fs::exists(d.dir / "xdg" / "quivermoss" / "daemon.json"));
  const fs::path state = d.dir / "st" / "quivermoss";
  EXPECT_TRUE(fs::exists(state / "archives" / "Player_20261201T000000Z.log"));
  EXPECT_THAT(o.err, HasSubstr("[daemon] reloaded 1 undelivered event(s) from the previous run"));
  const std::string log = testutil::ReadFile(state / "daemon.log");
  EXPECT_THAT(log, HasSubstr("[migrate] moved \"" + (previous / "dispatch-buffer.jsonl").string() +
                             "\" → \"" + (state / "dispatch-buffer.jsonl").string() + "\"\n"));
  // The earlier default of the log copies' folder reads as today's.
  EXPECT_THAT(testutil::ReadFile(d.dir / "xdg" / "quivermoss" / "daemon.json"),
              HasSubstr("\"log_archive_dir\": \"" + (state / "archives").string() + "\""));
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// Starts d until it has started and holds the local API's fixed port, which
// the daemon of another test may hold for a while (a start that did not get
// it is stopped and tried again). False when none got it: the caller skips.
bool StartHoldingTheLocalAPI(Daemon& d) {
  const std::string listening =
      "[localapi] listening on http://127.0.0.1:" + std::to_string(kLocalAPIPort);
  for (int attempt = 0; attempt < 5; ++attempt) {
    static_cast<void>(testutil::WaitFor([] { return PortFree(kLocalAPIPort); }, 30s));
    d.Start({});
    EXPECT_TRUE(testutil::WaitFor([&] { return d.StderrHas("[daemon] started"); }, 60s));
    if (d.StderrHas(listening)) return true;
    d.Signal(SIGTERM);
    d.Wait();
  }
  return false;
}

// The web app's uninstall of a running daemon: the autostart entry goes and
// the process ends with 0 after its answer; with purge the key and the
// configuration folders go too. The local API listens on the channel's
// fixed port, so the test runs only while its own daemon holds that port.
TEST(DaemonProcess, Uninstall) {
  for (const bool purge : {false, true}) {
    SCOPED_TRACE(purge);
    Daemon d;
    WriteSignedInConfig(d);
    fs::create_directories(d.dir / "app" / "brackfen");
    fs::create_directories(d.dir / "app" / "tarnwick-daemon");
    fs::create_directories(d.AutostartEntry().parent_path());
    testutil::WriteFile(d.AutostartEntry(), "[Desktop Entry]\nExec=x\n");
    if (!StartHoldingTheLocalAPI(d)) GTEST_SKIP() << "another program holds 127.0.0.1:9001";
    httplib::Client client("127.0.0.1", kLocalAPIPort);
    client.set_read_timeout(30, 0);
    auto res =
        client.Post(purge ? "/api/v1/system/uninstall?purge=true" : "/api/v1/system/uninstall");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_THAT(res->body, HasSubstr(R"("status":"scheduled")"));
    Outcome o = d.Wait();
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_FALSE(fs::exists(d.AutostartEntry()));
    EXPECT_EQ(fs::exists(d.ConfigDir()), !purge);
    EXPECT_EQ(fs::exists(d.dir / "app" / "brackfen"), !purge);
    EXPECT_TRUE(fs::exists(d.dir / "app" / "tarnwick-daemon"));
    auto key = keychain::GetForService(base::Context::Background(), "com.quivermoss.daemon");
    EXPECT_EQ(key.has_value(), !purge);
  }
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// The web app's purge on a desktop without a credential store (no session
// bus; a bus on which no Secret Service runs, the key then in daemon.json):
// the configuration keeps no key in a store, so the purge finishes: the
// answer is 200, the daemon exits and sends nothing more, and the
// configuration, the autostart entry, the lock files and the folder made
// for the home's lock are gone; the earlier product's folder it keeps is
// named for the key it holds.
TEST(DaemonProcess, APurgeWithoutACredentialStoreFinishes) {
  testutil::BusWithoutSecrets bus;
  ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const fs::path home_state = fs::path(pw->pw_dir) / ".local" / "state";
  struct Row {
    const char* name;
    std::string bus;  // "" for none at all
  };
  for (const Row& row :
       {Row{"no session bus", ""}, Row{"a bus without the store", bus.Address()}}) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    if (testing::kOwnNamespaces.home) fs::remove_all(fs::path(pw->pw_dir) / ".local", ec);
    testutil::FakeHttpServer cloud;
    std::atomic<int> ingested{0};
    cloud.server().Post("/api/v1/ingest/events",
                        [&](const httplib::Request&, httplib::Response& res) {
                          ++ingested;
                          res.set_content("{}", "application/json");
                        });
    cloud.Start();
    Daemon d;
    if (row.bus.empty()) {
      d.Unset("DBUS_SESSION_BUS_ADDRESS");
    } else {
      d.Env("DBUS_SESSION_BUS_ADDRESS=" + row.bus);
    }
    d.Env("BRACKFEN_DAEMON_DISABLE_UPDATE_CHECK=1");
    const fs::path log = d.dir / "Player.log";
    testutil::WriteFile(log, "");
    d.WriteConfig(R"({"cloud_api_url":")" + cloud.URL("/api/v1") +
                  R"(","api_key":"key-plain","account_id":"acct","log_path":")" + log.string() +
                  R"(","log_preserve_on_start":false})");
    const fs::path kept = d.dir / "app" / "tarnwick-daemon";
    fs::create_directories(kept);
    testutil::WriteFile(kept / "daemon.json", R"({"api_key":"key-of-old"})");
    fs::create_directories(d.dir / "app" / "brackfen");
    fs::create_directories(d.AutostartEntry().parent_path());
    testutil::WriteFile(d.AutostartEntry(), "[Desktop Entry]\nExec=x\n");
    if (!StartHoldingTheLocalAPI(d)) GTEST_SKIP() << "another program holds 127.0.0.1:9001";
    const fs::path runtime_lock = d.dir / "run" / "com.quivermoss.daemon.lock";
    EXPECT_TRUE(fs::exists(runtime_lock));
    EXPECT_TRUE(fs::exists(home_state / "com.quivermoss.daemon.lock"));
    // It delivers: the key stayed in daemon.json.
    testutil::AppendFile(log, kQuestLine);
    EXPECT_TRUE(testutil::WaitFor([&] { return ingested.load() > 0; }, 30s));
    httplib::Client client("127.0.0.1", kLocalAPIPort);
    client.set_read_timeout(30, 0);
    auto res = client.Post("/api/v1/system/uninstall?purge=true");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    const int sent_before = ingested.load();
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_THAT(res->body, HasSubstr(R"("status":"scheduled")"));
    EXPECT_THAT(res->body, HasSubstr("still holds an API key in plain text: " + kept.string()));
    // What the game writes from now on is never sent.
    for (int i = 0; i < 20 && d.Pid() > 0 && ::kill(d.Pid(), 0) == 0; ++i) {
      testutil::AppendFile(log, kQuestLine);
      std::this_thread::sleep_for(100ms);
    }
    Outcome o = d.Wait();
    EXPECT_EQ(o.code, 0) << o.err;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(ingested.load(), sent_before);
    EXPECT_THAT(o.err, HasSubstr("[localapi] uninstall: no credential store could be reached ("));
    EXPECT_THAT(o.err, HasSubstr("); the configuration keeps no key in one, so none is deleted"));
    EXPECT_FALSE(fs::exists(d.ConfigDir()));
    EXPECT_FALSE(fs::exists(d.dir / "app" / "brackfen"));
    EXPECT_FALSE(fs::exists(d.AutostartEntry()));
    EXPECT_TRUE(fs::exists(kept / "daemon.json"));
    EXPECT_FALSE(fs::exists(runtime_lock));
    EXPECT_TRUE(fs::exists(d.dir / "run"));
    EXPECT_FALSE(fs::exists(home_state / "com.quivermoss.daemon.lock"));
    // The private home had no ~/.local: the daemon made it, and it goes.
    if (testing::kOwnNamespaces.home) {
      EXPECT_FALSE(fs::exists(home_state.parent_path()));
    }
  }
}

// A keyring on the bus at address, a child of this test keeping its files
// under home: its end is a password manager's store that closes, and one
// started again on the same home holds what the first kept.
class KeyringOnBus {
 public:
  KeyringOnBus(const std::string& address, const fs::path& home) : address_(address) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    base::UniqueFd read_end(in[0]), write_end(in[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, read_end.Get(), STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + address, "HOME=" + home.string(),
                                    "XDG_RUNTIME_DIR=" + home.string(),
                                    "PATH=" + base::Getenv("PATH")};
    std::vector<std::string> args = {"gnome-keyring-daemon", "--foreground", "--unlock",
                                     "--components=secrets"};
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Its password: an empty line (no input at all makes it ask a prompt).
    if (pid_ > 0 && ::write(write_end.Get(), "\n", 1) != 1) return;
  }
  ~KeyringOnBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    if (::kill(pid_, 0) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  KeyringOnBus(const KeyringOnBus&) = delete;
  KeyringOnBus& operator=(const KeyringOnBus&) = delete;

  // Whether it owns the Secret Service's name on the bus (within 10 s).
  bool Up() const {
    return pid_ > 0 &&
           testutil::WaitFor(
               [&] {
                 return localapi::detail::RunCommand(
                            "dbus-send",
                            {"--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                             "string:org.freedesktop.secrets"},
                            5s)
                            .output.find("boolean true") != std::string::npos;
               },
               10s);
  }
  // The secret of service's API key, "" when there is none.
  std::string Key(const std::string& service) const {
    return localapi::detail::RunCommand("env",
                                        {"DBUS_SESSION_BUS_ADDRESS=" + address_, "secret-tool",
                                         "lookup", "service", service, "account", "api-key"},
                                        10s)
        .output;
  }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

// The web app's purge when the store that keeps the key (daemon.json's
// keychain) has closed since the start and none can be started in its
// place (a password manager's Secret Service that quit): nothing is
// deleted, the answer is 500 with the reason, the daemon runs on, and the
// key is still in the store once it runs again.
TEST(DaemonProcess, APurgeStopsWhenTheStoreKeepingTheKeyIsClosed) {
  testutil::BusWithoutSecrets bus;
  ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
  testutil::TempDir keyring_home;
  Daemon d;
  d.Env("DBUS_SESSION_BUS_ADDRESS=" + bus.Address());
  d.Env("BRACKFEN_DAEMON_DISABLE_UPDATE_CHECK=1");
  // Its plain key moves into the store at the start.
  WriteSignedInConfig(d);
  fs::create_directories(d.AutostartEntry().parent_path());
  testutil::WriteFile(d.AutostartEntry(), "[Desktop Entry]\nExec=x\n");
  {
    KeyringOnBus keyring(bus.Address(), keyring_home.path());
    ASSERT_TRUE(keyring.Up()) << "gnome-keyring-daemon did not start";
    if (!StartHoldingTheLocalAPI(d)) GTEST_SKIP() << "another program holds 127.0.0.1:9001";
    ASSERT_EQ(keyring.Key("com.quivermoss.daemon"), "key-log");
    ASSERT_THAT(testutil::ReadFile(d.ConfigPath()), HasSubstr("\"keychain\": true"));
  }
  httplib::Client client("127.0.0.1", kLocalAPIPort);
  client.set_read_timeout(30, 0);
  auto res = client.Post("/api/v1/system/uninstall?purge=true");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 500) << res->body;
  EXPECT_THAT(res->body, HasSubstr(R"("status":"error","message":"purge credentials: )"
                                   R"(delete credential \"com.quivermoss.daemon\": keychain: )"
                                   R"(delete \"com.quivermoss.daemon\": secret service: )"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(::kill(d.Pid(), 0), 0) << "the daemon ended";
  d.Signal(SIGTERM);
  Outcome o = d.Wait();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.err, Not(HasSubstr("[localapi] uninstall: no credential store")));
  EXPECT_TRUE(fs::exists(d.ConfigPath()));
  EXPECT_TRUE(fs::exists(d.AutostartEntry()));
  KeyringOnBus again(bus.Address(), keyring_home.path());
  ASSERT_TRUE(again.Up());
  EXPECT_EQ(again.Key("com.quivermoss.daemon"), "key-log");
}

// The soft limit on open descriptors in /proc/<pid>/limits.
size_t OpenFilesOf(pid_t pid) {
  const std::string limits = testutil::ReadFile("/proc/" + std::to_string(pid) + "/limits");
  size_t soft = 0;
  const size_t at = limits.find("Max open files");
  if (at != std::string::npos) {
    std::sscanf(limits.c_str() + at + std::strlen("Max open files"), "%zu", &soft);
  }
  return soft;
}

// Starts a signed-in daemon holding the local API and posts the web app's
// action to it; the caller ends when this skipped or failed the test.
void StartAndPostAction(Daemon& d, const std::string& action) {
  WriteSignedInConfig(d);
  if (!StartHoldingTheLocalAPI(d)) GTEST_SKIP() << "another program holds 127.0.0.1:9001";
  httplib::Client client("127.0.0.1", kLocalAPIPort);
  auto res = client.Post("/api/v1/system/" + action);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 202) << res->body;
}

// The web app's Sync Now and Grant Access run on tasks of the local API
// server, which the shell made before the service and the tray: a stop at
// any moment of an action waits for it before they go, so every stop ends
// with 0 and its stop line (and, under AddressSanitizer, no report).
TEST(DaemonProcess, StopsWhileAWebAppActionRuns) {
  constexpr int kStops = 20;
  for (int i = 0; i < kStops; ++i) {
    const std::string action = i % 2 == 0 ? "sync-now" : "grant-access";
    // Dense where the stop meets the action at its start, up to 3 s.
    const auto delay = std::chrono::milliseconds(3000 * i * i / ((kStops - 1) * (kStops - 1)));
    SCOPED_TRACE(action + ", stopped " + std::to_string(delay.count()) + " ms later");
    Daemon d;
    StartAndPostAction(d, action);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    std::this_thread::sleep_for(delay);
    d.Signal(SIGTERM);
    Outcome o = d.Wait();
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr("[daemon] stopped reason=sigterm"));
    EXPECT_THAT(o.err, Not(HasSubstr("ERROR: AddressSanitizer")));
  }
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// The stop right after the web app's Sync Now is as quick as after its Grant
// Access: the tray's result flash ("Sync failed" 3 s here, no game running)
// ends with the stop. Measured against Grant Access's stops, taken in turn
// with them, so that a busy machine slows both alike.
TEST(DaemonProcess, AStopRightAfterSyncNowIsAsQuickAsAfterGrantAccess) {
  std::map<std::string, std::vector<std::chrono::duration<double>>> stops;
  for (int i = 0; i < 3; ++i) {
    for (const std::string action : {"grant-access", "sync-now"}) {
      SCOPED_TRACE(action + " " + std::to_string(i));
      Daemon d;
      StartAndPostAction(d, action);
      if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
      const auto signalled = std::chrono::steady_clock::now();
      d.Signal(SIGTERM);
      Outcome o = d.Wait();
      stops[action].push_back(std::chrono::steady_clock::now() - signalled);
      EXPECT_EQ(o.code, 0) << o.err;
    }
  }
  const auto median = [](std::vector<std::chrono::duration<double>> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
  };
  const auto after_sync = median(stops["sync-now"]);
  const auto after_grant = median(stops["grant-access"]);
  std::cout << "stops after Sync Now " << after_sync.count() << " s, after Grant Access "
            << after_grant.count() << " s (medians)\n";
  EXPECT_LT(after_sync, after_grant + 1s) << "a notice's 2 or 3 s held the stop";
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// No file the start reads can hold it: a daemon.json that is a FIFO, a
// folder, or a link to a device or a FIFO is refused unread with its one
// line and exit 1, as a bad file is; a legacy folder's daemon.json that is a
// FIFO is passed over and the daemon runs, and stops on SIGTERM.
TEST(DaemonProcess, FilesThatAreNoFilesNeverHoldTheStart) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string kind;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a FIFO"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "a directory"},
      {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "a device"},
      {"a link to a FIFO",
       [](const fs::path& p) {
         ASSERT_EQ(::mkfifo((p.string() + ".fifo").c_str(), 0600), 0);
         fs::create_symlink(p.string() + ".fifo", p);
       },
       "a FIFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d;
    fs::create_directories(d.ConfigDir());
    c.make(d.ConfigPath());
    const auto started = std::chrono::steady_clock::now();
    Outcome o = d.Run({});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(o.code, 1);
    const std::string path = base::Quote(d.ConfigPath().string());
    EXPECT_THAT(o.err, HasSubstr("error: load config file " + path + ": open: " + path +
                                 " is not a regular file (" + c.kind + ")\n"));
  }

  Daemon d;
  fs::create_directories(d.dir / "app" / "brackfen");
  ASSERT_EQ(::mkfifo((d.dir / "app" / "brackfen" / "daemon.json").c_str(), 0600), 0);
  WriteSignedInConfig(d);  // a plaintext key: moved, then the legacy copies are looked at
  d.Start({});
  ASSERT_TRUE(testutil::WaitFor([&] { return d.StderrHas("[daemon] started"); }, 60s));
  d.Signal(SIGTERM);
  Outcome o = d.Wait();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[daemon] stopped reason=sigterm"));
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// Another user's entry at /tmp/quivermoss-<uid> (where the last release's
// lock fell back to outside a login session), whatever its shape and even
// with a lock file held in it, keeps no start from running: nothing is made
// or taken in /tmp. The daemon runs with a /tmp of its own, no runtime
// folder and the harness's empty /run/user.
TEST(DaemonProcess, NothingAnotherUserMakesInTmpKeepsTheDaemonFromStarting) {
  if (!testutil::CanActAsOtherUser()) GTEST_SKIP() << "needs root to act as a second user";
  if (!testing::kOwnNamespaces.home) GTEST_SKIP() << "no mount namespace of the test's own";
  const uid_t kOther = testutil::OtherUid();
  const std::string fallback = fmt::format("/tmp/quivermoss-{}", ::getuid());
  struct Shape {
    const char* name;
    std::string script;  // run by the other user
  };
  const Shape shapes[] = {
      {"a folder", "mkdir -m 0700 " + fallback},
      {"a folder anyone may write, with a lock held in it",
       "mkdir -m 0777 " + fallback + " && exec flock " + fallback +
           "/com.quivermoss.daemon.lock sleep 600"},
      {"a link to a folder of theirs", "mkdir /tmp/theirs && ln -s /tmp/theirs " + fallback},
      {"a link to /tmp", "ln -s /tmp " + fallback},
      {"a file", "touch " + fallback},
      {"a FIFO", "mkfifo " + fallback},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Daemon d;
    testing::PrivateTmp tmp({d.dir.path(), fs::path(QM_DAEMON_EXE).parent_path()});
    ASSERT_TRUE(tmp.ok);
    Daemon other("/usr/bin/setpriv");
    other.Start({"--reuid", std::to_string(kOther), "--regid", std::to_string(testutil::OtherGid()),
                 "--clear-groups", "/bin/sh", "-c", shape.script});
    ASSERT_TRUE(testutil::WaitFor([&] { return fs::exists(fs::symlink_status(fallback)); }));
    testutil::WriteFile(d.dir / "Player.log", "");
    d.WriteConfig(R"({"cloud_api_url":"http://127.0.0.1:1/api/v1","daemon_jwt":"jwt",)"
                  R"("account_id":"acct","log_path":")" +
                  (d.dir / "Player.log").string() + R"(","log_preserve_on_start":false})");
    d.Env("XDG_RUNTIME_DIR=");
    d.Start({});
    EXPECT_TRUE(testutil::WaitFor([&] { return d.StderrHas("[daemon] started"); }, 60s));
    d.Signal(SIGTERM);
    Outcome o = d.Wait();
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.err, Not(HasSubstr("FATAL")));
    other.Signal(SIGKILL);
    other.Wait();
  }
}

// A daemon.log that became a FIFO while the daemon runs: diagnostics answer
// without waiting on it, and a console stop with a diagnostics request in
// flight ends the process with 0 within the stop's 10 s. The start raised
// the descriptor limit that the local API's connections need.
TEST(DaemonProcess, SigtermWithDiagnosticsOfAFifoInFlight) {
  Daemon d;
  WriteSignedInConfig(d);
  const fs::path fifo = d.ConfigDir() / "daemon.log";
  if (!StartHoldingTheLocalAPI(d)) GTEST_SKIP() << "another program holds 127.0.0.1:9001";
  // Swapped after the start, which would have set it aside.
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const size_t wanted = std::min<rlim_t>(files.rlim_max, 4096);
  EXPECT_EQ(OpenFilesOf(d.Pid()), std::max<size_t>(files.rlim_cur, wanted));

  httplib::Client client("127.0.0.1", kLocalAPIPort);
  client.set_read_timeout(60, 0);
  auto res = client.Get("/api/v1/system/diagnostics");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr(R"("log_tail":null)"));
  EXPECT_THAT(res->body, HasSubstr("not a regular file"));

  // The request is written whole before the stop begins; its answer, if the
  // stop leaves time for one, is not awaited.
  base::UniqueFd in_flight(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kLocalAPIPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(in_flight.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /api/v1/system/diagnostics HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(kLocalAPIPort) + "\r\n\r\n";
  ASSERT_EQ(::send(in_flight.Get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  d.Signal(SIGTERM);
  Outcome o = d.Wait(10s);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[daemon] stopped reason=sigterm"));
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

// The desktop libraries, and those only the credential store needs.
const std::vector<std::string> kGui = {"libgtk-3", "libgdk-3",   "libayatana",     "libdbusmenu",
                                       "libcairo", "libpango",   "libharfbuzz",    "libX11",
                                       "libxcb",   "libwayland", "quivermoss-tray"};
const std::vector<std::string> kStore = {"libsecret", "libgio-2", "libgobject-2", "libglib-2"};
// libcurl and what it pulls in: loaded on the first request or URL parsed.
const std::vector<std::string> kHttp = {"libcurl",  "libnghttp2", "libssh2",     "librtmp",
                                        "libssl.",  "libcrypto",  "libgnutls",   "libldap",
                                        "libkrb5.", "libgssapi",  "libp11-kit.", "libpsl"};

// Those of libs that a process maps, by the names of the files in maps.
std::vector<std::string> Mapped(const std::string& maps, const std::vector<std::string>& libs) {
  std::vector<std::string> found;
  for (const std::string& lib : libs) {
    if (maps.find(lib) != std::string::npos) found.push_back(lib);
  }
  return found;
}

std::string MapsOf(pid_t pid) {
  return testutil::ReadFile("/proc/" + std::to_string(pid) + "/maps");
}

// Only the tray module links the desktop libraries: the program needs none
// of them, and neither a headless daemon (even with a display set) nor a
// replay opens the module. The credential store's libraries are opened on
// its first use: the program needs none, and a replay with the key in its
// configuration maps none. Nor does the program need libcurl's tree.
TEST(DaemonProcess, WithoutATrayIconNoDesktopLibraryIsMapped) {
  std::string needed;
  if (FILE* p = popen(("ldd " + std::string(QM_DAEMON_EXE)).c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) needed.append(buf, n);
    pclose(p);
  }
  ASSERT_THAT(needed, HasSubstr("libc.so"));
  EXPECT_THAT(Mapped(needed, kGui), ::testing::IsEmpty()) << needed;
  EXPECT_THAT(Mapped(needed, kStore), ::testing::IsEmpty()) << needed;
  EXPECT_THAT(Mapped(needed, kHttp), ::testing::IsEmpty()) << needed;

  {
    Daemon d;
    d.Env("DISPLAY=:4242");
    testutil::WriteFile(d.dir / "Player.log", "");
    d.WriteConfig(R"({"cloud_api_url":"http://127.0.0.1:1/api/v1","api_key":"key-maps",)"
                  R"("account_id":"acct","log_path":")" +
                  (d.dir / "Player.log").string() + R"(","log_preserve_on_start":false})");
    d.Start({});
    ASSERT_TRUE(testutil::WaitFor([&] { return d.StderrHas("[daemon] started"); }, 60s));
    const std::string maps = MapsOf(d.Pid());
    ASSERT_THAT(maps, HasSubstr("libc.so"));
    EXPECT_THAT(Mapped(maps, kGui), ::testing::IsEmpty());
    d.Signal(SIGTERM);
    Outcome o = d.Wait();
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr("[tray] headless: the daemon runs without a tray icon"));
    static_cast<void>(
        keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
  }

  SilentServer cloud;
  Daemon d;
  d.Env("BRACKFEN_DAEMON_HEADLESS=0");
  d.Env("DISPLAY=:4242");
  d.WriteConfig(R"({"cloud_api_url":")" + cloud.URL() + R"(/api/v1","api_key":"key-replay"})");
  testutil::WriteFile(d.dir / "Player.log", "one plain line\n");
  d.Start({"-replay", (d.dir / "Player.log").string()});
  ASSERT_TRUE(testutil::WaitFor([&] { return d.StderrHas("[replay-mode] starting"); }, 60s));
  const std::string maps = MapsOf(d.Pid());
  ASSERT_THAT(maps, HasSubstr("libc.so"));
  EXPECT_THAT(Mapped(maps, kGui), ::testing::IsEmpty());
  EXPECT_THAT(Mapped(maps, kStore), ::testing::IsEmpty());
  d.Signal(SIGTERM);
  d.Wait(60s);
}

}  // namespace
}  // namespace qm::cmd

int main(int argc, char** argv) { return qm::testutil::KeyringTestMain(argc, argv); }
