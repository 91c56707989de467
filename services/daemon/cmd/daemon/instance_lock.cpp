#include "services/daemon/cmd/daemon/instance_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Why a lock file cannot serve; empty when it can.
std::string Unfit(const struct stat& st, uid_t uid) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISREG(st.st_mode)) {
    return fmt::format("is not a regular file ({})", base::FileTypeName(st.st_mode));
  }
  if (st.st_uid != uid) return fmt::format("belongs to another user (uid {})", st.st_uid);
  return "";
}

// What opening a lock file gave: the descriptor, nothing there (a file not
// to be made), or why it cannot serve.
struct Opened {
  base::UniqueFd fd;
  bool absent = false;
  std::string unfit;
};

// Opens the file unfollowed and without waiting (opening a FIFO or a device
// may block or act), refusing what is not a plain file of uid's.
Opened OpenLockFile(const LockFile& file, uid_t uid) {
  const std::string& path = file.path;
  Opened o;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    o.unfit = Unfit(st, uid);
    if (!o.unfit.empty()) return o;
  } else if (errno == ENOENT && !file.make) {
    o.absent = true;
    return o;
  } else if (errno != ENOENT) {
    o.unfit = ": " + base::PathError("lstat", path, errno).message();
    return o;
  }
  const int create = file.make ? O_CREAT : 0;
  auto fd = base::OpenFile(path, O_RDWR | create | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (!fd) {
    if (const auto* e = fd.error().As<base::Errno>(); e && e->value == ELOOP) {
      o.unfit = "is a symbolic link";
    } else if (e && e->value == ENOENT && !file.make) {
      o.absent = true;
    } else {
      o.unfit = ": " + fd.error().message();
    }
    return o;
  }
  // Swapped for something else between the look and the open.
  if (::fstat(fd->Get(), &st) != 0) {
    o.unfit = ": " + base::PathError("fstat", path, errno).message();
    return o;
  }
  o.unfit = Unfit(st, uid);
  if (o.unfit.empty()) o.fd = std::move(*fd);
  return o;
}

std::string UnfitLine(const std::string& path, const std::string& why) {
  return fmt::format("lock file {}{}{} — passed over", base::Quote(path),
                     why.starts_with(':') ? "" : " ", why);
}

// One look at every lock file: the ones taken, and the records of the ones
// another daemon holds.
struct Attempt {
  std::vector<std::pair<base::UniqueFd, std::string>> taken;
  std::vector<Record> held;
};

Attempt TryAll(const LockPlan& plan, const std::function<void(size_t, const std::string&)>& unfit) {
  Attempt a;
  for (size_t i = 0; i < plan.files.size(); ++i) {
    const std::string& path = plan.files[i].path;
    Opened o = OpenLockFile(plan.files[i], plan.uid);
    bool locked = false;
    int err = 0;
    for (int again = 0; o.fd.Valid(); ++again) {
      if (::flock(o.fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        err = errno;
        break;
      }
      // Removed or replaced between the open and the lock: the lock must
      // be on the file a later start finds.
      if (StillAt(o.fd.Get(), path) || again == 3) {
        locked = true;
        break;
      }
      o = OpenLockFile(plan.files[i], plan.uid);
    }
    if (o.absent) continue;
    if (!o.fd.Valid()) {
      unfit(i, o.unfit);
    } else if (!locked) {
      if (err == EWOULDBLOCK) {
        a.held.push_back(ReadRecord(o.fd.Get()));
        continue;
      }
      unfit(i, ": " + base::PathError("flock", path, err).message());
      continue;
    }
    // The same daemon may still hold a removed or replaced file of this
    // name, whether or not the file there now serves.
    if (const Record removed = RemovedFileHolder(path); removed.pid > 0) {
      a.held.push_back(removed);
      continue;
    }
    if (!o.fd.Valid()) continue;
    struct stat st {};
    // Another name of the file may belong to anything: writing the id here
    // would write there.
    if (::fstat(o.fd.Get(), &st) != 0 || st.st_nlink > 1) {
      unfit(i, "has more than one link");
      continue;
    }
    a.taken.emplace_back(std::move(o.fd), path);
  }
  return a;
}

}  // namespace

const base::Error ErrAlreadyRunning("only one daemon runs per user and channel");

LockPlaces RealLockPlaces(std::vector<LockFile> release_locks) {
  LockPlaces p;
  p.uid = ::getuid();
  // The database's, not $HOME: every start of this user finds the same.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(p.uid, &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir) {
    p.home_dir = pw.pw_dir;
  }
  if (std::string xdg = base::Getenv("XDG_RUNTIME_DIR"); xdg.starts_with('/')) p.runtime_dir = xdg;
  p.session_dir = fmt::format("/run/user/{}", p.uid);
  p.release_locks = std::move(release_locks);
  return p;
}

std::string HomeLockFolder(const LockPlaces& places) {
  if (!places.home_dir.starts_with('/')) return "";
  const std::string home = RealPath(places.home_dir).value_or(places.home_dir);
  return base::PathJoin(home, ".local/state");
}

std::vector<std::string> MissingFolders(const std::string& path) {
  std::vector<std::string> missing;
  struct stat st {};
  for (std::string dir = path; dir.starts_with('/') && dir != "/"; dir = base::PathDir(dir)) {
    if (::lstat(dir.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(dir);
  }
  return missing;
}

LockPlan PlanLocks(const LockPlaces& places, std::string_view name) {
  LockPlan plan;
  plan.uid = places.uid;
  const std::string file = std::string(name) + ".lock";
  std::vector<std::string> dirs;  // real paths already listed
  auto add = [&](const std::string& dir, const std::string& base, bool make) {
    if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) return;
    dirs.push_back(dir);
    plan.files.push_back({base::PathJoin(dir, base), make});
  };
  // The folder no session, environment or mount decides.
  if (places.home_dir.empty() || !places.home_dir.starts_with('/')) {
    plan.passed_over.push_back(fmt::format(
        "no home folder for uid {} in the password database: no lock there", places.uid));
  } else {
    const std::string state = HomeLockFolder(places);
    base::Result<void> fit = base::MkdirAll(state, 0700);
    std::optional<std::string> dir;
    if (fit) {
      dir = RealPath(state);
      fit = dir ? CheckFolder(*dir, places.uid)
                : base::Result<void>(base::Fail(base::PathError("realpath", state, errno)));
    }
    if (fit) {
      add(*dir, file, true);
    } else {
      plan.passed_over.push_back(
          fmt::format("no lock in the home folder: {} — passed over", fit.error().message()));
    }
  }
  for (const std::string& place : {places.runtime_dir, places.session_dir}) {
    if (place.empty()) continue;
    if (const std::optional<std::string> dir = RealPath(place);
        dir && CheckFolder(*dir, places.uid)) {
      add(*dir, file, true);
    }
  }
  for (const LockFile& lock : places.release_locks) {
    if (const std::optional<std::string> dir = RealPath(base::PathDir(lock.path));
        dir && CheckFolder(*dir, places.uid)) {
      add(*dir, std::string(base::PathBase(lock.path)), lock.make);
    }
  }
  return plan;
}

pid_t InstanceLock::HolderOf(const std::string& path) { return ReadRecordAt(path).pid; }

base::Result<void> InstanceLock::RemoveMade() const {
  std::vector<base::Error> failed;
  for (size_t i = 0; i < fds_.size(); ++i) {
    const std::string& path = made_files_[i];
    // Never a file another start put in its place.
    if (path.empty() || !StillAt(fds_[i].Get(), path)) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      failed.push_back(base::Wrapf(base::PathError("unlink", path, errno), "remove lock file {}",
                                   base::Quote(path)));
    }
  }
  for (const std::string& dir : made_folders_) {
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) continue;
    if (errno == ENOTEMPTY || errno == EEXIST) break;  // its parents hold it
    failed.push_back(base::Wrapf(base::PathError("rmdir", dir, errno), "remove lock folder {}",
                                 base::Quote(dir)));
    break;
  }
  if (failed.empty()) return {};
  if (failed.size() == 1) return base::Fail(failed.front());
  return base::Fail(base::Join(std::move(failed)));
}

void InstanceLock::MarkStopping() const {
  for (const base::UniqueFd& fd : fds_) static_cast<void>(WriteRecord(fd.Get(), "", true));
}

base::Result<InstanceLock> InstanceLock::Acquire(const LockPlan& plan, const base::Context& stop,
                                                 base::Duration stopping_wait,
                                                 const LineFunc& line) {
  const auto say = [&](const std::string& text) {
    if (line) line(text);
  };
  std::vector<bool> said(plan.files.size(), false);
  const auto unfit = [&](size_t i, const std::string& why) {
    if (said[i]) return;
    said[i] = true;
    say(UnfitLine(plan.files[i].path, why));
  };
  const auto now = [] { return std::chrono::steady_clock::now(); };
  std::optional<std::chrono::steady_clock::time_point> looked_since, stopping_since;
  for (;;) {
    Attempt a = TryAll(plan, unfit);
    if (a.held.empty()) {
      if (a.taken.empty()) {
        say("no one-daemon lock could be held: a second daemon of this user would not be refused");
      }
      std::vector<base::UniqueFd> fds;
      std::vector<std::string> made;
      for (auto& [fd, path] : a.taken) {
        const bool make = std::any_of(plan.files.begin(), plan.files.end(),
                                      [&](const LockFile& f) { return f.path == path && f.make; });
        made.push_back(make ? path : "");
        if (auto written = WriteRecord(fd.Get(), path, false); !written) {
          // Held all the same; an empty file names nobody rather than an
          // earlier daemon.
          static_cast<void>(::ftruncate(fd.Get(), 0));
          say(fmt::format("lock file {} holds, without this daemon's pid: {}", base::Quote(path),
                          written.error().message()));
        }
        fds.push_back(std::move(fd));
      }
      return InstanceLock(std::move(fds), std::move(made));
    }
    a.taken.clear();  // let go: another daemon holds the rest

    Record holder = a.held.front();
    for (const Record& r : a.held) {
      if (holder.pid == 0 && r.pid > 0) holder.pid = r.pid;
      holder.stopping |= r.stopping;
    }
    const auto t = now();
    if (!looked_since) looked_since = t;
    if (holder.stopping && !stopping_since) {
      stopping_since = t;
      base::Logf("[tarnwick-daemon] another daemon (pid {}) is stopping — waiting for it",
                 holder.pid);
    } else if (!holder.stopping && stopping_since) {
      // That one has ended and another has started since.
      stopping_since.reset();
      looked_since = t;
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
