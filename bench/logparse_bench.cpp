// Cost of deriving one real game's record (message model, extractors and
// plays, over lines already parsed) next to the cost of only parsing the
// game's lines. The game is the 2020 session's: its 131 game-rules-engine
// lines, 363 game-state messages; throughput is over those lines' bytes.
// faults counts the process's minor page faults per window parsed: memory
// fresh from the system.
//
//   build/bench/logparse_bench --benchmark_counters_tabular=true
//
// Freeing a large block raises glibc's mmap and trim thresholds for the rest
// of the process. To see a window's cost as a process does before that:
//   export GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>
#include <string_view>
#include <vector>

#include "bench/fixture_logs.h"
#include "pkg/base/json.h"
#include "pkg/logparse/plays.h"
#include "services/daemon/internal/logreader/entry.h"

namespace {

using qm::logparse::LogEntry;

using qm::bench::TotalBytes;

// The game's lines, as the session buffer hands them over.
const std::vector<std::string>& GameLines() { return qm::bench::GreGameLines(); }

std::vector<LogEntry> ParseAll(const std::vector<std::string>& lines) {
  std::vector<LogEntry> entries;
  entries.reserve(lines.size());
  for (const std::string& line : lines) {
    LogEntry e = qm::logparse::ParseLine(line);
    if (e.is_json) entries.push_back(std::move(e));
  }
  return entries;
}

long MinorFaults() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// A window's lines parsed into entries that live until the window is done,
// as the session buffer's flush holds them.
void BM_ParseGameLines(benchmark::State& state) {
  const std::vector<std::string>& lines = GameLines();
  if (lines.empty()) state.SkipWithError("fixture logs not found");
  const long faults = MinorFaults();
  for (auto _ : state) benchmark::DoNotOptimize(ParseAll(lines));
  state.SetBytesProcessed(state.iterations() * TotalBytes(lines));
  state.counters["faults"] = benchmark::Counter(static_cast<double>(MinorFaults() - faults),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ParseGameLines)->Unit(benchmark::kMillisecond);

// The bare JSON parse of the same lines' objects (default allocator, each
// tree dropped at once): the floor ParseLine is measured against.
void BM_ParseGameLinesBareJson(benchmark::State& state) {
  const std::vector<std::string>& lines = GameLines();
  if (lines.empty()) state.SkipWithError("fixture logs not found");
  const long faults = MinorFaults();
  for (auto _ : state) {
    for (const std::string& line : lines) {
      benchmark::DoNotOptimize(qm::base::json::Parse(qm::base::json::SplitLogLine(line).json));
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(lines));
  state.counters["faults"] = benchmark::Counter(static_cast<double>(MinorFaults() - faults),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ParseGameLinesBareJson)->Unit(benchmark::kMillisecond);

// The log reader's own entry over the same lines, with its arena pool.
void BM_ReaderEntries(benchmark::State& state) {
  const std::vector<std::string>& lines = GameLines();
  qm::logreader::LineArenaPool arenas;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      benchmark::DoNotOptimize(qm::logreader::EntryFromLine(line, arenas));
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(lines));
}
BENCHMARK(BM_ReaderEntries)->Unit(benchmark::kMillisecond);

void BM_DeriveGameRecord(benchmark::State& state) {
  const std::vector<std::string>& lines = GameLines();
  if (lines.empty()) state.SkipWithError("fixture logs not found");
  const std::vector<LogEntry> entries = ParseAll(lines);
  size_t plays = 0;
  for (auto _ : state) {
    auto seat = qm::logparse::GetPlayerSeatID(entries);
    qm::logparse::GamePlaysResult r = qm::logparse::ParseGamePlaysResult(entries, seat);
    plays = r.plays.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(lines));
  state.counters["plays"] = static_cast<double>(plays);
}
BENCHMARK(BM_DeriveGameRecord)->Unit(benchmark::kMillisecond);

// The message model alone, the part of the derivation that reads the trees.
void BM_ModelOnly(benchmark::State& state) {
  const std::vector<std::string>& lines = GameLines();
  if (lines.empty()) state.SkipWithError("fixture logs not found");
  const std::vector<LogEntry> entries = ParseAll(lines);
  for (auto _ : state) benchmark::DoNotOptimize(qm::logparse::ParseGREMessages(entries));
  state.SetBytesProcessed(state.iterations() * TotalBytes(lines));
}
BENCHMARK(BM_ModelOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
