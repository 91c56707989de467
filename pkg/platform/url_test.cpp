#include "pkg/platform/url.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::platform {
namespace {

TEST(EscapePathSegmentTest, KeepsOnlyTheSegmentCharacters) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"set code as is", "M21", "M21"},
      {"every kept punctuation", "-_.~$&+:=@", "-_.~$&+:=@"},
      {"slash stays inside the segment", "a/b", "a%2Fb"},
      {"query and fragment", "x?y#z", "x%3Fy%23z"},
      {"semicolon comma space", "a;b,c d", "a%3Bb%2Cc%20d"},
      {"percent is escaped, not trusted", "%2e%2E", "%252e%252E"},
      {"backslash and quotes", "a\\b\"'", "a%5Cb%22%27"},
      {"control and NUL bytes", std::string("a\r\n\0b", 5), "a%0D%0A%00b"},
      {"non-ASCII bytes upper-case hex", "\xc3\xa9", "%C3%A9"},
      {"dots stay (callers refuse them)", "..", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapePathSegment(c.in), c.want);
  }
}

TEST(IsUnsafePathSegmentTest, OnlyEmptyAndDotSegments) {
  for (const char* unsafe : {"", ".", ".."}) EXPECT_TRUE(IsUnsafePathSegment(unsafe)) << unsafe;
  for (const char* fine : {"...", ".a", "a.", "M21", " ", "%2E"}) {
    EXPECT_FALSE(IsUnsafePathSegment(fine)) << fine;
  }
}

}  // namespace
}  // namespace qm::platform
