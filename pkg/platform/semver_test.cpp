#include "pkg/platform/semver.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

TEST(SemVer, Grammar) {
  struct Row {
    const char* version;
    bool valid;
    bool prerelease;
  };
  const Row rows[] = {
      {"v1.2.3", true, false},
      {"v0.0.0", true, false},
      {"v10.20.30", true, false},
      {"v1", true, false},
      {"v1.2", true, false},
      {"v1.2.3-rc.1", true, true},
      {"v1.2.3-0", true, true},
      {"v1.2.3-0a", true, true},  // alphanumeric: a leading zero is fine
      {"v1.2.3-alpha-beta.x-y", true, true},
      {"v1.2.3+build.5", true, false},
      {"v1.2.3+001", true, false},  // build identifiers may lead with zero
      {"v1.2.3-rc.1+build.5", true, true},
      {"v99999999999999999999.0.0", true, false},  // numbers of any length
      {"", false, false},
      {"v", false, false},
      {"1.2.3", false, false},  // no "v"
      {"V1.2.3", false, false},
      {"v01.2.3", false, false},
      {"v1.02.3", false, false},
      {"v1.2.03", false, false},
      {"v1.2.3.4", false, false},
      {"v1.2-rc.1", false, false},  // short forms take no prerelease
      {"v1+build", false, false},
      {"v1.2.3-", false, false},
      {"v1.2.3-rc..1", false, false},
      {"v1.2.3-01", false, false},  // numeric prerelease with a leading zero
      {"v1.2.3+", false, false},
      {"v1.2.3+a..b", false, false},
      {"v1.2.3-rc_1", false, false},
      {"v1.2.", false, false},
      {"v1..3", false, false},
      {"v-1.2.3", false, false},
      {"v1.2.3 ", false, false},
      {"vdev", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.version);
    auto v = ParseSemVer(r.version);
    EXPECT_EQ(v.has_value(), r.valid);
    if (v) {
      EXPECT_EQ(v->IsPrerelease(), r.prerelease);
    }
  }
}

TEST(SemVer, Precedence) {
  struct Row {
    const char* a;
    const char* b;
    int want;
  };
  const Row rows[] = {
      {"v1.2.3", "v1.2.3", 0},
      {"v1.2.3", "v1.2.4", -1},
      {"v1.10.0", "v1.9.0", 1},  // by value, not by text
      {"v2", "v1.99.99", 1},
      {"v1", "v1.0.0", 0},  // missing numbers count as 0
      {"v1.2", "v1.2.0", 0},
      {"v1.2.3+a", "v1.2.3+b", 0},  // build metadata does not count
      {"v1.0.0-alpha", "v1.0.0", -1},
      // The chain Semantic Versioning 2.0.0 gives, each below the next.
      {"v1.0.0-alpha", "v1.0.0-alpha.1", -1},
      {"v1.0.0-alpha.1", "v1.0.0-alpha.beta", -1},
      {"v1.0.0-alpha.beta", "v1.0.0-beta", -1},
      {"v1.0.0-beta", "v1.0.0-beta.2", -1},
      {"v1.0.0-beta.2", "v1.0.0-beta.11", -1},
      {"v1.0.0-beta.11", "v1.0.0-rc.1", -1},
      {"v1.0.0-rc.1", "v1.0.0", -1},
      {"v1.0.0-1", "v1.0.0-a", -1},  // numeric below alphanumeric
      {"v1.0.0-B", "v1.0.0-a", -1},  // byte order
      {"v100000000000000000000.0.0", "v99999999999999999999.0.0", 1},
      {"bogus", "v0.0.0", -1},  // invalid ranks below every valid version
      {"v0.0.0", "", 1},
      {"bogus", "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
    EXPECT_EQ(CompareSemVer(r.a, r.b), r.want);
    EXPECT_EQ(CompareSemVer(r.b, r.a), -r.want);
  }
}

}  // namespace
}  // namespace qm::platform
