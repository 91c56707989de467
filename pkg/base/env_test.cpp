/*
 * Checks how the two lookups treat a variable that is set, one that is empty and one that is
 * unset.
 */
#include "pkg/base/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace qm::base {
namespace {

TEST(EnvTest, DistinguishesUnsetFromEmpty) {
  setenv("QM_ENV_TEST_SET", "value with spaces", 1);
  setenv("QM_ENV_TEST_EMPTY", "", 1);
  // Removed explicitly, since the test process may have inherited a variable of this name.
  unsetenv("QM_ENV_TEST_UNSET");

  EXPECT_EQ(Getenv("QM_ENV_TEST_SET"), "value with spaces");
  EXPECT_EQ(Getenv("QM_ENV_TEST_EMPTY"), "");
  EXPECT_EQ(Getenv("QM_ENV_TEST_UNSET"), "");

  EXPECT_EQ(LookupEnv("QM_ENV_TEST_SET"), "value with spaces");
  EXPECT_EQ(LookupEnv("QM_ENV_TEST_EMPTY"), "");
  EXPECT_EQ(LookupEnv("QM_ENV_TEST_UNSET"), std::nullopt);

  unsetenv("QM_ENV_TEST_SET");
  unsetenv("QM_ENV_TEST_EMPTY");
}

}  // namespace
}  // namespace qm::base
