/*
 * Checks how OS errors are worded and searched, and who closes a descriptor after a move, release,
 * failure or scope end. The descriptor tests take real pipe ends, note their numbers and ask the
 * kernel whether each is still open. That works only while no freed number is handed out again, so
 * each check follows closely on the close it is about.
 */
#include "pkg/base/os_error.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "pkg/testutil/testutil.h"

namespace qm::base {
namespace {

// F_GETFD changes nothing and fails on a number that is not open, which makes it a harmless probe.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe's read end and write end, each owned.
std::pair<UniqueFd, UniqueFd> Pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0], "pipe"), UniqueFd(fds[1])};
}

// The join puts EACCES ahead of the missing path, and one wrapper carries an EACCES of its own, so
// looking at the nearest Errno alone would miss both. The last case shows that the wording of a
// message counts for nothing without an Errno.
TEST(IsNotExist, FindsAMissingPathAtAnyDepth) {
  const Error missing = PathError("open", "/x/Player.log", ENOENT);
  const Error denied = PathError("open", "/x/Player.log", EACCES);
  struct Case {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"the path error itself", missing, true},
      {"wrapped twice", Wrap(Wrap(missing, "open file"), "initialize position"), true},
      {"joined after another OS error", Join({denied, Wrap(missing, "stat")}), true},
      {"a wrapper with its own errno around it", WrapWithDetail(missing, "copy", Errno{EACCES}),
       true},
      {"another errno", Wrap(PathError("stat", "/x", ENOTDIR), "stat file"), false},
      {"permission denied", denied, false},
      {"no errno at all", Wrap(Error("no such file"), "open"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNotExist(c.err), c.want) << c.name;
}

TEST(PathError, NamesTheStepThePathAndTheReason) {
  const Error err = PathError("open", "/x/Player.log", ENOENT);
  EXPECT_EQ(err.message(), "open /x/Player.log: No such file or directory");
  ASSERT_NE(err.As<Errno>(), nullptr);
  EXPECT_EQ(err.As<Errno>()->value, ENOENT);
}

TEST(UniqueFd, CloseReportsTheResultOnce) {
  auto [read_end, write_end] = Pipe();
  const int fd = write_end.Get();
  EXPECT_TRUE(write_end.Close().has_value());
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_FALSE(write_end.Valid());
  EXPECT_TRUE(write_end.Close().has_value()) << "nothing held: nothing to fail";

  // A descriptor closed behind the owner's back fails to close, named.
  const int raw = read_end.Get();
  // The owner still holds the number, so its own close gets EBADF. It lets go of the number even
  // so, which the Valid() check below confirms.
  ASSERT_EQ(::close(raw), 0);
  auto failed = read_end.Close();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "close pipe: Bad file descriptor");
  ASSERT_NE(failed.error().As<Errno>(), nullptr);
  EXPECT_EQ(failed.error().As<Errno>()->value, EBADF);
  EXPECT_FALSE(read_end.Valid());

  // raw is still a closed number here, so this close fails too, and without a name the error falls
  // back to "fd <n>".
  UniqueFd unnamed(raw);
  EXPECT_EQ(unnamed.Close().error().message(),
            "close fd " + std::to_string(raw) + ": Bad file descriptor");
}

TEST(UniqueFd, MovesOwnershipAndClosesWhatItReplaces) {
  auto [a, b] = Pipe();
  // Noted before the moves, after which a and b report -1.
  const int fd_a = a.Get(), fd_b = b.Get();
  UniqueFd moved(std::move(a));
  EXPECT_EQ(moved.Get(), fd_a);
  EXPECT_EQ(moved.name(), "pipe");
  EXPECT_EQ(a.Get(), -1);
  // Closing the moved-from object succeeds without touching fd_a, which moved now owns.
  EXPECT_TRUE(a.Close().has_value());
  EXPECT_TRUE(IsOpen(fd_a));

  moved = std::move(b);  // fd_a is closed, fd_b taken
  EXPECT_FALSE(IsOpen(fd_a));
  EXPECT_EQ(moved.Get(), fd_b);
  EXPECT_EQ(b.Get(), -1);
  { UniqueFd last(std::move(moved)); }
  EXPECT_FALSE(IsOpen(fd_b)) << "the destructor closes";
}

TEST(UniqueFd, ReleaseHandsTheDescriptorBack) {
  int raw;
  {
    // Leaving the block closes the write end but not the released read end, which the test must
    // then close itself.
    auto [read_end, write_end] = Pipe();
    raw = read_end.Release();
    EXPECT_EQ(read_end.Get(), -1);
    EXPECT_EQ(read_end.Release(), -1);
  }
  EXPECT_TRUE(IsOpen(raw)) << "released: not closed by the owner";
  EXPECT_EQ(::close(raw), 0);
}

TEST(OpenFile, OpensNamedOrFailsWithAPathError) {
  testutil::TempDir dir;
  const std::string path = (dir / "Player.log").string();
  auto missing = OpenFile(path, O_RDONLY | O_CLOEXEC);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + path + ": No such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));

  auto created = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->name(), path);
  EXPECT_EQ(::write(created->Get(), "x", 1), 1);
  EXPECT_TRUE(created->Close().has_value());
  EXPECT_EQ(testutil::ReadFile(path), "x");

  // O_EXCL refuses the file created above, giving an error that has an Errno but does not count as
  // a missing path.
  auto again = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().As<Errno>()->value, EEXIST);
  EXPECT_FALSE(IsNotExist(again.error()));
}

}  // namespace
}  // namespace qm::base
