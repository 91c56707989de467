/*
 * Exercises ParseLine in three ways: splitting and decoding single lines, sharing a decoded tree
 * between copies of an entry, and passing memory from destroyed windows to later ones. The reuse
 * test builds windows of equally sized lines and compares where their trees lie.
 */
#include "pkg/logparse/entry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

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
  // Destroys the original entry, which leaves the copy's shared pointer as the tree's sole owner.
  original.reset();
  EXPECT_EQ(copy.Json()["k"].Str(), "v");
}

// A window of n lines whose trees each fill one 8 KiB first block.
std::vector<LogEntry> Window(char fill, int n) {
  std::vector<LogEntry> window;
  for (int i = 0; i < n; ++i) {
    window.push_back(ParseLine(fmt::format(R"({{"i":{},"k":"{}"}})", i, std::string(2000, fill))));
  }
  return window;
}

// The first member's address identifies where a tree lies. The entry needs a decoded, non-empty
// object, since both pointer and iterator are dereferenced.
const void* TreeAddress(const LogEntry& e) { return &*e.json->as_object().begin(); }

TEST(ParseLine, LaterWindowsReuseFinishedTreesNeverLiveOnes) {
  // Stays alive to the end, so a block wrongly handed out again would show up as changed contents
  // in the last loop.
  const std::vector<LogEntry> live = Window('a', 20);
  std::set<const void*> finished;
  // The temporary window lives until the loop ends, so its trees are gone once join returns. The
  // set then holds addresses for comparison only.
  std::jthread([&finished] {
    for (const LogEntry& e : Window('b', 20)) finished.insert(TreeAddress(e));
  }).join();  // destroyed on another task
  const std::vector<LogEntry> next = Window('c', 20);
  size_t reused = 0;
  for (const LogEntry& e : next) {
    reused += finished.contains(TreeAddress(e));
    EXPECT_EQ(e.Json()["k"].Str(), std::string(2000, 'c'));
  }
  EXPECT_EQ(reused, next.size()) << "the finished window's blocks serve the next one";
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(live[i].Json()["i"].Int(), i);
    EXPECT_EQ(live[i].Json()["k"].Str(), std::string(2000, 'a'));
  }
}

}  // namespace
}  // namespace qm::logparse
