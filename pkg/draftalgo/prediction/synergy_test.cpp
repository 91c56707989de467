/*
 * Fixes the table sizes, the exact findings for single pairs, the keyword tests, and the score and
 * top reasons of whole pools. Small builders create cards with few traits set, which keeps
 * unrelated rules from adding findings to a case. The pair cases compare whole SynergyScore lists,
 * so a change to wording, weight, score or order in the code shows up as a failure here.
 */
#include "pkg/draftalgo/prediction/synergy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::draftalgo::prediction {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A creature that is not a spell, so neither the "spells" flag nor the instant and sorcery rule
// applies to cards built on it.
CardData Named(std::string name) {
  CardData c;
  c.name = std::move(name);
  c.is_creature = true;
  return c;
}

CardData Typed(std::string name, std::vector<std::string> types) {
  CardData c = Named(std::move(name));
  c.types = std::move(types);
  return c;
}

CardData WithText(std::string name, std::string oracle_text) {
  CardData c = Named(std::move(name));
  c.oracle_text = std::move(oracle_text);
  return c;
}

// Leaves is_creature false, which the instant and sorcery rule requires.
CardData Spell(std::string name) {
  CardData c;
  c.name = std::move(name);
  c.is_spell = true;
  return c;
}

CardData Keyworded(std::string name, std::vector<std::string> keywords) {
  CardData c = Named(std::move(name));
  c.keywords = std::move(keywords);
  return c;
}

CardData Colored(std::string name, std::string color) {
  CardData c = Named(std::move(name));
  c.color = std::move(color);
  return c;
}

// Guards against a row or word lost in an edit; a deliberate change to a table has to update these
// numbers. The lords add up as 4 + 4 for elf and goblin plus 13 rows of 3, which is 47.
TEST(Synergy, TablesAreWhole) {
  size_t lords = 0, keywords = 0;
  for (const auto& e : detail::CreatureTypeLords()) lords += e.lords.size();
  for (const auto& e : detail::Mechanics()) keywords += e.keywords.size();
  EXPECT_EQ(detail::CreatureTypeLords().size(), 15u);
  EXPECT_EQ(lords, 47u);
  EXPECT_EQ(detail::Mechanics().size(), 10u);
  EXPECT_EQ(keywords, 47u);
  EXPECT_EQ(detail::RelevantCreatureTypes().size(), 25u);
}

// Runs one pair per case through FindSynergies. Several cases differ only in which card plays
// which part, because card_a and card_b must keep the input order even when the reason names b
// first.
TEST(Synergy, PairTable) {
  struct Case {
    const char* name;
    CardData a, b;
    // The findings in the order they are appended; an empty list means the pair must yield
    // nothing.
    std::vector<SynergyScore> want;
  };
  const Case cases[] = {
      {"lord named in b buffs a's type, in any letter case",
       Typed("Goblin Guide", {"Creature", "Goblin"}),
       Named("KRENKO, Mob Boss"),
       {{"Goblin Guide", "KRENKO, Mob Boss", "tribal", 0.8,
         "KRENKO, Mob Boss buffs Goblin creatures like Goblin Guide", 0.15}}},
      {"lord named in a buffs b's type",
       Named("Elvish Archdruid"),
       Typed("Llanowar Elves", {"Elf"}),
       {{"Elvish Archdruid", "Llanowar Elves", "tribal", 0.8,
         "Elvish Archdruid buffs Elf creatures like Llanowar Elves", 0.15}}},
      {"shared type ignoring case, as a spells it",
       Typed("Elf Scout", {"Elf", "Warrior"}),
       Typed("Elf Guard", {"elf"}),
       {{"Elf Scout", "Elf Guard", "tribal", 0.5, "Both cards are Elfs", 0.05}}},
      {"a type without lords still shares",
       Typed("Squire", {"Soldier"}),
       Typed("Veteran", {"SOLDIER"}),
       {{"Squire", "Veteran", "tribal", 0.5, "Both cards are Soldiers", 0.05}}},
      {"a shared type outside the set", Typed("A", {"Horror"}), Typed("B", {"Horror"}), {}},
      {"mechanic of a, payoff of b",
       WithText("Altar", "Sacrifice a creature: scry 1."),
       WithText("Bat", "When this creature dies, draw a card."),
       {{"Altar", "Bat", "mechanical", 0.7, "Altar (sacrifice) synergizes with Bat", 0.12}}},
      {"mechanic of b, payoff of a",
       Keyworded("Mentor Knight", {"Mentor"}),
       WithText("Counter Mage", "Put two counters on it."),
       {{"Mentor Knight", "Counter Mage", "mechanical", 0.7,
         "Counter Mage (counters) synergizes with Mentor Knight", 0.12}}},
      {"a spell with a magecraft card",
       Spell("Shock"),
       Keyworded("Apprentice", {"Magecraft"}),
       {{"Shock", "Apprentice", "mechanical", 0.7, "Shock (spells) synergizes with Apprentice",
         0.12},
        {"Shock", "Apprentice", "mechanical", 0.75, "Shock triggers Apprentice's spell payoff",
         0.13}}},
      {"same colour",
       Colored("A", "R"),
       Colored("B", "R"),
       {{"A", "B", "color", 0.4, "Both cards are Red (color consistency)", 0.03}}},
      {"an unnamed colour text stays as it is",
       Colored("A", "WU"),
       Colored("B", "WU"),
       {{"A", "B", "color", 0.4, "Both cards are WU (color consistency)", 0.03}}},
      {"colourless cards share nothing", Colored("A", "C"), Colored("B", "C"), {}},
      {"no colour", Colored("A", ""), Colored("B", ""), {}},
      {"different colours", Colored("A", "R"), Colored("B", "G"), {}},
  };
  for (const Case& c : cases) {
    // Scores and weights are compared exactly, which works because the code passes its literals
    // through without arithmetic.
    EXPECT_EQ(detail::FindSynergies(c.a, c.b), c.want) << c.name;
  }
}

// Checks the keyword and mechanic tests on single cards, both by text and by flags.
TEST(Synergy, Keywords) {
  // Both a creature and a spell, with no text, so only the flags can decide: is_creature keeps it
  // from passing as an instant.
  CardData spell_creature = Named("Adventurer");
  spell_creature.is_spell = true;
  struct Case {
    const char* name;
    std::string_view keyword;
    CardData card;
    bool want;
  };
  const Case cases[] = {
      {"instant: a non-creature spell", "instant", Spell("Shock"), true},
      {"sorcery: a non-creature spell", "sorcery", Spell("Shock"), true},
      {"instant: never a creature", "instant", spell_creature, false},
      {"keyword inside a keyword, any case", "first strike", Keyworded("K", {"FIRST STRIKE"}),
       true},
      {"keyword in the rules text", "surveil", WithText("S", "Surveil 2."), true},
      {"absent", "flashback", WithText("S", "Draw a card."), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::HasKeyword(c.keyword, c.card), c.want) << c.name;
  }
  // Neither card has any text, so the is_spell flag alone makes the difference.
  EXPECT_TRUE(detail::HasMechanic("spells", Spell("Shock")));
  EXPECT_FALSE(detail::HasMechanic("spells", Named("Bear")));
  EXPECT_TRUE(detail::ContainsIgnoreCase("Krenko, Mob Boss", "KRENKO"));
  // An empty text is found at position 0 of any text, even of an empty one.
  EXPECT_TRUE(detail::ContainsIgnoreCase("", ""));
}

// Covers too few cards, one plain finding, and a pool whose raw score goes over the top.
TEST(CalculateSynergy, Scores) {
  const SynergyResult none = CalculateSynergy({Colored("A", "R")});
  EXPECT_EQ(none.overall_score, 0.5);
  EXPECT_THAT(none.synergy_pairs, IsEmpty());
  EXPECT_THAT(none.top_synergies, IsEmpty());
  EXPECT_EQ(CalculateSynergy({}).overall_score, 0.5);

  const SynergyResult red = CalculateSynergy({Colored("A", "R"), Colored("B", "R")});
  // The single finding weighs 0.03, which over 2 cards is 0.015. The tolerance absorbs
  // floating-point rounding in the sum.
  EXPECT_NEAR(red.overall_score, 0.5 + 0.3 * 1 + 0.2 * 0.015, 1e-12);
  EXPECT_EQ(red.color_synergies, 1);
  EXPECT_THAT(red.top_synergies, ElementsAre("Both cards are Red (color consistency)"));

  // Several synergies per pair push the pair term past 0.3; the score stops at 1.
  CardData spell = Spell("Shock");
  spell.color = "R";
  spell.keywords = {"Magecraft"};
  // Copied after the colour and keyword are set, so the two cards differ in name only.
  CardData other = spell;
  other.name = "Jolt";
  const SynergyResult many = CalculateSynergy({spell, other});
  // One pair yields four findings: the "spells" row, magecraft in both directions, and the colour.
  // The raw score starts at 0.5 + 0.3 * 4 = 1.7, and the clamp returns exactly 1.0, so an exact
  // comparison holds.
  EXPECT_EQ(many.overall_score, 1.0);
  EXPECT_EQ(many.mech_synergies, 3);
  EXPECT_EQ(many.color_synergies, 1);
}

// The findings arrive with weights 0.15 and 0.03 (lord and goblin), 0.12 and 0.13 (spell and
// wizard), then 0.05 (wizard and soldier). Sorting must move the colour reason from second to last
// and put the magecraft trigger ahead of the "spells" row. Five findings just fill the limit, so
// all of them are listed.
TEST(CalculateSynergy, TopReasonsByWeight) {
  CardData lord = Named("Krenko, Tin Street Kingpin");
  lord.color = "R";
  CardData goblin = Typed("Goblin Guide", {"Goblin"});
  goblin.color = "R";
  CardData spell = Spell("Shock");
  CardData wizard = Keyworded("Apprentice", {"Magecraft"});
  // Soldier has no row of lords, so this card and Squire can match only by the shared type.
  wizard.types = {"Soldier"};
  CardData soldier = Typed("Squire", {"Soldier"});
  const SynergyResult r = CalculateSynergy({lord, goblin, spell, wizard, soldier});
  EXPECT_THAT(r.top_synergies,
              ElementsAre("Krenko, Tin Street Kingpin buffs Goblin creatures like Goblin Guide",
                          "Shock triggers Apprentice's spell payoff",
                          "Shock (spells) synergizes with Apprentice", "Both cards are Soldiers",
                          "Both cards are Red (color consistency)"));
  EXPECT_EQ(r.tribal_synergies, 2);
  EXPECT_EQ(r.mech_synergies, 2);
  EXPECT_EQ(r.color_synergies, 1);
}

}  // namespace
}  // namespace qm::draftalgo::prediction
