// The one-daemon lock: taken, refused while held, and what it does with
// lock files that are not what they should be.
#include "services/daemon/cmd/daemon/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/daemonstate/daemonstate.h"

namespace qm::cmd {
namespace {

namespace fs = std::filesystem;

TEST(InstanceLock, LivesBesideTheState) {
  EXPECT_EQ(daemonstate::LockFilePath("/c/quivermoss/daemon.json"), "/c/quivermoss/daemon.lock");
  EXPECT_EQ(daemonstate::LockFilePath("daemon.json"), "daemon.lock");
}

TEST(InstanceLock, OneHolderAtATimeNamedByItsPid) {
  testutil::TempDir dir;
  const std::string path = (dir / "new" / "daemon.lock").string();
  auto first = InstanceLock::Acquire(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(testutil::ReadFile(path), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "new").permissions() & fs::perms::all, fs::perms::owner_all);

  // A lock is per open file: a second take in this process is refused too.
  const auto before = fs::last_write_time(path);
  auto second = InstanceLock::Acquire(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrAlreadyRunning));
  EXPECT_EQ(second.error().message(), fmt::format("another daemon is already running (pid {}): {}",
                                                  ::getpid(), ErrAlreadyRunning.message()));
  EXPECT_EQ(fs::last_write_time(path), before) << "the refused start wrote nothing";
  EXPECT_EQ(InstanceLock::HolderOf(path), ::getpid());
}

TEST(InstanceLock, FilesThatAreNotPlainLockFiles) {
  testutil::TempDir dir;
  const std::string target = (dir / "target").string();
  testutil::WriteFile(target, "kept");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string want;  // "" takes the lock
  };
  const Case cases[] = {
      {"a symbolic link", [&](const std::string& p) { fs::create_symlink(target, p); },
       "is a symbolic link"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file"},
      {"a directory", [](const std::string& p) { fs::create_directory(p); },
       "is not a regular file"},
      {"left by a killed daemon",
       [](const std::string& p) { testutil::WriteFile(p, "999999999\n"); }, ""},
      {"empty", [](const std::string& p) { testutil::WriteFile(p, ""); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / (std::string(c.name) + ".lock")).string();
    c.make(path);
    auto lock = InstanceLock::Acquire(path);
    if (c.want.empty()) {
      ASSERT_TRUE(lock.has_value()) << lock.error().message();
      EXPECT_EQ(testutil::ReadFile(path), std::to_string(::getpid()) + "\n");
      continue;
    }
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().message(), "lock file \"" + path + "\" " + c.want);
  }
  EXPECT_EQ(testutil::ReadFile(target), "kept") << "a link is never followed";
}

TEST(InstanceLock, UnreadableLockFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  testutil::TempDir dir;
  const std::string path = (dir / "daemon.lock").string();
  testutil::WriteFile(path, "1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  auto lock = InstanceLock::Acquire(path);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().message(),
            "lock file \"" + path + "\": open " + path + ": Permission denied");
}

}  // namespace
}  // namespace qm::cmd
