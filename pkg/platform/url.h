// Absolute URLs: parsing into parts, and resolving a reference (a redirect's
// Location) against the URL it came from. On libcurl's URL parser, so what
// is checked is what the HTTP client will connect to.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace qm::platform {

struct URL {
  std::string text;      // the whole URL, normalised by the parser
  std::string scheme;    // lower case: "https"
  std::string hostname;  // without port or IPv6 brackets: "example.com", "::1"
  std::string host;      // hostname with its port as written: "example.com:8443", "[::1]:80"
  std::string path;      // percent-encoded as in the URL, "/" when empty
};

// Parses an absolute URL with a scheme and a host. Fails with
// "url: <reason>" (libcurl's words, e.g. "url: Bad scheme").
base::Result<URL> ParseURL(std::string_view text);

// reference (absolute, or relative such as "/x" or "../y") resolved against
// base, then parsed as ParseURL does.
base::Result<URL> ResolveURL(const URL& base, std::string_view reference);

// s with every %XX escape decoded (a malformed escape is kept as it stands).
std::string PercentDecode(std::string_view s);

}  // namespace qm::platform
