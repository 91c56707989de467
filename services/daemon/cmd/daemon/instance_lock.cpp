#include "services/daemon/cmd/daemon/instance_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "pkg/base/env.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/own_file.h"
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

// A folder of this user's alone (the state folder's rule, so that his own
// group's write access is his), seen without following a link.
base::Result<void> CheckFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return base::Fail(
        base::Wrapf(base::PathError("lstat", dir, errno), "lock folder {}", base::Quote(dir)));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(FolderError(dir, "is not a folder"));
  return base::CheckOwnEntry(st, "lock folder " + base::Quote(dir));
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

// The real uid of process pid; nullopt when it cannot be read (it ended).
std::optional<uid_t> UidOf(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    uid_t uid = 0;
    if (line.starts_with("Uid:") && std::istringstream(line.substr(4)) >> uid) return uid;
  }
  return std::nullopt;
}

// A file system as /proc/locks names it: "<major>:<minor>:", in hex.
std::string LocksDevice(dev_t dev) { return fmt::format("{:02x}:{:02x}:", major(dev), minor(dev)); }

// A file as /proc/locks names it: "<major>:<minor>:<inode>".
std::string LocksFile(const struct stat& st) {
  return LocksDevice(st.st_dev) + std::to_string(st.st_ino);
}

// One flock held now: its holder (0 when /proc/locks cannot name it) and
// its file (LocksFile).
struct Flock {
  pid_t pid = 0;
  std::string file;
};

// The flocks of /proc/locks; a waiter's line ("->") or another kind of lock
// holds nothing.
std::vector<Flock> Flocks() {
  std::vector<Flock> flocks;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string id, kind, mode, access;
    Flock f;
    if ((words >> id >> kind >> mode >> access >> f.pid >> f.file) && kind == "FLOCK") {
      flocks.push_back(std::move(f));
    }
  }
  return flocks;
}

// Who holds the flock on the open file fd: a process of uid's, only other
// processes (another user's; one /proc/locks cannot name, its pid 0, counts
// as one), or none any more.
enum class HeldBy { kNone, kThisUser, kOthers };

HeldBy FlockHolders(int fd, uid_t uid) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return HeldBy::kNone;
  const std::string file = LocksFile(st);
  HeldBy held = HeldBy::kNone;
  for (const Flock& f : Flocks()) {
    if (f.file != file) continue;
    if (f.pid > 0 && UidOf(f.pid) == uid) return HeldBy::kThisUser;
    held = HeldBy::kOthers;
  }
  return held;
}

// A daemon whose lock file was removed or replaced while it ran still holds
// its flock on the old file: /proc/locks names its pid and the file's inode,
// and one of its descriptors names path with " (deleted)". Only uid's
// processes count (root could read every user's descriptors). The holder's
// record, read through that descriptor; pid 0 when none.
Record RemovedFileHolder(const std::string& path, uid_t uid) {
  // A process of another mount namespace may hold a removed file of the
  // same name on a file system of its own (a private home's tmpfs): only
  // one on the file system of path's folder is this path's.
  struct stat folder {};
  if (::stat(std::filesystem::path(path).parent_path().c_str(), &folder) != 0) return {};
  const std::string device = LocksDevice(folder.st_dev);
  const std::string removed = path + " (deleted)";
  for (const Flock& f : Flocks()) {
    const pid_t pid = f.pid;
    if (!f.file.starts_with(device) || pid <= 0 || pid == ::getpid() || UidOf(pid) != uid) {
      continue;  // another file system's, ours or another user's
    }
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
          ::stat(link.c_str(), &st) != 0 || LocksFile(st) != f.file) {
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

// What opening a lock file gave: the descriptor, nothing there (a file not
// to be made), or why it cannot serve ("\"<path>\" is a symbolic link").
struct Opened {
  base::UniqueFd fd;
  bool absent = false;
  std::string unfit;
  // Why others could open it and so hold its lock; "" when no one can.
  std::string exposed;
};

// Sets why the file st describes cannot serve, or why others could open it.
void Look(Opened& o, const std::string& path, const struct stat& st) {
  const std::string q = base::Quote(path);
  if (S_ISLNK(st.st_mode)) {
    o.unfit = q + " is a symbolic link";
  } else if (!S_ISREG(st.st_mode)) {
    o.unfit = fmt::format("{} is not a regular file ({})", q, base::FileTypeName(st.st_mode));
  } else if (auto own = base::CheckOwnEntry(st, q, base::OthersMay::kNotOpen); !own) {
    // A second name is looked at once the lock is taken (a daemon may hold
    // a file someone linked).
    switch (*own.error().As<base::FileRefusal>()) {
      case base::FileRefusal::kOthersMayOpen:
        o.exposed = own.error().message();
        break;
      case base::FileRefusal::kMoreLinks:
        break;
      default:
        o.unfit = own.error().message();
    }
  }
}

// Opens the file unfollowed and without waiting (opening a FIFO or a device
// may block or act), refusing what is not a plain file of this user's.
Opened OpenLockFile(const LockFile& file) {
  const std::string& path = file.path;
  Opened o;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    Look(o, path, st);
    if (!o.unfit.empty()) return o;
  } else if (errno == ENOENT && !file.make) {
    o.absent = true;
    return o;
  } else if (errno != ENOENT) {
    o.unfit = base::Quote(path) + ": " + base::PathError("lstat", path, errno).message();
    return o;
  }
  const int create = file.make ? O_CREAT : 0;
  auto fd = base::OpenFile(path, O_RDWR | create | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (!fd) {
    if (const auto* e = fd.error().As<base::Errno>(); e && e->value == ELOOP) {
      o.unfit = base::Quote(path) + " is a symbolic link";
    } else if (e && e->value == ENOENT && !file.make) {
      o.absent = true;
    } else {
      o.unfit = base::Quote(path) + ": " + fd.error().message();
    }
    return o;
  }
  // Swapped for something else between the look and the open.
  if (::fstat(fd->Get(), &st) != 0) {
    o.unfit = base::Quote(path) + ": " + base::PathError("fstat", path, errno).message();
    return o;
  }
  o.exposed.clear();
  Look(o, path, st);
  if (o.unfit.empty()) o.fd = std::move(*fd);
  return o;
}

// A new lock file of this user's alone (0600) in path's place, locked by
// this process before anyone can find it there: whatever others opened of
// the file it replaces is not the file later starts find.
base::Result<base::UniqueFd> Replace(const std::string& path) {
  std::string temp = path + ".XXXXXX";
  base::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC), "lock file");
  if (!fd.Valid()) return base::Fail(base::PathError("create", temp, errno));
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return base::Fail(base::PathError("rename", temp, err));
  }
  return fd;
}

// The right to replace the lock file path, held while its descriptor lives:
// an flock on "<path>.replacing" beside it (the folder is this user's
// alone). Two starts that each found the file unfit would otherwise each
// put a file of their own in its place, and both hold one. nullopt while
// another start of this user has it; the file is removed when the turn
// ends, and a turn taken on a removed one is no turn.
class ReplaceTurn {
 public:
  static std::optional<ReplaceTurn> Take(const std::string& path) {
    ReplaceTurn turn(path + ".replacing");
    turn.fd_ = base::UniqueFd(
        ::open(turn.path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600), "lock file");
    if (!turn.fd_.Valid() || ::flock(turn.fd_.Get(), LOCK_EX | LOCK_NB) != 0 ||
        !StillAt(turn.fd_.Get(), turn.path_)) {
      return std::nullopt;
    }
    return turn;
  }
  ReplaceTurn(ReplaceTurn&&) = default;
  ~ReplaceTurn() {
    // Removed before the lock goes, so that no start waits on a file gone.
    if (fd_.Valid()) ::unlink(path_.c_str());
  }

 private:
  explicit ReplaceTurn(std::string path) : path_(std::move(path)) {}
  std::string path_;
  base::UniqueFd fd_;
};

// One look at every lock file: the ones taken, and the records of the ones
// another daemon holds.
struct Attempt {
  std::vector<std::pair<base::UniqueFd, std::string>> taken;
  std::vector<Record> held;
};

// line(i, text) says text of plan.files[i], once.
Attempt TryAll(const LockPlan& plan, const std::function<void(size_t, const std::string&)>& line) {
  Attempt a;
  const auto unfit = [&](size_t i, const std::string& why) {
    line(i, fmt::format("lock file {} — passed over", why));
  };
  for (size_t i = 0; i < plan.files.size(); ++i) {
    const std::string& path = plan.files[i].path;
    Opened o = OpenLockFile(plan.files[i]);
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
      o = OpenLockFile(plan.files[i]);
    }
    if (o.absent) continue;
    if (!o.fd.Valid()) {
      unfit(i, o.unfit);
    } else if (!locked && err != EWOULDBLOCK) {
      unfit(i, base::Quote(path) + ": " + base::PathError("flock", path, err).message());
      continue;
    }
    // Only a daemon of this user's counts as running: a lock anyone else
    // holds, or could take as soon as it is free, is on a file replaced by
    // one of his alone.
    std::string why = o.exposed;
    if (o.fd.Valid() && !locked) {
      const HeldBy by = FlockHolders(o.fd.Get(), plan.uid);
      if (by != HeldBy::kOthers) {
        // kNone: let go a moment ago; the next look takes it.
        a.held.push_back(by == HeldBy::kThisUser ? ReadRecord(o.fd.Get()) : Record{});
        continue;
      }
      why = base::Quote(path) + " is held by another user's process";
    }
    if (o.fd.Valid() && !why.empty()) {
      // Another start may be replacing it, or have done so since this one
      // looked: the next look finds that start's file.
      std::optional<ReplaceTurn> turn = ReplaceTurn::Take(path);
      if (!turn || (!locked && !StillAt(o.fd.Get(), path))) {
        a.held.push_back(Record{});
        continue;
      }
      auto fresh = Replace(path);
      if (!fresh && !locked) {
        unfit(i, fmt::format("{} and could not be replaced: {}", why, fresh.error().message()));
        continue;
      }
      line(i, fresh ? fmt::format("lock file {} — replaced by one of this user's alone (mode 0600)",
                                  why)
                    : fmt::format("lock file {} and could not be replaced: {} — held all the same",
                                  why, fresh.error().message()));
      if (fresh) o.fd = std::move(*fresh);
    }
    // The same daemon may still hold a removed or replaced file of this
    // name, whether or not the file there now serves.
    if (const Record removed = RemovedFileHolder(path, plan.uid); removed.pid > 0) {
      a.held.push_back(removed);
      continue;
    }
    if (!o.fd.Valid()) continue;
    struct stat st {};
    // Another name of the file may belong to anything: writing the id here
    // would write there.
    if (::fstat(o.fd.Get(), &st) != 0 || st.st_nlink > 1) {
      unfit(i, base::Quote(path) + " has more than one link");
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
      fit = dir ? CheckFolder(*dir)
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
    if (const std::optional<std::string> dir = RealPath(place); dir && CheckFolder(*dir)) {
      add(*dir, file, true);
    }
  }
  for (const LockFile& lock : places.release_locks) {
    if (const std::optional<std::string> dir = RealPath(base::PathDir(lock.path));
        dir && CheckFolder(*dir)) {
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
  const auto once = [&](size_t i, const std::string& text) {
    if (said[i]) return;
    said[i] = true;
    say(text);
  };
  const auto now = [] { return std::chrono::steady_clock::now(); };
  std::optional<std::chrono::steady_clock::time_point> looked_since, stopping_since;
  for (;;) {
    Attempt a = TryAll(plan, once);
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
