// Cost of the game road inside the whole intake: the 2020 session log
// repeated to about 50 MB, read by the log reader and each entry taken down
// the service core's per-entry road (bench/intake_road.h). BM_Intake stops
// there; BM_IntakeWithGame also appends every game-rules-engine entry's tree
// to the GRE session buffer, sends the games at each completed match and at
// the end, and derives each window's game record (GetPlayerSeatID,
// ParseGamePlaysResult) in the flush callback, as the game-end flush does.
//
// faults counts the process's minor page faults per pass (memory fresh from
// the system). Run each in a fresh process, as the service runs (glibc keeps
// freed memory once a large block was freed, which would favour the second
// run):
//   build/bench/game_road_bench --benchmark_filter='BM_Intake/'
//   build/bench/game_road_bench --benchmark_filter=BM_IntakeWithGame
// BM_GameRoadRatio alternates the two in one process and reports the median
// ratio, steadier on a shared machine.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/intake_road.h"
#include "bench/repeated_log.h"
#include "pkg/base/log.h"
#include "pkg/logparse/message.h"
#include "pkg/logparse/plays.h"
#include "services/daemon/internal/gre/manager.h"

namespace {

using qm::bench::RepeatedLog;
using qm::logreader::LogEntry;

constexpr size_t kRoadBytes = 50'000'000;

struct RoadCounts {
  size_t entries = 0;
  size_t gre_lines = 0;
  size_t windows = 0;
  size_t window_lines = 0;
  size_t plays = 0;
};

// The game-end flush's derivation over one window.
qm::base::Result<void> DeriveGame(const qm::gre::Window& window, RoadCounts& counts) {
  auto seat = qm::logparse::GetPlayerSeatID(window.entries);
  qm::logparse::GamePlaysResult game = qm::logparse::ParseGamePlaysResult(window.entries, seat);
  ++counts.windows;
  counts.window_lines += window.entries.size();
  counts.plays += game.plays.size();
  benchmark::DoNotOptimize(game);
  return {};
}

// One pass over the log; false with the reason in *why when reading fails.
bool Road(const RepeatedLog& log, bool with_game, RoadCounts& counts, std::string* why) {
  const auto ctx = qm::base::Context::Background();
  auto manager = qm::gre::NewManager(
      500, 15, [&](const qm::base::Context&, qm::gre::Window w) { return DeriveGame(w, counts); });
  qm::bench::IntakeRoad road;
  bool read = qm::bench::ReadEntries(
      log.path,
      [&](LogEntry& e) {
        ++counts.entries;
        std::string_view cls = road.Handle(e);
        if (!with_game) return;
        if (cls == qm::classify::kClassGREToClientEvent) {
          ++counts.gre_lines;
          benchmark::DoNotOptimize(manager->Append(ctx, "session", e.raw, std::move(e.json)));
        } else if (cls == "match.completed") {
          auto match = qm::logreader::ParseMatchCompletedEntry(e, "");
          if (match && !match->match_id.empty()) {
            benchmark::DoNotOptimize(manager->FlushAllGames(ctx, "session", match->match_id));
          }
        }
      },
      why);
  manager->FlushAll(ctx);
  return read;
}

long MinorFaults() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

void Report(benchmark::State& state, const RoadCounts& counts, size_t bytes, long faults) {
  const double passes = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(passes * static_cast<double>(bytes)));
  state.counters["faults"] = static_cast<double>(faults) / passes;
  state.counters["entries"] = static_cast<double>(counts.entries) / passes;
  state.counters["gre_lines"] = static_cast<double>(counts.gre_lines) / passes;
  state.counters["windows"] = static_cast<double>(counts.windows) / passes;
  state.counters["window_lines"] = static_cast<double>(counts.window_lines) / passes;
  state.counters["plays"] = static_cast<double>(counts.plays) / passes;
}

const RepeatedLog* Log(benchmark::State& state) {
  const RepeatedLog* log = qm::bench::LoadRepeatedLog("session-2020-07-match.log", kRoadBytes);
  if (log == nullptr) state.SkipWithError("fixture log not found");
  return log;
}

void RunRoad(benchmark::State& state, bool with_game) {
  const RepeatedLog* log = Log(state);
  if (log == nullptr) return;
  qm::base::LogCapture quiet;  // "[gre]" lines and the match parser's warning
  RoadCounts counts;
  std::string why;
  const long faults_before = MinorFaults();
  for (auto _ : state) {
    if (!Road(*log, with_game, counts, &why)) return state.SkipWithError(why.c_str());
  }
  Report(state, counts, log->content.size(), MinorFaults() - faults_before);
}

void BM_Intake(benchmark::State& state) { RunRoad(state, false); }
BENCHMARK(BM_Intake)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_IntakeWithGame(benchmark::State& state) { RunRoad(state, true); }
BENCHMARK(BM_IntakeWithGame)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// ratio_median: the road with the game part over the road without it.
void BM_GameRoadRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const RepeatedLog* log = Log(state);
  if (log == nullptr) return;
  qm::base::LogCapture quiet;
  RoadCounts without, with;
  std::string why;
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bool ok = Road(*log, false, without, &why);
    const auto t1 = Clock::now();
    ok = ok && Road(*log, true, with, &why);
    const auto t2 = Clock::now();
    if (!ok) return state.SkipWithError(why.c_str());
    ratios.push_back(std::chrono::duration<double>(t2 - t1) /
                     std::chrono::duration<double>(t1 - t0));
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_min"] = ratios.front();
}
BENCHMARK(BM_GameRoadRatio)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
