// Cost of the GRE session buffer's Append (scrub, store, file by game, match
// boundaries, the threshold windows) over the real 2020 session's 131
// game-rules-engine lines, next to only parsing the same lines as the log
// reader does. The poller hands Append the tree it already parsed, so the
// fair comparison is Append from the tree against the bare parse. The whole
// intake with and without the game road is game_road_bench.
//
//   build/bench/gre_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <boost/json/monotonic_resource.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/fixture_logs.h"
#include "pkg/base/json.h"
#include "services/daemon/internal/gre/manager.h"

namespace {

namespace json = qm::base::json;

using qm::bench::TotalBytes;

// The game's lines, as the session buffer hands them over.
const std::vector<std::string>& GameLines() { return qm::bench::GreGameLines(); }

// Each line parsed from its first "{" into a fresh arena, as the reader does.
void BM_BareParse(benchmark::State& state) {
  const auto& lines = GameLines();
  if (lines.empty()) state.SkipWithError("fixture logs not found");
  for (auto _ : state) {
    for (const std::string& line : lines) {
      boost::json::monotonic_resource arena;
      auto v = json::Parse(std::string_view(line).substr(line.find('{')), &arena);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(lines));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

std::unique_ptr<qm::gre::Manager> NewSink() {
  return qm::gre::NewManager(500, 15, [](const qm::base::Context&, qm::gre::Window window) {
    benchmark::DoNotOptimize(window.entries.data());
    return qm::base::Result<void>();
  });
}

// Append from trees parsed beforehand (not timed: each in an arena of its
// own, as the reader gives them), then the match end.
void BM_AppendFromTree(benchmark::State& state) {
  const auto& lines = GameLines();
  if (lines.empty()) state.SkipWithError("fixture logs not found");
  const auto ctx = qm::base::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<json::value> trees;
    trees.reserve(lines.size());
    for (const std::string& line : lines) {
      std::string_view text = std::string_view(line).substr(line.find('{'));
      trees.push_back(*json::Parse(
          text,
          boost::json::make_shared_resource<boost::json::monotonic_resource>(4 * text.size())));
    }
    state.ResumeTiming();
    auto m = NewSink();
    for (size_t i = 0; i < lines.size(); ++i) {
      benchmark::DoNotOptimize(m->Append(ctx, "s", lines[i], std::move(trees[i])));
    }
    benchmark::DoNotOptimize(m->FlushAllGames(ctx, "s", "m"));
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(lines));
}
BENCHMARK(BM_AppendFromTree)->Unit(benchmark::kMillisecond);

// Append parsing each line itself.
void BM_AppendFromLine(benchmark::State& state) {
  const auto& lines = GameLines();
  if (lines.empty()) state.SkipWithError("fixture logs not found");
  const auto ctx = qm::base::Context::Background();
  for (auto _ : state) {
    auto m = NewSink();
    for (const std::string& line : lines) benchmark::DoNotOptimize(m->Append(ctx, "s", line));
    benchmark::DoNotOptimize(m->FlushAllGames(ctx, "s", "m"));
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(lines));
}
BENCHMARK(BM_AppendFromLine)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
