// The process entry: the command line and its one-shot answers, the
// executable-name check, the launch-agent check and replay mode, then the
// start-up (legacy configuration, the first-run stub, the configuration,
// crash reporting, the key's move into the credential store, the state
// file, the pre-run /health, the sign-in gate), the service and the tray
// wired together, the signal watcher, and the tray's event loop on the
// main thread. The service task starts from the tray's ready callback.
//
//   int main(int argc, char** argv) { return qm::cmd::Main(argc, argv); }
//
// Exit codes: 0 for a normal stop and the one-shot modes that succeed; 1
// for start-up refusals, failed one-shot modes and a headless process's
// failed sign-in or run; 2 for a command line that does not parse; replay
// mode's own code.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pkg/base/error.h"
#include "services/daemon/internal/config/config.h"
#include "services/daemon/internal/credstore/credstore.h"
#include "services/daemon/internal/watchdog/watchdog.h"

namespace qm::cmd {

// The replaceable operations of the entry point; each empty one is the
// platform's own.
struct EntryDeps {
  std::function<void()> stop_launch_agent;  // nothing on this platform
  watchdog::ProbeFunc probe;                // the autostart entry's (watchdog.h)
  watchdog::ReconcileFunc reconcile;        // writes the autostart entry
};

int Main(int argc, char** argv);
int Main(const std::vector<std::string>& args, EntryDeps deps);

struct CommandLine {
  std::string config;
  bool config_set = false;  // -config was named, whatever its value
  std::string replay;
  bool watchdog_check = false;
  bool version = false;
  bool verify_trust_anchor = false;
  bool print_helper_team_id = false;
};

// The six flags: "-flag" or "--flag"; a path after a blank or "="; a
// switch alone or "=true"/"=false" (and 1, 0, t, f, TRUE, FALSE, ...).
// There are no operands: an argument that is not a flag (also one after
// "--") is a bad line. A bad line writes the error and the usage text to
// standard error and gives 2; -h or -help (also --help) writes the usage
// text to standard output and gives 0.
std::variant<CommandLine, int> ParseCommandLine(const std::vector<std::string>& args,
                                                const std::string& default_config);

// The first-run announcement and the stub daemon.json holding only the
// cloud address. The stub is created exclusively: it never replaces a file.
void HandleMissingConfig(const std::string& config_path);

// Moves a plaintext key (file or environment) into the credential store and
// saves daemon.json with "keychain": true and no "api_key". Failures:
// "write to credential store: ...", "save config after credential
// migration: ...".
base::Result<void> MigrateLegacyAPIKey(config::Config& cfg, credstore::Store& store);

namespace detail {
// The main thread's panic guard, armed once crash reporting runs: a fault
// that reaches the entry (no handler of ours took it) is reported and the
// reports flushed (2 s) before it ends the process as an unhandled fault.
void ArmPanicGuard();
}  // namespace detail

}  // namespace qm::cmd
