// Cost of classifying entries and parsing their payloads, next to the cost
// of decoding the lines alone, over lines held in memory. Each benchmark
// replays one real game log from the shared fixtures; throughput is over the
// file's bytes.
//
//   build/bench/classify_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "bench/fixture_logs.h"
#include "bench/intake_road.h"
#include "pkg/base/log.h"
#include "services/daemon/internal/classify/classify.h"
#include "services/daemon/internal/logreader/entry.h"

namespace {

using qm::logreader::LogEntry;

using qm::bench::FixtureLog;
using qm::bench::kFixtureLogs;
using qm::bench::LoadFixtureLog;

void SetUp(benchmark::State& state, const FixtureLog& log) {
  state.SetLabel(kFixtureLogs[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(log.data.size()));
}

// Decoding each line into an entry, as the poller does: the baseline.
void BM_Parse(benchmark::State& state) {
  const FixtureLog& log = LoadFixtureLog(static_cast<int>(state.range(0)));
  if (log.data.empty()) return state.SkipWithError("fixture log not found");
  for (auto _ : state) {
    for (std::string_view line : log.lines) {
      LogEntry e = qm::logreader::EntryFromLine(line);
      benchmark::DoNotOptimize(e.is_json);
    }
  }
  SetUp(state, log);
}

// The same, then the whole per-entry road of the service core on each entry:
// the readers run on every entry, ClassifyEntry, and the class's payload
// parser (bench/intake_road.h). intake_bench runs it over a 50 MB log.
void BM_ParseClassifyPayload(benchmark::State& state) {
  const FixtureLog& log = LoadFixtureLog(static_cast<int>(state.range(0)));
  if (log.data.empty()) return state.SkipWithError("fixture log not found");
  qm::base::LogCapture quiet;  // the match parser's warning names real matches
  for (auto _ : state) {
    qm::bench::IntakeRoad road;
    for (std::string_view line : log.lines) road.Handle(qm::logreader::EntryFromLine(line));
  }
  SetUp(state, log);
}

// ClassifyEntry alone over entries decoded once beforehand.
void BM_ClassifyOnly(benchmark::State& state) {
  const FixtureLog& log = LoadFixtureLog(static_cast<int>(state.range(0)));
  if (log.data.empty()) return state.SkipWithError("fixture log not found");
  std::vector<LogEntry> entries;
  for (std::string_view line : log.lines) {
    LogEntry e = qm::logreader::EntryFromLine(line);
    if (e.is_json) entries.push_back(std::move(e));
  }
  for (auto _ : state) {
    for (const LogEntry& e : entries) benchmark::DoNotOptimize(qm::classify::ClassifyEntry(e));
  }
  SetUp(state, log);
  state.counters["entries"] = static_cast<double>(entries.size());
}

BENCHMARK(BM_Parse)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseClassifyPayload)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClassifyOnly)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
