// Semantic versions with a leading "v": parsing, validity, prerelease and
// precedence.
//
// The grammar is Semantic Versioning 2.0.0 behind a lower-case "v", plus the
// short forms "vMAJOR" and "vMAJOR.MINOR" (missing numbers count as 0):
//   v1, v1.2, v1.2.3, v1.2.3-rc.1, v1.2.3+build.5, v1.2.3-rc.1+build.5
// Numbers are decimal digits without a leading zero (a lone 0 is fine) and of
// any length. Only the full form may carry a prerelease ("-" and dot-separated
// identifiers) and build metadata ("+" and dot-separated identifiers);
// identifiers are [0-9A-Za-z-]+, and a numeric prerelease identifier has no
// leading zero. "1.2.3" (no "v"), "V1.2.3", "v1.2-rc.1", "v01.2.3" and
// "v1.2.3.4" are not versions.
//
//   if (auto v = platform::ParseSemVer("v1.2.3-rc.1")) ... v->IsPrerelease() ...
//   platform::CompareSemVer("v1.2", "v1.2.0") == 0
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

struct SemVer {
  // Decimal digits as written; "0" for a number the short form left out.
  std::string major, minor, patch;
  std::vector<std::string> prerelease;  // identifiers after "-", in order
  std::string build;                    // text after "+", without it

  bool IsPrerelease() const { return !prerelease.empty(); }
};

// The version v names, or nullopt when v is not a version by the grammar above.
std::optional<SemVer> ParseSemVer(std::string_view v);

// Whether v is a version by the grammar above.
inline bool IsValidSemVer(std::string_view v) { return ParseSemVer(v).has_value(); }

// Precedence: -1 when a < b, 0 when equal, +1 when a > b. Numbers compare by
// value, a prerelease ranks below its release, prerelease identifiers compare
// left to right (numeric ones by value and below alphanumeric ones, which
// compare byte by byte; a shorter list that is a prefix ranks lower), build
// metadata is ignored. An invalid version ranks below every valid one and
// equal to any other invalid one.
int CompareSemVer(std::string_view a, std::string_view b);

}  // namespace qm::platform
