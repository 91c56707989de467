/*
 * Forks children that switch from root to an unused numeric id and run a test's body there.
 * AsOtherUser waits for the body's exit code, while OtherUserTask leaves it running and learns
 * over a pipe that it is ready. HoldFlock and LinkRace make bodies for such a task, which end when
 * its destructor kills the child. The ids are picked in the parent before the fork.
 */
#include "pkg/testutil/other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace qm::testutil {
namespace {

// Whether id is free to stand for another user: no account, no group, not ours.
bool NobodysId(unsigned id) {
  const std::vector<gid_t> ours = [] {
    // The first call only asks for the count, the second fills the list; max turns a failure's -1
    // into an empty list.
    std::vector<gid_t> groups(std::max(::getgroups(0, nullptr), 0));
    groups.resize(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0));
    groups.insert(groups.end(), {::getgid(), ::getegid(), ::getuid(), ::geteuid()});
    return groups;
  }();
  if (std::find(ours.begin(), ours.end(), id) != ours.end()) return false;
  // Both lookups can share the buffer, as only the null checks on their results matter.
  std::vector<char> buf(1 << 16);
  struct passwd pw {};
  struct passwd* account = nullptr;
  struct group gr {};
  struct group* group = nullptr;
  ::getpwuid_r(id, &pw, buf.data(), buf.size(), &account);
  ::getgrgid_r(id, &gr, buf.data(), buf.size(), &group);
  return account == nullptr && group == nullptr;
}

unsigned PickOtherId() {
  for (unsigned id = 4242;; ++id) {
    if (NobodysId(id)) return id;
  }
}

// In the child: becomes uid and gid (looked up before the fork), or ends.
void BecomeOther(uid_t uid, gid_t gid) {
  // The user id goes last: once it is dropped, the process may no longer change its groups.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    _exit(126);
  }
}

}  // namespace

uid_t OtherUid() {
  static const uid_t id = PickOtherId();
  return id;
}

gid_t OtherGid() { return OtherUid(); }

bool CanActAsOtherUser() { return ::geteuid() == 0; }

int AsOtherUser(const std::function<int()>& body) {
  const uid_t uid = OtherUid();
  const gid_t gid = OtherGid();
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    BecomeOther(uid, gid);
    _exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  // 126 is BecomeOther's failure code, so a body returning 126 also reads as -1. Exit codes keep
  // eight bits: 256 would come back as 0.
  return WEXITSTATUS(status) == 126 ? -1 : WEXITSTATUS(status);
}

OtherUserTask::OtherUserTask(const Body& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const uid_t uid = OtherUid();
  const gid_t gid = OtherGid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    BecomeOther(uid, gid);
    _exit(body([&] {
      const char go = 1;
      static_cast<void>(::write(fds[1], &go, 1));
      ::close(fds[1]);
    }));
  }
  ::close(fds[1]);
  char go = 0;
  // The parent's own write end is closed by now, so a child that ends without calling ready leaves
  // no writer and read returns 0 instead of blocking.
  ready_ = pid_ > 0 && ::read(fds[0], &go, 1) == 1;
  ::close(fds[0]);
}

OtherUserTask::~OtherUserTask() {
  // A failed fork leaves -1, which kill would take as every process it may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

namespace {

bool SetImmutable(const std::filesystem::path& path, bool on) {
  // O_NONBLOCK keeps a FIFO from blocking the open, and O_NOFOLLOW makes a symbolic link fail
  // instead of reaching its target.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // Reads the flags first so that setting them back changes the immutable bit alone.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool LeftOutRows::Skip(std::string_view row) {
  if (can_) return false;
  rows_.emplace_back(row);
  return true;
}

std::string LeftOutRows::Reason() const {
  std::string reason = "needs " + need_ + "; left out:";
  for (size_t i = 0; i < rows_.size(); ++i) reason += (i ? ", \"" : " \"") + rows_[i] + "\"";
  return reason;
}

Immutable::Immutable(const std::filesystem::path& path) : path_(path) {
  ok_ = SetImmutable(path_, true);
}

Immutable::~Immutable() {
  if (ok_) SetImmutable(path_, false);
}

OtherUserTask::Body HoldFlock(const std::filesystem::path& path) {
  return [path](const std::function<void()>& ready) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // fd stays open on purpose: the lock lasts until the child ends.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
    ready();
    ::pause();
    return 0;
  };
}

OtherUserTask::Body LinkRace(const std::filesystem::path& dir, const std::string& prefix,
                             const std::filesystem::path& target) {
  // Captures copies, because the body runs after LinkRace has returned.
  return [=](const std::function<void()>& ready) {
    const int in = ::inotify_init1(IN_CLOEXEC);
    const int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The watch is set before ready(), so files created after Ready() is true are seen.
    if (in < 0 || at < 0 || ::inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_CLOSE_WRITE) < 0) {
      return 2;
    }
    // Made ahead: the swap is one rename.
    constexpr char kLink[] = ".racer-link";
    if (::symlinkat(target.c_str(), at, kLink) != 0) return 3;
    ready();
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n <= 0) return 0;
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        if (e->len > 0 && std::string_view(e->name).starts_with(prefix) &&
            ::renameat(at, kLink, at, e->name) == 0) {
          // The rename used up the link, so another is made for the next file. Its own create
          // event is skipped as long as prefix does not match ".racer-link".
          static_cast<void>(::symlinkat(target.c_str(), at, kLink));
        }
        // Records vary in length: len counts the name with its padding, so a 16-byte header and a
        // len of 16 advance off by 32.
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  };
}

}  // namespace qm::testutil
