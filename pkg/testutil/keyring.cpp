#include "pkg/testutil/keyring.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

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

}  // namespace qm::testutil
