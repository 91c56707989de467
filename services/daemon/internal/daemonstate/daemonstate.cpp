#include "services/daemon/internal/daemonstate/daemonstate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "pkg/base/file.h"
#include "pkg/base/os_error.h"
#include "pkg/base/own_file.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"
#include "services/daemon/internal/install/install.h"

namespace qm::daemonstate {
namespace {

// One lock for every load-change-save of the state file in this process.
std::mutex& FileLock() {
  static std::mutex mu;
  return mu;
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
    return base::Fail(base::Wrapf(file.error(), "daemonstate: open {}", base::Quote(path)));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(file->Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return base::Fail(base::Wrapf(base::PathError("read", path, errno), "daemonstate: decode {}",
                                    base::Quote(path)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  State state;
  if (auto r = base::json::DecodeInto(data, state); !r) {
    return base::Fail(base::Wrapf(r.error(), "daemonstate: decode {}", base::Quote(path)));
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

void PrepareStateFolder(const std::string& dir, const LogFunc& log) {
  // A folder that cannot be made holds nothing to read; the saves say why.
  if (!base::MkdirAll(dir, 0700)) return;
  auto folder = base::OpenFile(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (!folder || ::fstat(folder->Get(), &st) != 0) return;
  if (st.st_uid != ::geteuid()) {
    log(
        fmt::format("[quivermoss-daemon] warn: state folder {} belongs to another user (uid {}); "
                    "the undelivered events and state in it are not read",
                    base::Quote(dir), st.st_uid));
    return;
  }
  const std::string ring = base::PathJoin(dir, "dispatch-buffer.jsonl");
  // Another user's file is left for the reload to refuse and a save to replace.
  if (struct stat rs{};
      (st.st_mode & 0022) != 0 && ::lstat(ring.c_str(), &rs) == 0 && rs.st_uid == ::geteuid()) {
    auto aside = base::MoveAside(ring, "unread");
    log(aside ? fmt::format("[quivermoss-daemon] warn: undelivered events {} not read: anyone "
                            "could write in its folder (mode {:04o}); moved aside to {} and kept",
                            base::Quote(ring), st.st_mode & 07777, base::Quote(*aside))
              : fmt::format("[quivermoss-daemon] warn: undelivered events {} not read: anyone "
                            "could write in its folder (mode {:04o}); could not be moved aside: {}",
                            base::Quote(ring), st.st_mode & 07777, aside.error().message()));
  }
  auto tighten = [&](int fd, std::string_view what, const std::string& path, mode_t mode) {
    if (auto line = base::TightenMode(fd, what, path, 0077, mode)) {
      log("[quivermoss-daemon] warn: " + *line);
    }
  };
  tighten(folder->Get(), "state folder", dir, 0700);
  for (std::string_view name :
       {"daemon-state.json", "dispatch-buffer.jsonl", "daemon.log", "daemon.log.1"}) {
    const std::string path = base::PathJoin(dir, std::string(name));
    auto fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat fs {};
    if (!fd || ::fstat(fd->Get(), &fs) != 0 || !S_ISREG(fs.st_mode)) continue;
    // What others may have written is not made to look like ours.
    const bool read_back = !name.starts_with("daemon.log");
    if (read_back && (fs.st_mode & 0022) != 0) continue;
    tighten(fd->Get(), "state file", path, 0600);
  }
  const std::string archives = base::PathJoin(dir, "archives");
  if (auto fd = base::OpenFile(archives, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    tighten(fd->Get(), "log copies' folder", archives, 0700);
  }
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
