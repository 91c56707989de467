/*
 * Sorts version strings by putting a missing "v" in front, parsing the result and looking for a
 * prerelease part, and gives each verdict its text.
 */
#include "services/daemon/internal/versionguard/versionguard.h"

#include <string>

#include "pkg/platform/semver.h"

namespace qm::versionguard {

std::string_view VerdictText(Verdict v) {
  switch (v) {
    case Verdict::kPrerelease:
      return "prerelease";
    case Verdict::kOfferable:
      return "offerable";
    default:
      return "unparseable";
  }
}

std::string NormalizeSemver(std::string_view version) {
  if (version.starts_with('v')) return std::string(version);
  return "v" + std::string(version);
}

Verdict Classify(std::string_view version) {
  // Checked first, since an empty string would otherwise be parsed as "v".
  if (version.empty()) return Verdict::kUnparseable;
  const auto v = platform::ParseSemVer(NormalizeSemver(version));
  if (!v) return Verdict::kUnparseable;
  return v->IsPrerelease() ? Verdict::kPrerelease : Verdict::kOfferable;
}

}  // namespace qm::versionguard
