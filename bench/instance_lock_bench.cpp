// A start's one-daemon lock (three places, as the daemon takes them) beside
// what a desktop has: the flocks other programs hold on the same file
// system (none, 1,000 held by one process of this user's, 10,000 held by
// another user's, root only), and many processes of this user's with many
// descriptors each; CPU time of this process per start. And the time a
// reading of /proc/locks takes (as `cat /proc/locks`) while starts wait for
// a daemon that is stopping, beside 10,000 flocks: each reader stops every
// flock on the machine while it walks them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/testutil/other_user.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/cmd/daemon/instance_lock.h"

namespace {

namespace fs = std::filesystem;

// Opens and flocks count files "<prefix><n>" in dir; returns false on the
// first that fails. The descriptors stay open until the process ends.
bool HoldFlocks(const fs::path& dir, const std::string& prefix, int count) {
  const rlimit enough{static_cast<rlim_t>(count + 64), static_cast<rlim_t>(count + 64)};
  ::setrlimit(RLIMIT_NOFILE, &enough);
  for (int i = 0; i < count; ++i) {
    const std::string path = (dir / (prefix + std::to_string(i))).string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return false;
  }
  return true;
}

void Make(const fs::path& dir, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    const fs::path p = dir / (prefix + std::to_string(i));
    qm::testutil::WriteFile(p, "");
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  }
}

// The three places a daemon takes, all in dir.
qm::cmd::LockPlan DaemonsPlan(const fs::path& dir) {
  qm::cmd::LockPlan plan;
  plan.uid = ::getuid();
  plan.files = {{(dir / "home.lock").string(), true},
                {(dir / "run.lock").string(), true},
                {(dir / "daemon.lock").string(), false}};
  return plan;
}

void BM_StartBesideFlocks(benchmark::State& state) {
  const int mine = static_cast<int>(state.range(0));
  const int his = static_cast<int>(state.range(1));
  if (his > 0 && !qm::testutil::CanActAsOtherUser()) {
    state.SkipWithError("another user's flocks need root");
    return;
  }
  qm::testutil::TempDir dir;
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  Make(dir.path(), "mine-", mine);
  Make(dir.path(), "his-", his);
  pid_t child = -1;
  if (mine > 0) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    child = ::fork();
    if (child == 0) {
      const char c = HoldFlocks(dir.path(), "mine-", mine) ? 'y' : 'n';
      static_cast<void>(::write(ready[1], &c, 1));
      ::pause();
      ::_exit(0);
    }
    char c = 0;
    if (::read(ready[0], &c, 1) != 1 || c != 'y') state.SkipWithError("could not hold flocks");
    ::close(ready[0]);
    ::close(ready[1]);
  }
  std::unique_ptr<qm::testutil::OtherUserTask> other;
  if (his > 0) {
    other = std::make_unique<qm::testutil::OtherUserTask>([&](const std::function<void()>& ready) {
      if (!HoldFlocks(dir.path(), "his-", his)) return 1;
      ready();
      ::pause();
      return 0;
    });
    if (!other->Ready()) state.SkipWithError("another user could not hold flocks");
  }
  const qm::cmd::LockPlan plan = DaemonsPlan(dir.path());
  for (auto _ : state) {
    auto lock = qm::cmd::InstanceLock::Acquire(plan, qm::base::Context::Background());
    if (!lock) state.SkipWithError(lock.error().message().c_str());
  }
  if (child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}
BENCHMARK(BM_StartBesideFlocks)
    ->ArgNames({"mine", "his"})
    ->Args({0, 0})
    ->Args({1000, 0})
    ->Args({0, 10000})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// Child processes that run a body, say whether it worked, and then wait to
// be killed; all are killed with it.
class Children {
 public:
  ~Children() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  // Starts one; false when its body failed. With wait false, does not wait
  // for its word.
  bool Start(const std::function<bool()>& body, bool wait = true) {
    int ready[2];
    if (::pipe(ready) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      const char c = body() ? 'y' : 'n';
      static_cast<void>(::write(ready[1], &c, 1));
      ::pause();
      ::_exit(0);
    }
    pids_.push_back(pid);
    ::close(ready[1]);
    char c = 'y';
    if (wait && ::read(ready[0], &c, 1) != 1) c = 'n';
    ::close(ready[0]);
    return c == 'y';
  }
  const std::vector<pid_t>& Pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
};

// The CPU time process pid has used, user and system, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);  // utime, stime
  }
  return ticks;
}

// Beside procs processes of this user's with fds descriptors open each, and
// a desktop's 100 flocks (a browser's): a start, the lock files left by the
// start before (fresh 0) or each made anew (fresh 1: the first start after
// they were removed, or after a refused start made them).
void BM_StartBesideProcesses(benchmark::State& state) {
  const int procs = static_cast<int>(state.range(0));
  const int fds = static_cast<int>(state.range(1));
  const bool fresh = state.range(2) != 0;
  qm::testutil::TempDir dir;
  Make(dir.path(), "desktop-", 100);
  Children children;
  if (!children.Start([&] {
        ::prctl(PR_SET_NAME, "browser");
        return HoldFlocks(dir.path(), "desktop-", 100);
      })) {
    state.SkipWithError("could not hold a desktop's flocks");
    return;
  }
  for (int i = 0; i < procs; ++i) {
    const bool opened = children.Start([&] {
      ::prctl(PR_SET_NAME, "desktop-app");  // another program, not one that may hold the lock
      const rlimit enough{static_cast<rlim_t>(fds + 64), static_cast<rlim_t>(fds + 64)};
      ::setrlimit(RLIMIT_NOFILE, &enough);
      for (int n = 0; n < fds; ++n) {
        if (::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) return false;
      }
      return true;
    });
    if (!opened) {
      state.SkipWithError("could not start the processes");
      return;
    }
  }
  const qm::cmd::LockPlan plan = DaemonsPlan(dir.path());
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      fs::remove(dir / "home.lock");
      fs::remove(dir / "run.lock");
      state.ResumeTiming();
    }
    auto lock = qm::cmd::InstanceLock::Acquire(plan, qm::base::Context::Background());
    if (!lock) state.SkipWithError(lock.error().message().c_str());
  }
}
BENCHMARK(BM_StartBesideProcesses)
    ->ArgNames({"procs", "fds", "fresh"})
    ->Args({0, 0, 0})
    ->Args({600, 100, 0})
    ->Args({0, 0, 1})
    ->Args({600, 100, 1})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// While starts wait for a daemon that is stopping, beside 10,000 flocks of
// another program's: how long one reading of /proc/locks takes, and the CPU
// the waiting starts use together over two seconds before (a counter, in
// CPUs).
void BM_ReadLocksBesideWaitingStarts(benchmark::State& state) {
  const int starts = static_cast<int>(state.range(0));
  const int flocks = static_cast<int>(state.range(1));
  qm::testutil::TempDir dir;
  Make(dir.path(), "held-", flocks);
  Children children;
  if (!children.Start([&] { return HoldFlocks(dir.path(), "held-", flocks); })) {
    state.SkipWithError("could not hold the flocks");
    return;
  }
  qm::cmd::LockPlan plan;
  plan.uid = ::getuid();
  plan.files = {{(dir / "home.lock").string(), true}, {(dir / "run.lock").string(), true}};
  const bool stopping = children.Start([&] {
    static std::optional<qm::cmd::InstanceLock> lock;
    auto taken = qm::cmd::InstanceLock::Acquire(plan, qm::base::Context::Background());
    if (!taken) return false;
    lock.emplace(std::move(*taken));
    lock->MarkStopping();
    return true;
  });
  if (!stopping) {
    state.SkipWithError("could not hold the lock");
    return;
  }
  Children waiting;
  for (int i = 0; i < starts; ++i) {
    waiting.Start(
        [&] {
          return !qm::cmd::InstanceLock::Acquire(plan, qm::base::Context::Background(),
                                                 std::chrono::hours(1))
                      .has_value();
        },
        false);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // all of them waiting
  long ticks = 0;
  for (const pid_t pid : waiting.Pids()) ticks -= CpuTicks(pid);
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (const pid_t pid : waiting.Pids()) ticks += CpuTicks(pid);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  state.counters["starts_cpus"] =
      static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
  for (auto _ : state) {
    const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
    char buf[1 << 16];
    size_t read = 0;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) read += static_cast<size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ReadLocksBesideWaitingStarts)
    ->ArgNames({"starts", "flocks"})
    ->Args({0, 10000})
    ->Args({80, 10000})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
