#include "services/daemon/cmd/daemon/instance_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "pkg/base/env.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"

namespace qm::cmd {
namespace {

using namespace std::chrono_literals;

// How long a start looks at a holder that is not stopping before it
// refuses: room for one that has the lock but not yet written its id, or
// whose stop began a moment ago.
constexpr base::Duration kHolderLook = 500ms;
constexpr base::Duration kPollEvery = 20ms;
constexpr std::string_view kStoppingWord = "stopping";

base::Error LockFileError(const std::string& path, std::string_view what) {
  return base::Errorf("lock file {} {}", base::Quote(path), what);
}

base::Error FolderError(const std::string& dir, std::string_view what) {
  return base::Errorf("lock folder {} {}", base::Quote(dir), what);
}

// A folder of uid's that no one else may write, seen without following a
// link.
base::Result<void> CheckFolder(const std::string& dir, uid_t uid) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return base::Fail(
        base::Wrapf(base::PathError("lstat", dir, errno), "lock folder {}", base::Quote(dir)));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(FolderError(dir, "is not a folder"));
  if (st.st_uid != uid)
    return base::Fail(FolderError(dir, fmt::format("is owned by uid {}", st.st_uid)));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Fail(FolderError(dir, "may be written by other users"));
  }
  return {};
}

std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// Refuses what is there and is not a plain file, before anything opens it
// (opening a FIFO or a device may block or act).
base::Result<void> CheckKind(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return base::Fail(LockFileError(path, "is a symbolic link"));
  if (!S_ISREG(st.st_mode)) return base::Fail(LockFileError(path, "is not a regular file"));
  return {};
}

struct Record {
  pid_t pid = 0;  // 0: none written yet
  bool stopping = false;
};

// The holder's record: "<pid>" or "<pid> stopping" on the first line.
Record ReadRecord(int fd) {
  char text[64] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return {};
  std::string_view line(text, static_cast<size_t>(n));
  line = line.substr(0, line.find('\n'));
  Record r;
  const size_t blank = line.find(' ');
  const std::string_view digits = line.substr(0, blank);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), r.pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || r.pid <= 0) return {};
  r.stopping = blank != std::string_view::npos && line.substr(blank + 1) == kStoppingWord;
  return r;
}

Record ReadRecordAt(const std::string& path) {
  auto fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  return fd ? ReadRecord(fd->Get()) : Record{};
}

// Whether fd is still the file at path (not removed or replaced since it
// was opened).
bool StillAt(int fd, const std::string& path) {
  struct stat at {
  }, held{};
  return ::lstat(path.c_str(), &at) == 0 && ::fstat(fd, &held) == 0 && at.st_dev == held.st_dev &&
         at.st_ino == held.st_ino;
}

// A daemon whose lock file was removed or replaced while it ran still holds
// its flock on the old file: /proc/locks names its pid and the file's inode,
// and one of its descriptors names path with " (deleted)". Only this user's
// processes' descriptors can be read, so none of another user's is found.
// The holder's record, read through that descriptor; pid 0 when none.
Record RemovedFileHolder(const std::string& path) {
  std::ifstream locks("/proc/locks");
  const std::string removed = path + " (deleted)";
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string id, kind, mode, access, device;
    pid_t pid = 0;
    if (!(words >> id >> kind >> mode >> access >> pid >> device) || kind != "FLOCK" || pid <= 0 ||
        pid == ::getpid()) {
      continue;  // a waiter's line ("->"), another kind of lock, or ours
    }
    const std::string inode = device.substr(device.rfind(':') + 1);
    const std::string fds = fmt::format("/proc/{}/fd", pid);
    DIR* dir = ::opendir(fds.c_str());
    if (!dir) continue;
    Record found;
    while (const dirent* e = ::readdir(dir)) {
      const std::string link = fds + "/" + e->d_name;
      char target[PATH_MAX];
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      struct stat st {};
      if (n <= 0 || std::string_view(target, static_cast<size_t>(n)) != removed ||
          ::stat(link.c_str(), &st) != 0 || std::to_string(st.st_ino) != inode) {
        continue;
      }
      found = ReadRecordAt(link);
      if (found.pid == 0) found.pid = pid;
      break;
    }
    ::closedir(dir);
    if (found.pid > 0) return found;
  }
  return {};
}

// This process's record at the start of the file, the rest cut: a reader
// never finds the file empty.
base::Result<void> WriteRecord(int fd, const std::string& path, bool stopping) {
  const std::string text = stopping ? fmt::format("{} {}\n", ::getpid(), kStoppingWord)
                                    : fmt::format("{}\n", ::getpid());
  if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      (!stopping && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0)) {
    return base::Fail(base::PathError("write", path, errno));
  }
  return {};
}

base::Result<base::UniqueFd> OpenLockFile(const std::string& path) {
  auto wrap = [&](const base::Error& err) {
    return base::Fail(base::Wrapf(err, "lock file {}", base::Quote(path)));
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (auto kind = CheckKind(path, st); !kind) return base::Fail(kind.error());
  } else if (errno != ENOENT) {
    return wrap(base::PathError("lstat", path, errno));
  }
  auto fd = base::OpenFile(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (!fd) {
    if (const auto* e = fd.error().As<base::Errno>(); e && e->value == ELOOP) {
      return base::Fail(LockFileError(path, "is a symbolic link"));
    }
    return wrap(fd.error());
  }
  // Swapped for something else between the look and the open.
  if (::fstat(fd->Get(), &st) != 0) return wrap(base::PathError("fstat", path, errno));
  if (auto kind = CheckKind(path, st); !kind) return base::Fail(kind.error());
  return std::move(*fd);
}

}  // namespace

const base::Error ErrAlreadyRunning("only one daemon runs per user and channel");

LockPlaces RealLockPlaces() {
  LockPlaces p;
  p.uid = ::getuid();
  if (std::string xdg = base::Getenv("XDG_RUNTIME_DIR"); xdg.starts_with('/')) p.runtime_dir = xdg;
  p.session_dir = fmt::format("/run/user/{}", p.uid);
  p.tmp_dir = "/tmp";
  return p;
}

base::Result<std::string> LockFilePath(const LockPlaces& places, std::string_view name) {
  const std::string file = std::string(name) + ".lock";
  for (const std::string& place : {places.runtime_dir, places.session_dir}) {
    if (place.empty()) continue;
    if (const std::optional<std::string> dir = RealPath(place);
        dir && CheckFolder(*dir, places.uid)) {
      return base::PathJoin(*dir, file);
    }
  }
  const std::string root = RealPath(places.tmp_dir).value_or(places.tmp_dir);
  const std::string dir = base::PathJoin(root, fmt::format("quivermoss-{}", places.uid));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(
        base::Wrapf(base::PathError("mkdir", dir, errno), "lock folder {}", base::Quote(dir)));
  }
  if (auto ok = CheckFolder(dir, places.uid); !ok) return base::Fail(ok.error());
  return base::PathJoin(dir, file);
}

pid_t InstanceLock::HolderOf(const std::string& path) { return ReadRecordAt(path).pid; }

void InstanceLock::MarkStopping() const { static_cast<void>(WriteRecord(fd_.Get(), "", true)); }

base::Result<InstanceLock> InstanceLock::Acquire(const std::string& path, const base::Context& stop,
                                                 base::Duration stopping_wait) {
  auto fd = OpenLockFile(path);
  if (!fd) return base::Fail(fd.error());
  const auto now = [] { return std::chrono::steady_clock::now(); };
  std::optional<std::chrono::steady_clock::time_point> looked_since, stopping_since;
  for (;;) {
    Record holder;
    if (::flock(fd->Get(), LOCK_EX | LOCK_NB) == 0) {
      // Removed or replaced between the open and the lock: the lock must be
      // on the file a later start finds.
      if (!StillAt(fd->Get(), path)) {
        auto again = OpenLockFile(path);
        if (!again) return base::Fail(again.error());
        fd = std::move(again);
        continue;
      }
      holder = RemovedFileHolder(path);
      if (holder.pid == 0) {
        struct stat st {};
        if (::fstat(fd->Get(), &st) != 0) {
          return base::Fail(base::Wrapf(base::PathError("fstat", path, errno), "lock file {}",
                                        base::Quote(path)));
        }
        // Another name of the file may belong to anything: writing the id
        // here would write there.
        if (st.st_nlink > 1) return base::Fail(LockFileError(path, "has more than one link"));
        if (auto written = WriteRecord(fd->Get(), path, false); !written) {
          return base::Fail(base::Wrapf(written.error(), "lock file {}", base::Quote(path)));
        }
        return InstanceLock(std::move(*fd));
      }
      ::flock(fd->Get(), LOCK_UN);
    } else if (errno != EWOULDBLOCK) {
      return base::Fail(
          base::Wrapf(base::PathError("flock", path, errno), "lock file {}", base::Quote(path)));
    } else {
      holder = ReadRecord(fd->Get());
    }

    const auto t = now();
    if (!looked_since) looked_since = t;
    if (holder.stopping && !stopping_since) {
      stopping_since = t;
      base::Logf("[tarnwick-daemon] another daemon (pid {}) is stopping — waiting for it",
                 holder.pid);
    }
    const bool gave_up =
        stopping_since ? t - *stopping_since >= stopping_wait : t - *looked_since >= kHolderLook;
    if (gave_up) {
      const std::string who =
          holder.pid > 0 ? fmt::format("pid {}", holder.pid) : std::string("pid unknown");
      return base::Fail(
          base::Wrapf(ErrAlreadyRunning, "another daemon is already running ({})", who));
    }
    if (!base::SleepFor(stop, kPollEvery)) {
      if (auto err = stop.Err()) return base::Fail(*err);
    }
  }
}

}  // namespace qm::cmd
