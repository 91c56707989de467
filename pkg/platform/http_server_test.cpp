#include "pkg/platform/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <latch>
#include <thread>

#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/platform/form.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;
using testutil::FailsWith;

// A plain socket client, so tests control every byte (trickling, half
// requests) and see exactly what the server sends.
class RawClient {
 public:
  explicit RawClient(int port, bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  }
  ~RawClient() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  bool connected() const { return connected_; }
  void Send(std::string_view s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }

  // Reads until the server closes the connection (10 s at most).
  std::string ReadToClose() {
    std::string out;
    while (ReadSome(out)) {
    }
    return out;
  }

  // Reads one answer: the header and a Content-Length body ("" on close).
  std::string ReadAnswer(bool head = false) {
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      if (!ReadSome(pending_)) return std::exchange(pending_, "");
    }
    size_t header_end = pending_.find("\r\n\r\n") + 4;
    size_t length = 0;
    if (!head) {
      auto lower = pending_.substr(0, header_end);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto at = lower.find("content-length: "); at != std::string::npos) {
        length = std::stoul(lower.substr(at + 16));
      }
    }
    while (pending_.size() < header_end + length) {
      if (!ReadSome(pending_)) break;
    }
    std::string answer = pending_.substr(0, header_end + length);
    pending_.erase(0, answer.size());
    return answer;
  }

 private:
  bool ReadSome(std::string& out) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// Echoes what it received: "<method> <path> q=<query> body=<body>".
void Echo(const ServerRequest& req, ResponseWriter& w) {
  w.Headers().Set("Content-Type", "text/plain");
  auto body = req.Body();
  if (!body) {
    w.SetStatus(400);
    w.Write("invalid body: " + body.error().message());
    return;
  }
  w.Write(fmt::format("{} {} q={} body={}", req.method, req.path, req.query, *body));
}

// Options with a few fields changed (designated initializers would leave the
// others to -Wmissing-field-initializers).
HttpServerOptions Opts(const std::function<void(HttpServerOptions&)>& change) {
  HttpServerOptions o;
  change(o);
  return o;
}

// A server on a fresh 127.0.0.1 port, run by its own task as an owner runs
// it; Stop (or the destructor) ends Run and waits for it.
struct Served {
  explicit Served(HttpHandler h, HttpServerOptions options = {},
                  const std::string& host = "127.0.0.1")
      : server(std::move(h), std::move(options)) {
    auto l = TcpListener::Listen(host, 0);
    EXPECT_TRUE(l.has_value());
    port = l->Port();
    server.Serve(std::move(*l));
    serving = base::StartTask("test-serve", {},
                              [this](std::stop_token) { stopped = server.Run(run.first); });
  }
  ~Served() { static_cast<void>(Stop()); }

  // What Run returned.
  base::Result<void> Stop() {
    run.second();
    if (serving.joinable()) serving.join();
    return stopped;
  }

  HttpServer server;
  int port = 0;
  std::pair<base::Context, base::CancelFunc> run = base::WithCancel(base::Context::Background());
  base::Result<void> stopped;
  std::jthread serving;
};

TEST(TcpListener, SecondBindOnTheSamePortFails) {
  for (std::string host : {"127.0.0.1", "::1"}) {
    auto first = TcpListener::Listen(host, 0);
    if (!first && host == "::1") continue;  // no IPv6 on this machine
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto second = TcpListener::Listen(host, first->Port());
    EXPECT_THAT(second, FailsWith(fmt::format("listen tcp {}: bind: Address already in use",
                                              first->Address())));
    ASSERT_FALSE(second.has_value());
    ASSERT_NE(second.error().As<base::Errno>(), nullptr);
    EXPECT_EQ(second.error().As<base::Errno>()->value, EADDRINUSE);
  }
}

TEST(TcpListener, ServedListenerStillRefusesASecondBind) {
  Served s(Echo);
  EXPECT_FALSE(TcpListener::Listen("127.0.0.1", s.port).has_value());
}

TEST(HttpServer, AnswersRequestsOnAKeptAliveConnection) {
  Served s(Echo);
  RawClient c(s.port);
  c.Send("GET /a/b?x=1&y=2 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string first = c.ReadAnswer();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_TRUE(first.ends_with("GET /a/b q=x=1&y=2 body=")) << first;
  c.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_TRUE(c.ReadAnswer().ends_with("POST /p q= body=hello"));
  c.Send("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadAnswer(/*head=*/true), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("ok");
  EXPECT_TRUE(c.ReadAnswer().ends_with("POST /e q= body=ok"));
  c.Send("HEAD /h HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string head = c.ReadToClose();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: 16\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "a HEAD answer has no body: " << head;
}

TEST(HttpServer, ServesIPv6Loopback) {
  if (auto l = TcpListener::Listen("::1", 0); !l) {
    GTEST_SKIP() << "no IPv6 loopback: " << l.error().message();
  }
  Served s(Echo, {}, "::1");
  RawClient c(s.port, /*ipv6=*/true);
  c.Send("GET /six HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.ReadToClose().ends_with("GET /six q= body="));
}

TEST(HttpServer, BodyOverTheLimitGetsTheHandlersOwnAnswerAndCloses) {
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"declared length over the limit",
       "POST /j HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world"},
      {"chunked body over the limit",
       "POST /j HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Served s(Echo, Opts([](auto& o) { o.max_body_bytes = 10; }));
    RawClient c(s.port);
    c.Send(tc.request);
    std::string answer = c.ReadToClose();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("invalid body: http: request body too large")) << answer;
  }
  Served s(Echo, Opts([](auto& o) { o.max_body_bytes = 10; }));
  RawClient c(s.port);
  c.Send("POST /j HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_TRUE(c.ReadAnswer().ends_with("body=0123456789")) << "a body at the limit is read";
}

TEST(HttpServer, BadRequestsAreAnsweredByTheServer) {
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  const Case cases[] = {
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"header over the limit",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int calls = 0;
    Served s([&](const ServerRequest&, ResponseWriter&) { ++calls; },
             Opts([](auto& o) { o.max_header_bytes = 1024; }));
    RawClient c(s.port);
    c.Send(tc.request);
    EXPECT_TRUE(c.ReadToClose().starts_with(tc.status_line));
    EXPECT_EQ(calls, 0);
  }
}

TEST(HttpServer, TricklingHeaderIsCutOffAtTheHeaderDeadline) {
  base::FakeClock clock;
  std::atomic<int> calls{0};
  Served s([&](const ServerRequest&, ResponseWriter&) { ++calls; },
           Opts([&](auto& o) { o.clock = &clock; }));
  RawClient c(s.port);
  c.Send("GET / HTTP/1.1\r\n");
  ASSERT_TRUE(clock.WaitForTimers(1));
  for (int i = 0; i < 4; ++i) {
    clock.Advance(1s);
    c.Send("X-Slow: 1\r\n");  // every byte on time, the whole header not
  }
  clock.Advance(1s);
  EXPECT_EQ(c.ReadToClose(), "") << "cut off without an answer";
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServer, IdleKeptAliveConnectionIsClosedAtTheHeaderDeadline) {
  base::FakeClock clock;
  Served s(Echo, Opts([&](auto& o) {
             o.clock = &clock;
             o.write_timeout = {};  // only the header deadline is armed
           }));
  RawClient c(s.port);
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.ReadAnswer().starts_with("HTTP/1.1 200 OK"));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(5s);
  EXPECT_EQ(c.ReadToClose(), "");
}

TEST(HttpServer, HandlerFaultClosesTheConnectionAndServingGoesOn) {
  base::LogCapture logs;
  std::vector<std::string> reported;
  std::mutex mu;
  Served s(
      [](const ServerRequest& req, ResponseWriter& w) {
        if (req.path == "/boom") throw std::runtime_error("handler broke");
        w.Write("fine");
      },
      Opts([&](auto& o) {
        o.name = "test-serve";
        o.report = [&](const base::Error& e) {
          std::lock_guard lock(mu);
          reported.push_back(e.message());
        };
      }));
  RawClient c(s.port);
  c.Send("GET /boom HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.ReadToClose(), "");
  EXPECT_TRUE(logs.Contains("[daemon] goroutine panic name=test-serve err=handler broke"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(reported, std::vector<std::string>{"handler broke"});
  }
  RawClient again(s.port);
  again.Send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(again.ReadAnswer().ends_with("fine"));
}

TEST(HttpServer, AbortSendsNothingAndFlushSendsBeforeTheHandlerReturns) {
  std::latch answered(1);
  std::atomic<bool> flush_ok{false};
  Served s([&](const ServerRequest& req, ResponseWriter& w) {
    if (req.path == "/abort") {
      w.Write("never sent");
      w.Abort();
      w.Write("nor this");
      return;
    }
    w.Write("flushed");
    flush_ok = w.Flush().has_value();
    w.Write(" and not this");
    answered.wait();  // the client reads the answer while the handler still runs
  });
  RawClient aborted(s.port);
  aborted.Send("GET /abort HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(aborted.ReadToClose(), "");

  RawClient flushed(s.port);
  flushed.Send("GET /flush HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(flushed.ReadAnswer().ends_with("\r\n\r\nflushed"));
  answered.count_down();
  EXPECT_TRUE(testutil::WaitFor([&] { return flush_ok.load(); }));
}

TEST(HttpServer, SetHandlerSwapsForLaterRequests) {
  Served s([](const ServerRequest&, ResponseWriter& w) { w.Write("first"); });
  RawClient c(s.port);
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.ReadAnswer().ends_with("first"));
  s.server.SetHandler([](const ServerRequest&, ResponseWriter& w) { w.Write("second"); });
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.ReadAnswer().ends_with("second"));
}

TEST(HttpServer, StopLetsARunningRequestAnswerAndClosesIdleConnections) {
  std::latch entered(1);
  std::latch release(1);
  Served s([&](const ServerRequest&, ResponseWriter& w) {
    entered.count_down();
    release.wait();
    w.Write("late answer");
  });
  RawClient idle(s.port);
  RawClient busy(s.port);
  busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  entered.wait();
  base::Result<void> stopped = base::Fail(base::Error("not yet"));
  std::jthread stopper([&] { stopped = s.Stop(); });
  EXPECT_EQ(idle.ReadToClose(), "");
  release.count_down();
  std::string answer = busy.ReadToClose();
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("late answer")) << answer;
  busy.Close();  // the server stops lingering
  stopper.join();
  EXPECT_TRUE(stopped.has_value());
  RawClient refused(s.port);
  EXPECT_FALSE(refused.connected()) << "nothing accepts once Run has returned";

  auto late = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(late.has_value());
  const int late_port = late->Port();
  s.server.Serve(std::move(*late));
  EXPECT_FALSE(RawClient(late_port).connected()) << "Serve after Run closes the listener";
  EXPECT_THAT(s.server.Run(base::Context::Background()), FailsWith("http: server already ran"));
}

TEST(HttpServer, StopWithAStuckHandlerReturnsAtItsLimit) {
  base::FakeClock clock;
  std::latch entered(1);
  std::latch release(1);
  auto s = std::make_unique<Served>(
      [&](const ServerRequest&, ResponseWriter& w) {
        entered.count_down();
        release.wait();
        w.Write("too late");
        EXPECT_THAT(w.Flush(), FailsWith("http: write answer: server stopped"));
      },
      Opts([&](auto& o) {
        o.clock = &clock;
        o.write_timeout = {};
      }));
  RawClient busy(s->port);
  busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  entered.wait();
  const size_t armed = clock.PendingTimers();
  std::atomic<bool> returned{false};
  base::Result<void> stopped;
  std::jthread stopper([&] {
    stopped = s->Stop();
    returned = true;
  });
  ASSERT_TRUE(clock.WaitForTimers(armed + 1)) << "the stop limit is armed";
  clock.Advance(4s);
  EXPECT_FALSE(returned.load());
  clock.Advance(1s);  // the default limit: 5 s
  stopper.join();
  EXPECT_THAT(stopped, FailsWith("context deadline exceeded"));
  EXPECT_TRUE(base::Is(stopped.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(busy.ReadToClose(), "") << "closed at the limit, without an answer";
  release.count_down();
  s.reset();  // waits for the handler
}

TEST(HttpServer, AFaultInTheServeLoopClosesEveryConnectionAndEndsRun) {
  base::LogCapture logs;
  std::atomic<int> accepted{0};
  Served s(Echo, Opts([&](auto& o) {
             o.same_user_only = true;
             o.peer_owner = [&](int) -> base::Result<uid_t> {
               if (++accepted == 2) throw std::runtime_error("lookup broke");
               return ::geteuid();
             };
           }));
  RawClient open(s.port);
  open.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(open.ReadAnswer().ends_with("GET /a q= body="));
  RawClient faulting(s.port);
  EXPECT_EQ(faulting.ReadToClose(), "");
  EXPECT_EQ(open.ReadToClose(), "") << "the kept-alive connection is closed too";
  s.serving.join();
  EXPECT_TRUE(logs.Contains("[daemon] goroutine panic name=test-serve err=lookup broke"));
  EXPECT_FALSE(RawClient(s.port).connected());
}

TEST(Form, EncodesSortedAndParsesBack) {
  EXPECT_EQ(EncodeForm({{"scope", "profile email"}, {"a", "x&y=z/é~"}, {"b", ""}}),
            "a=x%26y%3Dz%2F%C3%A9~&b=&scope=profile+email");
  auto fields = ParseForm("code=a%20b+c&&state=1&code=second&bad=%zz&flag");
  EXPECT_EQ(fields, (std::vector<FormField>{
                        {"code", "a b c"}, {"state", "1"}, {"code", "second"}, {"flag", ""}}));
  EXPECT_EQ(FirstFormValue(fields, "code"), "a b c");
  EXPECT_EQ(FirstFormValue(fields, "missing"), std::nullopt);
}

}  // namespace
}  // namespace qm::platform
