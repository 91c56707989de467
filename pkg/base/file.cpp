#include "pkg/base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "pkg/base/crypto.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"

namespace qm::base {

namespace {

constexpr size_t kSuffixLength = 10;
constexpr std::string_view kSuffixAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

// Random characters from kSuffixAlphabet for a temporary name.
std::string RandomSuffix() {
  const std::string bytes = RandomBytes(kSuffixLength);
  std::string out;
  out.reserve(bytes.size());
  for (const char b : bytes) out += kSuffixAlphabet[static_cast<unsigned char>(b) % 36];
  return out;
}

// The parts of a temporary name around its random characters.
struct TempPattern {
  std::string prefix, suffix;
  explicit TempPattern(const std::string& pattern) {
    const size_t star = pattern.rfind('*');
    prefix = pattern.substr(0, star);
    if (star != std::string::npos) suffix = pattern.substr(star + 1);
  }
  std::string NewName() const { return prefix + RandomSuffix() + suffix; }
  bool Matches(std::string_view name) const {
    if (name.size() != prefix.size() + kSuffixLength + suffix.size()) return false;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    return name.substr(prefix.size(), kSuffixLength).find_first_not_of(kSuffixAlphabet) ==
           std::string_view::npos;
  }
};

// err, with the same message, tagged with the step it failed at.
Error AtStep(const Error& err, AtomicWriteStep step) {
  return WrapMessage(err.message(), err, step);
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

// Removes the temporary files of pattern in dir that no save holds any more:
// a writer keeps its own locked until the rename, so one that can be locked
// was left by a save that died. Best effort: what cannot be removed stays.
void RemoveStaleTemps(const std::string& dir, const TempPattern& pattern) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!pattern.Matches(name)) continue;
    const std::string path = it->path().string();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid() || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat held {};
    struct stat named {};
    // Still the file that was locked, and a plain one.
    if (::fstat(fd.Get(), &held) != 0 || ::lstat(path.c_str(), &named) != 0) continue;
    if (!S_ISREG(held.st_mode) || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
      continue;
    }
    ::unlink(path.c_str());
  }
}

// Creates a new temporary file of pattern in dir and locks it for this save
// (see RemoveStaleTemps).
Result<UniqueFd> CreateTemp(const std::string& dir, const TempPattern& pattern, mode_t mode,
                            std::string& temp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = (std::filesystem::path(dir) / pattern.NewName()).string();
    const int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw < 0) {
      if (errno == EEXIST) continue;
      return Fail(PathError("create", temp, errno));
    }
    UniqueFd fd(raw, temp);
    if (::flock(fd.Get(), LOCK_EX) != 0) return Fail(PathError("create", temp, errno));
    // Another save may have taken it for stale before the lock: start over.
    struct stat st {};
    if (::fstat(fd.Get(), &st) == 0 && st.st_nlink == 0) continue;
    return fd;
  }
  return Fail(PathError("create", temp, EEXIST));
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
  const AtomicWriteStep* step = err.As<AtomicWriteStep>();
  return step ? *step : AtomicWriteStep::kOther;
}

Result<void> AtomicWriteFile(const std::string& path, std::string_view data,
                             const AtomicWriteOptions& options) {
  if (options.temp_pattern.find('/') != std::string::npos) {
    return Fail(Errorf("atomic write {}: temp pattern {} holds a path separator", path,
                       options.temp_pattern));
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(AtStep(r.error(), AtomicWriteStep::kMkdir));

  const TempPattern pattern(options.temp_pattern);
  RemoveStaleTemps(dir, pattern);
  std::string temp;
  auto created = CreateTemp(dir, pattern, options.mode, temp);
  if (!created) return Fail(AtStep(created.error(), AtomicWriteStep::kCreate));
  UniqueFd file = std::move(*created);
  // Holds the lock past the close of file, until the rename is done.
  const UniqueFd lock(::dup(file.Get()));

  // The descriptor, if still open, closes before the unlink.
  auto fail = [&](const Error& err, AtomicWriteStep step) -> Result<void> {
    file = UniqueFd();
    ::unlink(temp.c_str());
    return Fail(AtStep(err, step));
  };
  if (!lock.Valid()) return fail(PathError("create", temp, errno), AtomicWriteStep::kCreate);
  const int fd = file.Get();
  if (::fchmod(fd, options.mode) != 0) {
    return fail(PathError("chmod", temp, errno), AtomicWriteStep::kCreate);
  }
  if (auto r = WriteAll(fd, data, temp); !r) return fail(r.error(), AtomicWriteStep::kWrite);
  if (options.fsync && ::fsync(fd) != 0) {
    return fail(PathError("fsync", temp, errno), AtomicWriteStep::kSync);
  }
  if (auto closed = file.Close(); !closed) return fail(closed.error(), AtomicWriteStep::kClose);
  const int renamed = options.rename ? options.rename(temp.c_str(), path.c_str())
                                     : ::rename(temp.c_str(), path.c_str());
  if (renamed != 0) {
    const int err = errno;
    return fail(
        Error::WithDetail(fmt::format("rename {} {}: {}", temp, path, StrError(err)), Errno{err}),
        AtomicWriteStep::kRename);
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
    case AtomicWriteStep::kSync:
      return Fail(Wrapf(r.error(), "{}: write temp file", component));
    case AtomicWriteStep::kClose:
      return Fail(Wrapf(r.error(), "{}: close temp file", component));
    case AtomicWriteStep::kRename:
    case AtomicWriteStep::kOther:
      break;
  }
  return Fail(Wrapf(r.error(), "{}: rename to {}", component, Quote(path)));
}

Result<UniqueFd> OpenRegularFile(const std::string& path) {
  // Opening a FIFO for reading waits for a writer; a terminal may become
  // this process's.
  auto fd = OpenFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Errorf("{} is not a regular file ({})", Quote(path), FileTypeName(st.st_mode)));
  }
  return fd;
}

std::string_view FileTypeName(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

}  // namespace qm::base
