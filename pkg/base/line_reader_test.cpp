/*
 * Runs the line reader over real files and a closed descriptor, and compares the lines, the
 * consumed byte counts and the errors with what is expected. The tests on files drain a reader
 * through ReadAll, which also checks that both the end of input and a failure repeat on a further
 * call. The inputs range from a few bytes, for the line rules, to several megabytes, for the
 * buffer's growth and the moving of partial lines.
 */
#include "pkg/base/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/testutil/testutil.h"

namespace qm::base {
namespace {

struct Outcome {
  std::vector<std::string> lines;
  std::vector<uint64_t> consumed;  // after each line
  bool too_long = false;
};

// Reads until the end of input or the first failure. The only failure accepted is an over-long
// line; another error fails the test but still ends the loop.
Outcome ReadAll(LineReader& reader) {
  Outcome out;
  for (;;) {
    auto line = reader.Next();
    if (!line) {
      out.too_long = Is(line.error(), ErrLineTooLong);
      EXPECT_TRUE(out.too_long) << line.error().message();
      // Errors are sticky.
      auto again = reader.Next();
      EXPECT_FALSE(again.has_value());
      if (!again) {
        EXPECT_TRUE(again.error().SameAs(line.error()));
      }
      return out;
    }
    if (!*line) {
      EXPECT_FALSE(reader.Next().value().has_value()) << "end of input must stay";
      return out;
    }
    // Copied into a string, since the view dies with the next call of Next.
    out.lines.emplace_back(**line);
    out.consumed.push_back(reader.Consumed());
  }
}

TEST(LineReader, LineRules) {
  struct Case {
    const char* name;
    std::string input;
    size_t max;
    // For an over-long input, these are the lines returned before the failure.
    std::vector<std::string> want;
    bool too_long;
  } cases[] = {
      {"empty input", "", 16, {}, false},
      {"one line with LF", "a\n", 16, {"a"}, false},
      {"last line without LF", "a\nbc", 16, {"a", "bc"}, false},
      {"blank lines kept", "\n\na\n\n", 16, {"", "", "a", ""}, false},
      {"CRLF stripped", "a\r\nb\r\n", 16, {"a", "b"}, false},
      {"only one CR stripped", "a\r\r\n", 16, {"a\r"}, false},
      {"lone CR inside kept", "a\rb\n", 16, {"a\rb"}, false},
      {"CR at end of input stripped", "a\r", 16, {"a"}, false},
      {"line of exactly the limit", "abcd\nef\n", 4, {"abcd", "ef"}, false},
      {"limit counts the CR", "abc\r\n", 3, {}, true},
      {"over-long line after good ones", "ab\nabcde\nx\n", 4, {"ab"}, true},
      {"over-long last line without LF", "ab\nabcde", 4, {"ab"}, true},
      {"last line of exactly the limit without LF", "ab\nabcd", 4, {"ab", "abcd"}, false},
  };
  testutil::TempDir dir;
  for (const auto& c : cases) {
    auto path = dir / "in.log";
    testutil::WriteFile(path, c.input);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    LineReader reader(fd, c.max);
    Outcome got = ReadAll(reader);
    ::close(fd);
    EXPECT_EQ(got.lines, c.want) << c.name;
    EXPECT_EQ(got.too_long, c.too_long) << c.name;

    // The same input again through fread, as Fill has a separate branch for each kind of source.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    LineReader from_file(f, c.max);
    Outcome via_file = ReadAll(from_file);
    std::fclose(f);
    EXPECT_EQ(via_file.lines, c.want) << c.name << " (FILE)";
    EXPECT_EQ(via_file.too_long, c.too_long) << c.name << " (FILE)";
  }
}

TEST(LineReader, ConsumedCountsTerminators) {
  testutil::TempDir dir;
  auto path = dir / "in.log";
  testutil::WriteFile(path, "skip\nab\r\n\ncd");
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Skips "skip\n", so the counts below start from 0 at the "a" of "ab".
  ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);  // starts where the fd stands
  LineReader reader(fd, 64);
  Outcome got = ReadAll(reader);
  ::close(fd);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"ab", "", "cd"}));
  EXPECT_EQ(got.consumed, (std::vector<uint64_t>{4, 5, 7}));
}

TEST(LineReader, LinesSpanningManyBlocks) {
  // Lines longer than one read block, and many short ones across block edges.
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) {
    // At about 700 KiB each, these need the buffer to grow from 256 KiB through 512 KiB to 1 MiB.
    // The different letters and lengths would show bytes lost or mixed up between lines.
    want.push_back(std::string(700 * 1024 + i, static_cast<char>('a' + i)));
    for (int k = 0; k < 20000; ++k) want.push_back(std::to_string(k));
  }
  for (const auto& l : want) input += l + "\n";
  testutil::TempDir dir;
  auto path = dir / "big.log";
  testutil::WriteFile(path, input);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  LineReader reader(fd, 1024 * 1024);
  Outcome got = ReadAll(reader);
  ::close(fd);
  EXPECT_FALSE(got.too_long);
  ASSERT_EQ(got.lines.size(), want.size());
  // Compared as a plain bool, so a mismatch does not print the huge strings.
  EXPECT_TRUE(got.lines == want);
  EXPECT_EQ(got.consumed.back(), input.size());
}

TEST(LineReader, ReadErrorCarriesErrno) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  // The number no longer names an open file, so the first read fails with EBADF. The constructor
  // does not touch the descriptor, so the error appears only in Next.
  LineReader reader(fds[1], 16);  // a closed descriptor
  auto line = reader.Next();
  ::close(fds[0]);
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().message(), "read: Bad file descriptor");
  ASSERT_NE(line.error().As<Errno>(), nullptr);
  EXPECT_EQ(line.error().As<Errno>()->value, EBADF);
}

}  // namespace
}  // namespace qm::base
