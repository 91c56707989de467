/*
 * Splits the build setting QM_ALLOWED_ORIGINS at its blanks once, on first use, and checks origins
 * against that list; the wider check also lets the development prefixes through.
 */
#include "services/daemon/internal/localapi/origins.h"

#include <algorithm>

namespace qm::localapi {

namespace {

constexpr std::string_view kDevelopmentPrefixes[] = {
    "http://localhost:", "https://localhost:", "http://127.0.0.1:"};

}  // namespace

const std::vector<std::string>& AllowedOrigins() {
  static const std::vector<std::string> origins = [] {
    std::vector<std::string> out;
    std::string_view text = QM_ALLOWED_ORIGINS;
    while (!text.empty()) {
      // A blank at position 0 is an empty piece and is skipped, so "a  b" gives "a" and "b";
      // without a blank, npos makes substr take the rest.
      const size_t blank = text.find(' ');
      if (blank != 0) out.emplace_back(text.substr(0, blank));
      if (blank == std::string_view::npos) break;
      text.remove_prefix(blank + 1);
    }
    return out;
  }();
  return origins;
}

bool IsExactAllowedOrigin(std::string_view origin) {
  const auto& origins = AllowedOrigins();
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

bool IsAllowedOrigin(std::string_view origin) {
  if (IsExactAllowedOrigin(origin)) return true;
  return std::any_of(std::begin(kDevelopmentPrefixes), std::end(kDevelopmentPrefixes),
                     [&](std::string_view prefix) { return origin.starts_with(prefix); });
}

}  // namespace qm::localapi
