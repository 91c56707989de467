/*
 * Exercises locating, checking, copying and pruning the game's log against real files in temporary
 * directories. Tests lay out files, shift their modification times with SetModTime, call one
 * function, then check the returned path or error text and what is left on disk. DefaultLogPath
 * reads the process environment, so its test swaps HOME through a guard object that restores it at
 * scope end. Expected messages are compared in full where their text is fixed, and by the prefix
 * naming the failed step where the system's reason follows.
 */
#include "services/daemon/internal/logreader/location.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "pkg/testutil/other_user.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/logreader/location_detail.h"

namespace qm::logreader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::TempDir;
using testutil::WriteFile;

// Sets a file's modification time to now + offset.
void SetModTime(const fs::path& p, std::chrono::seconds offset) {
  // The offset is relative to the moment of this call, so a negative one makes the file look
  // older: -3600s dates it an hour back.
  auto t = std::chrono::system_clock::now() + offset;
  // The kernel wants whole seconds and a remainder below one second. 1'500'000'000 ns becomes {1,
  // 500'000'000}.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The first slot is the access time, which UTIME_OMIT leaves alone; the second is the
  // modification time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  // A failed assertion here returns from this helper only; the calling test runs on with the
  // file's time unchanged.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Points HOME at a directory for one test and puts the old value back.
class HomeOverride {
 public:
  // A null home removes the variable altogether, which is how the case without HOME is set up.
  explicit HomeOverride(const char* home) {
    // The old value is copied into a string before the change, because setenv and unsetenv may
    // invalidate the pointer getenv gave.
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (home)
      ::setenv("HOME", home, 1);
    else
      ::unsetenv("HOME");
  }
  // Restores on scope exit, which also covers a test that leaves early on a failed ASSERT.
  ~HomeOverride() {
    if (old_)
      ::setenv("HOME", old_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

 private:
  // Empty when HOME was not set at all, which is kept apart from HOME set to an empty string: the
  // destructor then unsets it.
  std::optional<std::string> old_;
};

// Has to spell the same folders below HOME as DefaultLogPath does; with any difference the cases
// would set up files the function never looks at.
fs::path GameDir(const fs::path& home) {
  return home / "AppData" / "LocalLow" / "Wizards Of The Coast" / "MTGA";
}

// Each case fills a fresh game folder through its setup function and names the file that must be
// chosen. The last part runs with HOME unset and expects the same error as an empty folder.
TEST(DefaultLogPath, PlayerLogFirstThenNewestUTCLog) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& game)> setup;
    std::string want;  // file name in the game folder; empty: the failure
  } cases[] = {
      {"Player.log wins over newer UTC_Log files",
       [](const fs::path& g) {
         WriteFile(g / "Player.log", "x");
         // Player.log is made an hour older than the UTC_Log file, so a choice by time alone would
         // pick the wrong one.
         SetModTime(g / "Player.log", -3600s);
         WriteFile(g / "UTC_Log - 1.log", "x");
       },
       "Player.log"},
      {"newest UTC_Log; a directory and another ending are ignored",
       [](const fs::path& g) {
         WriteFile(g / "UTC_Log - a.log", "x");
         SetModTime(g / "UTC_Log - a.log", -20s);
         WriteFile(g / "UTC_Log - b.log", "x");
         // At 10 seconds old this beats the 20-second-old file. The directory and the .txt file
         // made next are newer than both, so they would win if they were not filtered out.
         SetModTime(g / "UTC_Log - b.log", -10s);
         fs::create_directory(g / "UTC_Log - dir.log");
         WriteFile(g / "UTC_Log - c.txt", "x");
       },
       "UTC_Log - b.log"},
      {"a directory named Player.log counts as missing",
       [](const fs::path& g) {
         fs::create_directory(g / "Player.log");
         WriteFile(g / "UTC_Log.log", "x");
       },
       "UTC_Log.log"},
      {"equal times keep name order",
       [](const fs::path& g) {
         WriteFile(g / "UTC_Log2.log", "x");
         WriteFile(g / "UTC_Log1.log", "x");
         SetModTime(g / "UTC_Log2.log", -5s);
         SetModTime(g / "UTC_Log1.log", -5s);
       },
       "UTC_Log1.log"},
      {"nothing there", [](const fs::path&) {}, ""},
  };
  for (const Case& c : cases) {
    // The directory is declared before the HOME guard, so destruction in reverse order restores
    // HOME first and removes the directory after that.
    TempDir home;
    HomeOverride env(home.path().c_str());
    fs::create_directories(GameDir(home.path()));
    c.setup(GameDir(home.path()));
    auto got = DefaultLogPath();
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), "no log files found in any MTGA log directories") << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, (GameDir(home.path()) / c.want).string()) << c.name;
    }
  }

  HomeOverride no_home(nullptr);
  auto got = DefaultLogPath();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "no log files found in any MTGA log directories");
}

// Calls the internal function directly, because DefaultLogPath reports its own general message and
// these two reasons would not be visible through it.
TEST(FindMostRecentUTCLog, Failures) {
  TempDir dir;
  auto missing = detail::findMostRecentUTCLog((dir / "absent").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "read log directory: open " + (dir / "absent").string() +
                                           ": No such file or directory");
  // The directory can now be read, but its only file does not fit the UTC_Log pattern, so the
  // second error is reached instead of the first.
  WriteFile(dir / "Player.log", "x");
  auto none = detail::findMostRecentUTCLog(dir.path().string());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no UTC_Log files found");
}

TEST(LogExists, Cases) {
  TempDir dir;
  WriteFile(dir / "Player.log", "x");
  fs::create_directory(dir / "folder");
  // A missing name is a plain false, while a path below a regular file makes stat fail with "Not a
  // directory", which has to come back as an error and not as false.
  struct Case {
    const char* name;
    fs::path path;
    std::optional<bool> want;  // none: fails with error
    std::string error;
  } cases[] = {
      {"file", dir / "Player.log", true, ""},
      {"missing", dir / "missing.log", false, ""},
      {"directory", dir / "folder", std::nullopt, "path is a directory, not a file"},
      {"lookup fails", dir / "Player.log" / "x", std::nullopt,
       "stat log file: stat " + (dir / "Player.log" / "x").string() + ": Not a directory"},
  };
  for (const Case& c : cases) {
    auto got = LogExists(c.path.string());
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(Snapshot, CopiesUnderExclusiveDatedNames) {
  TempDir dir;
  const fs::path log = dir / "Player.log";
  // Ends without a newline, so a copy that worked line by line and added one would be noticed.
  const std::string content = "line one\n{\"a\":1}\nlast without newline";
  WriteFile(log, content);
  const fs::path archive = dir / "deep" / "archive";
  // 14 December 2026, 10:29:33 UTC.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1797244173));

  const char* want[] = {"Player_20261214T102933Z.log", "Player_20261214T102933Z_1.log",
                        "Player_20261214T102933Z_2.log"};
  // The same time is given three times, so the first call gets the plain name and the next two
  // find it taken and move on to _1 and _2.
  for (const char* name : want) {
    auto got = Snapshot(log.string(), archive.string(), when);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, (archive / name).string());
    EXPECT_EQ(testutil::ReadFile(*got), content);
    // The mask keeps the nine read, write and execute bits, so what is compared is exactly 0600.
    EXPECT_EQ(fs::status(*got).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // Neither level existed before the first call, so both the archive and its parent must have been
  // created with 0700.
  EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "deep").permissions() & fs::perms::all, fs::perms::owner_all);

  // The overload without a time uses the real clock, so only the shape of the name can be checked.
  // An equal length of 27 characters shows a full stamp and no suffix, since "_1" would make it
  // 29.
  auto now = Snapshot(log.string(), archive.string());
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(fs::path(*now).filename().string().starts_with("Player_2"));
  EXPECT_EQ(fs::path(*now).filename().string().size(),
            std::string("Player_20261214T102933Z.log").size());
}

// Another user's archive folder, where he swaps a link to a file of the
// player's in for each copy the moment it is made: the copy goes into the
// file it made, and the player's file is never written.
TEST(Snapshot, ALinkPutInPlaceOfTheCopyIsNeverWritten) {
  if (!testutil::CanActAsOtherUser()) GTEST_SKIP() << "needs root to act as a second user";
  // The second user has to pass through this directory to reach the archive, hence the 0755 set
  // next.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path log = dir / "Player.log";
  WriteFile(log, "the game's log\n");
  const fs::path victim = dir / "victim.txt";
  WriteFile(victim, "the player's own\n");
  const fs::path archive = dir / "archives";
  fs::create_directory(archive);
  // Owning the folder lets the second user remove and replace entries in it, even files he does
  // not own.
  ASSERT_EQ(::chown(archive.c_str(), testutil::OtherUid(), testutil::OtherGid()), 0);
  testutil::OtherUserTask racer(testutil::LinkRace(archive, "Player_", victim));
  // Waits for the other task to be running; otherwise early copies could finish before any swap is
  // tried.
  ASSERT_TRUE(racer.Ready());
  int written = 0;
  // Whether a swap falls between creating and writing a copy is a matter of timing, so the attempt
  // is repeated many times.
  for (int i = 0; i < 200; ++i) {
    auto copy = Snapshot(log.string(), archive.string());
    ASSERT_TRUE(copy.has_value()) << copy.error().message();
    // Counts the rounds in which the file differs. Its content is not put back between rounds, so
    // one write would show in the later rounds too.
    written += testutil::ReadFile(victim) != "the player's own\n";
  }
  EXPECT_EQ(written, 0);
}

TEST(Snapshot, MissingSourceAndFailures) {
  TempDir dir;
  auto missing = Snapshot((dir / "none.log").string(), (dir / "archive").string());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, "");
  // The source is looked up before the archive is created, so a missing log leaves no empty
  // directory behind.
  EXPECT_FALSE(fs::exists(dir / "archive"));

  WriteFile(dir / "Player.log", "x");
  // A regular file used as a parent directory makes both the directory creation and the later
  // lookup below it fail, without depending on permissions, which root would bypass.
  WriteFile(dir / "blocker", "x");
  auto bad_dir = Snapshot((dir / "Player.log").string(), (dir / "blocker" / "archive").string());
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_TRUE(bad_dir.error().message().starts_with("create archive dir: "))
      << bad_dir.error().message();

  auto bad_stat = Snapshot((dir / "blocker" / "x").string(), (dir / "archive").string());
  ASSERT_FALSE(bad_stat.has_value());
  EXPECT_TRUE(bad_stat.error().message().starts_with("stat source: "))
      << bad_stat.error().message();

  // A directory as the source passes the lookup but cannot be copied.
  fs::create_directory(dir / "src_dir");
  auto bad_copy = Snapshot((dir / "src_dir").string(), (dir / "archive").string());
  ASSERT_FALSE(bad_copy.has_value());
  EXPECT_TRUE(bad_copy.error().message().starts_with("copy file: ")) << bad_copy.error().message();
}

TEST(PruneSnapshots, RemovesOnlyOldSnapshots) {
  TempDir dir;
  const fs::path a = dir / "archive";
  fs::create_directory(a);
  // Only names with both the "Player_" prefix and the ".log" ending count as snapshots. The last
  // three entries are two hours old or more recent misses of one of these, and must stay.
  struct File {
    const char* name;
    std::chrono::seconds age;
    bool removed;
  } files[] = {
      {"Player_20200101T000000Z.log", 7200s, true},
      {"Player_20200101T000000Z_1.log", 7200s, true},
      {"Player_recent.log", 60s, false},
      {"Player.log", 7200s, false},
      {"other_20200101T000000Z.log", 7200s, false},
      {"Player_20200101T000000Z.txt", 7200s, false},
  };
  for (const File& f : files) {
    WriteFile(a / f.name, "x");
    SetModTime(a / f.name, -f.age);
  }
  // With an hour as the limit, files aged 7200 seconds lie before the cut-off and the one aged 60
  // seconds lies after it.
  ASSERT_TRUE(PruneSnapshots(a.string(), 1h).has_value());
  for (const File& f : files) EXPECT_EQ(!fs::exists(a / f.name), f.removed) << f.name;

  // Zero age: everything modified before the call goes, a copy just made too.
  auto made = Snapshot((a / "Player.log").string(), a.string());
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(PruneSnapshots(a.string(), 0s).has_value());
  EXPECT_FALSE(fs::exists(*made));
  EXPECT_FALSE(fs::exists(a / "Player_recent.log"));

  // A missing archive is a success, as there is nothing to prune before the first snapshot.
  EXPECT_TRUE(PruneSnapshots((dir / "absent").string(), 1h).has_value());

  // Ages at the ends of the range do not wrap the cut-off around: the longest
  // keeps every snapshot, the most negative (a cut-off in the future) none.
  WriteFile(a / "Player_old.log", "x");
  SetModTime(a / "Player_old.log", -7200s);
  ASSERT_TRUE(PruneSnapshots(a.string(), std::chrono::nanoseconds::max()).has_value());
  EXPECT_TRUE(fs::exists(a / "Player_old.log"));
  // Subtracting the most negative age means adding about 292 years to now, which no longer fits a
  // 64-bit count of nanoseconds since 1970; the cut-off must still end up in the future.
  ASSERT_TRUE(PruneSnapshots(a.string(), std::chrono::nanoseconds::min()).has_value());
  EXPECT_FALSE(fs::exists(a / "Player_old.log"));
  EXPECT_TRUE(fs::exists(a / "Player.log"));
}

// Entries are handled in name order: a is removed, b fails, and c is never reached.
TEST(PruneSnapshots, StopsAtTheFirstFailedRemoval) {
  TempDir dir;
  const fs::path a = dir / "archive";
  fs::create_directories(a / "Player_b.log");
  // A directory with something inside cannot be removed by a plain remove, which provides the
  // failure for b.
  WriteFile(a / "Player_b.log" / "inside", "x");
  for (const char* name : {"Player_a.log", "Player_c.log"}) WriteFile(a / name, "x");
  // The times are set last, because creating the inner file updates the modification time of
  // Player_b.log and would make it too recent to prune.
  for (const char* name : {"Player_a.log", "Player_b.log", "Player_c.log"})
    SetModTime(a / name, -7200s);

  auto got = PruneSnapshots(a.string(), 1h);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("remove Player_b.log: ")) << got.error().message();
  EXPECT_FALSE(fs::exists(a / "Player_a.log"));
  EXPECT_TRUE(fs::exists(a / "Player_c.log"));

  // Uses the surviving file as if it were the archive. It exists but cannot be listed, so unlike a
  // missing directory this is an error.
  auto unreadable = PruneSnapshots((dir / "archive" / "Player_c.log").string(), 1h);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().message().starts_with("read archive dir: "))
      << unreadable.error().message();
}

}  // namespace
}  // namespace qm::logreader
