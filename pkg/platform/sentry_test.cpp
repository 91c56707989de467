#include "pkg/platform/sentry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "pkg/base/task.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"

namespace qm::platform::sentry {
namespace {

using ::testing::HasSubstr;

TEST(SentryDsnTest, Parse) {
  auto d = ParseDsn("https://0123abcd@o1.ingest.example.io/prefix/42");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->public_key, "0123abcd");
  EXPECT_EQ(d->EnvelopeURL(), "https://o1.ingest.example.io/prefix/api/42/envelope/");
  EXPECT_THAT(d->AuthHeader(), HasSubstr("sentry_key=0123abcd"));
  EXPECT_THAT(d->AuthHeader(), HasSubstr("sentry_version=7"));

  auto local = ParseDsn("http://k:secret@127.0.0.1:9000/7");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->public_key, "k");
  EXPECT_EQ(local->EnvelopeURL(), "http://127.0.0.1:9000/api/7/envelope/");

  auto empty = ParseDsn("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(base::Is(empty.error(), ErrSentryDisabled));
  EXPECT_EQ(empty.error().message(), "sentry disabled: empty DSN");

  for (const char* bad : {"o1.ingest.example.io/42", "ftp://k@h/1", "https://h/1", "https://k@h",
                          "https://k@h/abc", "https://@h/1"}) {
    auto r = ParseDsn(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_THAT(r.error().message(), HasSubstr("sentry: invalid DSN")) << bad;
  }
}

TEST(SentryStackTest, ParsesGuardStackOutermostFirst) {
  auto st = ParseStack(
      "#0 inner()+0x1f [/home/alice/bin/qm]\n#1 outer()+0x2 [qm]\n#2 ??+0x10 [/lib/libc.so]\n"
      "#3 start+0x1 []\n");
  ASSERT_EQ(st.frames.size(), 4u);
  EXPECT_EQ(st.frames[0].function, "start");
  EXPECT_EQ(st.frames[0].module, "");
  EXPECT_EQ(st.frames[1].function, "??");
  EXPECT_EQ(st.frames[1].module, "libc.so");
  EXPECT_EQ(st.frames[2].module, "qm");
  EXPECT_EQ(st.frames[3].function, "inner()");
  EXPECT_EQ(st.frames[3].module, "qm") << "the path names the user; the base name does not";
  EXPECT_EQ(st.frames[3].instruction_addr, "0x1f");
}

// The wire form is ours: whole numbers without an exponent, < > & escaped,
// a byte of invalid UTF-8 as U+FFFD, fields in a fixed order, empty ones out.
TEST(SentryEnvelopeTest, WrittenWithOurJsonWriters) {
  using std::chrono::seconds;
  Event e;
  e.event_id = "0123456789abcdef0123456789abcdef";
  e.level = Level::kWarning;
  e.timestamp = base::TimePoint(seconds(1700000000));
  e.message = "bad \xff <b> & co";
  e.release = "1.0";
  e.exceptions.push_back({.type = "error",
                          .value = "v",
                          .module = "",
                          .stacktrace = Stacktrace{{{"main", "qm", "0x1f"}}}});
  e.breadcrumbs.push_back({.type = "",
                           .category = "auth",
                           .message = "",
                           .level = "",
                           .timestamp = base::TimePoint(std::chrono::milliseconds(1700000000500)),
                           .data = {{"n", 3.0}, {"nested", Map{}}}});
  e.request = Request{.url = "",
                      .method = "GET",
                      .data = "",
                      .query_string = "",
                      .cookies = "",
                      .headers = {{"X-A", "1"}},
                      .env = {}};
  e.tags["k"] = "v";
  e.user = User{.id = "u1"};
  const std::string payload =
      R"({"event_id":"0123456789abcdef0123456789abcdef","timestamp":1700000000,"level":"warning",)"
      R"("platform":"native","release":"1.0",)"
      R"("message":{"formatted":"bad \ufffd \u003cb\u003e \u0026 co"},)"
      R"("exception":{"values":[{"type":"error","value":"v","stacktrace":{"frames":[)"
      R"({"function":"main","package":"qm","instruction_addr":"0x1f"}]}}]},)"
      R"("breadcrumbs":{"values":[{"timestamp":1700000000.5,"category":"auth","data":{"n":3}}]},)"
      R"("request":{"method":"GET","headers":[["X-A","1"]]},"tags":{"k":"v"},"user":{"id":"u1"},)"
      R"("sdk":{"name":"quivermoss.native","version":"1.0.0"}})";
  EXPECT_EQ(EncodeEnvelope(e), R"({"event_id":"0123456789abcdef0123456789abcdef"})"
                               "\n"
                               R"({"type":"event","length":)" +
                                   std::to_string(payload.size()) + "}\n" + payload + "\n");
}

TEST(SentryClientTest, EmptyDsnIsDisabled) {
  auto c = Client::New({});
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(base::Is(c.error(), ErrSentryDisabled));
  // Nothing bound: every process-wide call is harmless.
  Bind(nullptr);
  EXPECT_EQ(CaptureError(base::Error("x")), "");
  AddBreadcrumb({.message = "m"});
  SetUser({.id = "u"});
  EXPECT_TRUE(Flush(std::chrono::seconds(2)));
}

struct Received {
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<std::string> auth;
};

std::string DsnFor(const testutil::FakeHttpServer& fake) {
  return "http://abc123@127.0.0.1:" + std::to_string(fake.port()) + "/5";
}

// The client's worker, run as its owner runs it; destroying the jthread ends it.
std::jthread RunWorker(const std::shared_ptr<Client>& client) {
  return base::StartTask("crash-report", nullptr, base::Context::Background(),
                         [client](const base::Context& ctx) { client->Run(ctx); });
}

bool ThreadNamed(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (testutil::ReadFile(task.path() / "comm") == name + "\n") return true;
  }
  return false;
}

boost::json::object Payload(const std::string& envelope) {
  // Third line: the event itself.
  auto first = envelope.find('\n');
  auto second = envelope.find('\n', first + 1);
  auto third = envelope.find('\n', second + 1);
  return boost::json::parse(envelope.substr(second + 1, third - second - 1)).as_object();
}

TEST(SentryClientTest, SendsEnvelopeWithScopeAndHooks) {
  testutil::FakeHttpServer fake;
  Received got;
  fake.server().Post("/api/5/envelope/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(got.mu);
    got.bodies.push_back(req.body);
    got.auth.push_back(req.get_header_value("X-Sentry-Auth"));
    res.set_content("{}", "application/json");
  });
  fake.Start();

  int crumbs_seen = 0;
  auto client = Client::New({
      .dsn = DsnFor(fake),
      .server_name = "redacted",
      .release = "1.2.3",
      .environment = "development",
      .before_send = [](Event e) -> std::optional<Event> {
        if (e.message == "drop me") return std::nullopt;
        if (e.message == "throw") throw std::runtime_error("hook fault");
        e.message = "seen:" + e.message;
        return e;
      },
      .before_breadcrumb = [&](Breadcrumb b) -> std::optional<Breadcrumb> {
        ++crumbs_seen;
        if (b.message == "skip") return std::nullopt;
        return b;
      },
      .max_breadcrumbs = 2,
  });
  ASSERT_TRUE(client.has_value()) << client.error().message();
  std::jthread worker = RunWorker(*client);
  auto& c = **client;
  for (const char* m : {"one", "skip", "two", "three"}) c.AddBreadcrumb({.message = m});
  c.SetUser({.id = "0123456789abcdef"});
  EXPECT_EQ(c.CaptureMessage("drop me"), "");
  EXPECT_EQ(c.CaptureMessage("throw"), "");
  std::string id = c.CaptureMessage("hello", Level::kWarning);
  EXPECT_EQ(id.size(), 32u);
  ASSERT_TRUE(c.Flush(std::chrono::seconds(10)));

  std::lock_guard lock(got.mu);
  ASSERT_EQ(got.bodies.size(), 1u);
  EXPECT_THAT(got.auth[0], HasSubstr("sentry_key=abc123"));
  auto ev = Payload(got.bodies[0]);
  EXPECT_EQ(ev["event_id"].as_string(), id);
  EXPECT_EQ(ev["level"].as_string(), "warning");
  EXPECT_EQ(ev["message"].at("formatted").as_string(), "seen:hello");
  EXPECT_EQ(ev["server_name"].as_string(), "redacted");
  EXPECT_EQ(ev["release"].as_string(), "1.2.3");
  EXPECT_EQ(ev["user"].at("id").as_string(), "0123456789abcdef");
  EXPECT_EQ(crumbs_seen, 4);
  auto& crumbs = ev["breadcrumbs"].at("values").as_array();
  ASSERT_EQ(crumbs.size(), 2u);  // bounded: the oldest went
  EXPECT_EQ(crumbs[0].at("message").as_string(), "two");
  EXPECT_EQ(crumbs[1].at("message").as_string(), "three");
  EXPECT_FALSE(ev.contains("extra"));
  EXPECT_FALSE(ev.contains("threads"));  // no stack on messages unless asked
}

// The client starts no thread: what it captures waits until its owner runs
// the worker, and the worker's context ends it.
TEST(SentryClientTest, EventsWaitForTheWorkerItsOwnerRuns) {
  testutil::FakeHttpServer fake;
  fake.server().Post("/api/5/envelope/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  fake.Start();
  auto client = Client::New({.dsn = DsnFor(fake)});
  ASSERT_TRUE(client.has_value());
  ASSERT_NE((*client)->CaptureMessage("early"), "");
  EXPECT_FALSE(ThreadNamed("crash-report"));
  EXPECT_FALSE((*client)->Flush(std::chrono::seconds(0)));
  EXPECT_EQ(fake.RequestCount(), 0);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread worker = base::StartTask("crash-report", nullptr, ctx,
                                        [c = *client](const base::Context& w) { c->Run(w); });
  ASSERT_TRUE((*client)->Flush(std::chrono::seconds(10)));
  EXPECT_EQ(fake.RequestCount(), 1);
  cancel();
  worker.join();
  ASSERT_NE((*client)->CaptureMessage("late"), "");
  EXPECT_FALSE((*client)->Flush(std::chrono::seconds(0))) << "no worker sends it";
}

TEST(SentryClientTest, FlushGivesUpAtItsDeadline) {
  testutil::FakeHttpServer fake;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  fake.server().Post("/api/5/envelope/", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    res.set_content("{}", "application/json");
  });
  fake.Start();
  base::FakeClock clock;
  {
    auto client = Client::New({.dsn = DsnFor(fake), .clock = &clock});
    ASSERT_TRUE(client.has_value());
    std::jthread worker = RunWorker(*client);
    ASSERT_NE((*client)->CaptureMessage("stuck"), "");
    ASSERT_TRUE(testutil::WaitFor([&] { return fake.RequestCount() == 1; }));
    // The send holds its own time limit; Flush adds one more.
    ASSERT_TRUE(clock.WaitForTimers(1));
    std::jthread advancer([&] {
      ASSERT_TRUE(clock.WaitForTimers(2));
      clock.Advance(std::chrono::seconds(2));
    });
    EXPECT_FALSE((*client)->Flush(std::chrono::seconds(2)));
    // Ending the worker cancels the send in flight.
  }
  std::lock_guard lock(mu);
  release = true;
  cv.notify_all();
}

}  // namespace
}  // namespace qm::platform::sentry
