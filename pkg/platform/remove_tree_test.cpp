/*
 * Builds small trees in a temporary folder, removes them by path or by descriptor, and checks both
 * what is gone and what survives. The files that must survive lie behind a link, at the tree's old
 * name or under a mount, so a removal that strayed there would lose them. The mount test alters
 * its process's mount namespace and runs only as root.
 */
#include "pkg/platform/remove_tree.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/base/os_error.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

TEST(RemoveTree, RemovesEverythingButNeverFollowsLinks) {
  testutil::TempDir tmp;
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside / "deep");
  testutil::WriteFile(outside / "keep.txt", "precious");
  testutil::WriteFile(outside / "deep" / "keep2.txt", "precious");

  const fs::path tree = tmp / "tree";
  fs::create_directories(tree / "a" / "b");
  testutil::WriteFile(tree / "a" / "b" / "f", "x");
  testutil::WriteFile(tree / "top", "x");
  // One link leads to a folder and sits deeper in the tree, the other leads to a file and sits at
  // the top, so both kinds are met.
  fs::create_directory_symlink(outside, tree / "a" / "link-to-dir");
  fs::create_symlink(outside / "keep.txt", tree / "link-to-file");

  ASSERT_TRUE(RemoveTree(tree.string()).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(testutil::ReadFile(outside / "keep.txt"), "precious");
  EXPECT_EQ(testutil::ReadFile(outside / "deep" / "keep2.txt"), "precious");

  // A link given as the path itself is removed as a link.
  fs::create_directory_symlink(outside, tmp / "link");
  ASSERT_TRUE(RemoveTree((tmp / "link").string()).has_value());
  // symlink_status looks at the link itself; a check that followed it would find the outside
  // folder.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST(RemoveTree, MissingPathAndRefusals) {
  testutil::TempDir tmp;
  EXPECT_TRUE(RemoveTree((tmp / "nothing").string()).has_value());
  // The parent is missing as well, so RemoveTree already fails to open that and takes it as
  // nothing left to remove.
  EXPECT_TRUE(RemoveTree((tmp / "no" / "parent").string()).has_value());
  // "/" has no last name and "." names no entry in a parent, so both are refused before any folder
  // is opened.
  EXPECT_FALSE(RemoveTree("/").has_value());
  EXPECT_FALSE(RemoveTree(".").has_value());
  EXPECT_TRUE(fs::exists(tmp.path()));
}

// The descriptor form empties the folder it was given, wherever that folder
// is by now, and keeps it; what now lies at its old name is not touched.
TEST(RemoveTreeAt, EmptiesTheFolderHeldWhateverIsRenamed) {
  testutil::TempDir tmp;
  const fs::path tree = tmp / "tree";
  fs::create_directories(tree / "a");
  testutil::WriteFile(tree / "a" / "f", "x");
  testutil::WriteFile(tmp / "keep.txt", "precious");
  fs::create_symlink(tmp / "keep.txt", tree / "link");
  // An O_PATH descriptor cannot be read, so this also exercises the reopening of "." in
  // RemoveTreeAt.
  const base::UniqueFd held(::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held.Valid());
  fs::rename(tree, tmp / "moved");
  fs::create_directories(tree);
  testutil::WriteFile(tree / "new.txt", "someone else's");

  ASSERT_TRUE(RemoveTreeAt(held.Get(), tree.string()).has_value());
  // is_empty throws for a missing path, so this also shows that the folder itself was kept.
  EXPECT_TRUE(fs::is_empty(tmp / "moved"));
  EXPECT_EQ(testutil::ReadFile(tree / "new.txt"), "someone else's");
  EXPECT_EQ(testutil::ReadFile(tmp / "keep.txt"), "precious");
}

// A folder mounted on in the tree is not entered: what the mount shows (a
// bind mount of a home, say) stays, and the folder's removal fails.
TEST(RemoveTree, AMountInTheTreeIsNotEntered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << base::StrError(errno);
  // A new namespace inherits how its mounts propagate; making them all private keeps the bind
  // mounts below from showing up outside this process.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  testutil::TempDir tmp;
  const fs::path home = tmp / "home";
  fs::create_directories(home);
  testutil::WriteFile(home / "notes.txt", "his");
  for (const bool by_descriptor : {false, true}) {
    SCOPED_TRACE(by_descriptor);
    const fs::path tree = tmp / "tree";
    // The first round leaves tree and mnt behind, as neither can be removed; create_directories
    // accepts folders that exist.
    fs::create_directories(tree / "mnt");
    testutil::WriteFile(tree / "f", "x");
    ASSERT_EQ(::mount(home.c_str(), (tree / "mnt").c_str(), nullptr, MS_BIND, nullptr), 0);
    const base::UniqueFd held(::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto removed =
        by_descriptor ? RemoveTreeAt(held.Get(), tree.string()) : RemoveTree(tree.string());
    // By path, removing tree itself fails later too, because mnt is still in it, but only the
    // first failure is reported.
    EXPECT_THAT(removed, testutil::FailsWith("unlinkat " + (tree / "mnt").string() +
                                             ": Device or resource busy"));
    // The file beside the mount is gone, so the removal did not stop at the folder it could not
    // remove.
    EXPECT_FALSE(fs::exists(tree / "f"));
    EXPECT_EQ(testutil::ReadFile(home / "notes.txt"), "his");
    ::umount2((tree / "mnt").c_str(), MNT_DETACH);
  }
}

}  // namespace
}  // namespace qm::platform
