/*
 * Checks file identity against real files in a temporary directory, plus a table of hand-built
 * identities for the comparison rules. IdentityOf opens a path and goes through StatFile, so the
 * generation is included where the file system gives one; the attribute test uses StatPath and
 * LstatPath instead. The last test redirects the process's own standard error for a moment and has
 * to put it back before it ends.
 */
#include "pkg/platform/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "pkg/base/os_error.h"
#include "pkg/testutil/testutil.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::WriteFile;

// Identity of the file at p as an open descriptor sees it.
FileIdentity IdentityOf(const fs::path& p) {
  auto fd = base::OpenFile(p.string(), O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(fd.has_value()) << p;
  // EXPECT does not stop the function, so a failed open returns an empty identity here instead of
  // dereferencing fd.
  if (!fd) return {};
  auto info = StatFile(fd->Get(), p.string());
  EXPECT_TRUE(info.has_value()) << (info ? "" : info.error().message());
  return info ? info->identity : FileIdentity{};
}

TEST(FileIdentity, SameFileAcrossNamesButNotAcrossRecreation) {
  TempDir dir;
  const fs::path log = dir / "Player.log";
  WriteFile(log, "first\n");
  const FileIdentity original = IdentityOf(log);

  // Renamed and hard-linked: still the same file.
  fs::rename(log, dir / "Player-prev.log");
  EXPECT_TRUE(SameFile(original, IdentityOf(dir / "Player-prev.log")));
  fs::create_hard_link(dir / "Player-prev.log", dir / "link.log");
  EXPECT_TRUE(SameFile(original, IdentityOf(dir / "link.log")));

  // Deleted and created again: ext4 usually hands the inode number straight
  // back, so only the generation or birth time tells the files apart.
  fs::remove(dir / "link.log");
  // Both names must go: the inode is freed only after its last link, and until then its number
  // cannot be reused.
  fs::remove(dir / "Player-prev.log");
  bool saw_reuse = false;
  // Reuse is likely but not certain, so the file is recreated five times, and whether the number
  // came back is recorded, not asserted.
  for (int i = 0; i < 5; ++i) {
    WriteFile(log, "second\n");
    const FileIdentity recreated = IdentityOf(log);
    saw_reuse = saw_reuse || recreated.inode == original.inode;
    EXPECT_FALSE(SameFile(original, recreated)) << "attempt " << i << " inode " << recreated.inode;
    fs::remove(log);
  }
  RecordProperty("inode_reused", saw_reuse ? "yes" : "no");

  // Two files that exist at once on one file system cannot share an inode number, so these differ
  // even without a generation or birth time.
  WriteFile(dir / "a", "");
  WriteFile(dir / "b", "");
  EXPECT_FALSE(SameFile(IdentityOf(dir / "a"), IdentityOf(dir / "b")));
}

TEST(FileIdentity, PartKnownOnOneSideIsNotCompared) {
  // The values are device, inode, generation and birth_ns, in that order. The mismatch cases below
  // each change one of them, so a failure points to a single comparison.
  FileIdentity with_all{1, 2, 7u, 100};
  FileIdentity bare{1, 2, std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    FileIdentity a, b;
    bool same;
  } cases[] = {
      {"identical", with_all, with_all, true},
      {"generation only on one side", with_all, bare, true},
      {"other generation", with_all, FileIdentity{1, 2, 8u, 100}, false},
      {"other birth time", with_all, FileIdentity{1, 2, 7u, 101}, false},
      {"other inode", bare, FileIdentity{1, 3, std::nullopt, std::nullopt}, false},
      {"other device", bare, FileIdentity{9, 2, std::nullopt, std::nullopt}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameFile(c.a, c.b), c.same) << c.name;
    EXPECT_EQ(SameFile(c.b, c.a), c.same) << c.name << " (swapped)";
  }
}

TEST(FileIdentity, AttributesAndKinds) {
  TempDir dir;
  const fs::path file = dir / "data.log";
  WriteFile(file, std::string(1234, 'x'));
  // The access time is left alone. The modification time uses all nine nanosecond digits, so
  // cutting it to microseconds would end in 456'000 and fail the check below.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'800'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  fs::create_directory(dir / "sub");
  fs::create_symlink(file, dir / "link");

  auto info = StatPath(file.string());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->size, 1234);
  EXPECT_EQ(info->kind, FileKind::kRegular);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(info->mod_time.time_since_epoch())
                .count(),
            1'800'000'000'123'456'789LL);

  struct Case {
    const char* name;
    fs::path path;
    bool follow;
    FileKind kind;
  } cases[] = {
      {"directory", dir / "sub", true, FileKind::kDirectory},
      {"symlink followed", dir / "link", true, FileKind::kRegular},
      {"symlink itself", dir / "link", false, FileKind::kSymlink},
      {"device", "/dev/null", true, FileKind::kOther},
  };
  for (const Case& c : cases) {
    auto got = c.follow ? StatPath(c.path.string()) : LstatPath(c.path.string());
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->kind, c.kind) << c.name;
  }

  const std::string missing = (dir / "missing.log").string();
  auto err = StatPath(missing);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(base::IsNotExist(err.error()));
  EXPECT_EQ(err.error().message(), "stat " + missing + ": No such file or directory");

  // Going through a regular file as if it were a directory gives ENOTDIR, which must stay distinct
  // from a missing path.
  auto not_dir = StatPath((dir / "data.log" / "x").string());
  ASSERT_FALSE(not_dir.has_value());
  ASSERT_NE(not_dir.error().As<base::Errno>(), nullptr);
  EXPECT_EQ(not_dir.error().As<base::Errno>()->value, ENOTDIR);
  EXPECT_FALSE(base::IsNotExist(not_dir.error()));
}

TEST(FileIdentity, StandardOutputFilesAreTheRedirectedOnes) {
  TempDir dir;
  const fs::path out = dir / "daemon.err";
  WriteFile(out, "");
  const FileIdentity id = IdentityOf(out);
  const auto holds = [&] {
    // These entries carry no generation or birth time, so SameFile matches them to id by device
    // and inode.
    const std::vector<FileIdentity> files = StandardOutputFiles();
    return std::any_of(files.begin(), files.end(),
                       [&](const FileIdentity& f) { return SameFile(f, id); });
  };
  EXPECT_FALSE(holds());
  {
    auto file = base::OpenFile(out.string(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_TRUE(file.has_value());
    EXPECT_FALSE(holds()) << "open, but not as standard error";
    // Keeps a duplicate of the real standard error, because the dup2 below closes descriptor 2
    // before reusing it.
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(file->Get(), STDERR_FILENO), STDERR_FILENO);
    // Stored rather than checked here, so that standard error is back in place before a failure is
    // reported.
    const bool redirected = holds();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_TRUE(redirected);
  }
  EXPECT_FALSE(holds()) << "standard error restored";
}

}  // namespace
}  // namespace qm::platform
