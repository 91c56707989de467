// Uninstall: POST /api/v1/system/uninstall takes the daemon off the machine.
//
// On Windows it ends and deletes the daemon's scheduled tasks (the current
// one and two of the product's earlier names) and, with "?purge=true",
// first deletes the stored API keys and the configuration directories; then
// it answers and the process exits 200 ms later, without the service's
// shutdown steps (after a purge nothing may be written back). On this
// system the daemon's one scheduled start is its XDG autostart entry: the
// task step removes that entry, the purge is the same, and the program
// itself stays where its owner put it (a package or a build folder). The
// Windows steps are built on every system and tested through the
// replaceable operations below.
//
// Here a purge never stops half way: whatever fails before the first
// folder is deleted stops it with nothing deleted (the daemon runs on),
// and once the folders go the uninstall goes to its end (the daemon
// exits) and the answer names what could not be removed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace qm::localapi {

// "automatic uninstall not supported on this platform" (answered 400).
extern const base::Error ErrUninstallNotSupported;

// The scheduled tasks, current first, then the legacy ones in the order
// they are removed.
inline constexpr std::string_view kCurrentTask = "Quivermoss-Daemon";
inline const std::vector<std::string> kLegacyTasks = {"Brackfen-Daemon",
                                                      "Tarnwick-Companion-Daemon"};

// The process-wide operations the uninstall acts through. Tests replace
// them; replace them only while no uninstall runs.
//   exit_process:      ends the process with the code (default: at once,
//                      without running exit handlers).
//   run_schtasks_exec: runs the task scheduler with the arguments
//                      (default RunSchtasks).
//   delete_credential: deletes the API key of a credential-store service
//                      (default keychain::DeleteForService, at most 10 s).
//   remove_autostart:  this system's task step: removes the channel's
//                      autostart entry (default RemoveAutostartEntry).
//   remove_lock_files: the purge's last step: removes the one-daemon lock
//                      files and the folders the running daemon made for
//                      them (default: nothing; the entry point sets it
//                      once it holds its locks).
//   key_in_store:      whether the configuration keeps the API key in the
//                      credential store ("keychain" in daemon.json), asked
//                      when the purge reaches no store (default: yes; the
//                      entry point, which holds the configuration, sets it).
using ExitFunc = std::function<void(int code)>;
using SchtasksFunc = std::function<base::Result<void>(const std::vector<std::string>& args)>;
using DeleteCredentialFunc = std::function<base::Result<void>(const std::string& service)>;
using RemoveAutostartFunc = std::function<base::Result<void>(std::string_view channel)>;
extern ExitFunc exit_process;
extern SchtasksFunc run_schtasks_exec;
extern DeleteCredentialFunc delete_credential;
extern RemoveAutostartFunc remove_autostart;
using RemoveLockFilesFunc = std::function<base::Result<void>()>;
extern RemoveLockFilesFunc remove_lock_files;
using KeyInStoreFunc = std::function<bool()>;
extern KeyInStoreFunc key_in_store;

// The uninstall of this system for the channel: the message of the answer,
// or the failure (RunLinuxUninstall here).
base::Result<std::string> RunPlatformUninstall(bool purge, std::string_view channel);

// This system's uninstall. Without purge it removes the autostart entry
// (remove_autostart). With purge, in this order:
//   1. PurgeCredentials (with key_in_store): a missing key counts as
//      deleted, and so does a store out of reach when the configuration
//      keeps no key in one; any other failure (a locked store, one that
//      fails to delete, none to reach that should hold the key) ends the
//      uninstall, nothing else touched;
//   2. the autostart entry; a failure ends the uninstall, the folders kept;
//   3. the folders of PurgeFolders, each tried, then remove_lock_files:
//      from here on every step runs and the uninstall succeeds, its message
//      naming each failure ("Not removed: <failure>; <failure>."). A state
//      folder that is the player's own link to a folder of his own (reached
//      only through links of his or root's, walked from descriptor to
//      descriptor as the kernel would, and neither the home nor a folder
//      that holds the link or the home, told apart by device and inode)
//      goes with that folder's tree, removed through the descriptor checked
//      so that no rename on the way reaches anything else meanwhile; any
//      other link in its place that leads somewhere stays, with what it
//      leads to, and is named ("remove state dir <path>: a link to
//      "<target>", kept with it: <why>"). A folder moved away before it
//      could go is left, emptied, and named.
// Either way the message then names each earlier product's folder that is
// kept and still holds a key in plain text (KeptFoldersWithKeys), and the
// log says each in a warning. Its messages:
//   "Daemon stopped and removed from start at login. The program itself
//    stays where it was installed: remove its package, or delete its build
//    folder, to remove it." (with purge: "Daemon stopped, removed from start
//    at login, and config wiped. ...")
base::Result<std::string> RunLinuxUninstall(bool purge, std::string_view channel);

// Removes the channel's autostart entry (install::AutostartEntryPath); one
// that is not there counts as removed, and a link in its place is removed
// itself, never what it points to. Fails with "remove autostart entry:
// unlink <path>: <reason>" (a directory in its place, a folder not
// writable) or "remove autostart entry: no home directory".
base::Result<void> RemoveAutostartEntry(std::string_view channel);

// The Windows uninstall: RunUninstallSteps with PurgeCredentials,
// RemoveConfigDirs and TerminateTasks over the replaceable operations.
base::Result<std::string> RunWindowsUninstall(bool purge, std::string_view channel);

// Runs "schtasks" with args and classifies the outcome (ClassifySchtasks).
// The run is given 30 s; then it is killed and fails.
base::Result<void> RunSchtasks(const std::vector<std::string>& args);

namespace detail {

using Step = std::function<base::Result<void>()>;

// With purge: the credential step, then the directory step (even when the
// first failed); either failure ends the uninstall with both failures
// joined, leaving the tasks in place. Then the task step.
base::Result<void> RunUninstallSteps(bool purge, const Step& credentials, const Step& directories,
                                     const Step& tasks);

// Deletes the API key of the channel's credential-store service and, on
// "stable", of the earlier product's. A missing key counts as deleted, and
// so does a store out of reach (keychain::ErrNoCredentialStore) when
// key_in_store is false (logged once); each other failure, and an
// unreachable store when key_in_store is true, is noted as "delete
// credential "<service>": <cause>" and the next service still tried. Fails
// with "purge credentials: <noted, joined>".
base::Result<void> PurgeCredentials(const DeleteCredentialFunc& remove, std::string_view channel,
                                    bool key_in_store);

// The folders this system's purge removes, in order, each with the prefix
// of its failure: the channel's configuration folder under
// install::ConfigRoot() ("remove config dir"), "brackfen" there ("remove
// legacy config dir"), the channel's state folder when it is another
// ("remove state dir", the one whose own link is followed) and the previous
// Linux build's folder ("remove previous config dir"). Fails with "no
// configuration folder (no APPDATA, XDG_CONFIG_HOME or home directory);
// cannot purge config" when there is no root.
struct PurgeFolder {
  std::string path;
  std::string_view failure;
  bool follow_own_link = false;
};
base::Result<std::vector<PurgeFolder>> PurgeFolders(std::string_view channel);

// The earlier products' configuration folders the purge keeps whose
// daemon.json holds an API key or token in plain text ("api_key" or
// "daemon_jwt" non-empty, the key matched without regard to case); only a
// regular file of at most 1 MiB is read.
std::vector<std::string> KeptFoldersWithKeys();

// Removes the channel's configuration directory, then "brackfen" under
// APPDATA. Fails with "APPDATA env var is empty; cannot purge config"
// (removing nothing), "remove config dir <path>: <cause>" or "remove legacy
// config dir <path>: <cause>". A missing directory counts as removed.
base::Result<void> RemoveConfigDirs(std::string_view channel);

// Ends, then deletes, each legacy task in order; then deletes, then ends,
// the current one. The first failure ends the step: "schtasks /End <task>:
// <cause>" or "schtasks /Delete <task>: <cause>".
base::Result<void> TerminateTasks(const SchtasksFunc& run, std::string_view current,
                                  const std::vector<std::string>& legacy);

// How a command ended: its failure (it could not start, exited non-zero, or
// ran out of time), and its standard output and error together.
struct CommandOutcome {
  std::optional<base::Error> failure;
  std::string output;
};

// A task-scheduler run: success, also when the output says the task does
// not exist or is not running (it is already gone or stopped); otherwise
// "schtasks <args joined by blanks> failed: <failure> (output: <output
// trimmed>)".
base::Result<void> ClassifySchtasks(const std::vector<std::string>& args,
                                    const CommandOutcome& outcome);

// Runs program (searched on PATH) with args, capturing standard output and
// error together, for at most timeout on clock. Failures read
// "exec: "<program>": <reason>", "exit status <n>", "signal <n>" or
// "timed out after <timeout>".
CommandOutcome RunCommand(const std::string& program, const std::vector<std::string>& args,
                          base::Duration timeout, base::Clock& clock = base::RealClock());

}  // namespace detail

}  // namespace qm::localapi
