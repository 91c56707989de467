// Tests only: the forms in which writers put a text down (percent-encoded,
// JSON-escaped), for the scrubber's tests.
#pragma once

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::sentryhook::forms {

// The code points of UTF-8 text (all valid here).
inline std::vector<uint32_t> CodePoints(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t cp = n == 1 ? b : b & (0x3F >> (n - 1));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

inline std::string Hex4(uint32_t u, bool upper) {
  return upper ? fmt::format("\\u{:04X}", u) : fmt::format("\\u{:04x}", u);
}

// JSON: quote, backslash and slash escaped; ascii: characters beyond ASCII
// and < > & as \u escapes too.
inline std::string Json(std::string_view s, bool ascii = false, bool upper = false) {
  std::string out;
  for (const uint32_t cp : CodePoints(s)) {
    if (cp == '"' || cp == '\\' || cp == '/') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (ascii && (cp >= 0x80 || cp == '<' || cp == '>' || cp == '&')) {
      if (cp >= 0x10000) {
        out += Hex4(0xD800 + ((cp - 0x10000) >> 10), upper);
        out += Hex4(0xDC00 + ((cp - 0x10000) & 0x3FF), upper);
      } else {
        out += Hex4(cp, upper);
      }
    } else {
      // Back to UTF-8: the text's own bytes.
      std::string one;
      if (cp < 0x80) {
        one = static_cast<char>(cp);
      } else if (cp < 0x800) {
        one = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
      } else if (cp < 0x10000) {
        one = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
               static_cast<char>(0x80 | (cp & 0x3F))};
      } else {
        one = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
               static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
      }
      out += one;
    }
  }
  return out;
}

// Percent-encoding of every byte not in keep; space_plus: a blank as "+".
inline std::string Percent(std::string_view s, bool upper, std::string_view keep,
                           bool space_plus = false) {
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (space_plus && c == ' ') {
      out += '+';
    } else if (b < 0x80 && (std::isalnum(b) || keep.find(c) != std::string_view::npos)) {
      out += c;
    } else {
      out += upper ? fmt::format("%{:02X}", b) : fmt::format("%{:02x}", b);
    }
  }
  return out;
}

// Every character as a "\u" escape (a pair beyond the first plane).
inline std::string AllUnicode(std::string_view s, bool upper = false) {
  std::string out;
  for (const uint32_t cp : CodePoints(s)) {
    if (cp >= 0x10000) {
      out += Hex4(0xD800 + ((cp - 0x10000) >> 10), upper);
      out += Hex4(0xDC00 + ((cp - 0x10000) & 0x3FF), upper);
    } else {
      out += Hex4(cp, upper);
    }
  }
  return out;
}

// A query component's encoding, as query writers use it.
inline std::string Query(std::string_view s, bool upper = true) {
  return Percent(s, upper, "-_.!~*'()");
}

struct Form {
  const char* name;
  std::function<std::string(std::string_view)> write;
};

// Each form maps character by character: f(a + b) == f(a) + f(b).
inline const std::vector<Form>& All() {
  static const std::vector<Form> all = {
      {"as it is", [](std::string_view s) { return std::string(s); }},
      {"JSON-escaped", [](std::string_view s) { return Json(s); }},
      {"JSON-escaped twice", [](std::string_view s) { return Json(Json(s)); }},
      {"JSON, ASCII only", [](std::string_view s) { return Json(s, true); }},
      {"JSON, ASCII only, upper-case hex", [](std::string_view s) { return Json(s, true, true); }},
      {"percent-encoded but letters and digits",
       [](std::string_view s) { return Percent(s, true, ""); }},
      {"percent-encoded but letters and digits, lower-case hex",
       [](std::string_view s) { return Percent(s, false, ""); }},
      {"a query component", [](std::string_view s) { return Percent(s, true, "-_.!~*'()"); }},
      {"a query component, lower-case hex",
       [](std::string_view s) { return Percent(s, false, "-_.!~*'()"); }},
      {"a URL path", [](std::string_view s) { return Percent(s, true, "-_.~/"); }},
      {"a form", [](std::string_view s) { return Percent(s, true, "-_.*", true); }},
      {"every character a \\u escape", [](std::string_view s) { return AllUnicode(s); }},
      // Texts written again by a second or third writer.
      {"a query component, encoded twice", [](std::string_view s) { return Query(Query(s)); }},
      {"a query component, encoded three times",
       [](std::string_view s) { return Query(Query(Query(s))); }},
      {"percent-encoded but letters and digits, twice, lower-case hex",
       [](std::string_view s) { return Percent(Percent(s, false, ""), false, ""); }},
      {"a form, then a query component",
       [](std::string_view s) { return Query(Percent(s, true, "-_.*", true)); }},
      {"JSON-escaped, then a query component", [](std::string_view s) { return Query(Json(s)); }},
      {"JSON, ASCII only, escaped again", [](std::string_view s) { return Json(Json(s, true)); }},
      {"\\u escapes, escaped again", [](std::string_view s) { return Json(AllUnicode(s)); }},
      {"\\u escapes, escaped three times, upper-case hex",
       [](std::string_view s) { return Json(Json(Json(AllUnicode(s, true)))); }},
      {"\\u escapes, then a query component",
       [](std::string_view s) { return Query(AllUnicode(s)); }},
      {"\\u escapes, escaped again, then a query component twice",
       [](std::string_view s) { return Query(Query(Json(AllUnicode(s)))); }},
  };
  return all;
}

}  // namespace qm::sentryhook::forms
