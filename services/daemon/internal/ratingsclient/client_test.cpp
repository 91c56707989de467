/*
 * Drives the ratings client against a local HTTP server whose answers each test scripts, with a
 * fake clock behind cache expiry, retry waits and deadlines. The server's handler records every
 * matching request under the Cloud mutex, may wait there until released, and then answers with
 * what the test has set. A test therefore sets the answer first, calls a lookup, and compares
 * request counts to tell a cached or remembered answer from a new fetch. TearDown has to release a
 * held handler before it stops the server.
 */
#include "services/daemon/internal/ratingsclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/testutil/drive_clock.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/scripted_http.h"
#include "pkg/testutil/testutil.h"

namespace qm::ratingsclient {
namespace {

using namespace std::chrono_literals;
using draftalgo::kRatingsOk;
using draftalgo::kRatingsPending;
using draftalgo::kRatingsStale;
using draftalgo::kRatingsUnavailable;

// The cards take different decoding paths. Card 2 has a rating source but no adjusted value, so
// its 0.58 counts only as a raw rating. Card 3 has both, 0.55 raw and 0.57 adjusted, and its
// colour is a bare letter instead of a JSON list. Cards 3 and 4 tie at a raw 0.55, card 4 carries
// an unknown field, and card 5 has an explicit null count.
constexpr const char* kBody = R"({"set_code":"ABC","draft_format":"PremierDraft","card_ratings":[
  {"arena_id":1,"name":"Alpha","gihwr":0.61,"color":"[\"G\",\"g\"]","rarity":"rare",
   "alsa":2.5,"ata":3.5,"gih_count":900,"mana_cost":"{1}{G}","cmc":2,
   "produces_colors":[" w","U","u","C","WU"],"fallback_grade":"B","fallback_tier":"T1"},
  {"arena_id":2,"name":"Beta","rating_source":"early","gihwr":0.58},
  {"arena_id":3,"name":"Gamma","rating_source":"early","gihwr":0.55,"gihwr_adjusted":0.57,
   "color":"G","is_land":true,"tombstoned":true},
  {"arena_id":4,"name":"Delta","gihwr":0.55,"extra":{"x":1}},
  {"arena_id":5,"name":"Epsilon","gihwr":0.52,"gih_count":null}
]})";

// What the fake cloud answers, and what it saw.
struct Cloud {
  // Shared by the server's handler and the test; it also guards the fixture's stopping_, which the
  // handler's wait reads.
  std::mutex mu;
  int status = 200;
  std::string body = kBody;
  std::vector<std::pair<std::string, std::string>> headers;
  bool hold = false;  // answer only once released (or never)
  std::vector<std::string> paths;
  std::vector<std::string> auth;
  std::vector<base::SteadyTime> at;  // fake time of each request
};

class RatingsClientTest : public testing::Test {
 protected:
  void SetUp() override {
    fake_.server().Get(R"(/draft-ratings/.*)",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         // A unique_lock, because the wait below must let go of the mutex while a
                         // request is held; otherwise Hold(false) and TearDown could not get in to
                         // release it.
                         std::unique_lock lock(cloud_.mu);
                         cloud_.paths.push_back(req.path);
                         cloud_.auth.push_back(req.get_header_value("Authorization"));
                         cloud_.at.push_back(clock_.SteadyNow());
                         // The request is recorded before this wait, so a test can see that it
                         // arrived while it is still unanswered. Status, headers and body are read
                         // afterwards and are those set at the time of release.
                         released_cv_.wait(lock, [&] { return !cloud_.hold || stopping_; });
                         res.status = cloud_.status;
                         for (const auto& [k, v] : cloud_.headers) res.set_header(k, v);
                         res.set_content(cloud_.body, "application/json");
                       });
    fake_.Start();
  }
  void TearDown() override {
    {
      // Set under the mutex so that a handler which has just checked its condition, but not yet
      // gone to sleep, cannot miss the notification. A test may end with the cloud still held, and
      // nothing else would wake that handler.
      std::lock_guard lock(cloud_.mu);
      stopping_ = true;
    }
    released_cv_.notify_all();
    fake_.Stop();
  }

  // Without a body the good one comes back, so Set(200) alone undoes an earlier bad answer. The
  // response headers are left as they are.
  void Set(int status, std::string body = kBody) {
    std::lock_guard lock(cloud_.mu);
    cloud_.status = status;
    cloud_.body = std::move(body);
  }
  void Hold(bool hold) {
    {
      std::lock_guard lock(cloud_.mu);
      cloud_.hold = hold;
    }
    released_cv_.notify_all();
  }

  Client MakeClient(size_t max_body = kMaxBodyBytes) {
    // The client gets the fixture's clock, so the tests decide when entries expire and when a
    // remembered failure lapses.
    return Client(fake_.URL("/"), key_,
                  {.clock = &clock_, .http = http_, .max_body_bytes = max_body});
  }

  std::string Status(Client& c, const std::string& set = "ABC",
                     const std::string& format = "PremierDraft") {
    return c.RatingsStatus(base::Context::Background(), set, format);
  }

  base::FakeClock clock_;
  std::shared_ptr<platform::ApiKey> key_ = std::make_shared<platform::ApiKey>("key-1");
  // The program's client, seen through the scripted one to know what is in flight.
  std::shared_ptr<testutil::ScriptedHttpClient> http_ =
      std::make_shared<testutil::ScriptedHttpClient>(testutil::Forward(platform::NewHttpClient()));
  // Declared before cloud_ and released_cv_, hence destroyed after them although its handler uses
  // both; this is why TearDown stops it explicitly.
  testutil::FakeHttpServer fake_;
  Cloud cloud_;
  std::condition_variable released_cv_;
  bool stopping_ = false;
};

TEST(EndpointURLTest, EscapesSegmentsAndRefusesUnsafeOnes) {
  // Both trailing slashes of the base go, leaving one before the path, while the slash inside the
  // set code is escaped and so cannot start a new segment.
  EXPECT_EQ(*EndpointURL("http://h//", "a/b", "Premier Draft"),
            "http://h/draft-ratings/a%2Fb/Premier%20Draft");
  EXPECT_EQ(*EndpointURL("http://h", "ABC", "x;y?z"), "http://h/draft-ratings/ABC/x%3By%3Fz");
  EXPECT_EQ(EndpointURL("", "ABC", "x").error().message(), "ratingsclient: BFFURL not configured");
  for (const char* bad : {"", ".", ".."}) {
    EXPECT_FALSE(EndpointURL("http://h", bad, "PremierDraft")) << bad;
    EXPECT_FALSE(EndpointURL("http://h", "ABC", bad)) << bad;
  }
}

TEST(ColorsTest, NormalisesLetters) {
  // " w" becomes W and "U" stays; "u" is then a duplicate, "C" is none of the five letters, and
  // "WU" is not split into two.
  EXPECT_EQ(NormalizeProducesColors({" w", "U", "u", "C", "WU"}),
            (std::vector<std::string>{"W", "U"}));
  EXPECT_EQ(ParseColorsJSON(R"(["G","g"])"), std::vector<std::string>{"G"});
  // A bare letter is not a JSON list, so it gives no colours rather than G.
  EXPECT_TRUE(ParseColorsJSON("G").empty());
  EXPECT_TRUE(ParseColorsJSON("null").empty());
  // One element that is not text voids the whole list; the valid G is not kept.
  EXPECT_TRUE(ParseColorsJSON(R"(["G",1])").empty());
}

TEST_F(RatingsClientTest, NothingFetchedAnswersNothingWithoutARequest) {
  Client c = MakeClient();
  // GIHWR is given no set code; it takes the set from an earlier entry, and without one there is
  // nothing to ask for.
  EXPECT_EQ(c.GIHWR("1", "PremierDraft"), std::nullopt);
  EXPECT_EQ(c.CardName("1"), "");
  EXPECT_EQ(c.CardMetaByID("1"), std::nullopt);
  EXPECT_TRUE(c.SetGIHWRs("ABC", "PremierDraft").empty());
  // Refused before any request is made, which the count of 0 below confirms.
  for (auto [set, format] : std::vector<std::pair<std::string, std::string>>{
           {"", "PremierDraft"}, {"ABC", ""}, {".", "PremierDraft"}, {"ABC", ".."}, {"..", "."}}) {
    EXPECT_EQ(Status(c, set, format), kRatingsUnavailable) << set << "|" << format;
  }
  EXPECT_EQ(fake_.RequestCount(), 0);
}

TEST_F(RatingsClientTest, DecodesRatingsAndServesTheLookups) {
  Client c = MakeClient();
  ASSERT_EQ(Status(c), kRatingsOk);
  EXPECT_EQ(cloud_.paths, std::vector<std::string>{"/draft-ratings/ABC/PremierDraft"});
  EXPECT_EQ(cloud_.auth, std::vector<std::string>{"Bearer key-1"});

  EXPECT_EQ(c.GIHWR("1", "PremierDraft"), 0.61);
  EXPECT_EQ(c.GIHWR("2", "PremierDraft"), std::nullopt);  // a source but no adjusted value
  EXPECT_EQ(c.GIHWR("3", "PremierDraft"), 0.57);
  // No entry exists for this format, so card 3 is found in the PremierDraft entry just fetched.
  EXPECT_EQ(c.GIHWR("3", "OtherFormat"), 0.57);  // falls back to the most recent entry
  EXPECT_EQ(c.GIHWR("99", "PremierDraft"), std::nullopt);
  EXPECT_EQ(c.CardName("4"), "Delta");

  auto alpha = c.CardMetaByID("1");
  ASSERT_TRUE(alpha);
  // The colour text lists "G" and "g", which normalise to one letter.
  EXPECT_EQ(alpha->colors, std::vector<std::string>{"G"});
  EXPECT_EQ(alpha->produces_colors, (std::vector<std::string>{"W", "U"}));
  EXPECT_EQ(alpha->rarity, "rare");
  EXPECT_EQ(alpha->alsa, 2.5);
  EXPECT_EQ(alpha->ata, 3.5);
  EXPECT_EQ(alpha->gih_count, 900);
  EXPECT_EQ(alpha->cmc, 2);
  // Alpha has a mana cost to count pips from; Gamma below has none, so its pips stay absent
  // instead of being zero.
  EXPECT_TRUE(alpha->pips.has_value());
  EXPECT_EQ(alpha->fallback_grade, "B");
  EXPECT_EQ(alpha->fallback_archetype_tier, "T1");
  auto gamma = c.CardMetaByID("3");
  ASSERT_TRUE(gamma);
  EXPECT_TRUE(gamma->colors.empty());
  EXPECT_TRUE(gamma->is_land);
  EXPECT_TRUE(gamma->tombstoned);
  EXPECT_FALSE(gamma->pips.has_value());

  std::vector<std::pair<double, std::optional<int64_t>>> samples;
  // These are raw ratings: card 3 appears with 0.55, not its adjusted 0.57, and card 2 appears
  // with 0.58 although GIHWR answers nothing for it. The lower-case key finds the same entry.
  for (const auto& s : c.SetGIHWRs("abc", "premierdraft"))
    samples.emplace_back(*s.gihwr, s.gih_count);
  EXPECT_EQ(samples, (std::vector<std::pair<double, std::optional<int64_t>>>{{0.52, std::nullopt},
                                                                             {0.55, std::nullopt},
                                                                             {0.55, std::nullopt},
                                                                             {0.58, std::nullopt},
                                                                             {0.61, 900}}));

  // Another set is needed to see the changed key, since ABC would be answered from the cache
  // without a request. With an empty key no "Bearer" prefix is sent either.
  key_->Set("");
  EXPECT_EQ(Status(c, "XYZ"), kRatingsOk);
  EXPECT_EQ(cloud_.auth.back(), "");
  EXPECT_EQ(fake_.RequestCount(), 2);
}

TEST_F(RatingsClientTest, KeysIgnoreCaseAndExpireAfterExactly24Hours) {
  Client c = MakeClient();
  ASSERT_EQ(Status(c, "ABC", "PremierDraft"), kRatingsOk);
  ASSERT_EQ(Status(c, "abc", "premierdraft"), kRatingsOk);
  EXPECT_EQ(fake_.RequestCount(), 1);

  // The limit is inclusive: at exactly 24 hours the entry still answers, and one nanosecond later
  // it no longer does.
  clock_.Advance(24h);
  EXPECT_EQ(c.CardName("1"), "Alpha");
  EXPECT_EQ(Status(c), kRatingsOk);
  EXPECT_EQ(fake_.RequestCount(), 1);

  clock_.Advance(1ns);
  // These three lookups do not fetch, so an expired entry is the same to them as none; GIHWR below
  // is the one that renews it.
  EXPECT_EQ(c.CardName("1"), "");
  EXPECT_EQ(c.CardMetaByID("1"), std::nullopt);
  EXPECT_TRUE(c.SetGIHWRs("ABC", "PremierDraft").empty());
  // The expired entry still picks the key; the fetch uses its lower-case form.
  EXPECT_EQ(c.GIHWR("1", "PremierDraft"), 0.61);
  EXPECT_EQ(fake_.RequestCount(), 2);
  EXPECT_EQ(cloud_.paths.back(), "/draft-ratings/abc/premierdraft");
}

TEST_F(RatingsClientTest, NotFoundIsCachedAsPendingFor24Hours) {
  Set(404, R"({"error":"no ratings"})");
  Client c = MakeClient();
  EXPECT_EQ(Status(c), kRatingsPending);
  EXPECT_EQ(c.GIHWR("1", "PremierDraft"), std::nullopt);
  EXPECT_TRUE(c.SetGIHWRs("ABC", "PremierDraft").empty());
  // An empty answer lives as long as a real one. The count of 1 also shows that a 404 is not
  // retried.
  clock_.Advance(24h);
  EXPECT_EQ(Status(c), kRatingsPending);
  EXPECT_EQ(fake_.RequestCount(), 1);
  Set(200);
  clock_.Advance(1ms);
  EXPECT_EQ(Status(c), kRatingsOk);
  EXPECT_EQ(fake_.RequestCount(), 2);
}

TEST_F(RatingsClientTest, DegradedHeaderMarksTheEntryStale) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string want;
    // The one line expected in the log; empty means nothing may be logged.
    std::string log;
  } cases[] = {
      {{{"X-Cache-Degraded", "TRUE"}, {"X-Cache-Age-Hours", "30"}},
       kBody,
       std::string(kRatingsStale),
       "[ratingsclient] BFF degraded for set=ABC format=PremierDraft age=30h \u2014 serving "
       "anyway"},
      {{{"X-Cache-Degraded", "true"}},
       R"({"card_ratings":[]})",
       std::string(kRatingsStale),
       "[ratingsclient] BFF degraded for set=ABC format=PremierDraft age=0h \u2014 serving anyway"},
      {{{"X-Cache-Degraded", "1"}}, kBody, std::string(kRatingsOk), ""},
  };
  // Each case makes its own client, because a shared one would answer the later cases from the
  // first case's entry. The header's value is compared without regard to case, "1" does not count
  // as true, and a missing age is taken as 0.
  for (const Case& tc : cases) {
    {
      std::lock_guard lock(cloud_.mu);
      cloud_.headers = tc.headers;
      cloud_.body = tc.body;
    }
    base::LogCapture logs;
    Client c = MakeClient();
    EXPECT_EQ(Status(c), tc.want) << tc.want;
    if (tc.log.empty()) {
      EXPECT_TRUE(logs.Messages().empty());
    } else {
      EXPECT_EQ(logs.Messages(), std::vector<std::string>{tc.log});
    }
  }
}

TEST_F(RatingsClientTest, BadAnswersAreUnavailableNotRetriedAndNotCached) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"malformed", 200, R"({"card_ratings":[)"},
      {"trailing data", 200, R"({"card_ratings":[]} x)"},
      {"list is an object", 200, R"({"card_ratings":{}})"},
      {"id is text", 200, R"({"card_ratings":[{"arena_id":"1"}]})"},
      {"rating is text", 200, R"({"card_ratings":[{"arena_id":1,"gihwr":"0.6"}]})"},
      {"not an object", 200, R"([1,2])"},
      {"huge", 200, std::string(2048, ' ') + kBody},
      {"unauthorised", 401, R"({"error":"bad key"})"},
      {"bad request", 400, "<html>no</html>"},
  };
  // The clock and the server are shared by the cases, so requests are counted relative to the
  // start of each.
  for (const Case& tc : cases) {
    Set(tc.status, tc.body);
    // Only the "huge" body, 2048 blanks and then the normal text, exceeds this limit; the good
    // body used at the end of each case fits.
    Client c = MakeClient(/*max_body=*/2048);
    const int before = fake_.RequestCount();
    EXPECT_EQ(Status(c), kRatingsUnavailable) << tc.name;
    EXPECT_EQ(fake_.RequestCount(), before + 1) << tc.name;
    // Remembered briefly, then asked again: nothing was cached.
    EXPECT_EQ(Status(c), kRatingsUnavailable) << tc.name;
    EXPECT_EQ(fake_.RequestCount(), before + 1) << tc.name;
    EXPECT_EQ(c.CardName("1"), "") << tc.name;
    // The full 30 seconds are enough: the failure lapses at its limit, whereas a cached entry is
    // still valid at its own.
    clock_.Advance(kFailureMemory);
    Set(200);
    EXPECT_EQ(Status(c), kRatingsOk) << tc.name;
    EXPECT_EQ(fake_.RequestCount(), before + 2) << tc.name;
  }
}

TEST_F(RatingsClientTest, ServerErrorsAreRetriedWithTheirWaits) {
  Set(503, "busy");
  Client c = MakeClient();
  // Time moves only between requests, so the gaps are the waits alone.
  EXPECT_EQ(testutil::DriveClock(
                clock_, [&] { return Status(c); }, 5ms, [&] { return http_->InFlight() == 0; }),
            kRatingsUnavailable);
  // The first request and three retries, after waits of 250ms, 1s and 4s. The 16s in the list
  // below is no wait seen here, only the upper bound for the third gap.
  ASSERT_EQ(cloud_.at.size(), 4u);
  // Each gap is its wait, and (however slow the machine) below the next one.
  const base::Duration waits[] = {250ms, 1s, 4s, 16s};
  for (int i = 0; i < 3; ++i) {
    base::Duration gap = cloud_.at[i + 1] - cloud_.at[i];
    EXPECT_GE(gap, waits[i]) << i;
    EXPECT_LT(gap, waits[i + 1]) << i;
  }
  // The failure answers at once until its memory lapses, exactly.
  clock_.Advance(kFailureMemory - 1ms);
  EXPECT_EQ(Status(c), kRatingsUnavailable);
  EXPECT_EQ(c.GIHWR("1", "PremierDraft"), std::nullopt);
  EXPECT_EQ(fake_.RequestCount(), 4);
  Set(200);
  clock_.Advance(1ms);
  EXPECT_EQ(Status(c), kRatingsOk);
  EXPECT_EQ(fake_.RequestCount(), 5);
}

TEST_F(RatingsClientTest, SilentCloudAnswersWithinTheCallersDeadline) {
  Hold(true);
  Client c = MakeClient();
  // Time moves only once the request has reached the cloud, so a slow start
  // cannot use up the deadline before there is anything to wait for, and
  // stops at the deadline: the request's own timer stays armed until the
  // cancelled request has unwound, which a loaded machine can take a while.
  const base::SteadyTime t0 = clock_.SteadyNow();
  auto status = testutil::DriveClock(
      clock_,
      [&] {
        // The deadline runs on the fake clock, so it passes only as DriveClock moves time on.
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s, clock_);
        return c.RatingsStatus(ctx, "ABC", "PremierDraft");
      },
      5ms,
      [&] {
        std::lock_guard lock(cloud_.mu);
        return !cloud_.at.empty() && clock_.SteadyNow() - t0 < 2s;
      });
  EXPECT_EQ(status, kRatingsUnavailable);
  // Running out of the caller's time ends the fetch without a retry.
  ASSERT_EQ(cloud_.at.size(), 1u);
  EXPECT_LT(clock_.SteadyNow() - cloud_.at.front(), 2s + 100ms);
  // The lookups of the same pack now answer at once instead of waiting again.
  auto start = clock_.SteadyNow();
  for (int i = 0; i < 31; ++i) EXPECT_EQ(c.GIHWR(std::to_string(i), "PremierDraft"), std::nullopt);
  // A failure caused by the caller's own deadline is remembered like any other. The cloud is still
  // held, so a second request would get no answer here.
  EXPECT_EQ(Status(c), kRatingsUnavailable);
  EXPECT_EQ(clock_.SteadyNow(), start);
  EXPECT_EQ(fake_.RequestCount(), 1);
  EXPECT_EQ(c.CardName("1"), "");
}

TEST_F(RatingsClientTest, ConcurrentCallersShareOneRequest) {
  Hold(true);
  Client c = MakeClient();
  constexpr int kCallers = 16;
  std::atomic<int> entered{0};
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < kCallers; ++i) {
    // The async policy gives every caller its own thread; a deferred call would not start until
    // its get().
    calls.push_back(std::async(std::launch::async, [&, i] {
      entered.fetch_add(1);
      // Half the callers use the lower-case spelling, which must join the same fetch because both
      // map to one key.
      return i % 2 ? Status(c, "ABC", "PremierDraft") : Status(c, "abc", "premierdraft");
    }));
  }
  // Counts callers that have started, not ones already waiting on the fetch. One that comes late
  // finds the cached entry, so the final count is 1 either way.
  ASSERT_TRUE(
      testutil::WaitFor([&] { return entered.load() == kCallers && fake_.RequestCount() == 1; }));
  // Give a second request the chance to show before the first is answered.
  EXPECT_FALSE(testutil::WaitFor([&] { return fake_.RequestCount() > 1; }, 100ms));
  Hold(false);
  for (auto& f : calls) EXPECT_EQ(f.get(), kRatingsOk);
  EXPECT_EQ(fake_.RequestCount(), 1);
}

}  // namespace
}  // namespace qm::ratingsclient
