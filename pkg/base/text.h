// Text helpers: quoting, durations, RFC 3339 times, white-space trimming,
// ASCII case folding, UTF-8 decoding.
//
// The formats are the ones the daemon's logs, files and answers use
// everywhere, so one implementation keeps them identical.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace qm::base {

// Returns s in double quotes with backslash escapes, safe to embed in a log
// line or an error message:
//   - \" and \\ for the quote and the backslash;
//   - \a \b \f \n \r \t \v for those control characters;
//   - other control characters (U+0000..U+001F, U+007F) as \xNN;
//   - a byte that is not part of valid UTF-8 as \xNN (lower-case hex);
//   - non-printable code points as \uNNNN or \UNNNNNNNN: C1 controls,
//     format characters (such as U+200B, U+202E, U+FEFF), white space other
//     than U+0020, line and paragraph separators, private-use code points and
//     non-characters;
//   - every other code point, including U+0020, is kept as its UTF-8 bytes.
// Unassigned code points are kept (no Unicode tables here).
std::string Quote(std::string_view s);

// s cut to at most max_bytes without splitting a UTF-8 sequence: a cut that
// falls inside a character moves back to that character's first byte.
std::string CutUTF8(std::string_view s, size_t max_bytes);

// How many bytes of outside text a log line carries.
inline constexpr size_t kLogTextBytes = 256;
// Text from outside (the cloud, the sign-in service, a callback, a file, the
// game log) as a log line, a printed error or an error bound for one may
// carry it: every character Quote would escape, other than the double quote
// and the backslash, written as Quote writes it (so no text can start a
// forged line or reach a terminal as a control sequence), and that kept to
// at most max_bytes of whole characters and whole escapes, marked
// "…[cut: <n> bytes]" when cut, n the whole text's length. A hostile value
// cannot make every line that quotes it huge. The one cut for all of them.
std::string CutForLog(std::string_view s, size_t max_bytes = kLogTextBytes);
// The same cut where a line quotes the text: Quote's form, the marker inside
// the quotes ("abc…[cut: 9000 bytes]"), never escaped twice.
std::string QuoteForLog(std::string_view s, size_t max_bytes = kLogTextBytes);

// Whether s is valid UTF-8 holding no character that Quote would escape
// other than the double quote and the backslash (no control character, no
// invalid byte, no format or line-separator character).
bool IsPrintableText(std::string_view s);

// Formats d as the cloud API and our logs write durations: "0s", "1ns", "1.5µs", "500ms", "1.5s",
// "1m0s", "15m1s", "2h0m0s", "-1s". Below one second the largest of ns, µs
// (U+00B5) and ms that keeps the integer part non-zero is used; from one
// second up it is h, m and s with up to nine fractional digits of the
// second, trailing zeros dropped.
std::string FormatDuration(std::chrono::nanoseconds d);

// "2026-12-15T05:39:02.5Z": the time in UTC with up to nine fractional
// digits, trailing zeros dropped; a whole second has no decimal point.
std::string FormatRFC3339UTC(std::chrono::system_clock::time_point tp);

// As FormatRFC3339UTC but in the machine's local time zone (TZ), ending in
// the numeric offset "+01:00" / "-05:00", or "Z" when the offset is zero.
std::string FormatRFC3339Local(std::chrono::system_clock::time_point tp);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". Fractions longer
// than nine digits are truncated to nanoseconds. Fails with
// "parsing time <quoted s>: <reason>" on any other shape or an out-of-range
// field (month 13, 31 April, hour 24, second 60, offset hour 24...).
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

// s without leading and trailing ASCII white space (space, \t, \n, \v, \f,
// \r). The result views s's storage.
std::string_view TrimSpace(std::string_view s);

// The ASCII white space TrimSpace removes.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// Whether c is in kAsciiSpace: ' ' or '\t' through '\r'. Compares instead of
// searching the set, as it runs once per byte.
constexpr bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// s with its ASCII letters in lower case; every other byte as it stands.
inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether s is the literal lit: the lengths first, then a comparison of a
// length the compiler knows, which it inlines (string_view's == calls
// memcmp). For names compared against every member of a game state.
template <size_t N>
inline bool EqualsLiteral(std::string_view s, const char (&lit)[N]) {
  return s.size() == N - 1 && std::memcmp(s.data(), lit, N - 1) == 0;
}

// Whether a and b are equal once ASCII letters are folded to one case; every
// other byte must match exactly ("DeckId" equals "deckid", "\xc3\xa9" only
// itself).
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One UTF-8 sequence: its code point and its length in bytes.
struct Utf8Rune {
  char32_t code_point = 0;
  size_t width = 0;  // 0: the bytes are not valid UTF-8
};

// Decodes the sequence that starts at s[i] (i < s.size()), strictly: an
// ASCII byte has width 1; overlong forms, surrogates, values above U+10FFFF,
// a stray continuation byte and a sequence cut short by the end of s have
// width 0. The one UTF-8 decoder of the program (quoting, our JSON writers).
inline Utf8Rune DecodeUtf8(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  // The second byte's range excludes the overlong forms, the surrogates and
  // what lies above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  if (s.size() - i < n || byte(1) < lo || byte(1) > hi) return {};
  char32_t cp = ((b0 & (0x7F >> n)) << 6) | (byte(1) & 0x3F);
  for (size_t k = 2; k < n; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return {};
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  return {cp, n};
}

}  // namespace qm::base
