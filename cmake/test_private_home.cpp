// Linked into every test binary: before any test runs, HOME and
// XDG_CONFIG_HOME name a private folder of this process, so that nothing a
// test starts (a heartbeat's launch-agent check, a default configuration
// folder) writes into the session of whoever runs the tests. A test that
// needs other values sets them itself.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct PrivateHome {
  std::string dir;
  pid_t owner = ::getpid();  // a forked child that exits leaves the folder to its parent

  PrivateHome() {
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qm-test-home-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("qm test: mkdtemp for a private HOME");
      std::abort();
    }
    dir = pattern;
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir + "/.config").c_str(), 1);
    ::unsetenv("APPDATA");
  }
  ~PrivateHome() {
    if (::getpid() != owner) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

const PrivateHome private_home;

}  // namespace
