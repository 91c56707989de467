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
// members finds those present and keeps their values, so a rule whose key is
// absent costs nothing and a rule whose key is present needs no lookup: most
// entries (game-rules-engine messages) have three keys and would otherwise
// pay two dozen lookups each.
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
  kConstructedClass,
  kLimitedClass,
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
    "constructedClass",
    "limitedClass",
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

// A key's slot in kKeySlots: length and first letter tell the rule keys
// apart, so one comparison settles whether a member is a rule key.
constexpr size_t kSlotCount = 64;
constexpr size_t KeySlot(std::string_view key) {
  return (key.size() * 40 + static_cast<unsigned char>(key[0])) % kSlotCount;
}

constexpr uint8_t kNoKey = 0xff;

constexpr std::array<uint8_t, kSlotCount> MakeKeySlots() {
  std::array<uint8_t, kSlotCount> slots{};
  for (uint8_t& s : slots) s = kNoKey;
  for (uint32_t i = 0; i < kKeyCount; ++i) slots[KeySlot(kKeyNames[i])] = static_cast<uint8_t>(i);
  return slots;
}

constexpr std::array<uint8_t, kSlotCount> kKeySlots = MakeKeySlots();

constexpr bool EveryKeyHasItsOwnSlot() {
  for (uint32_t i = 0; i < kKeyCount; ++i) {
    if (kKeySlots[KeySlot(kKeyNames[i])] != i) return false;
  }
  return true;
}
static_assert(EveryKeyHasItsOwnSlot(), "two rule keys share a slot: change KeySlot");

// The rule keys of one entry: which are present, and their values.
struct RuleKeys {
  uint32_t present = 0;
  // Only the slots of present keys are set: clearing all two dozen costs a
  // fifth of classifying a small entry. Not copyable, so no unset slot is
  // ever read.
  std::array<const base::json::value*, kKeyCount> values;

  RuleKeys() = default;
  RuleKeys(const RuleKeys&) = delete;
  RuleKeys& operator=(const RuleKeys&) = delete;

  // The member named kKeyNames[k], or an absent node.
  Node operator[](Key k) const { return Node(present & Bit(k) ? values[k] : nullptr); }
};

void FindRuleKeys(const base::json::object& root, RuleKeys& keys) {
  for (const auto& kv : root) {
    const std::string_view key(kv.key());
    if (key.empty()) continue;
    const uint8_t k = kKeySlots[KeySlot(key)];
    if (k != kNoKey && kKeyNames[k] == key) {
      keys.present |= uint32_t{1} << k;
      keys.values[k] = &kv.value();
    }
  }
}

// A rule sees the entry (for the parsers' recognisers) and the rule keys of
// its top-level object (for the key tests here).
using RuleTest = bool (*)(const LogEntry& entry, const RuleKeys& keys);

// The gate of a rule that holds only when no rule key is present.
constexpr uint32_t kNoRuleKey = 0;

struct Rule {
  // The rule is tried only when one of these keys is present: it cannot
  // hold without one of them (kNoRuleKey: only when none is).
  uint32_t gate;
  RuleTest holds;
  std::string_view result;
};

bool Contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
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
     [](const LogEntry&, const RuleKeys& r) {
       return r[kDraftId].Exists() && r[kPackCards].Exists();
     },
     contract::kEventDraftPack},
    {Bit(kId),
     [](const LogEntry&, const RuleKeys& r) {
       // A wrapped request of older clients names it escaped, in its Payload text.
       // The client's telemetry of a pick names it too, and is no pick.
       const std::string_view request = r[kRequest].Str();
       return r[kId].Exists() && logreader::RequestTextNamesKey(request, "DraftId") &&
              !logreader::IsDraftPickTelemetry(request);
     },
     contract::kEventDraftPick},
    {Bit(kPayload),
     [](const LogEntry& e, const RuleKeys& r) {
       // A status text is decoded only when it can name the status "Completed".
       Node payload = r[kPayload];
       if (payload.IsString() && !MayHold(payload.Str(), "Completed")) return false;
       return logreader::BotDraftCompletedEventName(e).has_value();
     },
     contract::kEventDraftCompleted},
    {Bit(kCurrentModule),
     [](const LogEntry&, const RuleKeys& r) {
       Node payload = r[kPayload];
       return r[kCurrentModule].Str() == "BotDraft" && (payload.IsString() || payload.IsObject());
     },
     contract::kEventDraftPack},
    {Bit(kRequest),
     [](const LogEntry&, const RuleKeys& r) {
       Node request = r[kRequest];
       return logreader::RequestTextNamesKey(request.Str(), "PickInfo") ||
              request["PickInfo"].Exists();
     },
     contract::kEventDraftPick},
    {Bit(kCourses),
     [](const LogEntry&, const RuleKeys& r) {
       if (const base::json::array* courses = r[kCourses].Arr()) {
         for (const base::json::value& c : *courses) {
           if (c.is_object() && IsCompletedDraftCourse(Node(c))) return true;
         }
       }
       return false;
     },
     contract::kEventDraftCompleted},
    {Bit(kCourse),
     [](const LogEntry&, const RuleKeys& r) {
       Node course = r[kCourse];
       return course.IsObject() && IsCompletedDraftCourse(course);
     },
     contract::kEventDraftCompleted},
    {Bit(kToSceneName),
     [](const LogEntry&, const RuleKeys& r) { return r[kToSceneName].Str() == "Draft"; },
     contract::kEventDraftStarted},
    {Bit(kToSceneName),
     [](const LogEntry&, const RuleKeys& r) {
       return r[kToSceneName].Str() == "DeckBuilder" && r[kFromSceneName].Str() == "Draft";
     },
     contract::kEventDraftCompleted},
    {Bit(kMatchRoom),
     [](const LogEntry& e, const RuleKeys&) { return logreader::IsMatchCompletedEntry(e); },
     contract::kEventMatchCompleted},
    {Bit(kCurrentEventState),
     [](const LogEntry&, const RuleKeys& r) {
       return r[kCurrentEventState].Str() == "MatchCompleted";
     },
     contract::kEventMatchCompleted},
    {Bit(kCurrentEventState),
     [](const LogEntry&, const RuleKeys& r) {
       return r[kCurrentEventState].Str() == "MatchInProgress";
     },
     contract::kEventMatchStarted},
    {Bit(kAuthenticateResponse), [](const LogEntry&, const RuleKeys&) { return true; },
     contract::kEventPlayerAuthenticated},
    // The current client's rank answer names a class per format instead.
    {Bit(kRankClass) | Bit(kConstructedClass) | Bit(kLimitedClass),
     [](const LogEntry&, const RuleKeys&) { return true; }, contract::kEventPlayerRankUpdated},
    {Bit(kNodeStates),
     [](const LogEntry& e, const RuleKeys&) { return logreader::IsBattlePassGraphStateEntry(e); },
     contract::kEventMasteryUpdated},
    {Bit(kInventoryInfo),
     [](const LogEntry& e, const RuleKeys&) { return logreader::IsInventoryEntry(e); },
     contract::kEventInventoryUpdated},
    {Bit(kQuests),
     [](const LogEntry& e, const RuleKeys&) { return logreader::IsQuestCompletedEntry(e); },
     contract::kEventQuestCompleted},
    // canSwap too: the quest reader warns (once) about canSwap without quests.
    {Bit(kQuests) | Bit(kCanSwap),
     [](const LogEntry& e, const RuleKeys&) { return logreader::IsQuestProgressEntry(e); },
     contract::kEventQuestProgress},
    // Every key a card id: none can be a rule key.
    {kNoRuleKey, [](const LogEntry& e, const RuleKeys&) { return logreader::IsCollectionEntry(e); },
     contract::kEventCollectionUpdated},
    {Bit(kRequest),
     [](const LogEntry& e, const RuleKeys& r) {
       // The request text is decoded only when it can hold a "Summary" key.
       return MayHold(r[kRequest].Str(), "Summary") && logreader::IsDeckEntry(e);
     },
     contract::kEventDeckUpdated},
    {Bit(kCourseDeck),
     [](const LogEntry& e, const RuleKeys&) { return logreader::IsCourseDeckEntry(e); },
     kClassCourseDeckSubmitted},
    {Bit(kDailyReward) | Bit(kWeeklyReward),
     [](const LogEntry& e, const RuleKeys&) { return logreader::IsPeriodicEntry(e); },
     contract::kEventPeriodicUpdated},
    {Bit(kGREToClientEvent), [](const LogEntry&, const RuleKeys&) { return true; },
     kClassGREToClientEvent},
}};

}  // namespace

std::string_view ClassifyEntry(const LogEntry& entry) {
  Node root = entry.Json();
  const base::json::object* obj = root.Obj();
  if (obj == nullptr) return {};
  RuleKeys keys;
  FindRuleKeys(*obj, keys);
  for (const Rule& rule : kRules) {
    const bool may_hold =
        rule.gate == kNoRuleKey ? keys.present == 0 : (keys.present & rule.gate) != 0;
    if (!may_hold) continue;
    if (rule.holds(entry, keys)) return rule.result;
  }
  return {};
}

}  // namespace qm::classify
