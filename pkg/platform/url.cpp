#include "pkg/platform/url.h"

#include <curl/curl.h>

#include <memory>

namespace qm::platform {

namespace {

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
  for (unsigned char c : s) {
    if (KeptInSegment(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

bool IsUnsafePathSegment(std::string_view s) { return s.empty() || s == "." || s == ".."; }

namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

base::Error UrlError(CURLUcode code) { return base::Errorf("url: {}", curl_url_strerror(code)); }

// One part of the URL held by h; "" for a part it does not have.
base::Result<std::string> Part(CURLU* h, CURLUPart part, bool required) {
  char* out = nullptr;
  const CURLUcode code = curl_url_get(h, part, &out, 0);
  if (code != CURLUE_OK) {
    if (!required) return std::string();
    return base::Fail(UrlError(code));
  }
  std::string value(out);
  curl_free(out);
  return value;
}

base::Result<URL> FromHandle(CURLU* h) {
  URL url;
  auto text = Part(h, CURLUPART_URL, true);
  auto scheme = Part(h, CURLUPART_SCHEME, true);
  auto host = Part(h, CURLUPART_HOST, true);
  auto port = Part(h, CURLUPART_PORT, false);
  auto path = Part(h, CURLUPART_PATH, false);
  for (auto* r : {&text, &scheme, &host, &port, &path}) {
    if (!*r) return base::Fail(r->error());
  }
  url.text = *text;
  url.scheme = *scheme;
  url.host = *host;
  url.hostname = *host;
  if (url.hostname.size() >= 2 && url.hostname.front() == '[' && url.hostname.back() == ']') {
    url.hostname = url.hostname.substr(1, url.hostname.size() - 2);
  }
  if (!port->empty()) url.host += ":" + *port;
  url.path = path->empty() ? "/" : *path;
  return url;
}

base::Result<URL> Parse(CURLU* h, std::string_view text) {
  // curl_url_set needs a terminated string; a NUL inside would cut it short.
  if (text.find('\0') != std::string_view::npos)
    return base::Fail(UrlError(CURLUE_MALFORMED_INPUT));
  const std::string s(text);
  if (const CURLUcode code = curl_url_set(h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK) {
    return base::Fail(UrlError(code));
  }
  return FromHandle(h);
}

}  // namespace

base::Result<URL> ParseURL(std::string_view text) {
  UrlHandle h(curl_url());
  if (!h) return base::Fail(base::Error("url: out of memory"));
  return Parse(h.get(), text);
}

base::Result<URL> ResolveURL(const URL& base, std::string_view reference) {
  UrlHandle h(curl_url());
  if (!h) return base::Fail(base::Error("url: out of memory"));
  if (auto b = Parse(h.get(), base.text); !b) return b;
  // Setting a URL on a handle that holds one resolves it as a reference.
  return Parse(h.get(), reference);
}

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
