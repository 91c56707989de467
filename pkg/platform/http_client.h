// HttpClient: the program's one HTTP(S) client (libcurl underneath).
//
// Do sends one request and reads its whole answer. It never outlives the
// caller's Context: when the context is cancelled or its deadline passes (on
// whatever clock it is on) the transfer is aborted at once and Do fails with
// an error whose cause is base::ErrCanceled or base::ErrDeadlineExceeded.
// An answer of any status, 4xx and 5xx included, is a success of Do: the
// caller reads status and body. Do fails only when no whole answer arrived
// (connection, TLS, time limit, cancellation, a body over the limit, response
// headers over 1 MiB). A request whose header names or values could split
// the request (CR, LF, NUL; a name with a colon or a blank) fails before
// anything is sent. Only http and https URLs are fetched, also on redirects;
// TLS certificates are always verified.
//
// Redirects are not followed unless the request asks for them; a caller that
// must check every hop (downloads) leaves max_redirects at 0 and follows the
// Location header itself. From an https address only https redirects are
// followed (a redirect to http fails Do). The bearer token is sent only to the host (scheme,
// host and port) of the request's own URL, never to the host of a redirect.
//
// Connections are kept alive and reused across calls. The client is safe to
// use from many tasks at once.
//
//   auto client = platform::NewHttpClient();
//   platform::HttpRequest req{.method = "POST", .url = base + "/v1/ingest"};
//   req.bearer_token = key;
//   req.headers.Set("Content-Type", "application/json");
//   req.body = batch;
//   auto [ctx, cancel] = base::WithTimeout(parent, 15s);
//   auto resp = client->Do(ctx, req);
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace qm::platform {

// Header fields in the order given; names compare without regard to ASCII case.
class HttpHeaders {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Appends a field (a repeated name keeps every value).
  void Add(std::string name, std::string value);
  // Replaces every field of that name with this one.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  // The first value of the name, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute: http:// or https://
  HttpHeaders headers{};
  std::string body{};  // sent as is when non-empty, or for POST/PUT/PATCH
  // Sent as "Authorization: Bearer <token>" when non-empty, and only to the
  // host of url.
  std::string bearer_token{};
  // Redirects followed before the answer is returned; 0 returns a 3xx as it is.
  int max_redirects = 0;
  // A body longer than this fails Do with ErrBodyTooLarge; nothing more is read.
  std::size_t max_body_bytes = 8u << 20;
  // When set, the body is handed to it piece by piece instead of being
  // collected in HttpResponse::body (max_body_bytes still applies); an error
  // it returns aborts the transfer and becomes Do's error.
  std::function<base::Result<void>(std::string_view)> body_sink{};
  // A time limit of this request on top of the context's deadline; zero: none.
  base::Duration timeout{};
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers{};  // of the final answer
  std::string body{};     // empty when body_sink took it
  std::string url{};      // the URL that answered (differs after redirects)
};

// The body passed HttpRequest::max_body_bytes: "http: response body too large".
extern const base::Error ErrBodyTooLarge;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Fails with "http: <METHOD> <url without query>: <reason>"; see the top of
  // this file for when.
  virtual base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) = 0;
};

struct HttpClientOptions {
  // Sent when a request sets no User-Agent; empty sends none.
  std::string user_agent{};
  // Time allowed to connect (TCP and TLS) within each request's limits.
  base::Duration connect_timeout = std::chrono::seconds(10);
  // A PEM file of the certificate authorities to trust instead of the
  // system's (a test serving TLS with its own certificate); empty: the system's.
  std::string ca_file{};
};

// A libcurl client. libcurl is loaded (and initialised) with the process's
// first client, so a program that makes none maps none of it; where it
// cannot be loaded, every request fails with
// "http: <METHOD> <url>: cannot load libcurl.so.4: <reason>".
std::shared_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options = {});

}  // namespace qm::platform
