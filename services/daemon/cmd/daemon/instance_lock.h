// One live daemon per user and channel: advisory flocks on lock files named
// for the channel, one in a folder that depends on the user alone (under the
// home the password database gives, by real path) and one in each runtime
// folder the start can see, so that no session, runtime folder, environment,
// configuration path or state folder decides which file a start finds. A
// start is refused while any of them is held. The kernel releases the locks
// when the process ends, however it ends, so a killed daemon never blocks
// the next start.
//
//   auto plan = PlanLocks(RealLockPlaces(release_locks), id.reverse_domain_id);
//   for (const auto& line : plan.passed_over) ...log it...
//   auto lock = InstanceLock::Acquire(plan, stop, kStoppingHolderWait, log_line);
//   if (!lock) { base::Logf("... {}", lock.error().message()); return 1; }
//   ... the daemon runs while lock lives; its stop begins with
//   lock->MarkStopping() ...
//
// The holder writes its process id into each file, so that a second start
// can name it, and marks them when its stop begins, so that a start
// meanwhile waits for the stop instead of refusing. No lock lies in a
// folder another user could have made first (the shared /tmp, where the
// last release fell back to), nothing another user owns counts, and no lock
// another user holds: at worst a place is passed over with one line. Replay and the one-shot modes
// take no lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/os_error.h"
#include "services/daemon/internal/supervise/supervise.h"

namespace qm::cmd {

// Another daemon holds a lock; the error's text names its pid.
extern const base::Error ErrAlreadyRunning;

// How long a start waits for a daemon that is stopping: its stop's own
// limits (the final batch flush 5 s, the GRE flush 10 s, the local API 5 s),
// which the tray's quit also caps at kTrayQuitDrain, then the crash reports'
// 2 s, and a margin.
inline constexpr base::Duration kStoppingHolderWait =
    supervise::kTrayQuitDrain + std::chrono::seconds(5);

// The file name the release before this lock kept in its state folder.
inline constexpr std::string_view kReleaseLockName = "daemon.lock";

struct LockFile {
  std::string path;
  bool make = true;  // created when missing; else taken only when there
};

// Where the locks may live.
struct LockPlaces {
  std::string home_dir;     // the password database's home of uid, "" when none
  std::string runtime_dir;  // $XDG_RUNTIME_DIR when absolute, else ""
  std::string session_dir;  // the login session's runtime folder, /run/user/<uid>
  // The files where the releases before kept their lock (kReleaseLockName
  // beside their state file).
  std::vector<LockFile> release_locks;
  uid_t uid = 0;
};

// This process's places (its real uid), with the given release files.
LockPlaces RealLockPlaces(std::vector<LockFile> release_locks);

// The folder of the home's lock: <home>/.local/state, the home by real
// path; "" when places has no absolute home.
std::string HomeLockFolder(const LockPlaces& places);

// The folders of path that do not exist yet, path's own first and its
// highest missing parent last: what making path would make, in the order
// they could be removed again.
std::vector<std::string> MissingFolders(const std::string& path);

struct LockPlan {
  // In the order a start takes them: the home's first, so that starts
  // racing through different places meet at one file.
  std::vector<LockFile> files;
  // A line for each place that should have served and could not (the
  // home's), for the caller to log.
  std::vector<std::string> passed_over;
  uid_t uid = 0;
};

// The lock files, each found with links resolved and each in a folder that
// is this user's alone (base::CheckOwnEntry, the state folder's rule: write
// access of his own group is his), the same folder listed once:
//   <home>/.local/state/<name>.lock, made with its folders (0700);
//   <runtime_dir>/<name>.lock and <session_dir>/<name>.lock;
//   each release file whose folder is there.
// A runtime folder that is missing, relative, another user's or open to
// others is passed over without a line.
LockPlan PlanLocks(const LockPlaces& places, std::string_view name);

// Gives this process the command name name (cut to 15 bytes) unless it
// already has one a daemon runs under (install::DaemonCommandNames), so
// that a later start finds it among the possible holders of a removed lock
// file whatever file it was started from. Call it on the main thread before
// Acquire.
void NameAsDaemon(const std::string& name);

class InstanceLock {
 public:
  using LineFunc = std::function<void(const std::string&)>;

  // Takes every file of plan in its order, creating those marked make
  // (0600), never truncating one on open, and writes this process's id into
  // each. The first file that serves is the gate: a start that finds it, or
  // any later one, held writes nothing, lets go of what it took and looks
  // again every 20 ms. While the holder marks itself stopping it waits for
  // it, up to stopping_wait; a holder that has written its pid is looked at
  // for 500 ms (a stop just beginning); one that has not yet (another start,
  // taking the rest) for 3 s. It then fails with ErrAlreadyRunning wrapped:
  // "another daemon is already running (pid <n>): <ErrAlreadyRunning>", the
  // pid the file names when its flock's holder wrote it, else that holder's
  // ("pid unknown" when neither can be known, as for a holder in a pid
  // namespace this one cannot see). So racing starts leave exactly one
  // running. A daemon still holding a lock file someone removed or replaced
  // counts as holding it: it is looked for among this user's processes that
  // run as a daemon (NameAsDaemon). A waiting start reads /proc/locks (where
  // other users' holders show) at most four times a second. A file that
  // cannot serve (a symbolic link, a FIFO or
  // anything not regular, a file with more than one link, another user's,
  // one that cannot be opened) is passed over with one line to line ("lock
  // file "<path>" is not a regular file (a FIFO)"); so is an id that cannot
  // be written (the lock still holds, its file left empty). Holding no file
  // at all is said in one line and is no failure. Only a daemon of
  // plan.uid's counts as running: a file others could open, and so hold, or
  // one another user's process holds, is replaced by a new one of this
  // user's alone (0600), locked before it takes the old one's place, with
  // one line ("lock file "<path>" is held by another user's process —
  // replaced by one of this user's alone (mode 0600)"). One start at a time
  // replaces a file, under an flock on "<path>.replacing"; an entry there
  // that is not a file of this user's alone is set aside first
  // (base::MoveAside), with one line. stop ending while it waits fails with
  // its error.
  static base::Result<InstanceLock> Acquire(const LockPlan& plan, const base::Context& stop,
                                            base::Duration stopping_wait = kStoppingHolderWait,
                                            const LineFunc& line = nullptr);

  // Marks the files: this daemon's stop has begun. Safe from any task.
  void MarkStopping() const;

  // How many lock files this daemon holds.
  size_t Held() const { return fds_.size(); }

  // Notes the folders made for the locks (MissingFolders of HomeLockFolder,
  // taken before the start made any), for RemoveMade.
  void NoteMadeFolders(std::vector<std::string> folders) { made_folders_ = std::move(folders); }

  // Takes away what this daemon made for its locks, for the uninstall: each
  // held file the plan marked make, while it is still the file held there,
  // then each noted folder that is empty by then. A folder that is not
  // empty stays, silently. Fails with the failures joined, one line each:
  // "remove lock file "<path>": <cause>", "remove lock folder "<path>":
  // <cause>". The locks hold until the process ends.
  base::Result<void> RemoveMade() const;

  // The process id a lock file names; 0 when it names none.
  static pid_t HolderOf(const std::string& path);

 private:
  InstanceLock(std::vector<base::UniqueFd> fds, std::vector<std::string> made_files)
      : fds_(std::move(fds)), made_files_(std::move(made_files)) {}
  std::vector<base::UniqueFd> fds_;  // hold the flocks until the process ends
  // The held files marked make, beside their descriptors (same index; ""
  // for a file not to remove).
  std::vector<std::string> made_files_;
  std::vector<std::string> made_folders_;
};

}  // namespace qm::cmd
