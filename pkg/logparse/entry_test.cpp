#include "pkg/logparse/entry.h"

#include <gtest/gtest.h>

namespace qm::logparse {
namespace {

TEST(ParseLine, SplitsPrefixAndDecodesOneObject) {
  struct Case {
    const char* name;
    std::string line;
    std::string timestamp;
    bool is_json;
  };
  const Case cases[] = {
      {"NoBraceOrBracket", "[UnityCrossThreadLogger] nothing here", "", false},
      {"DateTimeThenObject", "2026-12-15 05:39:02 {\"a\":1}", "2026-12-15 05:39:02", true},
      {"ObjectStartsTheLine", "{\"a\":1}", "", true},
      {"WordThenList", "word [1,2]", "word", false},
      {"TagBeforeObjectSplitsAtBrace", "[Tag] text {\"a\":[1]}", "[Tag] text", true},
      {"InvalidJson", "  prefix  {\"a\":", "prefix", false},
      {"TextAfterTheValue", "{\"a\":1} trailing", "", false},
      {"HugeNumberKeptAsDouble", "{\"n\":1e300}", "", true},
      {"InfinityRefused", "{\"n\":1e400}", "", false},
      {"Empty", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LogEntry e = ParseLine(c.line);
    EXPECT_EQ(e.raw, c.line);
    EXPECT_EQ(e.timestamp, c.timestamp);
    EXPECT_EQ(e.is_json, c.is_json);
    EXPECT_EQ(e.json != nullptr, c.is_json);
    EXPECT_EQ(e.Json().IsObject(), c.is_json);
  }
}

TEST(ParseLine, CopiesShareTheTreeAndOutliveTheOriginal) {
  std::optional<LogEntry> original = ParseLine("x {\"k\":\"v\"}");
  const LogEntry copy = *original;
  original.reset();
  EXPECT_EQ(copy.Json()["k"].Str(), "v");
}

}  // namespace
}  // namespace qm::logparse
