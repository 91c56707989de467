/*
 * Runs the process searches on a made-up proc folder in a temporary directory, and once on the
 * real /proc. Process lays out the entries, and the tests compare the ids that come back. A
 * folder's owner stands for the process's user, so the case with a second user needs root to give
 * a folder away.
 */
#include "pkg/platform/processes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A /proc of made-up processes: <pid>/comm and <pid>/exe.
void Process(const fs::path& root, const std::string& pid, const std::string& comm,
             const std::string& exe = "") {
  fs::create_directories(root / pid);
  if (!comm.empty()) testutil::WriteFile(root / pid / "comm", comm + "\n");
  // The target need not exist, since only the text of the link is read.
  if (!exe.empty()) fs::create_symlink(exe, root / pid / "exe");
}

TEST(FindProcessesNamed, ByCommandOrExecutableOfThisUserOnly) {
  testutil::TempDir dir;
  const fs::path root = dir / "proc";
  Process(root, "4242", "MTGA.exe", "/usr/bin/wine64-preloader");
  Process(root, "17", "sleep", "/tmp/x/MTGA.exe");
  // One letter short of the wanted name: names are compared whole, not by prefix.
  Process(root, "99", "MTGA.ex");
  Process(root, "100", "bash", "/bin/bash");
  Process(root, "7", "");  // ended during the scan: nothing left to read
  // The name matches but the folder is not a number, so it is skipped just as sys is.
  Process(root, "self", "MTGA.exe");
  fs::create_directories(root / "sys");
  const bool root_user = ::geteuid() == 0;
  if (root_user) {
    Process(root, "5000", "MTGA.exe");
    ASSERT_EQ(::chown((root / "5000").c_str(), 12345, 12345), 0);
  }
  auto found = FindProcessesNamed("MTGA.exe", ::geteuid(), root.string());
  ASSERT_TRUE(found.has_value()) << found.error().message();
  // 17 matches by its executable and 4242 by its command name.
  EXPECT_THAT(*found, ElementsAre(17, 4242));
  if (root_user) {
    EXPECT_THAT(*FindProcessesNamed("MTGA.exe", 12345, root.string()), ElementsAre(5000));
  }
  EXPECT_THAT(*FindProcessesNamed("MTGA.exe", 54321, root.string()), IsEmpty());
}

// By command name alone, any of several: an executable's name does not
// count, nor does a process of another user's.
TEST(FindProcessesByCommand, AnyOfTheNamesOfThisUserOnly) {
  testutil::TempDir dir;
  const fs::path root = dir / "proc";
  // The command name has 15 bytes, which is all that the kernel keeps of "quivermoss-daemon".
  Process(root, "30", "quivermoss-daem", "/opt/q/my-tool");
  Process(root, "31", "tarnwick-daemon");
  Process(root, "32", "my-tool", "/opt/q/quivermoss-daemon");
  Process(root, "33", "");
  auto found =
      FindProcessesByCommand({"quivermoss-daem", "tarnwick-daemon"}, ::geteuid(), root.string());
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_THAT(*found, ElementsAre(30, 31));
  EXPECT_EQ(CommandName(32, root.string()), "my-tool");
  EXPECT_EQ(CommandName(33, root.string()), "");
  EXPECT_THAT(*FindProcessesByCommand({"quivermoss-daem"}, 54321, root.string()), IsEmpty());
}

TEST(FindProcessesNamed, FailsOnlyWhenTheListCannotBeRead) {
  testutil::TempDir dir;
  // The message is made where ReadDir opens the folder and passes up through both searches
  // unchanged.
  EXPECT_THAT(
      FindProcessesNamed("MTGA.exe", ::geteuid(), (dir / "none").string()),
      testutil::FailsWith("open " + (dir / "none").string() + ": No such file or directory"));
  // The real one holds this very process, under its own name.
  auto self =
      FindProcessesNamed(fs::read_symlink("/proc/self/exe").filename().string(), ::geteuid());
  ASSERT_TRUE(self.has_value());
  // Other processes may be running the same binary, so this one's id only has to be among the
  // results.
  EXPECT_THAT(*self, ::testing::Contains(static_cast<int64_t>(::getpid())));
}

}  // namespace
}  // namespace qm::platform
