// One live daemon per user and channel: an advisory flock on daemon.lock
// beside the state file, which the kernel releases when the process ends,
// however it ends, so a killed daemon never blocks the next start.
//
//   auto lock = InstanceLock::Acquire(daemonstate::LockFilePath(config_path));
//   if (!lock) { base::Logf("... {}", lock.error().message()); return 1; }
//   ... the daemon runs while lock lives ...
//
// The holder writes its process id into the file, so that a second start
// can name it. Replay and the one-shot modes take no lock.
#pragma once

#include <sys/types.h>

#include <string>

#include "pkg/base/error.h"
#include "pkg/base/os_error.h"

namespace qm::cmd {

// Another daemon holds the lock; the error's text names its pid.
extern const base::Error ErrAlreadyRunning;

class InstanceLock {
 public:
  // Takes the lock at path, creating the file (0600) and its folder (0700)
  // when missing, and writes this process's id into it. A start that finds
  // the lock held writes nothing and fails with ErrAlreadyRunning wrapped:
  // "another daemon is already running (pid <n>): <ErrAlreadyRunning>" ("pid
  // unknown" when the holder has not written it yet). A symbolic link, a
  // FIFO or any file that is not regular is refused unopened: "lock file
  // "<path>" is a symbolic link" / "... is not a regular file"; other
  // failures: "lock file "<path>": <cause>".
  static base::Result<InstanceLock> Acquire(const std::string& path);

  // The process id a lock file names; 0 when it names none.
  static pid_t HolderOf(const std::string& path);

 private:
  explicit InstanceLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;  // holds the flock until the process ends
};

}  // namespace qm::cmd
