#include "pkg/platform/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "pkg/base/shared_box.h"
#include "pkg/base/task.h"
#include "pkg/base/worker_pool.h"

namespace qm::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const base::Error ErrRequestBodyTooLarge("http: request body too large");

base::Result<std::string_view> ServerRequest::Body() const {
  if (body_too_large) return base::Fail(ErrRequestBodyTooLarge);
  return std::string_view(body);
}

namespace {

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string EndpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), ep.port());
}

// Time after a final answer during which the client's unread input is
// drained, so that closing does not reset the connection before the client
// has read the answer.
constexpr base::Duration kLingerTime = std::chrono::seconds(1);
// Pause before accepting again after running out of descriptors or memory.
constexpr base::Duration kAcceptRetryDelay = std::chrono::milliseconds(100);
// Bytes asked of the socket per read.
constexpr size_t kReadChunk = 16u << 10;

// The outcome of one Flush, set once: by the write, or by the serve loop
// ending before it ran.
class FlushWait {
 public:
  void Set(base::Result<void> r) {
    std::lock_guard lock(mu_);
    if (result_) return;
    result_ = std::move(r);
    cv_.notify_all();
  }
  base::Result<void> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Result<void>> result_;
};

using Response = http::response<http::string_body>;

// The handler every request reads.
class HandlerBox {
 public:
  explicit HandlerBox(HttpHandler h)
      : current_(std::make_shared<const HttpHandler>(std::move(h))) {}
  std::shared_ptr<const HttpHandler> Load() const { return current_.load(); }
  void Store(HttpHandler h) { current_.store(std::make_shared<const HttpHandler>(std::move(h))); }

 private:
  base::SharedBox<const HttpHandler> current_;
};

}  // namespace

base::Result<TcpListener> TcpListener::Listen(const std::string& host, int port) {
  std::string address = JoinHostPort(host, port);
  auto fail = [&](std::string_view call, int err) {
    return base::Fail(base::Error::WithDetail(
        fmt::format("listen tcp {}: {}: {}", address, call, base::StrError(err)),
        base::Errno{err}));
  };
  if (port < 0 || port > 65535) return base::Fail(base::Errorf("listen tcp {}: bad port", address));
  sockaddr_storage storage{};
  socklen_t len = 0;
  const bool ipv6 = host.find(':') != std::string::npos;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) {
      return base::Fail(base::Errorf("listen tcp {}: not an IP address", address));
    }
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
      return base::Fail(base::Errorf("listen tcp {}: not an IP address", address));
    }
    len = sizeof(sockaddr_in);
  }
  base::UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), address);
  if (!fd.Valid()) return fail("socket", errno);
  int one = 1;
  // SO_REUSEADDR lets a restarted daemon bind while old connections sit in
  // TIME_WAIT; on Linux it never lets two sockets listen on one address.
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail("setsockopt", errno);
  }
  if (ipv6 && ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return fail("setsockopt", errno);
  }
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&storage), len) != 0) return fail("bind", errno);
  if (::listen(fd.Get(), SOMAXCONN) != 0) return fail("listen", errno);
  socklen_t got = sizeof storage;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&storage), &got) != 0) {
    return fail("getsockname", errno);
  }
  TcpListener out;
  out.port_ = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  out.ipv6_ = ipv6;
  out.address_ = JoinHostPort(host, out.port_);
  out.fd_ = std::move(fd);
  return out;
}

namespace {
struct Conn;
struct Acceptor;
}  // namespace

const base::Error ErrServerAlreadyRan("http: server already ran");

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  enum class Phase { kIdle, kRunning, kDone };

  Impl(HttpHandler h, HttpServerOptions o)
      : options(std::move(o)),
        clock(options.clock ? *options.clock : base::RealClock()),
        handler(std::move(h)),
        work(io.get_executor()),
        pool(options.name, options.report, options.max_handlers),
        uid(::geteuid()) {}

  // Serve-loop side: on the task in Run, or on whoever holds the server alone
  // before and after it.
  void AddConn(tcp::socket socket, const std::shared_ptr<Acceptor>& acceptor);
  void RemoveConn(const std::shared_ptr<Conn>& conn);
  bool PeerIsThisUser(tcp::socket& socket);
  void BeginStop();
  void ForceStop();
  void MaybeFinish();
  void CloseAll();
  // At the listener's cap: closes its connection that has waited longest
  // for a request not yet begun; false when it has none.
  bool EvictLongestIdle(const Acceptor& acceptor);

  // Handler side: false when the serve loop no longer runs.
  bool AddFlush(const std::shared_ptr<FlushWait>& wait);
  void RemoveFlush(const FlushWait* wait);

  const HttpServerOptions options;
  base::Clock& clock;
  HandlerBox handler;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  base::WorkerPool pool;
  const uid_t uid;

  // Serve-loop side only.
  std::vector<std::shared_ptr<Acceptor>> acceptors;
  std::set<std::shared_ptr<Conn>> conns;
  size_t buffered_bytes = 0;  // request bytes held, over every connection
  uint64_t idle_count = 0;    // orders connections by when they began to wait
  bool stopping = false;
  base::FuncTimer stop_timer;
  base::Result<void> stop_result;

  // Shared with handlers and the destructor.
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::kIdle;
  std::vector<std::shared_ptr<FlushWait>> flushes;  // waiting for the serve loop
  // When the stop's time for running handlers ends; set when it begins.
  std::optional<base::SteadyTime> stop_deadline;
};

namespace {

struct Acceptor : std::enable_shared_from_this<Acceptor> {
  Acceptor(HttpServer::Impl& s, std::string addr)
      : srv(s), acceptor(s.io), address(std::move(addr)) {}

  void Accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      self->OnAccept(ec, std::move(socket));
    });
  }

  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (closed || srv.stopping || ec == asio::error::operation_aborted) return;
    if (ec == asio::error::connection_aborted) return Accept();
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec.value() == ENFILE) {
      retry = srv.clock.AfterFunc(kAcceptRetryDelay, [weak = weak_from_this(), &io = srv.io] {
        asio::post(io, [weak] {
          if (auto self = weak.lock(); self && !self->closed) self->Accept();
        });
      });
      return;
    }
    if (ec) {
      if (srv.options.on_serve_error) {
        srv.options.on_serve_error(base::Errorf("accept {}: {}", address, ec.message()));
      }
      return;
    }
    // Refused connections are accepted and closed at once, so the backlog
    // keeps moving and a newcomer is not stuck behind them. At the cap an
    // idle connection gives up its place: a client that only holds
    // connections open cannot lock others out, while one that is sending
    // or awaiting a request keeps its place.
    if ((!srv.options.same_user_only || srv.PeerIsThisUser(socket)) &&
        (open < srv.options.max_connections || srv.EvictLongestIdle(*this))) {
      srv.AddConn(std::move(socket), shared_from_this());
    } else {
      beast::error_code ignored;
      socket.close(ignored);
    }
    Accept();
  }

  void Close() {
    closed = true;
    retry.Stop();
    beast::error_code ignored;
    acceptor.close(ignored);
  }

  HttpServer::Impl& srv;
  tcp::acceptor acceptor;
  std::string address;
  base::FuncTimer retry;
  size_t open = 0;  // connections of this listener
  bool closed = false;
};

// Whether a request header may reach a handler; the status to answer if not.
std::optional<unsigned> RefuseHeader(const http::request_parser<http::string_body>& parser) {
  const auto& m = parser.get();
  const auto target = m.target();
  const bool origin_form = !target.empty() && target[0] == '/';
  if (!origin_form && !(target == "*" && m.method() == http::verb::options)) {
    return 400;  // absolute and authority forms name another server
  }
  const auto hosts = m.equal_range(http::field::host);
  if (std::distance(hosts.first, hosts.second) > 1) return 400;
  // A body framed by anything but a final "chunked" has no length we could
  // trust: reading it as none would serve the body as a second request.
  std::string_view last_coding;
  bool any_coding = false;
  const auto codings = m.equal_range(http::field::transfer_encoding);
  for (auto f = codings.first; f != codings.second; ++f) {
    any_coding = true;
    last_coding = {};
    for (auto coding : http::token_list(f->value())) last_coding = coding;
  }
  if (any_coding && (m.version() < 11 || !beast::iequals(last_coding, "chunked"))) return 400;
  return std::nullopt;
}

// One connection; every member function runs on the serve loop.
struct Conn : std::enable_shared_from_this<Conn> {
  enum class State { kReading, kHandling, kClosing, kClosed };

  Conn(HttpServer::Impl& s, tcp::socket sock, std::shared_ptr<Acceptor> from)
      : srv(s), socket(std::move(sock)), acceptor(std::move(from)) {
    beast::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (!ec) remote_address = EndpointText(remote);
    socket.set_option(tcp::no_delay(true), ec);
  }

  // Closes the connection when d passes in the current phase.
  void ArmTimeout(base::Duration d) {
    const uint64_t generation = ++alarm_generation;
    if (d <= base::Duration::zero()) {
      alarm.Stop();
      return;
    }
    alarm = srv.clock.AfterFunc(d, [weak = weak_from_this(), &io = srv.io, generation] {
      asio::post(io, [weak, generation] {
        if (auto self = weak.lock(); self && self->alarm_generation == generation) self->Close();
      });
    });
  }

  // Takes what the connection now holds into the server's count; false when
  // that passes the server's limit.
  bool Recount() {
    size_t now = buffer.capacity();
    if (parser) now += parser->get().body().capacity();
    srv.buffered_bytes = srv.buffered_bytes - counted + now;
    counted = now;
    return srv.buffered_bytes <= srv.options.max_buffered_bytes;
  }

  void ReadRequest() {
    state = State::kReading;
    parser.emplace();
    parser->header_limit(
        static_cast<uint32_t>(std::min<size_t>(srv.options.max_header_bytes, UINT32_MAX)));
    parser->body_limit(srv.options.max_body_bytes);
    too_large = false;
    idle_since = ++srv.idle_count;
    // A connection waiting for its next request holds no read buffer, so a
    // flood of idle ones costs little memory.
    if (buffer.size() == 0) {
      buffer.shrink_to_fit();
      static_cast<void>(Recount());
    }
    ArmTimeout(srv.options.header_timeout);
    Parse();  // a pipelined request may be in the buffer already
  }

  void ReadMore() {
    if (buffer.capacity() == 0) {
      // Nothing held: the buffer is taken once bytes have come.
      socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
        if (self->state == State::kClosed) return;
        if (ec) return self->Close();
        self->ReadSome();
      });
      return;
    }
    ReadSome();
  }

  void ReadSome() {
    socket.async_read_some(
        buffer.prepare(kReadChunk),
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(beast::error_code ec, size_t n) {
    if (state == State::kClosed) return;
    buffer.commit(n);
    // A request cut short by the client's end gets no answer.
    if (ec || !Recount()) return Close();
    Parse();
  }

  // Feeds the buffer to the parser until the request is complete, refused,
  // or needs more input.
  void Parse() {
    while (!parser->is_done()) {
      if (buffer.size() == 0) return ReadMore();
      beast::error_code ec;
      const bool had_header = parser->is_header_done();
      buffer.consume(parser->put(buffer.data(), ec));
      if (!Recount()) return Close();
      // The parser checks a declared length against the limit once the whole
      // header is in, so the request is complete but for its body.
      if (ec == http::error::body_limit) {
        if (Refused()) return;
        too_large = true;
        return Dispatch();
      }
      if (ec == http::error::need_more) return ReadMore();
      if (ec) return OnParseError(ec);
      if (!had_header && parser->is_header_done() && !OnHeader()) return;
    }
    Dispatch();
  }

  // False when reading stops here (refused, or waiting for 100 Continue).
  bool OnHeader() {
    if (Refused()) return false;
    if (parser->is_done()) return true;
    // The parser reserves a declared body whole (at most max_body_bytes, as
    // it checked): refuse it before it does.
    if (srv.buffered_bytes + parser->content_length().value_or(0) >
        srv.options.max_buffered_bytes) {
      Close();
      return false;
    }
    ArmTimeout(srv.options.body_timeout);
    if (!beast::iequals(parser->get()[http::field::expect], "100-continue")) return true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (self->state == State::kClosed) return;
                        if (ec) return self->Close();
                        self->Parse();
                      });
    return false;
  }

  // Answers a header no handler may see; true when it did.
  bool Refused() {
    auto status = RefuseHeader(*parser);
    if (status) SendStatusAndClose(*status);
    return status.has_value();
  }

  void OnParseError(beast::error_code ec) {
    if (ec == http::error::header_limit) return SendStatusAndClose(431);
    if (ec.category() == beast::error_code(http::error::bad_target).category()) {
      return SendStatusAndClose(400);
    }
    Close();
  }

  void SendStatusAndClose(unsigned status) {
    state = State::kHandling;
    auto res = std::make_shared<Response>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() =
        fmt::format("{} {}", status, std::string_view(http::obsolete_reason(res->result())));
    res->prepare_payload();
    keep_alive = false;
    handler_done = true;
    WriteAnswer(res, nullptr);
  }

  void Dispatch();

  // Writes res; done (when set) receives the outcome.
  void WriteAnswer(std::shared_ptr<Response> res, std::shared_ptr<FlushWait> done) {
    if (state == State::kClosed) {
      if (done) done->Set(base::Fail(base::Error("http: write answer: connection closed")));
      return;
    }
    if (beast::iequals((*res)[http::field::connection], "close")) keep_alive = false;
    if (srv.stopping) keep_alive = false;
    res->keep_alive(keep_alive);
    write_pending = true;
    ArmTimeout(srv.options.write_timeout);
    http::async_write(
        socket, *res, [self = shared_from_this(), res, done](beast::error_code ec, size_t) {
          self->write_pending = false;
          if (ec) {
            if (done) done->Set(base::Fail(base::Errorf("http: write answer: {}", ec.message())));
            return self->Close();
          }
          if (done) done->Set({});
          self->MaybeContinue();
        });
  }

  void OnHandlerDone() {
    handler_done = true;
    MaybeContinue();
  }

  void MaybeContinue() {
    if (state != State::kHandling || !handler_done || write_pending) return;
    alarm.Stop();
    if (keep_alive && !srv.stopping) return ReadRequest();
    Linger();
  }

  // Ends the answer stream and drains what the client still sends, for a
  // bounded time, before closing.
  void Linger() {
    state = State::kClosing;
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    ArmTimeout(kLingerTime);
    Drain();
  }

  void Drain() {
    socket.async_read_some(asio::buffer(scratch),
                           [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (self->state == State::kClosed) return;
                             if (ec) return self->Close();
                             self->Drain();
                           });
  }

  // Waiting for a request that has not begun.
  bool Idle() const {
    return state == State::kReading && buffer.size() == 0 && parser && !parser->got_some();
  }

  // Idle with nothing of a request in the socket either: closing it loses
  // no request.
  bool Evictable() const {
    if (!Idle()) return false;
    beast::error_code ec;
    return socket.available(ec) == 0 && !ec;
  }

  void Close() {
    if (state == State::kClosed) return;
    state = State::kClosed;
    alarm.Stop();
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    parser.reset();
    buffer = {};
    Recount();
    srv.RemoveConn(shared_from_this());
  }

  HttpServer::Impl& srv;
  tcp::socket socket;
  std::shared_ptr<Acceptor> acceptor;
  std::string remote_address;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  std::array<char, 4096> scratch{};
  base::FuncTimer alarm;
  uint64_t alarm_generation = 0;
  uint64_t idle_since = 0;  // srv.idle_count when it began to wait for a request
  size_t counted = 0;       // of the buffer and the body being read
  size_t held = 0;          // of the body a handler has
  State state = State::kReading;
  bool too_large = false;
  bool keep_alive = false;
  bool handler_done = false;
  bool write_pending = false;
};

// The handler's side of one request; lives on its worker task.
class Writer final : public ResponseWriter {
 public:
  Writer(std::shared_ptr<Conn> conn, unsigned version, bool head)
      : conn_(std::move(conn)), version_(version), head_(head) {}

  HttpHeaders& Headers() override { return headers_; }
  void SetStatus(int status) override { status_ = status; }
  void Write(std::string_view data) override {
    if (!done_) body_.append(data);
  }

  base::Result<void> Flush() override {
    if (done_) return result_;
    done_ = true;
    auto wait = std::make_shared<FlushWait>();
    HttpServer::Impl& srv = conn_->srv;
    if (!srv.AddFlush(wait)) {
      result_ = base::Fail(base::Error("http: write answer: server stopped"));
      return result_;
    }
    asio::post(srv.io,
               [conn = conn_, res = BuildResponse(), wait] { conn->WriteAnswer(res, wait); });
    result_ = wait->Wait();
    srv.RemoveFlush(wait.get());
    return result_;
  }

  // The answer of a handler that returned without Flush: nobody waits for
  // it, so it is handed to the serve loop and the worker goes on.
  void Finish() {
    if (done_) return;
    done_ = true;
    asio::post(conn_->srv.io,
               [conn = conn_, res = BuildResponse()] { conn->WriteAnswer(res, nullptr); });
  }

  void Abort() override {
    if (done_) return;
    done_ = true;
    result_ = base::Fail(base::Error("http: write answer: connection aborted"));
    asio::post(conn_->srv.io, [conn = conn_] { conn->Close(); });
  }

 private:
  std::shared_ptr<Response> BuildResponse() {
    auto res = std::make_shared<Response>();
    res->version(version_);
    res->result(static_cast<unsigned>(status_));
    for (const auto& f : headers_.Fields()) {
      if (beast::iequals(f.name, "Content-Length") || beast::iequals(f.name, "Transfer-Encoding")) {
        continue;
      }
      res->insert(f.name, f.value);
    }
    const bool bodiless = status_ / 100 == 1 || status_ == 204 || status_ == 304;
    if (!bodiless) res->content_length(body_.size());
    if (!bodiless && !head_) res->body() = std::move(body_);
    return res;
  }

  std::shared_ptr<Conn> conn_;
  unsigned version_;
  bool head_;
  int status_ = 200;
  HttpHeaders headers_;
  std::string body_;
  bool done_ = false;
  base::Result<void> result_;
};

void Conn::Dispatch() {
  alarm.Stop();
  auto handler = srv.handler.Load();
  if (!*handler) return Close();  // no handler: drop the connection unanswered
  state = State::kHandling;
  handler_done = false;
  write_pending = false;
  auto& message = parser->get();
  keep_alive = message.keep_alive() && !too_large;
  auto req = std::make_shared<ServerRequest>();
  req->method = std::string(message.method_string());
  req->target = std::string(message.target());
  const size_t question = req->target.find('?');
  req->path = req->target.substr(0, question);
  if (question != std::string::npos) req->query = req->target.substr(question + 1);
  for (const auto& field : message) {
    req->headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  req->remote_address = remote_address;
  req->local_address = acceptor->address;
  req->body_too_large = too_large;
  if (!too_large) req->body = std::move(message.body());
  const unsigned version = message.version();
  const bool head = message.method() == http::verb::head;
  parser.reset();
  // The body stays counted until the handler lets go of the request.
  Recount();
  held = req->body.capacity();
  srv.buffered_bytes += held;
  // The job keeps the server's state alive: a handler still blocked when
  // the stop's time is up is left behind and may return after the server.
  srv.pool.Submit([keep = srv.shared_from_this(), self = shared_from_this(),
                   handler = std::move(handler), req = std::move(req), version, head]() mutable {
    {
      Writer writer(self, version, head);
      bool returned = false;
      base::RunGuarded(self->srv.options.name, self->srv.options.report, [&] {
        (*handler)(*req, writer);
        returned = true;
      });
      // The body is let go before the answer goes out, so a client that has
      // the answer finds the bytes free again.
      req.reset();
      asio::post(self->srv.io,
                 [self] { self->srv.buffered_bytes -= std::exchange(self->held, 0); });
      if (returned) {
        writer.Finish();
      } else {
        writer.Abort();
      }
      asio::post(self->srv.io, [self] { self->OnHandlerDone(); });
    }
    // The connection goes before the state its socket belongs to.
    self.reset();
    handler.reset();
    keep.reset();
  });
}

}  // namespace

void HttpServer::Impl::AddConn(tcp::socket socket, const std::shared_ptr<Acceptor>& acceptor) {
  auto conn = std::make_shared<Conn>(*this, std::move(socket), acceptor);
  conns.insert(conn);
  ++acceptor->open;
  conn->ReadRequest();
}

void HttpServer::Impl::RemoveConn(const std::shared_ptr<Conn>& conn) {
  if (conns.erase(conn) == 0) return;
  --conn->acceptor->open;
  MaybeFinish();
}

bool HttpServer::Impl::EvictLongestIdle(const Acceptor& acceptor) {
  // Longest idle first; only a candidate's socket is asked whether bytes of
  // a request have come, so an eviction costs one system call however many
  // connections are open.
  std::vector<Conn*> idle;
  for (const auto& c : conns) {
    if (c->acceptor.get() == &acceptor && c->Idle()) idle.push_back(c.get());
  }
  const auto later = [](const Conn* a, const Conn* b) { return a->idle_since > b->idle_since; };
  std::make_heap(idle.begin(), idle.end(), later);
  while (!idle.empty()) {
    std::pop_heap(idle.begin(), idle.end(), later);
    Conn* oldest = idle.back();
    idle.pop_back();
    if (oldest->Evictable()) {
      oldest->Close();
      return true;
    }
  }
  return false;
}

bool HttpServer::Impl::PeerIsThisUser(tcp::socket& socket) {
  const int fd = socket.native_handle();
  auto owner = options.peer_owner ? options.peer_owner(fd) : TcpPeerOwner(fd);
  return owner && *owner == uid;
}

void HttpServer::Impl::BeginStop() {
  if (stopping) return;
  stopping = true;
  {
    std::lock_guard lock(mu);
    stop_deadline = clock.SteadyNow() + options.stop_timeout;
  }
  for (auto& a : acceptors) a->Close();
  acceptors.clear();
  // Waiting for a request, or lingering after a final answer: nothing more
  // to say on these.
  std::vector<std::shared_ptr<Conn>> done;
  for (const auto& c : conns) {
    if (c->Idle() || c->state == Conn::State::kClosing) done.push_back(c);
  }
  for (auto& c : done) c->Close();
  stop_timer =
      clock.AfterFunc(options.stop_timeout, [this] { asio::post(io, [this] { ForceStop(); }); });
  MaybeFinish();
}

void HttpServer::Impl::ForceStop() {
  if (!conns.empty()) stop_result = base::Fail(base::ErrDeadlineExceeded);
  CloseAll();
}

void HttpServer::Impl::MaybeFinish() {
  if (!stopping || !conns.empty() || !work) return;
  stop_timer.Stop();
  work.reset();  // the serve loop returns once what is queued has run
}

void HttpServer::Impl::CloseAll() {
  BeginStop();
  std::vector<std::shared_ptr<Conn>> all(conns.begin(), conns.end());
  for (auto& c : all) c->Close();
}

bool HttpServer::Impl::AddFlush(const std::shared_ptr<FlushWait>& wait) {
  std::lock_guard lock(mu);
  if (phase != Phase::kRunning) return false;
  flushes.push_back(wait);
  return true;
}

void HttpServer::Impl::RemoveFlush(const FlushWait* wait) {
  std::lock_guard lock(mu);
  std::erase_if(flushes, [&](const auto& f) { return f.get() == wait; });
}

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  Impl& s = *impl_;
  {
    std::unique_lock lock(s.mu);
    if (s.phase == Impl::Phase::kRunning) {
      asio::post(s.io, [&s] { s.ForceStop(); });
      s.cv.wait(lock, [&] { return s.phase == Impl::Phase::kDone; });
    }
  }
  // Flushes fail at once now, so no handler waits on the serve loop. A
  // handler gets what is left of the stop's time; one still running then is
  // left behind.
  std::optional<base::SteadyTime> until;
  {
    std::lock_guard lock(s.mu);
    until = s.stop_deadline;
  }
  s.pool.Stop(until.value_or(s.clock.SteadyNow() + s.options.stop_timeout), s.clock);
  // Nothing runs the serve loop any more: close what is left from here.
  s.CloseAll();
  s.stop_timer.Stop();
}

void HttpServer::Serve(TcpListener listener) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->phase == Impl::Phase::kDone) return;  // the listener closes here
  }
  const bool ipv6 = listener.IsIPv6();
  std::string address = listener.Address();
  asio::post(impl_->io, [impl = impl_.get(), fd = listener.TakeFd(), ipv6, address]() mutable {
    if (impl->stopping) return;
    auto acceptor = std::make_shared<Acceptor>(*impl, address);
    beast::error_code ec;
    acceptor->acceptor.assign(ipv6 ? tcp::v6() : tcp::v4(), fd.Get(), ec);
    if (ec) {
      if (impl->options.on_serve_error) {
        impl->options.on_serve_error(base::Errorf("accept {}: {}", address, ec.message()));
      }
      return;
    }
    static_cast<void>(fd.Release());
    impl->acceptors.push_back(acceptor);
    acceptor->Accept();
  });
}

void HttpServer::SetHandler(HttpHandler handler) { impl_->handler.Store(std::move(handler)); }

base::Result<void> HttpServer::Run(const base::Context& ctx) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.phase != Impl::Phase::kIdle) return base::Fail(ErrServerAlreadyRan);
    s.phase = Impl::Phase::kRunning;
  }
  // On every way out: handlers waiting for a write the loop will never run
  // get a failure, and the destructor may go on.
  struct Leave {
    Impl& s;
    ~Leave() {
      std::lock_guard lock(s.mu);
      s.phase = Impl::Phase::kDone;
      for (auto& f : s.flushes)
        f->Set(base::Fail(base::Error("http: write answer: server stopped")));
      s.flushes.clear();
      s.cv.notify_all();
    }
  } leave{s};
  auto on_end = ctx.AfterCancel([&s] { asio::post(s.io, [&s] { s.BeginStop(); }); });
  try {
    s.io.run();
  } catch (...) {
    s.CloseAll();
    throw;
  }
  return s.stop_result;
}

}  // namespace qm::platform
