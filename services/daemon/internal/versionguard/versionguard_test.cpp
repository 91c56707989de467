/*
 * Checks the sorting of version strings and the text of each verdict, both called directly and
 * through the fmt formatter.
 */
#include "services/daemon/internal/versionguard/versionguard.h"

#include <gtest/gtest.h>

namespace qm::versionguard {
namespace {

TEST(Classify, Versions) {
  struct Row {
    const char* version;
    Verdict want;
  };
  // The short forms "v1" and "1.2" are accepted, but "v1.2-rc.1" shows that a short form takes no
  // prerelease part. "vv1.2.3" already begins with "v", so it is parsed as it stands and fails.
  const Row rows[] = {
      {"", Verdict::kUnparseable},
      {"1.2.3", Verdict::kOfferable},
      {"v1.2.3", Verdict::kOfferable},
      {"1.2.3-rc.1", Verdict::kPrerelease},
      {"v2.0.0-beta.1", Verdict::kPrerelease},
      {"1.2.3+build.5", Verdict::kOfferable},
      {"1.2.3-rc.1+build.5", Verdict::kPrerelease},
      {"v1", Verdict::kOfferable},
      {"1.2", Verdict::kOfferable},
      {"0.0.0", Verdict::kOfferable},
      {"v1.2-rc.1", Verdict::kUnparseable},
      {"01.2.3", Verdict::kUnparseable},
      {"V1.2.3", Verdict::kUnparseable},  // becomes "vV1.2.3"
      {"dev", Verdict::kUnparseable},
      {"1.2.3.4", Verdict::kUnparseable},
      {"vv1.2.3", Verdict::kUnparseable},
      {" 1.2.3", Verdict::kUnparseable},
      {"1.2.3-", Verdict::kUnparseable},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Classify(r.version), r.want) << '"' << r.version << '"';
  }
}

TEST(Classify, VerdictText) {
  EXPECT_EQ(fmt::format("{}", Verdict::kUnparseable), "unparseable");
  EXPECT_EQ(fmt::format("{}", Verdict::kPrerelease), "prerelease");
  EXPECT_EQ(fmt::format("{}", Verdict::kOfferable), "offerable");
  // 7 names no enumerator; the cast is valid because the enum is based on int, and the switch
  // falls to its default.
  EXPECT_EQ(VerdictText(static_cast<Verdict>(7)), "unparseable");
}

}  // namespace
}  // namespace qm::versionguard
