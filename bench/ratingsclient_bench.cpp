// Ratings client: 100 concurrent lookups of one cold set and format against
// a local fake cloud (the "requests" counter must stay 1 per iteration), and
// the cost of warm lookups answered from the cache.
//
//   build/bench/ratingsclient_bench
#include <benchmark/benchmark.h>

#include <string>

#include "bench/cold_key.h"
#include "pkg/base/context.h"
#include "pkg/testutil/fake_http.h"
#include "services/daemon/internal/ratingsclient/client.h"

namespace {

using qm::ratingsclient::Client;

// Builds cards with arena ids 1 to 300, so the id "150" that BM_Warm looks up is among them. The
// color value is a JSON string that itself holds a JSON array, hence the escaped quotes inside the
// raw string.
std::string Body() {
  std::string body = R"({"set_code":"ABC","draft_format":"PremierDraft","card_ratings":[)";
  for (int i = 1; i <= 300; ++i) {
    if (i > 1) body += ",";
    body += R"({"arena_id":)" + std::to_string(i) + R"(,"name":"Card )" + std::to_string(i) +
            R"(","gihwr":0.55,"color":"[\"G\"]","mana_cost":"{1}{G}","cmc":2,"gih_count":800})";
  }
  return body + "]}";
}

struct Cloud {
  qm::testutil::FakeHttpServer fake;
  Cloud() {
    // The route is registered before Start, and the handler captures a body built once, so
    // requests don't pay for assembling the JSON.
    fake.server().Get(R"(/draft-ratings/.*)",
                      [body = Body()](const httplib::Request&, httplib::Response& res) {
                        res.set_content(body, "application/json");
                      });
    fake.Start();
  }
};

void BM_ColdKey100Callers(benchmark::State& state) {
  Cloud cloud;
  ColdKeyCallers<Client>(state, cloud.fake, [](const Client& c) {
    benchmark::DoNotOptimize(
        c.RatingsStatus(qm::base::Context::Background(), "ABC", "PremierDraft"));
  });
}
// Wall time, because the calling threads mostly wait on the fake cloud and the main thread's CPU
// time would miss that.
BENCHMARK(BM_ColdKey100Callers)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Warm(benchmark::State& state, int which) {
  Cloud cloud;
  Client client(cloud.fake.URL(), std::make_shared<qm::platform::ApiKey>("key"));
  auto ctx = qm::base::Context::Background();
  // This untimed lookup fills the cache for the set and format used below; without it the first
  // timed iteration could include the HTTP fetch.
  if (client.RatingsStatus(ctx, "ABC", "PremierDraft") != "ok") {
    state.SkipWithError("fetch failed");
    return;
  }
  const std::string id = "150", format = "PremierDraft";
  for (auto _ : state) {
    switch (which) {
      case 0:
        benchmark::DoNotOptimize(client.GIHWR(id, format));
        break;
      case 1:
        benchmark::DoNotOptimize(client.CardName(id));
        break;
      case 2:
        benchmark::DoNotOptimize(client.CardMetaByID(id));
        break;
      // Reached with which = 3: it repeats the warm-up's set and format, so it times a status
      // answered without a new fetch.
      default:
        benchmark::DoNotOptimize(client.RatingsStatus(ctx, "ABC", format));
        break;
    }
  }
}
BENCHMARK_CAPTURE(BM_Warm, GIHWR, 0);
BENCHMARK_CAPTURE(BM_Warm, CardName, 1);
BENCHMARK_CAPTURE(BM_Warm, CardMetaByID, 2);
BENCHMARK_CAPTURE(BM_Warm, RatingsStatus, 3);

}  // namespace

BENCHMARK_MAIN();
