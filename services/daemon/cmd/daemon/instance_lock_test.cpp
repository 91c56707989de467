// The one-daemon lock: where it lives, taken, refused while held, waited
// for while its holder stops, and what it does with lock files and folders
// that are not what they should be.
#include "services/daemon/cmd/daemon/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "pkg/testutil/testutil.h"

namespace qm::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kOtherUid = 4242;

TEST(InstanceLock, WhereTheLockLives) {
  testutil::TempDir dir;
  const uid_t me = ::getuid();
  auto folder = [&](const std::string& name, fs::perms perms) {
    const fs::path p = dir / name;
    fs::create_directories(p);
    fs::permissions(p, perms);
    return p.string();
  };
  const std::string runtime = folder("runtime", fs::perms::owner_all);
  const std::string session = folder("session", fs::perms::owner_all);
  const std::string open_session = folder("open-session", fs::perms::all);
  const std::string tmp = folder("tmp", fs::perms::all);
  fs::create_directory_symlink(runtime, dir / "runtime-link");
  const std::string fallback = (dir / "tmp" / fmt::format("quivermoss-{}", me)).string();

  struct Case {
    const char* name;
    LockPlaces places;
    std::function<void()> before;
    std::string want;  // the path, or the error's text
    bool fails = false;
  };
  const Case cases[] = {
      {"the runtime folder", {runtime, session, tmp, me}, nullptr, runtime + "/d.lock"},
      {"the runtime folder through a link",
       {(dir / "runtime-link").string(), session, tmp, me},
       nullptr,
       runtime + "/d.lock"},
      {"no runtime folder: the session's", {"", session, tmp, me}, nullptr, session + "/d.lock"},
      {"a session folder others may write is passed over",
       {"", open_session, tmp, me},
       nullptr,
       fallback + "/d.lock"},
      {"no session folder: the fallback, made",
       {"", (dir / "none").string(), tmp, me},
       nullptr,
       fallback + "/d.lock"},
      {"a runtime folder others may write is passed over",
       {open_session, session, tmp, me},
       nullptr,
       session + "/d.lock"},
      {"a fallback others may write",
       {"", "", tmp, me},
       [&] { fs::permissions(fallback, fs::perms::all); },
       "lock folder \"" + fallback + "\" may be written by other users",
       true},
      {"a fallback that is a link",
       {"", "", tmp, me},
       [&] {
         fs::remove_all(fallback);
         fs::create_directory_symlink(runtime, fallback);
       },
       "lock folder \"" + fallback + "\" is not a folder",
       true},
      {"a fallback another user owns",
       {"", "", tmp, me},
       [&] {
         fs::remove(fallback);
         fs::create_directory(fallback);
         fs::permissions(fallback, fs::perms::owner_all);
         ASSERT_EQ(::chown(fallback.c_str(), kOtherUid, kOtherUid), 0);
       },
       "lock folder \"" + fallback + "\" is owned by uid " + std::to_string(kOtherUid),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      if (std::string(c.name).find("another user") != std::string::npos && ::geteuid() != 0) {
        continue;  // only root can give a folder away
      }
      c.before();
    }
    auto path = LockFilePath(c.places, "d");
    if (c.fails) {
      ASSERT_FALSE(path.has_value()) << *path;
      EXPECT_EQ(path.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(path.has_value()) << path.error().message();
    EXPECT_EQ(*path, c.want);
  }
  EXPECT_EQ(fs::status(dir / "tmp" / fmt::format("quivermoss-{}", me)).type(),
            fs::file_type::directory);
}

TEST(InstanceLock, OneHolderAtATimeNamedByItsPid) {
  testutil::TempDir dir;
  const std::string path = (dir / "d.lock").string();
  testutil::WriteFile(path, "999999999 stopping\nleft by a killed daemon\n");
  auto first = InstanceLock::Acquire(path, base::Context::Background());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(testutil::ReadFile(path), std::to_string(::getpid()) + "\n");

  // A lock is per open file: a second take in this process is refused too.
  const auto before = fs::last_write_time(path);
  auto second = InstanceLock::Acquire(path, base::Context::Background());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrAlreadyRunning));
  EXPECT_EQ(second.error().message(), fmt::format("another daemon is already running (pid {}): {}",
                                                  ::getpid(), ErrAlreadyRunning.message()));
  EXPECT_EQ(fs::last_write_time(path), before) << "the refused start wrote nothing";
  EXPECT_EQ(InstanceLock::HolderOf(path), ::getpid());

  // Removed under the holder: a start still finds it (through /proc, which
  // shows only other processes' locks), so a child holds this one.
  testutil::TempDir other;
  const std::string removed = (other / "d.lock").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto held = InstanceLock::Acquire(removed, base::Context::Background());
    const char c = held ? 'y' : 'n';
    static_cast<void>(::write(ready[1], &c, 1));
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  fs::remove(removed);
  auto third = InstanceLock::Acquire(removed, base::Context::Background());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(), fmt::format("another daemon is already running (pid {}): {}",
                                                 child, ErrAlreadyRunning.message()));
  // The child is gone: its lock with it.
  EXPECT_TRUE(InstanceLock::Acquire(removed, base::Context::Background()).has_value());
}

TEST(InstanceLock, AStartWaitsForAHolderThatIsStopping) {
  testutil::TempDir dir;
  const std::string path = (dir / "d.lock").string();
  std::optional<InstanceLock> holder;
  holder.emplace(*InstanceLock::Acquire(path, base::Context::Background()));
  holder->MarkStopping();
  EXPECT_EQ(testutil::ReadFile(path), std::to_string(::getpid()) + " stopping\n");

  // The holder ends a moment later: the start then runs.
  std::jthread ends([&] {
    std::this_thread::sleep_for(300ms);
    holder.reset();
  });
  const auto start = std::chrono::steady_clock::now();
  auto next = InstanceLock::Acquire(path, base::Context::Background(), 10s);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ends.join();

  // One that stops for longer than the wait is refused, naming it; a stop of
  // the waiting start ends its wait.
  next->MarkStopping();
  auto refused = InstanceLock::Acquire(path, base::Context::Background(), 200ms);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrAlreadyRunning));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread stops([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto stopped = InstanceLock::Acquire(path, ctx, 10s);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(base::Is(stopped.error(), base::ErrCanceled)) << stopped.error().message();
}

TEST(InstanceLock, FilesThatAreNotPlainLockFiles) {
  testutil::TempDir dir;
  const std::string target = (dir / "target").string();
  testutil::WriteFile(target, "kept");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string want;
  };
  const Case cases[] = {
      {"a symbolic link", [&](const std::string& p) { fs::create_symlink(target, p); },
       "is a symbolic link"},
      {"a hard link", [&](const std::string& p) { fs::create_hard_link(target, p); },
       "has more than one link"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file"},
      {"a directory", [](const std::string& p) { fs::create_directory(p); },
       "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / (std::string(c.name) + ".lock")).string();
    c.make(path);
    auto lock = InstanceLock::Acquire(path, base::Context::Background());
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().message(), "lock file \"" + path + "\" " + c.want);
  }
  EXPECT_EQ(testutil::ReadFile(target), "kept") << "a link is never written through";
}

TEST(InstanceLock, UnreadableLockFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  testutil::TempDir dir;
  const std::string path = (dir / "daemon.lock").string();
  testutil::WriteFile(path, "1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  auto lock = InstanceLock::Acquire(path, base::Context::Background());
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().message(),
            "lock file \"" + path + "\": open " + path + ": Permission denied");
}

}  // namespace
}  // namespace qm::cmd
