/*
 * Escapes and cuts text, formats durations and times, and parses RFC 3339 times. Quote and the two
 * log functions share one escaper, which handles one character per call and returns how many input
 * bytes it took, so their loops advance by that amount. UTC and local times go through one
 * formatter that takes the offset in seconds. To the escaper an invalid UTF-8 byte is no error but
 * is written as a hex escape.
 */
#include "pkg/base/text.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace qm::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Both ends are included, so a single code point has lo equal to hi.
struct Range {
  char32_t lo, hi;
};
// Non-printable code points above U+007F (sorted): C1 controls, Zs other
// than U+0020, Zl, Zp, Cf, Co and the non-characters.
constexpr Range kNonPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// Tells whether a character may stand unescaped. ASCII is tested directly, the rest by binary
// search, which needs kNonPrintable to stay sorted and free of overlaps.
bool IsPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE, U+xxFFFF
  // Finds the first range that starts beyond cp, so the one before it is the only one that can
  // hold cp. For U+00E9 that is the range at U+00AD; 0xE9 lies past its end, so the character is
  // printable.
  auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), cp,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  if (it == std::begin(kNonPrintable)) return true;
  --it;
  return cp > it->hi;
}

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void AppendCodePointEscape(std::string& out, char32_t cp) {
  const int digits = cp < 0x10000 ? 4 : 8;
  out += digits == 4 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// Pads with zeros to at least width digits. The sign is not counted in width: -5 with width 4
// gives -0005.
void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  // Negated as unsigned, which is also defined for the smallest int64_t, where -v would overflow.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  if (v < 0) out += '-';
  for (int k = n; k < width; ++k) out += '0';
  while (n > 0) out += buf[--n];
}

// Appends the character at s[i] as Quote writes it, the double quote and
// the backslash escaped only when quoting; returns how many bytes of s it
// took (an invalid byte is one).
size_t AppendEscapedRune(std::string& out, std::string_view s, size_t i, bool quoting) {
  const Utf8Rune d = DecodeUtf8(s, i);
  if (d.width == 0) {
    AppendHexByte(out, static_cast<unsigned char>(s[i]));
    return 1;
  }
  const char32_t cp = d.code_point;
  // Must come before the IsPrint test: both characters are printable and would be copied there
  // without their backslash.
  if (cp == '"' || cp == '\\') {
    if (quoting) out += '\\';
    out += static_cast<char>(cp);
    return 1;
  }
  if (IsPrint(cp)) {
    out.append(s.substr(i, d.width));
    return d.width;
  }
  switch (cp) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (cp < 0x20 || cp == 0x7F) {
        AppendHexByte(out, static_cast<unsigned char>(cp));
      } else {
        AppendCodePointEscape(out, cp);
      }
  }
  return d.width;
}

// Civil date and time of tp shifted by offset_seconds, with the offset
// written as Z or +hh:mm.
std::string FormatRFC3339(std::chrono::system_clock::time_point tp, int64_t offset_seconds) {
  using namespace std::chrono;
  // Shifting the instant by the offset lets the code below read off local wall-clock fields with
  // plain UTC arithmetic.
  const auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()) + seconds(offset_seconds);
  // Rounds down rather than toward zero, so times before 1970 keep a non-negative time of day: one
  // second before the epoch is 23:59:59 on the previous day.
  const auto day = floor<days>(sys_time<nanoseconds>(ns));
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> hms(sys_time<nanoseconds>(ns) - day);

  std::string out;
  out.reserve(36);
  AppendDigits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  AppendDigits(out, hms.hours().count(), 2);
  out += ':';
  AppendDigits(out, hms.minutes().count(), 2);
  out += ':';
  AppendDigits(out, hms.seconds().count(), 2);
  int64_t frac = hms.subseconds().count();
  if (frac != 0) {
    // Filled from the right so that leading zeros stay, then stripped of trailing ones: 50'000'000
    // ns becomes 050000000 and is written as .05. As frac is not zero, the stripping stops at a
    // digit.
    char digits[9];
    for (int k = 8; k >= 0; --k) {
      digits[k] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int len = 9;
    while (digits[len - 1] == '0') --len;
    out += '.';
    out.append(digits, len);
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    const int64_t minutes = offset_seconds / 60;  // toward zero
    out += minutes < 0 ? '-' : '+';
    // The sign is already written, so the division and remainder work on the magnitude: -12600
    // seconds is -210 minutes and gives -03:30.
    const int64_t abs_minutes = minutes < 0 ? -minutes : minutes;
    AppendDigits(out, abs_minutes / 60, 2);
    out += ':';
    AppendDigits(out, abs_minutes % 60, 2);
  }
  return out;
}

// Reads exactly n decimal digits at s[pos].
bool ReadFixed(std::string_view s, size_t pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  // A failed read may leave value partly built, so it is meaningful only when the function returns
  // true.
  value = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = s[pos + k];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  // Exact when nothing needs escaping; the string grows otherwise.
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) i += AppendEscapedRune(out, s, i, true);
  out += '"';
  return out;
}

// Starts at the largest unit needed and keeps zero parts below it: 90 minutes gives 1h30m0s. Under
// one second a single smaller unit is used with a fraction, so 1'500'000 ns gives 1.5ms.
std::string FormatDuration(std::chrono::nanoseconds d) {
  // Written right to left into buf: the units come from the smallest up.
  std::array<char, 32> buf;
  // w is the index of the first byte written, so the text is always buf from w to the end. The
  // longest result, for the smallest int64_t, takes 25 of the 32 bytes.
  size_t w = buf.size();
  const int64_t count = d.count();
  uint64_t u = static_cast<uint64_t>(count);
  const bool neg = count < 0;
  if (neg) u = 0 - u;

  // Writes the lowest prec digits of v as a fraction and returns what is left of v. Digits come
  // from the right, and print turns on at the first nonzero one, which drops trailing zeros; if
  // all are zero, the point is left out too.
  auto frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int k = 0; k < prec; ++k) {
      const uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&](uint64_t v) {
    // The loop below writes nothing for zero, yet 1h0m0s needs its zeros.
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  if (u < 1'000'000'000) {
    buf[--w] = 's';
    int prec;
    if (u == 0) {
      return "0s";
    } else if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first, because buf is filled backwards.
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    integer(frac(u, prec));
  } else {
    buf[--w] = 's';
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

std::string FormatRFC3339UTC(std::chrono::system_clock::time_point tp) {
  return FormatRFC3339(tp, 0);
}

std::string FormatRFC3339Local(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  // Floored first, so that a time before 1970 with a fraction falls in the second that contains
  // it.
  const time_t secs = system_clock::to_time_t(floor<seconds>(tp));
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return FormatRFC3339(tp, 0);
  // tm_gmtoff is the offset in force at that instant, so daylight saving time is taken into
  // account.
  return FormatRFC3339(tp, local.tm_gmtoff);
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto fail = [&](std::string_view reason) {
    return Fail(Errorf("parsing time {}: {}", Quote(s), reason));
  };
  int y, mo, d, h, mi, sec;
  // The shortest valid text has 20 bytes, 19 for date and time plus Z. Testing the size before
  // indexing makes the fixed positions, and s[19] further down, valid to read.
  if (!ReadFixed(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !ReadFixed(s, 5, 2, mo) ||
      s[7] != '-' || !ReadFixed(s, 8, 2, d) || s[10] != 'T' || !ReadFixed(s, 11, 2, h) ||
      s[13] != ':' || !ReadFixed(s, 14, 2, mi) || s[16] != ':' || !ReadFixed(s, 17, 2, sec)) {
    return fail("not RFC 3339");
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.month().ok()) return fail("month out of range");
  // Also knows the length of each month, so 29 February passes only in a leap year.
  if (!ymd.ok()) return fail("day out of range");
  if (h > 23) return fail("hour out of range");
  if (mi > 59) return fail("minute out of range");
  if (sec > 59) return fail("second out of range");

  size_t pos = 19;
  int64_t frac_ns = 0;
  if (s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // The first digit is worth 100'000'000 ns, so .25 adds 200'000'000 and 50'000'000. After nine
    // digits scale is 0, and further digits are accepted but add nothing.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail("no digits after the decimal point");
  }

  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The order matters: the length is checked before s[pos + 3] is read, since the text may end
    // inside the offset.
    if (!ReadFixed(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ReadFixed(s, pos + 4, 2, om)) {
      return fail("bad time zone offset");
    }
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offset = (oh * 60 + om) * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return fail("missing time zone");
  }
  if (pos != s.size()) return fail("extra text after the time");

  const auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(frac_ns);
  // The fields are local time, so the offset is taken away to get UTC: 12:00 at +02:00 is 10:00Z.
  return time_point_cast<system_clock::duration>(local - seconds(offset));
}

std::string_view TrimSpace(std::string_view s) {
  size_t first = 0;
  size_t end = s.size();
  while (first < end && IsAsciiSpace(s[first])) ++first;
  while (end > first && IsAsciiSpace(s[end - 1])) --end;
  return s.substr(first, end - first);
}

std::string CutUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // s[cut] is the first byte to be dropped, and it exists because s is longer than max_bytes. With
  // the bytes 61 C3 A9 and a limit of 2, s[2] is a continuation byte, so cut moves back to 1 and
  // only the first letter is kept.
  size_t cut = max_bytes;
  // Back off continuation bytes (10xxxxxx) to the start of the cut sequence.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

// Empty text counts as printable. Tabs and newlines do not, nor does any invalid byte.
bool IsPrintableText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Utf8Rune d = DecodeUtf8(s, i);
    if (d.width == 0 || !IsPrint(d.code_point)) return false;
    i += d.width;
  }
  return true;
}

namespace {

// s escaped as Quote escapes it (the quote and the backslash only when
// quoting), as many whole characters and whole escapes as fit in max_bytes,
// then the cut marker when not all did.
std::string EscapeWithin(std::string_view s, size_t max_bytes, bool quoting) {
  std::string out;
  // Holds one escaped character at a time, so that an escape is added whole or not at all.
  std::string unit;
  size_t i = 0;
  while (i < s.size()) {
    unit.clear();
    const size_t width = AppendEscapedRune(unit, s, i, quoting);
    // The limit applies to the escaped output, not to the input: with a limit of 4, abc and a
    // newline stop after abc, as the two-byte escape would make 5.
    if (out.size() + unit.size() > max_bytes) break;
    out += unit;
    i += width;
  }
  // The marker comes on top of max_bytes and gives the size of the whole input, not of the part
  // left out.
  if (i < s.size()) fmt::format_to(std::back_inserter(out), "\u2026[cut: {} bytes]", s.size());
  return out;
}

}  // namespace

std::string CutForLog(std::string_view s, size_t max_bytes) {
  return EscapeWithin(s, max_bytes, false);
}

std::string QuoteForLog(std::string_view s, size_t max_bytes) {
  // The two quotes are not counted in max_bytes either, and a cut marker ends up inside them.
  return '"' + EscapeWithin(s, max_bytes, true) + '"';
}

}  // namespace qm::base
