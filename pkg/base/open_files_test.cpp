#include "pkg/base/open_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace qm::base {
namespace {

// The soft limit is raised toward what is wanted, as far as the hard limit
// allows, and never lowered.
TEST(RaiseOpenFileLimit, RaisesWithinTheHardLimitAndNeverLowers) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 64) {
    GTEST_SKIP() << "needs a finite hard limit of at least 64";
  }
  const size_t hard = saved.rlim_max;
  rlimit low = saved;
  low.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(OpenFileLimit(), 32u);
  EXPECT_EQ(RaiseOpenFileLimit(16), 32u);  // already more than wanted
  EXPECT_EQ(OpenFileLimit(), 32u);
  EXPECT_EQ(RaiseOpenFileLimit(48), 48u);
  EXPECT_EQ(OpenFileLimit(), 48u);
  EXPECT_EQ(RaiseOpenFileLimit(hard + 1), hard);  // the hard limit bounds it
  EXPECT_EQ(OpenFileLimit(), hard);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace qm::base
