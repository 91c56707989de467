// DirWatcher: change events for the files of watched directories (inotify).
//
// Each event names a path (the directory joined with the file's name, or the
// directory itself when it is removed or moved) and what happened to it.
// Events and errors come out of one blocking call, Read, in kernel order.
// Close ends the stream: a Read blocked in another task returns at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/os_error.h"

namespace qm::platform {

// Operations; an event carries one or more of them.
enum WatchOp : uint32_t {
  kWatchCreate = 1 << 0,  // created, or moved into the directory
  kWatchWrite = 1 << 1,   // content written
  kWatchRemove = 1 << 2,  // deleted
  kWatchRename = 1 << 3,  // moved away from this name
  kWatchAttrib = 1 << 4,  // attributes changed (permissions, times, links)
};

// "CREATE", "WRITE", "REMOVE", "RENAME", "ATTRIB".
std::string_view WatchOpName(WatchOp op);
// The names of all ops in ops joined by "|", in the order above.
std::string WatchOpsString(uint32_t ops);

struct WatchEvent {
  std::string path;
  uint32_t ops = 0;
  bool Has(WatchOp op) const { return (ops & op) != 0; }
};

// Read after Close: the stream has ended.
extern const base::Error ErrWatcherClosed;
// The kernel's event queue overflowed: events were lost; rescan what matters.
extern const base::Error ErrWatchOverflow;

class DirWatcher {
 public:
  // Fails with "init inotify: <reason>" or "create eventfd: <reason>"
  // (base::PathError) when the kernel refuses.
  static base::Result<std::unique_ptr<DirWatcher>> Create();

  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // Starts watching the directory dir (not a file; not recursive).
  // Fails with "watch <dir>: <reason>" (base::PathError).
  base::Result<void> Watch(const std::string& dir);

  // Waits for events until ctx ends or until Close, and returns what arrived
  // (possibly nothing). A time limit is a deadline on ctx, on any clock
  // (base::WithTimeout(ctx, d, clock)): its clock ends ctx, which wakes the
  // read. Fails with ErrWatcherClosed once closed, with ErrWatchOverflow
  // after lost events (the watcher goes on), or with a read error. One
  // reader at a time.
  base::Result<std::vector<WatchEvent>> Read(const base::Context& ctx);

  // Ends the stream and releases the kernel resources; waits for a blocked
  // Read to return. Idempotent; safe from any task.
  void Close();

 private:
  DirWatcher(base::UniqueFd inotify_fd, base::UniqueFd wake_fd)
      : inotify_fd_(std::move(inotify_fd)), wake_fd_(std::move(wake_fd)) {}
  void Wake();
  void DrainWake();
  // Parses one read of the inotify descriptor into out; overflow lands in pending_error_.
  void Decode(const char* buf, size_t len, std::vector<WatchEvent>& out);

  base::UniqueFd inotify_fd_;
  base::UniqueFd wake_fd_;  // eventfd: Close and cancellation wake a blocked Read
  std::atomic<bool> closed_{false};
  std::mutex read_mu_;  // held by Read while it uses the descriptors; Close waits on it
  std::mutex dirs_mu_;  // guards dirs_
  std::map<int, std::string> dirs_;           // watch descriptor -> directory
  std::optional<base::Error> pending_error_;  // reported by the next Read; under read_mu_
};

}  // namespace qm::platform
