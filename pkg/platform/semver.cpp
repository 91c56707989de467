/*
 * Parses version strings into SemVer and orders two of them, keeping numbers as digit strings
 * throughout so their length has no limit. ParseSemVer eats its view from the front: TakeNumber
 * removes each number, then SplitIdents checks the identifiers after "-" and "+". CompareSemVer
 * parses both sides first, because CompareNumbers gives the right order only for digits without
 * leading zeros, which parsing guarantees.
 */
#include "pkg/platform/semver.h"

#include <algorithm>

namespace qm::platform {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool AllDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }

// Reads a number without a leading zero from the front of s.
std::optional<std::string> TakeNumber(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  // A lone "0" passes and "01" fails; on failure s is left as it was.
  if (n == 0 || (n > 1 && s[0] == '0')) return std::nullopt;
  std::string out(s.substr(0, n));
  s.remove_prefix(n);
  return out;
}

// Splits dot-separated identifiers; nullopt when one is empty or holds a
// character outside [0-9A-Za-z-], or (numeric_rule) is numeric with a leading zero.
std::optional<std::vector<std::string>> SplitIdents(std::string_view s, bool numeric_rule) {
  std::vector<std::string> out;
  while (true) {
    const size_t dot = s.find('.');
    // Without a dot, substr takes the whole rest. A trailing dot, as in "rc.", leaves s empty for
    // the next round, which rejects it.
    const std::string_view id = s.substr(0, dot);
    if (id.empty() || !std::all_of(id.begin(), id.end(), IsIdentChar)) return std::nullopt;
    if (numeric_rule && id.size() > 1 && id[0] == '0' && AllDigits(id)) return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Compares decimal digit strings without leading zeros by value.
int CompareNumbers(std::string_view a, std::string_view b) {
  // With no leading zeros, more digits means a larger number, so "10" beats "9"; at equal length
  // byte order is numeric order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int ComparePrerelease(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A release ranks above any of its prereleases.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = AllDigits(a[i]), bn = AllDigits(b[i]);
    int c;
    if (an && bn) {
      c = CompareNumbers(a[i], b[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;
    } else {
      const int r = a[i].compare(b[i]);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::optional<SemVer> ParseSemVer(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  SemVer out;
  // Set up front because the loop returns early for the short forms.
  out.minor = out.patch = "0";
  std::string* numbers[] = {&out.major, &out.minor, &out.patch};
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (v.empty()) return out;  // the short forms v1 and v1.2
      if (v[0] != '.') return std::nullopt;
      v.remove_prefix(1);
    }
    auto n = TakeNumber(v);
    if (!n) return std::nullopt;
    *numbers[i] = std::move(*n);
  }
  if (v.empty()) return out;

  const size_t plus = v.find('+');
  std::string_view pre = v.substr(0, plus);
  if (!pre.empty()) {
    if (pre[0] != '-') return std::nullopt;
    auto ids = SplitIdents(pre.substr(1), /*numeric_rule=*/true);
    if (!ids) return std::nullopt;
    out.prerelease = std::move(*ids);
  }
  if (plus != std::string_view::npos) {
    const std::string_view build = v.substr(plus + 1);
    // The split only validates here; build is stored as one string.
    if (!SplitIdents(build, /*numeric_rule=*/false)) return std::nullopt;
    out.build = std::string(build);
  }
  return out;
}

int CompareSemVer(std::string_view a, std::string_view b) {
  const auto va = ParseSemVer(a), vb = ParseSemVer(b);
  if (!va || !vb) return va.has_value() == vb.has_value() ? 0 : (va ? 1 : -1);
  for (auto part : {&SemVer::major, &SemVer::minor, &SemVer::patch}) {
    if (int c = CompareNumbers((*va).*part, (*vb).*part); c != 0) return c;
  }
  return ComparePrerelease(va->prerelease, vb->prerelease);
}

}  // namespace qm::platform
