// Tests only: a file system of its own at a folder, in the test's mount
// namespace (root only): a tmpfs, or an image made with mkfs and mounted
// through a loop device, so that a test meets ext4 and btrfs as a home on
// them does.
//
//   testutil::MountedImage btrfs(dir / "fs", "btrfs");
//   if (!btrfs.Mounted()) GTEST_SKIP() << "no btrfs here";
//   ... btrfs.Home() is a subvolume, as desktops lay a btrfs home out ...
#pragma once

#include <filesystem>
#include <string>

namespace qm::testutil {

class MountedImage {
 public:
  // kind: "tmpfs", "ext4" or "btrfs". The image file lies beside at.
  MountedImage(const std::filesystem::path& at, const std::string& kind);
  ~MountedImage();
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;

  // Whether the file system is there (the machine may lack the tools, a
  // loop device or the right to mount).
  bool Mounted() const { return mounted_; }
  // A folder of mode 0755 on it: the mount's root, on btrfs a subvolume.
  const std::filesystem::path& Home() const { return home_; }

 private:
  std::filesystem::path at_, home_;
  bool mounted_ = false;
};

}  // namespace qm::testutil
