/*
 * Runs the reader over small written files and, where fixtures are present, over saved game logs.
 * ReadAll drives ReadEntry as a caller would, and ReadFile wraps it for tests that only need the
 * entries. Together they cover line splitting, the length limit, the lasting end and failure
 * states, and entries whose trees must survive the reader.
 */
#include "services/daemon/internal/logreader/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/testutil/testutil.h"

namespace qm::logreader {
namespace {

// Reads to the end; the error that ended it, or nullopt at the end of input.
std::optional<base::Error> ReadAll(Reader& reader, std::vector<LogEntry>& out) {
  for (;;) {
    auto entry = reader.ReadEntry();
    // A failure and the end of input are different results: the first has no value at all, the
    // second holds an empty optional.
    if (!entry) return entry.error();
    if (!*entry) return std::nullopt;
    out.push_back(std::move(**entry));
  }
}

// The entries of a file holding content; they outlive the reader and the file.
std::vector<LogEntry> ReadFile(const std::string& content) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "Player.log", content);
  auto reader = NewReader((dir / "Player.log").string());
  EXPECT_TRUE(reader.has_value());
  std::vector<LogEntry> entries;
  std::optional<base::Error> failed = ReadAll(**reader, entries);
  // The streamed text is evaluated only when the check fails, so message() is not called on an
  // empty optional.
  EXPECT_FALSE(failed.has_value()) << failed->message();
  return entries;
}

// Five physical lines give five entries, including the blank one and the unterminated last one.
// The "\r" of a "\r\n" ending is not part of raw.
TEST(Reader, EveryLineBecomesAnEntry) {
  auto entries = ReadFile(
      "Mono path\r\n"
      "[UnityCrossThreadLogger]==> Log.Info {\"id\":1}\r\n"
      "\r\n"
      "<== DeckDeleteDeck(x)\r\n"
      "Success");
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].raw, "Mono path");
  EXPECT_FALSE(entries[0].is_json);
  EXPECT_EQ(entries[1].raw, "[UnityCrossThreadLogger]==> Log.Info {\"id\":1}");
  EXPECT_TRUE(entries[1].is_json);
  // For a JSON line, timestamp holds the text before the "{" without its trailing space, whether
  // or not it contains a time.
  EXPECT_EQ(entries[1].timestamp, "[UnityCrossThreadLogger]==> Log.Info");
  EXPECT_EQ(entries[1].Json()["id"].Int(), 1);
  EXPECT_EQ(entries[2].raw, "");
  EXPECT_EQ(entries[4].raw, "Success");  // last line without a line feed
  for (const auto& e : entries) {
    EXPECT_FALSE(e.from_backlog);
    EXPECT_FALSE(e.drain_complete);
  }
}

TEST(Reader, EndOfInputIsNoFailureAndRepeats) {
  for (const char* content : {"", "one\n", "last line without a line feed"}) {
    testutil::TempDir dir;
    testutil::WriteFile(dir / "Player.log", content);
    auto reader = NewReader((dir / "Player.log").string());
    ASSERT_TRUE(reader.has_value());
    std::vector<LogEntry> entries;
    ASSERT_FALSE(ReadAll(**reader, entries).has_value()) << content;
    // *content is the first character, which is zero for the empty string: that file gives no
    // entry, the other two give one each.
    EXPECT_EQ(entries.size(), *content ? 1u : 0u) << content;
    for (int again = 0; again < 2; ++again) {
      auto end = (*reader)->ReadEntry();
      ASSERT_TRUE(end.has_value()) << content;
      EXPECT_FALSE(end->has_value()) << content << ": nothing after the end";
    }
  }
}

TEST(Reader, OverLongLineFailsAndStops) {
  // One byte over the limit, with a good line on each side: the line before is delivered, and
  // "after" must not be, because the failure is final.
  testutil::TempDir dir;
  std::string content = "first\n" + std::string(kMaxLineBytes + 1, 'x') + "\nafter\n";
  testutil::WriteFile(dir / "Player.log", content);
  auto reader = NewReader((dir / "Player.log").string());
  ASSERT_TRUE(reader.has_value());
  auto first = (*reader)->ReadEntry();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->raw, "first");
  auto failed = (*reader)->ReadEntry();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "scan log file: token too long");
  EXPECT_TRUE(base::Is(failed.error(), ErrTokenTooLong));
  auto again = (*reader)->ReadEntry();
  ASSERT_FALSE(again.has_value()) << "nothing after the error";
  EXPECT_EQ(again.error().message(), failed.error().message());
}

TEST(Reader, LineOfExactlyTheLimitIsRead) {
  // Together with the over-long case this fixes the boundary: kMaxLineBytes bytes pass, one more
  // fails, and the line feed is not counted. A run of "{" is no valid JSON, so the entry stays
  // plain text.
  auto entries = ReadFile(std::string(kMaxLineBytes, '{') + "\nend\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].raw.size(), kMaxLineBytes);
  EXPECT_FALSE(entries[0].is_json);
  EXPECT_EQ(entries[1].raw, "end");
}

TEST(Reader, OpenAndCloseFailures) {
  testutil::TempDir dir;
  std::string missing = (dir / "absent.log").string();
  auto reader = NewReader(missing);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().message(),
            "open log file: open " + missing + ": No such file or directory");
  // The cause has to remain recognisable through the "open log file" wrapping.
  EXPECT_TRUE(base::IsNotExist(reader.error()));

  testutil::WriteFile(dir / "Player.log", "a\n");
  auto open = NewReader((dir / "Player.log").string());
  ASSERT_TRUE(open.has_value());
  (*open)->Close();
  (*open)->Close();  // idempotent
  auto after = (*open)->ReadEntry();
  ASSERT_FALSE(after.has_value());
  // Only the prefix is compared, which leaves the wording of the cause free.
  EXPECT_TRUE(after.error().message().starts_with("scan log file: ")) << after.error().message();
}

// Compares the reader with an independent count of lines in each log file.
TEST(Reader, RealLogsReadToTheEnd) {
  QM_SKIP_WITHOUT_FIXTURES(logs);
  int files = 0;
  for (const auto& f : std::filesystem::directory_iterator(logs)) {
    if (f.path().extension() != ".log") continue;
    ++files;
    std::string content = testutil::ReadFile(f.path());
    size_t want_lines = static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
    // Counting line feeds misses an unterminated last line: "a\nb" has one line feed but two
    // lines, while "a\n" has one of each.
    if (!content.empty() && content.back() != '\n') ++want_lines;

    auto reader = NewReader(f.path().string());
    ASSERT_TRUE(reader.has_value()) << f.path();
    std::vector<LogEntry> entries;
    std::optional<base::Error> failed = ReadAll(**reader, entries);
    EXPECT_FALSE(failed.has_value()) << f.path() << ": " << failed->message();
    EXPECT_EQ(entries.size(), want_lines) << f.path();
    size_t json = 0;
    for (const auto& e : entries) {
      json += e.is_json;
      EXPECT_EQ(e.raw.find('\n'), std::string::npos) << f.path();
    }
    // Without this and the file count below, a directory with no logs, or a parser that recognised
    // no JSON, would pass unnoticed.
    EXPECT_GT(json, 0u) << f.path();
  }
  EXPECT_GT(files, 0) << "no .log files in " << logs;
}

// The trees of a reader's entries share its arena pool: each must stay whole
// after the reader is gone and after the entries around it were destroyed,
// on another task, with their blocks going on to later lines.
TEST(Reader, EntriesOutliveTheReaderAndEachOther) {
  QM_SKIP_WITHOUT_FIXTURES(logs);
  const std::string path = (logs / "session-2020-07-match.log").string();
  std::vector<LogEntry> kept;
  {
    auto reader = NewReader(path);
    ASSERT_TRUE(reader.has_value());
    std::vector<LogEntry> dropped;
    for (size_t i = 0;; ++i) {
      auto entry = (*reader)->ReadEntry();
      ASSERT_TRUE(entry.has_value()) << entry.error().message();
      if (!*entry) break;
      (i % 2 ? dropped : kept).push_back(std::move(**entry));
      // The dropped ones die on another task while the reader goes on.
      if (dropped.size() == 64) {
        // The batch is moved into the thread and joined at once, so its 64 entries are destroyed
        // before the next line is read and their blocks can be used again.
        std::jthread([batch = std::move(dropped)]() mutable { batch.clear(); }).join();
        // A moved-from vector has no promised content; clearing it makes the size count from zero
        // again.
        dropped.clear();
      }
    }
    // Destroys the last batch, which holds fewer than 64 entries.
    std::jthread([batch = std::move(dropped)]() mutable { batch.clear(); }).join();
  }
  size_t json = 0;
  // The reader is gone by now. Parsing raw afresh gives the expected tree, so a block overwritten
  // by a later line would show as a difference.
  for (const LogEntry& e : kept) {
    if (!e.is_json) continue;
    ++json;
    ASSERT_EQ(e.json, EntryFromLine(e.raw).json) << e.raw.substr(0, 200);
  }
  EXPECT_GT(json, 100u);
}

}  // namespace
}  // namespace qm::logreader
