// Readers of the game's account-state responses: inventory, mastery pass
// (battle-pass graph), daily and weekly reward counters, card collection.
//
// Every operation is a pure function of one entry (plus fixed tables built
// on first use) and may run in any task at the same time. Parsers return a
// complete record or one error and log nothing. A value of an unexpected
// JSON type inside an accepted object never fails a parser: the field keeps
// its zero value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "services/contract/payloads.h"
#include "services/daemon/internal/logreader/entry.h"

namespace qm::logreader {

// ---- Inventory ---------------------------------------------------------

// JSON with a top-level "InventoryInfo" key (any value).
bool IsInventoryEntry(const LogEntry& entry);

// Currencies, wildcards, boosters and mastery pass from "InventoryInfo";
// the deck list from the top-level "DeckSummaries" (precon decks skipped).
// Fails with "entry is not JSON", "entry does not contain InventoryInfo key"
// or "InventoryInfo is not a JSON object".
base::Result<contract::InventoryUpdatedPayload> ParseInventoryEntry(const LogEntry& entry);

// Whether "InventoryInfo" is an object holding at least one field the
// payload reads, of the kind it reads (a number for a currency or wildcard
// count, a list for "Boosters", an object for "MasteryPass"). An answer
// without any (a Sealed join's empty object, null, wrong kinds) says nothing
// about the inventory: its payload would be all zeros.
bool HoldsInventoryFields(const LogEntry& entry);

// "InventoryInfo"."SeqId" truncated, or nothing when absent or not a number.
std::optional<int64_t> InventorySeqID(const LogEntry& entry);

// ---- Mastery pass ------------------------------------------------------

// JSON whose top-level "NodeStates" is a non-empty object with at least one
// key of the form "LevelTrack_Level_<digits>".
bool IsBattlePassGraphStateEntry(const LogEntry& entry);

// The "GraphId" of the JSON object held in the top-level "request" string
// (key matched exactly, else without regard to case); empty on any failure.
std::string ExtractBattlePassGraphID(const LogEntry& entry);

// Level, pass type, maximum and progress from the graph's "NodeStates";
// graph_id is the last one ExtractBattlePassGraphID found (may be empty);
// "BattlePass_<set code>" gives the set's maximum level (45 for MSH, 33 for
// SOS), any other id 90.
// Keys are visited in document order, so one entry always gives one record.
// Fails with "mastery: entry is not JSON", "mastery: NodeStates not found or
// wrong type" or "mastery: no anchored LevelTrack_Level_N keys found in
// NodeStates".
base::Result<contract::MasteryUpdatedPayload> ParseBattlePassGraphStateEntry(
    const LogEntry& entry, std::string_view graph_id);

// ---- Periodic rewards --------------------------------------------------

// JSON with a top-level "_dailyRewardSequenceId" or "_weeklyRewardSequenceId".
bool IsPeriodicEntry(const LogEntry& entry);

// Fails with "entry is not JSON" or "entry does not contain
// _dailyRewardSequenceId or _weeklyRewardSequenceId".
base::Result<contract::PeriodicUpdatedPayload> ParsePeriodicEntry(const LogEntry& entry);

// ---- Collection --------------------------------------------------------

// JSON whose top-level object is not empty and whose every key is a decimal
// integer greater than 0 (card id -> copies owned).
bool IsCollectionEntry(const LogEntry& entry);

// One card per key whose value is a number, in document order; counts are
// reported as given (0 or below too); is_delta is false. Fails with
// "entry is not JSON" or "entry is not a collection snapshot".
base::Result<contract::CollectionUpdatedPayload> ParseCollectionEntry(const LogEntry& entry);

}  // namespace qm::logreader
