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

#include "pkg/base/log.h"
#include "services/daemon/internal/logreader/deck_parsers.h"
#include "services/daemon/internal/logreader/draft_parsers.h"
#include "services/daemon/internal/logreader/entry.h"
#include "services/daemon/internal/logreader/match_parsers.h"

namespace {

using namespace qm::logreader;

const char* const kLogs[] = {"session-2020-07-match.log", "draft-2021-12-premier.log",
                             "draft-2022-07-bot.log"};

struct Log {
  std::string data;
  std::vector<std::string_view> lines;
};

const Log& LoadLog(int index) {
  static Log logs[std::size(kLogs)];
  Log& log = logs[index];
  if (log.data.empty()) {
    std::ifstream in(std::filesystem::path(QM_FIXTURES_DIR) / "logs" / kLogs[index],
                     std::ios::binary);
    log.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::string_view rest = log.data;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      log.lines.push_back(line);
    }
  }
  return log;
}

LogEntry Decode(std::string_view line) {
  LogEntry e;
  e.raw.assign(line);
  parseJSON(e);
  return e;
}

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

void Finish(benchmark::State& state, const Log& log) {
  state.SetLabel(kLogs[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(log.data.size()));
}

// Recognisers and parsers alone, over entries decoded once beforehand.
void BM_RecogniseAndParse(benchmark::State& state) {
  const Log& log = LoadLog(static_cast<int>(state.range(0)));
  if (log.data.empty()) return state.SkipWithError("fixture log not found");
  std::vector<LogEntry> entries;
  for (std::string_view line : log.lines) entries.push_back(Decode(line));
  qm::base::LogCapture quiet;  // the match parser's warning
  for (auto _ : state) {
    DeckDeleteTracker tracker;
    for (const LogEntry& e : entries) RecogniseAndParse(e, tracker);
  }
  Finish(state, log);
}

// The same with each line decoded first, as the live road does.
void BM_DecodeRecogniseAndParse(benchmark::State& state) {
  const Log& log = LoadLog(static_cast<int>(state.range(0)));
  if (log.data.empty()) return state.SkipWithError("fixture log not found");
  qm::base::LogCapture quiet;
  for (auto _ : state) {
    DeckDeleteTracker tracker;
    for (std::string_view line : log.lines) RecogniseAndParse(Decode(line), tracker);
  }
  Finish(state, log);
}

BENCHMARK(BM_RecogniseAndParse)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeRecogniseAndParse)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
