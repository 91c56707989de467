#include "pkg/base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "pkg/base/crypto.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"

namespace qm::base {

namespace detail {
std::atomic<int (*)(const char*, const char*)> atomic_write_rename{&::rename};
}  // namespace detail

namespace {

// Ten random characters from [0-9a-z] for a temporary name.
std::string RandomSuffix() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  const std::string bytes = RandomBytes(10);
  std::string out;
  out.reserve(bytes.size());
  for (const char b : bytes) out += kAlphabet[static_cast<unsigned char>(b) % 36];
  return out;
}

std::string TempName(const std::string& pattern) {
  const size_t star = pattern.rfind('*');
  if (star == std::string::npos) return pattern + RandomSuffix();
  return pattern.substr(0, star) + RandomSuffix() + pattern.substr(star + 1);
}

Result<void> WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", name, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Valid()) ::fsync(fd.Get());
}

Result<void> MkdirAllAt(const std::filesystem::path& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path.string(), ENOTDIR));
  }
  const std::filesystem::path parent = path.parent_path();
  // Trailing slashes give a parent equal to the path itself.
  if (!parent.empty() && parent != path && parent != path.root_path()) {
    if (auto r = MkdirAllAt(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Another task may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path.string(), err));
  }
  return {};
}

}  // namespace

Result<void> MkdirAll(const std::string& path, mode_t mode) { return MkdirAllAt(path, mode); }

AtomicWriteStep AtomicWriteFailedStep(const Error& err) {
  // Every failure of AtomicWriteFile starts with its step's word.
  const std::string& m = err.message();
  if (m.starts_with("mkdir ")) return AtomicWriteStep::kMkdir;
  if (m.starts_with("create ") || m.starts_with("chmod ")) return AtomicWriteStep::kCreate;
  if (m.starts_with("write ") || m.starts_with("fsync ")) return AtomicWriteStep::kWrite;
  if (m.starts_with("close ")) return AtomicWriteStep::kClose;
  if (m.starts_with("rename ")) return AtomicWriteStep::kRename;
  return AtomicWriteStep::kOther;
}

Result<void> AtomicWriteFile(const std::string& path, std::string_view data,
                             const AtomicWriteOptions& options) {
  if (options.temp_pattern.find('/') != std::string::npos) {
    return Fail(Errorf("atomic write {}: temp pattern {} holds a path separator", path,
                       options.temp_pattern));
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (auto r = MkdirAll(dir, 0700); !r) return r;

  std::string temp;
  UniqueFd file;
  for (int attempt = 0; attempt < 100 && !file.Valid(); ++attempt) {
    temp = (std::filesystem::path(dir) / TempName(options.temp_pattern)).string();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd < 0 && errno != EEXIST) return Fail(PathError("create", temp, errno));
    file = UniqueFd(fd, temp);
  }
  if (!file.Valid()) return Fail(PathError("create", temp, EEXIST));

  // The descriptor, if still open, closes before the unlink.
  auto fail = [&](Error err) -> Result<void> {
    file = UniqueFd();
    ::unlink(temp.c_str());
    return Fail(std::move(err));
  };
  const int fd = file.Get();
  if (::fchmod(fd, options.mode) != 0) return fail(PathError("chmod", temp, errno));
  if (auto r = WriteAll(fd, data, temp); !r) return fail(r.error());
  if (options.fsync && ::fsync(fd) != 0) return fail(PathError("fsync", temp, errno));
  if (auto closed = file.Close(); !closed) return fail(closed.error());
  if (detail::atomic_write_rename.load()(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    return fail(
        Error::WithDetail(fmt::format("rename {} {}: {}", temp, path, StrError(err)), Errno{err}));
  }
  if (options.fsync) SyncDir(dir);
  return {};
}

Result<void> SaveFileAtomically(std::string_view component, const std::string& path,
                                std::string_view data, const AtomicWriteOptions& options) {
  const std::string dir = PathDir(path);
  if (auto r = MkdirAll(dir, 0700); !r) {
    return Fail(Wrapf(r.error(), "{}: mkdir {}", component, Quote(dir)));
  }
  auto r = AtomicWriteFile(path, data, options);
  if (r) return r;
  switch (AtomicWriteFailedStep(r.error())) {
    case AtomicWriteStep::kMkdir:
      return Fail(Wrapf(r.error(), "{}: mkdir {}", component, Quote(dir)));
    case AtomicWriteStep::kCreate:
      return Fail(Wrapf(r.error(), "{}: create temp file", component));
    case AtomicWriteStep::kWrite:
      return Fail(Wrapf(r.error(), "{}: write temp file", component));
    case AtomicWriteStep::kClose:
      return Fail(Wrapf(r.error(), "{}: close temp file", component));
    case AtomicWriteStep::kRename:
    case AtomicWriteStep::kOther:
      break;
  }
  return Fail(Wrapf(r.error(), "{}: rename to {}", component, Quote(path)));
}

}  // namespace qm::base
