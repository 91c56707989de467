// The store's loading of libsecret; the store itself is exercised against a
// real keyring by the keychain and credential-store tests.
#include "pkg/platform/secret_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/testutil/result.h"

namespace qm::platform {
namespace {

using testutil::FailsWith;
using testutil::FailsWithPrefix;

TEST(SecretLibraryTest, UnusableLibraryIsAStoreError) {
  EXPECT_THAT(detail::OpenSecretLibrary("libqm-no-such-library.so.0"),
              FailsWithPrefix("secret service: cannot load libqm-no-such-library.so.0: "));
  // A library that loads but is not libsecret.
  EXPECT_THAT(detail::OpenSecretLibrary("libc.so.6"),
              FailsWith("secret service: cannot load libc.so.6: no secret_service_get_sync"));
}

}  // namespace
}  // namespace qm::platform
