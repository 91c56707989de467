// URLs: building request paths from outside values (set codes, formats,
// card ids), and parsing absolute URLs and resolving redirects on libcurl's
// URL parser, so what is checked is what the HTTP client will connect to.
//
// A value put into a URL path must stay one segment: EscapePathSegment makes
// it so, and IsUnsafePathSegment names the values that stay unsafe even
// escaped, because the URL parser resolves them against the path around them
// ("/draft-ratings/../x" is "/x"). Callers refuse those without a request.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace qm::platform {

// s as one path segment: ASCII letters, digits and - _ . ~ $ & + : = @ stay as
// they are; every other byte (/ ; , ? # % space, control and non-ASCII bytes
// included) becomes "%" and two upper-case hexadecimal digits.
std::string EscapePathSegment(std::string_view s);

// True for "", "." and "..": as a segment each names another path than the
// one meant (an empty segment joins its neighbours, the dots climb).
bool IsUnsafePathSegment(std::string_view s);

struct URL {
  std::string text;      // the whole URL, normalised by the parser
  std::string scheme;    // lower case: "https"
  std::string hostname;  // without port or IPv6 brackets: "example.com", "::1"
  std::string host;      // hostname with its port as written: "example.com:8443", "[::1]:80"
  std::string path;      // percent-encoded as in the URL, "/" when empty
};

// Parses an absolute URL with a scheme and a host. Fails with
// "url: <reason>" (libcurl's words, e.g. "url: Bad scheme"; "url: cannot
// load libcurl.so.4: <reason>" where the library cannot be loaded).
base::Result<URL> ParseURL(std::string_view text);

// reference (absolute, or relative such as "/x" or "../y") resolved against
// base, then parsed as ParseURL does.
base::Result<URL> ResolveURL(const URL& base, std::string_view reference);

// s with every %XX escape decoded (a malformed escape is kept as it stands).
std::string PercentDecode(std::string_view s);

}  // namespace qm::platform
