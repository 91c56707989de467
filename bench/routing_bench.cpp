// Cost of the service core's entry routing (EntryRouter::HandleEntry) over
// the real 2020 session's entries, decoded once beforehand, next to the
// classifier and payload parsers alone over the same entries
// (bench/intake_road.h). The batch queue only counts; the GRE session
// buffer, the stores and the mulligan window are the real ones; card
// lookups answer "not found" at once. Throughput is over the file's bytes.
//
//   build/bench/routing_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/fixture_logs.h"
#include "bench/intake_road.h"
#include "pkg/base/log.h"
#include "services/daemon/internal/daemon/entry_routing.h"

namespace {

using qm::logreader::LogEntry;
namespace daemon = qm::daemon;

class MissingCards final : public qm::draftalgo::IdentityLookup {
 public:
  std::pair<qm::draftalgo::CardIdentity, qm::draftalgo::ArenaLookupResult> CardIdentityByArenaID(
      const qm::base::Context&, const std::string&) override {
    return {{}, qm::draftalgo::ArenaLookupMiss};
  }
  std::pair<std::string, qm::draftalgo::ArenaLookupResult> OracleTextByArenaID(
      const qm::base::Context&, const std::string&) override {
    return {"", qm::draftalgo::ArenaLookupMiss};
  }
};

// Everything one replay of the log routes into.
struct Road {
  qm::draftstate::Store drafts;
  qm::handstate::Tracker hand;
  qm::handstate::RetainedStore retained;
  qm::mulligan::ZoneState zones;
  qm::mulligan::DeckParamsStore deck_params;
  MissingCards identity;
  daemon::Health health;
  std::mutex entry_mu;
  std::string mastery_key;
  int64_t queued = 0;
  int64_t windows = 0;
  std::unique_ptr<qm::gre::Manager> gre = qm::gre::NewManager(
      2000, 15, [this](const qm::base::Context&, qm::gre::Window) -> qm::base::Result<void> {
        ++windows;
        return {};
      });
  std::unique_ptr<daemon::EntryRouter> router;

  Road() {
    daemon::RouterDeps deps;
    deps.account_id = [] { return std::string("acct"); };
    deps.session_id = "live-bench";
    deps.add = [this](qm::contract::DaemonEvent) { ++queued; };
    deps.flush_now = [] {};
    deps.send_or_buffer = [](const qm::base::Context&, qm::contract::DaemonEvent) {
      return qm::base::Result<bool>(true);
    };
    deps.gre = gre.get();
    deps.drafts = &drafts;
    deps.hand = &hand;
    deps.retained = &retained;
    deps.zones = &zones;
    deps.deck_params = &deck_params;
    deps.identity = &identity;
    deps.health = &health;
    deps.entry_mu = &entry_mu;
    deps.last_emitted_mastery_key = &mastery_key;
    deps.persist_mastery = [](const qm::contract::MasteryUpdatedPayload&) {};
    deps.set_last_synced_at = [](daemon::ZonedTime) {};
    deps.set_last_known_scan_count = [](int64_t) {};
    deps.calibrate_collection_scan = [](const qm::base::Context&, const daemon::ProcessLookup&,
                                        int64_t) {};
    deps.dispatch_auth_failed = [](const qm::base::Context&, const std::string&) {};
    // Tasks run where they are started: the resolutions are part of the cost.
    deps.start_task = [](std::string, std::string, std::function<void()> body) { body(); };
    deps.live_collection_add = [] {};
    deps.live_collection_done = [] {};
    router = std::make_unique<daemon::EntryRouter>(std::move(deps));
  }
};

// The session's entries; with range(0) = 1 without its game-rules-engine
// lines, whose scrubbing and buffering for the game-end record dominate.
const std::vector<LogEntry>& SessionEntries(const benchmark::State& state) {
  static const auto load = [](bool with_gre) {
    std::vector<LogEntry> out;
    for (std::string_view line : qm::bench::LoadFixtureLog(0).lines) {
      if (!with_gre && line.find("greToClientEvent") != std::string_view::npos) continue;
      out.push_back(qm::logreader::EntryFromLine(line));
    }
    return out;
  };
  static const std::vector<LogEntry> all = load(true);
  static const std::vector<LogEntry> without_gre = load(false);
  return state.range(0) == 0 ? all : without_gre;
}

void SetBytes(benchmark::State& state, const std::vector<LogEntry>& entries) {
  int64_t bytes = 0;
  for (const LogEntry& e : entries) bytes += static_cast<int64_t>(e.raw.size()) + 1;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  state.SetLabel(state.range(0) == 0 ? "all entries" : "without GRE lines");
}

// The classifier and the payload parsers alone: the baseline.
void BM_ClassifyAndParse(benchmark::State& state) {
  const auto& entries = SessionEntries(state);
  if (entries.empty()) return state.SkipWithError("fixture log not found");
  qm::base::LogCapture quiet;
  for (auto _ : state) {
    qm::bench::IntakeRoad road;
    for (const LogEntry& e : entries) benchmark::DoNotOptimize(road.Handle(e));
  }
  SetBytes(state, entries);
}

// The whole routing of every entry.
void BM_HandleEntry(benchmark::State& state) {
  const auto& entries = SessionEntries(state);
  if (entries.empty()) return state.SkipWithError("fixture log not found");
  qm::base::LogCapture quiet;
  const qm::base::Context ctx = qm::base::Context::Background();
  int64_t queued = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto road = std::make_unique<Road>();
    // Routing takes a GRE line's tree: each pass gets entries of its own.
    std::vector<LogEntry> pass = entries;
    state.ResumeTiming();
    for (LogEntry& e : pass) benchmark::DoNotOptimize(road->router->HandleEntry(ctx, e));
    queued = road->queued + road->windows;
    state.PauseTiming();
    road.reset();
    pass.clear();
    state.ResumeTiming();
  }
  SetBytes(state, entries);
  state.counters["events"] = static_cast<double>(queued);
}

BENCHMARK(BM_ClassifyAndParse)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandleEntry)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
