// The road one log entry takes through the service core's entry handling,
// as far as the log reader's parts go: the deck-delete tracker on every
// entry, the family of an undecodable line, the readers the core runs on
// every JSON entry before classifying it (battle-pass graph id, deck id of
// an event request, the match room's event id), ClassifyEntry, and then the
// payload parser each class is routed to, chosen as the core chooses it.
// The GRE session buffer and the advice engines are left out: they are not
// the reader's cost, and the draft logs hold no game-rules-engine lines.
#pragma once

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <string_view>

#include "services/daemon/internal/classify/classify.h"
#include "services/daemon/internal/logreader/deck_parsers.h"
#include "services/daemon/internal/logreader/draft_parsers.h"
#include "services/daemon/internal/logreader/entry.h"
#include "services/daemon/internal/logreader/inventory_parsers.h"
#include "services/daemon/internal/logreader/match_parsers.h"
#include "services/daemon/internal/logreader/quest_parsers.h"
#include "services/daemon/internal/logreader/text_responses.h"

namespace qm::bench {

// What the core remembers between entries, and the road itself. Callers
// silence the process logger (the match parser warns about real matches).
class IntakeRoad {
 public:
  // The entry's class ("" for a line that is not JSON), for callers that
  // take the road further.
  std::string_view Handle(const logreader::LogEntry& e) {
    using namespace logreader;
    benchmark::DoNotOptimize(deletes_.Observe(e));
    if (!e.is_json) {
      benchmark::DoNotOptimize(UndecodableEventFamily(e.raw));
      return {};
    }
    if (std::string id = ExtractBattlePassGraphID(e); !id.empty()) graph_id_ = std::move(id);
    if (auto id = ParseEventRequestDeckID(e)) deck_id_ = std::move(*id);
    benchmark::DoNotOptimize(ParseMatchRoomEventID(e));
    std::string_view cls = classify::ClassifyEntry(e);
    Route(cls, e);
    return cls;
  }

 private:
  void Route(std::string_view cls, const logreader::LogEntry& e) {
    using namespace logreader;
    if (cls == "draft.pack") {
      if (e.Json()["draftId"].Exists()) {
        benchmark::DoNotOptimize(ParsePremierDraftNotify(e));
      } else {
        benchmark::DoNotOptimize(ParseBotDraftStatusPack(e));
      }
    } else if (cls == "draft.pick") {
      if (IsPremierPickRequest(e)) {
        benchmark::DoNotOptimize(ParsePremierDraftMakePick(e));
      } else {
        benchmark::DoNotOptimize(ParseBotDraftPick(e));
      }
    } else if (cls == "deck.updated") {
      benchmark::DoNotOptimize(ParseDeckEntry(e));
    } else if (cls == "course.deck_submitted") {
      if (auto id = ParseCourseDeckEntry(e)) deck_id_ = std::move(*id);
      benchmark::DoNotOptimize(ParseCourseDeckCards(e));
    } else if (cls == "quest.progress") {
      benchmark::DoNotOptimize(ParseQuestProgressEntry(e));
    } else if (cls == "quest.completed") {
      benchmark::DoNotOptimize(ParseQuestCompletedEntry(e));
    } else if (cls == "mastery.updated") {
      benchmark::DoNotOptimize(ParseBattlePassGraphStateEntry(e, graph_id_));
    } else if (cls == "match.completed") {
      auto match = ParseMatchCompletedEntry(e, "");
      if (match && deck_id_) AttachDeckID(&*match, *deck_id_);
      benchmark::DoNotOptimize(match);
    } else if (cls == "periodic.updated") {
      benchmark::DoNotOptimize(ParsePeriodicEntry(e));
    } else if (cls == "inventory.updated") {
      benchmark::DoNotOptimize(ParseInventoryEntry(e));
      benchmark::DoNotOptimize(InventorySeqID(e));
    } else if (cls == "collection.updated") {
      benchmark::DoNotOptimize(ParseCollectionEntry(e));
    } else if (cls == classify::kClassGREToClientEvent) {
      if (e.raw.find("GREMessageType_ConnectResp") != std::string::npos) {
        benchmark::DoNotOptimize(ParseConnectRespDeck(e));
      }
    }
  }

  logreader::DeckDeleteTracker deletes_;
  std::string graph_id_;
  std::optional<std::string> deck_id_;
};

}  // namespace qm::bench
