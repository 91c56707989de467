#include "services/daemon/internal/daemonstate/daemonstate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/os_error.h"
#include "pkg/base/own_file.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"
#include "pkg/platform/read_dir.h"
#include "services/daemon/internal/install/install.h"

namespace qm::daemonstate {
namespace {

// One lock for every load-change-save of the state file in this process.
std::mutex& FileLock() {
  static std::mutex mu;
  return mu;
}

constexpr std::string_view kAsideTag = "unread";

// An unusable file in a folder of the player's is set aside, so that no
// save overwrites it and the next reader finds none (one line says it, not
// one per reader); err then says where it went.
base::Error SetAside(const std::string& path, const base::Error& err) {
  auto aside = base::MoveAside(path, kAsideTag);
  if (!aside) return err;
  return base::WrapMessage(fmt::format("{}; set aside as {}", err.message(), base::Quote(*aside)),
                           err);
}

base::Result<State> LoadLocked(const std::string& path) {
  // In a folder others may write in, even a file of this user's may have
  // been swapped in by them.
  if (auto folder = base::CheckOwnFolder(base::PathDir(path)); !folder) {
    if (base::IsNotExist(folder.error())) return State{};
    return base::Fail(base::Wrapf(folder.error(), "daemonstate: open {}", base::Quote(path)));
  }
  auto file = base::OpenOwnFile(path);
  if (!file) {
    if (base::IsNotExist(file.error())) return State{};
    return base::Fail(
        SetAside(path, base::Wrapf(file.error(), "daemonstate: open {}", base::Quote(path))));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(file->Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return base::Fail(SetAside(path, base::Wrapf(base::PathError("read", path, errno),
                                                   "daemonstate: decode {}", base::Quote(path))));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  State state;
  if (auto r = base::json::DecodeInto(data, state); !r) {
    return base::Fail(
        SetAside(path, base::Wrapf(r.error(), "daemonstate: decode {}", base::Quote(path))));
  }
  return state;
}

base::Result<void> SaveLocked(const std::string& path, const State& state) {
  return base::SaveFileAtomically("daemonstate", path, base::json::EncodeIndent(state),
                                  {.temp_pattern = ".daemon-state-*.tmp", .mode = 0600});
}

}  // namespace

namespace {

// path made absolute against the working folder, for comparing folders.
std::string Absolute(const std::string& path) {
  if (path.starts_with('/')) return base::PathClean(path);
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return base::PathClean(path);
  return base::PathJoin(cwd, path);
}

}  // namespace

std::string StateFilePath(const std::string& config_path) {
  const std::string dir = base::PathDir(config_path);
  const install::ChannelIdentity id = install::Identity(install::Channel);
  if (Absolute(dir) == Absolute(id.config_dir))
    return base::PathJoin(id.state_dir, "daemon-state.json");
  return base::PathJoin(dir, "daemon-state.json");
}

namespace {

// The entries the daemon keeps in its state folder.
struct KeptEntry {
  std::string_view name;
  bool folder;
  // A link of the player's own is left for the reload, which follows it
  // to a file of his and makes it a file.
  bool own_link_read;
  // What the start does without it, when it could not be set aside.
  std::string_view unused;
};
constexpr KeptEntry kKept[] = {
    {"daemon-state.json", false, false, "it is not read"},
    {"dispatch-buffer.jsonl", false, true, "it is not read"},
    {"daemon.log", false, false, "the log goes to standard error only"},
    {"daemon.log.1", false, false, "the log goes to standard error only"},
    {"archives", true, false, "no log copies are made"},
};

// Why the entry at path, as lstat describes it, is not the daemon's own
// to use; nullopt when it is.
std::optional<std::string> Unfit(const KeptEntry& kept, const std::string& path,
                                 const struct stat& st) {
  const std::string q = base::Quote(path);
  if (S_ISLNK(st.st_mode) && kept.own_link_read && st.st_uid == ::geteuid()) return std::nullopt;
  if (kept.folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return fmt::format("{} is not a {} ({})", q, kept.folder ? "folder" : "regular file",
                       base::FileTypeName(st.st_mode));
  }
  if (auto own = base::CheckOwnEntry(st, q); !own) return own.error().message();
  return std::nullopt;
}

// When name is one kKept entry set aside by an earlier start, the part
// after "<entry>.unread-", which begins with its UTC time; else "".
std::string_view SetAsideStamp(std::string_view name) {
  for (const KeptEntry& kept : kKept) {
    const std::string prefix = fmt::format("{}.{}-", kept.name, kAsideTag);
    if (name.starts_with(prefix)) return name.substr(prefix.size());
  }
  return {};
}

// One line for whatever number of entries earlier starts set aside: a bad
// entry made again before each start, or names planted by the thousand,
// cost one line, not one each.
void NameSetAside(const std::string& dir, const std::vector<std::string>& now_aside,
                  const std::function<void(const std::string&)>& warn) {
  auto entries = platform::ReadDir(dir);
  if (!entries) return;
  size_t count = 0;
  std::pair<std::string_view, std::string_view> oldest, newest;  // {stamp, name}
  for (const platform::DirEntry& e : *entries) {
    const std::string_view stamp = SetAsideStamp(e.name);
    if (stamp.empty() ||
        std::ranges::find(now_aside, base::PathJoin(dir, e.name)) != now_aside.end()) {
      continue;
    }
    const std::pair<std::string_view, std::string_view> at{stamp, e.name};
    if (count++ == 0 || at < oldest) oldest = at;
    if (count == 1 || newest < at) newest = at;
  }
  const auto path = [&](std::string_view name) {
    return base::Quote(base::PathJoin(dir, std::string(name)));
  };
  if (count == 1) {
    warn(fmt::format(
        "{} was set aside at an earlier start and is not used; remove it once it is of no more use",
        path(oldest.second)));
  } else if (count > 1) {
    warn(fmt::format(
        "{} entries were set aside at earlier starts and are not used, the oldest {}, the newest "
        "{}; remove them once they are of no more use",
        count, path(oldest.second), path(newest.second)));
  }
}

}  // namespace

std::vector<std::string> PrepareStateFolder(const std::string& dir, const LogFunc& log) {
  std::vector<std::string> unusable;
  // A folder that cannot be made holds nothing to read; the saves say why.
  if (!base::MkdirAll(dir, 0700)) return unusable;
  auto folder = base::OpenFile(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (!folder || ::fstat(folder->Get(), &st) != 0) return unusable;
  if (st.st_uid != ::geteuid()) {
    log(
        fmt::format("[quivermoss-daemon] warn: state folder {} belongs to another user (uid {}); "
                    "the undelivered events and state in it are not read",
                    base::Quote(dir), st.st_uid));
    return unusable;
  }
  auto warn = [&](const std::string& line) { log("[quivermoss-daemon] warn: " + line); };
  // Closed first: from here on nobody else can put, swap or remove an entry.
  if (auto line = base::TightenMode(folder->Get(), "state folder", dir, 0077, 0700)) warn(*line);
  std::vector<std::string> set_aside;
  for (const KeptEntry& kept : kKept) {
    const std::string path = base::PathJoin(dir, std::string(kept.name));
    struct stat es {};
    if (::fstatat(folder->Get(), std::string(kept.name).c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (std::optional<std::string> why = Unfit(kept, path, es)) {
      auto aside = base::MoveAside(path, kAsideTag);
      if (aside) {
        set_aside.push_back(*aside);
      } else {
        unusable.push_back(path);
      }
      warn(aside ? fmt::format("{}; set aside as {}, and the daemon makes its own", *why,
                               base::Quote(*aside))
                 : fmt::format("{}; could not be set aside ({}), so {}", *why,
                               aside.error().message(), kept.unused));
      continue;
    }
    if (S_ISLNK(es.st_mode)) continue;
    // Readable by others no more.
    auto fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                       (kept.folder ? O_DIRECTORY : 0));
    if (!fd) continue;
    if (auto line = base::TightenMode(fd->Get(), kept.folder ? "log copies' folder" : "state file",
                                      path, 0077, kept.folder ? 0700 : 0600)) {
      warn(*line);
    }
  }
  // What an earlier start set aside stays the player's to look at, and is
  // named until he removes it.
  NameSetAside(dir, set_aside, warn);
  return unusable;
}

base::Result<State> Load(const std::string& path) {
  std::lock_guard lock(FileLock());
  return LoadLocked(path);
}

base::Result<void> Save(const std::string& path, const State& state) {
  std::lock_guard lock(FileLock());
  return SaveLocked(path, state);
}

base::Result<State> Update(const std::string& path, const std::function<void(State&)>& change) {
  std::lock_guard lock(FileLock());
  auto state = LoadLocked(path);
  if (!state) return state;
  change(*state);
  if (auto r = SaveLocked(path, *state); !r) return base::Fail(r.error());
  return state;
}

base::Result<State> UpdateOrReplace(const std::string& path,
                                    const std::function<void(State&)>& change,
                                    const std::function<void(const base::Error&)>& on_load_error) {
  std::lock_guard lock(FileLock());
  auto loaded = LoadLocked(path);
  State state;
  if (loaded) {
    state = std::move(*loaded);
  } else if (on_load_error) {
    on_load_error(loaded.error());
  }
  change(state);
  if (auto r = SaveLocked(path, state); !r) return base::Fail(r.error());
  return state;
}

}  // namespace qm::daemonstate
