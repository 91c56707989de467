// A real Secret Service for tests: a private D-Bus session with an unlocked
// gnome-keyring-daemon, started by the test binary itself.
//
// A test file that needs it defines main as
//   int main(int argc, char** argv) { return qm::testutil::KeyringTestMain(argc, argv); }
// Run plainly (by ctest or by hand) the binary re-executes itself under
//   HOME=<fresh dir> XDG_RUNTIME_DIR=<same> dbus-run-session -- sh -c 'eval "$(echo |
//   gnome-keyring-daemon
//       --unlock --components=secrets)"; <wait for the bus name>; exec <binary> <args>'
// and returns that run's exit code; listing tests skips the session. Works
// as root and without a display.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "pkg/testutil/testutil.h"

namespace qm::testutil {

int KeyringTestMain(int argc, char** argv);

// Whether this process runs inside the private session KeyringTestMain made.
bool InPrivateKeyring();

// Runs this test binary again with args and extra environment settings
// ("NAME=value"; "NAME=" unsets NAME), waits for it and returns its exit code.
int RunSelf(const std::vector<std::string>& args, const std::vector<std::string>& env);

// A private D-Bus session bus that can start no service, so no Secret
// Service is on it: a desktop without a keyring. Its address is for
// DBUS_SESSION_BUS_ADDRESS; empty when dbus-daemon could not start. The bus
// is stopped when this ends.
class BusWithoutSecrets {
 public:
  BusWithoutSecrets();
  ~BusWithoutSecrets();
  BusWithoutSecrets(const BusWithoutSecrets&) = delete;
  BusWithoutSecrets& operator=(const BusWithoutSecrets&) = delete;

  const std::string& Address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace qm::testutil
