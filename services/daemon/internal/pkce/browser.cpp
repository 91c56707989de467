// OpenBrowser: xdg-open started directly, reaped by one background task.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "pkg/base/env.h"
#include "pkg/base/os_error.h"
#include "pkg/base/task.h"
#include "services/daemon/internal/pkce/pkce.h"

extern char** environ;

namespace qm::pkce {

namespace {

// Waits for started openers to exit so that none is left a zombie, without
// making the caller wait for the browser.
class Reaper {
 public:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd") {
    task_ = base::StartTask("browser-reaper", {}, [this](std::stop_token stop) { Loop(stop); });
  }
  ~Reaper() {
    task_.request_stop();
    Wake();
    task_.join();
  }

  void Add(pid_t pid) {
    // Through syscall: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
      // No pidfd (an old kernel): wait for this one opener here.
      ::waitpid(pid, nullptr, 0);
      return;
    }
    {
      std::lock_guard lock(mu_);
      children_.emplace(fd, pid);
    }
    Wake();
  }

 private:
  void Wake() {
    uint64_t one = 1;
    static_cast<void>(::write(wake_.Get(), &one, sizeof one));
  }

  void Loop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds{{wake_.Get(), POLLIN, 0}};
      {
        std::lock_guard lock(mu_);
        for (const auto& [fd, pid] : children_) fds.push_back({fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      uint64_t drained;
      static_cast<void>(::read(wake_.Get(), &drained, sizeof drained));
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        std::lock_guard lock(mu_);
        auto it = children_.find(fds[i].fd);
        ::waitpid(it->second, nullptr, WNOHANG);
        ::close(it->first);
        children_.erase(it);
      }
    }
  }

  base::UniqueFd wake_;
  std::mutex mu_;
  std::map<int, pid_t> children_;  // pidfd -> pid
  std::jthread task_;
};

Reaper& TheReaper() {
  static Reaper reaper;
  return reaper;
}

}  // namespace

base::Result<void> OpenBrowser(const std::string& url) {
  if (base::Getenv("DISPLAY").empty() && base::Getenv("WAYLAND_DISPLAY").empty()) {
    return base::Fail(
        base::Error("open browser: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"));
  }
  // xdg-open also runs files and takes options: only web addresses go to it.
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return base::Fail(base::Error("open browser: not an http or https address"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output carries our own console lines.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return base::Fail(base::Error::WithDetail(
        fmt::format("open browser: start xdg-open: {}", base::StrError(rc)), base::Errno{rc}));
  }
  TheReaper().Add(pid);
  return {};
}

}  // namespace qm::pkce
