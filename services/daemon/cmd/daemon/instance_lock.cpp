#include "services/daemon/cmd/daemon/instance_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "pkg/base/env.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/own_file.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"
#include "pkg/platform/processes.h"
#include "services/daemon/internal/install/install.h"

namespace qm::cmd {
namespace {

using namespace std::chrono_literals;

// How long a start looks at a holder that has written its pid and is not
// stopping before it refuses: room for a stop that began a moment ago.
constexpr base::Duration kHolderLook = 500ms;
// How long a start waits at a file whose holder has not yet written its
// pid: another start, taking the rest, on a busy machine.
constexpr base::Duration kStartingLook = 3s;
constexpr base::Duration kPollEvery = 20ms;
// How often a waiting start reads /proc/locks at most: every flock on the
// machine waits while anyone reads it.
constexpr base::Duration kLocksEvery = 250ms;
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

// Who holds a lock file, looked for where it is cheap: the pid the file
// names, then this user's processes that run as a daemon (by command name,
// one small file each), each confirmed through its own descriptors, whose
// fdinfo lists the flock held through it. Only a holder that is none of
// them is looked for in /proc/locks, read at most every kLocksEvery: the
// kernel stops every flock on the machine while one reads it, and hands it
// out a page at a time, so that a reading can miss a flock while others
// come and go. /proc/locks numbers a file's device as its file system does,
// which is not always stat()'s (a btrfs subvolume has a number of its own):
// a flock there is matched by inode, then confirmed through the holder's
// descriptor, which stat() numbers as the path's.
class LockTable {
 public:
  explicit LockTable(uid_t uid) : uid_(uid), names_(install::DaemonCommandNames()) {
    // A start of another build runs under that build's own name (a test's).
    if (std::string own = platform::CommandName(::getpid());
        !own.empty() && std::ranges::find(names_, own) == names_.end()) {
      names_.push_back(std::move(own));
    }
  }

  // A new look: processes and their descriptors are read afresh, the
  // reading of /proc/locks only once it is kLocksEvery old.
  void NewAttempt() {
    daemons_.reset();
    uids_.clear();
    files_.clear();
    fresh_ = false;
  }

  // Who holds the flock on the open file st describes, whose record names
  // pid named (0: none): a process of uid's (pid), only others (another
  // user's, or one that cannot be named), or nobody any more (as far as
  // can be told now: a reading of /proc/locks older than this look names
  // no one else's).
  enum class By { kNone, kThisUser, kOthers };
  struct Holder {
    By by = By::kNone;
    pid_t pid = 0;
  };
  Holder HolderOf(const struct stat& st, pid_t named) {
    if (named > 0 && UidOf(named) == uid_ && HoldsFlockOn(named, st)) {
      return {By::kThisUser, named};
    }
    for (const pid_t pid : Daemons()) {
      if (pid != named && HoldsFlockOn(pid, st)) return {By::kThisUser, pid};
    }
    ReadLocks();
    Holder held;
    const auto [from, to] = by_inode_.equal_range(st.st_ino);
    for (auto it = from; it != to; ++it) {
      const pid_t pid = flocks_[it->second].pid;
      if (pid <= 0) {
        // In a pid namespace this one cannot see.
        if (fresh_) held.by = By::kOthers;
        continue;
      }
      if (UidOf(pid) == uid_) {
        if (HoldsFlockOn(pid, st)) return {By::kThisUser, pid};
        continue;
      }
      // Another user's descriptors may not be readable: his flock on this
      // inode counts.
      std::vector<OpenFile>* files = FilesOf(pid);
      const bool confirmed = files && std::ranges::any_of(*files, [&](OpenFile& f) {
                               return f.Is(st.st_dev, st.st_ino);
                             });
      if (fresh_ && (confirmed || !files)) held = {By::kOthers, pid};
    }
    return held;
  }

  // A daemon whose lock file was removed or replaced while it ran still
  // holds its flock on the old file: one of its descriptors names path with
  // " (deleted)", on the file system of path's folder (folder_dev), and its
  // fdinfo lists a flock. Only uid's processes that run as a daemon count,
  // this one aside, looked at however /proc/locks reads. The holder's
  // record, read through that descriptor; pid 0 when none.
  Record RemovedHolderOf(const std::string& path, dev_t folder_dev) {
    const std::string removed = path + " (deleted)";
    for (const pid_t pid : Daemons()) {
      if (pid == ::getpid()) continue;
      std::vector<OpenFile>* files = FilesOf(pid);
      if (!files) continue;
      for (OpenFile& f : *files) {
        if (f.target != removed || !f.Stat() || f.dev != folder_dev || !f.Flocked()) continue;
        // The descriptor's own file, whose record says whether its stop began.
        base::UniqueFd fd(::open(f.link.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), "lock file");
        Record found = fd.Valid() ? ReadRecord(fd.Get()) : Record{};
        if (found.pid == 0) found.pid = pid;
        return found;
      }
    }
    return {};
  }

 private:
  struct Flock {
    pid_t pid = 0;
    ino_t ino = 0;
  };
  // An open file of a process, as its /proc/<pid>/fd/<n> link names it.
  struct OpenFile {
    std::string link;    // /proc/<pid>/fd/<n>
    std::string info;    // /proc/<pid>/fdinfo/<n>
    std::string target;  // what it names
    bool looked = false;
    bool found = false;
    dev_t dev = 0;
    ino_t ino = 0;
    // Its device and inode, as stat() numbers them; false when it is gone.
    bool Stat() {
      if (!std::exchange(looked, true)) {
        struct stat st {};
        found = ::stat(link.c_str(), &st) == 0;
        dev = st.st_dev;
        ino = st.st_ino;
      }
      return found;
    }
    bool Is(dev_t d, ino_t i) { return Stat() && dev == d && ino == i; }
    // Whether a flock is held through it, as its fdinfo says (each file's
    // own list, read whole).
    bool Flocked() const {
      std::ifstream lines(info);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("lock:") && line.find(" FLOCK ") != std::string::npos) return true;
      }
      return false;
    }
  };

  // Whether process pid holds a flock on the file st describes, through a
  // descriptor of its own.
  bool HoldsFlockOn(pid_t pid, const struct stat& st) {
    std::vector<OpenFile>* files = FilesOf(pid);
    return files && std::ranges::any_of(*files, [&](OpenFile& f) {
             return f.Is(st.st_dev, st.st_ino) && f.Flocked();
           });
  }

  // The processes of uid's that run as a daemon, this one among them: their
  // command name is one a daemon has (NameAsDaemon), or this start's.
  const std::vector<pid_t>& Daemons() {
    if (daemons_) return *daemons_;
    daemons_.emplace();
    for (const int64_t pid :
         platform::FindProcessesByCommand(names_, uid_).value_or(std::vector<int64_t>{})) {
      if (UidOf(static_cast<pid_t>(pid)) == uid_) daemons_->push_back(static_cast<pid_t>(pid));
    }
    return *daemons_;
  }

  // /proc/locks, at most every kLocksEvery: the flocks held (a waiter's
  // line, "->", holds nothing; other kinds of lock are not ours).
  void ReadLocks() {
    const auto now = std::chrono::steady_clock::now();
    if (read_at_ && now - *read_at_ < kLocksEvery) return;
    read_at_ = now;
    fresh_ = true;
    flocks_.clear();
    by_inode_.clear();
    base::UniqueFd fd(::open("/proc/locks", O_RDONLY | O_CLOEXEC), "/proc/locks");
    if (!fd.Valid()) return;
    std::string text;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd.Get(), buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<size_t>(n));
    }
    Parse(text);
  }

  void Parse(std::string_view text) {
    for (std::string_view rest = text; !rest.empty();) {
      const size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // "<id>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end>"
      std::string_view words[6];
      size_t n = 0;
      for (size_t at = 0; n < 6 && at < line.size();) {
        const size_t from = line.find_first_not_of(' ', at);
        if (from == std::string_view::npos) break;
        const size_t to = std::min(line.find(' ', from), line.size());
        words[n++] = line.substr(from, to - from);
        at = to;
      }
      if (n < 6 || words[1] != "FLOCK") continue;
      Flock f;
      const std::string_view file = words[5];
      const std::string_view inode = file.substr(file.rfind(':') + 1);
      if (std::from_chars(words[4].data(), words[4].data() + words[4].size(), f.pid).ec !=
              std::errc() ||
          std::from_chars(inode.data(), inode.data() + inode.size(), f.ino).ec != std::errc()) {
        continue;
      }
      by_inode_.emplace(f.ino, flocks_.size());
      flocks_.push_back(f);
    }
  }

  // The real uid of process pid; nullopt when it cannot be read (it ended).
  std::optional<uid_t> UidOf(pid_t pid) {
    if (const auto it = uids_.find(pid); it != uids_.end()) return it->second;
    std::optional<uid_t>& uid = uids_[pid];
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
      uid_t u = 0;
      if (line.starts_with("Uid:") && std::istringstream(line.substr(4)) >> u) {
        uid = u;
        break;
      }
    }
    return uid;
  }

  // Every open file of process pid, looked into once a look; nullptr when
  // its descriptors cannot be read.
  std::vector<OpenFile>* FilesOf(pid_t pid) {
    if (const auto it = files_.find(pid); it != files_.end()) {
      return it->second ? &*it->second : nullptr;
    }
    std::optional<std::vector<OpenFile>>& files = files_[pid];
    const std::string fds = fmt::format("/proc/{}/fd", pid);
    DIR* dir = ::opendir(fds.c_str());
    if (!dir) return nullptr;
    files.emplace();
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      OpenFile f;
      f.link = fds + "/" + e->d_name;
      f.info = fmt::format("/proc/{}/fdinfo/{}", pid, e->d_name);
      char target[PATH_MAX];
      const ssize_t n = ::readlink(f.link.c_str(), target, sizeof target);
      if (n <= 0) continue;
      f.target.assign(target, static_cast<size_t>(n));
      files->push_back(std::move(f));
    }
    ::closedir(dir);
    return &*files;
  }

  uid_t uid_;
  std::vector<std::string> names_;  // the command names a daemon runs under
  std::optional<std::chrono::steady_clock::time_point> read_at_;
  bool fresh_ = false;  // /proc/locks was read during this look
  std::vector<Flock> flocks_;
  std::unordered_multimap<ino_t, size_t> by_inode_;
  std::optional<std::vector<pid_t>> daemons_;
  std::unordered_map<pid_t, std::optional<uid_t>> uids_;
  std::unordered_map<pid_t, std::optional<std::vector<OpenFile>>> files_;
};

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

// Why the entry st describes (named q) is no plain file: a link or another
// kind of entry; "" when it is one.
std::string NotAPlainFile(const std::string& q, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return q + " is a symbolic link";
  if (!S_ISREG(st.st_mode)) {
    return fmt::format("{} is not a regular file ({})", q, base::FileTypeName(st.st_mode));
  }
  return "";
}

// Sets why the file st describes cannot serve, or why others could open it.
void Look(Opened& o, const std::string& path, const struct stat& st) {
  const std::string q = base::Quote(path);
  o.unfit = NotAPlainFile(q, st);
  if (!o.unfit.empty()) return;
  if (auto own = base::CheckOwnEntry(st, q, base::OthersMay::kNotOpen); !own) {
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

// The right to replace the lock file path, held while it lives: an flock on
// "<path>.replacing" beside it (the folder is this user's alone). Two starts
// that each found the file unfit would otherwise each put a file of their
// own in its place, and both hold one. Only the start holding the turn
// removes its file, as the turn ends; a turn taken on a file removed since
// is no turn.
class ReplaceTurn {
 public:
  ReplaceTurn(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  ReplaceTurn(ReplaceTurn&&) = default;
  ~ReplaceTurn() {
    // Removed before the lock goes, so that no start waits on a file gone.
    if (fd_.Valid()) ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  base::UniqueFd fd_;
};

// Why the entry st describes cannot be a replace turn; "" when it can.
std::string UnfitTurn(const std::string& name, const struct stat& st) {
  const std::string q = base::Quote(name);
  if (std::string why = NotAPlainFile(q, st); !why.empty()) return why;
  if (auto own = base::CheckOwnEntry(st, q, base::OthersMay::kNotOpen); !own) {
    return own.error().message();
  }
  return "";
}

struct TurnOutcome {
  std::optional<ReplaceTurn> turn;
  pid_t holder = 0;   // another start of this user's has it (0: not known)
  std::string error;  // the turn cannot be had: why
};

// The turn of the lock file path; else who has it, or why no one can. An
// entry at its name that is not a file of this user's alone (a link, a
// folder, a FIFO, another user's, one others could open and hold) is set
// aside first, with one line to line.
TurnOutcome TakeTurn(const std::string& path, const std::function<void(const std::string&)>& line,
                     LockTable& table) {
  const std::string name = path + ".replacing";
  TurnOutcome out;
  struct stat st {};
  if (::lstat(name.c_str(), &st) == 0) {
    if (const std::string why = UnfitTurn(name, st); !why.empty()) {
      auto aside = base::MoveAside(name, "unread");
      if (!aside) {
        out.error = fmt::format("{} and could not be set aside: {}", why, aside.error().message());
        return out;
      }
      line(fmt::format("lock file {} — set aside as {}", why, base::Quote(*aside)));
    }
  } else if (errno != ENOENT) {
    out.error = base::PathError("lstat", name, errno).message();
    return out;
  }
  base::UniqueFd fd(
      ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600),
      "lock file");
  // Not opened: another start set aside or made something there a moment ago.
  if (!fd.Valid()) return out;
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    struct stat held {};
    if (::fstat(fd.Get(), &held) == 0) {
      const LockTable::Holder h = table.HolderOf(held, ReadRecord(fd.Get()).pid);
      if (h.by == LockTable::By::kThisUser) out.holder = h.pid;
    }
    return out;
  }
  if (!StillAt(fd.Get(), name) || ::fstat(fd.Get(), &st) != 0 || !UnfitTurn(name, st).empty()) {
    return out;
  }
  out.turn.emplace(name, std::move(fd));
  return out;
}

// A lock file this start could not take: what it says of its holder, and
// the holder /proc/locks names (0 when none can be named).
struct Holding {
  Record record;
  pid_t locker = 0;
  // The pid a refusal names; 0: unknown.
  pid_t Named() const { return record.pid > 0 ? record.pid : locker; }
};

// One pass over the lock files in the plan's order, stopping at the first
// one held: the files taken, or who holds one.
struct Attempt {
  std::vector<std::pair<base::UniqueFd, std::string>> taken;
  std::optional<Holding> held;
};

// line(i, text) says text of plan.files[i], once; say says a line of what
// this attempt changed. The first file that
// serves is every start's gate: whoever holds it takes the rest, while the
// others wait at it, so starts racing through the same places never each
// hold a part and all give up.
Attempt TryAll(const LockPlan& plan, LockTable& table,
               const std::function<void(size_t, const std::string&)>& line,
               const std::function<void(const std::string&)>& say) {
  Attempt a;
  table.NewAttempt();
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
      struct stat st {};
      const Record record = ReadRecord(o.fd.Get());
      const LockTable::Holder by =
          ::fstat(o.fd.Get(), &st) == 0 ? table.HolderOf(st, record.pid) : LockTable::Holder{};
      if (by.by != LockTable::By::kOthers) {
        // kNone: let go a moment ago, or not yet known; the next look tells.
        // A record that names another process than the holder is an earlier
        // daemon's: this holder has not written its own yet.
        a.held = by.by == LockTable::By::kThisUser
                     ? Holding{record.pid == by.pid ? record : Record{}, by.pid}
                     : Holding{};
        return a;
      }
      why = base::Quote(path) + " is held by another user's process";
    }
    if (o.fd.Valid() && !why.empty()) {
      // Another start may be replacing it, or have done so since this one
      // looked: the next look finds that start's file.
      TurnOutcome turn = TakeTurn(path, say, table);
      if (turn.error.empty() && (!turn.turn || !StillAt(o.fd.Get(), path))) {
        a.held = Holding{{}, turn.holder};
        return a;
      }
      auto fresh = turn.turn ? Replace(path)
                             : base::Result<base::UniqueFd>(base::Fail(base::Error(turn.error)));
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
    struct stat folder {};
    if (::stat(base::PathDir(path).c_str(), &folder) == 0) {
      if (const Record removed = table.RemovedHolderOf(path, folder.st_dev); removed.pid > 0) {
        a.held = Holding{removed, removed.pid};
        return a;
      }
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

void NameAsDaemon(const std::string& name) {
  const std::vector<std::string> names = install::DaemonCommandNames();
  if (std::ranges::find(names, platform::CommandName(::getpid())) != names.end()) return;
  ::prctl(PR_SET_NAME, name.c_str());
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
  // The holder last seen, and since when: a new one, or one whose stop
  // began, is looked at afresh.
  std::optional<std::chrono::steady_clock::time_point> since;
  pid_t seen = -1;
  bool seen_stopping = false;
  LockTable table(plan.uid);
  for (;;) {
    Attempt a = TryAll(plan, table, once, say);
    if (!a.held) {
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

    const Holding& holder = *a.held;
    const auto t = now();
    if (!since || holder.Named() != seen || holder.record.stopping != seen_stopping) {
      since = t;
      seen = holder.Named();
      seen_stopping = holder.record.stopping;
      if (seen_stopping) {
        base::Logf("[tarnwick-daemon] another daemon (pid {}) is stopping — waiting for it", seen);
      }
    }
    // A holder that has written its pid and is not stopping runs; one that
    // has not yet is a start taking the rest, given longer to say who it is.
    const base::Duration limit = holder.record.stopping  ? stopping_wait
                                 : holder.record.pid > 0 ? kHolderLook
                                                         : kStartingLook;
    if (t - *since >= limit) {
      const std::string who = seen > 0 ? fmt::format("pid {}", seen) : std::string("pid unknown");
      return base::Fail(
          base::Wrapf(ErrAlreadyRunning, "another daemon is already running ({})", who));
    }
    // A plain sleep, the stop looked at after it: no timer task, so a start
    // in a process forked from a threaded one waits as well.
    std::this_thread::sleep_for(kPollEvery);
    if (auto err = stop.Err()) return base::Fail(*err);
  }
}

}  // namespace qm::cmd
