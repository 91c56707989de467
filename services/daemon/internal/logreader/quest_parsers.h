// Readers of the game's quest query response (a top-level "quests" list).
//
// Pure functions of one entry apart from two process-wide one-time warnings
// (an unknown quest key, a "canSwap" without "quests"); every operation may
// run in any task at the same time. Errors are returned, never logged.
#pragma once

#include "pkg/base/error.h"
#include "services/contract/payloads.h"
#include "services/daemon/internal/logreader/entry.h"

namespace qm::logreader {

// The classifier's "quest.progress" rule: the entry is a quest response, JSON
// with a top-level "quests" key (any value). An entry with a top-level
// "canSwap" but no "quests" is not one; the first such entry in the life of
// the process logs one warning.
bool IsQuestProgressEntry(const LogEntry& entry);

// The classifier's "quest.completed" rule: a quest response whose "quests"
// list holds an object with numeric "goal" > 0 and numeric "endingProgress"
// >= goal.
bool IsQuestCompletedEntry(const LogEntry& entry);

// Every quest object of the list with a non-empty "questId", in list order.
// A "quests" that is not a list, or yields no quest, gives a payload without
// quests (written as null). Fails with "entry is not JSON" or
// "entry is not a QuestGetQuests response".
base::Result<contract::QuestProgressPayload> ParseQuestProgressEntry(const LogEntry& entry);

// The first quest at or past its (positive) goal, with completion source
// "progress". Fails with "entry is not JSON", "entry is not a QuestGetQuests
// response", "entry has no quests array" or "no completed quest found in
// entry".
base::Result<contract::QuestCompletedPayload> ParseQuestCompletedEntry(const LogEntry& entry);

}  // namespace qm::logreader
