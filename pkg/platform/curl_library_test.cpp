// The loading of libcurl; the client and the URL parser on it are exercised
// by their own tests.
#include "pkg/platform/curl_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/testutil/result.h"

namespace qm::platform {
namespace {

using testutil::FailsWith;
using testutil::FailsWithPrefix;

TEST(CurlLibraryTest, UnusableLibraryIsAnError) {
  EXPECT_THAT(detail::OpenCurlLibrary("libqm-no-such-library.so.4"),
              FailsWithPrefix("cannot load libqm-no-such-library.so.4: "));
  // A file that is not a shared object at all.
  const std::string not_elf =
      (std::filesystem::path(__FILE__).parent_path() / "testdata" / "not-a-library.so").string();
  EXPECT_THAT(detail::OpenCurlLibrary(not_elf.c_str()), FailsWithPrefix("cannot load " + not_elf));
  // A library that loads but is not libcurl.
  EXPECT_THAT(detail::OpenCurlLibrary("libc.so.6"),
              FailsWith("cannot load libc.so.6: no curl_global_init"));
}

TEST(CurlLibraryTest, TheProcessLibraryBindsEveryCall) {
  auto curl = detail::Curl();
  ASSERT_TRUE(curl.has_value()) << curl.error().message();
  EXPECT_EQ(*detail::Curl(), *curl) << "opened once";
  CURL* easy = (*curl)->easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ((*curl)->easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1/"), CURLE_OK);
  (*curl)->easy_cleanup(easy);
}

}  // namespace
}  // namespace qm::platform
