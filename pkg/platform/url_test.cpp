/*
 * Checks the URL helpers with tables of inputs and expected results, from escaping one segment to
 * resolving a reference against a base. Valid URLs are compared field by field, while refused ones
 * are matched only on the "url: " prefix, because the words after it are libcurl's own. A failed
 * parse ends its test at once, since the checks after it read the value.
 */
#include "pkg/platform/url.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/testutil/result.h"

namespace qm::platform {
namespace {

TEST(EscapePathSegmentTest, KeepsOnlyTheSegmentCharacters) {
  struct Case {
    const char* name;
    // A std::string, not a const char*, so that a row can hold a NUL: the control byte row passes
    // length 5 for a, CR, LF, NUL and b.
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
  // "%2E" may pass because escaping turns it into "%252E", which is no longer an encoded dot.
  for (const char* fine : {"...", ".a", "a.", "M21", " ", "%2E"}) {
    EXPECT_FALSE(IsUnsafePathSegment(fine)) << fine;
  }
}

TEST(URL, Parse) {
  struct Row {
    const char* text;
    const char* scheme;
    const char* hostname;
    const char* host;
    const char* path;
  };
  const Row rows[] = {
      {"https://dl.example.com/v1/setup.exe", "https", "dl.example.com", "dl.example.com",
       "/v1/setup.exe"},
      {"http://127.0.0.1:8080/a%20b", "http", "127.0.0.1", "127.0.0.1:8080", "/a%20b"},
      {"https://[::1]:9/x", "https", "::1", "[::1]:9", "/x"},
      {"https://dl.example.com", "https", "dl.example.com", "dl.example.com", "/"},
      // The user part is not the host: this goes to evil.test.
      {"https://dl.example.com@evil.test/x", "https", "evil.test", "evil.test", "/x"},
      {"ftp://dl.example.com/x", "ftp", "dl.example.com", "dl.example.com", "/x"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto u = ParseURL(r.text);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->scheme, r.scheme);
    EXPECT_EQ(u->hostname, r.hostname);
    EXPECT_EQ(u->host, r.host);
    EXPECT_EQ(u->path, r.path);
  }
  for (const char* bad : {"", "/relative", "not a url", "https://"}) {
    EXPECT_THAT(ParseURL(bad), testutil::FailsWithPrefix("url: ")) << bad;
  }
  EXPECT_THAT(ParseURL(std::string_view("https://a\0b/", 12)), testutil::FailsWithPrefix("url: "));
}

TEST(URL, Resolve) {
  // The base has a file name and a query so that the rows show both being dropped: "next.exe"
  // replaces "setup.exe?x=1", and "../up.exe" climbs from /releases/v1/ to /releases/.
  auto base = ParseURL("https://dl.example.com/releases/v1/setup.exe?x=1");
  ASSERT_TRUE(base.has_value());
  struct Row {
    const char* reference;
    const char* want;
  };
  const Row rows[] = {
      {"https://other.test/y", "https://other.test/y"},
      {"/abs/z", "https://dl.example.com/abs/z"},
      {"next.exe", "https://dl.example.com/releases/v1/next.exe"},
      {"../up.exe", "https://dl.example.com/releases/up.exe"},
      {"//cdn.test/q", "https://cdn.test/q"},
  };
  for (const Row& r : rows) {
    auto u = ResolveURL(*base, r.reference);
    ASSERT_TRUE(u.has_value()) << r.reference;
    EXPECT_EQ(u->text, r.want);
  }
}

TEST(URL, PercentDecode) {
  EXPECT_EQ(PercentDecode("a%20b%2Fc%2fd"), "a b/c/d");
  EXPECT_EQ(PercentDecode("100%"), "100%");
  EXPECT_EQ(PercentDecode("%zz%4"), "%zz%4");
  // Built with a count because the literal "\0" would compare as an empty string.
  EXPECT_EQ(PercentDecode("%00"), std::string(1, '\0'));
}

}  // namespace
}  // namespace qm::platform
