/*
 * Checks the handshake from both ends: what the server receives, and what the daemon logs and
 * calls back. Most tests start a FakeCloud with a canned answer and pass its address to the
 * Handshake helper, which runs RunHandshake under a log capture and returns an Outcome to compare.
 * RequestShape calls Send directly, because it needs the decoded response. The deadline test uses
 * a scripted client and a fake clock instead of a server, so it takes no real five seconds.
 */
#include "services/daemon/internal/handshake/handshake.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/text.h"
#include "pkg/platform/http_client.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/scripted_http.h"

namespace qm::handshake {
namespace {

// The start of every failure line RunHandshake logs; the tests append the error text from Send. It
// has to match the format string there byte for byte, dash included.
constexpr std::string_view kFailed =
    "[handshake] version skew probe failed (advisory — continuing): ";

// A fake cloud API answering every handshake with one status and body, and
// keeping what it was sent.
class FakeCloud {
 public:
  FakeCloud(int status, std::string body) {
    // One request per connection: a kept-alive one would hold Stop for seconds.
    fake_.server().set_keep_alive_max_count(1);
    // status and body are captured by value because the handler runs after the constructor's
    // parameters are gone. this is captured too, so a FakeCloud must stay where it was built. The
    // route is registered before Start, so no request can arrive ahead of it.
    fake_.server().Post("/api/v1/daemon/handshake",
                        [this, status, body](const httplib::Request& req, httplib::Response& res) {
                          // The handler runs on a server thread while the test reads from its own,
                          // so the three recorded strings are written and read under mu_. The
                          // getters return copies made under the lock.
                          std::lock_guard lock(mu_);
                          request_body_ = req.body;
                          authorization_ = req.get_header_value("Authorization");
                          content_type_ = req.get_header_value("Content-Type");
                          res.status = status;
                          res.set_content(body, "application/json");
                        });
    fake_.Start();
  }
  std::string BaseURL() const { return fake_.URL("/api/v1"); }
  int Requests() const { return fake_.RequestCount(); }
  std::string RequestBody() {
    std::lock_guard lock(mu_);
    return request_body_;
  }
  std::string Authorization() {
    std::lock_guard lock(mu_);
    return authorization_;
  }
  std::string ContentType() {
    std::lock_guard lock(mu_);
    return content_type_;
  }

 private:
  testutil::FakeHttpServer fake_;
  std::mutex mu_;
  std::string request_body_, authorization_, content_type_;
};

// What one RunHandshake left behind. nullopt means the callback never ran, which differs from a
// callback given an empty version.
struct Outcome {
  std::vector<std::string> log;
  std::optional<std::string> recommended, required;
};

// Runs one handshake with fixed device id and key. The capture is created before the call so that
// the first line is caught. The callbacks write into out by reference, which holds because
// RunHandshake calls them before it returns.
Outcome Handshake(const std::string& base_url, std::string_view version, platform::HttpClient& http,
                  base::Clock& clock = base::RealClock()) {
  base::LogCapture capture;
  Outcome out;
  const platform::ApiKey key("key-1");
  RunHandshake(base::Context::Background(), base_url, version, "dev-1", key,
               {.upgrade_recommended = [&](const std::string& v) { out.recommended = v; },
                .upgrade_required = [&](const std::string& v) { out.required = v; }},
               http, clock);
  out.log = capture.Messages();
  return out;
}

TEST(RunHandshake, EveryAnswer) {
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string want_log;  // the one line logged; a trailing "*" matches any rest
    // A row that leaves these two out asserts that neither callback ran. The "required, offerable"
    // row passes nullopt first to reach the second.
    std::optional<std::string> recommended = std::nullopt;
    std::optional<std::string> required = std::nullopt;
  };
  // Each row takes one path through Send and RunHandshake. In the control character row, the \n
  // sits in a raw string, so it is a JSON escape: decoding makes it a real newline, and quoting
  // turns it back into a backslash and an n. The huge body is 2 << 20 = 2,097,152 spaces, twice
  // the limit, so it fails at the request stage and not in the decoder.
  const Row rows[] = {
      {"ok", 200,
       R"({"min_supported_daemon_ver":"1.0.0","latest_daemon_ver":"1.3.0","skew_action":"OK"})",
       "[handshake] skew_action=OK (latest=1.3.0 min_supported=1.0.0)"},
      {"recommended, offerable", 200,
       R"({"latest_daemon_ver":"2.0.0","skew_action":"UPGRADE_RECOMMENDED"})",
       "[handshake] skew_action=UPGRADE_RECOMMENDED — latest=2.0.0; upgrade at your convenience",
       "2.0.0"},
      {"recommended, prerelease", 200,
       R"({"latest_daemon_ver":"2.0.0-beta.1","skew_action":"UPGRADE_RECOMMENDED"})",
       "[handshake] skew_action=UPGRADE_RECOMMENDED but latest=\"2.0.0-beta.1\" is prerelease — "
       "not surfacing (qm#5162 AC1)"},
      {"required, offerable", 200,
       R"({"min_supported_daemon_ver":"1.5.0","latest_daemon_ver":"2.0.0","skew_action":"UPGRADE_REQUIRED"})",
       "[handshake] skew_action=UPGRADE_REQUIRED — latest=2.0.0 min_supported=1.5.0 — upgrade "
       "required (advisory, ingest continues)",
       std::nullopt, "2.0.0"},
      {"required, prerelease", 200,
       R"({"min_supported_daemon_ver":"1.5.0","latest_daemon_ver":"2.0.0-beta.1","skew_action":"UPGRADE_REQUIRED"})",
       "[handshake] WARN skew_action=UPGRADE_REQUIRED (min_supported=1.5.0) but "
       "latest=\"2.0.0-beta.1\" is prerelease — suppressing the tray offer; daemon is below the "
       "supported floor and the BFF advertised a version it cannot use"},
      {"required, no latest", 200,
       R"({"min_supported_daemon_ver":"1.5.0","skew_action":"UPGRADE_REQUIRED"})",
       "[handshake] WARN skew_action=UPGRADE_REQUIRED (min_supported=1.5.0) but latest=\"\" is "
       "unparseable — suppressing the tray offer; daemon is below the supported floor and the BFF "
       "advertised a version it cannot use"},
      {"required in lower case", 200,
       R"({"latest_daemon_ver":"2.0.0","skew_action":"upgrade_required"})",
       "[handshake] unrecognised skew_action=\"upgrade_required\" — treating as OK"},
      {"no skew action", 200, R"({"latest_daemon_ver":"2.0.0"})",
       "[handshake] unrecognised skew_action=\"\" — treating as OK"},
      {"unknown keys and trailing data ignored", 200,
       R"({"skew_action":"OK","latest_daemon_ver":"1.3.0","extra":[1,2]} trailing {garbage)",
       "[handshake] skew_action=OK (latest=1.3.0 min_supported=)"},
      {"a control character in the action is escaped", 200, R"({"skew_action":"OK\nforged line"})",
       "[handshake] unrecognised skew_action=\"OK\\nforged line\" — treating as OK"},
      {"204", 204, "", std::string(kFailed) + "handshake: unexpected status 204"},
      {"500 with a body", 500, R"({"skew_action":"UPGRADE_REQUIRED"})",
       std::string(kFailed) + "handshake: unexpected status 500"},
      {"not JSON", 200, "<html>oops</html>",
       std::string(kFailed) + "handshake: decode response: json: *"},
      {"empty 200", 200, "", std::string(kFailed) + "handshake: decode response: json: *"},
      {"wrong JSON type", 200, R"({"skew_action":5})",
       std::string(kFailed) + "handshake: decode response: json: *"},
      {"huge body", 200, std::string(2 << 20, ' '), std::string(kFailed) + "handshake: request: *"},
      {"a 100,000-digit version is quoted cut", 200,
       R"({"latest_daemon_ver":")" + std::string(100000, '9') +
           R"(","min_supported_daemon_ver":"1.0.0","skew_action":"OK"})",
       "[handshake] skew_action=OK (latest=" + std::string(base::kLogTextBytes, '9') +
           "\u2026[cut: 100000 bytes] min_supported=1.0.0)"},
  };
  auto http = platform::NewHttpClient();
  // The client is shared, but every row gets a new server, so the request count below belongs to
  // that row alone.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeCloud cloud(r.status, r.body);
    const Outcome got = Handshake(cloud.BaseURL(), "1.2.0", *http);
    // Must be an ASSERT: log[0] is read below, and an empty log would make that out of bounds.
    ASSERT_EQ(got.log.size(), 1u);
    // substr drops the star, so "json: *" compares only up to "json: ". The wording after that
    // point comes from the JSON or HTTP layer and is not pinned down here.
    if (r.want_log.ends_with('*')) {
      EXPECT_TRUE(got.log[0].starts_with(r.want_log.substr(0, r.want_log.size() - 1)))
          << got.log[0];
    } else {
      EXPECT_EQ(got.log[0], r.want_log);
    }
    EXPECT_EQ(got.recommended, r.recommended);
    EXPECT_EQ(got.required, r.required);
    // Exactly one request even for the 500 and the undecodable answers: a failed handshake is not
    // tried again.
    EXPECT_EQ(cloud.Requests(), 1);
  }
}

TEST(Send, RequestShape) {
  FakeCloud cloud(200, R"({"skew_action":"OK"})");
  auto http = platform::NewHttpClient();
  platform::ApiKey key("key-1");
  auto resp = Send(base::Context::Background(), cloud.BaseURL(), "1.2.0", "dev-1", key, *http);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->skew_action, "OK");
  EXPECT_EQ(cloud.RequestBody(), R"({"daemon_ver":"1.2.0","device_id":"dev-1"})");
  EXPECT_EQ(cloud.Authorization(), "Bearer key-1");
  EXPECT_EQ(cloud.ContentType(), "application/json");

  // Both keys are written even when empty, and the header even without a key.
  key.Set("");
  // key is the same object as before, changed through Set, so this second call also shows that
  // Send reads the key anew for each request.
  ASSERT_TRUE(Send(base::Context::Background(), cloud.BaseURL(), "1.2.0", "", key, *http));
  EXPECT_EQ(cloud.RequestBody(), R"({"daemon_ver":"1.2.0","device_id":""})");
  EXPECT_EQ(cloud.Authorization(), "Bearer");  // "Bearer " as the server trims it
}

TEST(RunHandshake, DevSendsNothing) {
  // The cloud would answer with a required upgrade to 9.0.0. Had a request gone out, the log line
  // and the callback would both differ from what is expected below.
  FakeCloud cloud(200, R"({"skew_action":"UPGRADE_REQUIRED","latest_daemon_ver":"9.0.0"})");
  auto http = platform::NewHttpClient();
  const Outcome got = Handshake(cloud.BaseURL(), "dev", *http);
  EXPECT_EQ(cloud.Requests(), 0);
  EXPECT_EQ(got.log,
            std::vector<std::string>{"[handshake] skew_action=OK (latest= min_supported=)"});
  EXPECT_FALSE(got.required || got.recommended);
}

TEST(RunHandshake, NoConnectionAndBadAddress) {
  auto http = platform::NewHttpClient();
  // Starting and then dropping a server yields an address that was valid a moment ago, so the URL
  // parses and the failure comes from the exchange.
  std::string closed;
  {
    testutil::FakeHttpServer fake;
    fake.Start();
    closed = fake.URL("/api/v1");
  }  // stopped: nothing listens there now
  Outcome got = Handshake(closed, "1.2.0", *http);
  ASSERT_EQ(got.log.size(), 1u);
  EXPECT_TRUE(got.log[0].starts_with(std::string(kFailed) + "handshake: request: ")) << got.log[0];

  // Here the joined string "not a url/daemon/handshake" fails to parse, so Send returns before it
  // touches the client. The different stage in the message tells the two cases apart.
  got = Handshake("not a url", "1.2.0", *http);
  ASSERT_EQ(got.log.size(), 1u);
  EXPECT_TRUE(got.log[0].starts_with(std::string(kFailed) + "handshake: build request: "))
      << got.log[0];
}

TEST(RunHandshake, FiveSecondLimit) {
  base::FakeClock clock;
  testutil::ScriptedHttpClient http(testutil::NeverAnswer());
  Outcome got;
  // Handshake blocks until the deadline passes, so it needs its own thread while this one moves
  // the clock. got is written there and read here only after join.
  std::thread t([&] { got = Handshake("https://cloud.example/api/v1", "1.2.0", http, clock); });
  // Waits until Send has armed its timer. Advancing sooner would move the clock first, and the
  // deadline would then lie five seconds past the advanced time.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // 4999 ms leaves the timer pending and one more makes 5000, so the limit is pinned to the
  // millisecond from both sides.
  clock.Advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(clock.PendingTimers(), 1u);  // still waiting
  clock.Advance(std::chrono::milliseconds(1));
  t.join();
  ASSERT_EQ(got.log.size(), 1u);
  EXPECT_EQ(got.log[0], std::string(kFailed) +
                            "handshake: request: http: POST "
                            "https://cloud.example/api/v1/daemon/handshake: context deadline "
                            "exceeded");
}

}  // namespace
}  // namespace qm::handshake
