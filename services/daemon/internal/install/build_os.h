// The operating system this program was built for, in the one word that
// every payload, log line and platform choice names it by.
#pragma once

#include <string_view>

namespace qm::install {

// "linux": the cloud API's platform word for this build, the installer kind
// it selects and the name in the texts that say a feature is unavailable here.
inline constexpr std::string_view kBuildOS = "linux";

}  // namespace qm::install
