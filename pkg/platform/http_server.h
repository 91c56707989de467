// HttpServer: the program's one HTTP/1.1 server layer (Boost.Beast on Asio),
// for loopback listeners (the local API, the sign-in callback).
//
//   auto v4 = platform::TcpListener::Listen("127.0.0.1", port);
//   if (!v4) return base::Fail(base::Wrap(v4.error(), "localapi: listen"));
//   platform::HttpServerOptions options;
//   options.name = "localapi-serve";
//   platform::HttpServer server(
//       [](const platform::ServerRequest& req, platform::ResponseWriter& w) {
//         w.SetStatus(200);
//         w.Headers().Set("Content-Type", "text/plain");
//         w.Write("ok");
//       },
//       options);
//   server.Serve(std::move(*v4));
//   ...
//   auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
//   auto stopped = server.Shutdown(ctx);
//
// What a client gets:
//  - The whole request header must arrive within header_timeout of the moment
//    the server starts waiting for it (a fresh connection, or the next request
//    on a kept-alive one): a client that trickles its header, or idles, is cut
//    off without an answer. The body must arrive within body_timeout after
//    the header, an answer be written within write_timeout.
//  - A header over max_header_bytes is answered 431, a request that does not
//    parse 400; both close the connection.
//  - A body over max_body_bytes is not read further: the handler still runs,
//    ServerRequest::Body() fails with ErrRequestBodyTooLarge and the handler
//    gives its own answer; the connection closes after it.
//  - Each request runs its handler on a worker task (at most max_handlers at
//    once; more wait) under the crash guard: a fault in a handler is logged
//    and reported, and its connection is closed without an answer.
// Every time limit runs on options.clock, so tests drive them with FakeClock.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/guard.h"
#include "pkg/base/os_error.h"
#include "pkg/platform/http_client.h"

namespace qm::platform {

// A listening TCP socket on one exact address, made before serving, so that a
// caller can bind several (both loopback families on one port) and decide
// before anything is served. Move-only; closes the socket unless served.
class TcpListener {
 public:
  // Binds host (an IPv4 or IPv6 literal, not a name) and port exactly; port 0
  // picks a free one. Addresses are never shared: no SO_REUSEPORT, so a
  // second listener on the same address and port fails with EADDRINUSE; an
  // IPv6 listener takes IPv6 only. Fails with
  // "listen tcp <address>: <call>: <strerror>" carrying base::Errno.
  static base::Result<TcpListener> Listen(const std::string& host, int port);

  int Port() const { return port_; }
  // "127.0.0.1:51423", "[::1]:51423".
  const std::string& Address() const { return address_; }
  bool IsIPv6() const { return ipv6_; }

  // Internal, for HttpServer: gives up the socket.
  base::UniqueFd TakeFd() { return std::move(fd_); }

 private:
  base::UniqueFd fd_;
  int port_ = 0;
  bool ipv6_ = false;
  std::string address_;
};

// The request body passed the server's limit: "http: request body too large".
extern const base::Error ErrRequestBodyTooLarge;

struct ServerRequest {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // as sent: "/oauth/callback?code=x"
  std::string path;    // target before "?", not decoded
  std::string query;   // target after "?", not decoded
  HttpHeaders headers;
  std::string remote_address;  // the peer, "127.0.0.1:40312"
  std::string local_address;   // the listener's address
  bool body_too_large = false;
  std::string body;  // what was read; see Body()

  // The whole body, or ErrRequestBodyTooLarge when it passed the limit.
  base::Result<std::string_view> Body() const;
};

// How a handler answers. Nothing is sent until the handler returns or calls
// Flush; then the status, headers and body written so far go out with a
// Content-Length (no body for HEAD, 1xx, 204 and 304). Used by one handler
// task only.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual HttpHeaders& Headers() = 0;
  // 200 unless set.
  virtual void SetStatus(int status) = 0;
  // Appends to the body.
  virtual void Write(std::string_view data) = 0;
  // Sends the answer now and waits until it is written (at most the server's
  // write_timeout), for a handler that must be sure the client has it before
  // it goes on (an answer before the process exits). Later calls change
  // nothing. Fails with "http: write answer: <reason>" when the connection
  // broke or timed out, or was aborted.
  virtual base::Result<void> Flush() = 0;
  // Closes the connection without any answer: the client gets no status line
  // and no body. Later calls change nothing; nothing is sent after it.
  virtual void Abort() = 0;
};

using HttpHandler = std::function<void(const ServerRequest&, ResponseWriter&)>;

struct HttpServerOptions {
  // Name of the serving task and of its crash-guard entries.
  std::string name = "http-server";
  // Receives handler faults and serving faults; may be empty.
  base::ReportFunc report;
  base::Duration header_timeout = std::chrono::seconds(5);
  base::Duration body_timeout = std::chrono::seconds(30);
  base::Duration write_timeout = std::chrono::seconds(30);
  std::size_t max_header_bytes = 1u << 20;
  std::size_t max_body_bytes = 1u << 20;
  // Handlers running at once; requests beyond wait for a free worker.
  std::size_t max_handlers = 16;
  // Every time limit runs on this clock (RealClock() when null); it must
  // outlive the server.
  base::Clock* clock = nullptr;
  // Called (on the serving task) when a listener stops accepting for a reason
  // other than Shutdown, with "accept <address>: <reason>".
  std::function<void(const base::Error&)> on_serve_error;
};

class HttpServer {
 public:
  HttpServer(HttpHandler handler, HttpServerOptions options = {});
  // Shuts down at once if Shutdown did not run (closing every connection),
  // then waits for running handlers to return.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts connections on the listener until Shutdown; returns at once. May
  // be called for several listeners; a call after Shutdown closes the
  // listener.
  void Serve(TcpListener listener);

  // Replaces the handler for every request whose header is read from now
  // on; requests already dispatched keep the one they got. Safe from any
  // task.
  void SetHandler(HttpHandler handler);

  // Stops accepting and closes connections that wait for a request, lets
  // requests being handled finish and answer (their connections close after
  // the answer), and returns once every connection is closed. When ctx ends
  // first, closes every connection at once and fails with ctx's error
  // (base::ErrDeadlineExceeded or base::ErrCanceled). Handlers may still be
  // running then; the destructor waits for them. Idempotent.
  base::Result<void> Shutdown(const base::Context& ctx);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qm::platform
