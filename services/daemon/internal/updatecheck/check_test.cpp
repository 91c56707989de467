// The version check against a fake cloud API.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/platform/http_client.h"
#include "pkg/testutil/fake_http.h"
#include "services/daemon/internal/updatecheck/updatecheck.h"

namespace qm::updatecheck {
namespace {

// What one check left behind. Callbacks are flattened to strings in call order, so a test compares
// one list instead of three kinds of call.
struct Outcome {
  std::vector<std::string> log;
  std::vector<std::string> calls;  // "available <latest> <url>", "up_to_date", "error <msg>"
};

// Runs one check with the log captured from before the call. The callbacks write to a local by
// reference, so this relies on CheckWithOptions being done with them when it returns.
Outcome Check(const std::string& base_url, std::string_view current, platform::HttpClient& http) {
  base::LogCapture capture;
  Outcome out;
  CheckWithOptions(base::Context::Background(), base_url, current,
                   {.update_available =
                        [&](const std::string& latest, const std::string& url) {
                          out.calls.push_back("available " + latest + " " + url);
                        },
                    .up_to_date = [&] { out.calls.push_back("up_to_date"); },
                    .error = [&](const std::string& msg) { out.calls.push_back("error " + msg); }},
                   http);
  out.log = capture.Messages();
  return out;
}

// Answers the version path with one fixed status and body, and keeps the headers of the latest
// request. The handler runs on a thread of the server, so mu_ guards what the test thread reads
// back.
class FakeCloud {
 public:
  FakeCloud(int status, std::string body) {
    // One request per connection: a kept-alive one would hold Stop for seconds.
    fake_.server().set_keep_alive_max_count(1);
    // status and body are captured by copy because the constructor's parameters are gone by the
    // time a request arrives.
    fake_.server().Get("/api/v1/daemon/version",
                       [this, status, body](const httplib::Request& req, httplib::Response& res) {
                         std::lock_guard lock(mu_);
                         user_agent_ = req.get_header_value("User-Agent");
                         had_authorization_ = req.has_header("Authorization");
                         res.status = status;
                         res.set_content(body, "application/json");
                       });
    // Started last, so that no request can meet a server without its route.
    fake_.Start();
  }
  // Stops at /api/v1: the check itself has to append /daemon/version to reach the handler.
  std::string BaseURL() const { return fake_.URL("/api/v1"); }
  int Requests() const { return fake_.RequestCount(); }
  std::string UserAgent() {
    std::lock_guard lock(mu_);
    return user_agent_;
  }
  bool HadAuthorization() {
    std::lock_guard lock(mu_);
    return had_authorization_;
  }

 private:
  testutil::FakeHttpServer fake_;
  std::mutex mu_;
  std::string user_agent_;
  bool had_authorization_ = false;
};

TEST(CheckWithOptions, EveryAnswer) {
  const std::string page = "https://example.test/download";
  // Plain concatenation without escaping, so latest must hold no quote or backslash.
  auto answer = [&](const std::string& latest) {
    return R"({"latest":")" + latest + R"(","download_url":")" + page + R"("})";
  };
  struct Row {
    const char* name;
    std::string current;
    int status;
    std::string body;
    std::vector<std::string> want_calls;
    std::vector<std::string> want_log;  // a trailing "*" matches any rest
  };
  // A newer release calls update_available and warns; an equal, older or prerelease one calls
  // up_to_date, and of those only the prerelease logs. The rest call error with the same text that
  // is logged after "[updatecheck] ". The huge body is 2 << 20 = 2097152 spaces, and its row
  // expects the prefix of a failed request, not that of a failed decode.
  const Row rows[] = {
      {"newer release",
       "1.1.9",
       200,
       answer("v1.2.0"),
       {"available v1.2.0 " + page},
       {"[tarnwick-daemon] WARN: new version available: v1.2.0 (current: 1.1.9) — " + page}},
      {"same version, one with a v", "v1.2.0", 200, answer("1.2.0"), {"up_to_date"}, {}},
      {"older release", "1.3.0", 200, answer("1.2.9"), {"up_to_date"}, {}},
      {"short form equal", "1.2.0", 200, answer("1.2"), {"up_to_date"}, {}},
      {"prerelease",
       "1.2.0",
       200,
       answer("1.3.0-rc.1"),
       {"up_to_date"},
       {"[updatecheck] latest=1.3.0-rc.1 is a prerelease — not offering (qm#5162 AC2)"}},
      {"newer than an unreadable current",
       "garbage",
       200,
       answer("0.0.1"),
       {"available 0.0.1 " + page},
       {"[tarnwick-daemon] WARN: new version available: 0.0.1 (current: garbage) — " + page}},
      {"empty latest",
       "1.2.0",
       200,
       "{}",
       {"error version check returned an unreadable latest version \"\""},
       {"[updatecheck] version check returned an unreadable latest version \"\""}},
      {"non-version latest",
       "1.2.0",
       200,
       answer("latest"),
       {"error version check returned an unreadable latest version \"latest\""},
       {"[updatecheck] version check returned an unreadable latest version \"latest\""}},
      {"503",
       "1.2.0",
       503,
       "busy",
       {"error version check returned 503"},
       {"[updatecheck] version check returned 503"}},
      {"not JSON",
       "1.2.0",
       200,
       "<html>",
       {"error failed to decode response: json: *"},
       {"[updatecheck] failed to decode response: json: *"}},
      {"wrong type",
       "1.2.0",
       200,
       R"({"latest":12})",
       {"error failed to decode response: json: *"},
       {"[updatecheck] failed to decode response: json: *"}},
      {"huge body",
       "1.2.0",
       200,
       std::string(2 << 20, ' '),
       {"error version check failed: *"},
       {"[updatecheck] version check failed: *"}},
  };
  // Both lists must agree in length and order, so an extra log line or a second callback fails the
  // row.
  auto matches = [](const std::vector<std::string>& got, const std::vector<std::string>& want) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string& w = want[i];
      // A want of "error version check failed: *" loses its star and is compared as a prefix; one
      // without a star must be equal in full.
      if (w.ends_with('*') ? !got[i].starts_with(w.substr(0, w.size() - 1)) : got[i] != w) {
        return false;
      }
    }
    return true;
  };
  // The client is shared by the rows, while each row gets a server of its own, so the headers read
  // below belong to that row's check.
  auto http = platform::NewHttpClient();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeCloud cloud(r.status, r.body);
    const Outcome got = Check(cloud.BaseURL(), r.current, *http);
    EXPECT_TRUE(matches(got.calls, r.want_calls)) << testing::PrintToString(got.calls);
    EXPECT_TRUE(matches(got.log, r.want_log)) << testing::PrintToString(got.log);
    // The version is sent as given, not normalised: the second row expects
    // "quivermoss-daemon/v1.2.0", with its v.
    EXPECT_EQ(cloud.UserAgent(), "quivermoss-daemon/" + r.current);
    // The flag starts out false and would pass without a request; the User-Agent test above proves
    // that one arrived.
    EXPECT_FALSE(cloud.HadAuthorization());
  }
}

TEST(CheckWithOptions, DevAsksNothingAndFailuresReachTheCallback) {
  auto http = platform::NewHttpClient();
  // Offers 9.9.9 so that a dev build which did ask would show it: the "garbage" row proves that an
  // unreadable current version is offered an update, so "dev" has to be handled before the
  // request.
  FakeCloud cloud(200, R"({"latest":"9.9.9"})");
  Outcome got = Check(cloud.BaseURL(), "dev", *http);
  EXPECT_EQ(cloud.Requests(), 0);
  EXPECT_TRUE(got.calls.empty());
  EXPECT_TRUE(got.log.empty());

  // The URL outlives its server, which the inner scope destroys before the check, so the request
  // fails without a status to report.
  std::string closed;
  {
    testutil::FakeHttpServer fake;
    fake.Start();
    closed = fake.URL("/api/v1");
  }
  got = Check(closed, "1.0.0", *http);
  ASSERT_EQ(got.calls.size(), 1u);
  EXPECT_TRUE(got.calls[0].starts_with("error version check failed: ")) << got.calls[0];

  // An empty base leaves a URL without scheme or host, which fails under its own prefix while the
  // request is being built.
  got = Check("", "1.0.0", *http);
  ASSERT_EQ(got.calls.size(), 1u);
  EXPECT_TRUE(got.calls[0].starts_with("error failed to build request: ")) << got.calls[0];

  // Absent callbacks are skipped.
  base::LogCapture capture;
  // With no callbacks set, the log line is the only sign that the check ran through to its result,
  // 9.9.9 against 1.0.0.
  CheckWithOptions(base::Context::Background(), cloud.BaseURL(), "1.0.0", {}, *http);
  EXPECT_TRUE(capture.Contains("new version available: 9.9.9"));
}

}  // namespace
}  // namespace qm::updatecheck
