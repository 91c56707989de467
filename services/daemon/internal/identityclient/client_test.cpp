/*
 * Runs the card lookups of Client against a fake HTTP server in the same process, with a fake
 * clock deciding when cached entries, remembered failures and retry waits run out. The fixture
 * holds the answers to send, a switch that keeps requests waiting, and the path and time of each
 * arrival; the server's handlers use them under one mutex. A test sets an answer, makes a client,
 * looks up cards, moves the clock and counts requests, which is how a cached answer is told from a
 * fetched one.
 */
#include "services/daemon/internal/identityclient/client.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/base/text.h"
#include "pkg/testutil/drive_clock.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/scripted_http.h"
#include "pkg/testutil/testutil.h"

namespace qm::identityclient {
namespace {

using namespace std::chrono_literals;
using R = ArenaLookupResult;

// Three shapes of entry: a full one, one with an empty ArenaID, and one with lower-case keys and
// an unknown field. Card 2 is found only if keys match in any case and unknown fields are passed
// over.
constexpr const char* kSetBody = R"({"data":[
  {"ArenaID":"1","Name":"Alpha","ManaCost":"{1}{G}","CMC":2,"Types":["Legendary","Creature"],
   "ImageURL":"http://img/1","Text":"Trample"},
  {"ArenaID":"","Name":"Skipped"},
  {"arenaid":"2","name":"Beta","extra":true}
]})";
constexpr const char* kCardBody =
    R"({"data":{"ArenaID":"7","Name":"Seven","Types":["Instant"],"Text":"Draw a card."}})";
// The exact error text that turns a 404 into a miss. The same words with a capital C count as an
// unexpected body and are retried.
constexpr const char* kNotFound = R"({"error":"card not found"})";

struct Answer {
  int status = 200;
  std::string body;
};

class IdentityClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // Makes the handler for one of the two answers. The member pointer is followed only when the
    // reply is written, so SetSet or SetCard also changes the answer of a request still held.
    auto handle = [this](Answer Cloud::*which) {
      return [this, which](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mu_);
        paths_.push_back(req.path);
        at_.push_back(clock_.SteadyNow());
        // The wait releases mu_, so a test can read Paths, change answers or lift the hold
        // meanwhile. Path and time are recorded before it, which makes at_ the time of arrival,
        // not of the reply.
        cv_.wait(lock, [&] { return !hold_ || stopping_; });
        const Answer& a = cloud_.*which;
        res.status = a.status;
        res.set_content(a.body, "application/json");
      };
    };
    // Patterns are tried in the order they were added, and the card pattern also matches
    // /cards/sets/M21/cards, so the set route has to come first.
    fake_.server().Get(R"(/cards/sets/.*)", handle(&Cloud::set));
    fake_.server().Get(R"(/cards/.*)", handle(&Cloud::card));
    fake_.Start();
  }
  // Stops the server while everything its handlers use still exists: members are destroyed in
  // reverse order, so mu_, cv_ and the lists would go before fake_.
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      // Frees handlers that are still held when a test ends without lifting the hold, as the
      // silent-cloud test does.
      stopping_ = true;
    }
    cv_.notify_all();
    fake_.Stop();
  }

  void SetSet(int status, std::string body) {
    std::lock_guard lock(mu_);
    cloud_.set = {status, std::move(body)};
  }
  void SetCard(int status, std::string body) {
    std::lock_guard lock(mu_);
    cloud_.card = {status, std::move(body)};
  }
  void Hold(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

  // Each client starts with an empty cache and failure memory, but the clients of one test share
  // the clock, http_ and the server's counters, so tests with several clients compare counts with
  // an earlier value.
  std::unique_ptr<Client> MakeClient(std::string base = "") {
    return std::make_unique<Client>(
        base.empty() ? fake_.URL("/") : base, std::make_shared<platform::ApiKey>("key"),
        Options{.clock = &clock_, .http = http_, .max_body_bytes = 4096});
  }

  std::optional<draftalgo::CardIdentity> ById(Client& c, const std::string& set,
                                              const std::string& id) {
    return c.CardIdentityByID(base::Context::Background(), set, id);
  }
  R ByArena(Client& c, const std::string& id) {
    return c.CardIdentityByArenaID(base::Context::Background(), id).second;
  }

  struct Cloud {
    Answer set{200, kSetBody};
    Answer card{200, kCardBody};
  };

  base::FakeClock clock_;
  // The program's client, seen through the scripted one to know what is in flight.
  std::shared_ptr<testutil::ScriptedHttpClient> http_ =
      std::make_shared<testutil::ScriptedHttpClient>(testutil::Forward(platform::NewHttpClient()));
  testutil::FakeHttpServer fake_;
  std::mutex mu_;
  std::condition_variable cv_;
  Cloud cloud_;
  bool hold_ = false;
  bool stopping_ = false;
  std::vector<std::string> paths_;
  std::vector<base::SteadyTime> at_;
};

// A slash inside a value becomes %2F, which keeps it one path segment. The last two checks pin the
// cut: 200 bytes pass unchanged, 201 lose one byte and gain the marker.
TEST(IdentityURLTest, EscapesSegmentsAndRefusesUnsafeOnes) {
  EXPECT_EQ(*EndpointURL("http://h//", "a/b"), "http://h/cards/sets/a%2Fb/cards");
  EXPECT_EQ(*ArenaEndpointURL("http://h/", "12 3"), "http://h/cards/12%203");
  EXPECT_EQ(EndpointURL("", "M21").error().message(), "identityclient: BFFURL not configured");
  for (const char* bad : {"", ".", ".."}) {
    EXPECT_FALSE(EndpointURL("http://h", bad)) << bad;
    EXPECT_FALSE(ArenaEndpointURL("http://h", bad)) << bad;
  }
  EXPECT_EQ(TruncateForLog(std::string(200, 'x')), std::string(200, 'x'));
  EXPECT_EQ(TruncateForLog(std::string(201, 'x')), std::string(200, 'x') + "...(truncated)");
}

// Entries are cached by lower-case set code, so m21 finds what M21 fetched, while the request
// carries the code as the caller wrote it. An entry still answers at exactly 7 days and is fetched
// again one nanosecond later.
TEST_F(IdentityClientTest, SetListIsDecodedSharedAcrossCaseAndKeptSevenDays) {
  auto c = MakeClient();
  auto alpha = ById(*c, "M21", "1");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(*alpha, (draftalgo::CardIdentity{.name = "Alpha",
                                             .image_url = "http://img/1",
                                             .mana_cost = "{1}{G}",
                                             .cmc = 2,
                                             .type_line = "Legendary Creature"}));
  EXPECT_EQ(ById(*c, "m21", "2")->name, "Beta");
  EXPECT_EQ(Paths(), std::vector<std::string>{"/cards/sets/M21/cards"});
  clock_.Advance(7 * 24h);
  EXPECT_TRUE(ById(*c, "m21", "1"));
  EXPECT_EQ(fake_.RequestCount(), 1);
  clock_.Advance(1ns);
  EXPECT_TRUE(ById(*c, "m21", "1"));
  EXPECT_EQ(fake_.RequestCount(), 2);
  EXPECT_EQ(Paths().back(), "/cards/sets/m21/cards");
}

// Card 99 is absent from the list: at 59 minutes the cache says so, at 59 + 2 = 61 a refetch is
// made. The new list restarts the hour, so 98 causes no third request.
TEST_F(IdentityClientTest, MissingCardRefetchesAtMostHourly) {
  auto c = MakeClient();
  ASSERT_TRUE(ById(*c, "M21", "1"));
  clock_.Advance(59min);
  EXPECT_FALSE(ById(*c, "M21", "99"));
  EXPECT_EQ(fake_.RequestCount(), 1);
  clock_.Advance(2min);
  SetSet(200, R"({"data":[{"ArenaID":"99","Name":"New"}]})");
  EXPECT_EQ(ById(*c, "M21", "99")->name, "New");
  EXPECT_FALSE(ById(*c, "M21", "98"));
  EXPECT_EQ(fake_.RequestCount(), 2);
}

TEST_F(IdentityClientTest, UnusableInputFailsWithoutARequest) {
  base::LogCapture logs;
  auto c = MakeClient();
  for (const char* bad : {"", ".", ".."}) {
    EXPECT_FALSE(ById(*c, bad, "1")) << bad;
    EXPECT_EQ(ByArena(*c, bad), R::ArenaLookupError) << bad;
  }
  EXPECT_TRUE(logs.Contains(
      "[identityclient] fetchFor(setCode=) failed: identityclient: setCode is required"));
  EXPECT_TRUE(logs.Contains(
      "[identityclient] fetchArenaEntry(arenaID=) failed: identityclient: arenaID is required"));
  auto unconfigured = std::make_unique<Client>("", nullptr, Options{.clock = &clock_});
  EXPECT_FALSE(ById(*unconfigured, "M21", "1"));
  EXPECT_EQ(ByArena(*unconfigured, "7"), R::ArenaLookupError);
  EXPECT_TRUE(logs.Contains("identityclient: BFFURL not configured"));
  EXPECT_EQ(fake_.RequestCount(), 0);
}

TEST_F(IdentityClientTest, SingleCardFoundMissAndTheMissHour) {
  auto c = MakeClient();
  auto [id, r] = c->CardIdentityByArenaID(base::Context::Background(), "7");
  EXPECT_EQ(r, R::ArenaLookupFound);
  EXPECT_EQ(id.name, "Seven");
  EXPECT_EQ(c->OracleTextByArenaID(base::Context::Background(), "7"),
            std::make_pair(std::string("Draw a card."), R::ArenaLookupFound));
  EXPECT_EQ(fake_.RequestCount(), 1);

  SetCard(404, kNotFound);
  EXPECT_EQ(ByArena(*c, "8"), R::ArenaLookupMiss);
  // The miss still answers at an age of exactly 1 hour; one nanosecond more and the cloud is asked
  // again, making request 3.
  clock_.Advance(1h);
  EXPECT_EQ(ByArena(*c, "8"), R::ArenaLookupMiss);
  EXPECT_EQ(fake_.RequestCount(), 2);
  clock_.Advance(1ns);
  EXPECT_EQ(ByArena(*c, "8"), R::ArenaLookupMiss);
  EXPECT_EQ(fake_.RequestCount(), 3);
  EXPECT_EQ(Paths().back(), "/cards/8");
}

// A 404 for a set is final at the first request. Only the failure memory then blocks a new fetch,
// and once its 30 seconds have passed the same client asks again and finds the card.
TEST_F(IdentityClientTest, SetNotFoundIsNotRetriedNorCached) {
  SetSet(404, R"({"error":"unknown set"})");
  base::LogCapture logs;
  auto c = MakeClient();
  EXPECT_FALSE(ById(*c, "ZZZ", "1"));
  EXPECT_EQ(fake_.RequestCount(), 1);
  EXPECT_TRUE(logs.Contains(
      "[identityclient] fetchFor(setCode=ZZZ) failed: BFF returned 404 (non-retryable)"));
  clock_.Advance(kFailureMemory);
  SetSet(200, kSetBody);
  EXPECT_TRUE(ById(*c, "ZZZ", "1"));
  EXPECT_EQ(fake_.RequestCount(), 2);
}

TEST_F(IdentityClientTest, UnexpectedNotFoundBodyIsRetriedWithTheWaits) {
  const std::string page = "<html>" + std::string(300, 'p') + "</html>";
  for (const std::string& body : {std::string(R"({"error":"Card not found"})"), page}) {
    SetCard(404, body);
    base::LogCapture logs;
    auto c = MakeClient();
    // at_ grows over both bodies, so each round counts from where the last one ended.
    const size_t before = at_.size();
    // Time moves only between requests, so the gaps are the waits alone.
    EXPECT_EQ(
        testutil::DriveClock(
            clock_, [&] { return ByArena(*c, "9"); }, 5ms, [&] { return http_->InFlight() == 0; }),
        R::ArenaLookupError);
    ASSERT_EQ(at_.size(), before + 4);
    // Each gap is its wait, and (however slow the machine) below the next one.
    const base::Duration waits[] = {250ms, 1s, 4s, 16s};
    // Four arrivals leave three gaps. The 16s entry serves only as the upper bound of the last
    // one: 4s <= gap < 16s.
    for (size_t i = 0; i < 3; ++i) {
      base::Duration gap = at_[before + i + 1] - at_[before + i];
      EXPECT_GE(gap, waits[i]) << i;
      EXPECT_LT(gap, waits[i + 1]) << i;
    }
    // The cloud's error text alone, not its JSON; another body cut short.
    const std::string shown = body == page ? "unexpected body: " + base::Quote(TruncateForLog(body))
                                           : R"(unexpected error "Card not found")";
    EXPECT_TRUE(
        logs.Contains("[identityclient] fetchArenaEntry(arenaID=9) failed: identityclient: " +
                      fake_.URL("/cards/9") + " exhausted retries: BFF returned 404 with " + shown))
        << testing::PrintToString(logs.Messages());
    // Remembered for its short while: no request, still an error.
    EXPECT_EQ(ByArena(*c, "9"), R::ArenaLookupError);
    EXPECT_EQ(at_.size(), before + 4);
  }
}

// Each unusable body comes with status 200 and fails at its first request, without retries. The
// later success on the same client shows that no entry was left behind.
TEST_F(IdentityClientTest, BadAnswersAreErrorsAndNothingIsCached) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"malformed", R"({"data":[)"},
      {"not an envelope", R"([1])"},
      {"no data", R"({"items":[]})"},
      {"data not a list", R"({"data":{"ArenaID":"1"}})"},
      {"types not texts", R"({"data":[{"ArenaID":"1","Types":[1]}]})"},
      {"id a number", R"({"data":[{"ArenaID":1}]})"},
      {"huge", std::string(5000, ' ') + kSetBody},
  };
  // The huge case is valid JSON, since leading spaces are allowed; it fails because 5000 of them
  // exceed the 4096-byte limit set in MakeClient.
  for (const Case& tc : cases) {
    SetSet(200, tc.body);
    auto c = MakeClient();
    const int before = fake_.RequestCount();
    EXPECT_FALSE(ById(*c, "M21", "1")) << tc.name;
    EXPECT_EQ(fake_.RequestCount(), before + 1) << tc.name;
    clock_.Advance(kFailureMemory);
    SetSet(200, kSetBody);
    EXPECT_TRUE(ById(*c, "M21", "1")) << tc.name;
    EXPECT_EQ(fake_.RequestCount(), before + 2) << tc.name;
  }
  // A null list is an empty set, and a null card is no card.
  SetSet(200, R"({"data":null})");
  SetCard(200, R"({"data":null})");
  auto c = MakeClient();
  EXPECT_FALSE(ById(*c, "M21", "1"));
  // The empty set was cached like any other and is younger than an hour, so this lookup sends
  // nothing.
  EXPECT_FALSE(ById(*c, "M21", "1"));
  EXPECT_EQ(ByArena(*c, "7"), R::ArenaLookupError);
  // Seven cases with two requests each, then one for the null list and one for the null card: 2 *
  // 7 + 2 = 16.
  EXPECT_EQ(fake_.RequestCount(), 2 * static_cast<int>(std::size(cases)) + 2);
}

// The 2 second limit ends the caller's wait but not the fetch, which the server still holds. The
// timeout must not enter the failure memory either, or the eight later callers would get nothing
// instead of Alpha.
TEST_F(IdentityClientTest, CallerLeavesAtItsDeadlineAndTheFetchFillsTheCache) {
  Hold(true);
  base::LogCapture logs;
  auto c = MakeClient();
  auto found = testutil::DriveClock(clock_, [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s, clock_);
    return c->CardIdentityByID(ctx, "M21", "1");
  });
  EXPECT_FALSE(found);
  EXPECT_TRUE(logs.Contains("[identityclient] fetchFor(setCode=M21) failed: "));
  // Concurrent callers join the fetch still running.
  std::vector<std::future<std::optional<draftalgo::CardIdentity>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return ById(*c, "m21", "1"); }));
  }
  EXPECT_FALSE(testutil::WaitFor([&] { return fake_.RequestCount() > 1; }, 100ms));
  Hold(false);
  for (auto& f : calls) EXPECT_EQ(f.get()->name, "Alpha");
  EXPECT_EQ(fake_.RequestCount(), 1);
}

// A lookup nobody needs any more (a newer deck resolution cancelled it) is
// silent, starts no fetch and is remembered as nothing: the next caller
// fetches the card once. One cancelled while it waits leaves its fetch
// running, and that fills the cache.
TEST_F(IdentityClientTest, CancelledLookupIsSilentAndNotAFailure) {
  base::LogCapture logs;
  auto c = MakeClient();
  auto [gone, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(c->CardIdentityByArenaID(gone, "7").second, R::ArenaLookupError);
  EXPECT_EQ(c->OracleTextByArenaID(gone, "7").second, R::ArenaLookupError);
  EXPECT_FALSE(c->CardIdentityByID(gone, "M21", "1").has_value());
  EXPECT_EQ(fake_.RequestCount(), 0);
  // Same card as the cancelled calls: had they been remembered as failures, this would be an error
  // without a request.
  EXPECT_EQ(ByArena(*c, "7"), R::ArenaLookupFound);
  EXPECT_EQ(fake_.RequestCount(), 1);

  Hold(true);
  auto [waiting, leave] = base::WithCancel(base::Context::Background());
  auto left = std::async(std::launch::async,
                         [&, ctx = waiting] { return c->CardIdentityByArenaID(ctx, "8").second; });
  // The request must have arrived before the cancel; a lookup cancelled earlier might start no
  // fetch, and nothing would fill the cache.
  ASSERT_TRUE(testutil::WaitFor([&] { return fake_.RequestCount() == 2; }));
  leave();
  EXPECT_EQ(left.get(), R::ArenaLookupError);
  Hold(false);
  ASSERT_TRUE(testutil::WaitFor([&] { return ByArena(*c, "8") == R::ArenaLookupFound; }));
  EXPECT_EQ(fake_.RequestCount(), 2);
  EXPECT_FALSE(logs.Contains("[identityclient]"));

  // A deadline is still a failure worth its line.
  auto [late, stop] = base::WithTimeout(base::Context::Background(), 0s, clock_);
  EXPECT_EQ(c->CardIdentityByArenaID(late, "9").second, R::ArenaLookupError);
  EXPECT_TRUE(
      logs.Contains("[identityclient] fetchArenaEntry(arenaID=9) failed: context deadline "
                    "exceeded"));
}

TEST_F(IdentityClientTest, SilentCloudGivesUpWithinTheWorkLimitAndIsRemembered) {
  Hold(true);
  auto c = MakeClient();
  // No deadline of its own: the request limits end it. The clock stands
  // while a request is on its way, so each one reaches the cloud.
  EXPECT_EQ(testutil::DriveClock(
                clock_, [&] { return ByArena(*c, "7"); }, 5ms,
                [&] { return http_->Count() == static_cast<size_t>(fake_.RequestCount()); }),
            R::ArenaLookupError);
  EXPECT_EQ(fake_.RequestCount(), 4);
  const auto start = clock_.SteadyNow();
  // Ten more lookups are answered from the failure memory: no request goes out, and the fake clock
  // stands still, so none of them sits through a retry wait.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ByArena(*c, "7"), R::ArenaLookupError);
  EXPECT_EQ(clock_.SteadyNow(), start);
  EXPECT_EQ(fake_.RequestCount(), 4);
}

}  // namespace
}  // namespace qm::identityclient
