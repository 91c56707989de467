// Cost of the draft, deck and match recognisers and parsers over a real game
// log: the calls the service core makes on every entry (deck id of an event
// request, the match room's event id, the deck-delete tracker, the
// ConnectResp deck), every recogniser, and each parser on the entries its
// recogniser accepts. Throughput is over the file's bytes.
//
//   build/bench/parsers_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "bench/fixture_logs.h"
#include "pkg/base/log.h"
#include "services/daemon/internal/logreader/deck_parsers.h"
#include "services/daemon/internal/logreader/draft_parsers.h"
#include "services/daemon/internal/logreader/entry.h"
#include "services/daemon/internal/logreader/match_parsers.h"

namespace {

using namespace qm::logreader;

using qm::bench::FixtureLog;
using qm::bench::kFixtureLogs;
using qm::bench::LoadFixtureLog;

void RecogniseAndParse(const LogEntry& e, DeckDeleteTracker& tracker) {
  benchmark::DoNotOptimize(tracker.Observe(e));
  if (!e.is_json) return;
  benchmark::DoNotOptimize(ParseEventRequestDeckID(e));
  benchmark::DoNotOptimize(ParseMatchRoomEventID(e));
  qm::base::json::Node top = e.Json();
  if (top["greToClientEvent"].IsObject()) {
    benchmark::DoNotOptimize(ParseConnectRespDeck(e));
    return;
  }
  if (IsDeckEntry(e)) benchmark::DoNotOptimize(ParseDeckEntry(e));
  if (IsCourseDeckEntry(e)) {
    benchmark::DoNotOptimize(ParseCourseDeckEntry(e));
    benchmark::DoNotOptimize(ParseCourseDeckCards(e));
  }
  if (IsMatchCompletedEntry(e)) benchmark::DoNotOptimize(ParseMatchCompletedEntry(e, ""));
  benchmark::DoNotOptimize(BotDraftCompletedEventName(e));
  if (top["draftId"].Exists()) {
    benchmark::DoNotOptimize(ParsePremierDraftNotify(e));
  } else if (top["CurrentModule"].Exists()) {
    benchmark::DoNotOptimize(ParseBotDraftStatusPack(e));
  }
  std::string_view head = std::string_view(e.raw).substr(0, e.raw.find('{'));
  if (head.ends_with("DraftMakePick ")) {
    benchmark::DoNotOptimize(ParsePremierDraftMakePick(e));
  } else if (head.ends_with("DraftPick ")) {
    benchmark::DoNotOptimize(ParseBotDraftPick(e));
  }
}

void Finish(benchmark::State& state, const FixtureLog& log) {
  state.SetLabel(kFixtureLogs[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(log.data.size()));
}

// Recognisers and parsers alone, over entries decoded once beforehand.
void BM_RecogniseAndParse(benchmark::State& state) {
  const FixtureLog& log = LoadFixtureLog(static_cast<int>(state.range(0)));
  if (log.data.empty()) return state.SkipWithError("fixture log not found");
  std::vector<LogEntry> entries;
  for (std::string_view line : log.lines) entries.push_back(EntryFromLine(line));
  qm::base::LogCapture quiet;  // the match parser's warning
  for (auto _ : state) {
    DeckDeleteTracker tracker;
    for (const LogEntry& e : entries) RecogniseAndParse(e, tracker);
  }
  Finish(state, log);
}

// The same with each line decoded first, as the live road does.
void BM_DecodeRecogniseAndParse(benchmark::State& state) {
  const FixtureLog& log = LoadFixtureLog(static_cast<int>(state.range(0)));
  if (log.data.empty()) return state.SkipWithError("fixture log not found");
  qm::base::LogCapture quiet;
  for (auto _ : state) {
    DeckDeleteTracker tracker;
    for (std::string_view line : log.lines) RecogniseAndParse(EntryFromLine(line), tracker);
  }
  Finish(state, log);
}

BENCHMARK(BM_RecogniseAndParse)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeRecogniseAndParse)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
