/*
 * Recognises decoded log entries that carry inventory, mastery pass, periodic reward or card
 * collection data, and turns them into contract payloads. Predicates test the shape of an entry;
 * the parsers check what they need again and return an error when it does not hold, so they do not
 * depend on a predicate having been called first. The mastery parser takes its graph id as an
 * argument, and ExtractBattlePassGraphID reads such an id from an entry's request. Nothing is
 * carried from one entry to the next; the only lasting object is a compiled pattern.
 */
#include "services/daemon/internal/logreader/inventory_parsers.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <utility>

#include "pkg/base/json.h"
#include "pkg/base/text.h"
#include "services/daemon/internal/logreader/deck_parsers.h"

namespace qm::logreader {

namespace {

using base::json::Node;

// Set code -> highest mastery level, for the passes shorter than the default.
constexpr std::array<std::pair<std::string_view, int64_t>, 2> kBattlePassMaxBySetCode = {{
    {"MSH", 45},
    {"SOS", 33},
}};

// Used for a graph id without the prefix, an empty one included, and for a set code that is not in
// the table.
constexpr int64_t kDefaultMasteryMax = 90;
constexpr std::string_view kBattlePassPrefix = "BattlePass_";

// Compiled on the first call and then shared; C++ makes the initialisation of a local static safe
// when several threads arrive together. The group captures the level digits for IsLevelNodeKey.
const RE2& LevelKeyPattern() {
  static const RE2 pattern("^LevelTrack_Level_(\\d+)$");
  return pattern;
}

// Whether key names a level node: it matches the pattern and its number
// fits an int64.
bool IsLevelNodeKey(std::string_view key) {
  // FullMatch points this view into key, so no digits are copied.
  re2::StringPiece digits;
  if (!RE2::FullMatch(key, LevelKeyPattern(), &digits)) return false;
  int64_t level = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), level);
  // The level itself is not used, only whether it fits. A twenty-digit number such as
  // 99999999999999999999 matches the pattern but overflows, and its key is refused.
  return ec == std::errc() && end == digits.data() + digits.size();
}

// First character upper case, the rest lower case (ASCII letters).
std::string Recase(std::string_view s) {
  std::string out(s);
  // For example "gOLD" becomes "Gold". Bytes outside A-Z and a-z stay as they are, so multi-byte
  // characters are not damaged.
  for (size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The pass type from the graph's reward nodes: "Premium" when the upgrade
// node is completed or a reward tier names premium, else the first tier
// named by a reward node (re-cased), else "Basic".
std::string PassTypeFromNodeStates(Node node_states) {
  // Checked before the reward nodes, so a completed upgrade settles the answer whatever tiers they
  // list. The comparison is case-sensitive.
  if (node_states["RewardTierUpgrade"]["Status"].Str() == "Completed") return "Premium";
  std::string found;
  bool done = false;
  node_states.EachMember([&](std::string_view key, Node value) {
    // The return ends only this member's visit, not the walk, so done makes the remaining members
    // fall through once a tier is found.
    if (done || !key.ends_with("_Reward")) return;
    Node tiers = value["TierRewardNodeState"]["CurrentTiers"];
    const base::json::array* list = tiers.Arr();
    if (list == nullptr || list->empty()) return;
    // The whole list is searched before its first element is used: ["Basic","PREMIUM"] gives
    // "Premium", not "Basic".
    for (const base::json::value& tier : *list) {
      if (tier.is_string() && base::EqualFoldAscii(tier.get_string(), "premium")) {
        found = "Premium";
        done = true;
        return;
      }
    }
    // If the first tier is empty or no string, done stays false and the next reward node gets its
    // turn.
    if (std::string_view first = tiers[size_t{0}].Str(); !first.empty()) {
      found = base::EqualFoldAscii(first, "Premium") ? std::string(first) : Recase(first);
      done = true;
    }
  });
  return done ? found : "Basic";
}

// The first "Format" attribute decides; a non-string value gives "".
std::string DeckSummaryFormat(Node attributes) {
  if (const base::json::array* list = attributes.Arr()) {
    for (const base::json::value& v : *list) {
      Node attr(v);
      if (attr.IsObject() && attr["name"].Str() == "Format") {
        // Returns even when the value is empty, so a later "Format" attribute is never consulted.
        return std::string(attr["value"].Str());
      }
    }
  }
  return {};
}

// A positive decimal integer key: optional sign, digits, within int64.
std::optional<int64_t> PositiveIntegerKey(std::string_view key) {
  bool negative = false;
  // std::from_chars does not accept a leading plus, so the sign is taken off by hand: "+5" gives
  // 5, and "-5" is refused below.
  if (!key.empty() && (key.front() == '+' || key.front() == '-')) {
    negative = key.front() == '-';
    key.remove_prefix(1);
  }
  if (key.empty() || negative) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  // All the text must be used up and the value must be above zero, which refuses "12a", "0" and
  // numbers beyond int64. It also refuses "+-5", where from_chars reads the second sign itself.
  if (ec != std::errc() || end != key.data() + key.size() || value <= 0) return std::nullopt;
  return value;
}

// Just the graph id of a battle-pass request.
struct GraphRequest {
  std::string graph_id;
  // Ties the "GraphId" key to graph_id for the decode in ExtractBattlePassGraphID.
  static constexpr auto JsonFields() {
    return std::tuple{base::json::Field("GraphId", &GraphRequest::graph_id)};
  }
};

// The highest level of the pass named by graph_id ("BattlePass_<set code>").
int64_t MasteryMaxForGraphID(std::string_view graph_id) {
  if (graph_id.size() < kBattlePassPrefix.size() || !graph_id.starts_with(kBattlePassPrefix)) {
    return kDefaultMasteryMax;
  }
  // "BattlePass_SOS" leaves "SOS" and gives 33. A code that the table lacks falls through to 90.
  std::string_view set_code = graph_id.substr(kBattlePassPrefix.size());
  for (const auto& [code, max] : kBattlePassMaxBySetCode) {
    if (code == set_code) return max;
  }
  return kDefaultMasteryMax;
}

}  // namespace

// ---- Inventory ---------------------------------------------------------

bool IsInventoryEntry(const LogEntry& entry) { return entry.Json()["InventoryInfo"].Exists(); }

// IsInventoryEntry accepts an InventoryInfo of any type, so one that is not an object can still
// arrive here and gets an error of its own.
base::Result<contract::InventoryUpdatedPayload> ParseInventoryEntry(const LogEntry& entry) {
  if (!entry.is_json) return base::Fail(base::Error("entry is not JSON"));
  Node root = entry.Json();
  Node info = root["InventoryInfo"];
  if (!info.Exists()) return base::Fail(base::Error("entry does not contain InventoryInfo key"));
  if (!info.IsObject()) return base::Fail(base::Error("InventoryInfo is not a JSON object"));

  contract::InventoryUpdatedPayload p;
  p.gems = info["Gems"].Int();
  p.gold = info["Gold"].Int();
  p.total_vault_progress = info["TotalVaultProgress"].Int();
  p.wild_card_commons = info["WildCardCommons"].Int();
  // This key has a capital C in "UnCommons". HoldsInventoryFields spells it the same way, and the
  // two must stay in step.
  p.wild_card_uncommons = info["WildCardUnCommons"].Int();
  p.wild_card_rares = info["WildCardRares"].Int();
  p.wild_card_mythics = info["WildCardMythics"].Int();

  if (const base::json::array* boosters = info["Boosters"].Arr()) {
    for (const base::json::value& v : *boosters) {
      Node b(v);
      if (!b.IsObject()) continue;
      contract::InventoryBooster booster;
      booster.set_code = std::string(b["SetCode"].Str());
      booster.count = b["Count"].Int();
      booster.collation_id = b["CollationId"].Int();
      // Either a set code or a positive count is enough to keep a booster; only one with neither
      // is dropped.
      if (!booster.set_code.empty() || booster.count > 0) p.boosters.push_back(std::move(booster));
    }
  }

  // Without a MasteryPass object, mastery is left as the payload sets it up. The maximum here is
  // the entry's own MaxLevel, not the set code table that the graph parser uses.
  if (Node pass = info["MasteryPass"]; pass.IsObject()) {
    p.mastery = contract::MasteryInfo{.level = pass["CurrentLevel"].Int(),
                                      .pass_type = std::string(pass["PassType"].Str()),
                                      .max = pass["MaxLevel"].Int()};
  }

  // The deck list is read from the root of the entry, beside InventoryInfo and not inside it.
  if (const base::json::array* decks = root["DeckSummaries"].Arr()) {
    for (const base::json::value& v : *decks) {
      Node d(v);
      std::string_view id = d["DeckId"].Str();
      if (id.empty()) continue;  // also skips non-objects
      std::string_view name = d["Name"].Str();
      if (IsPreconDeck(name)) continue;
      p.decks.push_back(contract::DeckSummary{.deck_id = std::string(id),
                                              .name = std::string(name),
                                              .format = DeckSummaryFormat(d["Attributes"])});
    }
  }
  return p;
}

// Stricter than IsInventoryEntry: an InventoryInfo holding only a SeqId passes that test but gives
// false here, as it has none of the fields looked for.
bool HoldsInventoryFields(const LogEntry& entry) {
  Node info = entry.Json()["InventoryInfo"];
  if (!info.IsObject()) return false;
  for (std::string_view count : {"Gems", "Gold", "TotalVaultProgress", "WildCardCommons",
                                 "WildCardUnCommons", "WildCardRares", "WildCardMythics"}) {
    // The type decides, not the value, so a balance of 0 counts as present.
    if (info[count].IsNumber()) return true;
  }
  return info["Boosters"].Arr() != nullptr || info["MasteryPass"].IsObject();
}

std::optional<int64_t> InventorySeqID(const LogEntry& entry) {
  Node seq = entry.Json()["InventoryInfo"]["SeqId"];
  // An absent or non-numeric id gives nullopt, so callers can tell it from a real id of 0.
  if (!seq.IsNumber()) return std::nullopt;
  return seq.Int();
}

// ---- Mastery pass ------------------------------------------------------

bool IsBattlePassGraphStateEntry(const LogEntry& entry) {
  Node node_states = entry.Json()["NodeStates"];
  const base::json::object* obj = node_states.Obj();
  if (obj == nullptr || obj->empty()) return false;
  for (const auto& kv : *obj) {
    // One matching key is enough. The number's range is not checked here; the parser uses the
    // narrower IsLevelNodeKey and returns an error if no key passes it.
    if (RE2::FullMatch(std::string_view(kv.key()), LevelKeyPattern())) return true;
  }
  return false;
}

std::string ExtractBattlePassGraphID(const LogEntry& entry) {
  // Most request texts cannot name the rare graph request: skip their decode.
  std::string_view request = entry.Json()["request"].Str();
  // The empty check also keeps DecodeRequestInto's precondition: RequestJSON() is nullptr when
  // "request" is not a non-empty string.
  if (request.empty() || !MayHoldFold(request, "graphid")) return {};
  GraphRequest record;
  // A request that does not decode gives the same empty id as one without a graph id, and
  // MasteryMaxForGraphID answers that with its default.
  if (!DecodeRequestInto(entry, record)) return {};
  // A member of a local is not moved implicitly on return, so without std::move the string would
  // be copied.
  return std::move(record.graph_id);
}

base::Result<contract::MasteryUpdatedPayload> ParseBattlePassGraphStateEntry(
    const LogEntry& entry, std::string_view graph_id) {
  if (!entry.is_json) return base::Fail(base::Error("mastery: entry is not JSON"));
  Node node_states = entry.Json()["NodeStates"];
  if (!node_states.IsObject()) {
    return base::Fail(base::Error("mastery: NodeStates not found or wrong type"));
  }

  bool any_level_node = false;
  bool has_current = false;
  int64_t completed = 0;
  double progress = 0;
  node_states.EachMember([&](std::string_view key, Node value) {
    if (!IsLevelNodeKey(key)) return;
    // Set before the status is read: a graph whose level nodes have no usable status still parses,
    // as level 0, instead of failing.
    any_level_node = true;
    Node status = value["Status"];
    if (!status.IsString()) return;
    if (status.Str() == "Available") {
      has_current = true;
      if (Node current = value["ProgressNodeState"]["CurrentProgress"]; current.IsNumber()) {
        // If several nodes are available, the last one with a numeric progress wins; if there is
        // none, progress stays 0.
        progress = current.Num();
      }
    } else if (status.Str() == "Completed") {
      ++completed;
    }
  });
  if (!any_level_node) {
    return base::Fail(
        base::Error("mastery: no anchored LevelTrack_Level_N keys found in NodeStates"));
  }

  contract::MasteryUpdatedPayload p;
  // The available level is the one being worked on: with four completed and a fifth available the
  // level is 5. With 45 completed and none available it stays 45.
  p.level = has_current ? completed + 1 : completed;
  p.max = MasteryMaxForGraphID(graph_id);
  p.pass_type = PassTypeFromNodeStates(node_states);
  p.current_progress = base::json::TruncateToInt64(progress);
  return p;
}

// ---- Periodic rewards --------------------------------------------------

bool IsPeriodicEntry(const LogEntry& entry) {
  Node root = entry.Json();
  return root["_dailyRewardSequenceId"].Exists() || root["_weeklyRewardSequenceId"].Exists();
}

base::Result<contract::PeriodicUpdatedPayload> ParsePeriodicEntry(const LogEntry& entry) {
  if (!entry.is_json) return base::Fail(base::Error("entry is not JSON"));
  // Either id is enough, so an entry that carries only the daily or only the weekly one still
  // yields a payload.
  if (!IsPeriodicEntry(entry)) {
    return base::Fail(
        base::Error("entry does not contain _dailyRewardSequenceId or _weeklyRewardSequenceId"));
  }
  Node root = entry.Json();
  return contract::PeriodicUpdatedPayload{.daily_wins = root["_dailyRewardSequenceId"].Int(),
                                          .weekly_wins = root["_weeklyRewardSequenceId"].Int()};
}

// ---- Collection --------------------------------------------------------

// The excluded top-level keys ("InventoryInfo", "quests", "canSwap",
// "draftPack", "pickedCards", "toSceneName", "fromSceneName",
// "CurrentEventState", "authenticateResponse", "rankClass",
// "constructedClass", "limitedClass") are never integers, so the every-key-is-a-card-id test
// already refuses them.
bool IsCollectionEntry(const LogEntry& entry) {
  const base::json::object* obj = entry.Json().Obj();
  // An empty object has to be refused here, since the loop below would find no bad key in it and
  // accept it as a collection.
  if (obj == nullptr || obj->empty()) return false;
  for (const auto& kv : *obj) {
    // A single key that is no positive integer refuses the whole entry, so an object mixing card
    // ids with other keys is no collection.
    if (!PositiveIntegerKey(std::string_view(kv.key()))) return false;
  }
  return true;
}

base::Result<contract::CollectionUpdatedPayload> ParseCollectionEntry(const LogEntry& entry) {
  if (!entry.is_json) return base::Fail(base::Error("entry is not JSON"));
  if (!IsCollectionEntry(entry)) {
    return base::Fail(base::Error("entry is not a collection snapshot"));
  }
  contract::CollectionUpdatedPayload p;
  // Obj() can't be null at this point, because IsCollectionEntry returned true. The reference goes
  // into the entry's own tree, so it stays valid after the temporary view is gone.
  const base::json::object& obj = *entry.Json().Obj();
  // An upper bound: members whose value is not a number are left out below.
  p.cards.reserve(obj.size());
  for (const auto& kv : obj) {
    Node count(kv.value());
    if (!count.IsNumber()) continue;
    // The optional is dereferenced without a check because IsCollectionEntry has already accepted
    // every key with this same function. Loosening that test would make this undefined behaviour.
    p.cards.push_back(contract::CollectionCard{
        .arena_id = *PositiveIntegerKey(std::string_view(kv.key())), .count = count.Int()});
  }
  return p;
}

}  // namespace qm::logreader
