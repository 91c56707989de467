// LineArenaPool: recycled first blocks for the arenas that hold the JSON
// trees of log lines (the log reader's entries, the game-rules-engine
// library's).
//
// Each line's tree lives in its own monotonic arena: quick to fill, freed
// whole with the tree. Taking every arena's memory fresh from the system
// costs page faults on every large line; a pool hands the first block of a
// finished arena to the next line of the same pool instead.
//
// Ownership: an arena holds its block and a share of the pool, and gives the
// block back when the last value allocated in it is destroyed, on whatever
// task that is. So a tree may outlive the pool's owner and the lines after
// it, and two live arenas never share a block.
//
// Blocks come in sizes of 4 KiB, 8 KiB, ... 1 MiB, the smallest at least
// four times the line's JSON text (a tree takes about three times its text
// in the game's logs); a tree larger than its block goes on in heap blocks
// that are freed with it. Free blocks beyond kLineArenaKeepBytes are freed.
//
//   base::LineArenaPool arenas;
//   auto tree = base::json::Parse(text, arenas.NewArena(text.size()));
#pragma once

#include <boost/json/storage_ptr.hpp>
#include <cstddef>
#include <memory>

namespace qm::base {

// Most bytes of free blocks a pool keeps for reuse, unless its owner says.
inline constexpr size_t kLineArenaKeepBytes = 4 << 20;

namespace detail {
class ArenaBlocks;
}

// An arena whose owner keeps it alive, and a plain pointer to it for the
// trees allocated there: destroying such a tree frees nothing and, as the
// pointer is not shared and the arena's deallocate does nothing, Boost.JSON
// does not walk it. The tree must be destroyed before the owner lets go.
struct OwnedArena {
  std::shared_ptr<boost::json::memory_resource> owner;
  boost::json::storage_ptr storage;  // not owning
};

class LineArenaPool {
 public:
  // An empty pool keeping at most keep_bytes of free blocks; blocks are made
  // as lines need them. Copies share the pool.
  explicit LineArenaPool(size_t keep_bytes = kLineArenaKeepBytes);

  // A new arena for the tree of a JSON text of text_bytes, its first block
  // taken from the pool (or made). Safe from any task.
  boost::json::storage_ptr NewArena(size_t text_bytes);
  // As above, kept alive by its owner instead of by the tree (OwnedArena).
  OwnedArena NewOwnedArena(size_t text_bytes);

  // Bytes of the free blocks waiting for reuse.
  size_t FreeBytes() const;

 private:
  std::shared_ptr<detail::ArenaBlocks> blocks_;
};

}  // namespace qm::base
