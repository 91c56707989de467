/*
 * Pins the exact text the helpers produce or accept, mostly through tables whose rows hold an
 * input and the full expected result. A loop feeds the rows to one helper and compares whole
 * values, with the row's name or input added to the failure message. Time inputs are built by At
 * from a calendar day and an offset from midnight, so expected values never pass through the
 * parser or formatter under test. Local-time tests run in a fixture that owns the process's TZ
 * setting, because the formatter reads the zone from there.
 */
#include "pkg/base/text.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <limits>
#include <optional>

#include "pkg/testutil/testutil.h"

namespace qm::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(QuoteTest, EscapesControlsQuotesAndInvalidBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // A hex escape in a literal swallows every hex digit after it, so "a\xff" and "b" are separate
  // pieces; joined, they would read as \xffb. The row with \x00 passes its length, as construction
  // from a plain literal would stop at the NUL. U+FFFD is kept because it is valid text here,
  // unlike a byte that fails to decode.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "Player.log", R"("Player.log")"},
      {"quote and backslash", R"(C:\Users\"me")", R"("C:\\Users\\\"me\"")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"printable UTF-8 kept", "h\u00e9llo \u4e16\u754c \U0001F389 \uFFFD",
       "\"h\u00e9llo \u4e16\u754c \U0001F389 \uFFFD\""},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\xffb")"},
      {"truncated sequence", "a\xc3", R"("a\xc3")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"C1 control", "\u0085", R"("\u0085")"},
      {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"bidi override", "\u202e", R"("\u202e")"},
      {"zero-width space and BOM", "\u200b\ufeff", R"("\u200b\ufeff")"},
      {"private use", "\ue000", R"("\ue000")"},
      {"non-character", "\xef\xbf\xbe", R"("\ufffe")"},
      {"supplementary private use", "\U000F0000\U0010FFFD", R"("\U000f0000\U0010fffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.name;
  }
}

TEST(CutForLogTest, BoundsOutsideTextOnACharacterBoundary) {
  struct Row {
    const char* name;
    std::string text;
    size_t max;
    std::string want;
  };
  const std::string e_acute = "\xc3\xa9";  // two bytes
  // The limit counts output bytes after escaping, while the marker reports the length of the raw
  // input. "1234567\x1b" at 10 needs 7 + 4 = 11 bytes, so the whole escape goes and the marker
  // says 8; "1234\x1b" at 8 needs exactly 4 + 4 and stays. With the two-byte character, 7 + 2 = 9
  // exceeds 8, so the cut falls back to 7.
  const Row rows[] = {
      {"short text is unchanged", "1.2.3", 8, "1.2.3"},
      {"exactly at the limit", "12345678", 8, "12345678"},
      {"over the limit: cut and marked", "123456789", 8, "12345678\u2026[cut: 9 bytes]"},
      {"a character across the cut moves it back", "1234567" + e_acute + "x", 8,
       "1234567\u2026[cut: 10 bytes]"},
      {"a character ending at the cut stays", "123456" + e_acute + "x", 8,
       "123456" + e_acute + "\u2026[cut: 9 bytes]"},
      {"a line feed cannot start a forged line", "ok\n2026/12/15 fake", 64, "ok\\n2026/12/15 fake"},
      {"a terminal escape is written out", "\x1b[2J\x1b]0;t\x07", 64, "\\x1b[2J\\x1b]0;t\\a"},
      {"invalid UTF-8 and a C1 control", "a\xff\xc2\x9b", 64, "a\\xff\\u009b"},
      {"bidi override", "a\u202eb", 64, "a\\u202eb"},
      {"quotes and backslashes stay as they are", R"(say "a\b")", 64, R"(say "a\b")"},
      {"an escape is never split by the cut", "1234567\x1b", 10, "1234567\u2026[cut: 8 bytes]"},
      {"an escape that fits is kept whole", "1234\x1b", 8, "1234\\x1b"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(CutForLog(r.text, r.max), r.want);
  }
  EXPECT_EQ(QuoteForLog("say \"a\\b\"\n"), R"("say \"a\\b\"\n")") << "one escape each";
  // The enclosing quotes do not count towards the limit, but the backslash of an inner escape
  // does: five digits plus the two bytes of \" make 7, over 6, so the escape is dropped whole.
  EXPECT_EQ(QuoteForLog("12345\"", 6), "\"12345\u2026[cut: 6 bytes]\"");
  const std::string huge(100000, '9');
  // The marker comes on top of the limit: 256 bytes of text plus 22 of marker (the ellipsis takes
  // three bytes in UTF-8) give 278.
  EXPECT_EQ(CutForLog(huge).size(),
            kLogTextBytes + std::string("\u2026[cut: 100000 bytes]").size());
}

TEST(IsPrintableTextTest, RefusesWhatQuoteWouldEscape) {
  // The double quote and the backslash pass although Quote escapes them, and empty text counts as
  // printable.
  const std::pair<std::string, bool> rows[] = {
      {"", true},       {"acct-1 \"x\" \\ \u00e9", true},
      {"a\nb", false},  {"a\x1b[0m", false},
      {"a\xff", false}, {"a\u202e", false},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(IsPrintableText(text), want) << Quote(text);
}

TEST(FormatDurationTest, UnitsFromNanosecondsToHours) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // The unit is chosen from the magnitude and the sign goes in front, so -1500us gives "-1.5ms".
  // Once minutes appear, the seconds are written even when zero. The last row is the one value
  // whose magnitude does not fit in int64_t: negating it as a signed number would overflow, hence
  // its final digit 8 where the maximum has 7.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1us, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {1min, "1m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5s + 1ms, "4m5.001s"},
      {15min + 1s, "15m1s"},
      {2h, "2h0m0s"},
      {5h + 6min + 7s + 1ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1s, "-1s"},
      {-1500us, "-1.5ms"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count() << "ns";
  }
}

// The sum counts in nanoseconds; the cast brings it to the clock's own tick, which chrono does not
// do implicitly when that tick is coarser. The rows with single nanoseconds need a system_clock
// that ticks in nanoseconds.
system_clock::time_point At(sys_days day, nanoseconds since_midnight) {
  return time_point_cast<system_clock::duration>(day + since_midnight);
}

TEST(FormatRFC3339UTCTest, DropsTrailingZerosAndWholeSecondDecimalPoint) {
  const sys_days day = 2026y / December / 15;
  const nanoseconds t = 5h + 39min + 2s;
  struct Case {
    system_clock::time_point tp;
    const char* want;
  };
  // One nanosecond before the epoch checks rounding towards the past: the second must be -1 with a
  // fraction of 999999999, where division truncating towards zero would give second 0 and a
  // negative fraction.
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {At(day, t), "2026-12-15T05:39:02Z"},
      {At(day, t + 500ms), "2026-12-15T05:39:02.5Z"},
      {At(day, t + 120ms), "2026-12-15T05:39:02.12Z"},
      {At(day, t + 123456789ns), "2026-12-15T05:39:02.123456789Z"},
      {At(day, t + 1ns), "2026-12-15T05:39:02.000000001Z"},
      {system_clock::time_point{} - 1ns, "1969-12-31T23:59:59.999999999Z"},
      {At(2024y / February / 29, 23h + 59min + 59s), "2024-02-29T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339UTC(c.tp), c.want);
  }
}

// Pins TZ for one test and restores the previous zone afterwards.
class LocalTimeTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) { zone_.Set(tz); }

 private:
  // GoogleTest builds a new fixture object for each test, so a zone set by one test is not the
  // starting zone of the next.
  testutil::ScopedTimeZone zone_{"UTC0"};
};

TEST_F(LocalTimeTest, FormatRFC3339LocalWritesNumericOffsetOrZ) {
  const auto winter = At(2026y / December / 15, 5h + 39min + 2s + 250ms);
  const auto summer = At(2026y / July / 1, 12h);
  struct Case {
    const char* tz;  // POSIX rules, so no zone database is needed
    system_clock::time_point tp;
    const char* want;
  };
  // POSIX offsets have the opposite sign to RFC 3339: "CET-1" lies one hour east of UTC and prints
  // +01:00, "EST5" prints -05:00. The GMT0BST rows show that Z depends on the offset in force at
  // that moment, not on the zone: the same rules give Z in December and +01:00 in July.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", winter, "2026-12-15T06:39:02.25+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", summer, "2026-07-01T14:00:00+02:00"},
      {"EST5EDT,M3.2.0,M11.1.0", winter, "2026-12-15T00:39:02.25-05:00"},
      {"<+0530>-5:30", winter, "2026-12-15T11:09:02.25+05:30"},
      {"<-0330>3:30", winter, "2026-12-15T02:09:02.25-03:30"},
      {"UTC0", winter, "2026-12-15T05:39:02.25Z"},
      {"GMT0BST,M3.5.0/1,M10.5.0", winter, "2026-12-15T05:39:02.25Z"},
      {"GMT0BST,M3.5.0/1,M10.5.0", summer, "2026-07-01T13:00:00+01:00"},
  };
  for (const Case& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(FormatRFC3339Local(c.tp), c.want) << c.tz;
  }
}

TEST_F(LocalTimeTest, FormatRFC3339LocalCrossesTheDateLine) {
  // This zone is ten hours behind UTC, so 03:00 on 1 January becomes 17:00 the day before, and the
  // day, month and year must all roll back together.
  SetZone("<-10>10");
  EXPECT_EQ(FormatRFC3339Local(At(2027y / January / 1, 3h)), "2026-12-31T17:00:00-10:00");
}

TEST(ParseRFC3339Test, AcceptsZuluOffsetsAndFractions) {
  const sys_days day = 2026y / December / 15;
  struct Case {
    const char* in;
    system_clock::time_point want;
  };
  // The offset is subtracted to reach UTC: 01:09:02 on the 16th less 19:30 is 05:39:02 on the
  // 15th, and a negative offset adds. The tenth fraction digit is dropped without an error.
  const Case cases[] = {
      {"2026-12-15T05:39:02Z", At(day, 5h + 39min + 2s)},
      {"2026-12-15T05:39:02.5Z", At(day, 5h + 39min + 2s + 500ms)},
      {"2026-12-15T06:39:02.5+01:00", At(day, 5h + 39min + 2s + 500ms)},
      {"2026-12-15T00:39:02-05:00", At(day, 5h + 39min + 2s)},
      {"2026-12-15T05:39:02.123456789Z", At(day, 5h + 39min + 2s + 123456789ns)},
      {"2026-12-15T05:39:02.1234567891Z", At(day, 5h + 39min + 2s + 123456789ns)},
      {"2026-12-16T01:09:02+19:30", At(day, 5h + 39min + 2s)},
      {"2024-02-29T00:00:00Z", At(2024y / February / 29, 0ns)},
      {"1969-12-31T23:59:59.999999999Z", system_clock::time_point{} - 1ns},
  };
  for (const Case& c : cases) {
    const auto got = ParseRFC3339(c.in);
    // ASSERT leaves the test here on failure, so the dereference below never meets a result that
    // holds an error.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseRFC3339Test, RoundTripsTheFormatter) {
  // 120ms prints as ".12", so the parser has to scale a fraction by its number of digits; reading
  // it as a bare count would give 12ns.
  const auto tp = At(2026y / December / 15, 5h + 39min + 2s + 120ms);
  const auto back = ParseRFC3339(FormatRFC3339UTC(tp));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, tp);
}

TEST(ParseRFC3339Test, RejectsOtherShapesAndOutOfRangeFields) {
  // The first rows break the shape (separator, letter case, missing digits or zone, trailing
  // text); from month 13 on, the shape is right and one field is out of range. 29 February fails
  // here because 2026 is not a leap year, while the 2024 date is accepted above.
  const char* bad[] = {
      "",
      "2026-12-15",
      "2026-12-15 05:39:02Z",
      "2026-12-15t05:39:02Z",
      "2026-12-15T05:39:02",
      "2026-12-15T05:39:02z",
      "2026-12-15T05:39:02.Z",
      "2026-12-15T05:39:02+0100",
      "2026-12-15T05:39:02+01",
      "2026-12-15T05:39:02Zjunk",
      "2026-12-15T5:39:02Z",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-02-29T00:00:00Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T00:60:00Z",
      "2026-12-15T00:00:60Z",
      "2026-12-15T00:00:00+24:00",
      "2026-12-15T00:00:00+01:60",
  };
  for (const char* in : bad) {
    EXPECT_FALSE(ParseRFC3339(in).has_value()) << in;
  }
  const auto err = ParseRFC3339("2026-13-01T00:00:00Z");
  EXPECT_EQ(err.error().message(), "parsing time \"2026-13-01T00:00:00Z\": month out of range");
}

TEST(TrimSpaceTest, TrimsAsciiWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The no-break space is the two bytes C2 A0, neither of them ASCII white space, so it stays, as
  // do a leading NUL and the spaces inside the text.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"x", "x"},
      {" \t\n a b \r\v\f", "a b"},
      {"\u00a0x\u00a0", "\u00a0x\u00a0"},
      {std::string("\0x", 2), std::string("\0x", 2)},
      {"\bx\x0e", "\bx\x0e"},  // the bytes either side of \t..\r
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
  }
}

TEST(EqualFoldAsciiTest, FoldsAsciiLettersOnly) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool want;
  };
  // '@' and '`', '[' and '{', and the bytes C3 and E3 all differ by 32, just as the two cases of a
  // letter do. They guard against folding by flipping that bit without first checking that the
  // byte is a letter.
  const Case cases[] = {
      {"both empty", "", "", true},
      {"same text", "DeckId", "DeckId", true},
      {"letters in either case", "DeckId", "dECKiD", true},
      {"range ends", "AZaz", "azAZ", true},
      {"digits and marks kept", "Id_1", "iD_1", true},
      {"different letter", "DeckId", "DeckIe", false},
      {"prefix only", "Deck", "DeckId", false},
      {"neighbours of the upper range are not letters", "@[", "`{", false},
      {"non-ASCII bytes compared exactly", "\xc3\x89", "\xc3\xa9", false},
      {"a byte 32 above another is no fold", "\xc3", "\xe3", false},
      {"NUL is a byte like any other", std::string("a\0", 2), std::string("A\0", 2), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.want) << c.name;
    // The two arguments are folded by separate statements, so swapping them runs each row through
    // the other one.
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.want) << c.name << " (swapped)";
  }
}

TEST(DecodeUtf8Test, StrictAtEveryBoundary) {
  struct Case {
    const char* name;
    std::string s;
    size_t at;
    char32_t cp;   // when valid
    size_t width;  // 0: invalid
  };
  // Rows sit on both sides of the second-byte limits: E0 9F BF would encode U+07FF, which fits in
  // two bytes, and F4 90 80 80 would be 0x110000. For a valid case, C3 A9 gives (0x03 << 6) | 0x29
  // = 0xE9. In the last row only 4 - 2 = 2 bytes remain after the offset where three are needed.
  const Case cases[] = {
      {"ASCII", "A", 0, 0x41, 1},
      {"NUL", std::string("\0", 1), 0, 0, 1},
      {"smallest two-byte", "\xc2\x80", 0, 0x80, 2},
      {"two-byte at an offset", "a\xc3\xa9", 1, 0xE9, 2},
      {"overlong two-byte", "\xc1\xbf", 0, 0, 0},
      {"smallest three-byte", "\xe0\xa0\x80", 0, 0x800, 3},
      {"overlong three-byte", "\xe0\x9f\xbf", 0, 0, 0},
      {"last before the surrogates", "\xed\x9f\xbf", 0, 0xD7FF, 3},
      {"a surrogate", "\xed\xa0\x80", 0, 0, 0},
      {"largest three-byte", "\xef\xbf\xbf", 0, 0xFFFF, 3},
      {"smallest four-byte", "\xf0\x90\x80\x80", 0, 0x10000, 4},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", 0, 0, 0},
      {"largest code point", "\xf4\x8f\xbf\xbf", 0, 0x10FFFF, 4},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 0, 0},
      {"lead byte beyond F4", "\xf5\x80\x80\x80", 0, 0, 0},
      {"stray continuation byte", "\x80", 0, 0, 0},
      {"bad continuation byte", "\xe2\x28\xa1", 0, 0, 0},
      {"bad last byte", "\xf0\x9f\x98\x41", 0, 0, 0},
      {"cut short by the end", "\xf0\x9f\x98", 0, 0, 0},
      {"cut short at an offset", "ab\xe2\x82", 2, 0, 0},
  };
  for (const Case& c : cases) {
    const Utf8Rune got = DecodeUtf8(c.s, c.at);
    EXPECT_EQ(got.width, c.width) << c.name;
    // Width alone tells success from failure, since a decoded NUL also has code point 0.
    if (c.width != 0) {
      EXPECT_EQ(got.code_point, c.cp) << c.name;
    }
  }
}

}  // namespace
}  // namespace qm::base
