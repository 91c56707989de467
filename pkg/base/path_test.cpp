/*
 * Checks the path helpers with tables of inputs and expected results, printing the input of a row
 * that fails. No file is touched, as the helpers look only at the text.
 */
#include "pkg/base/path.h"

#include <gtest/gtest.h>

namespace qm::base {
namespace {

TEST(PathCleanTest, MatchesGoFilepathClean) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The longest case shows the rules together: "abc/def" is cancelled by two "..", the third is
  // kept, "ghi/jkl" is cancelled in turn, one more ".." is kept and "mno" follows, giving
  // "../../mno". In "a/..b/c" the "..b" is an ordinary name.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"abc/", "abc"},
      {"/abc/def/", "/abc/def"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"a/..b/c", "a/..b/c"},
      {".a/b", ".a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathClean(c.in), c.want) << c.in;
  }
}

TEST(PathJoinTest, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(PathJoin("a", "b", "c"), "a/b/c");
  // The raw join has a double slash after "/cfg", which cleaning reduces to one.
  EXPECT_EQ(PathJoin("/cfg/", "quivermoss", "daemon.json"), "/cfg/quivermoss/daemon.json");
  EXPECT_EQ(PathJoin("a", "", "b"), "a/b");
  EXPECT_EQ(PathJoin("", "b"), "b");
  // Stays empty, although PathClean would turn an empty path into ".".
  EXPECT_EQ(PathJoin("", ""), "");
  // Joined first as "a/../b", so the ".." cancels the element before it.
  EXPECT_EQ(PathJoin("a", "../b"), "b");
  EXPECT_EQ(PathJoin("/", "a"), "/a");
  EXPECT_EQ(PathJoin(std::string("x"), std::string_view("y")), "x/y");
}

TEST(PathBaseTest, SplitsOnBothSeparators) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Two backslashes count as separators only and so give "/", not a backslash.
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"\\\\", "/"},
      {"Player.log", "Player.log"},
      {"/home/u/Player.log", "Player.log"},
      {"/home/u/logs/", "logs"},
      {"C:\\Users\\u\\AppData\\LocalLow\\Player.log", "Player.log"},
      {"C:\\Users\\u\\dir\\\\", "dir"},
      {"mixed/sep\\name.txt", "name.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathBase(c.in), c.want) << c.in;
  }
}

TEST(PathDirTest, IsEverythingButTheLastElementCleaned) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "x/" gives "x": the last element is the empty one after the slash.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/.", "/"},
      {"/", "/"},
      {"////", "/"},
      {"/foo", "/"},
      {"x/", "x"},
      {"abc", "."},
      {"abc/def", "abc"},
      {"a/b/.x", "a/b"},
      {"a/b/c.", "a/b"},
      {"a/b/c.x", "a/b"},
      {"/cfg//quivermoss/./daemon.json", "/cfg/quivermoss"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathDir(c.in), c.want) << c.in;
  }
}

TEST(PathExtTest, IsTheSuffixFromTheLastDotOfTheLastElement) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The search stops at the last slash, so the dot in "a.dir/b" does not count.
  const Case cases[] = {
      {"", ""},
      {"path.go", ".go"},
      {"path.pb.go", ".go"},
      {"a.dir/b", ""},
      {"a.dir/b.go", ".go"},
      {"a.dir/", ""},
      {"Player-prev.log", ".log"},
      {".hidden", ".hidden"},
      {"trailing.", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathExt(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace qm::base
