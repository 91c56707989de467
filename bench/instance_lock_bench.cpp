// A start's one-daemon lock (three places, as the daemon takes them) beside
// the flocks other programs hold on the same file system: none, 1,000 held
// by one process of this user's, 10,000 held by another user's (root only).
// CPU time of this process per start.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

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
  qm::cmd::LockPlan plan;
  plan.uid = ::getuid();
  plan.files = {{(dir / "home.lock").string(), true},
                {(dir / "run.lock").string(), true},
                {(dir / "daemon.lock").string(), false}};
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

}  // namespace

BENCHMARK_MAIN();
