// Cost of classifying entries and parsing their payloads, next to the cost
// of decoding the lines alone. Each benchmark replays one real game log from
// the shared fixtures; throughput is over the file's bytes.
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
#include "pkg/base/log.h"
#include "services/daemon/internal/classify/classify.h"
#include "services/daemon/internal/logreader/deck_parsers.h"
#include "services/daemon/internal/logreader/draft_parsers.h"
#include "services/daemon/internal/logreader/entry.h"
#include "services/daemon/internal/logreader/inventory_parsers.h"
#include "services/daemon/internal/logreader/match_parsers.h"
#include "services/daemon/internal/logreader/quest_parsers.h"

namespace {

using qm::logreader::LogEntry;

using qm::bench::FixtureLog;
using qm::bench::kFixtureLogs;
using qm::bench::LoadFixtureLog;

// The parser the service core runs for each class (the mastery graph id as
// the core would track it).
void ParsePayload(std::string_view cls, const LogEntry& e, std::string& graph_id) {
  using namespace qm::logreader;
  if (std::string id = ExtractBattlePassGraphID(e); !id.empty()) graph_id = std::move(id);
  if (cls.empty() || cls == "greToClientEvent") return;
  if (cls == "draft.pack") {
    if (e.Json()["draftId"].Exists()) {
      benchmark::DoNotOptimize(ParsePremierDraftNotify(e));
    } else {
      benchmark::DoNotOptimize(ParseBotDraftStatusPack(e));
    }
  } else if (cls == "draft.pick") {
    if (e.Json()["request"].Str().find("\"DraftId\"") != std::string_view::npos) {
      benchmark::DoNotOptimize(ParsePremierDraftMakePick(e));
    } else {
      benchmark::DoNotOptimize(ParseBotDraftPick(e));
    }
  } else if (cls == "match.completed") {
    benchmark::DoNotOptimize(ParseMatchCompletedEntry(e, ""));
  } else if (cls == "mastery.updated") {
    benchmark::DoNotOptimize(ParseBattlePassGraphStateEntry(e, graph_id));
  } else if (cls == "inventory.updated") {
    benchmark::DoNotOptimize(ParseInventoryEntry(e));
  } else if (cls == "quest.completed") {
    benchmark::DoNotOptimize(ParseQuestCompletedEntry(e));
  } else if (cls == "quest.progress") {
    benchmark::DoNotOptimize(ParseQuestProgressEntry(e));
  } else if (cls == "collection.updated") {
    benchmark::DoNotOptimize(ParseCollectionEntry(e));
  } else if (cls == "deck.updated") {
    benchmark::DoNotOptimize(ParseDeckEntry(e));
  } else if (cls == "course.deck_submitted") {
    benchmark::DoNotOptimize(ParseCourseDeckEntry(e));
    benchmark::DoNotOptimize(ParseCourseDeckCards(e));
  } else if (cls == "periodic.updated") {
    benchmark::DoNotOptimize(ParsePeriodicEntry(e));
  }
}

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

// The same, then ClassifyEntry and the class's payload parser on each JSON entry.
void BM_ParseClassifyPayload(benchmark::State& state) {
  const FixtureLog& log = LoadFixtureLog(static_cast<int>(state.range(0)));
  if (log.data.empty()) return state.SkipWithError("fixture log not found");
  std::string graph_id;
  qm::base::LogCapture quiet;  // the match parser's warning names real matches
  for (auto _ : state) {
    for (std::string_view line : log.lines) {
      LogEntry e = qm::logreader::EntryFromLine(line);
      if (!e.is_json) continue;
      std::string_view cls = qm::classify::ClassifyEntry(e);
      ParsePayload(cls, e, graph_id);
    }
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
