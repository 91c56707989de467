/*
 * Drives the HTTP server over real loopback sockets and checks what a client sees on the wire:
 * answers, closes, and the limits on time, size, connections and memory. Apart from the first bind
 * test and the form test, each test starts a Served, which binds a free port and runs the server
 * on its own task, then talks to it through raw sockets. An empty read stands for a connection
 * closed without an answer. Time limits run on a FakeClock declared ahead of the server, and a
 * test waits for a timer to be armed before advancing it. Handlers held in place wait on a latch
 * or a context that the test releases.
 */
#include "pkg/platform/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <latch>
#include <thread>

#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/platform/form.h"
#include "pkg/platform/socket_owner.h"
#include "pkg/testutil/other_user.h"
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
  // Connects at once and only records the outcome, because some tests expect the connect to be
  // refused. A connect succeeds as soon as the kernel has queued the connection, so connected()
  // says nothing about whether the server will keep it.
  explicit RawClient(int port, bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Large enough for either family and zeroed, so the fields not set below (the IPv6 flow and
    // scope) stay zero; len then tells connect the real size of the family used.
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
    // The descriptor becomes -1 before the close, so an explicit Close followed by the destructor
    // closes it once. A second close could hit a number that the server, in this same process, has
    // been given since.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  bool connected() const { return connected_; }
  // Adds the flag to those already set. Needed where many clients send more than the server will
  // read: a blocking send would stop the test once the socket buffers are full.
  void SetNonBlocking() { ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK); }
  // MSG_NOSIGNAL turns a send to a closed connection into an error instead of a SIGPIPE that would
  // end the test process. The result is dropped on purpose: tests judge by what they read back.
  void Send(std::string_view s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }

  // Reads until the server closes the connection (10 s at most).
  std::string ReadToClose() {
    // Starts empty and leaves pending_ alone: bytes an earlier ReadAnswer received beyond its own
    // answer are not part of this result.
    std::string out;
    while (ReadSome(out)) {
    }
    return out;
  }

  // Reads one answer: the header and a Content-Length body ("" on close).
  std::string ReadAnswer(bool head = false) {
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      // A close before the blank line hands back whatever part of a header came and empties
      // pending_, so "" means that not one byte arrived.
      if (!ReadSome(pending_)) return std::exchange(pending_, "");
    }
    size_t header_end = pending_.find("\r\n\r\n") + 4;
    size_t length = 0;
    // A HEAD answer names the length of a body that is not sent; counting it would wait for bytes
    // that never come. Tests pass head for the interim 100 answer too, which also ends at its
    // blank line.
    if (!head) {
      auto lower = pending_.substr(0, header_end);
      // Header names are matched in lower case. The cast matters because std::tolower is undefined
      // for a negative char.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto at = lower.find("content-length: "); at != std::string::npos) {
        // 16 is the length of "content-length: ", and stoul stops at the carriage return:
        // "content-length: 26" gives 26. An answer without the field counts as having no body.
        length = std::stoul(lower.substr(at + 16));
      }
    }
    while (pending_.size() < header_end + length) {
      if (!ReadSome(pending_)) break;
    }
    // Cuts off exactly one answer and keeps the rest for the next call, so two answers that arrive
    // in one recv are still handed out one at a time. If the connection closed in mid-body, substr
    // stops at what there is.
    std::string answer = pending_.substr(0, header_end + length);
    pending_.erase(0, answer.size());
    return answer;
  }

 private:
  bool ReadSome(std::string& out) {
    pollfd p{fd_, POLLIN, 0};
    // The 10 s apply to each read, not to the whole answer: bytes that arrive start the wait anew.
    // A timeout and a poll error both end the reading as a close does.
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
  // The server runs the handler even when the body passed the limit, so the 400 below is this
  // handler's own. The limit tests look for its text, "invalid body: " followed by the error's
  // message.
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
    // Port 0 lets the kernel choose, so tests never compete for a fixed port. The chosen number
    // has to be read before the listener is moved into the server.
    auto l = TcpListener::Listen(host, 0);
    EXPECT_TRUE(l.has_value());
    port = l->Port();
    // Handing the listener over before the task starts means a client may connect as soon as the
    // constructor returns: it waits in the backlog until Run takes it, and no test has to wait for
    // the server to be ready.
    server.Serve(std::move(*l));
    // Started in the constructor's body, when every member the lambda touches exists. Run is ended
    // by cancelling its context, so the stop token goes unused.
    serving = base::StartTask("test-serve", {},
                              [this](std::stop_token) { stopped = server.Run(run.first); });
  }
  ~Served() { static_cast<void>(Stop()); }

  // What Run returned.
  base::Result<void> Stop() {
    // Cancel first, then join: joining alone would wait for a Run that nothing has told to end.
    // The joinable check lets a test call Stop, or join the task itself, before the destructor
    // calls it again.
    run.second();
    if (serving.joinable()) serving.join();
    // Written by the serving task, so it may be read only after the join. If Run left by an
    // exception, the assignment never happened and the initial value is returned.
    return stopped;
  }

  // Declared first and so destroyed last: by then the serving task has been joined, and only the
  // server's own wait for running handlers remains.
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
    // The first listener must still be alive here, since it is what holds the port. Both the
    // message and the Errno it carries are checked, because callers may tell "in use" apart by
    // value instead of text.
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
  // Here the socket has already moved from the TcpListener into the server, and the port must stay
  // exclusive all the same.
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
  // The client holds its body back until the interim answer is in, as Expect: 100-continue asks. A
  // server that waited for the body first would leave both sides waiting.
  EXPECT_EQ(c.ReadAnswer(/*head=*/true), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("ok");
  EXPECT_TRUE(c.ReadAnswer().ends_with("POST /e q= body=ok"));
  c.Send("HEAD /h HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string head = c.ReadToClose();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  // The length a GET would have had: "HEAD /h q= body=" is 16 characters. The next check shows
  // that none of them is sent.
  EXPECT_NE(head.find("Content-Length: 16\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "a HEAD answer has no body: " << head;
}

TEST(HttpServer, ServesIPv6Loopback) {
  // The probe listener lives only as long as this if statement; Served then binds a free port of
  // its own. A machine without IPv6 skips the test instead of failing it.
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
  // Both bodies are 11 bytes against a limit of 10. The first is known to be too long from its
  // header alone; the second only while reading, when the chunk of 5 follows the chunk of 6.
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
    // Reading to the close, not just one answer, shows that the server really closes as its
    // "Connection: close" says.
    std::string answer = c.ReadToClose();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("invalid body: http: request body too large")) << answer;
  }
  Served s(Echo, Opts([](auto& o) { o.max_body_bytes = 10; }));
  RawClient c(s.port);
  // The limit is inclusive: exactly 10 bytes pass.
  c.Send("POST /j HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_TRUE(c.ReadAnswer().ends_with("body=0123456789")) << "a body at the limit is read";
}

TEST(HttpServer, BadRequestsAreAnsweredByTheServer) {
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  // The first has no target or version and does not parse; the second is over the 1024 limit
  // through X-Big's 2000 characters alone. The server answers both itself, so the handler count
  // stays 0.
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

TEST(HttpServer, BodyOverTheDefaultMebibyteIsTheHandlersToAnswer) {
  // 1.1 times 1,048,576, rounded up: 104,858 bytes over the default limit.
  const std::string big(1153434, 'x');  // 1.1 MiB
  // The first request sends its header and not one body byte, so an answer to it proves that the
  // declared length is enough to decide. The second sends the whole body as a single chunk, with
  // its size in hex: 11999a.
  const std::string requests[] = {
      fmt::format("POST /j HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", big.size()),
      fmt::format("POST /j HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
                  "chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                  big.size(), big),
  };
  Served s(Echo);
  for (const auto& request : requests) {
    RawClient c(s.port);
    c.Send(request);
    // The end of the answer is found by its Content-Length, so this check does not depend on how
    // or when the close arrives.
    std::string answer = c.ReadAnswer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer.substr(0, 200);
    EXPECT_TRUE(answer.ends_with("invalid body: http: request body too large"));
  }
}

// Requests whose framing or target a handler must never see: each is
// answered 400 and closed, and the bytes after it are not read as a request.
TEST(HttpServer, FramingAndTargetFaultsGet400AndCloseBeforeAnyHandler) {
  // A complete request placed where the body of the first would be. If the server read it as a
  // request, a second status line would come back or the handler count would rise.
  const std::string smuggled = "GET /SMUGGLED HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  // What counts is the last transfer coding: "chunked, gzip" leaves the end of the body unknown,
  // in one field or two. A Content-Length beside it does not help, even one that fits the bytes
  // exactly, and one over the body limit must still get this 400 instead of reaching the handler
  // as a body that is too large.
  const Case cases[] = {
      {"Transfer-Encoding gzip: the body would be a second request",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled},
      {"Transfer-Encoding identity",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled},
      {"chunked before gzip in one field",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled},
      {"chunked before gzip in two fields",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "gzip\r\n\r\n0\r\n\r\n" +
           smuggled},
      {"an empty Transfer-Encoding",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: \r\n\r\n" + smuggled},
      {"gzip beside a Content-Length",
       fmt::format("POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: "
                   "{}\r\n\r\n{}",
                   smuggled.size(), smuggled)},
      {"gzip beside a Content-Length over the body limit",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: "
       "99999999\r\n\r\n" +
           smuggled},
      {"Content-Length before chunked",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n" +
           smuggled},
      {"chunked on HTTP/1.0",
       "POST /a HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
      {"absolute-form target", "GET http://evil.example/health HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"authority-form target",
       "CONNECT evil.example:443 HTTP/1.1\r\nHost: evil.example:443\r\n\r\n"},
      {"asterisk target on GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"two Host fields",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1:1\r\nHost: evil.example\r\n\r\n"},
      {"two equal Host fields", "GET /health HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n"},
  };
  // Atomic because handlers run on worker tasks while the test reads the count. One server takes
  // all the cases, so closing one connection must leave it able to answer the next.
  std::atomic<int> calls{0};
  Served s([&](const ServerRequest&, ResponseWriter& w) {
    ++calls;
    w.Write("handled");
  });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(s.port);
    c.Send(tc.request);
    const std::string answer = c.ReadToClose();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    // The search starts at 1 to pass over the status line at 0; any later match would be a second
    // answer.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "one answer only: " << answer;
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServer, FramingThatEndsInChunkedAndOptionsStarReachTheHandler) {
  struct Case {
    const char* name;
    std::string request;
    const char* echoed;
  };
  // The counterpart of the refused cases: here chunked comes last, so the body's end is known. Two
  // fields count as one list in order, and "Chunked" matches whatever its case. Only the chunking
  // is undone: "hello" reaches the handler as sent, whatever gzip claims.
  const Case cases[] = {
      {"gzip, chunked in one field",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, "
       "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "POST /a q= body=hello"},
      {"gzip then chunked in two fields",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
       "Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "POST /a q= body=hello"},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS * q= body="},
  };
  Served s(Echo);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(s.port);
    c.Send(tc.request);
    EXPECT_TRUE(c.ReadAnswer().ends_with(tc.echoed));
    // A second request on the same connection. Had the end of the chunked body been misjudged by a
    // single byte, this one would be parsed from the wrong place.
    c.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(c.ReadAnswer().ends_with("GET /next q= body=")) << "the stream stays in step";
  }
}

TEST(HttpServer, ConnectionsPastTheCapOfTheirListenerAreClosedWhenNoneIsIdle) {
  // Cancelled on every way out, before the server goes, so no handler is
  // left blocked.
  auto [unblocked, release] = base::WithCancel(base::Context::Background());
  std::atomic<int> blocked{0};
  Served s(
      [&](const ServerRequest& req, ResponseWriter& w) {
        if (req.path.starts_with("/block")) {
          ++blocked;
          unblocked.Wait();
        }
        Echo(req, w);
      },
      Opts([](auto& o) { o.max_connections = 2; }));
  // Declared after the server, so it is destroyed before it: when an ASSERT returns early, the
  // handlers are let go first, and the server's stop does not have to sit out its limit on them.
  struct Release {
    base::CancelFunc& f;
    ~Release() { f(); }
  } release_on_exit{release};
  // Both awaiting their answers, so neither gives up its place.
  RawClient first(s.port);
  first.Send("GET /block1 HTTP/1.1\r\nHost: h\r\n\r\n");
  RawClient second(s.port);
  second.Send("GET /block2 HTTP/1.1\r\nHost: h\r\n\r\n");
  // Without this wait a connection whose request has not been read yet would still count as idle,
  // and the third client could take its place instead of being closed.
  ASSERT_TRUE(testutil::WaitFor([&] { return blocked.load() == 2; }));
  RawClient third(s.port);
  ASSERT_TRUE(third.connected()) << "the kernel accepts; the server closes";
  third.Send("GET /third HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(third.ReadToClose(), "");

  auto other = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(other.has_value());
  const int other_port = other->Port();
  // Added while Run is serving. Two connections are already open, so a cap counted over the whole
  // server would refuse the one below.
  s.server.Serve(std::move(*other));
  RawClient on_other(other_port);  // the cap is per listener
  on_other.Send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(on_other.ReadAnswer().ends_with("GET /other q= body="));

  release();
  EXPECT_TRUE(second.ReadAnswer().ends_with("GET /block2 q= body=")) << "kept its place";
  EXPECT_TRUE(first.ReadAnswer().ends_with("GET /block1 q= body="));
  first.Close();
  // Tried repeatedly, each time on a new connection, because the server learns of the close only
  // some time after the client makes it.
  EXPECT_TRUE(testutil::WaitFor([&] {
    RawClient again(s.port);
    again.Send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
    return again.ReadAnswer().ends_with("GET /again q= body=");
  })) << "a closed connection frees its place";
}

TEST(HttpServer, AtTheCapANewcomerTakesThePlaceOfTheLongestIdleConnection) {
  // Never advanced, so the header deadline cannot close an idle connection: a close seen here
  // comes from the cap. It stands before the server because the server's clock must outlive it.
  base::FakeClock clock;
  // Cancelled on every way out, before the server goes, so no handler is
  // left blocked.
  auto [unblocked, release] = base::WithCancel(base::Context::Background());
  std::atomic<int> blocked{0};
  Served s(
      [&](const ServerRequest& req, ResponseWriter& w) {
        if (req.path == "/block") {
          ++blocked;
          unblocked.Wait();
        }
        Echo(req, w);
      },
      Opts([&](auto& o) {
        o.max_connections = 3;
        o.clock = &clock;
      }));
  struct Release {
    base::CancelFunc& f;
    ~Release() { f(); }
  } release_on_exit{release};
  auto answered = [](RawClient& c, std::string_view path) {
    c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", path));
    return c.ReadAnswer().ends_with(fmt::format("GET {} q= body=", path));
  };
  // The oldest connection: idle first, then its request is in progress.
  RawClient busy(s.port);
  // The oldest connection has also been idle once, but by the time of the newcomer it has a
  // request in progress. It would be the wrong choice if the server went by age, or by a waiting
  // time it had failed to reset.
  ASSERT_TRUE(answered(busy, "/before"));
  busy.Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(testutil::WaitFor([&] { return blocked.load() == 1; }));
  // With this one and the next, the cap of 3 is full. Each is answered before the next one
  // connects, which makes this the one that has waited longest.
  RawClient older(s.port);
  ASSERT_TRUE(answered(older, "/older"));
  RawClient newer(s.port);
  ASSERT_TRUE(answered(newer, "/newer"));

  // The server sees a kept-alive connection idle only once its answer is
  // out, a moment after the client has it: a newcomer refused before then
  // tries again.
  std::unique_ptr<RawClient> newcomer;
  ASSERT_TRUE(testutil::WaitFor([&] {
    newcomer = std::make_unique<RawClient>(s.port);
    return answered(*newcomer, "/newcomer");
  }));
  EXPECT_EQ(older.ReadToClose(), "") << "the longest idle gave up its place";
  EXPECT_TRUE(answered(newer, "/newer-again")) << "a later idle one kept its place";

  release();
  EXPECT_TRUE(busy.ReadAnswer().ends_with("GET /block q= body=")) << "in progress, never evicted";
}

TEST(HttpServer, RequestBytesPastTheServersBudgetCloseTheConnectionUnanswered) {
  // Tells the test that the handler has its body, and so that the bytes are being held. A latch of
  // 1 may be counted down only once, so just one request may use /hold.
  std::latch entered(1);
  std::latch release(1);
  Served s(
      [&](const ServerRequest& req, ResponseWriter& w) {
        if (req.path == "/hold") {
          entered.count_down();
          release.wait();
        }
        w.Write(fmt::format("{} {}", req.path, req.body.size()));
      },
      Opts([](auto& o) { o.max_buffered_bytes = 100'000; }));
  auto post = [](const char* path, size_t size) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n{}", path, size,
                       std::string(size, 'b'));
  };
  {
    RawClient alone(s.port);
    // 90,000 bytes are far below the default body limit of 1 MiB, so it is the budget that closes
    // this connection. Alone, 60,000 bytes fit the budget of 100,000 and 90,000 do not: it is not
    // a plain limit on body size.
    alone.Send(post("/alone", 90'000));
    EXPECT_EQ(alone.ReadToClose(), "") << "one body past the budget";
  }
  RawClient holder(s.port);
  holder.Send(post("/hold", 60'000));
  // From here 60,000 bytes are held by a running handler. Another 60,000 would make 120,000, so
  // the next client is closed although its body would fit alone.
  entered.wait();
  {
    RawClient beside(s.port);
    beside.Send(post("/beside", 60'000));
    EXPECT_EQ(beside.ReadToClose(), "") << "a body beside one a handler still holds";
  }
  release.count_down();
  EXPECT_TRUE(holder.ReadAnswer().ends_with("/hold 60000"));
  // The same size as the one refused above. It passes only because the finished request gave its
  // bytes back.
  RawClient after(s.port);
  after.Send(post("/after", 60'000));
  EXPECT_TRUE(after.ReadAnswer().ends_with("/after 60000")) << "the held body was let go";
}

// A connection waiting for its next request holds none of the budget: many
// kept-alive ones past what their read buffers would take all stay served.
TEST(HttpServer, IdleConnectionsHoldNoneOfTheBytesBudget) {
  // The first round opens 20 connections and the second uses each again after it sat idle. Were
  // each idle one to hold 5,000 bytes, the 20 together would use up the whole 100,000.
  Served s(Echo, Opts([](auto& o) { o.max_buffered_bytes = 100'000; }));
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      if (round == 0) clients.push_back(std::make_unique<RawClient>(s.port));
      const std::string path = fmt::format("/r{}c{}", round, i);
      clients[i]->Send(fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", path));
      EXPECT_TRUE(clients[i]->ReadAnswer().ends_with(fmt::format("GET {} q= body=", path))) << path;
    }
  }
}

// Kilobytes of this process's memory: "VmRSS" now, "VmHWM" at its peak.
long StatusKilobytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the name and its colon; stol passes over the blanks and stops before the unit, so
    // "VmRSS:    5120 kB" gives 5120.
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Connections waiting in the accept queue of the 127.0.0.1 listener on port
// (the rx_queue of its LISTEN row in /proc/net/tcp); -1 when not found.
long AcceptQueue(int port) {
  std::ifstream table("/proc/net/tcp");
  // The row's local port in four upper-case hex digits, an all-zero remote end, and state 0A,
  // which is LISTEN. Port 8080 is looked for as ":1F90 00000000:0000 0A ".
  const std::string listening = fmt::format(":{:04X} 00000000:0000 0A ", port);
  std::string line;
  while (std::getline(table, line)) {
    const size_t at = line.find(listening);
    if (at == std::string::npos) continue;
    // "<tx_queue>:<rx_queue>", 8 hex digits each.
    return std::stol(line.substr(at + listening.size() + 9, 8), nullptr, 16);
  }
  return -1;
}

using testutil::kSanitized;

TEST(HttpServer, AThousandStalledBodiesLeaveALegitimateRequestFastAndMemorySmall) {
  base::FakeClock clock;  // no deadline ends the stalled connections
  Served s(Echo, Opts([&](auto& o) { o.clock = &clock; }));
  const long rss_before = StatusKilobytes("VmRSS");
  // Each declares a 1 MiB body, sends all of it but the last byte, and stalls.
  constexpr size_t kBody = 1u << 20;
  // Exactly the default max_body_bytes, so the server accepts each declared length and has to hold
  // what arrives.
  const std::string header =
      fmt::format("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", kBody);
  const std::string chunk(64u << 10, 'z');
  std::vector<std::unique_ptr<RawClient>> stalled;
  const auto flood_started = std::chrono::steady_clock::now();
  // Well past the other defaults as well: 1000 connections against 256 places, and close to 1000
  // MiB offered against a budget of 32 MiB.
  for (int i = 0; i < 1000; ++i) {
    auto c = std::make_unique<RawClient>(s.port);
    // Both ends of each connection live in this process, so its descriptor limit must leave room
    // for the 1000 client sockets beside those the server keeps open.
    ASSERT_TRUE(c->connected()) << i;
    c->SetNonBlocking();
    c->Send(header);
    stalled.push_back(std::move(c));
  }
  // The strict comparison leaves the last chunk out: 15 chunks of 65,536 make 983,040 bytes.
  for (size_t sent = 0; sent + chunk.size() < kBody; sent += chunk.size()) {
    for (auto& c : stalled) c->Send(chunk);  // full buffers and closed ones just drop it
  }
  // kBody is a multiple of the chunk, so this is 0 + 65,536 - 1 = 65,535 bytes. Together with the
  // loop that is 1,048,575, one short of the declared body.
  for (auto& c : stalled) c->Send(std::string(kBody % chunk.size() + chunk.size() - 1, 'z'));
  // The stalled connections are in place once the server has taken all of
  // them off the accept queue (each kept, or closed unanswered).
  ASSERT_TRUE(testutil::WaitFor([&] { return AcceptQueue(s.port) == 0; }));
  const auto flood = std::chrono::steady_clock::now() - flood_started;

  const auto started = std::chrono::steady_clock::now();
  RawClient legit(s.port);
  legit.Send("GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string answer = legit.ReadAnswer();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(answer.ends_with("GET /health q= body=")) << answer;
  // A starved request waits for ever (no deadline ends the flood); a
  // sanitizer build is many times slower at answering even a free one.
  EXPECT_LT(took, kSanitized ? 10s : 1s);
  const long rss_after = StatusKilobytes("VmRSS");
  const long peak = StatusKilobytes("VmHWM");
  std::cout << fmt::format(
      "[ figures ] flood in place after {} ms; legitimate request {} us; RSS {} -> {} KiB, peak "
      "{} KiB\n",
      std::chrono::duration_cast<std::chrono::milliseconds>(flood).count(),
      std::chrono::duration_cast<std::chrono::microseconds>(took).count(), rss_before, rss_after,
      peak);
  // Sanitizers add memory of their own, so the bound holds for plain builds only. The peak covers
  // the process's whole life, including tests that ran before this one in the same process.
  if (!kSanitized) {
    EXPECT_LT(peak, 100 * 1024) << "KiB";
  }
}

TEST(HttpServer, APollingClientIsAnsweredThroughEveryHandlerSwap) {
  auto answering = [](std::string word) {
    return [word](const ServerRequest&, ResponseWriter& w) { w.Write(word); };
  };
  Served s(answering("pre-run"));
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  // Touched only by the poller until it has been joined, which is why it needs no lock.
  std::vector<std::string> failures;
  std::jthread poller([&] {
    std::unique_ptr<RawClient> kept;
    for (int i = 0; !done.load(); ++i) {
      // Half the polls on one kept-alive connection, half on fresh ones.
      const bool fresh = i % 2 == 0;
      // Even rounds connect anew and odd ones reuse that connection, so each normally carries two
      // requests. After a failure the next round connects again.
      if (fresh || !kept) kept = std::make_unique<RawClient>(s.port);
      if (!kept->connected()) {
        failures.push_back("refused");
        continue;
      }
      kept->Send("GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
      const std::string answer = kept->ReadAnswer();
      // Either word is right, since a swap may land while a request is on its way. No answer at
      // all, or any other text, is what counts as a failure.
      if (!answer.starts_with("HTTP/1.1 200 OK\r\n") ||
          !(answer.ends_with("pre-run") || answer.ends_with("full"))) {
        failures.push_back(answer.empty() ? "closed without an answer" : answer);
        kept.reset();
        continue;
      }
      ++answered;
    }
  });
  for (int swap = 0; swap < 200; ++swap) {
    // Read before the swap, so the loop goes on only after an answer newer than this count. That
    // keeps the poller at work across all 200 swaps instead of letting them run ahead of it.
    const int seen = answered.load();
    s.server.SetHandler(answering(swap % 2 == 0 ? "full" : "pre-run"));
    ASSERT_TRUE(testutil::WaitFor([&] { return answered.load() > seen; }));
  }
  done = true;
  poller.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
}

// A client run by another user: a forked child that takes his uid before
// it makes its socket. Returns the bytes it read, or -1 when it could not
// connect.
int BytesReadByAnotherUser(int port) {
  int out[2];
  // The negative results tell failures of the test's own setup apart: -2 for no pipe, -3 for a
  // child that wrote nothing, -1 for one that could not change user or connect. 0 means connected
  // but given no bytes.
  if (::pipe(out) != 0) return -2;
  // Looked up before the fork, because the child of a process with several threads may make only
  // async-signal-safe calls.
  const uid_t his = testutil::OtherUid();
  const gid_t his_group = testutil::OtherGid();
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls here; raw syscalls change this thread only.
    int got = -1;
    // The group goes first: once the user has changed, the process may no longer have the right to
    // change its group.
    if (::syscall(SYS_setgid, his_group) == 0 && ::syscall(SYS_setuid, his) == 0) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        static constexpr char kRequest[] = "GET /health HTTP/1.1\r\nHost: h\r\n\r\n";
        ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
        // From here a close without bytes reads as 0, which the caller must be able to tell from
        // the -1 of a failed connect.
        got = 0;
        char buf[512];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          got += static_cast<int>(n);
        }
      }
    }
    ::write(out[1], &got, sizeof got);
    ::_exit(0);
  }
  ::close(out[1]);
  int got = -3;
  // The parent has closed its own writing end by now, so a child that dies early makes this read
  // return at once instead of blocking for ever.
  if (::read(out[0], &got, sizeof got) != sizeof got) got = -3;
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return got;
}

TEST(HttpServer, SameUserOnlyServesThisUsersConnectionsAndDropsOthersUnanswered) {
  std::atomic<int> calls{0};
  auto counting = [&](const ServerRequest& req, ResponseWriter& w) {
    ++calls;
    Echo(req, w);
  };
  Served s(counting, Opts([](auto& o) { o.same_user_only = true; }));
  RawClient mine(s.port);
  mine.Send("GET /mine HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(mine.ReadAnswer().ends_with("GET /mine q= body=")) << "the same user passes";

  // An IPv6 socket mapped to 127.0.0.1 is found too.
  const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int off = 0;
  ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(static_cast<uint16_t>(s.port));
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
  ASSERT_EQ(::connect(v6, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  static constexpr std::string_view kMapped = "GET /mapped HTTP/1.1\r\nHost: h\r\n\r\n";
  ::send(v6, kMapped.data(), kMapped.size(), MSG_NOSIGNAL);
  char buf[512];
  const ssize_t n = ::recv(v6, buf, sizeof buf, 0);
  ::close(v6);
  EXPECT_TRUE(n > 0 &&
              std::string_view(buf, static_cast<size_t>(n)).ends_with("GET /mapped q= body="));

  // The part that needs root comes last, so the checks above run for every user.
  if (!testutil::CanActAsOtherUser()) GTEST_SKIP() << "needs root to connect as another user";
  const int before = calls.load();
  // Exactly 0: the other user did connect and was then closed. A negative result would mean that
  // nothing was tested.
  EXPECT_EQ(BytesReadByAnotherUser(s.port), 0) << "another user's connection: no answer";
  EXPECT_EQ(calls.load(), before);
}

TEST(HttpServer, SameUserOnlyDropsAConnectionWhoseOwnerIsNotFound) {
  std::atomic<int> calls{0};
  Served s(
      [&](const ServerRequest& req, ResponseWriter& w) {
        ++calls;
        Echo(req, w);
      },
      Opts([](auto& o) {
        o.same_user_only = true;
        // The lookup fails instead of naming another user: an unknown owner is refused just like a
        // foreign one.
        o.peer_owner = [](int) -> base::Result<uid_t> { return base::Fail(ErrPeerOwnerNotFound); };
      }));
  RawClient c(s.port);
  c.Send("GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.ReadToClose(), "");
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServer, TricklingHeaderIsCutOffAtTheHeaderDeadline) {
  base::FakeClock clock;
  std::atomic<int> calls{0};
  Served s([&](const ServerRequest&, ResponseWriter&) { ++calls; },
           Opts([&](auto& o) { o.clock = &clock; }));
  RawClient c(s.port);
  c.Send("GET / HTTP/1.1\r\n");
  // The deadline must be armed before the clock moves. Advancing earlier would make it count from
  // a later time, and the 5 s below would not reach it.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // Four steps of 1 s with a line after each, then one more: 5 s in all, the default
  // header_timeout. If arriving bytes moved the deadline, the connection would still be open.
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
  // The timer meant is the one for the next request, which may be armed a moment after the client
  // has read its answer.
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
  // Checked without waiting, so the fault has to be logged and reported before the connection
  // closes, which is what the client just saw.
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
    // Sends the seven characters written so far. The Write after it changes nothing, and the
    // client's check for a body of exactly "flushed" shows it.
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
  // Polled because the client can read the answer before Flush has returned and its result is
  // stored.
  EXPECT_TRUE(testutil::WaitFor([&] { return flush_ok.load(); }));
}

TEST(HttpServer, SetHandlerSwapsForLaterRequests) {
  Served s(nullptr);
  RawClient dropped(s.port);
  dropped.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(dropped.ReadToClose(), "") << "no handler: closed without an answer";
  s.server.SetHandler([](const ServerRequest&, ResponseWriter& w) { w.Write("first"); });
  RawClient c(s.port);
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.ReadAnswer().ends_with("first"));
  s.server.SetHandler([](const ServerRequest&, ResponseWriter& w) { w.Write("second"); });
  // Sent on the connection that "first" answered: the handler is looked up for each request, not
  // once per connection.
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
  // Starts as an error, so the success checked at the end can only have come from Stop.
  base::Result<void> stopped = base::Fail(base::Error("not yet"));
  // Stop blocks until Run returns, and Run waits for the busy handler, so it needs a thread of its
  // own while the test goes on as the client.
  std::jthread stopper([&] { stopped = s.Stop(); });
  // The idle connection is closed while the other handler is still blocked: stopping does not wait
  // for the last answer before it closes those that wait for a request.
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

// A handler blocked past the stop's limit is left behind: neither Run nor
// the server's end waits for it, and it may still return later.
TEST(HttpServer, StopWithAStuckHandlerReturnsAtItsLimitAndLeavesItBehind) {
  base::FakeClock clock;
  std::latch entered(1);
  std::latch release(1);
  // Set once the server's last state is gone, on the handler's task.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  // Marks the moment the last copy of the handler goes. The handler captures a token by value, so
  // the flag stays false as long as anything still keeps that handler.
  struct Token {
    std::shared_ptr<std::atomic<bool>> gone;
    ~Token() { gone->store(true); }
  };
  auto token = std::make_shared<Token>();
  token->gone = gone;
  // Held by pointer so that the server can be destroyed in mid-test, with its handler still
  // blocked.
  auto s = std::make_unique<Served>(
      [&, token](const ServerRequest&, ResponseWriter& w) {
        entered.count_down();
        release.wait();
        w.Write("too late");
        EXPECT_THAT(w.Flush(), FailsWith("http: write answer: server stopped"));
      },
      Opts([&](auto& o) {
        o.clock = &clock;
        o.write_timeout = {};
      }));
  // Gives up the test's own copy; from here only the handler's copies keep the flag from being
  // set.
  token.reset();
  RawClient busy(s->port);
  busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  entered.wait();
  // Timers that are already pending. The stop adds one of its own, so waiting for one more proves
  // that its limit is running before the clock moves.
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
  // The clock is not advanced again, so a destructor that began a fresh 5 s wait would hang here.
  s.reset();  // the limit has passed: returns with the handler still blocked
  EXPECT_FALSE(gone->load());
  release.count_down();
  // Also keeps the test's locals alive until the handler is done with them, since it uses the
  // latches by reference.
  EXPECT_TRUE(testutil::WaitFor([&] { return gone->load(); }));
}

TEST(HttpServer, AFaultInTheServeLoopClosesEveryConnectionAndEndsRun) {
  base::LogCapture logs;
  std::atomic<int> accepted{0};
  Served s(Echo, Opts([&](auto& o) {
             o.same_user_only = true;
             o.peer_owner = [&](int) -> base::Result<uid_t> {
               // The lookup runs on the serving task when a connection is accepted: the first call
               // answers normally, the second throws out of the serve loop.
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
  // Joined directly, without cancelling the context, to show that the fault alone ends Run. The
  // log entry is complete by then, and the destructor's Stop finds nothing left to join.
  s.serving.join();
  // The name is that of the task Served starts, not options.name, which keeps its default here:
  // the fault left Run and was caught by the owner's guard.
  EXPECT_TRUE(logs.Contains("[daemon] goroutine panic name=test-serve err=lookup broke"));
  EXPECT_FALSE(RawClient(s.port).connected());
}

TEST(Form, EncodesSortedAndParsesBack) {
  // Fields come out sorted by name. A space becomes "+", "é" its two UTF-8 bytes, "~" stays as it
  // is, and an empty value keeps its "=".
  EXPECT_EQ(EncodeForm({{"scope", "profile email"}, {"a", "x&y=z/é~"}, {"b", ""}}),
            "a=x%26y%3Dz%2F%C3%A9~&b=&scope=profile+email");
  // Both "%20" and "+" decode to a space, the empty piece between "&&" is skipped, and the field
  // with the malformed "%zz" is dropped whole. A name without "=" gets an empty value, and
  // repeated names stay in order, so the first "code" is the one found below.
  auto fields = ParseForm("code=a%20b+c&&state=1&code=second&bad=%zz&flag");
  EXPECT_EQ(fields, (std::vector<FormField>{
                        {"code", "a b c"}, {"state", "1"}, {"code", "second"}, {"flag", ""}}));
  EXPECT_EQ(FirstFormValue(fields, "code"), "a b c");
  EXPECT_EQ(FirstFormValue(fields, "missing"), std::nullopt);
}

}  // namespace
}  // namespace qm::platform
