// Which browser origins may call the local API.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::localapi {

// The exact origins of the product's own sites (the build setting
// QM_ALLOWED_ORIGINS: the web app, its staging twin, the apex and www sites,
// on the current and the earlier domain).
const std::vector<std::string>& AllowedOrigins();

// Whether origin is one of AllowedOrigins(), compared whole and with case.
bool IsExactAllowedOrigin(std::string_view origin);

// Whether origin may call the API at all: an exact origin, or one that
// begins with "http://localhost:", "https://localhost:" or
// "http://127.0.0.1:" (web app development on this machine).
bool IsAllowedOrigin(std::string_view origin);

}  // namespace qm::localapi
