// The credential retry against the real keyring in a private D-Bus session
// that starts with no Secret Service on it: the retry degrades, and once a
// keyring holding the key joins the session the next probe applies it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/testutil.h"
// After the test utilities it uses.
#include "services/daemon/internal/daemon/key_sync_test_support.h"
#include "services/daemon/internal/install/install.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;

constexpr char kMarker[] = "QM_LATE_KEYRING_SESSION";

// Starts an unlocked keyring on this session's bus and waits for its name.
bool StartKeyring() {
  return std::system(
             "eval \"$(echo | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)\" "
             "|| exit 1; for i in $(seq 100); do dbus-send --session --print-reply "
             "--dest=org.freedesktop.DBus /org/freedesktop/DBus "
             "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | "
             "grep -q 'boolean true' && exit 0; sleep 0.05; done; exit 1") == 0;
}

// The pid of the process owning the Secret Service's name on this bus, or 0.
pid_t KeyringPid() {
  std::FILE* out = ::popen(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets "
      "2>/dev/null | sed -n 's/.*uint32 //p'",
      "r");
  if (out == nullptr) return 0;
  long pid = 0;
  if (std::fscanf(out, "%ld", &pid) != 1) pid = 0;
  ::pclose(out);
  return static_cast<pid_t>(pid);
}

// Ends every keyring on this session's bus, one that waits in the bus's
// queue for the name too: a keyring left running by one test would take
// the name when the next test stops its own. Every test of this process
// shares the session.
void StopKeyrings() {
  for (int i = 0; i < 10; ++i) {
    const pid_t pid = KeyringPid();
    if (pid == 0) return;
    ::kill(pid, SIGTERM);
    static_cast<void>(testutil::WaitFor([&] { return KeyringPid() != pid; }));
  }
}
struct KeyringsStoppedAtEnd {
  ~KeyringsStoppedAtEnd() { StopKeyrings(); }
};

TEST(KeyringSession, IdleDegradedUntilAKeyringHoldsTheKey) {
  if (::getenv(kMarker) == nullptr) GTEST_SKIP() << "runs only inside its private session";
  KeyringsStoppedAtEnd stop_keyrings;
  testing::KeySyncHarness h;
  h.settings.keychain = true;
  h.options.credentials = nullptr;  // the channel's store on the real Secret Service
  base::LogCapture logs;
  h.Make();
  ASSERT_TRUE(h.Peer().KeychainErr());
  h.StartRun();
  ASSERT_TRUE(
      h.AdvanceUntil([&] { return logs.Contains("entering idle-degraded state"); }, 100ms, 20000));

  ASSERT_TRUE(StartKeyring());
  auto store = credstore::New(install::Identity(install::Channel).keychain_service);
  ASSERT_TRUE(store->Set(base::Context::Background(), "key-from-keyring").has_value());
  ASSERT_TRUE(h.tray.try_again->TrySend(Click{}));
  ASSERT_TRUE(testutil::WaitFor([&] { return logs.Contains("[daemon] started"); }, 60s));
  // One key holder serves the dispatcher and both card data clients.
  EXPECT_EQ(h.Peer().Token(), "key-from-keyring");
  EXPECT_FALSE(h.Peer().KeychainErr());
  EXPECT_EQ(h.Peer().AuthStatus(), "authenticated");
  EXPECT_TRUE(h.StopRun().has_value());
}

// The keyring restarts on the same bus while the daemon runs: the first
// probe after it meets the stale connection, drops it and reads the key
// from the new keyring on a fresh one.
TEST(KeyringSession, KeyringRestartedMidRunIsReadAgain) {
  if (::getenv(kMarker) == nullptr) GTEST_SKIP() << "runs only inside its private session";
  KeyringsStoppedAtEnd stop_keyrings;
  ASSERT_TRUE(StartKeyring());
  auto store = credstore::New(install::Identity(install::Channel).keychain_service);
  // The process's connection may still be bound to a keyring an earlier test
  // stopped: the first call fails and drops it, as in the daemon.
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return store->Set(base::Context::Background(), "key-kept").has_value(); }));
  testing::KeySyncHarness h;
  h.settings.keychain = true;
  h.options.credentials = nullptr;
  Service& s = h.Make();
  ASSERT_TRUE(s.PropagateKeychainToken().has_value());
  EXPECT_EQ(h.Peer().AuthStatus(), "authenticated");

  const pid_t keyring = KeyringPid();
  ASSERT_GT(keyring, 0);
  ASSERT_EQ(::kill(keyring, SIGTERM), 0);
  ASSERT_TRUE(testutil::WaitFor([&] { return KeyringPid() == 0; }));
  EXPECT_FALSE(s.PropagateKeychainToken().has_value());
  EXPECT_EQ(h.Peer().AuthStatus(), "keychain_error");

  // The same login keyring, unlocked again: the key is still in it. A loaded
  // machine's keyring may still be opening its collection: wait until a
  // client of its own (a fresh connection) reads the key.
  const std::string lookup = "secret-tool lookup service '" +
                             install::Identity(install::Channel).keychain_service +
                             "' account api-key >/dev/null 2>&1";
  auto restart = [&] {
    ASSERT_TRUE(StartKeyring());
    ASSERT_TRUE(testutil::WaitFor([&] { return std::system(lookup.c_str()) == 0; }));
  };
  restart();
  ASSERT_TRUE(s.PropagateKeychainToken().has_value()) << "the first probe after the restart";
  EXPECT_EQ(h.Peer().Token(), "key-kept");

  // Restarted between two probes: the next probe meets the stale connection
  // first, and still reads the key.
  ASSERT_EQ(::kill(KeyringPid(), SIGTERM), 0);
  ASSERT_TRUE(testutil::WaitFor([&] { return KeyringPid() == 0; }));
  restart();
  ASSERT_TRUE(s.PropagateKeychainToken().has_value()) << "the probe that met the stale connection";
  EXPECT_EQ(h.Peer().Token(), "key-kept");
  EXPECT_FALSE(h.Peer().KeychainErr());
  EXPECT_EQ(h.Peer().AuthStatus(), "authenticated");
}

}  // namespace
}  // namespace qm::daemon

// Run plainly, the binary runs itself again inside a private D-Bus session
// with a fresh home. The bus has no service folders, so nothing starts a
// Secret Service for a caller: there is none until the test starts one.
constexpr char kBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
  if (::getenv(qm::daemon::kMarker) != nullptr || listing) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  char home[] = "/tmp/qm-late-keyring-XXXXXX";
  if (::mkdtemp(home) == nullptr) return 1;
  const std::string config = std::string(home) + "/bus.conf";
  if (std::FILE* f = std::fopen(config.c_str(), "w")) {
    std::fputs(kBusConfig, f);
    std::fclose(f);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home, 1);
    ::setenv("XDG_RUNTIME_DIR", home, 1);
    ::setenv(qm::daemon::kMarker, "1", 1);
    std::vector<std::string> args{"dbus-run-session", "--config-file=" + config, "--",
                                  std::filesystem::read_symlink("/proc/self/exe").string()};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> cargs;
    for (std::string& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    ::execvp(cargs[0], cargs.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
