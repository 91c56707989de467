/*
 * Parses and resolves URLs through libcurl's URL API, and escapes or decodes percent text without
 * it. ParseURL and ResolveURL each take a fresh handle, Parse sets the text on it, and FromHandle
 * copies the parts out into a URL. The handle's deleter carries the library pointer, which serves
 * both the calls and the cleanup.
 */
#include "pkg/platform/url.h"

#include <memory>

#include "pkg/platform/curl_library.h"

namespace qm::platform {

namespace {

// '/', '%', '?' and '#' are not kept, so escaped text stays within one path segment. Bytes above
// 0x7F fall outside the ranges and are escaped one by one.
bool KeptInSegment(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type matters: a negative char would make c >> 4 a negative index into kHex.
  for (unsigned char c : s) {
    if (KeptInSegment(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // '/' is 0x2F, so it becomes "%2F"; "a/b c" comes out as "a%2Fb%20c".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// EscapePathSegment keeps dots and returns these three unchanged, so a caller has to test for them
// separately.
bool IsUnsafePathSegment(std::string_view s) { return s.empty() || s == "." || s == ".."; }

namespace {

using detail::CurlLibrary;

struct UrlHandleDeleter {
  const CurlLibrary* curl;
  void operator()(CURLU* h) const { curl->url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

base::Error UrlError(const CurlLibrary& curl, CURLUcode code) {
  return base::Errorf("url: {}", curl.url_strerror(code));
}

// One part of the URL held by h; "" for a part it does not have.
base::Result<std::string> Part(const CurlLibrary& curl, CURLU* h, CURLUPart part, bool required) {
  char* out = nullptr;
  const CURLUcode code = curl.url_get(h, part, &out, 0);
  if (code != CURLUE_OK) {
    if (!required) return std::string();
    return base::Fail(UrlError(curl, code));
  }
  std::string value(out);
  // libcurl allocated the string, so libcurl frees it, after the copy has been made.
  curl.free(out);
  return value;
}

base::Result<URL> FromHandle(const CurlLibrary& curl, CURLU* h) {
  URL url;
  auto text = Part(curl, h, CURLUPART_URL, true);
  auto scheme = Part(curl, h, CURLUPART_SCHEME, true);
  auto host = Part(curl, h, CURLUPART_HOST, true);
  auto port = Part(curl, h, CURLUPART_PORT, false);
  auto path = Part(curl, h, CURLUPART_PATH, false);
  // The first failed part in this order gives the error, before a result is dereferenced.
  for (auto* r : {&text, &scheme, &host, &port, &path}) {
    if (!*r) return base::Fail(r->error());
  }
  url.text = *text;
  url.scheme = *scheme;
  url.host = *host;
  url.hostname = *host;
  // For an IPv6 literal, hostname becomes ::1 while host keeps the brackets, giving [::1]:8080
  // once the port is added.
  if (url.hostname.size() >= 2 && url.hostname.front() == '[' && url.hostname.back() == ']') {
    url.hostname = url.hostname.substr(1, url.hostname.size() - 2);
  }
  if (!port->empty()) url.host += ":" + *port;
  url.path = path->empty() ? "/" : *path;
  return url;
}

base::Result<URL> Parse(const CurlLibrary& curl, CURLU* h, std::string_view text) {
  // curl_url_set needs a terminated string; a NUL inside would cut it short.
  if (text.find('\0') != std::string_view::npos)
    return base::Fail(UrlError(curl, CURLUE_MALFORMED_INPUT));
  const std::string s(text);
  // The flag accepts schemes that libcurl itself cannot transfer.
  if (const CURLUcode code = curl.url_set(h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK) {
    return base::Fail(UrlError(curl, code));
  }
  return FromHandle(curl, h);
}

// A fresh URL handle of the process's libcurl.
base::Result<UrlHandle> NewUrlHandle() {
  auto curl = detail::Curl();
  if (!curl) return base::Fail(base::Wrap(curl.error(), "url"));
  UrlHandle h((*curl)->url(), UrlHandleDeleter{*curl});
  if (!h) return base::Fail(base::Error("url: out of memory"));
  return h;
}

}  // namespace

base::Result<URL> ParseURL(std::string_view text) {
  auto h = NewUrlHandle();
  if (!h) return base::Fail(h.error());
  return Parse(*h->get_deleter().curl, h->get(), text);
}

base::Result<URL> ResolveURL(const URL& base, std::string_view reference) {
  auto h = NewUrlHandle();
  if (!h) return base::Fail(h.error());
  const CurlLibrary& curl = *h->get_deleter().curl;
  // The base has to be set first, and on the same handle. With a base path of /a/b the reference
  // "c" then gives /a/c.
  if (auto b = Parse(curl, h->get(), base.text); !b) return b;
  // Setting a URL on a handle that holds one resolves it as a reference.
  return Parse(curl, h->get(), reference);
}

// Decodes in one pass, so "%2541" gives "%41" and not "A". A '%' without two hex digits after it
// is copied as it stands, and '+' is not turned into a space.
std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, the letter A; the loop's own ++i then steps past the last
        // digit.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace qm::platform
