// The launch-agent check: is the daemon's launch agent registered, and if
// not, register it again, unless the user quit the daemon from the tray.
//
// The launch agent here is the channel's XDG autostart entry
// (install::AutostartEntryPath): the session starts the daemon at login when
// the entry is there. It only starts the daemon; nothing keeps it alive.
// An entry the user turned off is still registered and is never rewritten.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace qm::watchdog {

// Whether label is registered, or an error.
using ProbeFunc = std::function<base::Result<bool>(const std::string& label)>;
// Registers label again with target.
using ReconcileFunc =
    std::function<base::Result<void>(const std::string& label, const std::string& target)>;

struct CheckResult {
  bool suppressed = false;      // user_quit was set: nothing probed
  bool rebootstrapped = false;  // the probe said unregistered and reconcile ran
};

// Fails with "watchdog: -config is required (ADR-151 D-4b fail-closed)" for
// an empty config_path and "watchdog: Probe and Reconcile are required" for
// a missing function, before anything is read. A state file that does not
// load is logged and read as user_quit false. Then: user_quit set logs
// "[watchdog] suppressed_user_quit=1 label=<label> — ..." and answers
// suppressed; otherwise probes label ("watchdog: probe <label>: ...") and,
// when unregistered, reconciles ("watchdog: reconcile <label>: ...").
base::Result<CheckResult> CheckAndReconcile(const std::string& config_path,
                                            const std::string& label, const std::string& target,
                                            const ProbeFunc& probe, const ReconcileFunc& reconcile);

// The platform probe: whether the autostart entry of the compiled-in
// channel whose launch-agent or watchdog label is label exists
// (detail::ProbeAutostartEntry). Fails for a label of no such channel.
base::Result<bool> ProbeRegistered(const std::string& label);

// The same probe for a daemon started with arguments (ReconcileBootstrapWith's):
// an entry whose Exec does not pass its "-config <file>" counts as not
// registered, unless it is turned off.
ProbeFunc ProbeRegisteredWith(std::vector<std::string> args);

// The platform reconcile: writes the autostart entry at target, the entry's
// path (detail::WriteAutostartEntry), starting this very executable
// (detail::EntryProgram) under the channel's display name, with no
// arguments.
base::Result<void> ReconcileBootstrap(const std::string& label, const std::string& target);

// The same reconcile with the entry's arguments after the program (for a
// daemon started with its own configuration: "-config" and that file's
// absolute path).
ReconcileFunc ReconcileBootstrapWith(std::vector<std::string> args);

// While held, the platform reconcile of this process writes nothing and
// fails with "autostart entry not written: the daemon is being
// uninstalled". Holding waits for a write under way, so that an uninstall
// that then removes the entry is never undone by a heartbeat's check.
// Release undoes it (the uninstall ended before the entry went).
void HoldReconcile();
void ReleaseReconcile();

namespace detail {

// The most of an autostart entry read; a larger file is no entry of ours.
inline constexpr size_t kMaxAutostartEntry = 64u << 10;

// The facts of a desktop entry the check reads (ReadEntryFacts): whether it
// is turned off, and the program its Exec starts and its arguments, quoting
// and escapes undone ("" and none when it has no Exec).
struct EntryFacts {
  bool turned_off = false;
  std::string program;
  std::vector<std::string> args;  // after the program
};

// Whether the desktop entry at path is there: false when nothing is, or
// when its Exec names by path a program that is not there (a file removed,
// or the "<path> (deleted)" of an earlier build), unless it is turned off;
// true for any other desktop entry, also one turned off (Hidden=true,
// X-GNOME-Autostart-enabled=false). With required ({"-config", file}), an
// entry not turned off whose Exec does not pass them ("-config file",
// "--config file", "-config=file") is not registered either. Nothing is
// followed or blocked on.
// Failures, each leaving the file alone:
//   "autostart entry "<path>" is not a regular file (a symbolic link)" (or
//     "a directory", "a FIFO", ...)
//   "autostart entry "<path>" is too large (<n> bytes) to be a desktop entry"
//   "autostart entry "<path>" is not a desktop entry (no [Desktop Entry] group)"
//   the look-up's or open's error ("open <path>: Permission denied").
//
// With a memo, an entry found to be a desktop entry is not read again while
// lstat shows the same file (device, inode) with the same size and change
// times: what it holds cannot have changed. Its program is still looked up
// at every probe. A probe that fails or finds nothing forgets it.
struct ProbeMemo;
base::Result<bool> ProbeAutostartEntry(const std::string& path, ProbeMemo* memo = nullptr,
                                       const std::vector<std::string>& required = {});

struct ProbeMemo {
  struct Stamp {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    EntryFacts facts;
  };
  std::mutex mu;              // held for a whole probe
  std::optional<Stamp> read;  // the desktop entry last read
  int files_read = 0;         // entries opened and read, for tests
};

// The text of the entry that starts executable with args at login under
// name. Each goes into Exec quoted whole, with the escapes the desktop
// entry rules ask for. Fails for what the Exec key cannot hold: "=" in the
// program, a control character other than tab and line end, or bytes that
// are not UTF-8 (the file is UTF-8).
base::Result<std::string> AutostartEntryText(const std::string& name, const std::string& executable,
                                             const std::vector<std::string>& args = {});

// The facts of a desktop entry's text.
EntryFacts ReadEntryFacts(std::string_view text);

// Whether an Exec's program is there: a name without "/" is looked up on
// the session's PATH, which the check cannot see, and counts as there.
bool ProgramPresent(const std::string& program);

// Writes the entry AutostartEntryText gives at path, atomically, 0644,
// creating the folder (0700) when missing. An entry the probe counts as not
// registered with args as required (its program gone, or its Exec lacking
// the "-config" of args; not turned off) is replaced, with one line saying
// so. Fails, writing nothing, when path is empty ("no autostart
// folder: no home directory") or anything else is already at path
// ("autostart entry "<path>" exists; left alone").
base::Result<void> WriteAutostartEntry(const std::string& path, const std::string& name,
                                       const std::string& executable,
                                       const std::vector<std::string>& args = {});

// The program an autostart entry should start, from the running program's
// link (/proc/self/exe's text) and the identity of the file it runs from.
// Once that file was replaced or removed the link reads "<path> (deleted)":
// then the file now at <path> is named, with one line saying so; when none
// is there this fails with "the daemon's program file "<path>" is gone;
// nothing to start at login".
struct RunningFile {
  dev_t dev = 0;
  ino_t ino = 0;
};
base::Result<std::string> EntryProgram(const std::string& link, const RunningFile& running);

}  // namespace detail

}  // namespace qm::watchdog
