/*
 * Runs the ownership checks against real files and folders in a temporary folder, and compares
 * what is accepted, the exact message of a refusal and, in two of the tests, its FileRefusal
 * value. The larger tests are tables: for each row the loop puts the file into a known state,
 * makes the call and compares the outcome. Steps that chown are guarded, and where they are left
 * out the test reports itself as skipped only after its other checks have run. The expected
 * messages are spelled out here, so a new wording in the checks needs the same change in these
 * tables.
 */
#include "pkg/base/own_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "pkg/base/text.h"
#include "pkg/testutil/other_user.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"

namespace qm::base {
namespace {

namespace fs = std::filesystem;
using testutil::FailsWith;

// A user id that is not this one, and a group with no entry: nobody can
// tell who is in it.
const uid_t kOtherUser = testutil::OtherUid();
const gid_t kOtherGroup = testutil::OtherGid();
// Must stay below kOtherUser: globals of one file are initialised from top to bottom, and this one
// reads that id. Tests put the quoted path in front of it.
const std::string kAnotherUser = "belongs to another user (uid " + std::to_string(kOtherUser) + ")";
constexpr char kNeedsChown[] = "root, to chown to another user or group";

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the permission, setuid, setgid and sticky bits; if lstat fails, the test fails
// and the zeroed struct gives 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Each kind of file in the place of one the daemon reads back: only the
// player's own regular file, closed to writers, is opened; nothing blocks.
TEST(OpenOwnFileTest, OnlyThePlayersOwnRegularFileIsOpened) {
  testutil::TempDir dir;
  const fs::path p = dir / "dispatch-buffer.jsonl";
  const std::string q = Quote(p.string());
  struct Row {
    std::string name;
    // Runs after p has been removed, so a row creates whatever it needs at p. The lambdas hold
    // references to the locals above and must not outlive this test.
    std::function<void()> make;
    std::optional<FileRefusal> refusal;  // nullopt: opened
    std::string message;
    // Set where make gives the file to a user or group that is not the caller's.
    bool needs_root = false;
    std::string path = {};  // "": p
  };
  const Row rows[] = {
      {"a regular file of ours", [&] { testutil::WriteFile(p, "x"); }, std::nullopt, ""},
      {"readable by others", [&] { testutil::WriteFile(p, "x"), ::chmod(p.c_str(), 0644); },
       std::nullopt, ""},
      {"a FIFO, never waited on", [&] { ::mkfifo(p.c_str(), 0600); }, FileRefusal::kNotRegular,
       q + " is not a regular file (a FIFO)"},
      {"a folder", [&] { fs::create_directory(p); }, FileRefusal::kNotRegular,
       q + " is not a regular file (a directory)"},
      {"a link to a file of ours",
       [&] {
         // The target is the same kind of file the first row opens, so the link alone is the cause
         // of the refusal.
         testutil::WriteFile(dir / "real", "x");
         fs::create_symlink(dir / "real", p);
       },
       FileRefusal::kNotRegular, q + " is not a regular file (a symbolic link)"},
      {"a device", [] {}, FileRefusal::kNotRegular,
       "\"/dev/null\" is not a regular file (a device)", false, "/dev/null"},
      {"another user's",
       [&] {
         testutil::WriteFile(p, "x");
         // A failed ASSERT leaves only this lambda, not the test; the row then goes on with a file
         // that is still the caller's and fails on its message.
         ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
       },
       FileRefusal::kOtherOwner, q + " " + kAnotherUser, true},
      {"ours, but others may write it",
       [&] {
         testutil::WriteFile(p, "x");
         ::chmod(p.c_str(), 0666);
       },
       FileRefusal::kOthersMayWrite, q + " may be written by group or others (mode 0666)"},
      {"ours, a group of others may write it",
       [&] {
         testutil::WriteFile(p, "x");
         // The owner stays the caller, so only the group can be at fault: 0620 lets it write, and
         // kOtherGroup has no entry that could show it to be the user's alone.
         ASSERT_EQ(::chown(p.c_str(), ::geteuid(), kOtherGroup), 0);
         ::chmod(p.c_str(), 0620);
       },
       FileRefusal::kOthersMayWrite, q + " may be written by group or others (mode 0620)", true},
      {"ours, with a second name",
       [&] {
         // Two names for one inode make its link count 2, which is the number in the message.
         testutil::WriteFile(dir / "elsewhere", "x");
         fs::create_hard_link(dir / "elsewhere", p);
       },
       FileRefusal::kMoreLinks, q + " has 2 links"},
  };
  testutil::LeftOutRows left_out(kNeedsChown);
  for (const Row& r : rows) {
    // Skip is asked only about rows that need root; the others run for everyone.
    if (r.needs_root && left_out.Skip(r.name)) continue;
    SCOPED_TRACE(r.name);
    // Removing a missing path is no error, so the first row needs no special case. A link is
    // removed itself, not what it points to.
    fs::remove_all(p);
    fs::remove_all(dir / "elsewhere");
    r.make();
    auto fd = OpenOwnFile(r.path.empty() ? p.string() : r.path);
    if (!r.refusal) {
      ASSERT_TRUE(fd.has_value()) << fd.error().message();
      // Each accepted row wrote one byte, so reading one back shows the descriptor is open for
      // reading.
      char c = 0;
      EXPECT_EQ(::read(fd->Get(), &c, 1), 1);
      continue;
    }
    EXPECT_THAT(fd, FailsWith(r.message));
    // EXPECT_THAT lets the test go on, so this must stop it before error() is read from a result
    // that holds a descriptor.
    ASSERT_FALSE(fd.has_value());
    // The message alone is not enough: callers can also get the refusal as a value, and the
    // pointer must be checked before it is read below.
    ASSERT_NE(fd.error().As<FileRefusal>(), nullptr);
    EXPECT_EQ(*fd.error().As<FileRefusal>(), *r.refusal);
  }
  // Clears what the last row left at p. A file that is not there must come back as a not-exist
  // error, which callers can tell from a refusal.
  fs::remove_all(p);
  auto missing = OpenOwnFile(p.string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  // Comes last because GTEST_SKIP returns from the test; the rows that could run and the missing
  // file have been checked by now.
  if (left_out.Any()) GTEST_SKIP() << left_out.Reason();
}

// A link in the file's place, when the caller follows the player's own:
// only his link to a file that would pass itself is opened.
TEST(OpenOwnFileTest, OnlyThePlayersOwnLinkIsFollowedToAFileOfHisAlone) {
  testutil::TempDir dir;
  const fs::path p = dir / "dispatch-buffer.jsonl";
  const fs::path target = dir / "target";
  // The messages name the link's path p, even where the fault lies with the target.
  const std::string q = Quote(p.string());
  struct Row {
    std::string name;
    std::function<void()> make;
    std::string message;  // "": opened, reading the target
    bool needs_root = false;
  };
  const Row rows[] = {
      {"his link to his file", [&] { testutil::WriteFile(target, "x"); }, ""},
      {"his link to another user's file",
       [&] {
         testutil::WriteFile(target, "x");
         ASSERT_EQ(::chown(target.c_str(), kOtherUser, kOtherUser), 0);
       },
       q + " " + kAnotherUser, true},
      {"his link to a file others may write",
       [&] {
         testutil::WriteFile(target, "x");
         ::chmod(target.c_str(), 0666);
       },
       q + " may be written by group or others (mode 0666)"},
      {"his link to a FIFO, never waited on", [&] { ::mkfifo(target.c_str(), 0600); },
       q + " is not a regular file (a FIFO)"},
      {"another user's link to his file",
       [&] {
         testutil::WriteFile(target, "x");
         // lchown changes the link itself and leaves the target the caller's. The expected message
         // is the one for a link that is not followed, not the one about another user.
         ASSERT_EQ(::lchown(p.c_str(), kOtherUser, kOtherUser), 0);
       },
       q + " is not a regular file (a symbolic link)", true},
  };
  testutil::LeftOutRows left_out(kNeedsChown);
  for (const Row& r : rows) {
    if (r.needs_root && left_out.Skip(r.name)) continue;
    SCOPED_TRACE(r.name);
    fs::remove_all(p);
    // Removing p took away only the link, so the target of the previous row has to go separately.
    fs::remove_all(target);
    // Made before the target exists, which a symbolic link allows; the last row needs p in place
    // when its make runs lchown.
    fs::create_symlink(target, p);
    r.make();
    auto fd = OpenOwnFile(p.string(), OwnLink::kFollow);
    if (r.message.empty()) {
      ASSERT_TRUE(fd.has_value()) << fd.error().message();
      char c = 0;
      EXPECT_EQ(::read(fd->Get(), &c, 1), 1);
      // The byte comes from the target, which shows that the link was followed.
      EXPECT_EQ(c, 'x');
    } else {
      EXPECT_THAT(fd, FailsWith(r.message));
    }
  }
  if (left_out.Any()) GTEST_SKIP() << left_out.Reason();
}

// The group a umask of 002 shares files with counts as the player's when
// nobody else is in it; a group without an entry never does.
TEST(GroupIsOwnTest, OnlyAGroupOfHisAlone) {
  EXPECT_FALSE(GroupIsOwn(kOtherGroup));
  // What follows expects group write access to be accepted, which holds only if the caller's group
  // is his alone on this machine.
  if (!GroupIsOwn(::getegid())) {
    GTEST_SKIP() << "this user's group " << ::getegid() << " has other members here";
  }
  testutil::TempDir dir;
  const fs::path p = dir / "daemon-state.json";
  testutil::WriteFile(p, "x");
  ::chmod(p.c_str(), 0664);
  // Mode 0664 has the group write bit 0020 set and still passes, unlike the 0620 file of
  // kOtherGroup in the first test.
  EXPECT_TRUE(OpenOwnFile(p.string()).has_value());
  ::chmod(dir.path().c_str(), 0775);
  // The same allowance for a folder: 0775 lets the group write and is accepted.
  EXPECT_TRUE(CheckOwnFolder(dir.path().string()).has_value());
}

// A lock file is the player's alone only when no one else may even open
// it: a reader could hold its lock. His own group counts as his.
TEST(CheckOwnEntryTest, WhatOthersMayNotOpen) {
  testutil::TempDir dir;
  const fs::path p = dir / "d.lock";
  testutil::WriteFile(p, "");
  const std::string q = Quote(p.string());
  // Whether the caller shares his group depends on the machine, so the 0660 row takes its expected
  // result from this.
  const bool own_group = GroupIsOwn(::getegid());
  struct Row {
    const char* name;
    mode_t mode;
    gid_t gid;
    std::string message;  // "": his alone
  };
  const Row rows[] = {
      {"closed to all", 0600, ::getegid(), ""},
      {"readable by others", 0604, ::getegid(),
       q + " may be opened by group or others (mode 0604)"},
      {"writable by others", 0602, ::getegid(),
       q + " may be opened by group or others (mode 0602)"},
      {"readable by a group of others", 0640, kOtherGroup,
       q + " may be opened by group or others (mode 0640)"},
      {"readable and writable by his own group", 0660, ::getegid(),
       own_group ? "" : q + " may be opened by group or others (mode 0660)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(::chmod(p.c_str(), r.mode), 0);
    struct stat st {};
    // Takes the real owner, type and link count from the file, so that only the mode and the group
    // vary between rows.
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The rule reads only the stat: another group needs no chown.
    st.st_gid = r.gid;
    auto own = CheckOwnEntry(st, q, OthersMay::kNotOpen);
    if (r.message.empty()) {
      EXPECT_TRUE(own.has_value()) << own.error().message();
    } else {
      EXPECT_THAT(own, FailsWith(r.message));
      ASSERT_FALSE(own.has_value());
      // A separate value from kOthersMayWrite: under kNotOpen a read bit is enough to refuse.
      EXPECT_EQ(*own.error().As<FileRefusal>(), FileRefusal::kOthersMayOpen);
    }
    // What a reader of the file may do is no matter where only writes count.
    if ((r.mode & (S_IWGRP | S_IWOTH)) == 0) {
      // Modes 0604 and 0640 are refused above but pass here, as neither has a bit of 0022 set;
      // 0602 and 0660 do and are left out.
      EXPECT_TRUE(CheckOwnEntry(st, q).has_value());
    }
  }
}

// Goes from accepted to refused on one folder, changing its mode step by step and its owner last.
TEST(CheckOwnFolderTest, AFolderOthersMayWriteInOrOwnIsRefused) {
  testutil::TempDir dir;
  const fs::path f = dir / "state";
  const std::string q = Quote(f.string());
  fs::create_directory(f);
  ::chmod(f.c_str(), 0755);
  EXPECT_TRUE(CheckOwnFolder(f.string()).has_value());
  // A link to the folder is followed: the folder is what counts.
  fs::create_directory_symlink(f, dir / "link");
  EXPECT_TRUE(CheckOwnFolder((dir / "link").string()).has_value());
  ::chmod(f.c_str(), 0777);
  EXPECT_THAT(CheckOwnFolder(f.string()),
              FailsWith("folder " + q + " may be written by group or others (mode 0777)"));
  ::chmod(f.c_str(), 01777);
  // The sticky bit keeps others from removing the user's entries but not from adding their own, so
  // 01777 is refused just as 0777 is.
  EXPECT_THAT(CheckOwnFolder(f.string()),
              FailsWith("folder " + q + " may be written by group or others (mode 1777)"));
  ::chmod(f.c_str(), 0700);
  if (!testutil::CanActAsOtherUser()) GTEST_SKIP() << "needs " << kNeedsChown;
  // The mode is 0700 by now, so the owner is all that is left to refuse.
  ASSERT_EQ(::chown(f.c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_THAT(CheckOwnFolder(f.string()), FailsWith("folder " + q + " " + kAnotherUser));
}

// Mode 0644 shares the bits 0044 with the mask 0077, so the file is set to 0600 and a message
// returned. 0600 shares none with it, so the second call has nothing to do and returns nullopt.
TEST(TightenModeTest, ClosesWhatIsOursAndOpenOnly) {
  testutil::TempDir dir;
  const fs::path p = dir / "daemon.log";
  testutil::WriteFile(p, "");
  ::chmod(p.c_str(), 0644);
  // Opened once and used throughout: the descriptor stays on the same file through the later chmod
  // and chown.
  base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(
      TightenMode(fd.Get(), "state file", p.string(), 0077, 0600),
      "state file " + Quote(p.string()) + " was open to group or others (mode 0644); set to 0600");
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_EQ(TightenMode(fd.Get(), "state file", p.string(), 0077, 0600), std::nullopt);
  ::chmod(p.c_str(), 0644);
  if (!testutil::CanActAsOtherUser()) GTEST_SKIP() << "needs " << kNeedsChown;
  ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
  // The file is open to others again but no longer the caller's, so it must be left at 0644
  // without a message, even when root could change it.
  EXPECT_EQ(TightenMode(fd.Get(), "state file", p.string(), 0077, 0600), std::nullopt);
  EXPECT_EQ(ModeOf(p), 0644u);
}

// Moves two files away from the same path, one after the other, and expects both to survive under
// different names.
TEST(MoveAsideTest, NeverReplacesAFile) {
  testutil::TempDir dir;
  const fs::path p = dir / "dispatch-buffer.jsonl";
  testutil::WriteFile(p, "first");
  auto a = MoveAside(p.string(), "unread");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // The time, then a part no one can make ahead of it.
  EXPECT_THAT(*a, ::testing::MatchesRegex(p.string() + "\\.unread-[0-9]{8}T[0-9]{6}Z-[0-9a-f]{8}"));
  EXPECT_FALSE(fs::exists(p));
  testutil::WriteFile(p, "second");
  auto b = MoveAside(p.string(), "unread");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  // Both moves may fall within the same second, so the eight hex digits have to tell the names
  // apart.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(testutil::ReadFile(*a), "first");
  EXPECT_EQ(testutil::ReadFile(*b), "second");
  // The second move left nothing at p, so a third must report the failed rename and not a new
  // name. Only the start of the system's error text is compared.
  EXPECT_THAT(MoveAside(p.string(), "unread"),
              testutil::FailsWithPrefix("rename " + p.string() + ": No such file"));
}

}  // namespace
}  // namespace qm::base
