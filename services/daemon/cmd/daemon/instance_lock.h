// One live daemon per user and channel: an advisory flock on a lock file in
// the user's runtime folder, named for the channel, so that no configuration
// path, state folder or link decides which file it is. The kernel releases
// the lock when the process ends, however it ends, so a killed daemon never
// blocks the next start.
//
//   auto path = LockFilePath(RealLockPlaces(), id.reverse_domain_id);
//   auto lock = path ? InstanceLock::Acquire(*path, stop) : ...;
//   if (!lock) { base::Logf("... {}", lock.error().message()); return 1; }
//   ... the daemon runs while lock lives; its stop begins with
//   lock->MarkStopping() ...
//
// The holder writes its process id into the file, so that a second start
// can name it, and marks it when its stop begins, so that a start meanwhile
// waits for the stop instead of refusing. Replay and the one-shot modes take
// no lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/os_error.h"
#include "services/daemon/internal/supervise/supervise.h"

namespace qm::cmd {

// Another daemon holds the lock; the error's text names its pid.
extern const base::Error ErrAlreadyRunning;

// How long a start waits for a daemon that is stopping: its stop's own
// limits (the final batch flush 5 s, the GRE flush 10 s, the local API 5 s),
// which the tray's quit also caps at kTrayQuitDrain, then the crash reports'
// 2 s, and a margin.
inline constexpr base::Duration kStoppingHolderWait =
    supervise::kTrayQuitDrain + std::chrono::seconds(5);

// Where the lock may live.
struct LockPlaces {
  std::string runtime_dir;  // $XDG_RUNTIME_DIR when absolute, else ""
  std::string session_dir;  // the login session's runtime folder, /run/user/<uid>
  std::string tmp_dir;      // "/tmp"
  uid_t uid = 0;
};

// This process's places (its real uid).
LockPlaces RealLockPlaces();

// The lock file <folder>/<name>.lock. The folder is the first of
// runtime_dir and session_dir that is a folder of uid's that no one else may
// write (a start from cron or su may lack XDG_RUNTIME_DIR, or carry another
// user's; the session's daemon has it); else the fallback
// <tmp_dir>/quivermoss-<uid>, made 0700, which must be a folder owned by uid
// that no one else may write, or fails: "lock folder "<dir>" is owned by
// uid <n>", "lock folder "<dir>" may be written by other users", "lock
// folder "<dir>" is not a folder" (a link in its place too), "lock folder
// "<dir>": <cause>". The path comes with links resolved.
base::Result<std::string> LockFilePath(const LockPlaces& places, std::string_view name);

class InstanceLock {
 public:
  // Takes the lock at path, creating the file (0600) when missing, never
  // truncating it on open, and writes this process's id into it. A start
  // that finds the lock held writes nothing: while the holder marks itself
  // stopping it waits for it, up to stopping_wait, else (after a short look
  // for a stop just beginning) it fails with ErrAlreadyRunning wrapped:
  // "another daemon is already running (pid <n>): <ErrAlreadyRunning>" ("pid
  // unknown" when the holder has not written it yet). A daemon still
  // holding a lock file someone removed or replaced counts as holding this
  // one. A symbolic link, a FIFO or any file that is not regular is refused
  // unopened: "lock file "<path>" is a symbolic link" / "... is not a
  // regular file"; a file with more than one link is refused unwritten:
  // "lock file "<path>" has more than one link"; other failures: "lock file
  // "<path>": <cause>". stop ending while it waits fails with its error.
  static base::Result<InstanceLock> Acquire(const std::string& path, const base::Context& stop,
                                            base::Duration stopping_wait = kStoppingHolderWait);

  // Marks the file: this daemon's stop has begun. Safe from any task.
  void MarkStopping() const;

  // The process id a lock file names; 0 when it names none.
  static pid_t HolderOf(const std::string& path);

 private:
  explicit InstanceLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;  // holds the flock until the process ends
};

}  // namespace qm::cmd
