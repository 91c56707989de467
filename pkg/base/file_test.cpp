/*
 * Drives the atomic file writer and MkdirAll against real temporary directories. Many tests save a
 * file, then check its content and the full directory listing, so a leftover temporary file shows
 * up as an extra name. Failures are provoked by a directory in the target's place, a rename
 * function that fails, an overlong name, a file-size limit and a file where a parent directory
 * should be. Tests that change process-wide state (umask, resource limit, signal handler, working
 * directory) put it back before they assert.
 */
#include "pkg/base/file.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"

namespace qm::base {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type bits, so the result compares directly with a plain mode such as
// 0600.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sorted because directory iteration has no defined order; callers compare the result with a
// sorted list.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWriteFileTest, CreatesFileAndParentsWithExactModes) {
  testutil::TempDir dir;
  const fs::path target = dir / "a" / "b" / "daemon.json";
  // Under umask 077, open alone would turn 0640 into 0600, so shared.txt shows that the writer
  // sets the mode again with fchmod.
  const mode_t old_umask = ::umask(077);
  auto r = AtomicWriteFile(target, "{}\n", {.temp_pattern = ".daemon-*.tmp"});
  auto r2 = AtomicWriteFile(dir / "a" / "shared.txt", "x", {.mode = 0640});
  ::umask(old_umask);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r2.has_value()) << r2.error().message();

  EXPECT_EQ(testutil::ReadFile(target), "{}\n");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(ModeOf(dir / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir / "a" / "b"), 0700u);
  EXPECT_EQ(ModeOf(dir / "a" / "shared.txt"), 0640u);
  EXPECT_EQ(Names(dir / "a" / "b"), std::vector<std::string>{"daemon.json"});
}

TEST(AtomicWriteFileTest, ReplacesByRenameNotInPlace) {
  testutil::TempDir dir;
  const fs::path target = dir / "state.json";
  testutil::WriteFile(target, "old content that is longer");
  fs::create_hard_link(target, dir / "old-link");  // still names the old file afterwards

  for (bool fsync : {false, true}) {
    auto r = AtomicWriteFile(target, fsync ? "synced" : "new", {.fsync = fsync});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(testutil::ReadFile(target), fsync ? "synced" : "new");
  }
  // Both names shared one inode before the saves, so writing in place would have changed what the
  // link reads.
  EXPECT_EQ(testutil::ReadFile(dir / "old-link"), "old content that is longer");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"old-link", "state.json"}));
}

TEST(AtomicWriteFileTest, RenameFailureRemovesTempAndNamesTheStep) {
  testutil::TempDir dir;
  const fs::path target = dir / "busy";
  fs::create_directories(target / "inside");  // a file cannot replace a directory

  auto r = AtomicWriteFile(target, "data", {.temp_pattern = ".daemon-*.tmp"});
  ASSERT_FALSE(r.has_value());
  const std::string msg = r.error().message();
  // The ten characters and their class match kSuffixLength and kSuffixAlphabet in file.cpp. The
  // paths are quoted because they may hold characters special to a regular expression.
  const std::string want = "rename " + RE2::QuoteMeta(dir.path().string()) +
                           R"(/\.daemon-[0-9a-z]{10}\.tmp )" + RE2::QuoteMeta(target.string()) +
                           ": .+";
  EXPECT_TRUE(RE2::FullMatch(msg, want)) << msg;
  ASSERT_NE(r.error().As<Errno>(), nullptr);
  EXPECT_EQ(r.error().As<Errno>()->value, EISDIR);
  EXPECT_EQ(AtomicWriteFailedStep(r.error()), AtomicWriteStep::kRename);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"busy"});
}

// Sets errno as rename(2) would, because AtomicWriteFile takes both the message text and the Errno
// detail from it.
int FailRename(const char*, const char*) {
  errno = EIO;
  return -1;
}

TEST(AtomicWriteFileTest, AFailingRenamePassedInLeavesTheOldFileAndNoTemp) {
  testutil::TempDir dir;
  const fs::path target = dir / "daemon.json";
  testutil::WriteFile(target, "old");
  auto r = AtomicWriteFile(target, "new", {.temp_pattern = ".d-*.tmp", .rename = &FailRename});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(RE2::FullMatch(r.error().message(), "rename .*/\\.d-[0-9a-z]{10}\\.tmp " +
                                                      RE2::QuoteMeta(target.string()) +
                                                      ": Input/output error"))
      << r.error().message();
  EXPECT_EQ(AtomicWriteFailedStep(r.error()), AtomicWriteStep::kRename);
  EXPECT_EQ(testutil::ReadFile(target), "old");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"daemon.json"});

  EXPECT_THAT(SaveFileAtomically("config", target, "new",
                                 {.temp_pattern = ".d-*.tmp", .rename = &FailRename}),
              testutil::FailsWithPrefix("config: rename to \"" + target.string() + "\": rename "));
}

TEST(AtomicWriteFileTest, TheFailedStepIsACodeNotAText) {
  testutil::TempDir dir;
  // The 300 characters plus ten random ones exceed the usual 255-byte limit on a file name, so
  // open fails once the directory step has passed.
  auto create = AtomicWriteFile(dir / "x", "d", {.temp_pattern = std::string(300, 'n')});
  ASSERT_FALSE(create.has_value());
  EXPECT_EQ(AtomicWriteFailedStep(create.error()), AtomicWriteStep::kCreate);
  EXPECT_EQ(create.error().As<Errno>()->value, ENAMETOOLONG);
  // The step travels as a typed detail on the cause chain, so a further wrap does not hide it.
  EXPECT_EQ(AtomicWriteFailedStep(Wrap(create.error(), "outer")), AtomicWriteStep::kCreate);
  // A message that merely reads like a step is no step.
  EXPECT_EQ(AtomicWriteFailedStep(Error("write /x: No space left on device")),
            AtomicWriteStep::kOther);
}

TEST(AtomicWriteFileTest, RemovesTheTempsOfEarlierSavesThatDied) {
  testutil::TempDir dir;
  const fs::path target = dir / "dispatch-buffer.jsonl";
  const AtomicWriteOptions options{.temp_pattern = "dispatch-buffer.jsonl.tmp-*"};
  // Each name has exactly ten characters from 0-9 and a-z after the prefix and nobody holds a lock
  // on the file, so the next save takes it for a leftover.
  const std::vector<std::string> stale = {"dispatch-buffer.jsonl.tmp-0123456789",
                                          "dispatch-buffer.jsonl.tmp-abcdefghij"};
  const std::vector<std::string> others = {
      "dispatch-buffer.jsonl.tmp-short",       // not a name this pattern makes
      "dispatch-buffer.jsonl.tmp-ABCDEFGHIJ",  // nor this
      "other.jsonl.tmp-0123456789",            // another target's
      "dispatch-buffer.jsonl.tmp-live567890",  // a save still writing it
  };
  for (const auto& n : stale) testutil::WriteFile(dir / n, std::string(1000, 'x'));
  for (const auto& n : others) testutil::WriteFile(dir / n, "keep");
  // The last name does fit the pattern, so only the lock protects it. A flock belongs to the open
  // file description, so this one conflicts with the cleanup's own open even within one process.
  UniqueFd live(::open((dir / others.back()).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(live.Get(), LOCK_EX), 0);

  ASSERT_TRUE(AtomicWriteFile(target, "new\n", options).has_value());
  EXPECT_EQ(testutil::ReadFile(target), "new\n");
  std::vector<std::string> want = others;
  want.push_back("dispatch-buffer.jsonl");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir.path()), want);

  // Once its writer is gone, the next save removes it too.
  live = UniqueFd();
  ASSERT_TRUE(AtomicWriteFile(target, "newer\n", options).has_value());
  want.erase(std::find(want.begin(), want.end(), others.back()));
  EXPECT_EQ(Names(dir.path()), want);
}

TEST(AtomicWriteFileTest, WriteFailureLeavesTargetAsItWas) {
  testutil::TempDir dir;
  const fs::path target = dir / "dispatch-buffer.jsonl";
  testutil::WriteFile(target, "previous");

  // A file-size limit makes write() fail part way (EFBIG).
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  // Only the soft limit is lowered; the hard limit stays, so the old value can be restored without
  // privileges.
  small.rlim_cur = 4096;
  // By default SIGXFSZ ends the process; when it is ignored, write returns EFBIG instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &small);
  // With 100000 bytes against a limit of 4096, the first write is cut short, WriteAll goes on with
  // the remainder, and the next write starts at the limit and fails.
  auto r = AtomicWriteFile(target, std::string(100000, 'e'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("write " + dir.path().string() + "/.tmp-"))
      << r.error().message();
  EXPECT_EQ(r.error().As<Errno>()->value, EFBIG);
  EXPECT_EQ(AtomicWriteFailedStep(r.error()), AtomicWriteStep::kWrite);
  EXPECT_EQ(testutil::ReadFile(target), "previous");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"dispatch-buffer.jsonl"});
}

TEST(AtomicWriteFileTest, RejectsBadPatternAndUnmakeableParent) {
  testutil::TempDir dir;
  // The pattern is checked before anything is created, so this fails without touching the
  // directory.
  auto bad = AtomicWriteFile(dir / "x", "d", {.temp_pattern = "sub/*.tmp"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("path separator"), std::string::npos);

  testutil::WriteFile(dir / "file", "");
  // MkdirAll recurses from file/child up to file, finds a plain file there and stops, so the
  // message names file and not child.
  auto blocked = AtomicWriteFile(dir / "file" / "child" / "x", "d");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "mkdir " + (dir / "file").string() + ": Not a directory");
  EXPECT_EQ(AtomicWriteFailedStep(blocked.error()), AtomicWriteStep::kMkdir);
  EXPECT_EQ(blocked.error().As<Errno>()->value, ENOTDIR);
}

TEST(AtomicWriteFileTest, PatternWithoutStarGetsRandomSuffixAndRelativePathsWork) {
  testutil::TempDir dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  // Without a '*' the whole pattern becomes the prefix, giving "tmp" plus ten random characters.
  // The bare target name has an empty parent path, which the writer turns into ".".
  auto r = AtomicWriteFile("plain.txt", "p", {.temp_pattern = "tmp"});
  fs::current_path(cwd);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(testutil::ReadFile(dir / "plain.txt"), "p");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"plain.txt"});
}

TEST(AtomicWriteFileTest, ConcurrentReadersSeeOnlyWholeVersions) {
  testutil::TempDir dir;
  const fs::path target = dir / "snapshot";
  // The two versions differ in both letter and length, so a truncated or mixed read equals
  // neither.
  const std::string a(64 * 1024, 'a');
  const std::string b(96 * 1024, 'b');
  ASSERT_TRUE(AtomicWriteFile(target, a).has_value());

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::jthread reader([&] {
    while (!done) {
      const std::string got = testutil::ReadFile(target);
      if (got != a && got != b) ++torn;
    }
  });
  // The writers share one directory and the default pattern, so each save also scans the others'
  // temporary files and must leave the locked ones alone.
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // The content alternates by round and by writer: at k = 0, writers 0 and 2 save b while 1
      // and 3 save a.
      for (int k = 0; k < 50; ++k) EXPECT_TRUE(AtomicWriteFile(target, (w + k) % 2 ? a : b));
    });
  }
  // Destroying the jthreads joins them, so the reader keeps checking until the last save is over;
  // setting done first could stop it early.
  writers.clear();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"snapshot"});
}

TEST(MkdirAllTest, AcceptsExistingDirectoriesAndTrailingSlashes) {
  testutil::TempDir dir;
  EXPECT_TRUE(MkdirAll(dir.path(), 0700).has_value());
  // The parent of "x/y/" is "x/y", so the recursion makes that first; mkdir on the slashed path
  // then fails, and the stat after it finds the directory and reports success.
  EXPECT_TRUE(MkdirAll(dir / "x/y/", 0700).has_value());
  EXPECT_TRUE(fs::is_directory(dir / "x" / "y"));
  EXPECT_TRUE(MkdirAll(dir / "x/y", 0700).has_value());
  testutil::WriteFile(dir / "f", "");
  EXPECT_FALSE(MkdirAll(dir / "f", 0700).has_value());
}

}  // namespace
}  // namespace qm::base
