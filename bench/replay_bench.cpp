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
#include "bench/replay_service.h"
#include "pkg/base/log.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/testutil.h"

namespace {

using namespace qm;

constexpr size_t kDayOfLog = size_t{100} << 20;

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
    std::unique_ptr<config::Config> cfg;
    std::unique_ptr<daemon::Service> service =
        bench::NewReplayService(dir, log->path, cloud.URL(), cfg);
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
