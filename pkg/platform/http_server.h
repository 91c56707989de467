// HttpServer: the program's one HTTP/1.1 server layer (Boost.Beast on Asio),
// for loopback listeners (the local API, the sign-in callback).
//
//   auto v4 = platform::TcpListener::Listen("127.0.0.1", port);
//   if (!v4) return base::Fail(base::Wrap(v4.error(), "localapi: listen"));
//   platform::HttpServerOptions options;
//   options.name = "localapi-serve";
//   options.same_user_only = true;
//   auto server = std::make_unique<platform::HttpServer>(nullptr, options);  // drop-all
//   server->Serve(std::move(*v4));
//   auto [ctx, cancel] = base::WithCancel(base::Context::Background());
//   base::Result<void> stopped;
//   std::jthread task = base::StartTask("localapi-serve", report, [&](std::stop_token) {
//     stopped = server->Run(ctx);
//   });
//   server->SetHandler(pre_run);  // later: SetHandler(full), same listener
//   ...
//   cancel();
//   task.join();  // Run returns within options.stop_timeout; `stopped` says how
//
// The server has the one shape of a long-running part: Run(ctx) serves on
// the calling task until ctx ends, then stops within a bounded time; the
// owner starts it through base::StartTask, so a fault in the serve loop is
// caught and reported under the owner's task name.
//
// What a client gets:
//  - The whole request header must arrive within header_timeout of the moment
//    the server starts waiting for it (a fresh connection, or the next request
//    on a kept-alive one): a client that trickles its header, or idles, is cut
//    off without an answer. The body must arrive within body_timeout after
//    the header, an answer be written within write_timeout (a zero or
//    negative limit is no limit).
//  - A header over max_header_bytes is answered 431, a request that does not
//    parse 400; both close the connection. So are, with 400 and before any
//    handler runs: a request target that is not a path (only "OPTIONS *" is
//    allowed besides), two or more Host fields, and any Transfer-Encoding
//    whose last coding is not "chunked" or that comes on HTTP/1.0 (its body
//    would otherwise be read as a second request).
//  - A body over max_body_bytes is not read further: the handler still runs,
//    ServerRequest::Body() fails with ErrRequestBodyTooLarge and the handler
//    gives its own answer; the connection closes after it.
//  - At most max_connections connections of one listener are open at once.
//    A connection past that takes the place of the listener's connection
//    that has waited longest for a request of which nothing has come yet
//    (a fresh one or a kept-alive one between requests), which is closed;
//    one that is sending a request or awaiting its answer keeps its place.
//    When every one does, the newcomer is closed without an answer, as is a
//    connection whose request would take the bytes held for request headers
//    and bodies of all connections past max_buffered_bytes. So are, with
//    same_user_only, connections whose client socket belongs to another user
//    or to no user that can be found (see socket_owner.h).
//  - Each request runs its handler on a worker task (at most max_handlers at
//    once; more wait) under the crash guard: a fault in a handler is logged
//    and reported, and its connection is closed without an answer.
//  - Connections are kept alive unless the request or the answer says
//    "Connection: close", the body was over the limit, or the server stops.
// Every time limit runs on options.clock, so tests drive them with FakeClock.
#pragma once

#include <sys/types.h>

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
#include "pkg/platform/socket_owner.h"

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
  // it goes on: once written the kernel delivers it even if the process
  // exits right after. Later calls change nothing. Fails with
  // "http: write answer: <reason>" when the connection broke or timed out,
  // was aborted, or the server no longer serves.
  virtual base::Result<void> Flush() = 0;
  // Closes the connection without any answer: the client gets no status line
  // and no body. Later calls change nothing; nothing is sent after it.
  virtual void Abort() = 0;
};

using HttpHandler = std::function<void(const ServerRequest&, ResponseWriter&)>;

struct HttpServerOptions {
  // Name of the handler worker tasks and of their crash-guard entries.
  std::string name = "http-server";
  // Receives handler faults; may be empty.
  base::ReportFunc report;
  base::Duration header_timeout = std::chrono::seconds(5);
  base::Duration body_timeout = std::chrono::seconds(30);
  base::Duration write_timeout = std::chrono::seconds(30);
  // How long Run, once its ctx has ended, lets requests being handled finish
  // before it closes every connection.
  base::Duration stop_timeout = std::chrono::seconds(5);
  std::size_t max_header_bytes = 1u << 20;
  std::size_t max_body_bytes = 1u << 20;
  // Open connections per listener. Each takes a descriptor: keep it well
  // below what the process may open. One waiting for a request holds no
  // read buffer; one sending a request holds what it sent (max_buffered_bytes).
  std::size_t max_connections = 256;
  // Request header and body bytes held in memory, over all connections
  // (what is being read, and the bodies of requests being handled).
  std::size_t max_buffered_bytes = 32u << 20;
  // Handlers running at once; requests beyond wait for a free worker.
  std::size_t max_handlers = 16;
  // Serve only connections whose client socket belongs to this process's
  // user (looked up when the connection is accepted).
  bool same_user_only = false;
  // The owner lookup for same_user_only, given the accepted socket; null:
  // TcpPeerOwner (socket_owner.h). Tests replace it.
  std::function<base::Result<uid_t>(int fd)> peer_owner;
  // Every time limit runs on this clock (RealClock() when null); it must
  // outlive the server.
  base::Clock* clock = nullptr;
  // Called (on the serving task) when a listener stops accepting for a reason
  // other than the server stopping, with "accept <address>: <reason>".
  std::function<void(const base::Error&)> on_serve_error;
};

// Run was called a second time: "http: server already ran".
extern const base::Error ErrServerAlreadyRan;

class HttpServer {
 public:
  // handler may be null: every request's connection is then closed without
  // an answer (until SetHandler). Starts no task.
  HttpServer(HttpHandler handler, HttpServerOptions options = {});
  // If Run is still serving, stops it at once (closing every connection)
  // and waits for it to return; then waits for running handlers until the
  // stop's options.stop_timeout is over. A handler still running then is
  // left behind: its task ends when it returns (its Flush fails), and it
  // must not rely on anything the server's owner destroys meanwhile.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Adds a listener, before or during Run; returns at once. Connections
  // wait in the listener's backlog until Run serves them, so nothing is
  // refused between binding and serving. A call once Run has stopped closes
  // the listener.
  void Serve(TcpListener listener);

  // The handler box: replaces the handler that every request reads once it
  // has been read whole, from now on (null: close without an answer);
  // requests already dispatched keep the one they got. Every request reads
  // it atomically; safe from any task, before or during Run, so a client
  // polling through a swap gets an answer from the old handler or the new
  // one and never a refused or dropped connection.
  void SetHandler(HttpHandler handler);

  // Serves every listener on the calling task until ctx ends, then stops:
  // stops accepting (the listeners close), closes connections that wait for
  // a request or have had their last answer, lets requests being read or
  // handled finish and answer (their connections close after the answer)
  // and returns once every connection is closed. When that takes longer
  // than options.stop_timeout, closes every connection at once and fails
  // with base::ErrDeadlineExceeded ("context deadline exceeded"); handlers
  // may still be running then (the destructor leaves them behind; a Flush
  // of theirs fails). Runs once per server: a second call fails with
  // ErrServerAlreadyRan. A fault (exception) in the serve loop closes every
  // connection and leaves Run for the caller's crash guard; the server does
  // not serve again.
  base::Result<void> Run(const base::Context& ctx);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qm::platform
