#include "pkg/platform/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "pkg/base/task.h"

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

// Runs fn once d has passed on a clock, unless disarmed first.
class Alarm {
 public:
  ~Alarm() { Disarm(); }
  void Arm(base::Clock& clock, base::Duration d, std::function<void()> fn) {
    Disarm();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d, clock);
    cancel_ = std::move(cancel);
    registration_ = ctx.AfterCancel(std::move(fn));
  }
  // Waits for a firing fn to return.
  void Disarm() {
    registration_ = {};
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

 private:
  base::Context::Registration registration_;
  base::CancelFunc cancel_;
};

// Worker tasks, started on demand up to a limit, each running one job at a
// time until the pool stops.
class WorkerPool {
 public:
  WorkerPool(std::string name, base::ReportFunc report, size_t max_workers)
      : name_(std::move(name)),
        report_(std::move(report)),
        max_(std::max<size_t>(1, max_workers)) {}
  ~WorkerPool() { Stop(); }

  void Submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && workers_.size() < max_) {
      workers_.push_back(base::StartTask(name_, report_, [this](std::stop_token) { Loop(); }));
    }
    cv_.notify_one();
  }

  // Drops waiting jobs and joins the workers (after their running job).
  void Stop() {
    std::vector<std::jthread> workers;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      jobs_.clear();
      workers.swap(workers_);
    }
    cv_.notify_all();
    workers.clear();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (stopping_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::string name_;
  const base::ReportFunc report_;
  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::jthread> workers_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

using Response = http::response<http::string_body>;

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

struct HttpServer::Impl {
  Impl(HttpHandler h, HttpServerOptions o)
      : options(std::move(o)),
        clock(options.clock ? *options.clock : base::RealClock()),
        handler(std::make_shared<const HttpHandler>(std::move(h))),
        work(io.get_executor()),
        pool(options.name, options.report, options.max_handlers) {
    io_thread = base::StartTask(options.name, options.report, [this](std::stop_token) {
      while (true) {
        bool returned = false;
        base::RunGuarded(options.name, options.report, [&] {
          io.run();
          returned = true;
        });
        if (returned) return;
        // A fault ends serving; the loop goes on only to close what is open.
        asio::post(io, [this] { CloseAll(); });
      }
    });
  }

  // io thread only.
  void AddConn(tcp::socket socket, const std::string& local_address);
  void RemoveConn(const std::shared_ptr<Conn>& conn);
  void BeginShutdown();
  void CloseAll();

  const HttpServerOptions options;
  base::Clock& clock;
  std::atomic<std::shared_ptr<const HttpHandler>> handler;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  WorkerPool pool;
  std::jthread io_thread;

  // io thread only.
  std::vector<std::shared_ptr<Acceptor>> acceptors;
  std::set<std::shared_ptr<Conn>> conns;
  bool shutting_down = false;

  // Shared with Shutdown's waiting caller.
  std::mutex mu;
  std::condition_variable cv;
  size_t open_conns = 0;
  bool shutdown_begun = false;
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
    if (closed || srv.shutting_down || ec == asio::error::operation_aborted) return;
    if (ec == asio::error::connection_aborted) return Accept();
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec.value() == ENFILE) {
      retry.Arm(srv.clock, kAcceptRetryDelay, [weak = weak_from_this(), &io = srv.io] {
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
    srv.AddConn(std::move(socket), address);
    Accept();
  }

  void Close() {
    closed = true;
    retry.Disarm();
    beast::error_code ignored;
    acceptor.close(ignored);
  }

  HttpServer::Impl& srv;
  tcp::acceptor acceptor;
  std::string address;
  Alarm retry;
  bool closed = false;
};

class Writer;

// One connection; every member function runs on the io thread.
struct Conn : std::enable_shared_from_this<Conn> {
  enum class State { kReading, kHandling, kClosing, kClosed };

  Conn(HttpServer::Impl& s, tcp::socket sock, std::string local)
      : srv(s), socket(std::move(sock)), local_address(std::move(local)) {
    beast::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (!ec) remote_address = EndpointText(remote);
    socket.set_option(tcp::no_delay(true), ec);
  }

  // Closes the connection when d passes in the current phase.
  void ArmTimeout(base::Duration d) {
    const uint64_t generation = ++alarm_generation;
    if (d <= base::Duration::zero()) return alarm.Disarm();
    alarm.Arm(srv.clock, d, [weak = weak_from_this(), &io = srv.io, generation] {
      asio::post(io, [weak, generation] {
        if (auto self = weak.lock(); self && self->alarm_generation == generation) self->Close();
      });
    });
  }

  void ReadRequest() {
    state = State::kReading;
    parser.emplace();
    parser->header_limit(
        static_cast<uint32_t>(std::min<size_t>(srv.options.max_header_bytes, UINT32_MAX)));
    parser->body_limit(srv.options.max_body_bytes);
    too_large = false;
    ArmTimeout(srv.options.header_timeout);
    http::async_read_header(
        socket, buffer, *parser,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (state == State::kClosed) return;
    // The parser checks a declared length against the limit once the whole
    // header is in, so the request is complete but for its body.
    if (ec == http::error::body_limit) {
      too_large = true;
      return Dispatch();
    }
    if (ec) return OnReadError(ec);
    if (parser->is_done()) return Dispatch();
    ArmTimeout(srv.options.body_timeout);
    if (beast::iequals(parser->get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (state == State::kClosed) return;
    http::async_read(socket, buffer, *parser,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (self->state == State::kClosed) return;
                       if (ec == http::error::body_limit) {
                         self->too_large = true;
                         return self->Dispatch();
                       }
                       if (ec) return self->OnReadError(ec);
                       self->Dispatch();
                     });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::header_limit) return SendStatusAndClose(431);
    if (ec.category() == beast::error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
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
  void WriteAnswer(std::shared_ptr<Response> res,
                   std::shared_ptr<std::promise<base::Result<void>>> done) {
    if (state == State::kClosed) {
      if (done) done->set_value(base::Fail(base::Error("http: write answer: connection closed")));
      return;
    }
    if (beast::iequals((*res)[http::field::connection], "close")) keep_alive = false;
    if (srv.shutting_down) keep_alive = false;
    res->keep_alive(keep_alive);
    write_pending = true;
    ArmTimeout(srv.options.write_timeout);
    http::async_write(
        socket, *res, [self = shared_from_this(), res, done](beast::error_code ec, size_t) {
          self->write_pending = false;
          if (ec) {
            if (done) {
              done->set_value(base::Fail(base::Errorf("http: write answer: {}", ec.message())));
            }
            return self->Close();
          }
          if (done) done->set_value({});
          self->MaybeContinue();
        });
  }

  void OnHandlerDone() {
    handler_done = true;
    MaybeContinue();
  }

  void MaybeContinue() {
    if (state != State::kHandling || !handler_done || write_pending) return;
    alarm.Disarm();
    if (keep_alive && !srv.shutting_down) return ReadRequest();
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

  void Close() {
    if (state == State::kClosed) return;
    state = State::kClosed;
    alarm.Disarm();
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    srv.RemoveConn(shared_from_this());
  }

  HttpServer::Impl& srv;
  tcp::socket socket;
  std::string local_address;
  std::string remote_address;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  std::array<char, 4096> scratch{};
  Alarm alarm;
  uint64_t alarm_generation = 0;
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
    auto res = BuildResponse();
    auto done = std::make_shared<std::promise<base::Result<void>>>();
    auto outcome = done->get_future();
    asio::post(conn_->srv.io,
               [conn = conn_, res = std::move(res), done] { conn->WriteAnswer(res, done); });
    result_ = outcome.get();
    return result_;
  }

  void Abort() override {
    if (done_) return;
    done_ = true;
    result_ = base::Fail(base::Error("http: write answer: connection aborted"));
    asio::post(conn_->srv.io, [conn = conn_] { conn->Close(); });
  }

  bool Done() const { return done_; }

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
  alarm.Disarm();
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
  req->local_address = local_address;
  req->body_too_large = too_large;
  if (!too_large) req->body = std::move(message.body());
  const unsigned version = message.version();
  const bool head = message.method() == http::verb::head;
  parser.reset();
  srv.pool.Submit([self = shared_from_this(), handler = srv.handler.load(), req, version, head] {
    Writer writer(self, version, head);
    bool returned = false;
    base::RunGuarded(self->srv.options.name, self->srv.options.report, [&] {
      (*handler)(*req, writer);
      returned = true;
    });
    if (!returned) {
      writer.Abort();
    } else if (!writer.Done()) {
      static_cast<void>(writer.Flush());
    }
    asio::post(self->srv.io, [self] { self->OnHandlerDone(); });
  });
}

}  // namespace

void HttpServer::Impl::AddConn(tcp::socket socket, const std::string& local_address) {
  if (shutting_down) return;
  auto conn = std::make_shared<Conn>(*this, std::move(socket), local_address);
  conns.insert(conn);
  {
    std::lock_guard lock(mu);
    open_conns = conns.size();
  }
  conn->ReadRequest();
}

void HttpServer::Impl::RemoveConn(const std::shared_ptr<Conn>& conn) {
  conns.erase(conn);
  {
    std::lock_guard lock(mu);
    open_conns = conns.size();
  }
  cv.notify_all();
}

void HttpServer::Impl::BeginShutdown() {
  shutting_down = true;
  for (auto& a : acceptors) a->Close();
  acceptors.clear();
  std::vector<std::shared_ptr<Conn>> waiting;
  for (const auto& c : conns) {
    if (c->state == Conn::State::kReading) waiting.push_back(c);
  }
  for (auto& c : waiting) c->Close();
  {
    std::lock_guard lock(mu);
    shutdown_begun = true;
  }
  cv.notify_all();
}

void HttpServer::Impl::CloseAll() {
  BeginShutdown();
  std::vector<std::shared_ptr<Conn>> all(conns.begin(), conns.end());
  for (auto& c : all) c->Close();
}

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  std::promise<void> closed;
  asio::post(impl_->io, [this, &closed] {
    impl_->CloseAll();
    closed.set_value();
  });
  closed.get_future().wait();
  impl_->pool.Stop();
  // Handlers have returned: nothing posts to io any more but what they left.
  asio::post(impl_->io, [this] { impl_->CloseAll(); });
  impl_->work.reset();
  impl_->io_thread.join();
}

void HttpServer::Serve(TcpListener listener) {
  const bool ipv6 = listener.IsIPv6();
  std::string address = listener.Address();
  asio::post(impl_->io, [impl = impl_.get(), fd = listener.TakeFd(), ipv6, address]() mutable {
    if (impl->shutting_down) return;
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

void HttpServer::SetHandler(HttpHandler handler) {
  impl_->handler.store(std::make_shared<const HttpHandler>(std::move(handler)));
}

base::Result<void> HttpServer::Shutdown(const base::Context& ctx) {
  Impl& impl = *impl_;
  asio::post(impl.io, [&impl] { impl.BeginShutdown(); });
  auto wake = ctx.AfterCancel([&impl] {
    std::lock_guard lock(impl.mu);
    impl.cv.notify_all();
  });
  std::unique_lock lock(impl.mu);
  impl.cv.wait(lock, [&] { return (impl.shutdown_begun && impl.open_conns == 0) || ctx.Done(); });
  if (impl.shutdown_begun && impl.open_conns == 0) return {};
  lock.unlock();
  asio::post(impl.io, [&impl] { impl.CloseAll(); });
  return base::Fail(*ctx.Err());
}

}  // namespace qm::platform
