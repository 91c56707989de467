#include "services/daemon/internal/migrate/migrate.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "pkg/base/crypto.h"
#include "pkg/base/env.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/os_error.h"
#include "pkg/base/own_file.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"
#include "services/daemon/internal/install/install.h"

namespace qm::migrate {
namespace {

constexpr const char* kLegacyDirs[] = {"tarnwick-companion", "tarnwick-daemon", "brackfen"};

// What earlier builds kept beside daemon.json and this one keeps in the
// state folder.
constexpr std::string_view kStateEntries[] = {"daemon-state.json", "dispatch-buffer.jsonl",
                                              "daemon.lock",       "daemon.log",
                                              "daemon.log.1",      "archives"};

using base::Quote;

// The names in dir in byte order, without "." and "..".
base::Result<std::vector<std::string>> ReadDirSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Fail(base::PathError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::PathError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// The top-level name of a path below a folder ("archives/x.log": "archives").
std::string_view TopName(std::string_view rel) { return rel.substr(0, rel.find('/')); }

}  // namespace

namespace detail {

void RemoveMoveLeftovers(const std::string& dir) {
  auto names = ReadDirSorted(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!name.starts_with(".migrate-") || !name.ends_with(".tmp")) continue;
    const std::string path = base::PathJoin(dir, name);
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // A copy still being written is locked by its writer.
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    ::unlink(path.c_str());
  }
}

}  // namespace detail

namespace {

// Visits path (rel below the old root, "" for the root) and, when it is a
// directory that could be made in the target, its entries in byte order.
// With state_dir set, state entries are moved there before (MoveToFolders)
// and never copied: a copy would bring delivered events back.
void Walk(const std::string& old_dir, const std::string& new_dir, const std::string& state_dir,
          const std::string& rel) {
  const std::string src = rel.empty() ? old_dir : base::PathJoin(old_dir, rel);
  const bool state = !rel.empty() && IsStateEntry(TopName(rel));
  if (state && state_dir.empty()) return;
  const std::string& into = state ? state_dir : new_dir;
  const std::string dst = rel.empty() ? new_dir : base::PathJoin(into, rel);
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) {
    base::Logf("[migrate] warn: walk error at {}: {} — skipping", Quote(src),
               base::PathError("lstat", src, errno));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (auto r = base::MkdirAll(dst, st.st_mode & 07777); !r) {
      base::Logf("[migrate] warn: mkdir {}: {} — skipping subtree", Quote(dst), r.error());
      return;
    }
    auto names = ReadDirSorted(src);
    if (!names) {
      base::Logf("[migrate] warn: walk error at {}: {} — skipping", Quote(src), names.error());
      return;
    }
    for (const std::string& name : *names) {
      Walk(old_dir, new_dir, state_dir, rel.empty() ? name : rel + "/" + name);
    }
    // Every copy into dst is made by now (CopyFile links only whole ones).
    detail::RemoveMoveLeftovers(dst);
    return;
  }
  struct stat existing {};
  if (::lstat(dst.c_str(), &existing) == 0) return;
  // Links, sockets and devices are not settings; a link could point anywhere.
  if (!S_ISREG(st.st_mode)) {
    base::Logf("[migrate] warn: {} is not a regular file — skipping", Quote(src));
    return;
  }
  if (auto r = detail::CopyFile(src, dst, st.st_mode & 07777); !r) {
    base::Logf("[migrate] warn: copy {} → {}: {} — skipping", Quote(src), Quote(dst), r.error());
    return;
  }
  base::Logf("[migrate] copied {}", Quote(rel));
}

base::Result<void> CopyBytes(int from, int to, const std::string& src, const std::string& tmp) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", src, errno));
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Fail(base::PathError("write", tmp, errno));
      off += w;
    }
  }
}

}  // namespace

namespace detail {

base::Result<void> CopyFile(const std::string& src, const std::string& dst, mode_t perm) {
  const std::string dir = base::PathDir(dst);
  if (auto r = base::MkdirAll(dir, 0700); !r) return base::Fail(base::Wrap(r.error(), "mkdir"));
  auto in = base::OpenFile(src, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!in) return base::Fail(base::Wrap(in.error(), "open src"));
  struct stat st {};
  if (::fstat(in->Get(), &st) != 0) {
    return base::Fail(base::Wrap(base::PathError("stat", src, errno), "open src"));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("open src: {} is not a regular file", Quote(src)));
  }
  struct stat existing {};
  if (::lstat(dst.c_str(), &existing) == 0) return {};

  const std::string tmp = base::PathJoin(
      dir, ".migrate-" + base::Sha256Hex(base::RandomBytes(16)).substr(0, 12) + ".tmp");
  auto out = base::OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm & 0600);
  if (!out) return base::Fail(base::Wrap(out.error(), "create dst"));
  // Held until the copy is linked or gone, so that no clean-up takes it.
  const base::UniqueFd held(::dup(out->Get()));
  if (held.Valid()) ::flock(held.Get(), LOCK_EX);
  auto fail = [&](base::Error err) -> base::Result<void> {
    out = base::UniqueFd();
    ::unlink(tmp.c_str());
    return base::Fail(std::move(err));
  };
  if (auto r = CopyBytes(in->Get(), out->Get(), src, tmp); !r) {
    return fail(base::Wrap(r.error(), "copy"));
  }
  if (auto r = out->Close(); !r) return fail(base::Wrap(r.error(), "copy"));
  // link, unlike rename, never replaces a file that appeared meanwhile.
  if (::link(tmp.c_str(), dst.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    if (err == EEXIST) return {};
    return base::Fail(base::Wrap(base::PathError("link", dst, err), "create dst"));
  }
  ::unlink(tmp.c_str());
  return {};
}

}  // namespace detail

base::Result<void> MigrateConfigDir(const std::string& old_dir, const std::string& new_dir) {
  return MigrateConfigDir(old_dir, new_dir, new_dir);
}

base::Result<void> MigrateConfigDir(const std::string& old_dir, const std::string& new_dir,
                                    const std::string& state_dir) {
  struct stat st {};
  if (::stat(old_dir.c_str(), &st) != 0) {
    const base::Error err = base::PathError("stat", old_dir, errno);
    if (base::IsNotExist(err)) return {};
    return base::Fail(base::Wrapf(err, "migrate: stat old dir {}", Quote(old_dir)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("migrate: old path {} is not a directory", Quote(old_dir)));
  }
  base::Logf("[migrate] migrating config dir {} → {} (copy-not-move, per-file)", Quote(old_dir),
             Quote(new_dir));
  Walk(old_dir, new_dir, state_dir, "");
  base::Logf("[migrate] migration complete: {} → {}", Quote(old_dir), Quote(new_dir));
  return {};
}

std::vector<std::string> LegacyConfigDirs() {
  const std::string root = install::ConfigRoot();
  std::vector<std::string> dirs;
  if (root.empty()) return dirs;
  for (const char* name : kLegacyDirs) dirs.push_back(base::PathJoin(root, name));
  return dirs;
}

namespace {

// The most of an earlier product's daemon.json read.
constexpr size_t kMaxLegacyConfigBytes = 1u << 20;

}  // namespace

bool HoldsPlainKey(int fd) {
  std::string text;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<size_t>(n) > kMaxLegacyConfigBytes) return false;
    text.append(buf, static_cast<size_t>(n));
  }
  auto parsed = base::json::Parse(text);
  if (!parsed || !parsed->is_object()) return false;
  for (const auto& [key, value] : parsed->get_object()) {
    if ((base::EqualFoldAscii(key, "api_key") || base::EqualFoldAscii(key, "daemon_jwt")) &&
        value.is_string() && !value.get_string().empty()) {
      return true;
    }
  }
  return false;
}

void RunConfigDirMigration() {
  if (!install::HomeDir()) {
    base::Log(
        "[quivermoss-daemon] warn: config-dir migration skipped: could not resolve home dir: "
        "no home directory for this user");
    return;
  }
  const std::string root = install::ConfigRoot();
  if (root.empty()) {
    base::Log("[quivermoss-daemon] warn: config-dir migration skipped: APPDATA not set");
    return;
  }
  const std::string target = base::PathJoin(root, "quivermoss");
  for (const char* name : kLegacyDirs) {
    const std::string legacy = base::PathJoin(root, name);
    // Their state entries moved once, before (PlannedMoves).
    if (auto r = MigrateConfigDir(legacy, target, ""); !r) {
      base::Logf("[quivermoss-daemon] warn: config-dir migration {} → {} failed: {}", Quote(legacy),
                 Quote(target), r.error());
    }
  }
}

bool IsStateEntry(std::string_view name) {
  for (std::string_view state : kStateEntries) {
    if (name == state) return true;
  }
  return false;
}

FolderMoves PlannedMoves() {
  const install::ChannelIdentity id = install::Identity(install::Channel);
  FolderMoves plan{.config_dir = id.config_dir, .state_dir = id.state_dir, .old_places = {}};
  if (id.state_dir != id.config_dir) {
    plan.old_places.push_back({.dir = id.config_dir, .everything = false, .state_dir = ""});
    if (std::string previous = install::PreviousConfigDir(install::Channel); !previous.empty()) {
      plan.old_places.push_back({.dir = std::move(previous), .everything = true, .state_dir = ""});
    }
  }
  // The earlier releases' state goes where RunConfigDirMigration puts their
  // settings: the stable channel's folders.
  const std::string root = install::ConfigRoot();
  const std::string state_root = install::StateRoot();
  const std::string stable_state = state_root.empty() ? base::PathJoin(root, "quivermoss")
                                                      : base::PathJoin(state_root, "quivermoss");
  for (std::string& legacy : LegacyConfigDirs()) {
    plan.old_places.push_back(
        {.dir = std::move(legacy), .everything = false, .state_dir = stable_state});
  }
  return plan;
}

namespace {

// Whether the regular files a and b hold the same bytes.
bool SameContent(const std::string& a, const std::string& b) {
  auto fa = base::OpenFile(a, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  auto fb = base::OpenFile(b, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat sa {
  }, sb{};
  if (!fa || !fb || ::fstat(fa->Get(), &sa) != 0 || ::fstat(fb->Get(), &sb) != 0 ||
      !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) {
    return false;
  }
  std::string ba(65536, '\0'), bb(65536, '\0');
  for (;;) {
    const ssize_t na = ::read(fa->Get(), ba.data(), ba.size());
    if (na < 0 && errno == EINTR) continue;
    if (na < 0) return false;
    if (na == 0) return true;
    for (ssize_t got = 0; got < na;) {
      const ssize_t nb = ::read(fb->Get(), bb.data() + got, static_cast<size_t>(na - got));
      if (nb < 0 && errno == EINTR) continue;
      if (nb <= 0) return false;
      got += nb;
    }
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
  }
}

void MoveFile(const std::string& src, const std::string& dst, bool state, const LogFunc& log) {
  auto left = [&](const std::string& why) {
    log(fmt::format("[migrate] warn: move {} → {}: {} — left in place", Quote(src), Quote(dst),
                    why));
  };
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode)) {
    log(fmt::format("[migrate] warn: {} is not a regular file — left in place", Quote(src)));
    return;
  }
  // What another user owns is not taken for ours, nor are undelivered
  // events or state that others could have written.
  auto own = base::OpenOwnFile(src);
  const base::FileRefusal* refusal = own ? nullptr : own.error().As<base::FileRefusal>();
  if (!own && (state || !refusal || *refusal != base::FileRefusal::kOthersMayWrite)) {
    if (base::IsNotExist(own.error())) return;
    return left(own.error().message());
  }
  if (!own) own = base::OpenFile(src, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!own) return left(own.error().message());
  if (auto r = base::MkdirAll(base::PathDir(dst), 0700); !r) return left(r.error().message());
  // Moved in as the daemon keeps its files: the owner's only.
  if ((st.st_mode & 0077) != 0) ::fchmod(own->Get(), st.st_mode & 0600);
  // A rename that never replaces a file; across file systems a whole copy
  // beside the target, linked into place, then the source removed.
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) {
    log(fmt::format("[migrate] moved {} → {}", Quote(src), Quote(dst)));
    return;
  }
  const int err = errno;
  if (err != EEXIST) {
    if (err != EXDEV && err != EINVAL && err != ENOSYS) {
      return left(base::PathError("rename", src, err).message());
    }
    if (auto r = detail::CopyFile(src, dst, st.st_mode & 07777); !r) {
      return left(r.error().message());
    }
  }
  // A lock holds nothing but its holder's pid: the live one is the new one.
  if (base::PathBase(src) == "daemon.lock") {
    ::unlink(src.c_str());
    return;
  }
  if (!SameContent(src, dst)) {
    log(fmt::format("[migrate] warn: move {} → {}: {} already holds other content — left in place",
                    Quote(src), Quote(dst), Quote(dst)));
    return;
  }
  if (::unlink(src.c_str()) != 0) return left(base::PathError("remove", src, errno).message());
  log(fmt::format("[migrate] moved {} → {}", Quote(src), Quote(dst)));
}

// Moves every file below src into dst (same relative paths), removing the
// folders it empties; state says whether src is a state entry.
void MoveTree(const std::string& src, const std::string& dst, bool state, const LogFunc& log) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) return MoveFile(src, dst, state, log);
  auto names = ReadDirSorted(src);
  if (!names) {
    log(fmt::format("[migrate] warn: {} — left in place", names.error().message()));
    return;
  }
  for (const std::string& name : *names) {
    MoveTree(base::PathJoin(src, name), base::PathJoin(dst, name), state, log);
  }
  ::rmdir(src.c_str());  // only when empty
  detail::RemoveMoveLeftovers(dst);
}

}  // namespace

void MoveToFolders(const FolderMoves& plan, const LogFunc& log,
                   const std::vector<std::string>& unusable) {
  std::vector<std::string> targets{plan.state_dir, plan.config_dir};
  for (const OldPlace& place : plan.old_places) {
    const std::string& state_dir = place.state_dir.empty() ? plan.state_dir : place.state_dir;
    if (std::find(targets.begin(), targets.end(), state_dir) == targets.end()) {
      targets.push_back(state_dir);
    }
    struct stat st {};
    // The folder itself may be a link (a configuration kept with dotfiles).
    if (::stat(place.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto names = ReadDirSorted(place.dir);
    if (!names) {
      log(fmt::format("[migrate] warn: {} — left in place", names.error().message()));
      continue;
    }
    for (const std::string& name : *names) {
      const bool state = IsStateEntry(name);
      if (!state && !place.everything) continue;
      const std::string from = base::PathJoin(place.dir, name);
      const std::string to = base::PathJoin(state ? state_dir : plan.config_dir, name);
      if (std::find(unusable.begin(), unusable.end(), to) != unusable.end()) {
        log(fmt::format("[migrate] warn: move {} → {}: {} is not used — left in place", Quote(from),
                        Quote(to), Quote(to)));
        continue;
      }
      MoveTree(from, to, state, log);
    }
    if (place.everything) ::rmdir(place.dir.c_str());
  }
  // Every move of this start is done: each target is in place whole (linked
  // only once complete, compared with its source before that goes) or its
  // source is still where it was, so no leftover copy is the only one.
  for (const std::string& dir : targets) detail::RemoveMoveLeftovers(dir);
}

}  // namespace qm::migrate
