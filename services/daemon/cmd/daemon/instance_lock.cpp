#include "services/daemon/cmd/daemon/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "pkg/base/file.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"

namespace qm::cmd {
namespace {

// How long a second start waits for a holder that has the lock but has
// not written its id yet.
constexpr auto kHolderWait = std::chrono::milliseconds(500);

base::Error LockFileError(const std::string& path, std::string_view what) {
  return base::Errorf("lock file {} {}", base::Quote(path), what);
}

// Refuses what is there and is not a plain file, before anything opens it
// (opening a FIFO or a device may block or act).
base::Result<void> CheckKind(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return base::Fail(LockFileError(path, "is a symbolic link"));
  if (!S_ISREG(st.st_mode)) return base::Fail(LockFileError(path, "is not a regular file"));
  return {};
}

pid_t ReadPid(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  const std::string_view digits = base::TrimSpace(std::string_view(text, static_cast<size_t>(n)));
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  return ec == std::errc() && end == digits.data() + digits.size() && pid > 0 ? pid : 0;
}

}  // namespace

const base::Error ErrAlreadyRunning("only one daemon runs per user and channel");

pid_t InstanceLock::HolderOf(const std::string& path) {
  auto fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  return fd ? ReadPid(fd->Get()) : 0;
}

base::Result<InstanceLock> InstanceLock::Acquire(const std::string& path) {
  auto wrap = [&](const base::Error& err) {
    return base::Fail(base::Wrapf(err, "lock file {}", base::Quote(path)));
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (auto kind = CheckKind(path, st); !kind) return base::Fail(kind.error());
  } else if (errno != ENOENT) {
    return wrap(base::PathError("lstat", path, errno));
  } else if (auto made = base::MkdirAll(base::PathDir(path), 0700); !made) {
    return wrap(made.error());
  }
  auto fd = base::OpenFile(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (!fd) {
    if (const auto* e = fd.error().As<base::Errno>(); e && e->value == ELOOP) {
      return base::Fail(LockFileError(path, "is a symbolic link"));
    }
    return wrap(fd.error());
  }
  // Swapped for something else between the look and the open.
  if (::fstat(fd->Get(), &st) != 0) return wrap(base::PathError("fstat", path, errno));
  if (auto kind = CheckKind(path, st); !kind) return base::Fail(kind.error());

  if (::flock(fd->Get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) return wrap(base::PathError("flock", path, err));
    pid_t holder = ReadPid(fd->Get());
    for (auto until = std::chrono::steady_clock::now() + kHolderWait;
         holder == 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      holder = ReadPid(fd->Get());
    }
    const std::string who = holder > 0 ? fmt::format("pid {}", holder) : "pid unknown";
    return base::Fail(
        base::Wrapf(ErrAlreadyRunning, "another daemon is already running ({})", who));
  }
  // The file is ours now; what a killed daemon left in it goes.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd->Get(), 0) != 0 ||
      ::pwrite(fd->Get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return wrap(base::PathError("write", path, errno));
  }
  return InstanceLock(std::move(*fd));
}

}  // namespace qm::cmd
