/*
 * Runs Pips over a table of costs that covers symbol kinds, face handling and malformed text, then
 * checks PipsOf on a colour that is absent.
 */
#include "pkg/draftalgo/pips.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm::draftalgo {
namespace {

TEST(Pips, Table) {
  struct Case {
    const char* name;
    std::string cost;
    std::optional<PipCounts> want;
  };
  // In "{W}{U // {B}" the faces are cut before braces are matched, so the open "{U" cannot swallow
  // the "}" of the second face. "{R}//{R}" has no spaces around its slashes and is one face, which
  // adds up to 2 where two faces would give 1.
  const Case cases[] = {
      {"empty cost is absent", "", std::nullopt},
      {"generic and colourless symbols give an empty table", "{X}{C}", PipCounts{}},
      {"no braces gives an empty table", "2W", PipCounts{}},
      {"two of one colour", "{2}{W}{W}", PipCounts{{"W", 2}}},
      {"hybrid counts each colour", "{W/U}{W}", PipCounts{{"W", 2}, {"U", 1}}},
      {"two-generic hybrid counts its colour", "{2/W}", PipCounts{{"W", 1}}},
      {"Phyrexian counts its colour", "{G/P}", PipCounts{{"G", 1}}},
      {"lower case", "{w}", PipCounts{{"W", 1}}},
      {"faces take the maximum, not the sum", "{1}{R} // {2}{R}{R}", PipCounts{{"R", 2}}},
      {"faces of different colours", "{W} // {U}", PipCounts{{"W", 1}, {"U", 1}}},
      {"unterminated symbol ends the face", "{W}{U", PipCounts{{"W", 1}}},
      {"unterminated symbol ends only its face", "{W}{U // {B}", PipCounts{{"W", 1}, {"B", 1}}},
      {"slashes without spaces are one face", "{R}//{R}", PipCounts{{"R", 2}}},
      {"text outside braces ignored", "W{U}R", PipCounts{{"U", 1}}},
      {"longer parts and empty parts count nothing", "{WU}{/}{W//U}",
       PipCounts{{"W", 1}, {"U", 1}}},
      {"every colour", "{W}{U}{B}{R}{G}",
       PipCounts{{"W", 1}, {"U", 1}, {"B", 1}, {"R", 1}, {"G", 1}}},
  };
  for (const Case& c : cases) {
    // Compares optionals, so nullopt for an empty cost and an empty table for a colourless one are
    // told apart.
    EXPECT_EQ(Pips(c.cost), c.want) << c.name;
  }
}

TEST(Pips, PipsOfAMissingColourIsZero) {
  PipCounts pips{{"R", 2}};
  EXPECT_EQ(PipsOf(pips, "R"), 2);
  EXPECT_EQ(PipsOf(pips, "W"), 0);
}

}  // namespace
}  // namespace qm::draftalgo
