#include "pkg/base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/base/crypto.h"

namespace qm::base {
namespace {

std::string StrError(int errnum) {
  char buf[256];
  return ::strerror_r(errnum, buf, sizeof buf);  // GNU form: returns the text
}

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

Result<void> WriteAll(int fd, std::string_view data, const std::filesystem::path& name) {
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

void SyncDir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Error PathError(std::string_view op, const std::filesystem::path& path, int errnum) {
  return Error::WithDetail(fmt::format("{} {}: {}", op, path.string(), StrError(errnum)),
                           Errno{errnum});
}

Result<void> MkdirAll(const std::filesystem::path& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  const std::filesystem::path parent = path.parent_path();
  // Trailing slashes give a parent equal to the path itself.
  if (!parent.empty() && parent != path && parent != path.root_path()) {
    if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Another task may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

Result<void> AtomicWriteFile(const std::filesystem::path& path, std::string_view data,
                             const AtomicWriteOptions& options) {
  if (options.temp_pattern.find('/') != std::string::npos) {
    return Fail(Errorf("atomic write {}: temp pattern {} holds a path separator", path.string(),
                       options.temp_pattern));
  }
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (auto r = MkdirAll(dir, 0700); !r) return r;

  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir / TempName(options.temp_pattern);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd < 0 && errno != EEXIST) return Fail(PathError("create", temp, errno));
  }
  if (fd < 0) return Fail(PathError("create", temp, EEXIST));

  auto fail = [&](Error err, bool close_fd) -> Result<void> {
    if (close_fd) ::close(fd);
    ::unlink(temp.c_str());
    return Fail(std::move(err));
  };
  if (::fchmod(fd, options.mode) != 0) return fail(PathError("chmod", temp, errno), true);
  if (auto r = WriteAll(fd, data, temp); !r) return fail(r.error(), true);
  if (options.fsync && ::fsync(fd) != 0) return fail(PathError("fsync", temp, errno), true);
  if (::close(fd) != 0) return fail(PathError("close", temp, errno), false);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    return fail(Error::WithDetail(fmt::format("rename {} {}: {}", temp.string(), path.string(),
                                              StrError(err)),
                                  Errno{err}),
                false);
  }
  if (options.fsync) SyncDir(dir);
  return {};
}

}  // namespace qm::base
