/*
 * Encodes key and value fields into form text and decodes such text back. EncodeForm sorts by the
 * raw keys and escapes each part through FormEscape; ParseForm splits on the separators first and
 * runs Unescape on the pieces afterwards, so an escaped "&" or "=" stays inside its key or value.
 */
#include "pkg/platform/form.h"

#include <algorithm>

namespace qm::platform {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool KeptInForm(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one key or value; nullopt on a malformed escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must be present: "%4" has size 2, and 0 + 2 >= 2 rejects it, while "%41"
      // passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2B" gives 2 * 16 + 11 = 43, a literal plus that is not turned into a space.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string FormEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, so that byte 0xE9 shifts to 14 and gives "%E9"; a negative char would index kHex
    // out of range.
    auto c = static_cast<unsigned char>(ch);
    if (KeptInForm(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string EncodeForm(std::vector<FormField> fields) {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const FormField& a, const FormField& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : fields) {
    // Each field writes at least "=", so out is empty only before the first one.
    if (!out.empty()) out.push_back('&');
    out += FormEscape(key);
    out.push_back('=');
    out += FormEscape(value);
  }
  return out;
}

std::vector<FormField> ParseForm(std::string_view text) {
  std::vector<FormField> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto key = Unescape(part.substr(0, eq));
    // Without the npos test, npos + 1 would wrap to 0 and a bare key would become its own value.
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::optional<std::string> FirstFormValue(const std::vector<FormField>& fields,
                                          std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace qm::platform
