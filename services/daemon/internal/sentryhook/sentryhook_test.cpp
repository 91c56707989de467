#include "services/daemon/internal/sentryhook/sentryhook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "pkg/base/crypto.h"
#include "pkg/base/task.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/install/install.h"
#include "services/daemon/internal/recovery/recovery.h"
#include "services/daemon/internal/sentryhook/scrub.h"
#include "services/daemon/internal/sentryhook/written_forms_test.h"

namespace qm::sentryhook {
namespace {

namespace sentry = platform::sentry;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(SentryHookTest, ReleaseAndEnvironment) {
  EXPECT_EQ(ReleaseFor("dev"), "dev");
  EXPECT_EQ(ReleaseFor("v1.4.0"), "1.4.0");
  EXPECT_EQ(ReleaseFor("vv2"), "v2");
  EXPECT_EQ(ReleaseFor("1.0"), "1.0");
  struct Row {
    const char* url;
    const char* want;
  };
  for (const Row& r : {Row{"https://staging-api.quivermoss.com/api/v1", "staging"},
                       Row{"https://staging-api.example/?h=api.quivermoss.com", "staging"},
                       Row{"https://api.quivermoss.com/api/v1", "production"},
                       Row{"https://api.brackfen.com/api/v1", "production"},
                       Row{"http://localhost:8080", "development"}, Row{"", "development"}}) {
    EXPECT_EQ(EnvironmentFor(r.url), r.want) << r.url;
  }
}

TEST(SentryHookTest, ScrubValueAndMap) {
  struct Own {
    int n;
  };
  sentry::Map m{{"text", std::string("Bearer abc.def")},
                {"int", 42},
                {"u8", static_cast<uint8_t>(7)},
                {"u64", static_cast<uint64_t>(1) << 63},
                {"float", 1.5f},
                {"double", 2.5},
                {"bool", true},
                {"absent", std::any()},
                {"nested", sentry::Map{{"k", std::string("v")}}},
                {"list", std::vector<int>{1}},
                {"cstr", "raw pointer"},
                {"own", Own{1}}};
  ScrubMap(m);
  EXPECT_EQ(m.size(), 8u);
  EXPECT_EQ(std::any_cast<std::string>(m.at("text")), "[REDACTED]");
  EXPECT_EQ(std::any_cast<int>(m.at("int")), 42);
  EXPECT_EQ(std::any_cast<uint64_t>(m.at("u64")), static_cast<uint64_t>(1) << 63);
  EXPECT_TRUE(m.contains("absent"));
  for (const char* gone : {"nested", "list", "cstr", "own"}) EXPECT_FALSE(m.contains(gone)) << gone;

  EXPECT_FALSE(ScrubBreadcrumb(std::nullopt).has_value());
  auto crumb = ScrubBreadcrumb(sentry::Breadcrumb{.type = "http",
                                                  .category = "auth",
                                                  .message = "mail me@example.com",
                                                  .level = "info",
                                                  .data = {{"n", 1}, {"nested", sentry::Map{}}}});
  ASSERT_TRUE(crumb.has_value());
  EXPECT_EQ(crumb->message, "mail [REDACTED]");
  EXPECT_EQ(crumb->category, "auth");
  EXPECT_EQ(crumb->data.size(), 1u);
}

TEST(SentryHookTest, InitWithoutAddressAndUserRules) {
  auto r = Init("", "v1.0.0", "https://api.quivermoss.com");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrSentryDisabled));
  auto bad = Init("not a dsn", "1", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), HasSubstr("invalid DSN"));
  EXPECT_EQ(AnonymousUserId("user_2abcdefghijk"),
            base::Sha256Hex("user_2abcdefghijk").substr(0, 16));
  EXPECT_THAT(AnonymousUserId("x"), ::testing::MatchesRegex("[0-9a-f]{16}"));
}

class FakeCrashServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.server().Post("/api/9/envelope/",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          std::lock_guard lock(mu_);
                          bodies_.push_back(req.body);
                          res.set_content("{}", "application/json");
                        });
    fake_.Start();
    auto r = Init("http://feedface@127.0.0.1:" + std::to_string(fake_.port()) + "/9", "v2.1.0",
                  "https://api.quivermoss.com/api/v1");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    worker_ = base::StartTask("crash-report", nullptr, base::Context::Background(), RunWorker);
  }
  void TearDown() override {
    worker_ = {};
    sentry::Bind(nullptr);
  }

  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  static boost::json::object Payload(const std::string& envelope) {
    auto a = envelope.find('\n');
    auto b = envelope.find('\n', a + 1);
    auto c = envelope.find('\n', b + 1);
    return boost::json::parse(envelope.substr(b + 1, c - b - 1)).as_object();
  }

  testutil::FakeHttpServer fake_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::jthread worker_;
};

TEST_F(FakeCrashServer, EveryTextScrubbedAndUserHashed) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
  SetUser("user_2SecretAccountId");
  SetUser("");  // keeps the user
  sentry::AddBreadcrumb(
      {.category = "auth",
       .message = "signed in as a@b.example",
       .data = {{"token", std::string("token=abcdef")}, {"deep", sentry::Map{}}}});
  sentry::Event ev;
  ev.message = "failed with Bearer " + jwt;
  ev.transaction = "GET /cb?code=xyz&state=abc";
  ev.exceptions.push_back({.type = "sk_live_abcdef", .value = "api_key=qm_live_12345678"});
  ev.request = sentry::Request{.url = "https://x.example/cb?code=sekrit",
                               .method = "POST",
                               .data = R"({"refresh_token":"r1"})",
                               .query_string = "password=hunter2",
                               .cookies = "session=abc",
                               .headers = {{"authorization", "Basic Zm9v"},
                                           {"Cookie", "a=b"},
                                           {"X-Trace", "id 123e4567-e89b-12d3-a456-426614174000"}},
                               .env = {{"REMOTE", "me@home.example"}}};
  ev.contexts["app"] = {{"key", std::string("sess_abcdefghij12")}, {"obj", sentry::Map{}}};
  ev.tags["who"] = "org_abcdefghij12";
  ev.user = sentry::User{.email = "x@y.example", .ip_address = "10.0.0.1"};
  ASSERT_NE(sentry::CurrentClient()->CaptureEvent(ev), "");
  ASSERT_TRUE(Flush());

  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string& body = bodies[0];
  for (const std::string& secret :
       {jwt, std::string("a@b.example"), std::string("abcdef"), std::string("xyz"),
        std::string("sk_live"), std::string("12345678"), std::string("sekrit"), std::string("r1\""),
        std::string("hunter2"), std::string("session=abc"), std::string("Zm9v"),
        std::string("426614174000"), std::string("home.example"), std::string("sess_"),
        std::string("org_"), std::string("x@y.example"), std::string("10.0.0.1"),
        std::string("2SecretAccountId")}) {
    EXPECT_THAT(body, Not(HasSubstr(secret))) << secret;
  }
  auto p = Payload(body);
  EXPECT_EQ(p["message"].at("formatted").as_string(), "failed with [REDACTED]");
  EXPECT_EQ(p["transaction"].as_string(), "GET /cb[REDACTED][REDACTED]");
  EXPECT_EQ(p["user"].as_object(),
            (boost::json::object{{"id", AnonymousUserId("user_2SecretAccountId")}}));
  EXPECT_EQ(p["server_name"].as_string(), "redacted");
  EXPECT_EQ(p["release"].as_string(), "2.1.0");
  EXPECT_EQ(p["environment"].as_string(), "production");
  auto& headers = p["request"].at("headers").as_array();
  EXPECT_EQ(headers[0].as_array()[1].as_string(), "[REDACTED]");
  EXPECT_EQ(headers[1].as_array()[1].as_string(), "[REDACTED]");
  EXPECT_EQ(p["request"].at("method").as_string(), "POST");
  EXPECT_FALSE(p["request"].as_object().contains("cookies"));
  EXPECT_FALSE(p["contexts"].at("app").as_object().contains("obj"));
  auto& crumb = p["breadcrumbs"].at("values").as_array()[0].as_object();
  EXPECT_FALSE(crumb.at("data").as_object().contains("deep"));
  EXPECT_FALSE(p.contains("extra"));
}

// A report built around an error text that holds the daemon's own key
// (unlabelled) and the player's home folder, in its texts and its modules,
// leaves with neither.
TEST_F(FakeCrashServer, OwnKeyAndHomeFolderNeverLeave) {
  std::string home = install::HomeDir().value_or("");
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.size() <= 1 || home.front() != '/') GTEST_SKIP() << "no absolute home folder";
  const std::string key = "qm_live_Own.Key-0123";
  auto holder = std::make_shared<platform::ApiKey>(key);
  WatchOwnKey(holder);
  const std::string error = "open " + home + "/.config/quivermoss/daemon.json: sent " + key +
                            ", cloud answered 401 for " + key;
  sentry::Stacktrace stack{.frames = {{.function = "Run", .module = home + "/bin/quivermoss"},
                                      {.function = "Load", .module = home + "/lib/" + key}}};
  sentry::Event ev;
  ev.message = error;
  ev.exceptions.push_back({.type = "runtime_error",
                           .value = error,
                           .module = home + "/bin/quivermoss",
                           .stacktrace = stack});
  ev.stacktrace = stack;
  sentry::AddBreadcrumb({.category = "auth", .message = error});
  ASSERT_NE(sentry::CurrentClient()->CaptureEvent(ev), "");
  ASSERT_TRUE(Flush());
  WatchOwnKey({});

  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(bodies[0], Not(HasSubstr(key)));
  EXPECT_THAT(bodies[0], Not(HasSubstr(home + "/")));
  auto p = Payload(bodies[0]);
  auto& ex = p["exception"].at("values").as_array()[0].as_object();
  EXPECT_EQ(ex.at("value").as_string(),
            "open ~/.config/quivermoss/daemon.json: sent [REDACTED], cloud answered 401 for "
            "[REDACTED]");
  EXPECT_EQ(ex.at("module").as_string(), "~/bin/quivermoss");
  auto& frames = ex.at("stacktrace").at("frames").as_array();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].at("package").as_string(), "~/lib/[REDACTED]");
}

// The same with a key holding a quote, a backslash, a slash and a percent
// sign, and a home folder with blanks, "%" and characters beyond ASCII,
// each written in every form, in the messages, the values and the module
// paths. In a process of its own: the home folder is read at the first
// scrub. Exits 0 when nothing of either left; else names what did.
int ReportWithWrittenForms(const std::function<std::vector<std::string>()>& bodies) {
  const std::string home = install::HomeDir().value_or("");
  const std::string key = "Zq8\"W\\x/4%Kp<2&";
  auto holder = std::make_shared<platform::ApiKey>(key);
  WatchOwnKey(holder);
  sentry::Event ev;
  sentry::Stacktrace stack;
  sentry::Map values;
  int n = 0;
  for (const forms::Form& f : forms::All()) {
    const std::string text =
        "sent " + f.write(key) + " reading " + f.write(home + "/.config/quivermoss/daemon.json");
    const std::string name = "form" + std::to_string(++n);
    ev.message += text + "\n";
    values[name] = text;
    ev.tags[name] = text;
    stack.frames.push_back({.function = "Load", .module = f.write(home + "/lib/" + key)});
  }
  ev.exceptions.push_back({.type = "runtime_error",
                           .value = ev.message,
                           .module = forms::Percent(home + "/bin/qm", true, ""),
                           .stacktrace = stack});
  ev.contexts["app"] = values;
  sentry::AddBreadcrumb({.category = "auth", .message = ev.message, .data = values});
  if (sentry::CurrentClient()->CaptureEvent(ev).empty() || !Flush()) return 2;
  const auto got = bodies();
  if (got.size() != 1) return 3;
  int leaks = 0;
  for (const forms::Form& f : forms::All()) {
    for (const std::string& secret : {key, home}) {
      // As written, and as the report's own JSON writer may have escaped it.
      for (const std::string& seen :
           {f.write(secret), forms::Json(f.write(secret)), forms::Json(f.write(secret), true)}) {
        if (got[0].find(seen) != std::string::npos) {
          fprintf(stderr, "left %s: %s\n", f.name, seen.c_str());
          ++leaks;
        }
      }
    }
  }
  for (const char* start : {"Zq8", "%5A%71%38", "%5a%71%38", "qm home", "qm%20home", "qm+home"}) {
    if (got[0].find(start) != std::string::npos) {
      fprintf(stderr, "left %s\n", start);
      ++leaks;
    }
  }
  return leaks == 0 ? 0 : 10;
}

TEST_F(FakeCrashServer, KeyAndHomeInTheirWrittenFormsNeverLeave) {
  testutil::ScopedEnv home("HOME", "/tmp/qm home/Zo\xc3\xab 50%/J\xc3\xb8rn");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit(ReportWithWrittenForms([this] { return Bodies(); })),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(FakeCrashServer, GuardedFaultArrivesScrubbedWithStack) {
  {
    auto task =
        base::StartTask("gre-sweep", recovery::CaptureFn(CaptureError), [](std::stop_token) {
          throw std::runtime_error("refresh failed: token=abc123 for me@example.com");
        });
  }
  ASSERT_TRUE(Flush());
  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(bodies[0], Not(HasSubstr("abc123")));
  auto p = Payload(bodies[0]);
  EXPECT_EQ(p["level"].as_string(), "error");
  auto& ex = p["exception"].at("values").as_array()[0].as_object();
  EXPECT_EQ(ex.at("value").as_string(), "refresh failed: [REDACTED] for [REDACTED]");
  auto& frames = ex.at("stacktrace").at("frames").as_array();
  ASSERT_FALSE(frames.empty());
  for (const auto& f : frames) {
    EXPECT_TRUE(f.as_object().contains("instruction_addr") || f.as_object().contains("function"));
    // The binary's base name only: its path could name the user.
    if (const auto* module = f.as_object().if_contains("package")) {
      EXPECT_EQ(module->as_string().find('/'), boost::json::string::npos) << module->as_string();
    }
  }
}

TEST_F(FakeCrashServer, MessageEventCarriesStack) {
  ASSERT_NE(sentry::CaptureMessage("shutdown: Bearer abc", sentry::Level::kWarning), "");
  ASSERT_TRUE(Flush());
  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  auto p = Payload(bodies[0]);
  EXPECT_EQ(p["message"].at("formatted").as_string(), "shutdown: [REDACTED]");
  auto& thread = p["threads"].at("values").as_array()[0].as_object();
  EXPECT_FALSE(thread.at("stacktrace").at("frames").as_array().empty());
}

}  // namespace
}  // namespace qm::sentryhook
