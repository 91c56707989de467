// Events per second through Dispatcher::SendBatch: batches of 25 to a local
// server over one kept-alive connection, and the dispatcher's own work
// (encoding and joining) against a client that answers at once.
//
//   build/bench/dispatch_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "pkg/platform/http_client.h"
#include "pkg/testutil/fake_http.h"
#include "services/daemon/internal/dispatch/dispatcher.h"
#include "services/daemon/internal/dispatch/envelope.h"

namespace {

using qm::contract::DaemonEvent;
namespace dispatch = qm::dispatch;
namespace platform = qm::platform;
namespace base = qm::base;

constexpr int kBatch = 25;

std::vector<DaemonEvent> Batch() {
  std::vector<DaemonEvent> events;
  for (int i = 0; i < kBatch; ++i) {
    auto e = dispatch::BuildEvent(
        "draft.pick", "acct-123", "live-0b9e5a0e-7d4b-4f0e-9a51-2c1f3e4d5a6b",
        base::json::RawJSON{R"({"draft_id":"d-1","pack_number":1,"pick_number":)" +
                            std::to_string(i) +
                            R"(,"card_id":91234,"pack_cards":[91234,91235,91236,91237,91238]})"});
    events.push_back(*e);
  }
  return events;
}

void Run(benchmark::State& state, const std::shared_ptr<platform::HttpClient>& client,
         const std::string& base_url) {
  dispatch::Dispatcher d(base_url, "/ingest/events", std::make_shared<platform::ApiKey>("key"),
                         client);
  std::vector<DaemonEvent> events = Batch();
  for (auto _ : state) {
    // Fresh ids each round, as new events would have.
    for (auto& e : events) e.event_id.clear();
    auto sent = d.SendBatch(base::Context::Background(), events);
    if (!sent) {
      state.SkipWithError(sent.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_SendBatchLocalServer(benchmark::State& state) {
  qm::testutil::FakeHttpServer server;
  // cpp-httplib closes a connection after five requests by default.
  server.server().set_keep_alive_max_count(1u << 30);
  server.server().Post("/ingest/events",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 202; });
  server.Start();
  Run(state, platform::NewHttpClient(), server.URL(""));
}
BENCHMARK(BM_SendBatchLocalServer)->UseRealTime();

class AcceptAll final : public platform::HttpClient {
 public:
  base::Result<platform::HttpResponse> Do(const base::Context&,
                                          const platform::HttpRequest& req) override {
    benchmark::DoNotOptimize(req.body.data());
    platform::HttpResponse r;
    r.status = 200;
    return r;
  }
};

void BM_SendBatchNoNetwork(benchmark::State& state) {
  Run(state, std::make_shared<AcceptAll>(), "http://cloud.test");
}
BENCHMARK(BM_SendBatchNoNetwork);

}  // namespace

BENCHMARK_MAIN();
