/*
 * Exercises the logger's formatting and its destinations. Most tests hold a LogCapture, make
 * entries and compare what it recorded, while the structured-form tests compare the string
 * returned by FormatStructured. The last two swap the process's own stderr or stdout for files in
 * a temporary directory and read them back after the streams are restored. The time zone is
 * process-wide state, pinned before the tests run, and the entry stamp is checked against it.
 */
#include "pkg/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "pkg/testutil/testutil.h"

namespace qm::base {
namespace {

// Every entry of this binary is stamped in a zone that is not UTC, so a UTC
// stamp cannot pass for local time. Set before main, ahead of any logging.
const bool kZonePinned = [] {
  // POSIX counts TZ offsets west of Greenwich as positive, so -5:30 lies east: midnight UTC shows
  // as 05:30. tzset() loads the setting, because localtime_r need not do so itself.
  setenv("TZ", "<+0530>-5:30", 1);
  tzset();
  return true;
}();

// Yields 19 characters, ten for the date, one space and eight for the time; the tests cut entries
// at that offset.
std::string LocalStamp(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// Sends one standard stream to a file for the life of the object.
class Redirect {
 public:
  // The original stream is duplicated before dup2 replaces it, or nothing would be left to
  // restore. Once fd_ refers to the file, the extra descriptor can go.
  Redirect(int fd, const std::filesystem::path& file) : fd_(fd), saved_(dup(fd)) {
    const int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, fd_);
    close(out);
  }
  ~Redirect() {
    dup2(saved_, fd_);
    close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

TEST(LogTest, EntryStartsWithLocalDateAndTime) {
  ASSERT_TRUE(kZonePinned);
  LogCapture capture;
  // The clock the logger stamps with: time() reads a coarser one, which can
  // still show the previous second just after a second begins.
  const auto now = [] {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  };
  // Two readings bracket the entry, so a second that turns during the call still matches one of
  // them.
  const time_t before = now();
  Log("[daemon] started");
  const time_t after = now();

  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string stamp = lines[0].substr(0, 19);
  EXPECT_TRUE(stamp == LocalStamp(before) || stamp == LocalStamp(after)) << lines[0];
  EXPECT_EQ(lines[0].substr(19), " [daemon] started");
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{"[daemon] started"});
}

TEST(LogTest, MessagesAreWrittenAsGivenAndFormattedWithFmt) {
  LogCapture capture;
  // Braces in a Log message are plain text; only Logf treats its first argument as a format.
  Log("braces {} stay");
  Logf("[daemon] stop reason={} code={}", "sigterm", 0);
  Log("panic\nstack:\n#0 main");
  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{
                                    "braces {} stay",
                                    "[daemon] stop reason=sigterm code=0",
                                    "panic\nstack:\n#0 main",
                                }));
  EXPECT_TRUE(capture.Contains("stop reason=sigterm"));
  EXPECT_FALSE(capture.Contains("never logged"));
}

TEST(LogTest, StructuredFormQuotesValuesThatNeedIt) {
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  };
  // The wanted texts are mostly raw strings, where \n is a backslash and a letter. A value holding
  // a line feed and a forged stamp therefore has to stay on one line, quoted.
  const Case cases[] = {
      {"bare", "abc-123", "k=abc-123"},
      {"printable UTF-8 stays bare", "h\u00e9llo", "k=h\u00e9llo"},
      {"empty", "", R"(k="")"},
      {"space", "a b", R"(k="a b")"},
      {"equals sign", "a=b", R"(k="a=b")"},
      {"double quote", "a\"b", R"(k="a\"b")"},
      {"backslash", R"(C:\x)", R"(k="C:\\x")"},
      {"line feed", "a\n2026/12/15 05:39:02 forged", R"(k="a\n2026/12/15 05:39:02 forged")"},
      {"carriage return", "a\rb", R"(k="a\rb")"},
      {"invalid UTF-8", "a\xff", R"(k="a\xff")"},
      {"bidi override", "a\u202e", R"(k="a\u202e")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatStructured("m", {{"k", c.value}}), "m " + c.want) << c.name;
  }
  // With no fields there is no trailing space after the message.
  EXPECT_EQ(FormatStructured("m", {}), "m");
  EXPECT_EQ(FormatStructured("m", {{"a", "1"}, {"b", "two words"}}), R"(m a=1 b="two words")");
}

TEST(LogTest, StructuredFormEscapesControlsInMessageAndKeys) {
  EXPECT_EQ(FormatStructured("bad\nWARN forged", {{"k\r\n", "v"}}), R"(bad\nWARN forged k\r\n=v)");
  // The explicit length 4 keeps the NUL inside the string; built from the bare literal, it would
  // end after "a".
  EXPECT_EQ(FormatStructured(std::string("a\0b\x1b", 4), {}), R"(a\x00b\x1b)");
  // Quotes and backslashes are escaped in values but not in the message, which has no quotes
  // around it.
  EXPECT_EQ(FormatStructured("quotes \" and \\ stay", {}), "quotes \" and \\ stay");
}

TEST(LogTest, WarnAndInfoPutTheLevelWordFirst) {
  LogCapture capture;
  LogWarn("match: no reservedPlayers entry carries eventId; format will be empty",
          {{"matchID", "m-1"}});
  LogInfo("poller started");
  EXPECT_EQ(capture.Messages(),
            (std::vector<std::string>{
                "WARN match: no reservedPlayers entry carries eventId; format will be empty "
                "matchID=m-1",
                "INFO poller started",
            }));
}

// Captures nest: while inner lives, both record each line, and afterwards only outer does. Hence
// "entry" is in both lists and "after inner" in one.
TEST(LogTest, CapturesRecordConsoleLinesSeparately) {
  LogCapture outer;
  PrintStdout("[INFO] Log file recreated after rotation: /x/Player.log");
  {
    LogCapture inner;
    PrintStderr("error: boom");
    Log("entry");
    EXPECT_EQ(inner.StderrLines(), std::vector<std::string>{"error: boom"});
    EXPECT_TRUE(inner.StdoutLines().empty());
    EXPECT_EQ(inner.Messages(), std::vector<std::string>{"entry"});
  }
  Log("after inner");
  EXPECT_EQ(outer.StdoutLines(),
            std::vector<std::string>{"[INFO] Log file recreated after rotation: /x/Player.log"});
  EXPECT_EQ(outer.StderrLines(), std::vector<std::string>{"error: boom"});
  EXPECT_EQ(outer.Messages(), (std::vector<std::string>{"entry", "after inner"}));
}

TEST(LogTest, WritesToTheRealStreamsWithALineFeed) {
  testutil::TempDir dir;
  {
    // The inner block ends before the files are read, so both streams are restored by then and
    // test output goes to its usual place again.
    Redirect err(STDERR_FILENO, dir / "stderr");
    Redirect out(STDOUT_FILENO, dir / "stdout");
    Log("two\nlines");
    PrintStderr("error: boom");
    PrintStdout("[WARN] rotated log: x");
  }
  const std::string err = testutil::ReadFile(dir / "stderr");
  // Asserted first because substr(19) throws on a shorter string.
  ASSERT_GE(err.size(), 20u);
  // A line feed inside a message is written as it is, one more ends the entry, and PrintStderr
  // adds no stamp.
  EXPECT_EQ(err.substr(19), " two\nlines\nerror: boom\n");
  EXPECT_EQ(testutil::ReadFile(dir / "stdout"), "[WARN] rotated log: x\n");
}

TEST(LogTest, ConcurrentEntriesNeverInterleave) {
  testutil::TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  const std::string filler(3000, 'x');  // longer than a pipe's atomic write
  {
    Redirect err(STDERR_FILENO, dir / "stderr");
    // Declared after the Redirect, so it is destroyed first: the jthreads join before stderr is
    // restored, and no entry lands outside the file.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop changes it; the filler outlives the threads and can be held
      // by reference.
      threads.emplace_back([&, t] {
        for (int k = 0; k < kPerThread; ++k) {
          // Alternating the two calls makes stamped and unstamped lines compete for the same
          // stream.
          if (k % 2) {
            Logf("t{} {}", t, filler);
          } else {
            PrintStderr(fmt::format("p{} {}", t, filler));
          }
        }
      });
    }
  }
  std::istringstream in(testutil::ReadFile(dir / "stderr"));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // A logged line is 19 stamp characters and a space, then "t0 " and the filler: 20 + 3 + 3000 =
    // 3023. The 3 holds only while thread numbers have one digit, so kThreads must not exceed 10.
    const bool logged = line.size() == 20 + 3 + filler.size() && line[20] == 't';
    const bool printed = line.size() == 3 + filler.size() && line[0] == 'p';
    EXPECT_TRUE(logged || printed) << line.substr(0, 40);
    EXPECT_EQ(line.substr(line.size() - filler.size()), filler);
  }
  EXPECT_EQ(count, kThreads * kPerThread);
}

}  // namespace
}  // namespace qm::base
