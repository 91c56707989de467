// Internals of updatecheck.cpp that its tests check directly.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/platform/url.h"
#include "services/daemon/internal/updatecheck/updatecheck.h"

namespace qm::updatecheck::detail {

// The scheme and host test of the first address and of every redirect.
base::Result<void> ValidateURL(const platform::URL& url, const DownloaderConfig& config);

// The download's file name: the percent-decoded last element of the URL
// path (trailing slashes ignored), or "installer" when that is empty, ".",
// "..", or holds "/", "\", ":" or NUL.
std::string DownloadFileName(std::string_view url_path);

}  // namespace qm::updatecheck::detail
