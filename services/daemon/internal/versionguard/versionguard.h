// Which versions may be offered to the player: only proper releases.
//
//   versionguard::Classify("1.2.3")        -> Verdict::kOfferable
//   versionguard::Classify("v1.2.3-rc.1")  -> Verdict::kPrerelease
//   versionguard::Classify("dev")          -> Verdict::kUnparseable
//
// The handshake, the update check and the update installation all ask this
// before they surface a version.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace qm::versionguard {

enum class Verdict : int {
  kUnparseable = 0,  // empty, or no semantic version even with a leading "v"
  kPrerelease = 1,   // a semantic version with a prerelease part
  kOfferable = 2,    // a semantic version without one
};

// "unparseable", "prerelease" or "offerable"; any other value reads "unparseable".
std::string_view VerdictText(Verdict v);

// Sorts version: a "v" is put in front unless it already begins with a
// lower-case "v", then it is read by the grammar of pkg/platform/semver.h
// (short forms v1 and v1.2 allowed; build metadata does not matter). Pure.
Verdict Classify(std::string_view version);

// version with a leading "v" added when it lacks one (also before "V").
std::string NormalizeSemver(std::string_view version);

}  // namespace qm::versionguard

template <>
struct fmt::formatter<qm::versionguard::Verdict> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(qm::versionguard::Verdict v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qm::versionguard::VerdictText(v), ctx);
  }
};
