// Cost of the whole per-entry road next to the read alone: a real game log
// repeated into a 50 MB file, read with a Reader (the read alone), and read
// again with every entry taken down the road the service core routes it
// (bench/intake_road.h: deck-delete tracker, the readers run on every JSON
// entry, ClassifyEntry, then the class's payload parser). Throughput is over
// the file's bytes.
//
//   build/bench/intake_bench                                  # all three logs
//   build/bench/intake_bench --benchmark_filter='RoadVsRead/1' # the premier draft
//
// BM_RoadVsRead alternates the two inside one run and reports the median of
// road time over read time (ratio_median, and cpu_ratio_median of the
// thread's CPU time), steadier than separate runs on a shared machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "bench/fixture_logs.h"
#include "bench/intake_road.h"
#include "bench/repeated_log.h"
#include "pkg/base/log.h"

namespace {

using qm::bench::IntakeRoad;
using qm::bench::kFixtureLogs;
using qm::bench::ReadEntries;
using qm::bench::RepeatedLog;
using qm::logreader::LogEntry;

constexpr size_t kLogBytes = 50'000'000;

const RepeatedLog* Log(benchmark::State& state) {
  const RepeatedLog* log = qm::bench::LoadRepeatedLog(kFixtureLogs[state.range(0)], kLogBytes);
  if (log == nullptr) state.SkipWithError("fixture log not found");
  state.SetLabel(kFixtureLogs[state.range(0)]);
  return log;
}

bool ReadAlone(const RepeatedLog& log, std::string* why) {
  return ReadEntries(
      log.path, [](const LogEntry& e) { benchmark::DoNotOptimize(e.is_json); }, why);
}

bool ReadAndRoad(const RepeatedLog& log, std::string* why) {
  IntakeRoad road;
  return ReadEntries(
      log.path, [&road](const LogEntry& e) { road.Handle(e); }, why);
}

void Throughput(benchmark::State& state, const RepeatedLog& log, int reads_per_iteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * reads_per_iteration *
                          static_cast<int64_t>(log.content.size()));
}

void BM_Read(benchmark::State& state) {
  const RepeatedLog* log = Log(state);
  if (log == nullptr) return;
  std::string why;
  for (auto _ : state) {
    if (!ReadAlone(*log, &why)) return state.SkipWithError(why.c_str());
  }
  Throughput(state, *log, 1);
}

void BM_ReadAndRoad(benchmark::State& state) {
  const RepeatedLog* log = Log(state);
  if (log == nullptr) return;
  qm::base::LogCapture quiet;
  std::string why;
  for (auto _ : state) {
    if (!ReadAndRoad(*log, &why)) return state.SkipWithError(why.c_str());
  }
  Throughput(state, *log, 1);
}

// This thread's CPU time: unlike the wall clock, it stops while other
// processes on a busy machine hold the core.
double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ratio_median: read-and-road time over read-alone time, the two
// alternating; cpu_ratio_median: the same of this thread's CPU time.
void BM_RoadVsRead(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const RepeatedLog* log = Log(state);
  if (log == nullptr) return;
  qm::base::LogCapture quiet;
  std::string why;
  std::vector<double> ratios;
  std::vector<double> cpu_ratios;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double c0 = ThreadSeconds();
    if (!ReadAlone(*log, &why)) return state.SkipWithError(why.c_str());
    const auto t1 = Clock::now();
    const double c1 = ThreadSeconds();
    if (!ReadAndRoad(*log, &why)) return state.SkipWithError(why.c_str());
    const auto t2 = Clock::now();
    const double c2 = ThreadSeconds();
    ratios.push_back(std::chrono::duration<double>(t2 - t1) /
                     std::chrono::duration<double>(t1 - t0));
    cpu_ratios.push_back((c2 - c1) / (c1 - c0));
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(cpu_ratios.begin(), cpu_ratios.end());
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_min"] = ratios.front();
  state.counters["cpu_ratio_median"] = cpu_ratios[cpu_ratios.size() / 2];
  Throughput(state, *log, 2);
}

BENCHMARK(BM_Read)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadAndRoad)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RoadVsRead)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
