/*
 * Turns quest localisation keys into English goal text through a fixed hash table, with the key
 * itself as the fallback. A lookup that hits reads only the constant table and takes no lock. A
 * miss also goes through a mutex-guarded set, shared by the whole process, which decides whether
 * this call logs the warning. Table and set are function-local statics, so neither depends on
 * start-up order.
 */
#include "services/daemon/internal/logreader/quest_names.h"

#include <mutex>
#include <unordered_set>

#include "pkg/base/log.h"
#include "pkg/base/text.h"

namespace qm::logreader {

namespace detail {

const std::unordered_map<std::string_view, std::string_view>& QuestDisplayNames() {
  // Keys and values are views of string literals, which live as long as the program; an entry made
  // from a temporary string would dangle. Matching is exact, including case and the "Quests/"
  // prefix.
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"Quests/Quest_Nissas_Journey", "Cast 25 spells"},
      {"Quests/Quest_WinGames", "Win 2 games"},
      {"Quests/Quest_PlayCards", "Play 20 cards"},
      {"Quests/Quest_Simic_Evolution", "Cast 30 blue or green spells"},
      {"Quests/Quest_Orzhov_Advokist", "Cast 20 white or black spells"},
      {"Quests/Quest_Dimir_Infiltrator", "Cast 20 blue or black spells"},
      {"Quests/Quest_Golgari_Swarm", "Cast 20 black or green spells"},
      {"Quests/Quest_Gruul_Clans", "Cast 20 red or green spells"},
      {"Quests/Quest_Izzet_League", "Cast 20 blue or red spells"},
      {"Quests/Quest_Azorius_Senate", "Cast 20 white or blue spells"},
      {"Quests/Quest_Rakdos_Cult", "Cast 20 black or red spells"},
      {"Quests/Quest_Selesnya_Conclave", "Cast 20 white or green spells"},
      {"Quests/Quest_Boros_Legion", "Cast 20 white or red spells"},
      {"Quests/Quest_Dimir_Cutpurse", "Cast 20 blue or black spells"},
      {"Quests/Quest_Tragic_Slip", "Kill 15 of your opponent's creatures"},
      {"Quests/Quest_Creature_Commander", "Cast 40 creature spells"},
      {"Quests/Quest_Rakdos_Cackler", "Cast 20 black or red spells"},
      {"Quests/Quest_Azorius_Justiciar", "Cast 20 white or blue spells"},
      {"Quests/Quest_Dimir_Guile", "Cast 30 blue or black spells"},
      {"Quests/Quest_Izzet_Chronarch", "Cast 20 blue or red spells"},
      {"Quests/Quest_Orzhov_Domination", "Cast 30 white or black spells"},
      {"Quests/Quest_Selesnya_Sentry", "Cast 20 white or green spells"},
      {"Quests/Quest_Simic_Manipulator", "Cast 20 blue or green spells"},
  };
  return table;
}

}  // namespace detail

namespace {

// Keys already reported as missing; only grows. The caller whose insert
// succeeds is the one that logs.
bool FirstMissOf(std::string_view key) {
  static std::mutex mu;
  // Holds owned strings, because the caller's view may not outlive the call.
  static std::unordered_set<std::string> reported;
  std::lock_guard lock(mu);
  // Test and insert are one step under the lock, so two threads missing the same key cannot both
  // get true.
  return reported.emplace(key).second;
}

}  // namespace

std::string ResolveQuestDisplayName(std::string_view key) {
  const auto& table = detail::QuestDisplayNames();
  if (auto it = table.find(key); it != table.end()) return std::string(it->second);
  // The lock is already released when the warning is written, so slow logging does not hold up
  // other misses.
  if (FirstMissOf(key)) {
    base::Logf(
        "[logreader] unknown quest locKey {} — returning raw value as fallback; add to "
        "questDisplayNames in quest_names if confirmed",
        base::QuoteForLog(key));
  }
  return std::string(key);
}

}  // namespace qm::logreader
