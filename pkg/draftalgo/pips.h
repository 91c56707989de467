// Pips: how many coloured mana symbols of each colour a mana cost needs.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm::draftalgo {

// Colour letter ("W", "U", "B", "R", "G") -> number of its symbols. Holds
// only the colours that occur.
using PipCounts = std::map<std::string, int, std::less<>>;

// The pip counts of a mana cost in brace notation ("{2}{W}{W}" gives W 2).
//  - An empty cost gives nullopt; any other cost a table, possibly empty
//    ("{X}{C}", or "2W" without braces).
//  - Each brace symbol is split on "/" and every part that is one colour
//    letter (either case) counts 1 for it: hybrid {W/U} counts W and U, {2/W}
//    and Phyrexian {W/P} count W. Text outside braces is ignored; an
//    unterminated "{" ends the face, keeping what was counted before it.
//  - Faces joined by " // " are counted apart and each colour keeps its
//    largest count over the faces ("{1}{R} // {2}{R}{R}" gives R 2).
std::optional<PipCounts> Pips(std::string_view mana_cost);

// The count of colour in pips, 0 when it has none.
int PipsOf(const PipCounts& pips, std::string_view colour);

}  // namespace qm::draftalgo
