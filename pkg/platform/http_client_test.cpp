#include "pkg/platform/http_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/os_error.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testutil::FakeHttpServer;

// Holds server handlers until opened; opens itself when destroyed so that
// the server can stop.
class Gate {
 public:
  Gate() { std::tie(ctx_, open_) = base::WithCancel(base::Context::Background()); }
  ~Gate() { Open(); }
  void Open() { open_(); }
  void Wait() const { ctx_.Wait(); }

 private:
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc open_;
};

// The client ports the server saw: one per TCP connection.
class PortLog {
 public:
  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    ports_.insert(req.remote_port);
  }
  size_t Connections() {
    std::lock_guard lock(mu_);
    return ports_.size();
  }

 private:
  std::mutex mu_;
  std::set<int> ports_;
};

base::Result<HttpResponse> Get(HttpClient& client, const std::string& url) {
  return client.Do(base::Context::Background(), HttpRequest{.url = url});
}

std::string ErrText(const base::Result<HttpResponse>& r) {
  return r ? "(no error)" : r.error().message();
}

class HttpClientTest : public testing::Test {
 protected:
  HttpClientTest() { fake_.server().set_keep_alive_max_count(1000); }
  // The client (and its kept-alive connections) goes first; the gate opens
  // and the servers stop while the gate still exists, since a released
  // handler may still be inside Wait.
  ~HttpClientTest() override {
    client_.reset();
    gate_.Open();
    fake_.Stop();
    other_.Stop();
  }

  FakeHttpServer fake_;
  FakeHttpServer other_;  // a second host, for tests that need one
  Gate gate_;
  PortLog ports_;
  std::shared_ptr<HttpClient> client_ = NewHttpClient({.user_agent = "qm-test"});
};

TEST_F(HttpClientTest, SendsRequestAndReadsAnswer) {
  fake_.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Method", req.method);
    res.set_header("X-Got-Type", req.get_header_value("Content-Type"));
    res.set_header("X-Got-Agent", req.get_header_value("User-Agent"));
    res.set_header("X-Got-Custom", req.get_header_value("X-Custom"));
    res.set_header("X-Repeat", "a");
    res.set_header("X-Repeat", "b");
    res.set_content("got " + req.body, "text/plain");
  });
  fake_.server().Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.body, "text/plain");
  });
  fake_.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"error":"card not found"})", "application/json");
  });
  fake_.server().Get("/agent", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("User-Agent"), "text/plain");
  });
  fake_.Start();

  HttpRequest post{.method = "POST", .url = fake_.URL("/echo"), .body = "payload"};
  post.headers.Set("Content-Type", "application/json");
  post.headers.Set("X-Custom", "one");
  auto r = client_->Do(base::Context::Background(), post);
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "got payload");
  EXPECT_EQ(r->url, fake_.URL("/echo"));
  EXPECT_EQ(r->headers.Get("x-method"), "POST");
  EXPECT_EQ(r->headers.Get("X-GOT-TYPE"), "application/json");
  EXPECT_EQ(r->headers.Get("x-got-agent"), "qm-test");
  EXPECT_EQ(r->headers.Get("X-Got-Custom"), "one");
  EXPECT_EQ(r->headers.Get("content-type"), "text/plain");
  EXPECT_EQ(r->headers.Values("x-repeat"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->headers.Get("X-Absent"), std::nullopt);

  auto put = client_->Do(base::Context::Background(),
                         {.method = "PUT", .url = fake_.URL("/echo"), .body = "x"});
  ASSERT_TRUE(put) << ErrText(put);
  EXPECT_EQ(put->body, "PUT x");

  // Any status is an answer; the caller reads it.
  auto missing = Get(*client_, fake_.URL("/missing"));
  ASSERT_TRUE(missing) << ErrText(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"error":"card not found"})");

  // The request's own User-Agent wins over the client's.
  HttpRequest own_agent{.url = fake_.URL("/agent")};
  own_agent.headers.Set("user-agent", "mine/1");
  auto agent = client_->Do(base::Context::Background(), own_agent);
  ASSERT_TRUE(agent) << ErrText(agent);
  EXPECT_EQ(agent->body, "mine/1");
}

TEST_F(HttpClientTest, KeepsConnectionsAliveAcrossCallsAndThreads) {
  fake_.server().Post("/ingest", [&](const httplib::Request& req, httplib::Response& res) {
    ports_.Record(req);
    res.set_content("{}", "application/json");
  });
  fake_.Start();
  auto post = [&] {
    auto r = client_->Do(base::Context::Background(),
                         {.method = "POST", .url = fake_.URL("/ingest"), .body = "[{}]"});
    ASSERT_TRUE(r) << ErrText(r);
    EXPECT_EQ(r->status, 200);
  };
  for (int i = 0; i < 20; ++i) post();
  // One after another from other threads: still the same connection.
  for (int i = 0; i < 5; ++i) std::jthread(post).join();
  EXPECT_EQ(fake_.RequestCount(), 25);
  EXPECT_EQ(ports_.Connections(), 1u);
}

TEST_F(HttpClientTest, ManyThreadsAtOnce) {
  fake_.server().Post("/ingest", [&](const httplib::Request& req, httplib::Response& res) {
    ports_.Record(req);
    res.set_content(req.body, "text/plain");
  });
  fake_.Start();
  constexpr int kThreads = 6, kEach = 25;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string body = std::to_string(t) + ":" + std::to_string(i);
          auto r = client_->Do(base::Context::Background(),
                               {.method = "POST", .url = fake_.URL("/ingest"), .body = body});
          if (r && r->status == 200 && r->body == body) ok.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // Connections are reused: at most one per thread that ran at once.
  EXPECT_LE(ports_.Connections(), static_cast<size_t>(kThreads));
}

// Starts Do on another thread; the future gives its result.
std::future<base::Result<HttpResponse>> DoAsync(HttpClient& client, const base::Context& ctx,
                                                HttpRequest req) {
  return std::async(std::launch::async,
                    [&client, ctx, req = std::move(req)] { return client.Do(ctx, req); });
}

TEST_F(HttpClientTest, EndsAtOnceWhenTheContextEndsWhileTheServerHoldsTheAnswer) {
  fake_.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    gate_.Wait();
    res.set_content("late", "text/plain");
  });
  fake_.Start();

  struct Case {
    const char* name;
    bool fake_clock;  // end by a FakeClock deadline, else by cancel
  };
  for (const Case& c : {Case{"cancel", false}, Case{"fake clock deadline", true}}) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    auto [ctx, cancel] = c.fake_clock ? base::WithTimeout(base::Context::Background(), 30s, clock)
                                      : base::WithCancel(base::Context::Background());
    const int before = fake_.RequestCount();
    auto pending = DoAsync(*client_, ctx, {.url = fake_.URL("/slow?key=secret")});
    ASSERT_TRUE(testutil::WaitFor([&] { return fake_.RequestCount() > before; }));
    const auto start = std::chrono::steady_clock::now();
    if (c.fake_clock) {
      clock.Advance(30s);
    } else {
      cancel();
    }
    ASSERT_EQ(pending.wait_for(testutil::kPatience), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - start;
    // The poll's own timeout is a second: far quicker means the wake-up ended it.
    EXPECT_LT(took, 500ms);
    std::cout << c.name << ": returned "
              << std::chrono::duration_cast<std::chrono::microseconds>(took).count()
              << " us after the end\n";
    auto r = pending.get();
    ASSERT_FALSE(r);
    const base::Error& want = c.fake_clock ? base::ErrDeadlineExceeded : base::ErrCanceled;
    EXPECT_TRUE(base::Is(r.error(), want)) << r.error().message();
    EXPECT_EQ(r.error().message(), "http: GET " + fake_.URL("/slow") + ": " + want.message());
  }
}

TEST_F(HttpClientTest, AnEndedContextSendsNothing) {
  fake_.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  fake_.Start();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = client_->Do(ctx, {.url = fake_.URL("/x")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_EQ(fake_.RequestCount(), 0);
}

// A listening socket that completes connections (the kernel's backlog) but
// never reads or answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = base::UniqueFd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_.Get(), 16), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  base::UniqueFd fd_;
  int port_ = 0;
};

TEST_F(HttpClientTest, ServerThatNeverAnswersOrTricklesIsBoundedByTheLimits) {
  SilentListener silent;
  std::atomic<bool> stop_trickle{false};
  fake_.server().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      // One byte every 20 ms for as long as the client listens.
      if (stop_trickle || !sink.write("x", 1)) return false;
      std::this_thread::sleep_for(20ms);
      return true;
    });
  });
  fake_.Start();

  struct Case {
    const char* name;
    std::string url;
    bool context_deadline;  // else HttpRequest::timeout
  };
  const Case cases[] = {
      {"silent, context deadline", silent.URL("/x"), true},
      {"silent, request timeout", silent.URL("/x"), false},
      {"trickle, context deadline", fake_.URL("/trickle"), true},
      {"trickle, request timeout", fake_.URL("/trickle"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the deadline is set: arming the first one may start the timer thread.
    const auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = c.context_deadline ? base::WithTimeout(base::Context::Background(), 300ms)
                                            : base::WithCancel(base::Context::Background());
    HttpRequest req{.url = c.url};
    if (!c.context_deadline) req.timeout = 300ms;
    auto r = client_->Do(ctx, req);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(base::Is(r.error(), base::ErrDeadlineExceeded), c.context_deadline)
        << r.error().message();
    EXPECT_THAT(r.error().message(), StartsWith("http: GET " + c.url + ": "));
  }
  stop_trickle = true;
}

TEST_F(HttpClientTest, BodyIsBoundedAndAbortedEarly) {
  // A small, fixed send buffer (accepted sockets inherit it from the
  // listener): what the server gets written before the client hangs up then
  // no longer depends on the host's TCP autotuning, which may allow tens of
  // megabytes in flight.
  fake_.server().set_socket_options([](socket_t sock) {
    httplib::default_socket_options(sock);
    const int size = 64 << 10;
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  });
  std::atomic<size_t> streamed{0};
  fake_.server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      static const std::string chunk(16 << 10, 'a');
      if (!sink.write(chunk.data(), chunk.size())) return false;
      // The client should have hung up long before.
      return streamed.fetch_add(chunk.size()) < (256u << 20);
    });
  });
  fake_.server().Get("/announced", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100u << 20, "application/octet-stream",
                             [&](size_t, size_t length, httplib::DataSink& sink) {
                               static const std::string chunk(16 << 10, 'b');
                               streamed.fetch_add(chunk.size());
                               return sink.write(chunk.data(), std::min(length, chunk.size()));
                             });
  });
  fake_.server().Get("/ten", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("0123456789", "text/plain");
  });
  fake_.Start();

  struct Case {
    const char* name;
    std::string path;
    size_t limit;
    bool fits;
  };
  const Case cases[] = {
      {"exactly at the limit", "/ten", 10, true},
      {"one byte over", "/ten", 9, false},
      {"endless chunked body", "/endless", 64 << 10, false},
      {"announced length over the limit", "/announced", 1 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    streamed = 0;
    auto r = client_->Do(base::Context::Background(),
                         {.url = fake_.URL(c.path), .max_body_bytes = c.limit});
    if (c.fits) {
      ASSERT_TRUE(r) << ErrText(r);
      EXPECT_EQ(r->body.size(), c.limit);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrBodyTooLarge)) << r.error().message();
    EXPECT_EQ(r.error().message(),
              "http: GET " + fake_.URL(c.path) + ": http: response body too large");
    // Aborted as the limit passed, not after the whole body (socket buffers
    // take a few megabytes at most).
    EXPECT_LT(streamed.load(), 16u << 20);
  }
}

TEST_F(HttpClientTest, BodySinkTakesTheBody) {
  const std::string big(300 << 10, 'z');
  fake_.server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  fake_.Start();

  std::string collected;
  int pieces = 0;
  HttpRequest req{.url = fake_.URL("/file")};
  req.body_sink = [&](std::string_view piece) -> base::Result<void> {
    collected.append(piece);
    ++pieces;
    return {};
  };
  auto r = client_->Do(base::Context::Background(), req);
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(collected, big);
  EXPECT_GT(pieces, 1);

  // The sink's error aborts the transfer and is Do's cause.
  const base::Error disk_full("write download: no space left on device");
  req.body_sink = [&](std::string_view) -> base::Result<void> { return base::Fail(disk_full); };
  auto failed = client_->Do(base::Context::Background(), req);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), disk_full));
  EXPECT_EQ(failed.error().message(),
            "http: GET " + fake_.URL("/file") + ": write download: no space left on device");

  // The limit applies to a sink too.
  req.body_sink = [](std::string_view) -> base::Result<void> { return {}; };
  req.max_body_bytes = 1000;
  auto too_large = client_->Do(base::Context::Background(), req);
  ASSERT_FALSE(too_large);
  EXPECT_TRUE(base::Is(too_large.error(), ErrBodyTooLarge));
}

TEST_F(HttpClientTest, RedirectsOnlyWhenAskedAndOnlyOverHttp) {
  fake_.server().Get("/hop/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    res.set_header("X-Hop", std::to_string(n));
    if (n > 1) {
      res.set_redirect("/hop/" + std::to_string(n - 1));
    } else {
      res.set_redirect("/final");
    }
  });
  fake_.server().Get("/final", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Final", "yes");
    res.set_content("arrived", "text/plain");
  });
  fake_.server().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  fake_.Start();

  // Off: the 3xx comes back as it is, for the caller to check.
  auto off = Get(*client_, fake_.URL("/hop/1"));
  ASSERT_TRUE(off) << ErrText(off);
  EXPECT_EQ(off->status, 302);
  EXPECT_EQ(off->headers.Get("Location"), "/final");
  EXPECT_EQ(off->url, fake_.URL("/hop/1"));

  // On: followed; only the final answer's headers are reported.
  auto on =
      client_->Do(base::Context::Background(), {.url = fake_.URL("/hop/3"), .max_redirects = 4});
  ASSERT_TRUE(on) << ErrText(on);
  EXPECT_EQ(on->status, 200);
  EXPECT_EQ(on->body, "arrived");
  EXPECT_EQ(on->url, fake_.URL("/final"));
  EXPECT_EQ(on->headers.Get("X-Final"), "yes");
  EXPECT_EQ(on->headers.Get("X-Hop"), std::nullopt);
  EXPECT_EQ(on->headers.Values("Content-Length"), std::vector<std::string>{"7"});

  auto too_many =
      client_->Do(base::Context::Background(), {.url = fake_.URL("/hop/3"), .max_redirects = 2});
  ASSERT_FALSE(too_many);
  EXPECT_THAT(too_many.error().message(), StartsWith("http: GET " + fake_.URL("/hop/3") + ": "));

  auto to_file =
      client_->Do(base::Context::Background(), {.url = fake_.URL("/to-file"), .max_redirects = 2});
  ASSERT_FALSE(to_file);

  auto ftp = Get(*client_, "ftp://127.0.0.1/x");
  ASSERT_FALSE(ftp);
  EXPECT_THAT(ftp.error().message(), StartsWith("http: GET ftp://127.0.0.1/x: "));
}

// A TLS server on 127.0.0.1 with the certificate of testdata/tls, which
// the client trusts through ca_file.
TEST_F(HttpClientTest, RedirectsFromHttpsFollowOnlyHttps) {
  const std::filesystem::path tls =
      std::filesystem::path(__FILE__).parent_path() / "testdata" / "tls";
  httplib::SSLServer secure((tls / "localhost.crt").c_str(), (tls / "localhost.key").c_str());
  ASSERT_TRUE(secure.is_valid());
  const int port = secure.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  const std::string secure_url = "https://127.0.0.1:" + std::to_string(port);
  secure.Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(fake_.URL("/landing"));
  });
  secure.Get("/to-https", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(secure_url + "/landing");
  });
  secure.Get("/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  // Declared before the client, so that its kept-alive connections go first.
  struct Serving {
    httplib::SSLServer& server;
    std::thread thread;
    ~Serving() {
      server.stop();
      thread.join();
    }
  } serving{secure, std::thread([&] { secure.listen_after_bind(); })};
  ASSERT_TRUE(testutil::WaitFor([&] { return secure.is_running(); }));
  fake_.server().Get("/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain", "text/plain");
  });
  fake_.server().Get("/to-https", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(secure_url + "/landing");
  });
  fake_.Start();
  auto client = NewHttpClient({.ca_file = (tls / "localhost.crt").string()});
  const base::Context kBg = base::Context::Background();

  auto secure_hop = client->Do(kBg, {.url = secure_url + "/to-https", .max_redirects = 2});
  ASSERT_TRUE(secure_hop) << ErrText(secure_hop);
  EXPECT_EQ(secure_hop->body, "secure");

  auto downgrade = client->Do(kBg, {.url = secure_url + "/to-http", .max_redirects = 2});
  ASSERT_FALSE(downgrade);
  EXPECT_THAT(downgrade.error().message(), StartsWith("http: GET " + secure_url + "/to-http: "));
  EXPECT_EQ(fake_.RequestCount(), 0) << "the plain server was reached";
  // Not followed, the 3xx is the caller's to judge, as for any address.
  auto unfollowed = client->Do(kBg, {.url = secure_url + "/to-http"});
  ASSERT_TRUE(unfollowed) << ErrText(unfollowed);
  EXPECT_EQ(unfollowed->status, 302);

  // From plain http, a redirect to https is followed.
  auto upgrade = client->Do(kBg, {.url = fake_.URL("/to-https"), .max_redirects = 2});
  ASSERT_TRUE(upgrade) << ErrText(upgrade);
  EXPECT_EQ(upgrade->body, "secure");
}

TEST_F(HttpClientTest, BearerGoesOnlyToTheRequestsOwnHost) {
  FakeHttpServer& other = other_;
  std::mutex mu;
  std::vector<std::string> auth_here, auth_other;
  auto record = [&mu](std::vector<std::string>& into) {
    return [&mu, &into](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      into.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization")
                                                     : "(none)");
      res.set_content("ok", "text/plain");
    };
  };
  other.server().Get("/landing", record(auth_other));
  other.Start();
  fake_.server().Get("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.URL("/landing"));
  });
  fake_.server().Get("/same-host", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/landing");
  });
  fake_.server().Get("/landing", record(auth_here));
  fake_.Start();

  for (const char* path : {"/elsewhere", "/same-host"}) {
    HttpRequest req{.url = fake_.URL(path), .bearer_token = "sk_live_secret", .max_redirects = 3};
    auto r = client_->Do(base::Context::Background(), req);
    ASSERT_TRUE(r) << ErrText(r);
    EXPECT_EQ(r->status, 200);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(auth_other, std::vector<std::string>{"(none)"});
  EXPECT_EQ(auth_here, std::vector<std::string>{"Bearer sk_live_secret"});
}

TEST_F(HttpClientTest, ErrorsNameTheRequestWithoutQueryOrSecrets) {
  fake_.Start();
  const std::string refused_url = [] {
    // Bind and close: the port is then (almost surely) refused.
    SilentListener l;
    return l.URL("/cards/m21");
  }();

  struct Case {
    const char* name;
    HttpRequest req;
    std::string want_prefix;
  };
  HttpRequest bad_header{.url = fake_.URL("/x?key=secret")};
  bad_header.headers.Set("X-Evil", "a\r\nInjected: yes");
  std::vector<Case> cases;
  cases.push_back({"refused, query dropped",
                   {.url = refused_url + "?api_key=secret", .bearer_token = "tok_secret"},
                   "http: GET " + refused_url + ": "});
  cases.push_back({"user information dropped",
                   {.method = "POST", .url = "http://user:secret@127.0.0.1:1/a#secret"},
                   "http: POST http://127.0.0.1:1/a: "});
  cases.push_back({"header injection refused", bad_header,
                   "http: GET " + fake_.URL("/x") + ": invalid header field \"X-Evil\""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client_->Do(base::Context::Background(), c.req);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.want_prefix));
    EXPECT_THAT(r.error().message(), Not(HasSubstr("secret")));
  }
  EXPECT_EQ(fake_.RequestCount(), 0);
}

}  // namespace
}  // namespace qm::platform
