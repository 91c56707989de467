/*
 * Scores how well a list of cards works together by testing every pair once and collecting a
 * weighted, worded finding for each rule that matches. CalculateSynergy lower-cases each card once
 * into a Prepared, sends the pairs with i < j to FindPreparedSynergies, and folds the findings
 * into counts, an overall score and the top reasons. The detail functions run the same tests on
 * plain CardData by preparing it on the spot. The order of cards, rules and table rows shows in
 * the result, because findings are appended as found and ties in weight keep that order.
 */
#include "pkg/draftalgo/prediction/synergy.h"

#include <algorithm>
#include <optional>

#include "pkg/base/text.h"

namespace qm::draftalgo::prediction {

namespace {

constexpr size_t kTopSynergies = 5;

// A card with its texts lower-cased once, as every case-insensitive test of
// a pair reads them.
struct Prepared {
  explicit Prepared(const CardData& c) : card(c), name(base::LowerAscii(c.name)) {
    for (const std::string& t : c.types) types.push_back(base::LowerAscii(t));
    for (const std::string& k : c.keywords) keywords.push_back(base::LowerAscii(k));
    oracle_text = base::LowerAscii(c.oracle_text);
  }

  // Some keyword or the rules text holds the lower-case word.
  bool Mentions(std::string_view word) const {
    // A substring match, so "counters" is found in "put two counters on it." The card's name is
    // not searched. The word must already be lower case, which the two callers below see to.
    return oracle_text.find(word) != std::string::npos ||
           std::any_of(keywords.begin(), keywords.end(),
                       [&](const std::string& k) { return k.find(word) != std::string::npos; });
  }

  // A reference, not a copy: the CardData must outlive this object. It supplies the original
  // spelling for names and reasons.
  const CardData& card;
  std::string name;
  // Index for index the same as card.types; the tribal checks match here and quote the original
  // spelling at the same index.
  std::vector<std::string> types;
  std::vector<std::string> keywords;
  std::string oracle_text;
};

// "spells" also holds by the is_spell flag, without any text. That comparison is exact, so the
// mechanic must be passed in lower case for the flag to count.
bool HasMechanicPrepared(std::string_view mechanic, const Prepared& p) {
  return p.Mentions(base::LowerAscii(mechanic)) || (mechanic == "spells" && p.card.is_spell);
}

// A non-creature spell passes for both "instant" and "sorcery", since is_spell alone does not tell
// them apart.
bool HasKeywordPrepared(std::string_view keyword, const Prepared& p) {
  return p.Mentions(base::LowerAscii(keyword)) ||
         ((keyword == "instant" || keyword == "sorcery") && p.card.is_spell && !p.card.is_creature);
}

bool IsRelevantCreatureType(std::string_view lower_type) {
  const auto& types = detail::RelevantCreatureTypes();
  return std::find(types.begin(), types.end(), lower_type) != types.end();
}

const detail::LordEntry* LordsOf(std::string_view lower_type) {
  for (const detail::LordEntry& e : detail::CreatureTypeLords()) {
    if (e.type == lower_type) return &e;
  }
  return nullptr;
}

SynergyScore Synergy(const Prepared& a, const Prepared& b, std::string_view type, double score,
                     double weight, std::string reason) {
  return SynergyScore{a.card.name, b.card.name,       std::string(type),
                      score,       std::move(reason), weight};
}

// A lord of one of holder's types named inside lord's name.
bool BuffsTypeOf(const Prepared& holder, const Prepared& lord, std::string* type_out) {
  for (size_t i = 0; i < holder.types.size(); ++i) {
    const detail::LordEntry* entry = LordsOf(holder.types[i]);
    if (entry == nullptr) continue;
    for (std::string_view name : entry->lords) {
      if (lord.name.find(name) != std::string::npos) {
        *type_out = holder.card.types[i];
        return true;
      }
    }
  }
  return false;
}

// Yields at most one finding, strongest first: b as lord of a, then a as lord of b, then a shared
// type. Two cards that buff each other therefore report only b's buff, and a lord that shares the
// type scores 0.8, not 0.8 and 0.5.
std::optional<SynergyScore> CheckTribalSynergy(const Prepared& a, const Prepared& b) {
  std::string type;
  if (BuffsTypeOf(a, b, &type)) {
    return Synergy(a, b, kTribal, 0.8, 0.15,
                   b.card.name + " buffs " + type + " creatures like " + a.card.name);
  }
  if (BuffsTypeOf(b, a, &type)) {
    return Synergy(a, b, kTribal, 0.8, 0.15,
                   a.card.name + " buffs " + type + " creatures like " + b.card.name);
  }
  for (size_t i = 0; i < a.types.size(); ++i) {
    // Words such as "creature" are not in the table, so two creatures do not match merely for
    // being creatures.
    if (!IsRelevantCreatureType(a.types[i])) continue;
    if (std::find(b.types.begin(), b.types.end(), a.types[i]) != b.types.end()) {
      return Synergy(a, b, kTribal, 0.5, 0.05, "Both cards are " + a.card.types[i] + "s");
    }
  }
  return std::nullopt;
}

// The holder has the mechanic and the other card one of its payoffs.
bool MechanicPaysOff(const detail::MechanicEntry& m, const Prepared& holder,
                     const Prepared& other) {
  if (!HasMechanicPrepared(m.mechanic, holder)) return false;
  return std::any_of(m.keywords.begin(), m.keywords.end(),
                     [&](std::string_view k) { return HasKeywordPrepared(k, other); });
}

// Each table row adds at most one finding, with a tried as the holder before b, but several rows
// may match the same pair. The magecraft checks come on top: a spell beside a magecraft card gives
// 0.7 from the "spells" row and 0.75 from below.
void CheckMechanicalSynergies(const Prepared& a, const Prepared& b,
                              std::vector<SynergyScore>& out) {
  const std::string_view mech = kMechanical;
  for (const detail::MechanicEntry& m : detail::Mechanics()) {
    const std::string mechanic(m.mechanic);
    if (MechanicPaysOff(m, a, b)) {
      out.push_back(Synergy(a, b, mech, 0.7, 0.12,
                            a.card.name + " (" + mechanic + ") synergizes with " + b.card.name));
    } else if (MechanicPaysOff(m, b, a)) {
      out.push_back(Synergy(a, b, mech, 0.7, 0.12,
                            b.card.name + " (" + mechanic + ") synergizes with " + a.card.name));
    }
  }
  // Two independent tests, not an either-or: two spells that both mention magecraft trigger each
  // other and add two findings.
  if (a.card.is_spell && HasKeywordPrepared("magecraft", b)) {
    out.push_back(Synergy(a, b, mech, 0.75, 0.13,
                          a.card.name + " triggers " + b.card.name + "'s spell payoff"));
  }
  if (b.card.is_spell && HasKeywordPrepared("magecraft", a)) {
    out.push_back(Synergy(a, b, mech, 0.75, 0.13,
                          b.card.name + " triggers " + a.card.name + "'s spell payoff"));
  }
}

std::optional<SynergyScore> CheckColorSynergy(const Prepared& a, const Prepared& b) {
  const std::string& color = a.card.color;
  // The whole colour text is compared, so "WU" matches "WU" but not "W".
  if (color.empty() || color == "C" || color != b.card.color) return std::nullopt;
  return Synergy(a, b, kColor, 0.4, 0.03,
                 "Both cards are " + detail::ColorName(color) + " (color consistency)");
}

void FindPreparedSynergies(const Prepared& a, const Prepared& b, std::vector<SynergyScore>& out) {
  if (auto tribal = CheckTribalSynergy(a, b)) out.push_back(std::move(*tribal));
  CheckMechanicalSynergies(a, b, out);
  if (auto color = CheckColorSynergy(a, b)) out.push_back(std::move(*color));
}

std::vector<std::string> TopSynergyReasons(const std::vector<SynergyScore>& pairs, size_t limit) {
  // Sorts pointers to spare copying the findings; they stay valid because pairs is not changed
  // here.
  std::vector<const SynergyScore*> sorted;
  sorted.reserve(pairs.size());
  for (const SynergyScore& s : pairs) sorted.push_back(&s);
  std::stable_sort(sorted.begin(), sorted.end(), [](const SynergyScore* x, const SynergyScore* y) {
    return x->weight > y->weight;
  });
  std::vector<std::string> reasons;
  for (size_t i = 0; i < sorted.size() && i < limit; ++i) reasons.push_back(sorted[i]->reason);
  return reasons;
}

double Clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

namespace detail {

// Entries must be lower case, since they are compared with lower-cased types and names. A short
// entry such as "krenko" matches any card name that contains it. The views point at string
// literals, so they never dangle.
const std::vector<LordEntry>& CreatureTypeLords() {
  static const std::vector<LordEntry> table = {
      {"elf", {"elvish archdruid", "elvish warmaster", "dwynen", "imperious perfect"}},
      {"goblin", {"goblin chieftain", "goblin warchief", "krenko", "goblin trashmaster"}},
      {"vampire", {"bloodline keeper", "vampire nocturnus", "captivating vampire"}},
      {"zombie", {"lord of the accursed", "death baron", "undead warchief"}},
      {"human", {"thalia's lieutenant", "champion of the parish", "mayor of avabruck"}},
      {"warrior", {"blood-chin fanatic", "chief of the edge", "blood-chin rager"}},
      {"merfolk", {"master of the pearl trident", "lord of atlantis", "merfolk mistbinder"}},
      {"wizard", {"naban", "patron wizard", "sage of fables"}},
      {"knight", {"knight exemplar", "acclaimed contender", "inspiring veteran"}},
      {"spirit", {"drogskol captain", "supreme phantom", "rattlechains"}},
      {"elemental", {"risen reef", "omnath", "creeping trailblazer"}},
      {"cleric", {"righteous valkyrie", "orah", "speaker of the heavens"}},
      {"rogue", {"soaring thought-thief", "thieves' guild enforcer", "robber of the rich"}},
      {"angel", {"resplendent angel", "lyra dawnbringer", "angel of vitality"}},
      {"dragon", {"utvara hellkite", "lathliss", "dragon tempest"}},
  };
  return table;
}

// Row order decides the order of a pair's mechanical findings, and so which reason comes first
// among equal weights. A word may serve as mechanic in one row and payoff in another, as
// "sacrifice" does.
const std::vector<MechanicEntry>& Mechanics() {
  static const std::vector<MechanicEntry> table = {
      {"sacrifice",
       {"death trigger", "blood artist", "mayhem devil", "cruel celebrant", "creates token",
        "dies"}},
      {"tokens", {"populate", "anthem", "goes wide", "+1/+1 counters", "convoke", "sacrifice"}},
      {"counters", {"proliferate", "modular", "evolve", "mentor", "adapt"}},
      {"graveyard", {"escape", "flashback", "surveil", "delve", "self-mill", "reanimate"}},
      {"spells", {"magecraft", "prowess", "storm", "cantrip", "instant", "sorcery"}},
      {"lifegain", {"soul sister", "ajani's pridemate", "heliod", "resplendent angel"}},
      {"artifacts", {"affinity", "metalcraft", "improvise", "modular"}},
      {"enchantments", {"constellation", "aura", "enchantress"}},
      {"flying", {"favorable winds", "empyrean eagle", "thunderclap wyvern"}},
      {"deathtouch", {"fight", "first strike", "ping", "pinger"}},
  };
  return table;
}

// The first fifteen types also have a row in CreatureTypeLords; those from "soldier" on can score
// only as a shared type.
const std::vector<std::string_view>& RelevantCreatureTypes() {
  static const std::vector<std::string_view> table = {
      "elf",    "goblin",  "vampire", "zombie",    "human",  "warrior", "merfolk",
      "wizard", "knight",  "spirit",  "elemental", "cleric", "rogue",   "angel",
      "dragon", "soldier", "pirate",  "dinosaur",  "faerie", "beast",   "cat",
      "bird",   "dog",     "rat",     "sliver"};
  return table;
}

bool ContainsIgnoreCase(std::string_view s, std::string_view sub) {
  return base::LowerAscii(s).find(base::LowerAscii(sub)) != std::string::npos;
}

bool HasMechanic(std::string_view mechanic, const CardData& card) {
  return HasMechanicPrepared(mechanic, Prepared(card));
}

bool HasKeyword(std::string_view keyword, const CardData& card) {
  return HasKeywordPrepared(keyword, Prepared(card));
}

std::string ColorName(std::string_view color) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"W", "White"}, {"U", "Blue"},  {"B", "Black"},
      {"R", "Red"},   {"G", "Green"}, {"C", "Colorless"}};
  for (const auto& [letter, name] : kNames) {
    if (letter == color) return std::string(name);
  }
  return std::string(color);
}

std::vector<SynergyScore> FindSynergies(const CardData& a, const CardData& b) {
  std::vector<SynergyScore> out;
  // The temporaries live until the call returns, and the findings hold copies of the names, so
  // nothing in out refers back to them.
  FindPreparedSynergies(Prepared(a), Prepared(b), out);
  return out;
}

}  // namespace detail

SynergyResult CalculateSynergy(const std::vector<CardData>& cards) {
  SynergyResult result;
  const size_t n = cards.size();
  // Also keeps the divisions below from dividing by zero, as 0 or 1 card makes no pair.
  if (n < 2) {
    result.overall_score = 0.5;
    return result;
  }
  std::vector<Prepared> prepared;
  prepared.reserve(n);
  // Each Prepared refers to an element of cards, which stays unchanged for the whole call.
  for (const CardData& c : cards) prepared.emplace_back(c);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      FindPreparedSynergies(prepared[i], prepared[j], result.synergy_pairs);
    }
  }
  double total_weight = 0;
  for (const SynergyScore& s : result.synergy_pairs) {
    if (s.synergy_type == kTribal) ++result.tribal_synergies;
    if (s.synergy_type == kMechanical) ++result.mech_synergies;
    if (s.synergy_type == kColor) ++result.color_synergies;
    total_weight += s.weight;
  }
  // One of n and n - 1 is even, so the integer division is exact: 5 cards give 10 pairs.
  const double possible = static_cast<double>(n * (n - 1) / 2);
  // Counts findings, not distinct pairs, so found / possible can exceed 1 and the clamp is needed.
  // Two red cards with no other link give 1 finding of weight 0.03: 0.5 + 0.3 * 1 + 0.2 * (0.03 /
  // 2) = 0.803. No term is negative, so the score does not fall below 0.5.
  const double found = static_cast<double>(result.synergy_pairs.size());
  result.overall_score = Clamp01(0.5 + 0.3 * (found / possible) +
                                 0.2 * std::min(total_weight / static_cast<double>(n), 1.0));
  result.top_synergies = TopSynergyReasons(result.synergy_pairs, kTopSynergies);
  return result;
}

}  // namespace qm::draftalgo::prediction
