#include "pkg/platform/remove_tree.h"

#include <gtest/gtest.h>

#include <filesystem>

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
  fs::create_directory_symlink(outside, tree / "a" / "link-to-dir");
  fs::create_symlink(outside / "keep.txt", tree / "link-to-file");

  ASSERT_TRUE(RemoveTree(tree.string()).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(testutil::ReadFile(outside / "keep.txt"), "precious");
  EXPECT_EQ(testutil::ReadFile(outside / "deep" / "keep2.txt"), "precious");

  // A link given as the path itself is removed as a link.
  fs::create_directory_symlink(outside, tmp / "link");
  ASSERT_TRUE(RemoveTree((tmp / "link").string()).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST(RemoveTree, MissingPathAndRefusals) {
  testutil::TempDir tmp;
  EXPECT_TRUE(RemoveTree((tmp / "nothing").string()).has_value());
  EXPECT_TRUE(RemoveTree((tmp / "no" / "parent").string()).has_value());
  EXPECT_FALSE(RemoveTree("/").has_value());
  EXPECT_FALSE(RemoveTree(".").has_value());
  EXPECT_TRUE(fs::exists(tmp.path()));
}

}  // namespace
}  // namespace qm::platform
