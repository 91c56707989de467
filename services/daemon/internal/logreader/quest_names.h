// Readable English names for the game's quest localisation keys.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace qm::logreader {

// The display name of key, or key itself when the table lacks it. The first
// miss of each distinct key in the life of the process logs one warning
// (later misses of that key are silent, so a stream of unknown quests
// cannot flood the log). Safe to call from any task.
std::string ResolveQuestDisplayName(std::string_view key);

namespace detail {

// The fixed table: quest localisation key -> the quest's goal in English.
// Built on first use; read-only afterwards, safe from any task.
const std::unordered_map<std::string_view, std::string_view>& QuestDisplayNames();

}  // namespace detail

}  // namespace qm::logreader
