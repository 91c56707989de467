/*
 * Exercises the sign-in from address to tokens, and the opening of the browser, with GoogleTest.
 * Flow runs Run on its own thread with a hook in place of the browser; a test reads the port and
 * state from the address the hook received, sends callbacks over real loopback HTTP and joins the
 * thread for the result. Token answers come from a scripted client, or in the last test from a
 * local HTTP server reached through the real client. Time limits run on a fake clock, which may be
 * advanced only once the code under test has set its timer.
 */
#include "services/daemon/internal/pkce/pkce.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "pkg/base/env.h"
#include "pkg/base/log.h"
#include "pkg/base/text.h"
#include "pkg/platform/form.h"
#include "pkg/platform/http_server.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/scripted_http.h"
#include "pkg/testutil/testutil.h"

namespace qm::pkce {
namespace {

using namespace std::chrono_literals;
using testutil::FailsWith;
using testutil::FailsWithPrefix;
using testutil::HoldsJson;

const base::Context kBg = base::Context::Background();

// The sign-in service's token endpoint, answering every request alike.
std::shared_ptr<testutil::ScriptedHttpClient> Answering(int status, std::string body) {
  return std::make_shared<testutil::ScriptedHttpClient>(testutil::Respond(status, std::move(body)));
}

// One sign-in run on its own task, with the browser replaced by a hook that
// hands the authorize address to the test.
class Flow {
 public:
  // Gives defaults for a sign-in that succeeds; a test changes what it needs through args() and
  // options() before Start. The trailing slash on the frontend address is there to be cut by
  // BuildAuthURL.
  Flow() {
    args_.clerk_frontend_api = "https://clerk.example.test/";
    args_.client_id = "client-1";
    args_.token_endpoint = "https://clerk.example.test/oauth/token";
    // Port 0 lets the system choose, so tests do not collide with a running daemon or with each
    // other.
    options_.ports = {0};
    options_.success_url = "https://app.example.test/auth/success";
    options_.http_client = Answering(200, R"({"access_token":"at","refresh_token":"rt"})");
    // Hands the address from Run's thread to the test through the promise. A promise takes one
    // value, so this relies on Run opening the browser once per sign-in.
    options_.open_browser = [this](const std::string& url) -> base::Result<void> {
      opened_.set_value(url);
      return {};
    };
  }
  // Joins here when a failed assertion left the test before Finish. result_ is declared after
  // thread_ and destroyed before it, so leaving the join to the jthread's own destructor would let
  // Run's result be written to a dead member.
  ~Flow() {
    if (thread_.joinable()) thread_.join();
  }

  RunArgs& args() { return args_; }
  RunOptions& options() { return options_; }

  // args_ and options_ are read on the new thread without a lock, so they must not change after
  // this call.
  void Start(base::Context ctx = kBg) {
    thread_ = std::jthread([this, ctx] { result_ = Run(ctx, args_, options_); });
  }
  // The address the browser was sent to (fails the test after 10 s).
  std::string AuthURL() {
    // A promise gives out its future only once, so the address is kept in url_ for later calls.
    if (url_.empty()) {
      auto f = opened_.get_future();
      EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
      url_ = f.get();
    }
    return url_;
  }
  // Returns the decoded value, which is why RightState escapes it again before sending it back.
  std::string Query(std::string_view key) {
    std::string url = AuthURL();
    return platform::FirstFormValue(platform::ParseForm(url.substr(url.find('?') + 1)), key)
        .value_or("");
  }
  int Port() {
    std::string redirect = Query("redirect_uri");
    return std::stoi(redirect.substr(redirect.rfind(':') + 1));
  }
  // A browser request to the callback listener.
  httplib::Result Get(const std::string& path_and_query) {
    httplib::Client client("127.0.0.1", Port());
    client.set_connection_timeout(10s);
    client.set_read_timeout(10s);
    client.set_url_encode(false);  // the query goes out exactly as written
    return client.Get(path_and_query);
  }
  httplib::Result Callback(const std::string& query) { return Get("/oauth/callback?" + query); }
  std::string RightState() { return "state=" + platform::FormEscape(Query("state")); }

  // The join comes before the read, so result_ is complete and no longer shared. A second call
  // would throw, because the thread can be joined only once.
  base::Result<TokenResponse> Finish() {
    thread_.join();
    return result_;
  }

 private:
  RunArgs args_;
  RunOptions options_;
  std::promise<std::string> opened_;
  std::string url_;
  std::jthread thread_;
  base::Result<TokenResponse> result_ = base::Fail(base::Error("not run"));
};

// A published pair of verifier and challenge shows that the result agrees with other
// implementations, not merely with itself.
TEST(Pkce, ChallengeIsTheRFC7636Vector) {
  EXPECT_EQ(detail::Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Compares whole addresses, so the order of the parameters and their escaping are fixed too. The
// first call also covers two trailing slashes, a space in the client id and the default scopes.
TEST(Pkce, AuthorizeAddress) {
  const std::string redirect = "http://localhost:51423/oauth/callback";
  auto url =
      detail::BuildAuthURL("https://clerk.example.test//", "client 1", {}, "CH", "ST", redirect);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url,
            "https://clerk.example.test/oauth/authorize?client_id=client+1"
            "&code_challenge=CH&code_challenge_method=S256"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A51423%2Foauth%2Fcallback"
            "&response_type=code&scope=profile+email&state=ST");
  // The "&" inside a scope must come out as %26; left bare it would begin a new parameter. The
  // space that joins the scopes becomes "+".
  url = detail::BuildAuthURL("https://c", "id", {"openid", "a&b"}, "CH", "ST", redirect);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url,
            "https://c/oauth/authorize?client_id=id&code_challenge=CH&code_challenge_method=S256"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A51423%2Foauth%2Fcallback"
            "&response_type=code&scope=openid+a%26b&state=ST");
  EXPECT_THAT(detail::BuildAuthURL("", "id", {}, "CH", "ST", redirect),
              FailsWith("ClerkFrontendAPI is required"));
  EXPECT_THAT(detail::BuildAuthURL("https://c", "", {}, "CH", "ST", redirect),
              FailsWith("ClientID is required"));
}

// One sign-in takes every kind of request that must not end it and then a good callback, which
// shows that the earlier ones left no trace in the result.
TEST(Pkce, SignInRefusesWrongStatesKeepsWaitingAndExchangesTheCode) {
  base::LogCapture logs;
  Flow flow;
  auto tokens = Answering(200, R"({"access_token":"at","id_token":"it","refresh_token":"rt"})");
  flow.options().http_client = tokens;
  flow.Start();
  EXPECT_TRUE(flow.AuthURL().starts_with("https://clerk.example.test/oauth/authorize?"));
  // 16 bytes are five groups of three, giving 20 characters, plus one byte, giving 2: 22 in all.
  // The 32-byte digest below gives 40 plus 3, so 43.
  EXPECT_EQ(flow.Query("state").size(), 22u);
  EXPECT_EQ(flow.Query("code_challenge").size(), 43u);

  // Other pages can reach the loopback port: none of these ends the sign-in.
  for (std::string query :
       {"code=evil&state=wrong", "code=evil", "error=access_denied&state=wrong"}) {
    // The three queries are a code with a wrong state, a code with none, and an error with a wrong
    // state.
    SCOPED_TRACE(query);
    auto res = flow.Callback(query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res->body.find("<h2>Authentication failed</h2>"), std::string::npos);
    EXPECT_NE(res->body.find("<p>Invalid state parameter.</p>\n<p>You may close this tab.</p>"),
              std::string::npos)
        << res->body;
  }
  EXPECT_EQ(flow.Get("/elsewhere")->status, 404);
  // Two MiB of query with the right state. The server answers 431 before the handler sees it, so
  // no code is posted.
  auto huge = flow.Callback("code=" + std::string(2 << 20, 'x') + "&" + flow.RightState());
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 431) << "refused by the server, and the sign-in goes on";

  // Repeated parameters: the first value of each counts.
  auto good = flow.Callback("code=the+code&" + flow.RightState() + "&code=other&state=forged");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 302);
  EXPECT_EQ(good->get_header_value("Location"), "https://app.example.test/auth/success");

  // The code "the code" came first in the query, so the later "other" and the forged second state
  // had no effect.
  EXPECT_THAT(flow.Finish(),
              HoldsJson(R"({"access_token":"at","id_token":"it","refresh_token":"rt"})"));
  EXPECT_TRUE(logs.Contains("[pkce] warn: refused a callback with a mismatched state"));

  auto sent = tokens->Requests();
  // A single request shows that none of the refused callbacks led to an exchange.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "https://clerk.example.test/oauth/token");
  EXPECT_EQ(sent[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  // The client names itself by client_id in the form and sends no credentials in a header.
  EXPECT_EQ(sent[0].bearer_token, "");
  const auto form = platform::ParseForm(sent[0].body);
  const std::string verifier = platform::FirstFormValue(form, "code_verifier").value_or("");
  EXPECT_EQ(verifier.size(), 43u);
  // Ties the two halves together: the verifier sent here must hash to the challenge that went out
  // in the sign-in address.
  EXPECT_EQ(detail::Challenge(verifier), flow.Query("code_challenge"));
  // The code went in as "the+code", was decoded to "the code" and is encoded afresh for the token
  // request.
  EXPECT_EQ(sent[0].body, platform::EncodeForm({{"client_id", "client-1"},
                                                {"code", "the code"},
                                                {"code_verifier", verifier},
                                                {"grant_type", "authorization_code"},
                                                {"redirect_uri", flow.Query("redirect_uri")}}));
  EXPECT_TRUE(sent[0].body.starts_with("client_id=client-1&code=the+code&code_verifier="));
  EXPECT_EQ(flow.Query("redirect_uri"),
            fmt::format("http://localhost:{}/oauth/callback", flow.Port()));
}

// With the right state even a failed callback is final. Such failures must not carry
// ErrTokenExchangeFailed, since no exchange was tried.
TEST(Pkce, CallbacksWithTheRightStateThatEndTheSignIn) {
  struct Case {
    const char* name;
    std::string query;  // the right state is added
    std::string page_holds;
    std::string want;
  };
  // The encoded "<b>" checks both treatments of outside text: the page must show it as entities,
  // while the error message keeps it as plain characters.
  const Case cases[] = {
      {"OAuth error, escaped on the page",
       "error=access_denied%3Cb%3E&error_description=said+%22no%22+%26+left",
       "<p>access_denied&lt;b&gt;: said &#34;no&#34; &amp; left</p>\n<p>You may close this "
       "tab.</p>",
       R"(pkce: wait for callback: oauth error access_denied<b>: said "no" & left)"},
      {"no code", "", "<p>No code received.</p>",
       "pkce: wait for callback: oauth callback: missing code parameter"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Flow flow;
    flow.Start();
    // The separator is left out for an empty query, so that the last case sends the state and
    // nothing else.
    auto res = flow.Callback(tc.query + (tc.query.empty() ? "" : "&") + flow.RightState());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_NE(res->body.find(tc.page_holds), std::string::npos) << res->body;
    auto result = flow.Finish();
    EXPECT_THAT(result, FailsWith(tc.want));
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(base::Is(result.error(), ErrTokenExchangeFailed));
  }
}

// Covers the three ways to run out of a wait: the limit with a refused callback, the limit with
// none, and a cancelled context. Each gives its own message.
TEST(Pkce, WaitEndsAtFiveMinutesOrWhenTheCallerCancels) {
  {
    // Declared before flow so that it outlives it: Flow's destructor may still be joining a thread
    // that uses the clock.
    base::FakeClock clock;
    Flow flow;
    flow.options().clock = &clock;
    flow.Start();
    // The answer arrives after the handler has counted the refusal, so the count of 1 is in place
    // before time moves.
    EXPECT_EQ(flow.Callback("code=x&state=forged")->status, 400);
    // The timer must exist before the clock moves. If time were advanced first, the limit would be
    // reckoned from the later time and would not be reached.
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(5min);
    EXPECT_THAT(flow.Finish(),
                FailsWith("pkce: wait for callback: pkce: timed out waiting for OAuth callback (5 "
                          "min); refused 1 callback(s) with a mismatched state"));
  }
  {
    base::FakeClock clock;
    Flow flow;
    flow.options().clock = &clock;
    flow.Start();
    flow.AuthURL();
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(5min);
    EXPECT_THAT(
        flow.Finish(),
        FailsWith("pkce: wait for callback: pkce: timed out waiting for OAuth callback (5 min)"));
  }
  {
    // Needs no fake clock, as the cancellation ends the wait long before the limit.
    auto [ctx, cancel] = base::WithCancel(kBg);
    Flow flow;
    flow.Start(ctx);
    flow.AuthURL();
    cancel();
    auto result = flow.Finish();
    EXPECT_THAT(result, FailsWith("pkce: wait for callback: context canceled"));
    ASSERT_FALSE(result.has_value());
    // The cause must survive the "pkce: wait for callback" wrapping, so that callers can tell a
    // cancellation from a failure.
    EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled));
  }
}

// A page hammering the port gets every refusal it asks for, but the log
// only the first few, then one line with the count.
TEST(Pkce, RefusedCallbacksAreLoggedFewThenCounted) {
  // 5 is exactly the logging limit, so five lines and no summary are expected. 12 gives the same
  // five lines and then one that counts all 12.
  for (int refused : {5, 12}) {
    SCOPED_TRACE(refused);
    base::LogCapture logs;
    Flow flow;
    flow.Start();
    for (int i = 0; i < refused; ++i) {
      auto res = flow.Callback("code=evil&state=wrong");
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 400);
    }
    // The summary is written when the wait ends, so a good callback is needed before the log can
    // be compared.
    auto good = flow.Callback("code=c&" + flow.RightState());
    ASSERT_TRUE(good);
    ASSERT_EQ(good->status, 302);
    ASSERT_TRUE(flow.Finish().has_value());
    std::vector<std::string> want;
    // The 5 mirrors kLoggedRefusals in pkce.cpp, which is not visible from here; change both
    // together.
    for (int n = 1; n <= 5; ++n) {
      want.push_back(fmt::format(
          "[pkce] warn: refused a callback with a mismatched state (possible CSRF; {} so far)", n));
    }
    if (refused > 5) {
      want.push_back(fmt::format(
          "[pkce] warn: refused {} callbacks with a mismatched state (possible CSRF; only the "
          "first 5 were logged)",
          refused));
    }
    std::vector<std::string> got;
    for (const std::string& m : logs.Messages()) {
      if (m.starts_with("[pkce] warn: refused")) got.push_back(m);
    }
    // Compares the whole list, so a line too many or one out of order fails as well.
    EXPECT_EQ(got, want);
  }
}

// Holds ports the way another program would.
struct Occupied {
  // Each port stays taken for as long as this object lives.
  std::vector<platform::TcpListener> held;
  // A port with both families held, or only IPv4.
  int Take(bool both) {
    // The system picks the IPv4 port and the same number is then tried on IPv6. If that one is
    // taken, the IPv4 listener is dropped and another port is picked. Asking for both families
    // needs an IPv6 loopback, since only success on both ends the loop.
    while (true) {
      auto v4 = platform::TcpListener::Listen("127.0.0.1", 0);
      EXPECT_TRUE(v4.has_value());
      int port = v4->Port();
      if (!both) {
        held.push_back(std::move(*v4));
        return port;
      }
      auto v6 = platform::TcpListener::Listen("::1", port);
      if (!v6) continue;
      held.push_back(std::move(*v4));
      held.push_back(std::move(*v6));
      return port;
    }
  }
};

// Calls Run directly on the test's thread, which works because it fails before there is anything
// to wait for.
TEST(Pkce, BothPortsBusyFailsBeforeTheBrowserOpens) {
  Occupied other;
  const int p1 = other.Take(true);
  const int p2 = other.Take(true);
  // Stays false only if the ports are bound before the browser is opened, which is the order this
  // test protects.
  bool opened = false;
  RunOptions options;
  options.ports = {p1, p2};
  options.open_browser = [&](const std::string&) -> base::Result<void> {
    opened = true;
    return {};
  };
  RunArgs args;
  args.clerk_frontend_api = "https://c";
  args.client_id = "id";
  EXPECT_THAT(pkce::Run(kBg, args, options),
              FailsWith(fmt::format("pkce: bind callback port: could not bind on ports {} or {} "
                                    "(tried tcp4+tcp6)",
                                    p1, p2)));
  EXPECT_FALSE(opened);
}

TEST(Pkce, OneFamilyTakenMovesBothToTheNextPort) {
  if (!platform::TcpListener::Listen("::1", 0)) GTEST_SKIP() << "no IPv6 loopback";
  base::LogCapture logs;
  Occupied other;
  // With only IPv4 held, Run can still bind IPv6 on this port. It must give that up, as
  // "localhost" could lead the browser to the holder of the IPv4 side.
  const int taken = other.Take(false);  // IPv4 held by another program
  int next = 0;
  {
    // The inner scope ends before the sign-in starts, since probe would otherwise hold the very
    // port that Run is meant to move to.
    Occupied probe;
    next = probe.Take(true);
  }
  Flow flow;
  flow.options().ports = {taken, next};
  flow.Start();
  EXPECT_EQ(flow.Port(), next) << "the redirect must not lead to the other program";
  auto res = flow.Callback("code=c&" + flow.RightState());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_TRUE(flow.Finish().has_value());
  EXPECT_TRUE(logs.Contains(fmt::format(
      "[pkce] warn: port {} is taken for IPv4 by another program; trying the next port", taken)));
}

// Both runs must print the address, but for different reasons: headless never calls the hook,
// while the other run calls it and sees it fail.
TEST(Pkce, HeadlessOrBrowserlessPrintsTheAddress) {
  for (bool headless : {true, false}) {
    SCOPED_TRACE(headless ? "headless" : "browser fails");
    base::LogCapture logs;
    std::promise<void> printed;
    Flow flow;
    flow.args().headless = headless;
    bool opened = false;
    // Replaces Flow's own hook, so AuthURL and what builds on it cannot be used in this test; the
    // address is read from the printed line instead.
    flow.options().open_browser = [&](const std::string&) -> base::Result<void> {
      opened = true;
      return base::Fail(base::Error("open browser: no display"));
    };
    auto [ctx, cancel] = base::WithCancel(kBg);
    flow.Start(ctx);
    // Waits for the printed line before cancelling. No callback is sent, so the cancellation is
    // what ends the sign-in, and the result is a failure by design.
    ASSERT_TRUE(testutil::WaitFor([&] { return !logs.StdoutLines().empty(); }));
    cancel();
    EXPECT_FALSE(flow.Finish().has_value());
    const std::string line = logs.StdoutLines().at(0);
    EXPECT_TRUE(
        line.starts_with("[tarnwick-daemon] Open this URL to authenticate: "
                         "https://clerk.example.test/oauth/authorize?client_id=client-1&"))
        << line;
    // Read after Finish has joined the thread that sets it.
    EXPECT_EQ(opened, !headless);
    // Only a browser that failed earns the warning; a headless run printed the address on request.
    EXPECT_EQ(logs.Contains("[pkce] warn: could not open browser (open browser: no display); "
                            "open this URL manually: https://clerk.example.test/oauth/authorize?"),
              !headless);
  }
}

// Each row gets a good callback, so whatever fails, fails in the exchange and must carry the
// sentinel. The first row is the exception: an id token alone counts as success.
TEST(Pkce, TokenExchangeFailuresAreRecognisable) {
  struct Case {
    const char* name;
    std::shared_ptr<testutil::ScriptedHttpClient> client;
    std::string endpoint;
    testutil::ResultMatch want;
  };
  // The words appear twice because Run puts its own prefix before the sentinel's message.
  const std::string prefix = "pkce: token exchange: pkce: token exchange failed: ";
  const Case cases[] = {
      {"only an id token", Answering(200, R"({"id_token":"it"})"), "https://t",
       HoldsJson(R"({"access_token":"it","id_token":"it","refresh_token":""})")},
      {"error in a 200", Answering(200, R"({"error":"invalid_grant","error_description":"used"})"),
       "https://t", FailsWith(prefix + "parse token response: token error invalid_grant: used")},
      {"no token", Answering(201, R"({"refresh_token":"r"})"), "https://t",
       FailsWith(prefix + "parse token response: no access_token in token response")},
      {"junk", Answering(200, "<html>"), "https://t",
       FailsWithPrefix(prefix + "parse token response: unmarshal: json: ")},
      {"status 400", Answering(400, R"({"error":"invalid_request"})"), "https://t",
       FailsWith(prefix + R"(token endpoint returned 400: {"error":"invalid_request"})")},
      {"no answer",
       std::make_shared<testutil::ScriptedHttpClient>(
           [](const base::Context&,
              const platform::HttpRequest&) -> base::Result<platform::HttpResponse> {
             // Fails in the client itself, with no status or body, and so takes the "http" branch
             // of ExchangeCode.
             return base::Fail(platform::ErrBodyTooLarge);
           }),
       "https://t", FailsWith(prefix + "http: http: response body too large")},
      {"no endpoint", Answering(200, "{}"), "", FailsWith(prefix + "tokenEndpoint is required")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Flow flow;
    flow.args().token_endpoint = tc.endpoint;
    flow.options().http_client = tc.client;
    flow.Start();
    // The browser is redirected in every row, because the handler answers before the exchange is
    // tried.
    ASSERT_EQ(flow.Callback("code=c&" + flow.RightState())->status, 302);
    auto result = flow.Finish();
    EXPECT_THAT(result, tc.want);
    // Skips the check for the row that succeeds.
    if (!result) {
      EXPECT_TRUE(base::Is(result.error(), ErrTokenExchangeFailed));
    }
  }
}

// The sign-in service's texts and a callback's reach the error, and so the
// log and the printed "auth error", cut and with their control characters
// written out.
TEST(Pkce, OutsideTextsInErrorsAreCut) {
  const std::string huge(200000, 'x');
  // Clears a terminal and then imitates a log line of its own, so it would do harm if its control
  // characters reached a log or console unchanged.
  const std::string escapes = "\x1b[2J\r\n2026/12/15 05:39:02 forged";
  std::string accented;
  // 300 characters of two bytes make the 600 bytes named in the expected mark. A cut in the middle
  // of one would leave a broken character.
  for (int i = 0; i < 300; ++i) accented += "\xc3\xa9";  // "é", two bytes each
  // The mark names the full length of the text, not the number of bytes left out.
  const std::string cut_huge = huge.substr(0, base::kLogTextBytes) + "\u2026[cut: 200000 bytes]";
  const std::string exchange = "pkce: token exchange: pkce: token exchange failed: ";
  // Builds the body with the JSON writer, so any text can be passed in without escaping it by
  // hand.
  const auto token_error = [](std::string error, std::string description) {
    return base::json::WriteValue(
        base::json::object{{"error", std::move(error)}, {"error_description", description}});
  };
  struct Row {
    std::string name;
    std::string callback_query;  // empty: a good code, then the token answer
    // Null in the rows that end at the callback, since no token request is made there.
    std::shared_ptr<testutil::ScriptedHttpClient> tokens;
    std::string want;
  };
  const Row rows[] = {
      {"an over-long token endpoint body", "", Answering(500, huge),
       exchange + "token endpoint returned 500: " + cut_huge},
      {"escapes in a token endpoint body", "", Answering(400, escapes),
       exchange + "token endpoint returned 400: \\x1b[2J\\r\\n2026/12/15 05:39:02 forged"},
      {"an over-long error_description", "", Answering(200, token_error("invalid_grant", huge)),
       exchange + "parse token response: token error invalid_grant: " + cut_huge},
      {"a multi-byte error cut between characters", "", Answering(200, token_error(accented, "d")),
       exchange + "parse token response: token error " + accented.substr(0, base::kLogTextBytes) +
           "\u2026[cut: 600 bytes]: d"},
      {"an over-long callback error_description",
       "error=access_denied&error_description=" + std::string(60000, 'y'), nullptr,
       "pkce: wait for callback: oauth error access_denied: " +
           std::string(base::kLogTextBytes, 'y') + "\u2026[cut: 60000 bytes]"},
      {"escapes in a callback error", "error=%1B%5B2J%0Aforged&error_description=%FF", nullptr,
       "pkce: wait for callback: oauth error \\x1b[2J\\nforged: \\xff"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Flow flow;
    // The null check keeps Flow's default client; setting a null one would make Run create a real
    // client.
    if (r.tokens) flow.options().http_client = r.tokens;
    flow.Start();
    const std::string query = r.callback_query.empty() ? "code=c" : r.callback_query;
    ASSERT_TRUE(flow.Callback(query + "&" + flow.RightState()));
    auto result = flow.Finish();
    EXPECT_THAT(result, FailsWith(r.want));
    if (!result) {
      // Holds for the whole message, prefixes included, although the inputs run up to 200000
      // bytes.
      EXPECT_LT(result.error().message().size(), 1024u);
      EXPECT_TRUE(base::IsPrintableText(result.error().message()));
    }
  }
}

// The listener takes only the daemon's own user's connections, as the local
// API does: another user's (or one whose owner cannot be found) is closed
// unanswered and ends nothing; the browser's callback still gets through.
TEST(Pkce, CallbackConnectionsOfAnotherUserAreClosedUnanswered) {
  // Atomic, like others below, because the server calls the hook while the test goes on running on
  // its own thread.
  std::atomic<int> looked_up{0};
  std::atomic<bool> others{true};
  Flow flow;
  flow.options().peer_owner = [&](int) -> base::Result<uid_t> {
    ++looked_up;
    if (!others) return ::getuid();
    // Odd lookups report another user and even ones report no owner, so four connections with one
    // lookup each meet both cases twice.
    if (looked_up % 2 == 1) return ::getuid() + 1;
    return base::Fail(platform::ErrPeerOwnerNotFound);
  };
  flow.Start();
  for (int i = 0; i < 4; ++i) {
    // The state is right and a code is present, so nothing but the owner check can keep this
    // callback from ending the sign-in.
    auto res = flow.Callback("code=stolen&" + flow.RightState());
    // The client reports no response at all, which differs from a refusal with a status.
    EXPECT_FALSE(res) << "connection " << i << " was answered " << (res ? res->status : 0);
  }
  others = false;
  auto res = flow.Callback("code=good&" + flow.RightState());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_TRUE(flow.Finish().has_value());
  // Four connections turned away and one let in need at least five lookups.
  EXPECT_GE(looked_up.load(), 5);
}

TEST(Pkce, SlowTokenEndpointIsCutOffAtThirtySeconds) {
  base::FakeClock clock;
  std::atomic<bool> asked{false};
  Flow flow;
  flow.options().clock = &clock;
  flow.options().http_client = std::make_shared<testutil::ScriptedHttpClient>(
      [&](const base::Context& ctx,
          const platform::HttpRequest&) -> base::Result<platform::HttpResponse> {
        asked = true;
        // Blocks until the context ends, as an endpoint that does not answer would.
        ctx.Wait();
        return base::Fail(*ctx.Err());
      });
  flow.Start();
  ASSERT_EQ(flow.Callback("code=c&" + flow.RightState())->status, 302);
  // The request limit is set before the client is called, so once asked is true the timer is in
  // place and the clock may move.
  ASSERT_TRUE(testutil::WaitFor([&] { return asked.load(); }));
  // The two steps add up to exactly 30 s; the first alone stays below the limit.
  clock.Advance(29s);
  clock.Advance(1s);
  auto result = flow.Finish();
  EXPECT_THAT(result, FailsWith("pkce: token exchange: pkce: token exchange failed: http: context "
                                "deadline exceeded"));
}

TEST(OpenBrowser, StartsXdgOpenWithTheWholeAddressAndReapsIt) {
  testutil::TempDir dir;
  const auto script = dir / "xdg-open";
  const auto out = dir / "args";
  // Stands in for xdg-open and writes each argument on a line of its own, so an address that was
  // split would show up as several lines.
  testutil::WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                  out.string() + "'; done\n");
  // Without the execute permission the script could not be started.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string old_path = base::Getenv("PATH");
  // Looked up rather than read with Getenv, to tell an unset variable from an empty one when it is
  // put back.
  const auto old_display = base::LookupEnv("DISPLAY");
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  ::setenv("DISPLAY", ":99", 1);

  // Holds a command substitution, quotes, spaces and "&", all of which a shell would act on.
  // Arriving unchanged as a single argument shows that no shell was involved.
  const std::string url = "https://a.test/p?x=1&y=$(touch hacked)&z='q' \"r\"";
  EXPECT_TRUE(OpenBrowser(url).has_value());
  // Polls because OpenBrowser returns once the program has started, which may be before it has
  // written anything.
  EXPECT_TRUE(testutil::WaitFor([&] { return testutil::ReadFile(out) == url + "\n"; }))
      << testutil::ReadFile(out);
  EXPECT_FALSE(std::filesystem::exists(dir / "hacked"));
  // Reaped: no child, running or exited, is left to this process.
  EXPECT_TRUE(testutil::WaitFor([] {
    // WNOWAIT only looks and leaves an exited child in place, so the test cannot do the reaping
    // itself. ECHILD means that there is no child left.
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
  }));

  EXPECT_THAT(OpenBrowser("file:///etc/passwd"),
              FailsWith("open browser: not an http or https address"));
  ::setenv("PATH", dir.path().c_str(), 1);
  // PATH now names only this directory, so with the script gone there is no xdg-open to be found.
  std::filesystem::remove(script);
  EXPECT_THAT(OpenBrowser("https://a.test"),
              FailsWith("open browser: start xdg-open: No such file or directory"));
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_THAT(OpenBrowser("https://a.test"),
              FailsWith("open browser: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"));
  ::setenv("PATH", old_path.c_str(), 1);
  if (old_display) ::setenv("DISPLAY", old_display->c_str(), 1);
}

}  // namespace
}  // namespace qm::pkce

namespace qm::pkce {
namespace {

// The exchange through the program's real HTTP client against a local fake
// of the sign-in service.
TEST(PkceTokenEndpoint, ExchangeOverHttp) {
  testutil::FakeHttpServer fake;
  // Guards seen, which the server's thread writes and the test reads.
  std::mutex mu;
  httplib::Request seen;
  // Holds the /slow handler back until the sign-in has given up, so the answer cannot arrive
  // before the deadline.
  std::latch release(1);
  fake.server().Post("/oauth/token", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      seen = req;
    }
    res.set_content(R"({"access_token":"at","id_token":"it","refresh_token":"rt"})",
                    "application/json");
  });
  fake.server().Post("/huge", [](const httplib::Request&, httplib::Response& res) {
    // Two MiB, twice the limit of one MiB that ExchangeCode sets for an answer.
    res.set_content(std::string(2 << 20, 'x'), "application/json");
  });
  fake.server().Post("/slow", [&](const httplib::Request&, httplib::Response& res) {
    release.wait();
    res.set_content("{}", "application/json");
  });
  fake.Start();

  {
    Flow flow;
    flow.args().token_endpoint = fake.URL("/oauth/token");
    flow.options().http_client = nullptr;  // the real client
    flow.Start();
    // %2F decodes to "/", so the exchange must send the code as "c/1" encoded anew, which the body
    // comparison below checks.
    ASSERT_EQ(flow.Callback("code=c%2F1&" + flow.RightState())->status, 302);
    EXPECT_THAT(flow.Finish(),
                HoldsJson(R"({"access_token":"at","id_token":"it","refresh_token":"rt"})"));
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.get_header_value("Content-Type"), "application/x-www-form-urlencoded");
    // The real client must not add credentials of its own to the token request.
    EXPECT_FALSE(seen.has_header("Authorization"));
    const auto form = platform::ParseForm(seen.body);
    EXPECT_EQ(seen.body,
              platform::EncodeForm(
                  {{"client_id", "client-1"},
                   {"code", "c/1"},
                   {"code_verifier", platform::FirstFormValue(form, "code_verifier").value_or("")},
                   {"grant_type", "authorization_code"},
                   {"redirect_uri", flow.Query("redirect_uri")}}));
    EXPECT_EQ(detail::Challenge(platform::FirstFormValue(form, "code_verifier").value_or("")),
              flow.Query("code_challenge"));
  }
  {
    Flow flow;
    flow.args().token_endpoint = fake.URL("/huge");
    flow.options().http_client = nullptr;
    flow.Start();
    ASSERT_EQ(flow.Callback("code=c&" + flow.RightState())->status, 302);
    auto result = flow.Finish();
    EXPECT_THAT(result,
                FailsWithPrefix("pkce: token exchange: pkce: token exchange failed: http: "));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(base::Is(result.error(), ErrTokenExchangeFailed));
    // Both the sentinel and the underlying cause must be found in the same error, so that callers
    // can test for either.
    EXPECT_TRUE(base::Is(result.error(), platform::ErrBodyTooLarge));
  }
  {
    base::FakeClock clock;
    Flow flow;
    flow.args().token_endpoint = fake.URL("/slow");
    flow.options().http_client = nullptr;
    flow.options().clock = &clock;
    flow.Start();
    // Taken before the callback, so that a higher count shows the token request has reached the
    // server and its 30 s limit is already running.
    const int before = fake.RequestCount();
    ASSERT_EQ(flow.Callback("code=c&" + flow.RightState())->status, 302);
    ASSERT_TRUE(testutil::WaitFor([&] { return fake.RequestCount() > before; }));
    clock.Advance(30s);
    auto result = flow.Finish();
    // Comes after Finish, so that the deadline and not the answer decides the result, and before
    // the test ends, because the handler is still blocked on the latch.
    release.count_down();
    EXPECT_THAT(result,
                FailsWithPrefix("pkce: token exchange: pkce: token exchange failed: http: "));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(base::Is(result.error(), base::ErrDeadlineExceeded));
  }
}

}  // namespace
}  // namespace qm::pkce
