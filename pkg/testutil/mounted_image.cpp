/*
 * Mounts a file system when constructed and detaches it when destroyed, with mounted_ telling
 * whether the setup commands succeeded.
 */
#include "pkg/testutil/mounted_image.h"

#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>

namespace qm::testutil {

namespace fs = std::filesystem;

MountedImage::MountedImage(const fs::path& at, const std::string& kind) : at_(at), home_(at) {
  fs::create_directories(at);
  if (kind == "tmpfs") {
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0755") == 0;
    return;
  }
  const std::string image = at.string() + ".img";
  const std::string make = kind == "btrfs" ? "mkfs.btrfs -q" : "mkfs.ext4 -q -F";
  // The && chain exits with 0 only when sizing, formatting and mounting all worked.
  mounted_ = std::system(fmt::format("truncate -s 128M '{0}' && {1} '{0}' >/dev/null 2>&1 && "
                                     "mount -o loop '{0}' '{2}' 2>/dev/null",
                                     image, make, at.string())
                             .c_str()) == 0;
  if (mounted_ && kind == "btrfs") {
    home_ = at / "home";
    mounted_ =
        std::system(
            fmt::format("btrfs subvolume create '{}' >/dev/null", home_.string()).c_str()) == 0;
  }
  if (mounted_) ::chmod(home_.c_str(), 0755);
}

// Does not look at mounted_: a btrfs mount whose subvolume could not be made must be detached too.
// MNT_DETACH works even while files on it are open.
MountedImage::~MountedImage() {
  ::umount2(at_.c_str(), MNT_DETACH);
  std::error_code ignored;
  // A tmpfs has no image, so nothing is removed then.
  fs::remove(at_.string() + ".img", ignored);
}

}  // namespace qm::testutil
