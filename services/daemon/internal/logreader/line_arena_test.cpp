#include "services/daemon/internal/logreader/line_arena.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/base/chan.h"
#include "services/daemon/internal/logreader/entry.h"

namespace qm::logreader {
namespace {

// An address inside the tree's first block, at one offset for texts of one shape.
const void* TreeAddress(const LogEntry& e) { return &*e.json.as_object().begin(); }

// A JSON line of about text_bytes.
std::string LineOf(size_t text_bytes, char fill = 'x') {
  return R"([Tag] {"k":")" + std::string(text_bytes, fill) + R"("})";
}

TEST(LineArenaPool, LiveEntriesNeverShareABlockAndFinishedOnesPassItOn) {
  LineArenaPool arenas;
  auto a = std::make_unique<LogEntry>(EntryFromLine(LineOf(100, 'a'), arenas));
  LogEntry b = EntryFromLine(LineOf(100, 'b'), arenas);
  ASSERT_TRUE(a->is_json && b.is_json);
  EXPECT_NE(TreeAddress(*a), TreeAddress(b));
  const void* a_block = TreeAddress(*a);
  EXPECT_EQ(arenas.FreeBytes(), 0u);

  a.reset();
  EXPECT_EQ(arenas.FreeBytes(), 4096u) << "the block waits for the next line";
  LogEntry c = EntryFromLine(LineOf(100, 'c'), arenas);
  EXPECT_EQ(TreeAddress(c), a_block) << "the next line reuses it";
  EXPECT_EQ(arenas.FreeBytes(), 0u);
  EXPECT_EQ(b.Json()["k"].Str(), std::string(100, 'b'));
  EXPECT_EQ(c.Json()["k"].Str(), std::string(100, 'c'));
}

TEST(LineArenaPool, EntryKeepsItsArenaThroughMovesAndCopiesLeaveIt) {
  LineArenaPool arenas;
  LogEntry copy;
  {
    LogEntry e = EntryFromLine(R"({"x":12.7,"nested":{"l":[1.5]}})", arenas);
    ASSERT_TRUE(e.is_json);
    const void* tree = TreeAddress(e);
    EXPECT_TRUE(e.json.storage().is_deallocate_trivial());
    LogEntry moved = std::move(e);
    LogEntry assigned = EntryFromLine(std::string(R"({"y":1})"), arenas);
    assigned = std::move(moved);
    EXPECT_EQ(TreeAddress(assigned), tree) << "a move re-seats the tree, never copies it";
    copy = assigned;
    EXPECT_NE(TreeAddress(copy), tree);
    EXPECT_FALSE(copy.json.storage().is_deallocate_trivial()) << "a copy lives on the heap";
  }
  EXPECT_EQ(arenas.FreeBytes(), 2 * 4096u) << "both blocks came back; the copy holds none";
  EXPECT_EQ(copy.Json()["x"].Num(), 12.7);
  EXPECT_EQ(copy.Json()["nested"]["l"][0].Num(), 1.5);
}

// The entry owns its tree's arena; the tree holds a plain pointer, so it is
// freed whole with the entry. A moved-from entry keeps nothing that points
// into the arena that went with the tree: what it decodes or is given later
// is its own.
TEST(LineArenaPool, TheTreeHoldsNoShareOfItsArenaAndAMovedFromEntryNoneOfAnother) {
  LineArenaPool arenas;
  LogEntry e = EntryFromLine(LineOf(100), arenas);
  ASSERT_TRUE(e.is_json && e.arena);
  EXPECT_TRUE(e.json.storage().is_not_shared_and_deallocate_is_trivial());
  const boost::json::memory_resource* arena = e.arena.get();
  EXPECT_EQ(e.json.storage().get(), arena);
  LogEntry moved = std::move(e);
  EXPECT_NE(e.json.storage().get(), arena);
  e.json = *base::json::Parse(R"({"late":[1,2,3]})");
  LogEntry assigned;
  assigned = std::move(moved);
  EXPECT_NE(moved.json.storage().get(), arena);
  EXPECT_EQ(assigned.json.storage().get(), arena);
  moved.json = *base::json::Parse(R"({"later":[4]})");
  { LogEntry gone = std::move(assigned); }
  EXPECT_EQ(arenas.FreeBytes(), 4096u) << "the block came back with the tree";
  EXPECT_EQ(e.Json()["late"][2].Int(), 3);
  EXPECT_EQ(moved.Json()["later"][0].Int(), 4);
}

TEST(LineArenaPool, TreesLargerThanTheBiggestBlockGrowPastIt) {
  LineArenaPool arenas;
  std::string big = "{\"list\":[";
  for (int i = 0; i < 200000; ++i) big += std::to_string(i) + ",";
  big += "-1]}";  // about 1.3 MB of text: its tree is several times the 1 MiB block
  {
    LogEntry e = EntryFromLine(big, arenas);
    ASSERT_TRUE(e.is_json);
    EXPECT_EQ(e.Json()["list"].Size(), 200001u);
    EXPECT_EQ(e.Json()["list"][199999].Int(), 199999);
  }
  EXPECT_EQ(arenas.FreeBytes(), 1u << 20) << "only the first block is kept";
}

TEST(LineArenaPool, KeepsABoundedAmountOfFreeBlocks) {
  LineArenaPool arenas;
  {
    std::vector<LogEntry> live;
    for (int i = 0; i < 6; ++i) live.push_back(EntryFromLine(LineOf(300 * 1024), arenas));
  }
  EXPECT_EQ(arenas.FreeBytes(), kLineArenaKeepBytes);
}

TEST(LineArenaPool, EntriesOutliveThePoolAndDieOnAnotherTask) {
  auto queue = base::MakeChan<LogEntry>(8);
  std::jthread consumer([&queue] {
    size_t n = 0;
    while (auto e = queue->Recv()) {
      EXPECT_EQ(e->Json()["k"].Str().size(), 1000 + n % 7000) << n;
      ++n;
    }
    EXPECT_EQ(n, 2000u);
  });
  {
    LineArenaPool arenas;
    for (size_t n = 0; n < 2000; ++n) {
      queue->Send(EntryFromLine(LineOf(1000 + n % 7000), arenas));
    }
  }  // the pool's owner is gone while entries still wait in the queue
  queue->Close();
}

}  // namespace
}  // namespace qm::logreader
