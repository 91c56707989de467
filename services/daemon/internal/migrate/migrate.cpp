#include "services/daemon/internal/migrate/migrate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "pkg/base/crypto.h"
#include "pkg/base/env.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/os_error.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"
#include "services/daemon/internal/install/install.h"

namespace qm::migrate {
namespace {

constexpr const char* kLegacyDirs[] = {"tarnwick-companion", "tarnwick-daemon", "brackfen"};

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

// Visits path (rel below the old root, "" for the root) and, when it is a
// directory that could be made in the target, its entries in byte order.
void Walk(const std::string& old_dir, const std::string& new_dir, const std::string& rel) {
  const std::string src = rel.empty() ? old_dir : base::PathJoin(old_dir, rel);
  const std::string dst = rel.empty() ? new_dir : base::PathJoin(new_dir, rel);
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
      Walk(old_dir, new_dir, rel.empty() ? name : rel + "/" + name);
    }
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
  Walk(old_dir, new_dir, "");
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
    if (auto r = MigrateConfigDir(legacy, target); !r) {
      base::Logf("[quivermoss-daemon] warn: config-dir migration {} → {} failed: {}", Quote(legacy),
                 Quote(target), r.error());
    }
  }
}

}  // namespace qm::migrate
