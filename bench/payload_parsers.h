// The payload parser the service core runs for each entry class, for
// benchmarks of the whole intake.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "services/daemon/internal/logreader/deck_parsers.h"
#include "services/daemon/internal/logreader/draft_parsers.h"
#include "services/daemon/internal/logreader/entry.h"
#include "services/daemon/internal/logreader/inventory_parsers.h"
#include "services/daemon/internal/logreader/match_parsers.h"
#include "services/daemon/internal/logreader/quest_parsers.h"

namespace qm::bench {

// Runs the parser of class cls over e (graph_id: the mastery graph id as the
// core tracks it).
inline void ParsePayload(std::string_view cls, const logreader::LogEntry& e,
                         std::string& graph_id) {
  using namespace qm::logreader;
  // Runs before the class is looked at, so an entry that gets no parser below can still update the
  // id. An entry without an id leaves graph_id as it was, so the caller must pass the same string
  // for each entry, in log order.
  if (std::string id = ExtractBattlePassGraphID(e); !id.empty()) graph_id = std::move(id);
  if (cls.empty() || cls == "greToClientEvent") return;
  if (cls == "draft.pack") {
    // Two payload shapes share this class; a top-level draftId selects the premier parser.
    if (e.Json()["draftId"].Exists()) {
      // The results are unused, so DoNotOptimize keeps the compiler from dropping the work being
      // measured.
      benchmark::DoNotOptimize(ParsePremierDraftNotify(e));
    } else {
      benchmark::DoNotOptimize(ParseBotDraftStatusPack(e));
    }
  } else if (cls == "draft.pick") {
    // Here the key is searched for as text inside the request string, quotes and case included:
    // {"DraftId":"a"} matches, {"draftId":"a"} does not.
    if (e.Json()["request"].Str().find("\"DraftId\"") != std::string_view::npos) {
      benchmark::DoNotOptimize(ParsePremierDraftMakePick(e));
    } else {
      benchmark::DoNotOptimize(ParseBotDraftPick(e));
    }
  } else if (cls == "match.completed") {
    benchmark::DoNotOptimize(ParseMatchCompletedEntry(e, ""));
  } else if (cls == "mastery.updated") {
    // Uses the id from this entry if it carried one, otherwise the last one stored by an earlier
    // call.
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
    // One entry feeds both parsers, so this class costs two parses.
    benchmark::DoNotOptimize(ParseCourseDeckEntry(e));
    benchmark::DoNotOptimize(ParseCourseDeckCards(e));
  } else if (cls == "periodic.updated") {
    benchmark::DoNotOptimize(ParsePeriodicEntry(e));
  }
}

}  // namespace qm::bench
