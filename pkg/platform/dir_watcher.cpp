/*
 * Turns the kernel's inotify records into events with full paths. Watch maps a watch descriptor to
 * its directory, and Read polls the inotify descriptor together with an eventfd and passes what it
 * reads to Decode, which looks the directory up again. Close and an ending context write to the
 * eventfd to get a blocked Read moving. Read holds read_mu_ throughout and takes dirs_mu_ only
 * inside Decode, so Watch can add directories while a Read is blocked.
 */
#include "pkg/platform/dir_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::platform {

const base::Error ErrWatcherClosed("watcher closed");
const base::Error ErrWatchOverflow("event queue overflowed: events were lost");

namespace {

// IN_ONLYDIR makes the kernel refuse a path that is not a directory, with ENOTDIR.
constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The order of this table is the order of names in WatchOpsString.
constexpr struct {
  WatchOp op;
  std::string_view name;
} kOpNames[] = {
    {kWatchCreate, "CREATE"}, {kWatchWrite, "WRITE"},   {kWatchRemove, "REMOVE"},
    {kWatchRename, "RENAME"}, {kWatchAttrib, "ATTRIB"},
};

// A rename inside a watched directory gives two events: rename for the old name and create for the
// new one. Bits without an operation, such as IN_ISDIR, are dropped.
uint32_t OpsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kWatchCreate;
  if (mask & IN_MODIFY) ops |= kWatchWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kWatchRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kWatchRename;
  if (mask & IN_ATTRIB) ops |= kWatchAttrib;
  return ops;
}

// "/var/log" and "a" give "/var/log/a", "/" and "a" give "/a", and "." and "a" give just "a". An
// empty name means the directory itself.
std::string JoinPath(const std::string& dir, std::string_view name) {
  if (name.empty()) return dir;
  if (dir.empty() || dir == ".") return std::string(name);
  std::string out = dir;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

std::string_view WatchOpName(WatchOp op) {
  for (const auto& entry : kOpNames) {
    if (entry.op == op) return entry.name;
  }
  return "";
}

std::string WatchOpsString(uint32_t ops) {
  std::string out;
  for (const auto& entry : kOpNames) {
    if (!(ops & entry.op)) continue;
    if (!out.empty()) out += '|';
    out += entry.name;
  }
  return out;
}

base::Result<std::unique_ptr<DirWatcher>> DirWatcher::Create() {
  // Non-blocking, so a read that finds the queue empty returns EAGAIN and does not hang while
  // read_mu_ is held.
  const int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return base::Fail(base::PathError("init", "inotify", errno));
  base::UniqueFd inotify_fd(inotify, "inotify");
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return base::Fail(base::PathError("create", "eventfd", errno));
  return std::unique_ptr<DirWatcher>(
      new DirWatcher(std::move(inotify_fd), base::UniqueFd(wake, "eventfd")));
}

DirWatcher::~DirWatcher() { Close(); }

base::Result<void> DirWatcher::Watch(const std::string& dir) {
  // Held from adding the watch until its path is stored. An event may be read in between, but
  // Decode then waits for the lock and finds the directory.
  std::lock_guard lock(dirs_mu_);
  if (closed_.load()) return base::Fail(ErrWatcherClosed);
  int wd = inotify_add_watch(inotify_fd_.Get(), dir.c_str(), kWatchMask);
  if (wd < 0) return base::Fail(base::PathError("watch", dir, errno));
  // The kernel returns the same descriptor for a directory already watched, so a repeated Watch
  // replaces the stored path.
  dirs_[wd] = dir;
  return {};
}

void DirWatcher::Wake() {
  uint64_t one = 1;
  // A full counter already means "wake up"; nothing to handle.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_.Get(), &one, sizeof one);
}

void DirWatcher::DrainWake() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(wake_fd_.Get(), &count, sizeof count);
}

void DirWatcher::Close() {
  if (closed_.exchange(true)) return;
  {
    // Wake a blocked Read; the descriptors stay open until it has left.
    std::lock_guard lock(dirs_mu_);
    Wake();
  }
  // Read must be woken before this, since it keeps read_mu_ while it blocks. The first dirs_mu_
  // lock is released by now, and scoped_lock takes both without risk of deadlock against Read,
  // which takes them one after the other.
  std::scoped_lock lock(read_mu_, dirs_mu_);
  // Nothing was written through them: a failed close loses nothing.
  inotify_fd_ = base::UniqueFd();
  wake_fd_ = base::UniqueFd();
  dirs_.clear();
}

void DirWatcher::Decode(const char* buf, size_t len, std::vector<WatchEvent>& out) {
  std::lock_guard lock(dirs_mu_);
  size_t at = 0;
  while (at + sizeof(struct inotify_event) <= len) {
    struct inotify_event ev;
    std::memcpy(&ev, buf + at, sizeof ev);
    const char* name_start = buf + at + sizeof ev;
    // Moves on before any continue. ev.len counts the name with its padding: a 16-byte header with
    // a len of 16 advances by 32.
    at += sizeof ev + ev.len;
    // Handled before the lookup, as an overflow record belongs to no directory. Several overflows
    // before the next report count as one.
    if (ev.mask & IN_Q_OVERFLOW) {
      if (!pending_error_) pending_error_ = ErrWatchOverflow;
      continue;
    }
    // The kernel has dropped this watch, for example because the directory was deleted, so its
    // descriptor must no longer map to a path.
    if (ev.mask & IN_IGNORED) {
      dirs_.erase(ev.wd);
      continue;
    }
    uint32_t ops = OpsOf(ev.mask);
    auto dir = dirs_.find(ev.wd);
    if (ops == 0 || dir == dirs_.end()) continue;
    // The name is padded with NUL bytes, so its length is found by strnlen and not taken from
    // ev.len.
    std::string_view name(name_start, ev.len > 0 ? strnlen(name_start, ev.len) : 0);
    out.push_back(WatchEvent{JoinPath(dir->second, name), ops});
  }
}

base::Result<std::vector<WatchEvent>> DirWatcher::Read(const base::Context& ctx) {
  std::lock_guard lock(read_mu_);
  std::vector<WatchEvent> events;
  if (closed_.load()) return base::Fail(ErrWatcherClosed);
  // Also the end of ctx's deadline, on whatever clock it is.
  auto wake_on_cancel = ctx.AfterCancel([this] { Wake(); });
  alignas(struct inotify_event) char buf[64 * 1024];
  while (true) {
    // Checked on each pass: Close sets the flag before it wakes the poll, so the pass after the
    // wake-up sees it.
    if (closed_.load()) return base::Fail(ErrWatcherClosed);
    if (pending_error_) {
      // Events already decoded go out first; the error follows on the next Read.
      if (!events.empty()) return events;
      base::Error err = *pending_error_;
      pending_error_.reset();
      return base::Fail(err);
    }
    // An ended context is a normal return with an empty list, not an error.
    if (!events.empty() || ctx.Done()) return events;
    struct pollfd fds[2] = {{inotify_fd_.Get(), POLLIN, 0}, {wake_fd_.Get(), POLLIN, 0}};
    // No timeout: deadlines, too, arrive through the eventfd.
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("poll", "inotify", errno));
    }
    // Without draining, the eventfd would stay readable and each later poll would return at once,
    // making the loop spin.
    if (fds[1].revents) DrainWake();
    if (fds[0].revents & POLLIN) {
      ssize_t got = ::read(inotify_fd_.Get(), buf, sizeof buf);
      // EAGAIN and EINTR only mean that nothing was read this time; the loop polls again.
      if (got < 0 && errno != EAGAIN && errno != EINTR) {
        return base::Fail(base::PathError("read", "inotify", errno));
      }
      if (got > 0) Decode(buf, static_cast<size_t>(got), events);
    }
  }
}

}  // namespace qm::platform
