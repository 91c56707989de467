/*
 * Checks that a pool trims its free blocks to the limit it was built with once the trees holding
 * them are destroyed.
 */
#include "pkg/base/line_arena.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/json.h"

namespace qm::base {
namespace {

TEST(LineArenaPool, KeepsFreeBlocksUpToItsOwnLimit) {
  // Room for two of the smallest blocks, while the loop below takes three.
  LineArenaPool arenas(2 * 4096);
  const std::string text = R"({"k":"small"})";
  {
    std::vector<json::value> live;
    for (int i = 0; i < 3; ++i) live.push_back(*json::Parse(text, arenas.NewArena(text.size())));
    EXPECT_EQ(arenas.FreeBytes(), 0u);
  }
  EXPECT_EQ(arenas.FreeBytes(), 2 * 4096u) << "the third 4 KiB block went back to the system";
}

}  // namespace
}  // namespace qm::base
