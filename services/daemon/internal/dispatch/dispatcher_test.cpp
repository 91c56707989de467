/*
 * Proves the dispatcher's delivery rules by playing scripted answers to it and checking what came
 * of them. A test gives FakeCloud a Script, runs a send through Drive, and then compares the
 * recorded requests, the ring, the callback counters, the returned error and often the log.
 * Dispatcher, cloud and context deadlines share one FakeClock, so the gap between two recorded
 * arrivals is exactly the wait between two attempts. The TEST_P cases run once against the
 * in-process client and once against a local HTTP server. Callbacks and scripts may run off the
 * test's thread, which is why the results they leave behind sit behind mutexes or in atomics.
 */
#include "services/daemon/internal/dispatch/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>

#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/testutil/drive_clock.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/dispatch/batch_buffer.h"
#include "services/daemon/internal/dispatch/envelope.h"
// A scripted stand-in for the cloud API's ingest endpoint, for the
// dispatcher's tests, in two forms: an in-process HttpClient, and a local
// FakeHttpServer reached through the program's real HTTP client. Both record
// each request with the fake clock's time at its arrival.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/platform/http_client.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/scripted_http.h"

namespace qm::dispatch::testing {

// BaseURL() ends with this path and the ingest path is handed to the dispatcher separately, so a
// recorded path equal to the two joined shows that the dispatcher put them together correctly.
inline constexpr char kBasePath[] = "/api/v1";
inline constexpr char kIngestPath[] = "/ingest/events";

// The backends fill in everything but the arrival time, which Handle sets under its lock so that
// times and indexes agree in order.
struct Received {
  std::string body;
  // The whole header value, such as "Bearer key-1", or empty when no key was sent. The in-process
  // form rebuilds it from the request's bearer token so that both forms record the same text.
  std::string authorization;
  std::string content_type;
  std::string path;
  base::SteadyTime at;
};

// A default Answer is a bare 200, which is also what a cloud without a script gives.
struct Answer {
  // A negative status stands for a connection that gave no answer. Only the in-process form
  // understands it; the server form writes the number into the response as it is.
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers request number index (from 0).
using Script = std::function<Answer(const Received&, size_t index)>;

// The in-process form can play a refused connection; the server form puts the real client and real
// header handling in the path.
enum class Backend { kInProcess, kServer };

// Becomes the last part of a test's name, as in "Backends/DispatcherTest.BatchShapes/InProcess".
// GoogleTest takes only letters, digits and underscores here.
inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kInProcess ? "InProcess" : "Server";
}

// Hands out callbacks that hold a raw pointer to it, so it must stay at one address and outlive
// every request made through its client. The tests keep it in a unique_ptr declared before the
// dispatcher that uses it.
class FakeCloud {
 public:
  FakeCloud(Backend backend, base::Clock& clock) : backend_(backend), clock_(clock) {
    // The early return leaves server_ null in this form, so Available and BaseURL look at backend_
    // before they touch the server.
    if (backend == Backend::kInProcess) {
      client_ = InProcessClient();
      return;
    }
    server_ = std::make_unique<testutil::FakeHttpServer>();
    // The route is registered before Start, so no request can arrive while the handler is still
    // missing.
    server_->server().Post(std::string(kBasePath) + kIngestPath, [this](const httplib::Request& req,
                                                                        httplib::Response& res) {
      // Runs on a thread of the server, not on the test's; Handle takes the lock for that reason.
      Answer a = Handle({.body = req.body,
                         .authorization = req.get_header_value("Authorization"),
                         .content_type = req.get_header_value("Content-Type"),
                         .path = req.path,
                         .at = {}});
      res.status = a.status;
      for (const auto& [k, v] : a.headers) res.set_header(k, v);
    });
    server_->Start();
    client_ = platform::NewHttpClient();
  }

  // Whether this backend can run here: the real client has a transport.
  bool Available() {
    if (backend_ == Backend::kInProcess) return true;
    // Any HTTP answer will do, whatever its status. The probe goes to a path this class gives no
    // handler, so it is not recorded and the first real request still has index 0.
    platform::HttpRequest req;
    req.url = server_->URL("/probe");
    return client_->Do(base::Context::Background(), req).has_value();
  }

  std::shared_ptr<platform::HttpClient> client() { return client_; }
  // The host of the in-process form must match the prefix that InProcessClient strips, or the
  // recorded path would be a whole URL.
  std::string BaseURL() const {
    return backend_ == Backend::kInProcess ? std::string("http://cloud.test") + kBasePath
                                           : server_->URL(kBasePath);
  }

  // May be called again between sends. The record is not cleared, so a new script's index goes on
  // from the requests already seen: after two requests its first call gets index 2. A script that
  // counts from 0 needs a fresh FakeCloud.
  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  // Returns a copy, so that the caller can walk it while further requests are being recorded.
  std::vector<Received> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  // The in-process form: the scripted client hands each request to Handle.
  std::shared_ptr<testutil::ScriptedHttpClient> InProcessClient() {
    return std::make_shared<testutil::ScriptedHttpClient>(
        [this](const base::Context& ctx,
               const platform::HttpRequest& req) -> base::Result<platform::HttpResponse> {
          // A request whose context has already ended fails before Handle, so it is neither
          // recorded nor answered, and request counts hold only what reached the cloud.
          if (ctx.Done()) return base::Fail(base::Wrap(*ctx.Err(), "http: POST " + req.url));
          const std::string prefix = "http://cloud.test";
          // An empty token is recorded as an empty value rather than as "Bearer ", which lets a
          // test tell a missing header from an empty key.
          Answer a =
              Handle({.body = req.body,
                      .authorization = req.bearer_token.empty() ? "" : "Bearer " + req.bearer_token,
                      .content_type = req.headers.Get("Content-Type").value_or(""),
                      .path = req.url.starts_with(prefix) ? req.url.substr(prefix.size()) : req.url,
                      .at = {}});
          // Checked after Handle, so an attempt that gets no answer is still counted and timed
          // like the others.
          if (a.status < 0) {
            return base::Fail(base::Errorf("http: POST {}: connection refused", req.url));
          }
          platform::HttpResponse resp;
          resp.status = a.status;
          for (const auto& [k, v] : a.headers) resp.headers.Add(k, v);
          return resp;
        });
  }

  // One lock covers the record and the script, so requests are answered one at a time and the
  // index is the request's place in seen_. The script therefore runs with mu_ held: calling Seen,
  // Count or SetScript from inside it would lock the same mutex twice.
  Answer Handle(Received r) {
    std::lock_guard lock(mu_);
    // Stamped before the script runs, so a script that moves the clock does not change the arrival
    // time of the request it is answering.
    r.at = clock_.SteadyNow();
    seen_.push_back(r);
    // The reference into seen_ stays valid during the call because nothing can be appended while
    // the lock is held.
    return script_ ? script_(seen_.back(), seen_.size() - 1) : Answer{};
  }

  Backend backend_;
  base::Clock& clock_;
  // Guards script_ and seen_.
  std::mutex mu_;
  Script script_;
  std::vector<Received> seen_;
  // Null in the in-process form. It is declared after the mutex, script and record its handler
  // uses, so it is destroyed before them.
  std::unique_ptr<testutil::FakeHttpServer> server_;
  std::shared_ptr<platform::HttpClient> client_;
};

}  // namespace qm::dispatch::testing

namespace qm::dispatch {
namespace {

using namespace std::chrono_literals;
using contract::DaemonEvent;
using testing::Answer;
using testing::Backend;
using ::testing::ElementsAreArray;
using testing::FakeCloud;
using testing::Received;

// Leaves event_id empty and sequence 0, so a test can see what the dispatcher fills in. The number
// goes only into the payload: Ev(1) carries {"n":1}.
DaemonEvent Ev(int n, std::string type = "draft.pick") {
  DaemonEvent e;
  e.type = std::move(type);
  e.account_id = "acct";
  e.session_id = "live-s";
  e.occurred_at = "2026-12-15T05:39:02Z";
  e.payload.text = fmt::format(R"({{"n":{}}})", n);
  return e;
}

Answer Status(int status) { return {.status = status, .headers = {}}; }
// Takes the header as text rather than a number, so that words, fractions and dates can be sent
// too.
Answer TooMany(std::string retry_after) {
  return {.status = 429, .headers = {{"Retry-After", std::move(retry_after)}}};
}

// Answers the requests in order; the last answer repeats.
testing::Script InOrder(std::vector<Answer> answers) {
  // The index is held at the last answer: {500} answers three attempts with 500, and {429, 200}
  // gives one 429 and then 200 for good. The list needs at least one answer, since size() - 1
  // would wrap round for an empty one.
  return [answers](const Received&, size_t i) { return answers[std::min(i, answers.size() - 1)]; };
}

// One entry fewer than there are requests: arrivals at 0 s, 0.5 s and 1.5 s give {500ms, 1s}. A
// single request, or none, gives an empty list, which is how the tables express "no retry".
std::vector<base::Duration> Gaps(const std::vector<Received>& seen) {
  std::vector<base::Duration> out;
  for (size_t i = 1; i < seen.size(); ++i) out.push_back(seen[i].at - seen[i - 1].at);
  return out;
}

// The events a request body carries: a bare object or an array of them.
std::vector<base::json::value> BodyEvents(const std::string& body) {
  auto v = base::json::Parse(body);
  // An unreadable body counts as carrying no events, so a delivery check fails on the missing ids
  // instead of the script breaking off.
  if (!v) return {};
  if (v->is_array()) return {v->get_array().begin(), v->get_array().end()};
  return {*v};
}

// Copies the id out, so it can serve as a map key after the parsed body is gone.
std::string IdOf(const base::json::value& v) {
  return std::string(base::json::Node(v)["event_id"].Str());
}

// Gives the same answer to each call and counts the calls. Atomic, since the dispatcher calls it
// on the sending task while the test reads the count.
class ScriptedRefresher final : public Refresher {
 public:
  explicit ScriptedRefresher(base::Result<std::string> answer) : answer_(std::move(answer)) {}
  base::Result<std::string> Refresh(const base::Context&) override {
    ++calls;
    return answer_;
  }
  std::atomic<int> calls{0};

 private:
  base::Result<std::string> answer_;
};

// Holds one cloud, ring, key and clock per test, with callbacks that write into the fixture. The
// declaration order matters: dispatcher_ comes after the clock, cloud and ring it uses, so it is
// destroyed before they are.
class DispatcherTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    cloud_ = std::make_unique<FakeCloud>(GetParam(), clock_);
    // Skipping in SetUp keeps the test body from running, so no test meets a null dispatcher_.
    if (!cloud_->Available()) GTEST_SKIP() << "the HTTP client has no transport yet";
    dispatcher_ = MakeDispatcher();
  }

  // Runs f while moving the clock on whenever something waits on it, so the
  // waits between attempts pass at once and the clock still tells how long
  // they were. Steps of 500 ms keep every wait of the dispatcher exact
  // (k × 500 ms, and whole seconds after a 429).
  template <class F>
  auto Drive(F f) {
    return testutil::DriveClock(clock_, std::move(f), 500ms);
  }

  // Every dispatcher made here starts its own sequence at 1 but shares the fixture's key, ring,
  // cloud and counters. Without a ring it has nowhere to keep an undelivered event.
  std::unique_ptr<Dispatcher> MakeDispatcher(bool with_ring = true) {
    auto d = New(cloud_->BaseURL(), testing::kIngestPath, key_, cloud_->client(), clock_);
    if (with_ring) d->WithBuffer(&ring_);
    // The callback runs on whichever task is sending, so the list is written under the lock; the
    // two counters are atomics instead.
    d->WithOnBFFFailure([this](int status) {
       std::lock_guard lock(mu_);
       failures_.push_back(status);
     })
        .WithOnBFFSuccess([this] { ++successes_; })
        .WithOnUpgradeRequired([this] { ++upgrades_; });
    return d;
  }
  std::vector<int> Failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }
  // Empties the ring as it reads it, oldest event first. Check Len() or anything else about the
  // ring's contents before calling this, and expect a later drain to find nothing.
  std::vector<std::string> RingIds() {
    std::vector<std::string> ids;
    for (const BufferedEvent& e : ring_.Drain()) {
      auto v = base::json::Parse(e.bytes);
      ids.push_back(v ? IdOf(*v) : "?");
    }
    return ids;
  }

  base::FakeClock clock_;
  // Shared with the dispatchers MakeDispatcher builds, so a Set here changes the key of their next
  // attempt.
  std::shared_ptr<platform::ApiKey> key_ = std::make_shared<platform::ApiKey>("key-1");
  std::unique_ptr<FakeCloud> cloud_;
  RingBuffer ring_{1000};
  std::unique_ptr<Dispatcher> dispatcher_;
  // Guards failures_.
  std::mutex mu_;
  std::vector<int> failures_;
  std::atomic<int> successes_{0};
  std::atomic<int> upgrades_{0};
};

INSTANTIATE_TEST_SUITE_P(Backends, DispatcherTest,
                         ::testing::Values(Backend::kInProcess, Backend::kServer),
                         testing::BackendName);

// The parsed value is held between 1 s and 300 s first and cut to the ceiling second. With a
// ceiling of 60 s the upper hold never shows, since 301 becomes 300 and then 60, so the end of the
// test uses a higher ceiling.
TEST(Parse429Wait, ReadsWholeSecondsAndFallsBackToTheCeiling) {
  struct Case {
    const char* name;
    // nullopt sends no header at all, which is a different input from an empty one.
    std::optional<std::string> header;
    base::Duration want;
  };
  // Most rows end at 60 s either because the value was cut or because it could not be read; "30"
  // and "+7" show that a readable value is really used. The last row fits 64 bits as a count of
  // seconds but not once turned into a finer unit, so it has to be held before the conversion.
  const Case cases[] = {
      {"zero is raised to a second", "0", 1s},
      {"thirty", "30", 30s},
      {"a plus sign", "+7", 7s},
      {"minus zero", "-0", 1s},
      {"over the ceiling", "120", 60s},
      {"over five minutes", "301", 60s},
      {"missing", std::nullopt, 60s},
      {"empty", "", 60s},
      {"a word", "soon", 60s},
      {"negative", "-5", 60s},
      {"a fraction", "1.5", 60s},
      {"blanks", " 5", 60s},
      {"an HTTP date", "Wed, 21 Oct 2015 07:28:00 GMT", 60s},
      {"too large for 64 bits", "99999999999999999999999", 60s},
      {"too large for a duration", "9223372036854775807", 60s},
  };
  for (const Case& c : cases) {
    platform::HttpHeaders h;
    if (c.header) h.Add("Retry-After", *c.header);
    EXPECT_EQ(Parse429Wait(h, 60s), c.want) << c.name;
  }
  platform::HttpHeaders h;
  // 400 is held at 300, below the ceiling of 1000 s. With a ceiling of 0 the same header gives 0,
  // since the ceiling is applied last and wins over the one-second floor.
  h.Add("Retry-After", "400");
  EXPECT_EQ(Parse429Wait(h, 1000s), 300s) << "held at five minutes below a higher ceiling";
  EXPECT_EQ(Parse429Wait(h, 0s), 0s);
}

// BuildEvent leaves the id empty and the sequence 0 for the dispatcher to fill. The expected bytes
// fix the order of the envelope's fields, the absence of blanks, and the escaping of <, > and & in
// both the envelope and the payload.
TEST(BuildEvent, CompactEnvelopeWithEscapedText) {
  base::FakeClock clock;
  struct Payload {
    std::string note;
    int n = 0;
    static constexpr auto JsonFields() {
      return std::tuple{base::json::Field("note", &Payload::note),
                        base::json::Field("n", &Payload::n)};
    }
  };
  auto e = BuildEvent("deck.updated", "a<&>", "live-1", Payload{"<b>&", 3}, clock);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->event_id, "");
  EXPECT_EQ(e->sequence, 0u);
  // Exact equality holds because nothing moves the fake clock between building and checking.
  EXPECT_EQ(e->occurred_at, contract::FormatOccurredAt(clock.Now()));
  auto bytes = EncodeEvent(*e);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, R"({"type":"deck.updated","account_id":"a\u003c\u0026\u003e","event_id":"",)"
                    R"("session_id":"live-1","sequence":0,"occurred_at":")" +
                        e->occurred_at + R"(","payload":{"note":"\u003cb\u003e\u0026","n":3}})");

  auto raw = BuildEvent("x.y", "", "", base::json::RawJSON{R"({ "k" : "<" })"}, clock);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->payload.text, R"({"k":"\u003c"})");
  EXPECT_THAT(BuildEvent("x.y", "", "", base::json::RawJSON{"{oops"}, clock),
              testutil::FailsWithPrefix("marshal payload: json: "));

  // Damages the payload after the event was built, so the error has to come from EncodeEvent. Its
  // prefix is "marshal event", where a bad payload given to BuildEvent fails with "marshal
  // payload".
  DaemonEvent bad = Ev(1);
  bad.payload.text = "{oops";
  EXPECT_THAT(EncodeEvent(bad), testutil::FailsWithPrefix("marshal event: json: "));
}

// A payload BuildEvent wrote is sent as it stands: the bytes the checked
// rewrite gives, for every kind of value it may hold; text that is not
// UTF-8 reads the same, its replacement characters written as escapes.
TEST(BuildEvent, ACompactPayloadIsSentAsItStands) {
  base::FakeClock clock;
  // One field for each kind of value that could be written differently on the two paths: text, a
  // floating-point number, an integer, a list and an optional that may be empty.
  struct Payload {
    std::string text;
    double d = 0;
    int64_t i = 0;
    std::vector<double> list;
    std::optional<int64_t> none;
    static constexpr auto JsonFields() {
      using base::json::Field;
      return std::tuple{Field("text", &Payload::text), Field("d", &Payload::d),
                        Field("i", &Payload::i), Field("list", &Payload::list),
                        Field("none", &Payload::none)};
    }
  };
  struct Case {
    const char* name;
    Payload payload;
    // False where the two encodings differ in bytes but must still parse to equal values.
    bool same_bytes;
  };
  // The rows go for places where two writers could disagree: control characters, U+2028,
  // characters of two and four bytes, negative zero, and the smallest and largest doubles. The
  // last row is text cut off in the middle of a character.
  const std::vector<Case> cases = {
      {"plain", {"plain", 0, 0, {}, std::nullopt}, true},
      {"escapes, UTF-8 and doubles",
       {"<a href=\"x\">&</a>\n\t\x01\u2028 \xc3\xa9 \xf0\x9f\x83\x8f",
        1.5,
        -7,
        {0.1, 3, 1e21, -0.0},
        4},
       true},
      {"extremes", {"x", 123456789.123, INT64_MIN, {5e-324, 1.7976931348623157e308}, 0}, true},
      {"not UTF-8", {"\xff\xfe cut \xc3", 0, 0, {}, std::nullopt}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = BuildEvent("deck.updated", "a", "s", c.payload, clock);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->payload_compact);
    // The same event with the mark cleared makes EncodeEvent take the checked rewrite, which
    // serves as the reference for the direct path.
    DaemonEvent unmarked = *e;
    unmarked.payload_compact = false;
    auto sent = EncodeEvent(*e);
    auto checked = EncodeEvent(unmarked);
    ASSERT_TRUE(sent.has_value() && checked.has_value());
    if (c.same_bytes) {
      EXPECT_EQ(*sent, *checked);
    } else {
      // Replacement characters come out as escapes on one path and not on the other, so only the
      // parsed values can be compared.
      EXPECT_EQ(*base::json::Parse(*sent), *base::json::Parse(*checked));
    }
  }
}

// Covers the two small helpers on encoded events. A sequence written as a string makes the event
// unparseable instead of being converted, while an unknown field such as "x" does no harm.
TEST(DescribeEvent, NamesTheEventOrSaysItCannot) {
  EXPECT_EQ(detail::DescribeEvent(R"({"type":"a.b","sequence":7,"event_id":"e-1","x":1})"),
            "type=a.b seq=7 event_id=e-1");
  EXPECT_EQ(detail::DescribeEvent("{oops"), "unparseable event");
  EXPECT_EQ(detail::DescribeEvent(R"({"sequence":"7"})"), "unparseable event");
  // "{1}" is not JSON, which shows that JoinEvents only puts bytes together and never parses them.
  const std::vector<BufferedEvent> two = {{.bytes = "{1}"}, {.bytes = "{2}"}};
  EXPECT_EQ(detail::JoinEvents(std::span(two).first(1), true), "{1}");
  EXPECT_EQ(detail::JoinEvents(std::span(two).first(1), false), "[{1}]");
  // The bare form is for exactly one event: with two, single_bare changes nothing and the result
  // is still an array.
  EXPECT_EQ(detail::JoinEvents(two, true), "[{1},{2}]");
}

TEST_P(DispatcherTest, RequestCarriesTheEventAndTheKey) {
  DaemonEvent e = Ev(1);
  ASSERT_TRUE(Drive([&] { return dispatcher_->Send(base::Context::Background(), e); }).has_value());
  // The key is changed between two sends of the same dispatcher, which must read it afresh and
  // then leave the header out.
  key_->Set("");
  ASSERT_TRUE(Drive([&] { return dispatcher_->Send(base::Context::Background(), e); }).has_value());
  EXPECT_EQ(e.sequence, 0u) << "the caller's record is not stamped";
  EXPECT_EQ(e.event_id, "");

  const auto seen = cloud_->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, std::string(testing::kBasePath) + testing::kIngestPath);
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].authorization, "Bearer key-1");
  EXPECT_EQ(seen[1].authorization, "") << "no key, no Authorization header";
  auto first = base::json::DecodeWhole<DaemonEvent>(seen[0].body);
  auto second = base::json::DecodeWhole<DaemonEvent>(seen[1].body);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_EQ(second->sequence, 2u) << "each send stamps the next number";
  EXPECT_EQ(first->event_id.size(), 36u);
  EXPECT_EQ(first->payload.text, R"({"n":1})");

  // A one-off dispatcher's event carries sequence 1.
  auto one_off = MakeDispatcher(false);
  ASSERT_TRUE(
      Drive([&] { return one_off->SendOrBuffer(base::Context::Background(), Ev(2)); }).has_value());
  // Index 2 is the third request this cloud has seen. The record runs on across dispatchers while
  // the sequence starts again at 1 for each of them.
  EXPECT_EQ(base::json::DecodeWhole<DaemonEvent>(cloud_->Seen()[2].body)->sequence, 1u);
}

// One row of the single-event failure table, run through Send, SendOrBuffer
// and SendUnbuffered.
struct SingleRow {
  const char* name;
  // Played by InOrder, so a single entry answers all the attempts.
  std::vector<Answer> answers;
  std::optional<base::Result<std::string>> refresh;  // a refresher and its answer
  size_t requests;
  // The exact waits between attempts; its length is one less than the number of requests.
  std::vector<base::Duration> gaps;
  std::string error;  // of Send; "" for success
  bool buffered;      // SendOrBuffer leaves the event in the ring
  // What SendOrBuffer itself returns. Keeping the event after three failed attempts is no error,
  // so this is empty there; a needed sign-in or upgrade is reported even though the event is kept.
  std::string buffered_error;
  std::vector<int> failures;      // failure callbacks of SendOrBuffer (and SendUnbuffered)
  std::vector<std::string> logs;  // of Send
};

// Runs each row three times, once per single-event method, with a fresh cloud, key and dispatcher
// each time. The rows show that the three share one retry behaviour and differ only in what
// follows a failure: Send reports, SendOrBuffer keeps, SendUnbuffered drops and reports.
TEST_P(DispatcherTest, SingleEventFailureTable) {
  // A prefix for the final error whatever the status; the rows append the number.
  const std::string all5 = "all 3 attempts failed: BFF returned ";
  const std::string reauth = ErrReauthRequired.message();
  const std::string upgrade = "dispatch: " + ErrUpgradeRequired.message();
  const std::vector<SingleRow> rows = {
      {"success",
       {Status(200)},
       {},
       1,
       {},
       "",
       false,
       "",
       {},
       {"[dispatch] event \"draft.pick\" sent (session=live-s)"}},
      {"5xx three times",
       {Status(500)},
       {},
       3,
       {500ms, 1s},
       all5 + "500",
       true,
       "",
       {500},
       {"[dispatch] attempt 1/3 failed: BFF returned 500; retrying in 500ms",
        "[dispatch] attempt 2/3 failed: BFF returned 500; retrying in 1s"}},
      {"5xx then success",
       {Status(503), Status(200)},
       {},
       2,
       {500ms},
       "",
       false,
       "",
       {},
       {"[dispatch] attempt 1/3 failed: BFF returned 503; retrying in 500ms",
        "[dispatch] event \"draft.pick\" sent (session=live-s)"}},
      {"400 is an ordinary failure for one event",
       {Status(400)},
       {},
       3,
       {500ms, 1s},
       all5 + "400",
       true,
       "",
       {400},
       {"[dispatch] attempt 1/3 failed: BFF returned 400; retrying in 500ms",
        "[dispatch] attempt 2/3 failed: BFF returned 400; retrying in 1s"}},
      {"429 waits its Retry-After",
       {TooMany("30"), Status(200)},
       {},
       2,
       {30s},
       "",
       false,
       "",
       {},
       {"[dispatch] 429 received (attempt 1/3); backing off 30s",
        "[dispatch] event \"draft.pick\" sent (session=live-s)"}},
      {"429 on every attempt, no wait after the third",
       {TooMany("2")},
       {},
       3,
       {2s, 2s},
       all5 + "429",
       true,
       "",
       {429},
       {"[dispatch] 429 received (attempt 1/3); backing off 2s",
        "[dispatch] 429 received (attempt 2/3); backing off 2s",
        "[dispatch] 429 received (attempt 3/3); backing off 2s"}},
      {"401 without a refresher is retried",
       {Status(401)},
       {},
       3,
       {500ms, 1s},
       all5 + "401",
       true,
       "",
       {401},
       {"[dispatch] attempt 1/3 failed: BFF returned 401; retrying in 500ms",
        "[dispatch] attempt 2/3 failed: BFF returned 401; retrying in 1s"}},
      {"401 with a refresher that needs the user",
       {Status(401)},
       base::Result<std::string>(base::Fail(base::Wrap(ErrReauthRequired, "reauth"))),
       1,
       {},
       reauth,
       true,
       reauth,
       {},
       {"[dispatch] 401 received; attempting token refresh",
        "[dispatch] reauth required; aborting retry loop"}},
      {"401 with a refresher that gives a new key",
       {Status(401), Status(200)},
       base::Result<std::string>("fresh"),
       2,
       {500ms},
       "",
       false,
       "",
       {},
       {"[dispatch] 401 received; attempting token refresh", "[dispatch] token refreshed; retrying",
        "[dispatch] attempt 1/3 failed: BFF returned 401; retrying in 500ms",
        "[dispatch] event \"draft.pick\" sent (session=live-s)"}},
      {"401 with a refresher that fails",
       {Status(401), Status(200)},
       base::Result<std::string>(base::Fail(base::Error("offline"))),
       2,
       {500ms},
       "",
       false,
       "",
       {},
       {"[dispatch] 401 received; attempting token refresh",
        "[dispatch] token refresh failed: offline",
        "[dispatch] attempt 1/3 failed: BFF returned 401; retrying in 500ms",
        "[dispatch] event \"draft.pick\" sent (session=live-s)"}},
      {"426 stops at once",
       {Status(426)},
       {},
       1,
       {},
       upgrade,
       true,
       upgrade,
       {},
       {"[dispatch] 426 received; upgrade required, aborting retry loop"}},
  };
  for (const SingleRow& row : rows) {
    SCOPED_TRACE(row.name);
    for (int op = 0; op < 3; ++op) {
      SCOPED_TRACE(op == 0 ? "Send" : op == 1 ? "SendOrBuffer" : "SendUnbuffered");
      // A new cloud starts the request index at 0, so the script plays from its first answer
      // again.
      auto cloud = std::make_unique<FakeCloud>(GetParam(), clock_);
      cloud->SetScript(InOrder(row.answers));
      // The ring and the counters belong to the fixture and outlive a pass, so they are reset
      // here. No send is running at this point, which is why failures_ can be cleared without the
      // lock.
      ring_.Drain();
      failures_.clear();
      successes_ = 0;
      upgrades_ = 0;
      // A new dispatcher makes the event carry sequence 1, as the expected log lines say. It gets
      // its own key because a row with a refresher sets the key to "fresh", which would show up in
      // later rows through the fixture's key_.
      auto d = New(cloud->BaseURL(), testing::kIngestPath,
                   std::make_shared<platform::ApiKey>("key-1"), cloud->client(), clock_);
      d->WithBuffer(&ring_)
          .WithOnBFFFailure([this](int s) {
            std::lock_guard lock(mu_);
            failures_.push_back(s);
          })
          .WithOnBFFSuccess([this] { ++successes_; })
          .WithOnUpgradeRequired([this] { ++upgrades_; });
      std::shared_ptr<ScriptedRefresher> refresher;
      if (row.refresh) {
        refresher = std::make_shared<ScriptedRefresher>(*row.refresh);
        d->WithRefresher(refresher);
      }
      base::LogCapture logs;
      base::Result<void> got;
      if (op == 0) got = Drive([&] { return d->Send(base::Context::Background(), Ev(1)); });
      if (op == 1) got = Drive([&] { return d->SendOrBuffer(base::Context::Background(), Ev(1)); });
      if (op == 2)
        got = Drive([&] { return d->SendUnbuffered(base::Context::Background(), Ev(1)); });

      const auto seen = cloud->Seen();
      EXPECT_EQ(seen.size(), row.requests);
      EXPECT_EQ(Gaps(seen), row.gaps);
      // Send and SendUnbuffered return the same error; SendOrBuffer has a column of its own.
      std::string want_error = row.error;
      if (op == 1) want_error = row.buffered_error;
      if (want_error.empty()) {
        EXPECT_TRUE(got.has_value()) << got.error().message();
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), want_error);
        if (want_error == reauth) {
          // The row's refresher returns the error wrapped in "reauth", yet the caller must get the
          // bare ErrReauthRequired.
          EXPECT_TRUE(got.error().SameAs(ErrReauthRequired));
        }
        if (want_error == upgrade) {
          // Here the error is wrapped as "dispatch: ...", so it is looked for inside the wrapping
          // instead of compared directly.
          EXPECT_TRUE(base::Is(got.error(), ErrUpgradeRequired));
        }
      }
      // Only SendOrBuffer may leave anything behind. The other two drop the event although this
      // dispatcher has a ring.
      EXPECT_EQ(ring_.Len(), op == 1 && row.buffered ? 1u : 0u);
      // SendUnbuffered reports failures just as SendOrBuffer does; Send calls neither the failure
      // nor the success callback.
      EXPECT_EQ(Failures(), op == 0 ? std::vector<int>{} : row.failures);
      const bool ok = row.error.empty();
      EXPECT_EQ(successes_.load(), ok && op != 0 ? 1 : 0);
      // The upgrade callback is the one that Send calls too, so the expected count does not depend
      // on the method.
      EXPECT_EQ(upgrades_.load(), want_error == upgrade || row.error == upgrade ? 1 : 0);
      // Looks at the key of the second attempt: the new one after a successful refresh, the old
      // one after a failed refresh, which is logged and then retried like any other failure.
      if (row.refresh && row.requests == 2) {
        const bool new_key = row.refresh->has_value();
        EXPECT_EQ(seen[1].authorization, new_key ? "Bearer fresh" : "Bearer key-1");
        EXPECT_EQ(d->Token(), new_key ? "fresh" : "key-1");
      }
      // The full log is compared only for Send. SendOrBuffer adds lines of its own when it keeps
      // an event, so there only the closing line is checked.
      if (op == 0) {
        EXPECT_EQ(logs.Messages(), row.logs);
      } else if (op == 1 && row.buffered) {
        const auto messages = logs.Messages();
        ASSERT_FALSE(messages.empty());
        std::string want_last =
            "[dispatch] all 3 attempts failed; buffered event seq=1 (dropped_total=0)";
        if (want_error == reauth) want_last = "[dispatch] reauth required; buffered event seq=1";
        if (want_error == upgrade) want_last = "[dispatch] upgrade required; buffered event seq=1";
        EXPECT_EQ(messages.back(), want_last);
      }
    }
  }
}

// A context that ends while the dispatcher waits must end the call with the context's error, keep
// the event in the ring and leave the failure callback alone, since delivery was given up rather
// than refused.
TEST_P(DispatcherTest, ContextEndingDuringAWaitBuffersTheEvent) {
  struct Case {
    const char* name;
    Answer answer;
    // One Advance by this amount passes the 500 ms wait of the first case, but reaches only
    // halfway into the 10 s wait of the second. Both must still report the deadline.
    base::Duration deadline;
    std::string log;
  };
  const Case cases[] = {
      {"generic wait", Status(500), 700ms, "[dispatch] context cancelled; buffered event seq=1"},
      {"429 wait", TooMany("10"), 5s,
       "[dispatch] context cancelled during 429 wait; buffered event seq=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ring_.Drain();
    dispatcher_ = MakeDispatcher();  // so the event carries sequence 1
    cloud_->SetScript(InOrder({c.answer}));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), c.deadline, clock_);
    base::LogCapture logs;
    // The clock moves only once the dispatcher waits: a deadline passing
    // during a request would end the request instead of the wait.
    base::Result<bool> got = false;
    // A plain thread in place of Drive, because the test has to choose the moment at which the
    // clock moves.
    std::thread sender([&, ctx = ctx] { got = dispatcher_->SendOrBufferDelivered(ctx, Ev(1)); });
    ASSERT_TRUE(clock_.WaitForTimers(2));  // the deadline and the dispatcher's wait
    clock_.Advance(c.deadline);
    // got is written by the sender, so it may be read only after the join.
    sender.join();
    EXPECT_THAT(got, testutil::FailsWith("context deadline exceeded"));
    EXPECT_EQ(ring_.Len(), 1u);
    EXPECT_EQ(logs.Messages().back(), c.log);
    // The context has already ended, so Send gives its error as well, and the ring must still hold
    // only the earlier event.
    auto plain = dispatcher_->Send(ctx, Ev(2));
    EXPECT_THAT(plain, testutil::FailsWith("context deadline exceeded"));
    EXPECT_EQ(ring_.Len(), 1u) << "Send never buffers";
    cancel();
  }
  EXPECT_TRUE(Failures().empty());
}

// A drain sends the stored bytes untouched: ids and sequences 101 to 103 arrive as they were,
// although the dispatcher's own numbering has only just begun.
TEST_P(DispatcherTest, SuccessfulSingleSendDrainsTheRing) {
  std::vector<std::string> stored;
  for (int i = 1; i <= 3; ++i) {
    DaemonEvent e = Ev(i);
    e.event_id = fmt::format("stored-{}", i);
    e.sequence = 100 + i;
    stored.push_back(*EncodeEvent(e));
    ring_.Enqueue(stored.back());
  }
  auto delivered =
      Drive([&] { return dispatcher_->SendOrBufferDelivered(base::Context::Background(), Ev(9)); });
  ASSERT_TRUE(delivered.has_value());
  EXPECT_TRUE(*delivered);
  const auto seen = cloud_->Seen();
  // One request for the new event and one for the three stored events together.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, "[" + stored[0] + "," + stored[1] + "," + stored[2] + "]")
      << "drained events go out oldest first, as stored";
  EXPECT_EQ(ring_.Len(), 0u);

  // A drain of one stored event sends a bare object; the heartbeat's
  // unbuffered send drains too.
  ring_.Enqueue(stored[0]);
  ASSERT_TRUE(Drive([&] {
                return dispatcher_->SendUnbuffered(base::Context::Background(), Ev(10));
              }).has_value());
  EXPECT_EQ(cloud_->Seen().back().body, stored[0]);
  // A plain Send does not drain.
  ring_.Enqueue(stored[0]);
  ASSERT_TRUE(
      Drive([&] { return dispatcher_->Send(base::Context::Background(), Ev(11)); }).has_value());
  EXPECT_EQ(ring_.Len(), 1u);
}

// A kill while the cloud is slow to take a drain must not lose what the
// drain took: a save made during the drain still holds it.
TEST_P(DispatcherTest, EventsBeingDrainedStayInASaveMadeMeanwhile) {
  testutil::TempDir dir;
  const std::string file = (dir / "dispatch-buffer.jsonl").string();
  std::vector<std::string> stored;
  for (int i = 1; i <= 2; ++i) {
    DaemonEvent e = Ev(i);
    e.event_id = fmt::format("stored-{}", i);
    stored.push_back(*EncodeEvent(e));
  }
  // The first pass lets the drain succeed and the second makes it fail, so both ways of settling
  // the taken events are covered.
  for (const int drain_status : {200, 500}) {
    SCOPED_TRACE(drain_status);
    for (const std::string& s : stored) ring_.Enqueue(s);
    std::mutex mu;
    std::vector<std::string> saved_during;
    cloud_->SetScript([&](const Received& r, size_t) -> Answer {
      // A request without stored-1 is the new event itself. It must succeed, or no drain would
      // follow.
      if (r.body.find("stored-1") == std::string::npos) return Status(200);
      // Saves the ring while the drain's request is still unanswered. This can only work because
      // the dispatcher holds no lock over a send.
      EXPECT_TRUE(ring_.SaveTo(file).has_value());
      std::lock_guard lock(mu);
      saved_during = testutil::ReadLines(file);
      return Status(drain_status);
    });
    ASSERT_TRUE(
        Drive([&] { return dispatcher_->SendOrBuffer(base::Context::Background(), Ev(9)); }));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(saved_during, stored);
    }
    ASSERT_TRUE(ring_.SaveTo(file).has_value());
    if (drain_status == 200) {
      // The save made during the drain did write the file, so its absence now shows that saving an
      // empty ring removes an old file.
      EXPECT_FALSE(std::filesystem::exists(file));
    } else {
      EXPECT_EQ(testutil::ReadLines(file), stored) << "put back once";
      ring_.Drain();
    }
  }
}

// A batch or a buffered event is in the ring as taken from before its first
// attempt until the cloud answers, so that a save meanwhile keeps it: then it
// leaves (delivered) or stays queued (not delivered), once.
TEST_P(DispatcherTest, EventsBeingSentStayInASaveMadeMeanwhile) {
  testutil::TempDir dir;
  const std::string file = (dir / "dispatch-buffer.jsonl").string();
  struct Case {
    const char* name;
    bool batch;
    int status;
  };
  const Case cases[] = {
      {"a batch the cloud takes", true, 200},
      {"a batch the cloud refuses", true, 503},
      {"an event the cloud takes", false, 200},
      {"an event the cloud refuses", false, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DaemonEvent> events;
    std::vector<std::string> ids;
    // Three events make a batch and one goes through SendOrBuffer; the saved ids must match the
    // sent ones in number and order either way.
    for (int i = 1; i <= (c.batch ? 3 : 1); ++i) {
      events.push_back(Ev(i));
      events.back().event_id = fmt::format("sent-{}", i);
      ids.push_back(events.back().event_id);
    }
    std::mutex mu;
    std::vector<std::vector<std::string>> saved_during;
    // Saves on each attempt, not just the first, so an event that leaves the ring between retries
    // would be noticed.
    cloud_->SetScript([&](const Received&, size_t) -> Answer {
      EXPECT_TRUE(ring_.SaveTo(file).has_value());
      std::vector<std::string> saved;
      for (const std::string& line : testutil::ReadLines(file)) {
        auto v = base::json::Parse(line);
        saved.push_back(v ? IdOf(*v) : "?");
      }
      std::lock_guard lock(mu);
      saved_during.push_back(std::move(saved));
      return Status(c.status);
    });
    if (c.batch) {
      // A refused batch returns an error, which other tests check, so the result is dropped here.
      // The single event below must return none, because keeping it in the ring counts as success.
      static_cast<void>(
          Drive([&] { return dispatcher_->SendBatch(base::Context::Background(), events); }));
    } else {
      ASSERT_TRUE(
          Drive([&] { return dispatcher_->SendOrBuffer(base::Context::Background(), events[0]); }));
    }
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(saved_during.size(), c.status == 200 ? 1u : 3u) << "attempts";
      for (const auto& saved : saved_during) EXPECT_EQ(saved, ids);
    }
    // Nothing may stay marked as taken once the send is over, whichever way it went.
    EXPECT_EQ(ring_.InFlight(), 0u);
    // Reading the ids also empties the ring for the next case.
    EXPECT_EQ(RingIds(), c.status == 200 ? std::vector<std::string>{} : ids);
  }
}

// Uses one cloud throughout, so the request numbers add up: 1 for the batch of one, 2 for the 26
// events, and 1 for the final drain make 4.
TEST_P(DispatcherTest, BatchShapes) {
  std::vector<DaemonEvent> none;
  ring_.Enqueue(*EncodeEvent(Ev(0)));
  ASSERT_TRUE(
      Drive([&] { return dispatcher_->SendBatch(base::Context::Background(), none); }).has_value());
  EXPECT_EQ(cloud_->Count(), 0u) << "an empty batch sends nothing and drains nothing";
  EXPECT_EQ(ring_.Len(), 1u);
  // Clears the stored event, or the next successful batch would drain it and add a request.
  ring_.Drain();

  std::vector<DaemonEvent> one = {Ev(1)};
  ASSERT_TRUE(
      Drive([&] { return dispatcher_->SendBatch(base::Context::Background(), one); }).has_value());
  ASSERT_EQ(cloud_->Count(), 1u);
  // A batch of one is still an array, unlike a drain of one, which sends a bare object. The
  // expected bytes are built after the send because only then does the record hold its id.
  EXPECT_EQ(cloud_->Seen()[0].body, "[" + *EncodeEvent(one[0]) + "]");
  EXPECT_EQ(one[0].event_id.size(), 36u) << "ids are filled in the caller's records";
  EXPECT_EQ(successes_.load(), 1);

  std::vector<DaemonEvent> many;
  // 26 is one more than a chunk holds, so the events go out as 25 and 1.
  for (int i = 0; i < 26; ++i) {
    many.push_back(Ev(i));
    many.back().sequence = 50 + i;
  }
  base::LogCapture logs;
  ASSERT_TRUE(
      Drive([&] { return dispatcher_->SendBatch(base::Context::Background(), many); }).has_value());
  const auto seen = cloud_->Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(BodyEvents(seen[1].body).size(), 25u);
  EXPECT_EQ(seen[2].body, "[" + *EncodeEvent(many[25]) + "]");
  EXPECT_EQ(base::json::Node(BodyEvents(seen[1].body)[0])["sequence"].Int(), 50)
      << "a batch keeps the sequence numbers it was given";
  EXPECT_EQ(logs.Messages(), std::vector<std::string>{"[dispatch] batch: 26 of 26 events sent"});

  // Nothing encodable: no request, no callback, and the ring is drained.
  ring_.Enqueue(*EncodeEvent(Ev(77)));
  std::vector<DaemonEvent> bad = {Ev(5)};
  // An event that cannot be encoded would fail the same way on each try, so it is dropped and
  // counted as rejected at once instead of going into the ring.
  bad[0].payload.text = "{oops";
  bad[0].sequence = 9;
  base::LogCapture bad_logs;
  ASSERT_TRUE(
      Drive([&] { return dispatcher_->SendBatch(base::Context::Background(), bad); }).has_value());
  EXPECT_EQ(cloud_->Count(), 4u);
  EXPECT_EQ(BodyEvents(cloud_->Seen()[3].body).size(), 1u);
  EXPECT_EQ(ring_.Len(), 0u);
  EXPECT_EQ(dispatcher_->Rejected(), 1);
  // Still the two successes of the earlier batches: neither a batch with nothing to send nor the
  // drain after it counts as one.
  EXPECT_EQ(successes_.load(), 2);
  ASSERT_FALSE(bad_logs.Messages().empty());
  // Compared only up to "json: ", as what follows is the parser's own wording.
  EXPECT_TRUE(bad_logs.Messages()[0].starts_with(
      "[dispatch] batch: dropped 1 event that cannot be marshaled seq=9 type=draft.pick "
      "(rejected_total=1): marshal event: json: "))
      << bad_logs.Messages()[0];
}

// A cloud that refuses with status every request holding one of the poison ids.
testing::Script Refusing(std::set<std::string> poison, int status) {
  // Refuses the whole request when one poison id is in it, as a cloud that checks a batch as a
  // unit would. Only splitting can then get the other events through.
  return [poison, status](const Received& r, size_t) {
    for (const auto& e : BodyEvents(r.body)) {
      if (poison.count(IdOf(e))) return Status(status);
    }
    return Status(200);
  };
}

// Event i gets id-i and sequence i + 1, so WithIds(25)[17] is id-17 with sequence 18. first shifts
// both, which keeps several batches from sharing ids.
std::vector<DaemonEvent> WithIds(int n, int first = 0) {
  std::vector<DaemonEvent> out;
  for (int i = first; i < first + n; ++i) {
    out.push_back(Ev(i));
    out.back().event_id = fmt::format("id-{}", i);
    out.back().sequence = static_cast<uint64_t>(i + 1);
  }
  return out;
}

// One refused event must not hold up its neighbours, and a single refusal must not cost the event
// itself. Sends a batch with one poison event, then repeats the refusal a minute later.
TEST_P(DispatcherTest, BisectionDeliversTheRestAndHoldsThePoisonEventForASecondLook) {
  for (int status : {400, 413}) {
    SCOPED_TRACE(status);
    auto cloud = std::make_unique<FakeCloud>(GetParam(), clock_);
    cloud->SetScript(Refusing({"id-17"}, status));
    Dispatcher d(cloud->BaseURL(), testing::kIngestPath, nullptr, cloud->client(), clock_);
    d.WithBuffer(&ring_).WithOnBFFFailure([this](int s) {
      std::lock_guard lock(mu_);
      failures_.push_back(s);
    });
    ring_.Enqueue(*EncodeEvent(WithIds(1, 900)[0]));  // drained after the batch
    auto events = WithIds(25);
    base::LogCapture logs;
    ASSERT_TRUE(Drive([&] { return d.SendBatch(base::Context::Background(), events); }));

    std::map<std::string, int> delivered;
    for (const auto& r : cloud->Seen()) {
      // Leaves out the refused requests. A search by text is enough because no other id used here
      // contains "id-17".
      if (r.body.find("id-17") != std::string::npos) continue;
      for (const auto& e : BodyEvents(r.body)) ++delivered[IdOf(e)];
    }
    EXPECT_EQ(delivered.size(), 25u);  // 24 of the batch and the drained one
    // Splitting must not send again an event that was already accepted.
    for (const auto& [id, n] : delivered) EXPECT_EQ(n, 1) << id;
    EXPECT_EQ(delivered.count("id-17"), 0u);
    EXPECT_EQ(d.Rejected(), 0) << "one refusal drops nothing";
    EXPECT_TRUE(Failures().empty()) << "the rest got through";
    const std::vector<BufferedEvent> held = ring_.Drain();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].bytes, *EncodeEvent(events[17]));
    // Refused alone twice by now, in the batch and in the drain after it, but the second came
    // within kRefusalGap and so does not count.
    EXPECT_EQ(held[0].refusals, 1);
    // A refusal is answered by splitting, not waiting, so the clock has not moved since the first
    // one.
    EXPECT_EQ(held[0].first_refused, clock_.Now());
    const std::string s = std::to_string(status);
    const std::string single = "[dispatch] BFF refused a single event with " + s +
                               "; type=draft.pick seq=18 event_id=id-17";
    // The first half is the smaller one when the size is odd. Event 17 is followed down: 0-24
    // splits into 0-11 and 12-24, then 12-17, 15-17, 16-17, and at last 17 alone. Halves without
    // it are accepted and leave no line.
    const std::vector<std::string> want = {
        "[dispatch] BFF refused a batch of 25 events with " + s + "; splitting into 12 + 13",
        "[dispatch] BFF refused a batch of 13 events with " + s + "; splitting into 6 + 7",
        "[dispatch] BFF refused a batch of 6 events with " + s + "; splitting into 3 + 3",
        "[dispatch] BFF refused a batch of 3 events with " + s + "; splitting into 1 + 2",
        "[dispatch] BFF refused a batch of 2 events with " + s + "; splitting into 1 + 1",
        single,
        "[dispatch] batch: 24 of 25 events sent",
        "[dispatch] re-buffered 1 undelivered events (dropped_total=0)",
        // The drain that follows sends it again, refused again within the minute.
        "[dispatch] BFF refused a batch of 2 events with " + s + "; splitting into 1 + 1",
        single,
        "[dispatch] re-buffered 1 undelivered events (dropped_total=0)",
        "[dispatch] drain: 1 delivered, 1 kept queued, 0 rejected (last status " + s + ")",
    };
    EXPECT_EQ(logs.Messages(), want);

    // Refused on its own again a minute after the first time, it goes.
    ring_.Enqueue(held[0]);
    // Moves exactly the gap, so this also checks that a refusal right on the limit is enough to
    // drop the event.
    clock_.Advance(kRefusalGap);
    base::LogCapture later;
    // The new event is accepted and its success starts the drain, which sends the held event by
    // itself.
    ASSERT_TRUE(Drive([&] { return d.SendOrBuffer(base::Context::Background(), Ev(30)); }));
    EXPECT_EQ(ring_.Len(), 0u);
    EXPECT_EQ(d.Rejected(), 1);
    EXPECT_TRUE(later.Contains(
        "[dispatch] dropped 1 permanently rejected event(s) the BFF refused on their own (last "
        "status " +
        s + "; rejected_total=1)"));
  }
}

// Follows one event through three refusals: at the start, 1 ms short of a minute, and at a full
// minute after a restart. The time counts from the first refusal; counted from the latest one, the
// last step would span only 1 ms and the event would stay.
TEST_P(DispatcherTest, AnEventRefusedAloneGoesOnlyAfterTwoDrainsAMinuteApart) {
  testutil::TempDir dir;
  const std::string file = (dir / "dispatch-buffer.jsonl").string();
  cloud_->SetScript(Refusing({"id-0"}, 400));
  auto one = WithIds(1);
  // Nothing else in the run got through: the event goes back into the ring,
  // the caller hears that delivery failed.
  auto got = Drive([&] { return dispatcher_->SendBatch(base::Context::Background(), one); });
  // The text speaks of three attempts although a refusal ends the run after a single request.
  EXPECT_THAT(got, testutil::FailsWith("SendBatch: all 3 attempts failed: BFF returned 400"));
  EXPECT_EQ(cloud_->Count(), 1u) << "a refusal is not retried";
  EXPECT_EQ(Failures(), std::vector<int>{400});
  EXPECT_EQ(ring_.Len(), 1u);

  // Refused again in a drain within the minute: still kept, counted once.
  clock_.Advance(kRefusalGap - 1ms);
  ASSERT_TRUE(Drive([&] { return dispatcher_->SendOrBuffer(base::Context::Background(), Ev(9)); }));
  EXPECT_EQ(dispatcher_->Rejected(), 0);
  ASSERT_EQ(ring_.Len(), 1u);

  // A restart keeps the count: the ring goes through its file into a new
  // process's ring and dispatcher.
  ASSERT_TRUE(ring_.SaveTo(file).has_value());
  ring_.Drain();
  RingBuffer restarted(1000);
  // The saved file has to carry the refusal count and its time as well as the event, or the new
  // process would begin the minute afresh.
  ASSERT_EQ(restarted.LoadFrom(file).enqueued, 1u);
  auto again = New(cloud_->BaseURL(), testing::kIngestPath, key_, cloud_->client(), clock_);
  again->WithBuffer(&restarted);
  clock_.Advance(1ms);
  base::LogCapture logs;
  ASSERT_TRUE(Drive([&] { return again->SendOrBuffer(base::Context::Background(), Ev(10)); }));
  EXPECT_EQ(restarted.Len(), 0u) << "refused alone in two drains a minute apart, it goes";
  // The new dispatcher counts its own rejections from 0.
  EXPECT_EQ(again->Rejected(), 1);
  EXPECT_TRUE(logs.Contains(
      "[dispatch] dropped 1 permanently rejected event(s) the BFF refused on their own (last "
      "status 400; rejected_total=1)"));

  // An event from an old ring file, which knows no count, gets its minute too.
  restarted.Enqueue(*EncodeEvent(one[0]));
  // The ring gets only the bytes, with no record of a refusal, so this one counts as the first
  // even though the same event was dropped a moment ago.
  ASSERT_TRUE(Drive([&] { return again->SendOrBuffer(base::Context::Background(), Ev(11)); }));
  ASSERT_EQ(restarted.Len(), 1u);
  EXPECT_EQ(again->Rejected(), 1);
}

// A cloud (or a proxy before it) that answers 400 to everything for two
// seconds while batches keep coming: every event still arrives, exactly once.
TEST_P(DispatcherTest, ATwoSecondStormOf400sLosesNothing) {
  // The storm covers seconds 1 to 3 of the five that the batches span, so there are batches
  // before, during and after it.
  const base::SteadyTime storm_start = clock_.SteadyNow() + 1s;
  const base::SteadyTime storm_end = storm_start + 2s;
  std::atomic<int> refused{0};
  std::mutex got_mu;
  std::map<std::string, int> delivered;
  cloud_->SetScript([&](const Received& r, size_t) {
    // Each request takes a while, so the storm begins and ends inside runs.
    clock_.Advance(20ms);
    // r.at is the time before the 20 ms step above, so a request counts as inside or outside the
    // storm by its arrival.
    if (r.at >= storm_start && r.at < storm_end) {
      ++refused;
      return Status(400);
    }
    std::lock_guard lock(got_mu);
    for (const auto& e : BodyEvents(r.body)) ++delivered[IdOf(e)];
    return Status(200);
  });
  base::LogCapture logs;
  std::set<std::string> sent_ids;
  // 25 events every 250 ms for five seconds, as the batch buffer hands them on.
  for (int batch = 0; batch < 20; ++batch) {
    auto events = WithIds(25, batch * 25);
    for (const auto& e : events) sent_ids.insert(e.event_id);
    // Batches sent during the storm report failure. What matters is where their events end up, so
    // the result is dropped.
    static_cast<void>(
        Drive([&] { return dispatcher_->SendBatch(base::Context::Background(), events); }));
    clock_.Advance(250ms);
  }
  // A batch refused all the way down takes 49 requests, 25 for single events and 24 for the groups
  // above them, or 980 ms at 20 ms each. Two seconds of storm therefore give well over 50.
  EXPECT_GT(refused.load(), 50) << "the storm happened";
  // The storm ended inside a run: some events went through beside refused ones.
  EXPECT_TRUE(logs.Contains("[dispatch] batch: 8 of 25 events sent"));
  // Two seconds are far less than kRefusalGap, so no event can be refused alone twice a minute
  // apart.
  EXPECT_EQ(dispatcher_->Rejected(), 0);
  EXPECT_EQ(ring_.Len(), 0u) << "the batches after the storm drained the ring";
  std::lock_guard lock(got_mu);
  // operator[] adds a missing id with count 0, which fails the comparison. The sizes below can
  // then differ only through an id that was never sent.
  for (const std::string& id : sent_ids) EXPECT_EQ(delivered[id], 1) << id;
  EXPECT_EQ(delivered.size(), sent_ids.size()) << "nothing invented";
}

// 60 events make chunks of 25, 25 and 10. The second is answered 426, so the third is never sent
// and 25 + 10 = 35 events stay in the ring in their old order.
TEST_P(DispatcherTest, UpgradeInTheMiddleOfABatch) {
  cloud_->SetScript(InOrder({Status(200), Status(426)}));
  auto events = WithIds(60);
  base::LogCapture logs;
  auto got = Drive([&] { return dispatcher_->SendBatch(base::Context::Background(), events); });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "dispatch: " + ErrUpgradeRequired.message());
  EXPECT_TRUE(base::Is(got.error(), ErrUpgradeRequired));
  EXPECT_EQ(cloud_->Count(), 2u);
  // The first chunk got through, so the success callback runs although the batch as a whole ends
  // in an error.
  EXPECT_EQ(successes_.load(), 1);
  EXPECT_EQ(upgrades_.load(), 1);
  EXPECT_TRUE(Failures().empty());
  const auto ids = RingIds();
  ASSERT_EQ(ids.size(), 35u);
  EXPECT_EQ(ids.front(), "id-25");
  EXPECT_EQ(ids.back(), "id-59");
  EXPECT_EQ(logs.Messages(), (std::vector<std::string>{
                                 "[dispatch] batch: 25 of 60 events sent",
                                 "[dispatch] re-buffered 35 undelivered events (dropped_total=0)",
                                 "[dispatch] batch: 426 received; upgrade required, aborting "
                                 "retry loop",
                             }));
}

// 30 events make chunks of 25 and 5. Whether the client sees the 503 or only the cancelled
// context, the result must be the context's error with the last five kept.
TEST_P(DispatcherTest, ContextEndingBetweenChunksKeepsTheRest) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context ends while the second chunk is on its way (a real client may
  // then miss the answer): the first chunk stays delivered, the rest is kept.
  cloud_->SetScript([cancel = cancel](const Received&, size_t i) {
    if (i == 0) return Status(200);
    // Called from inside the script, so the context ends while the dispatcher is still waiting for
    // this answer.
    cancel();
    return Status(503);
  });
  auto events = WithIds(30);
  auto got = Drive([&] { return dispatcher_->SendBatch(ctx, events); });
  EXPECT_THAT(got, testutil::FailsWith("context canceled"));
  EXPECT_EQ(cloud_->Count(), 2u);
  EXPECT_EQ(RingIds().size(), 5u);
  EXPECT_TRUE(Failures().empty());
  EXPECT_EQ(successes_.load(), 1);
}

// The batch counterpart of the single-event table, always with one full chunk of 25. None of the
// statuses splits a chunk, so in_ring is either 25 or 0.
TEST_P(DispatcherTest, BatchFailureTable) {
  struct Row {
    const char* name;
    std::vector<Answer> answers;
    std::optional<base::Result<std::string>> refresh;
    size_t requests;
    std::vector<base::Duration> gaps;
    std::string error;
    std::vector<int> failures;
    size_t in_ring;
  };
  const std::string all = "SendBatch: all 3 attempts failed: BFF returned ";
  const std::vector<Row> rows = {
      {"5xx three times", {Status(503)}, {}, 3, {500ms, 1s}, all + "503", {503}, 25},
      {"5xx then success", {Status(502), Status(500), Status(200)}, {}, 3, {500ms, 1s}, "", {}, 0},
      {"401 without refresher", {Status(401)}, {}, 3, {500ms, 1s}, all + "401", {401}, 25},
      {"401 with the service's refresher",
       {Status(401)},
       base::Result<std::string>(base::Fail(ErrReauthRequired)),
       1,
       {},
       ErrReauthRequired.message(),
       {},
       25},
      {"401 then a new key",
       {Status(401), Status(200)},
       base::Result<std::string>("fresh"),
       2,
       {500ms},
       "",
       {},
       0},
      {"429 Retry-After 0", {TooMany("0"), Status(200)}, {}, 2, {1s}, "", {}, 0},
      {"429 Retry-After 30", {TooMany("30"), Status(200)}, {}, 2, {30s}, "", {}, 0},
      {"429 Retry-After 120", {TooMany("120"), Status(200)}, {}, 2, {60s}, "", {}, 0},
      {"429 without Retry-After", {Status(429), Status(200)}, {}, 2, {60s}, "", {}, 0},
      {"429 Retry-After a word", {TooMany("later"), Status(200)}, {}, 2, {60s}, "", {}, 0},
      {"429 Retry-After negative", {TooMany("-3"), Status(200)}, {}, 2, {60s}, "", {}, 0},
      {"429 Retry-After a fraction", {TooMany("2.5"), Status(200)}, {}, 2, {60s}, "", {}, 0},
      {"429 Retry-After a date",
       {TooMany("Fri, 31 Dec 2027 23:59:59 GMT"), Status(200)},
       {},
       2,
       {60s},
       "",
       {},
       0},
      {"429 Retry-After too large",
       {TooMany("184467440737095516160"), Status(200)},
       {},
       2,
       {60s},
       "",
       {},
       0},
      {"429 on every attempt", {TooMany("5")}, {}, 3, {5s, 5s}, all + "429", {429}, 25},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto cloud = std::make_unique<FakeCloud>(GetParam(), clock_);
    cloud->SetScript(InOrder(row.answers));
    ring_.Drain();
    failures_.clear();
    // A batch must run the same way without a key holder, hence the null here.
    Dispatcher d(cloud->BaseURL(), testing::kIngestPath, nullptr, cloud->client(), clock_);
    d.WithBuffer(&ring_).WithOnBFFFailure([this](int s) {
      std::lock_guard lock(mu_);
      failures_.push_back(s);
    });
    if (row.refresh) d.WithRefresher(std::make_shared<ScriptedRefresher>(*row.refresh));
    auto events = WithIds(25);
    base::LogCapture logs;
    auto got = Drive([&] { return d.SendBatch(base::Context::Background(), events); });
    EXPECT_EQ(cloud->Count(), row.requests);
    EXPECT_EQ(Gaps(cloud->Seen()), row.gaps);
    if (row.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), row.error);
      // Of the rows with a refresher, only the one that needs the user ends in an error, so this
      // check applies to that row alone.
      if (row.refresh) {
        EXPECT_TRUE(got.error().SameAs(ErrReauthRequired)) << "unwrapped";
      }
    }
    EXPECT_EQ(Failures(), row.failures);
    // Empties the ring, which also readies it for the next row.
    const auto ids = RingIds();
    EXPECT_EQ(ids.size(), row.in_ring);
    if (!ids.empty()) {
      EXPECT_EQ(ids.front(), "id-0");
    }
    // A batch's line names the size of the chunk, unlike that of a single event.
    if (row.answers.front().status == 429) {
      EXPECT_TRUE(logs.Messages()[0].starts_with(
          "[dispatch] 429 received (attempt 1/3, 25 events); backing off "))
          << logs.Messages()[0];
    }
  }
}

// Trouble in a drain must stay in the drain: the send that started it has already succeeded and
// reports so, and the stored events stay where they were.
TEST_P(DispatcherTest, DrainStopsQuietlyOnUpgradeAndAsksTheRefresherOn401) {
  auto refresher = std::make_shared<ScriptedRefresher>(base::Fail(ErrReauthRequired));
  dispatcher_->WithRefresher(refresher);
  for (auto& e : WithIds(3, 100)) ring_.Enqueue(*EncodeEvent(e));
  // The first answer goes to the single event and the second to the drain that follows.
  cloud_->SetScript(InOrder({Status(200), Status(426)}));
  base::LogCapture logs;
  ASSERT_TRUE(Drive([&] {
                return dispatcher_->SendOrBuffer(base::Context::Background(), Ev(1));
              }).has_value())
      << "the drain's own trouble is not the send's";
  // A 426 met while draining is only logged; the callback belongs to the caller's own sends.
  EXPECT_EQ(upgrades_.load(), 0);
  EXPECT_EQ(RingIds(), (std::vector<std::string>{"id-100", "id-101", "id-102"}));
  EXPECT_TRUE(
      logs.Contains("[dispatch] drain: 0 delivered, 3 kept queued, 0 rejected (last status 426)"));

  for (auto& e : WithIds(2, 200)) ring_.Enqueue(*EncodeEvent(e));
  cloud_->SetScript([](const Received& r, size_t) {
    // "id-20" matches both id-200 and id-201, so the drain gets the 401 and the new event does
    // not.
    return r.body.find("id-20") != std::string::npos ? Status(401) : Status(200);
  });
  ASSERT_TRUE(Drive([&] {
                return dispatcher_->SendOrBuffer(base::Context::Background(), Ev(2));
              }).has_value());
  // One call shows that a refresher needing the user ends the drain at once instead of being asked
  // again on a retry.
  EXPECT_EQ(refresher->calls.load(), 1);
  EXPECT_EQ(RingIds().size(), 2u);
}

// The two forms reach the same state by different ways: the server form talks to a closed port,
// the in-process form answers with status -1.
TEST_P(DispatcherTest, FailureWithoutAnAnswer) {
  if (GetParam() == Backend::kServer) {
    // A port nobody listens on.
    testutil::FakeHttpServer gone;
    // Started just to be given a port, then stopped so that connections to it fail. The URL is
    // taken before Stop.
    gone.Start();
    const std::string url = gone.URL("");
    gone.Stop();
    Dispatcher d(url, testing::kIngestPath, nullptr, platform::NewHttpClient(), clock_);
    d.WithBuffer(&ring_).WithOnBFFFailure([this](int s) {
      std::lock_guard lock(mu_);
      failures_.push_back(s);
    });
    auto events = WithIds(2);
    auto got = Drive([&] { return d.SendBatch(base::Context::Background(), events); });
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with("SendBatch: all 3 attempts failed: post event: "))
        << got.error().message();
    // Status 0 tells the failure callback that no answer came at all.
    EXPECT_EQ(Failures(), std::vector<int>{0});
    EXPECT_EQ(ring_.Len(), 2u);
    return;
  }
  cloud_->SetScript(InOrder({Status(-1)}));
  auto got = Drive([&] { return dispatcher_->Send(base::Context::Background(), Ev(1)); });
  EXPECT_THAT(got, testutil::FailsWithPrefix("all 3 attempts failed: post event: http: POST "));

  // The request cannot even be built for this scheme, yet it goes through the same three attempts
  // and ends with the same kind of error.
  Dispatcher bad_url("ftp://x", "/in", nullptr, cloud_->client(), clock_);
  EXPECT_THAT(Drive([&] { return bad_url.Send(base::Context::Background(), Ev(1)); }),
              testutil::FailsWith("all 3 attempts failed: create request: unsupported URL "
                                  "\"ftp://x/in\""));
}

// The cloud fails at random (fixed seed) for a while, then recovers; every
// event must be delivered exactly once or wait in the ring.
TEST_P(DispatcherTest, FaultInjectionLosesNothingAndInventsNothing) {
  constexpr int kEvents = 600;
  // The seed fixes the order of the rolls, not which request gets which, since batches and single
  // sends run side by side. The checks therefore rest on totals and not on particular events.
  std::mt19937 rng(20261215);
  std::mutex rng_mu;
  std::atomic<bool> recovered{false};
  std::atomic<int> refused{0};
  std::mutex got_mu;
  std::map<std::string, int> delivered;
  cloud_->SetScript([&](const Received& r, size_t) {
    if (!recovered.load()) {
      std::lock_guard lock(rng_mu);
      // Rolls 0 to 4 fail, half of the requests on average; 5 to 9 fall through and are accepted.
      // No roll gives 400 or 413, so nothing may be split or counted as rejected.
      const int roll = static_cast<int>(rng() % 10);
      if (roll <= 4) ++refused;
      if (roll < 2) return Status(500);
      if (roll == 2) return Status(503);
      if (roll == 3) return TooMany("1");
      // The server form cannot play a refused connection, so it answers 502 instead.
      if (roll == 4) return GetParam() == Backend::kInProcess ? Status(-1) : Status(502);
    }
    std::lock_guard lock(got_mu);
    for (const auto& e : BodyEvents(r.body)) ++delivered[IdOf(e)];
    return Status(200);
  });
  // Wired to the same dispatcher and ring as the single sends, so both share one run of sequence
  // numbers and may put events into the ring, or drain it, at the same time.
  BatchBuffer batches(
      {.size = 25,
       .interval = 750ms,
       .flush_fn = [this](const base::Context& ctx,
                          std::vector<DaemonEvent>& ev) { return dispatcher_->SendBatch(ctx, ev); },
       .stamp = [this](DaemonEvent& e) { dispatcher_->StampSeq(e); },
       .on_err_reauth_required = {},
       .ring = &ring_,
       .clock = &clock_});
  std::set<std::string> sent_ids;
  Drive([&] {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The stop token goes unused. Run is given ctx, which is cancelled before the jthread joins at
    // the end of this scope.
    std::jthread flusher =
        base::StartTask("batch-buffer", {}, [&, ctx = ctx](std::stop_token) { batches.Run(ctx); });
    for (int i = 0; i < kEvents; ++i) {
      DaemonEvent e = Ev(i);
      e.event_id = fmt::format("fi-{}", i);
      sent_ids.insert(e.event_id);
      batches.Add(e);
    }
    // Single sends beside the batches, as the service makes them.
    for (int i = 0; i < 40; ++i) {
      DaemonEvent e = Ev(i, "match.game_ended");
      e.event_id = fmt::format("single-{}", i);
      sent_ids.insert(e.event_id);
      // The result is ignored, since an undelivered event waits in the ring and is counted at the
      // end.
      static_cast<void>(dispatcher_->SendOrBuffer(base::Context::Background(), e));
    }
    batches.FlushNow();
    // Waits in real time until enough requests have been seen for the faults to show. 600 events
    // in chunks of 25 need at least 24 requests, and the 40 single sends bring that to 64 even
    // without retries.
    EXPECT_TRUE(testutil::WaitFor([&] { return cloud_->Count() > 60; }, std::chrono::seconds(60)));
    // Set before Close, so the last flush meets a working cloud.
    recovered = true;
    batches.Close(base::Context::Background());
    cancel();
  });

  // Whatever the ring holds now was not delivered; a recovered cloud takes it.
  std::vector<std::string> in_ring = RingIds();
  std::map<std::string, int> ring_count;
  for (const auto& id : in_ring) ++ring_count[id];
  {
    // Held only for this block: the script takes the same mutex, so the send further down would
    // otherwise wait on it for ever.
    std::lock_guard lock(got_mu);
    for (const std::string& id : sent_ids) {
      // Uses count and at, not operator[], because a lookup that added entries would spoil the
      // search for invented ids below.
      const int d = delivered.count(id) ? delivered.at(id) : 0;
      const int k = ring_count.count(id) ? ring_count.at(id) : 0;
      // A sum of 0 is a lost event; 2 means it was delivered twice, or delivered and also kept.
      EXPECT_EQ(d + k, 1) << id << " delivered " << d << " times, in the ring " << k << " times";
    }
    for (const auto& [id, n] : delivered) EXPECT_TRUE(sent_ids.count(id)) << "invented " << id;
    for (const auto& [id, n] : ring_count) EXPECT_TRUE(sent_ids.count(id)) << "invented " << id;
  }
  EXPECT_GT(refused.load(), 10) << "the faults happened";
  EXPECT_EQ(dispatcher_->Rejected(), 0);
  EXPECT_EQ(ring_.Dropped(), 0);

  // And the ring then drains whole into the recovered cloud.
  for (const std::string& e : in_ring)
    ring_.Enqueue(*EncodeEvent([&] {
      DaemonEvent x = Ev(0);
      x.event_id = e;
      return x;
    }()));
  ASSERT_TRUE(Drive([&] {
    // Any accepted event would start the drain. This one gets an id of its own that is not in
    // sent_ids, so it does not disturb the last check.
    return dispatcher_->SendOrBuffer(base::Context::Background(), Ev(0, "daemon.heartbeat"));
  }));
  EXPECT_EQ(ring_.Len(), 0u);
  std::lock_guard lock(got_mu);
  for (const std::string& id : sent_ids) EXPECT_EQ(delivered[id], 1) << id;
}

}  // namespace
}  // namespace qm::dispatch
