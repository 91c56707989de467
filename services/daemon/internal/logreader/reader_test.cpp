#include "services/daemon/internal/logreader/reader.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"

namespace qm::logreader {
namespace {

// Reads to the end; the error that ended it (ErrEndOfInput when clean).
base::Error ReadAll(Reader& reader, std::vector<LogEntry>& out) {
  for (;;) {
    auto entry = reader.ReadEntry();
    if (!entry) return entry.error();
    out.push_back(std::move(*entry));
  }
}

std::vector<LogEntry> ReadFile(const std::string& content, base::Error* end = nullptr) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "Player.log", content);
  auto reader = NewReader((dir / "Player.log").string());
  EXPECT_TRUE(reader.has_value());
  std::vector<LogEntry> entries;
  base::Error why = ReadAll(**reader, entries);
  if (end) *end = why;
  return entries;
}

TEST(Reader, EveryLineBecomesAnEntry) {
  base::Error end("unset");
  auto entries = ReadFile(
      "Mono path\r\n"
      "[UnityCrossThreadLogger]==> Log.Info {\"id\":1}\r\n"
      "\r\n"
      "<== DeckDeleteDeck(x)\r\n"
      "Success",
      &end);
  EXPECT_TRUE(base::Is(end, ErrEndOfInput)) << end.message();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].raw, "Mono path");
  EXPECT_FALSE(entries[0].is_json);
  EXPECT_EQ(entries[1].raw, "[UnityCrossThreadLogger]==> Log.Info {\"id\":1}");
  EXPECT_TRUE(entries[1].is_json);
  EXPECT_EQ(entries[1].timestamp, "[UnityCrossThreadLogger]==> Log.Info");
  EXPECT_EQ(entries[1].Json()["id"].Int(), 1);
  EXPECT_EQ(entries[2].raw, "");
  EXPECT_EQ(entries[4].raw, "Success");  // last line without a line feed
  for (const auto& e : entries) {
    EXPECT_FALSE(e.from_backlog);
    EXPECT_FALSE(e.drain_complete);
  }
}

TEST(Reader, EmptyFileEndsAtOnce) {
  base::Error end("unset");
  EXPECT_TRUE(ReadFile("", &end).empty());
  EXPECT_TRUE(base::Is(end, ErrEndOfInput));
}

TEST(Reader, OverLongLineFailsAndStops) {
  testutil::TempDir dir;
  std::string content = "first\n" + std::string(kMaxLineBytes + 1, 'x') + "\nafter\n";
  testutil::WriteFile(dir / "Player.log", content);
  auto reader = NewReader((dir / "Player.log").string());
  ASSERT_TRUE(reader.has_value());
  auto first = (*reader)->ReadEntry();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->raw, "first");
  auto failed = (*reader)->ReadEntry();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "scan log file: token too long");
  EXPECT_TRUE(base::Is(failed.error(), ErrTokenTooLong));
  EXPECT_FALSE(base::Is(failed.error(), ErrEndOfInput));
  EXPECT_FALSE((*reader)->ReadEntry().has_value()) << "nothing after the error";
}

TEST(Reader, LineOfExactlyTheLimitIsRead) {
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

  testutil::WriteFile(dir / "Player.log", "a\n");
  auto open = NewReader((dir / "Player.log").string());
  ASSERT_TRUE(open.has_value());
  (*open)->Close();
  (*open)->Close();  // idempotent
  auto after = (*open)->ReadEntry();
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().message().starts_with("scan log file: ")) << after.error().message();
}

TEST(Reader, RealLogsReadToTheEnd) {
  QM_SKIP_WITHOUT_FIXTURES(logs);
  int files = 0;
  for (const auto& f : std::filesystem::directory_iterator(logs)) {
    if (f.path().extension() != ".log") continue;
    ++files;
    std::string content = testutil::ReadFile(f.path());
    size_t want_lines = static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
    if (!content.empty() && content.back() != '\n') ++want_lines;

    auto reader = NewReader(f.path().string());
    ASSERT_TRUE(reader.has_value()) << f.path();
    std::vector<LogEntry> entries;
    base::Error end = ReadAll(**reader, entries);
    EXPECT_TRUE(base::Is(end, ErrEndOfInput)) << f.path() << ": " << end.message();
    EXPECT_EQ(entries.size(), want_lines) << f.path();
    size_t json = 0;
    for (const auto& e : entries) {
      json += e.is_json;
      EXPECT_EQ(e.raw.find('\n'), std::string::npos) << f.path();
    }
    EXPECT_GT(json, 0u) << f.path();
  }
  EXPECT_GT(files, 0) << "no .log files in " << logs;
}

}  // namespace
}  // namespace qm::logreader
