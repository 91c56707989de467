/*
 * Recognises quest responses among log entries and converts them into progress or completion
 * payloads. The classifiers and the parsers share one shape test, a JSON object root with a
 * "quests" key, so they cannot disagree on what a quest response is. The completion classifier and
 * parser also share the search for the first quest at its goal. The parsers repeat the checks
 * themselves and return an error on a mismatch, so they do not rely on a classifier having run
 * first.
 */
#include "services/daemon/internal/logreader/quest_parsers.h"

#include <atomic>
#include <charconv>
#include <optional>

#include "pkg/base/log.h"
#include "services/daemon/internal/logreader/quest_names.h"

namespace qm::logreader {

namespace {

using base::json::Node;

// Optional sign and decimal digits only, within the int64 range.
std::optional<int64_t> ParseDecimalInt(std::string_view s) {
  // std::from_chars does not accept a leading plus, so it is stripped here. The second sign check
  // is needed because "+-5" would otherwise become "-5" and parse.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  std::string_view digits = s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;  // from_chars takes the minus sign itself, so INT64_MIN fits
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Out-of-range text such as "9223372036854775808" sets ec and yields nothing rather than a
  // clamped value.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// goal > 0 and endingProgress >= goal, both numbers.
bool IsAtGoal(Node quest) {
  Node goal = quest["goal"];
  Node ending = quest["endingProgress"];
  // The goal > 0 test keeps a quest with goal 0 and progress 0 from counting as complete. With
  // goal 20, progress 20 passes and 19 does not.
  return goal.IsNumber() && ending.IsNumber() && goal.Num() > 0 && ending.Num() >= goal.Num();
}

// The first quest object at its goal, or an absent node.
Node FirstCompletedQuest(Node quests) {
  // Anything other than an array falls through to the absent node, and array elements that are not
  // objects are skipped.
  if (const base::json::array* list = quests.Arr()) {
    for (const base::json::value& v : *list) {
      if (v.is_object() && IsAtGoal(Node(v))) return Node(v);
    }
  }
  return Node();
}

void WarnCanSwapWithoutQuestsOnce() {
  static std::atomic<bool> warned{false};
  // exchange returns the previous value, so just one caller sees false and logs, even when several
  // arrive together.
  if (warned.exchange(true)) return;
  base::LogWarn(
      "logreader: entry has top-level canSwap but no quests key — unrecognized quest-family "
      "shape, will not classify as a quest event",
      {});
}

// The quest's display name from "locKey", else "questTrack"; empty when
// neither is a non-empty string.
std::string QuestNameFromMap(Node quest) {
  // A non-empty "locKey" settles the name even if the table lacks it: the raw key is returned and
  // "questTrack" is not consulted.
  if (std::string_view key = quest["locKey"].Str(); !key.empty()) {
    return ResolveQuestDisplayName(key);
  }
  if (std::string_view track = quest["questTrack"].Str(); !track.empty()) {
    return ResolveQuestDisplayName(track);
  }
  return {};
}

// "chestDescription"."quantity" as a number (truncated) or a decimal integer
// text; absent otherwise.
std::optional<int64_t> RewardQuantityFromMap(Node quest) {
  Node chest = quest["chestDescription"];
  if (!chest.IsObject()) return std::nullopt;
  Node quantity = chest["quantity"];
  if (quantity.IsNumber()) return quantity.Int();
  // Text "500" gives 500, while "1.5" or an empty string gives no quantity.
  if (quantity.IsString()) return ParseDecimalInt(quantity.Str());
  return std::nullopt;
}

// One quest object as a progress row; nothing without a non-empty "questId".
std::optional<contract::QuestEntry> QuestEntryFromMap(Node quest) {
  std::string_view id = quest["questId"].Str();
  if (id.empty()) return std::nullopt;
  contract::QuestEntry q;
  q.quest_id = std::string(id);
  Node ending = quest["endingProgress"];
  q.progress = ending.Int();
  // Lets consumers tell a reported number from an "endingProgress" that is missing or not numeric.
  q.progress_unknown = !ending.IsNumber();
  q.starting_progress = quest["startingProgress"].Int();
  q.goal = quest["goal"].Int();
  Node can_swap = quest["canSwap"];
  // A missing or non-boolean "canSwap" counts as swappable.
  q.can_swap = can_swap.IsBool() ? can_swap.Bool() : true;
  q.quest_name = QuestNameFromMap(quest);
  q.reward_quantity = RewardQuantityFromMap(quest);
  return q;
}

// A quest response: see IsQuestProgressEntry.
bool IsQuestResponse(const LogEntry& entry) {
  Node root = entry.Json();
  if (!root.IsObject()) return false;
  // Only the key's presence is tested, not its type, so callers that need an array must check for
  // one.
  if (root["quests"].Exists()) return true;
  if (root["canSwap"].Exists()) WarnCanSwapWithoutQuestsOnce();
  return false;
}

}  // namespace

bool IsQuestProgressEntry(const LogEntry& entry) { return IsQuestResponse(entry); }

bool IsQuestCompletedEntry(const LogEntry& entry) {
  // Completed entries are a subset of progress entries, so one entry can satisfy both classifiers.
  if (!IsQuestResponse(entry)) return false;
  return FirstCompletedQuest(entry.Json()["quests"]).Exists();
}

base::Result<contract::QuestProgressPayload> ParseQuestProgressEntry(const LogEntry& entry) {
  if (!entry.is_json) return base::Fail(base::Error("entry is not JSON"));
  if (!IsQuestResponse(entry)) {
    return base::Fail(base::Error("entry is not a QuestGetQuests response"));
  }
  contract::QuestProgressPayload payload;
  for (Node quest : entry.Json()["quests"].Objects()) {
    // Quests without an id are dropped one by one without failing the entry, so a successful
    // payload may hold fewer rows than the log did, or none.
    if (auto q = QuestEntryFromMap(quest)) payload.quests.push_back(std::move(*q));
  }
  return payload;
}

base::Result<contract::QuestCompletedPayload> ParseQuestCompletedEntry(const LogEntry& entry) {
  if (!entry.is_json) return base::Fail(base::Error("entry is not JSON"));
  if (!IsQuestResponse(entry)) {
    return base::Fail(base::Error("entry is not a QuestGetQuests response"));
  }
  Node quests = entry.Json()["quests"];
  if (!quests.IsArray()) return base::Fail(base::Error("entry has no quests array"));
  // The payload describes a single quest, the first in array order that is at its goal.
  Node quest = FirstCompletedQuest(quests);
  if (!quest.Exists()) return base::Fail(base::Error("no completed quest found in entry"));
  contract::QuestCompletedPayload payload;
  payload.quest_id = std::string(quest["questId"].Str());
  payload.quest_name = QuestNameFromMap(quest);
  payload.progress = quest["endingProgress"].Int();
  payload.goal = quest["goal"].Int();
  // A missing or unparsable quantity becomes 0 here, whereas a progress row keeps it absent.
  payload.xp_reward = RewardQuantityFromMap(quest).value_or(0);
  payload.completion_source = std::string(contract::kCompletionSourceProgress);
  return payload;
}

}  // namespace qm::logreader
