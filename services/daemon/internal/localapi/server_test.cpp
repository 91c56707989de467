/*
 * Runs a real local HTTP server on a loopback port and checks its answers over sockets, often byte
 * for byte. The fixture holds a fake clock and one server; a test builds the server, starts it in
 * pre-run or with the full route table, then sends requests and compares status, headers and body.
 * Refusals by host, by origin and by the connecting user come first, then routing, the system
 * endpoints and the actions. Tests that change what is reported push a new state into the running
 * server, and those that check actions install triggers that count their runs. The port must be
 * read after a start, since the system picks it.
 */
#include "services/daemon/internal/localapi/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <latch>
#include <thread>

#include "pkg/base/log.h"
#include "pkg/testutil/other_user.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/localapi/origins.h"
#include "services/daemon/internal/localapi/test_client.h"

namespace qm::localapi {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Call;
using testing::Connection;
using testing::RequestText;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Vary is in the list because an allowed origin is echoed back together with "Vary: Origin", so a
// refusal that carried it would show that the echo had happened.
constexpr const char* kCorsHeaders[] = {
    "Access-Control-Allow-Origin", "Vary", "Access-Control-Allow-Methods",
    "Access-Control-Allow-Headers", "Access-Control-Allow-Private-Network"};

class ServerTest : public ::testing::Test {
 protected:
  // The odd 400 ms makes rounding visible. With the clock at midnight UTC on 1 January 2026, 90.4
  // s earlier is 23:58:29.6, which the answers print as 23:58:29Z, and the uptime prints as 90.
  // Both drop the fraction instead of rounding it.
  State BaseState() {
    State s;
    s.version = "1.4.2";
    s.session_id = "live-6f1c2f0e-3d0b-4c5e-9a43-9d6c1c7f0b11";
    s.started_at = clock.Now() - 90s - 400ms;
    s.account_id = "acct_123";
    s.cloud_api_url = "https://api.quivermoss.com";
    s.auth_status = "authenticated";
    return s;
  }

  // A server on a free port with the full route table.
  void StartFull(const std::string& channel = "stable") {
    Make(channel);
    ASSERT_TRUE(server->Start());
  }
  // Builds the server without starting it, for tests that go through pre-run or start it
  // themselves. Port 0 lets the system pick a free port. Calling this again replaces the previous
  // server, which is destroyed by the assignment.
  void Make(const std::string& channel = "stable") {
    ServerOptions options;
    options.clock = &clock;
    options.channel = channel;
    server = New(0, BaseState(), options);
  }
  // Asks the server on each call, since a restart after a stop may bind a different port.
  int port() const { return server->BoundPort(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port()); }

  // Declared before the server so that it is destroyed after it: the server's options hold a
  // pointer to this clock.
  base::FakeClock clock;
  std::unique_ptr<Server> server;
};

// Without these headers a browser does not let the calling page read the answer, so a refusal must
// carry none of them.
void ExpectNoCors(const Answer& a) {
  for (const char* name : kCorsHeaders) EXPECT_FALSE(a.Header(name)) << name;
}

// ---- The guard ----------------------------------------------------------------

TEST_F(ServerTest, HostMustNameThisListenerExactly) {
  StartFull();
  const std::string p = std::to_string(port());
  struct Row {
    std::string name, host;
    int status;
  };
  const Row rows[] = {
      {"ipv4 with port", "127.0.0.1:" + p, 200},
      {"localhost with port", "localhost:" + p, 200},
      {"localhost without port", "localhost", 403},
      {"ipv4 without port", "127.0.0.1", 403},
      {"ipv6 loopback", "[::1]:" + p, 403},
      {"another port", "127.0.0.1:" + std::to_string(port() + 1), 403},
      {"capitals", "LOCALHOST:" + p, 403},
      {"port out of range", "127.0.0.1:99999", 403},
      {"leading zero in port", "127.0.0.1:0" + p, 403},
      {"a blank inside", "127.0.0.1 :" + p, 403},
      {"another name", "evil.example:" + p, 403},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The origin sent here is an allowed one, so a 403 can come from the host alone. It also gives
    // the CORS check its point, because this origin would get the headers on a request that
    // passed.
    Answer a =
        Call(port(), "GET", "/health", {{"Host", r.host}, {"Origin", "http://localhost:3000"}});
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.status, r.status);
    if (r.status == 403) {
      EXPECT_EQ(a.body, "{\"error\":\"invalid host\"}\n");
      EXPECT_EQ(a.Header("Content-Type"), "application/json");
      EXPECT_EQ(a.Header("Connection"), "close");
      ExpectNoCors(a);
    }
  }
}

// A refusal ends its kept-alive connection at once; an allowed request keeps
// its connection for the next one.
TEST_F(ServerTest, RefusalClosesItsConnection) {
  StartFull();
  // Two requests on one connection show that an answered request leaves it open.
  testing::Connection kept(port());
  kept.Send(testing::RequestText("GET", "/health", port(), {}, {}));
  EXPECT_EQ(kept.Read().status, 200);
  kept.Send(testing::RequestText("GET", "/health", port(), {}, {}));
  EXPECT_EQ(kept.Read().status, 200) << "kept alive";

  testing::Connection refused(port());
  refused.Send(
      testing::RequestText("GET", "/health", port(), {{"Origin", "https://evil.example"}}, {}));
  EXPECT_EQ(refused.Read().status, 403);
  // This request would be allowed by itself, so getting no answer can only mean that the
  // connection is gone.
  refused.Send(testing::RequestText("GET", "/health", port(), {}, {}));
  EXPECT_FALSE(refused.Read().answered) << "the connection closed after the refusal";
}

TEST_F(ServerTest, OriginAllowList) {
  StartFull();
  struct Row {
    std::string name, origin;
    bool allowed;
  };
  std::vector<Row> rows = {
      {"no origin", "", true},
      {"localhost dev server", "http://localhost:3000", true},
      {"vite on 127.0.0.1", "http://127.0.0.1:5173", true},
      {"https localhost", "https://localhost:8443", true},
      {"nothing after the colon", "http://localhost:", true},
      {"127.0.0.1 over https", "https://127.0.0.1:5173", false},
      {"localhost without a colon", "http://localhost", false},
      {"exact origin with a trailing slash", "https://app.quivermoss.com/", false},
      {"exact origin in capitals", "HTTPS://APP.QUIVERMOSS.COM", false},
      {"exact origin over http", "http://app.quivermoss.com", false},
      {"another site", "https://evil.example", false},
      {"a sandboxed page", "null", false},
  };
  // Adds the fixed origins from the list itself, so a new entry is covered here without editing
  // the table.
  for (const std::string& exact : AllowedOrigins()) rows.push_back({"exact " + exact, exact, true});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Headers h;
    // An empty origin in a row means that no Origin header is sent at all, which is not the same
    // as sending an empty one.
    if (!r.origin.empty()) h.emplace_back("Origin", r.origin);
    Answer a = Call(port(), "GET", "/health", h);
    ASSERT_TRUE(a.answered);
    if (!r.allowed) {
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(a.body, "{\"error\":\"origin not allowed\"}\n");
      EXPECT_EQ(a.Header("Connection"), "close");
      ExpectNoCors(a);
      continue;
    }
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS, POST");
    EXPECT_EQ(a.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    // The methods and headers lists are sent even without an Origin. The echo and Vary appear only
    // when there is an origin to echo; Vary then tells caches that the answer depends on it.
    if (r.origin.empty()) {
      EXPECT_FALSE(a.Header("Access-Control-Allow-Origin"));
      EXPECT_FALSE(a.Header("Vary"));
    } else {
      EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), r.origin);
      EXPECT_EQ(a.Header("Vary"), "Origin");
    }
  }
}

// Pins the number of entries and which comes first, so adding, removing or reordering origins must
// be done here as well.
TEST_F(ServerTest, TheExactOriginsAreTheBuildSettingWithTheWebAppFirst) {
  ASSERT_EQ(AllowedOrigins().size(), 8u);
  EXPECT_EQ(AllowedOrigins().front(), "https://app.quivermoss.com");
}

TEST_F(ServerTest, PreflightsAndThePrivateNetworkHeader) {
  StartFull();
  struct Row {
    std::string name, method, path;
    Headers headers;
    int status;
    // No value means that the header must be absent, not merely empty.
    std::optional<std::string> private_network;
  };
  // A preflight is answered before routing, so even a path without a route gets 204. The private
  // network header needs both an allowed Origin and a request value of exactly "true"; "TRUE" does
  // not count. The last row shows that the method does not matter: a plain GET that asks gets it
  // too.
  const Row rows[] = {
      {"preflight to a path without a route",
       "OPTIONS",
       "/no/such/route",
       {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "POST"}},
       204,
       std::nullopt},
      {"preflight asking for the private network",
       "OPTIONS",
       "/api/v1/system/sync-now",
       {{"Origin", "https://app.quivermoss.com"},
        {"Access-Control-Request-Private-Network", "true"}},
       204,
       "true"},
      {"private network without an origin",
       "OPTIONS",
       "/health",
       {{"Access-Control-Request-Private-Network", "true"}},
       204,
       std::nullopt},
      {"private network not exactly true",
       "OPTIONS",
       "/health",
       {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Private-Network", "TRUE"}},
       204,
       std::nullopt},
      {"private network on a plain GET",
       "GET",
       "/health",
       {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Private-Network", "true"}},
       200,
       "true"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Answer a = Call(port(), r.method, r.path, r.headers);
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.Header("Access-Control-Allow-Private-Network"), r.private_network);
    EXPECT_EQ(a.Header("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS, POST");
    if (r.status == 204) {
      EXPECT_EQ(a.body, "");
    }
  }
  // A preflight from a refused origin is refused like any request.
  Answer refused = Call(port(), "OPTIONS", "/health", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(refused.status, 403);
  ExpectNoCors(refused);
}

// ---- Pre-run, and the swap to the full table -----------------------------------

TEST_F(ServerTest, PreRunServesOnlyHealthNotReady) {
  Make();
  ASSERT_TRUE(server->StartPreRun());
  Answer health = Call(port(), "GET", "/health");
  EXPECT_EQ(health.status, 200);
  // The account id is left out before the full start, even though the state already holds
  // "acct_123"; the same state shows it once the server is started.
  EXPECT_EQ(health.body,
            "{\"status\":\"not_ready\",\"version\":\"1.4.2\","
            "\"session_id\":\"live-6f1c2f0e-3d0b-4c5e-9a43-9d6c1c7f0b11\","
            "\"started_at\":\"2025-12-31T23:58:29Z\",\"auth_status\":\"authenticated\"}\n");
  // In pre-run a path that is not exactly /health gets no 404: the connection is closed without a
  // byte. This includes "/health/" with its trailing slash.
  for (const char* path : {"/api/v1/system/status", "/nope", "/health/"}) {
    SCOPED_TRACE(path);
    Connection c(port());
    c.Send(RequestText("GET", path, port()));
    EXPECT_TRUE(c.ClosedWithoutAnswer());
  }
  // The guard applies before sign-in too.
  EXPECT_EQ(Call(port(), "GET", "/health", {{"Host", "localhost"}}).status, 403);

  // No stop comes in between. Start swaps the route table of the running listener.
  ASSERT_TRUE(server->Start());
  health = Call(port(), "GET", "/health");
  EXPECT_THAT(health.body, ::testing::HasSubstr("\"status\":\"ok\""));
  EXPECT_THAT(health.body, ::testing::HasSubstr("\"account_id\":\"acct_123\""));
  EXPECT_EQ(Call(port(), "GET", "/api/v1/system/status").status, 200);
}

// Guards the handover: a kept connection opened in pre-run must survive the swap to the full
// table, and new connections must be accepted throughout.
TEST_F(ServerTest, AClientPollingHealthThroughPreRunAndStartIsNeverRefused) {
  Make();
  ASSERT_TRUE(server->StartPreRun());
  // Copied before the thread starts, so the poller never touches the server object while Start is
  // changing it.
  const int p = port();
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, not_ready{0}, failed{0};
  std::thread poller([&] {
    Connection kept(p);
    while (!stop.load()) {
      // One kept-alive connection and one fresh connection per round.
      kept.Send(RequestText("GET", "/health", p));
      // Both answers are fetched before the loop body runs, and the braces guarantee left-to-right
      // order: first the kept connection's answer, then the fresh one. Each round therefore adds
      // two to the counters.
      for (Answer a : {kept.Read(), Call(p, "GET", "/health")}) {
        if (!a.answered || a.status != 200) {
          ++failed;
        } else if (a.body.find("not_ready") != std::string::npos) {
          ++not_ready;
        } else {
          ++ok;
        }
      }
    }
  });
  // Waiting for more than 20 pre-run answers proves that polling is well under way when Start is
  // called. The later wait for more than 20 full answers proves that it went on across the swap.
  ASSERT_TRUE(testutil::WaitFor([&] { return not_ready.load() > 20; }));
  ASSERT_TRUE(server->Start());
  ASSERT_TRUE(testutil::WaitFor([&] { return ok.load() > 20; }));
  stop = true;
  // Joined before the failures are read, so the count is final.
  poller.join();
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(ServerTest, ASecondBindOfThePortFails) {
  StartFull();
  ServerOptions options;
  options.clock = &clock;
  auto second = New(port(), BaseState(), options);
  const std::string prefix = "localapi: listen 127.0.0.1:" + std::to_string(port()) + ": ";
  // Both ways of starting must fail on a taken port and name the address. Just the prefix is
  // compared, which leaves the rest of the message free. The last check shows that the failed
  // attempts did not disturb the first listener.
  EXPECT_THAT(second->StartPreRun(), testutil::FailsWithPrefix(prefix));
  EXPECT_THAT(second->Start(), testutil::FailsWithPrefix(prefix));
  EXPECT_EQ(Call(port(), "GET", "/health").status, 200);
}

TEST_F(ServerTest, StopThenStartBindsAnew) {
  Make();
  EXPECT_TRUE(server->Stop());  // nothing to stop
  ASSERT_TRUE(server->Start());
  // Noted while the listener is up, because the refused connection below must go to the port that
  // has just been given up.
  const int first = port();
  ASSERT_TRUE(server->Stop());
  Connection refused(first);
  EXPECT_FALSE(refused.connected());
  ASSERT_TRUE(server->Start());
  EXPECT_EQ(Call(port(), "GET", "/health").status, 200);
  base::LogCapture log;
  ASSERT_TRUE(server->Stop());
  // A second stop is a success too, so callers need not track whether the server is running.
  EXPECT_TRUE(server->Stop());
}

TEST_F(ServerTest, ListeningLines) {
  // Capturing starts before the server is built, so neither start can log unseen. The same address
  // in both lines also shows that the swap keeps the port.
  base::LogCapture log;
  Make();
  ASSERT_TRUE(server->StartPreRun());
  ASSERT_TRUE(server->Start());
  const std::string address = "http://" + Host();
  EXPECT_THAT(log.Messages(),
              ::testing::ElementsAre("[localapi] listening (pre-run, /health only) on " + address,
                                     "[localapi] listening on " + address));
}

// ---- Methods and routing --------------------------------------------------------

TEST_F(ServerTest, MethodsAndRouting) {
  StartFull();
  struct Row {
    std::string name, method, target;
    int status;
    // Allow is expected on the 405 rows and Location on the 301 rows; elsewhere an empty value
    // demands that the header is absent.
    std::optional<std::string> allow, location;
    std::string body;
  };
  // Unclean paths are redirected to their clean form with the query kept. In
  // "/api/v1/system/./../system/status?a=b" the dot goes, the double dot cancels "system", and
  // "/api/v1/system/status?a=b" remains. A doubled slash and the missing final slash of the drafts
  // folder are settled in one redirect. In the Location, %0d%0a comes back as %0D%0A and never as
  // a raw line break, which would otherwise start a new header. A trailing slash on a plain route
  // is a 404, not a redirect.
  const Row rows[] = {
      {"POST to a GET route", "POST", "/health", 405, "GET, HEAD", {}, ""},
      {"DELETE to a GET route", "DELETE", "/api/v1/system/status", 405, "GET, HEAD", {}, ""},
      {"GET to a POST route", "GET", "/api/v1/system/sync-now", 405, "POST", {}, ""},
      {"PUT to uninstall", "PUT", "/api/v1/system/uninstall", 405, "POST", {}, ""},
      {"DELETE to resync-history",
       "DELETE",
       "/api/v1/system/resync-history",
       405,
       "GET, HEAD, POST",
       {},
       ""},
      {"POST to current-pack",
       "POST",
       "/api/v1/drafts/current/current-pack",
       405,
       "GET, HEAD",
       {},
       ""},
      {"unknown path", "GET", "/api/v1/nope", 404, {}, {}, "404 page not found\n"},
      {"a route with a trailing slash", "GET", "/health/", 404, {}, {}, "404 page not found\n"},
      {"the drafts folder", "GET", "/api/v1/drafts", 301, {}, "/api/v1/drafts/", ""},
      {"the drafts folder through a doubled slash",
       "GET",
       "/api/v1//drafts?x=1",
       301,
       {},
       "/api/v1/drafts/?x=1",
       ""},
      {"a doubled slash", "GET", "//health", 301, {}, "/health", ""},
      {"dot segments",
       "GET",
       "/api/v1/system/./../system/status?a=b",
       301,
       {},
       "/api/v1/system/status?a=b",
       ""},
      {"an encoded slash is a slash", "GET", "/api%2Fv1/system/status", 200, {}, {}, ""},
      {"escapes in the clean form",
       "GET",
       "/a//b%20c%0d%0aSet-Cookie:x",
       301,
       {},
       "/a/b%20c%0D%0ASet-Cookie:x",
       ""},
      {"an empty draft id",
       "GET",
       "/api/v1/drafts//current-pack",
       301,
       {},
       "/api/v1/drafts/current-pack",
       ""},
      {"the redirect's target",
       "GET",
       "/api/v1/drafts/current-pack",
       404,
       {},
       {},
       "404 page not found\n"},
      {"a draft path with a trailing slash",
       "GET",
       "/api/v1/drafts/x/current-pack/",
       404,
       {},
       {},
       "404 page not found\n"},
      {"another draft path", "GET", "/api/v1/drafts/x/pack", 404, {}, {}, "404 page not found\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Answer a = Call(port(), r.method, r.target);
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.Header("Allow"), r.allow);
    EXPECT_EQ(a.Header("Location"), r.location);
    if (r.status == 405) {
      EXPECT_EQ(a.body, "");
    }
    // Unlike the JSON refusals of the guard, an unknown path gets a plain text body.
    if (r.status == 404) {
      EXPECT_EQ(a.body, r.body);
      EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(ServerTest, HeadAnswersHeadersOnly) {
  StartFull();
  for (const char* path : {"/health", "/api/v1/system/status", "/api/v1/system/health",
                           "/api/v1/system/version", "/api/v1/game/current-hand"}) {
    SCOPED_TRACE(path);
    Connection c(port());
    // Both requests are sent before anything is read, so body bytes wrongly sent for HEAD would
    // sit in front of the second answer and spoil its parsing.
    c.Send(RequestText("HEAD", path, port()));
    c.Send(RequestText("GET", "/health", port()));
    // The client has to be told that this answers a HEAD, since the header alone does not say that
    // no body follows.
    Answer head = c.Read(/*head=*/true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Type"), "application/json");
    // The next answer starts right after the header: HEAD sent no body.
    Answer next = c.Read();
    EXPECT_EQ(next.status, 200);
    EXPECT_THAT(next.body, ::testing::StartsWith("{\"status\":\"ok\""));
  }
}

// ---- System endpoints ------------------------------------------------------------

TEST_F(ServerTest, HealthAnswer) {
  StartFull();
  EXPECT_EQ(Call(port(), "GET", "/health").body,
            "{\"status\":\"ok\",\"version\":\"1.4.2\","
            "\"session_id\":\"live-6f1c2f0e-3d0b-4c5e-9a43-9d6c1c7f0b11\","
            "\"started_at\":\"2025-12-31T23:58:29Z\",\"account_id\":\"acct_123\","
            "\"auth_status\":\"authenticated\"}\n");
  State s = BaseState();
  // An empty account id drops the field from the answer instead of printing an empty string.
  s.account_id = "";
  // The bytes e2 80 a8 are U+2028, the line separator. It is escaped along with <, > and &, so the
  // JSON can also stand inside HTML or script text.
  s.version = "<b>&\xe2\x80\xa8";
  server->SetState(s);
  EXPECT_EQ(Call(port(), "GET", "/health").body,
            "{\"status\":\"ok\",\"version\":\"\\u003cb\\u003e\\u0026\\u2028\","
            "\"session_id\":\"live-6f1c2f0e-3d0b-4c5e-9a43-9d6c1c7f0b11\","
            "\"started_at\":\"2025-12-31T23:58:29Z\",\"auth_status\":\"authenticated\"}\n");
}

TEST_F(ServerTest, StatusByReachability) {
  StartFull();
  struct Row {
    std::string name;
    std::optional<bool> reachable;
    std::string status;
    bool connected;
  };
  // Reachability has three values. While it is not known, the status says "unknown" but connected
  // stays true; only a definite failure turns it false.
  const Row rows[] = {{"not known", std::nullopt, "unknown", true},
                      {"reachable", true, "connected", true},
                      {"unreachable", false, "degraded", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    State s = BaseState();
    s.bff_reachable = r.reachable;
    server->SetState(s);
    EXPECT_EQ(Call(port(), "GET", "/api/v1/system/status").body,
              fmt::format("{{\"status\":\"{}\",\"connected\":{},\"mode\":\"live\","
                          "\"url\":\"https://api.quivermoss.com\",\"port\":{}}}\n",
                          r.status, r.connected, port()));
  }
}

TEST_F(ServerTest, SystemHealthTable) {
  StartFull();
  struct Row {
    std::string name;
    std::function<void(State&)> change;
    std::string log_monitor, dispatch;
  };
  // 3.7 s before midnight is 23:59:56.3, printed as 23:59:56Z, so these times lose their fraction
  // as well.
  const base::TimePoint read_at = clock.Now() - 3s - 700ms;
  // A part that nothing has been reported about says "unknown", and its time field is left out
  // rather than sent empty. The last row shows the upgrade flag standing beside a degraded
  // dispatch, while the overall status in the expected body remains "ok" in every row.
  const Row rows[] = {
      {"nothing known", [](State&) {}, R"({"status":"unknown"})",
       R"({"status":"unknown","upgradeRequired":false})"},
      {"poller stopped, never read", [](State& s) { s.log_monitor_running = false; },
       R"({"status":"stopped"})", R"({"status":"unknown","upgradeRequired":false})"},
      {"running and delivering",
       [&](State& s) {
         s.log_monitor_running = true;
         s.last_log_read_at = read_at;
         s.bff_reachable = true;
         s.last_dispatch_at = read_at;
       },
       R"({"status":"ok","lastRead":"2025-12-31T23:59:56Z"})",
       R"({"status":"ok","lastDispatch":"2025-12-31T23:59:56Z","upgradeRequired":false})"},
      {"cloud unreachable, upgrade demanded",
       [](State& s) {
         s.bff_reachable = false;
         s.upgrade_required = true;
       },
       R"({"status":"unknown"})", R"({"status":"degraded","upgradeRequired":true})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    State s = BaseState();
    // The four counters have different values, so a mix-up between two fields of the metrics would
    // show.
    s.events_processed = 1200;
    s.parse_errors_total = 3;
    s.dispatch_dropped = 2;
    s.draft_unresolved = 1;
    // Applied last, so a row may override anything set above.
    r.change(s);
    server->SetState(s);
    EXPECT_EQ(Call(port(), "GET", "/api/v1/system/health").body,
              "{\"status\":\"ok\",\"version\":\"1.4.2\",\"uptime\":90,"
              "\"database\":{\"status\":\"n/a\"},\"logMonitor\":" +
                  r.log_monitor + ",\"dispatch\":" + r.dispatch +
                  ",\"websocket\":{\"status\":\"n/a\",\"connectedClients\":0},"
                  "\"metrics\":{\"totalProcessed\":1200,\"totalErrors\":3,"
                  "\"dispatchDropped\":2,\"draftUnresolved\":1}}\n");
  }
}

TEST_F(ServerTest, VersionNamesTheChannelsService) {
  for (const auto& [channel, service] :
       {std::pair{"stable", "quivermoss-daemon"}, std::pair{"staging", "quivermoss-daemon-staging"},
        std::pair{"ci", "quivermoss-daemon-ci"}}) {
    SCOPED_TRACE(channel);
    // Each channel needs a newly built server, because the channel is given in the options at
    // construction.
    StartFull(channel);
    EXPECT_EQ(Call(port(), "GET", "/api/v1/system/version").body,
              std::string("{\"version\":\"1.4.2\",\"service\":\"") + service + "\"}\n");
    ASSERT_TRUE(server->Stop());
  }
}

TEST_F(ServerTest, BodiesOverOneMebibyteAreInvalid) {
  StartFull();
  // 1100 KiB is 1,126,400 bytes, above the limit of 1,048,576. The blanks go between the last
  // value and the closing brace, where JSON allows them, so the size is the reason for the refusal
  // and not the syntax.
  const std::string big(1100 * 1024, ' ');
  Answer plain = Call(port(), "POST", "/api/v1/drafts/grade-pick",
                      {{"Content-Type", "application/json"}}, "{\"session_id\":\"s\"" + big + "}");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "{\"error\":\"invalid request body\"}\n");

  Connection chunked(port());
  chunked.Send("POST /api/v1/drafts/win-probability HTTP/1.1\r\nHost: " + Host() +
               "\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk(64 * 1024, ' ');
  // 18 chunks of 64 KiB make 1152 KiB. Nothing announces the total in advance, as there is no
  // Content-Length. Chunk sizes are written in hex, here 10000.
  for (int i = 0; i < 18; ++i) chunked.Send(fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk));
  chunked.Send("0\r\n\r\n");
  Answer a = chunked.Read();
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{\"error\":\"invalid request body\"}\n");
}

// ---- Actions from a browser come from the web app's own origins ----------------

TEST_F(ServerTest, ActionOriginsByChannel) {
  struct Row {
    std::string name, channel;
    // No value sends no Origin header, as a client outside a browser would; such a request may act
    // on the stable channel.
    std::optional<std::string> origin;
    int status;
  };
  // On stable, a local origin that may read is still refused for actions, while staging and ci
  // accept it.
  const Row rows[] = {
      {"stable, a dev server", "stable", "http://localhost:3000", 403},
      {"stable, 127.0.0.1", "stable", "http://127.0.0.1:5173", 403},
      {"stable, the web app", "stable", "https://app.quivermoss.com", 202},
      {"stable, no origin", "stable", std::nullopt, 202},
      {"staging, a dev server", "staging", "http://localhost:3000", 202},
      {"ci, a dev server", "ci", "https://localhost:3000", 202},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    StartFull(r.channel);
    std::atomic<int> runs{0};
    server->SetSyncNowTrigger([&](const base::Context&) { ++runs; });
    Headers h;
    if (r.origin) h.emplace_back("Origin", *r.origin);
    Answer a = Call(port(), "POST", "/api/v1/system/sync-now", h);
    EXPECT_EQ(a.status, r.status);
    if (r.status == 403) {
      EXPECT_EQ(a.body, "{\"error\":\"origin not allowed\"}\n");
      ExpectNoCors(a);
    } else {
      // The 202 may arrive before the trigger has run, so the count has to be waited for.
      ASSERT_TRUE(testutil::WaitFor([&] { return runs.load() == 1; }));
    }
    // Reads and preflights keep the guard's rules on every channel.
    Headers dev = {{"Origin", "http://localhost:3000"}};
    EXPECT_EQ(Call(port(), "GET", "/api/v1/system/status", dev).status, 200);
    EXPECT_EQ(Call(port(), "GET", "/api/v1/system/resync-history", dev).status, 200);
    EXPECT_EQ(Call(port(), "OPTIONS", "/api/v1/system/sync-now", dev).status, 204);
    ASSERT_TRUE(server->Stop());
    // The trigger refers to the counter, which ends with this pass of the loop, while the server
    // belongs to the fixture and would outlive it. Destroying the server first also puts the check
    // for zero runs after shutdown.
    server.reset();
    if (r.status == 403) {
      EXPECT_EQ(runs.load(), 0);
    }
  }
}

TEST_F(ServerTest, EveryActionRouteTakesTheOriginRule) {
  StartFull("stable");
  // One counter serves all the triggers, so a single zero at the end covers them together.
  std::atomic<int> runs{0};
  server->SetSyncNowTrigger([&](const base::Context&) { ++runs; });
  server->SetGrantAccessTrigger([&] { ++runs; });
  server->SetRevokeAccessTrigger([&]() -> base::Result<void> {
    ++runs;
    return {};
  });
  server->SetResyncHistoryTrigger([&](const base::Context&) -> base::Result<void> {
    ++runs;
    return {};
  });
  // The uninstall target carries a query, which must not change how its route is matched to the
  // origin rule.
  for (const char* target :
       {"/api/v1/system/sync-now", "/api/v1/system/grant-access", "/api/v1/system/revoke-access",
        "/api/v1/system/resync-history", "/api/v1/system/uninstall?purge=true"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Call(port(), "POST", target, {{"Origin", "http://localhost:3000"}}).status, 403);
  }
  // The advice POSTs are reads.
  EXPECT_EQ(Call(port(), "POST", "/api/v1/drafts/win-probability",
                 {{"Origin", "http://localhost:3000"}}, "{}")
                .status,
            503);
  EXPECT_EQ(runs.load(), 0);
}

// ---- Only this user's connections -------------------------------------------------

// Whether a connection made by a forked child, optionally as another user,
// gets an answer to GET /health. Plain system calls only in the child.
bool ChildIsAnswered(int port, std::optional<uid_t> as_user) {
  // The pipe brings back one byte: 'a' for answered, 'c' for connected but not answered, 'u' when
  // the change of user failed, and 'x' when connecting or sending failed.
  int result[2];
  if (::pipe(result) != 0) return false;
  const pid_t pid = ::fork();
  // The server's threads do not exist in the child, and a lock that one of them held at the fork
  // would stay locked there. This is why the child keeps to simple calls and leaves with _exit,
  // which skips the parent's exit handlers and test teardown.
  if (pid == 0) {
    char verdict = 'x';
    // The group is changed first: once setuid has given up root, the process may no longer change
    // its group.
    if (as_user && (::setgid(*as_user) != 0 || ::setuid(*as_user) != 0)) verdict = 'u';
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char request[128];
    const int n = ::snprintf(request, sizeof request,
                             "GET /health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", port);
    if (verdict == 'x' && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request, static_cast<size_t>(n), 0) == n) {
      pollfd p{fd, POLLIN, 0};
      char buf[64];
      // Waits up to five seconds. A timeout and a close without data both give 'c', because recv
      // returns 0 at the end of the stream.
      verdict = ::poll(&p, 1, 5000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0 ? 'a' : 'c';
    }
    static_cast<void>(::write(result[1], &verdict, 1));
    ::_exit(0);
  }
  ::close(result[1]);
  // Stays 0 if the child dies before writing. The parent has closed its own write end, so the read
  // then meets the end of the pipe instead of blocking.
  char verdict = 0;
  static_cast<void>(::read(result[0], &verdict, 1));
  ::close(result[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_NE(verdict, 'u') << "the child could not change its user";
  return verdict == 'a';
}

TEST_F(ServerTest, AnotherUsersConnectionIsClosedUnanswered) {
  Make();
  ASSERT_TRUE(server->StartPreRun());
  // The same-user case needs no root, so it runs before the skip. It also shows that the helper
  // can get an answer, without which the refusals below would prove nothing.
  EXPECT_TRUE(ChildIsAnswered(port(), std::nullopt));
  if (!testutil::CanActAsOtherUser()) GTEST_SKIP() << "needs root to connect as another user";
  EXPECT_FALSE(ChildIsAnswered(port(), testutil::OtherUid()));
  ASSERT_TRUE(server->Start());
  EXPECT_FALSE(ChildIsAnswered(port(), testutil::OtherUid()));
  EXPECT_TRUE(ChildIsAnswered(port(), std::nullopt));
}

TEST_F(ServerTest, AConnectionWhoseOwnerIsUnknownIsClosedUnanswered) {
  // The owner lookup is replaced through the options, so this runs without root. A lookup that
  // fails is treated like a foreign user: the connection is closed, not let through.
  for (const auto& [name, owner] :
       std::vector<std::pair<std::string, std::function<base::Result<uid_t>(int)>>>{
           {"another user", [](int) -> base::Result<uid_t> { return ::getuid() + 1; }},
           {"no owner found",
            [](int) -> base::Result<uid_t> { return base::Fail(base::Error("no such socket")); }},
       }) {
    SCOPED_TRACE(name);
    ServerOptions options;
    options.clock = &clock;
    options.peer_owner = owner;
    server = New(0, BaseState(), options);
    ASSERT_TRUE(server->Start());
    Connection c(port());
    c.Send(RequestText("GET", "/health", port()));
    EXPECT_TRUE(c.ClosedWithoutAnswer());
  }
}

// ---- Requests the layer refuses never reach a route ---------------------------------

TEST_F(ServerTest, SmuggledAndMalformedRequestsReachNoAction) {
  StartFull();
  std::atomic<int> runs{0};
  server->SetSyncNowTrigger([&](const base::Context&) { ++runs; });
  // The host is the right one, so the guard has no cause to refuse; the expected status is 400,
  // not its 403.
  const std::string host = "Host: " + Host() + "\r\n";
  // A complete action request to be hidden in the body of another one. If the server misjudged
  // where the outer request ends, it would read these bytes as the next request and run the
  // action.
  const std::string smuggled =
      "POST /api/v1/system/sync-now HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n";
  // The same request wrapped as a single chunk, with its length in hex, followed by the closing
  // zero chunk.
  const std::string body = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled);
  struct Row {
    std::string name, request;
  };
  // The first four rows hide the action behind a transfer coding that is not accepted in that
  // form. The last two aim at the action directly: one with a full URL as its target, one with the
  // Host field twice, which is refused although both values agree.
  const Row rows[] = {
      {"transfer coding gzip",
       "POST /health HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n" + smuggled},
      {"chunked then gzip",
       "POST /health HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n\r\n" + body},
      {"identity",
       "POST /health HTTP/1.1\r\n" + host + "Transfer-Encoding: identity\r\n\r\n" + smuggled},
      {"chunked on HTTP/1.0",
       "POST /health HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + body},
      {"absolute-form target", "POST http://evil.example/api/v1/system/sync-now HTTP/1.1\r\n" +
                                   host + "Content-Length: 0\r\n\r\n"},
      {"two Host fields",
       "POST /api/v1/system/sync-now HTTP/1.1\r\n" + host + host + "Content-Length: 0\r\n\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Connection c(port());
    c.Send(r.request);
    Answer a = c.Read();
    EXPECT_EQ(a.status, 400);
    // The connection must also end after the 400, so whatever was sent behind the refused request
    // is never read as a new one.
    EXPECT_TRUE(c.ClosedWithoutAnswer());
  }
  // A proper request shows that the trigger does work, so the count of one belongs to it and none
  // to the rows above.
  EXPECT_EQ(Call(port(), "POST", "/api/v1/system/sync-now").status, 202);
  ASSERT_TRUE(testutil::WaitFor([&] { return runs.load() == 1; }));
  // The count is taken again after the server is gone, so a late run set off by one of the rows
  // would still show.
  server.reset();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace qm::localapi
