#include "pkg/testutil/keyring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

extern char** environ;

namespace qm::testutil {
namespace {

constexpr char kMarker[] = "QM_PRIVATE_KEYRING";

std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// execve of argv with the current environment changed by env; returns the
// child's exit code (128 + signal when killed).
int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    for (const std::string& e : env) {
      const size_t eq = e.find('=');
      const std::string name = e.substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : e.substr(eq + 1);
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace

bool InPrivateKeyring() { return ::getenv(kMarker) != nullptr; }

int RunSelf(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv{SelfPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Spawn(argv, env);
}

int KeyringTestMain(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || strcmp(argv[i], "--gtest_list_tests") == 0;
  if (InPrivateKeyring() || listing) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  char home[] = "/tmp/qm-keyring-XXXXXX";
  if (::mkdtemp(home) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  // The keyring reads its password from stdin: an empty line, not an empty
  // input (which makes it ask through a prompt). It takes the bus name a
  // moment after it answers; until then the bus would start another keyring,
  // a locked one, for the first caller.
  std::vector<std::string> cmd{
      "dbus-run-session",
      "--",
      "sh",
      "-c",
      R"sh(eval "$(echo | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || exit 1
for i in $(seq 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true' && exec "$@"
  sleep 0.05
done
echo "keyring did not start" >&2
exit 1)sh",
      "sh",
      SelfPath()};
  for (int i = 1; i < argc; ++i) cmd.emplace_back(argv[i]);
  // The runtime directory too: the keyring daemon finds a running one there
  // and would join it instead of starting its own.
  const int code = Spawn(cmd, {std::string("HOME=") + home, std::string("XDG_RUNTIME_DIR=") + home,
                               std::string(kMarker) + "=1"});
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return code;
}

BusWithoutSecrets::BusWithoutSecrets() {
  const std::filesystem::path socket = dir_ / "bus";
  const std::filesystem::path conf = dir_ / "bus.conf";
  // No <servicedir> and no standard ones: nothing can be started on it. The
  // policy is the stock session bus's (with less, the bus's own errors
  // never reach the caller, who waits out its timeout).
  WriteFile(conf,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path=" +
                socket.string() +
                "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                "</busconfig>\n");
  std::string config_arg = "--config-file=" + conf.string();
  std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), config_arg.data(),
                             const_cast<char*>("--nofork"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int rc = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (std::filesystem::exists(socket)) address_ = "unix:path=" + socket.string();
}

BusWithoutSecrets::~BusWithoutSecrets() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace qm::testutil
