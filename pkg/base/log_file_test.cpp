/*
 * Exercises the log file on a real file system: the copying of entries, rotation, the refusal of
 * anything but a regular file, and recovery after failed writes. Only the first test goes through
 * the logger and CopyLogTo; the others call Open and Append directly. CaptureStderr redirects the
 * process's standard error into a pipe, both to keep test output quiet and to read back what
 * LogFile reports there. Each test works in a temporary directory of its own.
 */
#include "pkg/base/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/base/log.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"

namespace qm::base {
namespace {

namespace fs = std::filesystem;
using testutil::FailsWith;

// What the code under test writes to standard error while alive, through a
// pipe (a file-size limit does not apply to it).
class CaptureStderr {
 public:
  // Keeps a duplicate of the real standard error for Restore and puts the pipe's write end in its
  // place.
  CaptureStderr() : saved_(::dup(STDERR_FILENO)) {
    int fds[2];
    // Without O_NONBLOCK the read loop in Restore could wait forever on an empty pipe if some copy
    // of the write end were still open.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_end_ = fds[0];
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  ~CaptureStderr() {
    Restore();
    ::close(read_end_);
  }
  // Puts the real standard error back and returns all the text captured so far. It may be called
  // again, as the destructor does: saved_ is then -1 and only the reading is repeated.
  std::string Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    char buf[4096];
    for (ssize_t n; (n = ::read(read_end_, buf, sizeof buf)) > 0;) text_.append(buf, n);
    return text_;
  }

 private:
  int saved_;
  int read_end_ = -1;
  std::string text_;
};

TEST(LogFileTest, EveryEntryOnStandardErrorIsAppendedToAFileOfTheOwnerOnly) {
  testutil::TempDir dir;
  const fs::path path = dir / "daemon.log";
  testutil::WriteFile(path, "an earlier run\n");
  auto file = LogFile::Open(path.string());
  ASSERT_TRUE(file.has_value()) << file.error().message();
  {
    CaptureStderr quiet;
    CopyLogTo(std::move(*file));
    Log("[daemon] started");
    PrintStderr("error: a last word");
    CopyLogTo(nullptr);
    Log("[daemon] after the copy stopped");
  }
  const std::string text = testutil::ReadFile(path);
  EXPECT_TRUE(text.starts_with("an earlier run\n")) << text;
  // The leading space is the one after the date and time, so this shows that the log entry has the
  // prefix and the PrintStderr line has none.
  EXPECT_NE(text.find(" [daemon] started\nerror: a last word\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("after the copy stopped"), std::string::npos);

  fs::remove(path);
  // With the old file removed, Open has to create it, which is when the mode 0600 applies.
  ASSERT_TRUE(LogFile::Open(path.string()).has_value());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LogFileTest, AFullFileBecomesDotOneAndANewOneBegins) {
  testutil::TempDir dir;
  const fs::path path = dir / "daemon.log";
  testutil::WriteFile(dir / "daemon.log.1", "the oldest\n");
  auto file = LogFile::Open(path.string(), 100);
  ASSERT_TRUE(file.has_value());
  // Each entry has 40 bytes. Two make 80, within the limit of 100; the third would make 120, so
  // the file is renamed before it is written. The rename replaces the "daemon.log.1" made above.
  for (char c : {'1', '2', '3'}) (*file)->Append(std::string(39, c) + "\n");
  EXPECT_EQ(testutil::ReadFile(dir / "daemon.log.1"),
            std::string(39, '1') + "\n" + std::string(39, '2') + "\n");
  EXPECT_EQ(testutil::ReadFile(path), std::string(39, '3') + "\n");

  // A file already past the limit starts over at the first entry.
  testutil::WriteFile(path, std::string(150, 'x'));
  auto again = LogFile::Open(path.string(), 100);
  ASSERT_TRUE(again.has_value());
  (*again)->Append("new\n");
  EXPECT_EQ(testutil::ReadFile(dir / "daemon.log.1"), std::string(150, 'x'));
  EXPECT_EQ(testutil::ReadFile(path), "new\n");
}

TEST(LogFileTest, AnythingButARegularFileIsRefusedAndLeftAsItWas) {
  testutil::TempDir dir;
  const fs::path target = dir / "target";
  testutil::WriteFile(target, "someone else's\n");
  struct Row {
    std::string name;
    // Puts an entry of this kind at the path that Open is then given.
    std::function<void(const fs::path&)> make;
    std::string kind;
  };
  const Row rows[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a FIFO"},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, "a directory"},
      {"a link to a file", [&](const fs::path& p) { fs::create_symlink(target, p); },
       "a symbolic link"},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(dir / "nowhere", p); },
       "a symbolic link"},
      {"a socket",
       [](const fs::path& p) {
         // The entry that bind creates in the directory stays after the socket is closed.
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
       },
       "a socket"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path path = dir / ("log" + std::to_string(n++));
    r.make(path);
    EXPECT_THAT(LogFile::Open(path.string()),
                FailsWith(Quote(path.string()) + " is not a regular file (" + r.kind + ")"));
  }
  EXPECT_EQ(testutil::ReadFile(target), "someone else's\n");
  // Open creates missing files, so following the dangling link would have made this one.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  // Here the look-up before the open finds nothing to refuse, and the error comes from the open
  // itself.
  EXPECT_THAT(LogFile::Open((dir / "no-such-dir" / "daemon.log").string()),
              FailsWith("open " + (dir / "no-such-dir" / "daemon.log").string() +
                        ": No such file or directory"));
}

TEST(LogFileTest, AFullDiskIsReportedOnceOnStandardErrorAndTheFileGoesOnAfter) {
  testutil::TempDir dir;
  const fs::path path = dir / "daemon.log";
  auto file = LogFile::Open(path.string());
  ASSERT_TRUE(file.has_value());
  // A file-size limit makes writes fail as a full disk does.
  struct sigaction ignore {
  }, old{};
  // The signal's default action would end the process; with it ignored, write fails with EFBIG
  // instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered, so the process may raise it again afterwards. The first entry
  // fills the 10 bytes exactly, and the next two cannot write a single byte.
  small.rlim_cur = 10;
  CaptureStderr err;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  (*file)->Append("0123456789");
  (*file)->Append("lost one\n");
  (*file)->Append("lost two\n");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  (*file)->Append("\nback\n");
  const std::string reported = err.Restore();
  // The first entry had no line end, so the last one starts with its own. Both lost entries are
  // missing, and the descriptor was still usable once the limit was lifted.
  EXPECT_EQ(testutil::ReadFile(path), "0123456789\nback\n");
  EXPECT_NE(reported.find("[daemon] warn: daemon log " + Quote(path.string()) + ": write " +
                          path.string() +
                          ": File too large — its entries go to standard error "
                          "only\n"),
            std::string::npos)
      << reported;
  // A second search from just past the first match finds nothing: the second failure came with no
  // successful write in between, so it was not reported.
  EXPECT_EQ(reported.find("warn", reported.find("warn") + 1), std::string::npos) << reported;
}

}  // namespace
}  // namespace qm::base
