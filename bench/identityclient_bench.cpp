// Identity client: 100 concurrent lookups of one cold set against a local
// fake cloud (the "requests" counter must stay 1 per iteration), and the cost
// of warm lookups answered from the caches.
//
//   build/bench/identityclient_bench
#include <benchmark/benchmark.h>

#include <string>

#include "bench/cold_key.h"
#include "pkg/base/context.h"
#include "pkg/testutil/fake_http.h"
#include "services/daemon/internal/identityclient/client.h"

namespace {

using qm::identityclient::Client;

// Builds 300 cards with ids 1 to 300, so the id "150" that the benchmarks ask for is among them.
std::string SetBody() {
  std::string body = R"({"data":[)";
  for (int i = 1; i <= 300; ++i) {
    // The comma goes before each card but the first, since JSON allows none after the last.
    if (i > 1) body += ",";
    body += R"({"ArenaID":")" + std::to_string(i) + R"(","Name":"Card )" + std::to_string(i) +
            R"(","ManaCost":"{1}{G}","CMC":2,"Types":["Creature"],"Text":"Trample"})";
  }
  return body + "]}";
}

struct Cloud {
  qm::testutil::FakeHttpServer fake;
  Cloud() {
    // Registered before the broader /cards/ route below: httplib takes the first pattern that
    // matches, and a set path matches both. The body is built once and kept in the handler.
    fake.server().Get(R"(/cards/sets/.*)",
                      [body = SetBody()](const httplib::Request&, httplib::Response& res) {
                        res.set_content(body, "application/json");
                      });
    // Gives the same card whatever id is asked for; the oracle text benchmark asks for "7" to
    // agree with it.
    fake.server().Get(R"(/cards/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data":{"ArenaID":"7","Name":"Seven","Text":"Draw."}})",
                      "application/json");
    });
    fake.Start();
  }
};

void BM_ColdSet100Callers(benchmark::State& state) {
  Cloud cloud;
  ColdKeyCallers<Client>(state, cloud.fake, [](const Client& c) {
    benchmark::DoNotOptimize(c.CardIdentityByID(qm::base::Context::Background(), "M21", "150"));
  });
}
// Wall time is reported because the work is spread over callers and a server, which the main
// thread's CPU time would miss.
BENCHMARK(BM_ColdSet100Callers)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WarmCardIdentityByID(benchmark::State& state) {
  Cloud cloud;
  Client client(cloud.fake.URL(), std::make_shared<qm::platform::ApiKey>("key"));
  auto ctx = qm::base::Context::Background();
  // This first lookup fills the cache outside the timed loop. If it fails, SkipWithError keeps the
  // loop from running, so failed lookups are not reported as warm ones.
  if (!client.CardIdentityByID(ctx, "M21", "150")) state.SkipWithError("fetch failed");
  // Built ahead of the loop so that making the strings is not measured.
  const std::string set = "M21", id = "150";
  for (auto _ : state) benchmark::DoNotOptimize(client.CardIdentityByID(ctx, set, id));
}
BENCHMARK(BM_WarmCardIdentityByID);

void BM_WarmOracleTextByArenaID(benchmark::State& state) {
  Cloud cloud;
  Client client(cloud.fake.URL(), std::make_shared<qm::platform::ApiKey>("key"));
  auto ctx = qm::base::Context::Background();
  const std::string id = "7";
  // Both fills the cache and checks it: the fake's text is "Draw.", so an empty text means the
  // fetch failed.
  if (client.OracleTextByArenaID(ctx, id).first.empty()) state.SkipWithError("fetch failed");
  for (auto _ : state) benchmark::DoNotOptimize(client.OracleTextByArenaID(ctx, id));
}
BENCHMARK(BM_WarmOracleTextByArenaID);

}  // namespace

BENCHMARK_MAIN();
