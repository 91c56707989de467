// Whole replays through Service::Replay with the service's own entry
// routing: the real 2020 session repeated into a file of about a day's log
// (100 MiB), read from disk, every event delivered to a local fake cloud
// that accepts everything. Each iteration is a fresh service (a replay ends
// with the service's stop). Throughput is over the file's bytes.
//
//   build/bench/replay_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "bench/repeated_log.h"
#include "pkg/base/log.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/config/config.h"
#include "services/daemon/internal/credstore/credstore.h"
#include "services/daemon/internal/daemon/service.h"

namespace {

using namespace qm;

constexpr size_t kDayOfLog = size_t{100} << 20;

// The key is in the configuration; the store only answers.
class FixedStore final : public credstore::Store {
 public:
  base::Result<void> Delete(const base::Context&) override { return {}; }
  base::Result<std::string> Get(const base::Context&) override { return std::string("key-1"); }
  base::Result<void> Set(const base::Context&, const std::string&) override { return {}; }
};

void BM_ServiceReplay(benchmark::State& state) {
  const bench::RepeatedLog* log = bench::LoadRepeatedLog("session-2020-07-match.log", kDayOfLog);
  if (log == nullptr) return state.SkipWithError("fixture log not found");
  testutil::FakeHttpServer cloud;
  cloud.server().set_keep_alive_max_count(1);
  std::atomic<int64_t> received = 0;
  cloud.server().Post("/ingest/events", [&](const httplib::Request&, httplib::Response& res) {
    ++received;
    res.set_content("{}", "application/json");
  });
  cloud.Start();
  base::LogCapture quiet;
  for (auto _ : state) {
    state.PauseTiming();
    testutil::TempDir dir;
    config::Settings settings = config::Defaults();
    settings.cloud_api_url = cloud.URL();
    settings.api_key = "key-1";
    settings.account_id = "acct";
    settings.log_path = log->path;
    settings.state_file_path = (dir / "daemon-state.json").string();
    config::Config cfg(settings);
    daemon::Options options;
    options.credentials = std::make_shared<FixedStore>();
    options.crash = {[](const base::Error&) {}, [](platform::sentry::Event) {}};
    options.local_api_port = 0;
    options.temp_dir = (dir / "tmp").string();
    std::unique_ptr<daemon::Service> service = daemon::New(cfg, options);
    state.ResumeTiming();
    service->Replay(base::Context::Background(), false);
    if (service->Undelivered() != 0) state.SkipWithError("events left undelivered");
    state.PauseTiming();
    service.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log->content.size()));
  state.counters["file_MiB"] = static_cast<double>(log->content.size()) / (1 << 20);
  state.counters["requests"] =
      benchmark::Counter(static_cast<double>(received.load()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ServiceReplay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
