#include "services/daemon/internal/classify/classify.h"

#include <array>
#include <cstdint>

#include "pkg/base/json.h"
#include "services/contract/event_types.h"
#include "services/daemon/internal/logreader/deck_parsers.h"
#include "services/daemon/internal/logreader/draft_parsers.h"
#include "services/daemon/internal/logreader/inventory_parsers.h"
#include "services/daemon/internal/logreader/match_parsers.h"
#include "services/daemon/internal/logreader/quest_parsers.h"

namespace qm::classify {

namespace {

using base::json::Node;
using logreader::LogEntry;

// The top-level keys that the rules depend on. One pass over the entry's
// keys finds which are present, so a rule whose key is absent costs nothing:
// most entries (game-rules-engine messages) have three keys and would
// otherwise pay two dozen lookups each.
enum Key : uint32_t {
  kDraftId,
  kPackCards,
  kId,
  kRequest,
  kPayload,
  kCurrentModule,
  kCourses,
  kCourse,
  kToSceneName,
  kFromSceneName,
  kMatchRoom,
  kCurrentEventState,
  kAuthenticateResponse,
  kRankClass,
  kNodeStates,
  kInventoryInfo,
  kQuests,
  kCanSwap,
  kCourseDeck,
  kDailyReward,
  kWeeklyReward,
  kGREToClientEvent,
  kKeyCount,
};

constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "draftId",
    "PackCards",
    "id",
    "request",
    "Payload",
    "CurrentModule",
    "Courses",
    "Course",
    "toSceneName",
    "fromSceneName",
    "matchGameRoomStateChangedEvent",
    "CurrentEventState",
    "authenticateResponse",
    "rankClass",
    "NodeStates",
    "InventoryInfo",
    "quests",
    "canSwap",
    "CourseDeck",
    "_dailyRewardSequenceId",
    "_weeklyRewardSequenceId",
    "greToClientEvent",
};

constexpr uint32_t Bit(Key k) { return uint32_t{1} << k; }

uint32_t PresentKeys(const base::json::object& root) {
  uint32_t present = 0;
  for (const auto& kv : root) {
    std::string_view key(kv.key());
    for (uint32_t i = 0; i < kKeyCount; ++i) {
      // Length and first letter before the call to memcmp: most names differ there.
      const std::string_view name = kKeyNames[i];
      if (name.size() == key.size() && name[0] == key[0] && name == key) {
        present |= uint32_t{1} << i;
        break;
      }
    }
  }
  return present;
}

// A rule sees the entry (for the parsers' recognisers) and its top-level
// object (for the key tests here).
using RuleTest = bool (*)(const LogEntry& entry, Node root);

struct Rule {
  // The rule is tried only when one of these keys is present: it cannot
  // hold without one of them (0: always tried).
  uint32_t gate;
  RuleTest holds;
  std::string_view result;
};

bool Contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// Whether text holds word between double quotes ("DraftId" with its quotes).
// Searches from the word's first letter: request texts are full of quotes,
// so a search that starts at each quote is several times slower.
bool ContainsQuoted(std::string_view text, std::string_view word) {
  for (size_t at = text.find(word, 1); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    size_t end = at + word.size();
    if (text[at - 1] == '"' && end < text.size() && text[end] == '"') return true;
  }
  return false;
}

// Whether decoding text could yield word: it is there literally, or a \u
// escape might spell it. Lets a rule skip decoding a nested JSON text that
// cannot hold what the rule looks for.
bool MayHold(std::string_view text, std::string_view word) {
  return Contains(text, word) || base::json::HasUnicodeEscape(text);
}

// A finished draft course: module "Complete" and an event name naming a draft.
bool IsCompletedDraftCourse(Node course) {
  return course["CurrentModule"].Str() == "Complete" &&
         Contains(course["InternalEventName"].Str(), "Draft");
}

// The order is part of the behaviour: the first rule that holds decides.
constexpr std::array<Rule, 23> kRules = {{
    {Bit(kDraftId),
     [](const LogEntry&, Node r) { return r["draftId"].Exists() && r["PackCards"].Exists(); },
     contract::kEventDraftPack},
    {Bit(kId),
     [](const LogEntry&, Node r) {
       return r["id"].Exists() && ContainsQuoted(r["request"].Str(), "DraftId");
     },
     contract::kEventDraftPick},
    {Bit(kPayload),
     [](const LogEntry& e, Node r) {
       // A status text is decoded only when it can name the status "Completed".
       Node payload = r["Payload"];
       if (payload.IsString() && !MayHold(payload.Str(), "Completed")) return false;
       return logreader::BotDraftCompletedEventName(e).has_value();
     },
     contract::kEventDraftCompleted},
    {Bit(kCurrentModule),
     [](const LogEntry&, Node r) {
       Node payload = r["Payload"];
       return r["CurrentModule"].Str() == "BotDraft" && (payload.IsString() || payload.IsObject());
     },
     contract::kEventDraftPack},
    {Bit(kRequest),
     [](const LogEntry&, Node r) {
       Node request = r["request"];
       return ContainsQuoted(request.Str(), "PickInfo") || request["PickInfo"].Exists();
     },
     contract::kEventDraftPick},
    {Bit(kCourses),
     [](const LogEntry&, Node r) {
       if (const base::json::array* courses = r["Courses"].Arr()) {
         for (const base::json::value& c : *courses) {
           if (c.is_object() && IsCompletedDraftCourse(Node(c))) return true;
         }
       }
       return false;
     },
     contract::kEventDraftCompleted},
    {Bit(kCourse),
     [](const LogEntry&, Node r) {
       Node course = r["Course"];
       return course.IsObject() && IsCompletedDraftCourse(course);
     },
     contract::kEventDraftCompleted},
    {Bit(kToSceneName), [](const LogEntry&, Node r) { return r["toSceneName"].Str() == "Draft"; },
     contract::kEventDraftStarted},
    {Bit(kToSceneName),
     [](const LogEntry&, Node r) {
       return r["toSceneName"].Str() == "DeckBuilder" && r["fromSceneName"].Str() == "Draft";
     },
     contract::kEventDraftCompleted},
    {Bit(kMatchRoom), [](const LogEntry& e, Node) { return logreader::IsMatchCompletedEntry(e); },
     contract::kEventMatchCompleted},
    {Bit(kCurrentEventState),
     [](const LogEntry&, Node r) { return r["CurrentEventState"].Str() == "MatchCompleted"; },
     contract::kEventMatchCompleted},
    {Bit(kCurrentEventState),
     [](const LogEntry&, Node r) { return r["CurrentEventState"].Str() == "MatchInProgress"; },
     contract::kEventMatchStarted},
    {Bit(kAuthenticateResponse), [](const LogEntry&, Node) { return true; },
     contract::kEventPlayerAuthenticated},
    {Bit(kRankClass), [](const LogEntry&, Node) { return true; },
     contract::kEventPlayerRankUpdated},
    {Bit(kNodeStates),
     [](const LogEntry& e, Node) { return logreader::IsBattlePassGraphStateEntry(e); },
     contract::kEventMasteryUpdated},
    {Bit(kInventoryInfo), [](const LogEntry& e, Node) { return logreader::IsInventoryEntry(e); },
     contract::kEventInventoryUpdated},
    {Bit(kQuests), [](const LogEntry& e, Node) { return logreader::IsQuestCompletedEntry(e); },
     contract::kEventQuestCompleted},
    // canSwap too: the quest reader warns (once) about canSwap without quests.
    {Bit(kQuests) | Bit(kCanSwap),
     [](const LogEntry& e, Node) { return logreader::IsQuestProgressEntry(e); },
     contract::kEventQuestProgress},
    {0, [](const LogEntry& e, Node) { return logreader::IsCollectionEntry(e); },
     contract::kEventCollectionUpdated},
    {Bit(kRequest),
     [](const LogEntry& e, Node r) {
       // The request text is decoded only when it can hold a "Summary" key.
       return MayHold(r["request"].Str(), "Summary") && logreader::IsDeckEntry(e);
     },
     contract::kEventDeckUpdated},
    {Bit(kCourseDeck), [](const LogEntry& e, Node) { return logreader::IsCourseDeckEntry(e); },
     kClassCourseDeckSubmitted},
    {Bit(kDailyReward) | Bit(kWeeklyReward),
     [](const LogEntry& e, Node) { return logreader::IsPeriodicEntry(e); },
     contract::kEventPeriodicUpdated},
    {Bit(kGREToClientEvent), [](const LogEntry&, Node) { return true; }, kClassGREToClientEvent},
}};

}  // namespace

std::string_view ClassifyEntry(const LogEntry& entry) {
  Node root = entry.Json();
  const base::json::object* obj = root.Obj();
  if (obj == nullptr) return {};
  const uint32_t present = PresentKeys(*obj);
  for (const Rule& rule : kRules) {
    if (rule.gate != 0 && (present & rule.gate) == 0) continue;
    if (rule.holds(entry, root)) return rule.result;
  }
  return {};
}

}  // namespace qm::classify
