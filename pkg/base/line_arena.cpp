#include "pkg/base/line_arena.h"

#include <boost/json/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace qm::base {
namespace detail {

// The free blocks of one pool, by size class; shared by the pool's owner
// and every live arena.
class ArenaBlocks {
 public:
  static constexpr size_t kMinBlock = 4096;
  static constexpr size_t kClasses = 9;  // 4 KiB ... 1 MiB

  static size_t Bytes(size_t size_class) { return kMinBlock << size_class; }

  // The smallest class of at least four times text_bytes, or the largest.
  static size_t ClassFor(size_t text_bytes) {
    size_t size_class = 0;
    while (size_class + 1 < kClasses && Bytes(size_class) / 4 < text_bytes) ++size_class;
    return size_class;
  }

  explicit ArenaBlocks(size_t keep_bytes) : keep_bytes_(keep_bytes) {}

  std::unique_ptr<unsigned char[]> Take(size_t size_class) {
    {
      std::lock_guard lock(mu_);
      auto& free = free_[size_class];
      if (!free.empty()) {
        auto block = std::move(free.back());
        free.pop_back();
        free_bytes_ -= Bytes(size_class);
        return block;
      }
    }
    return std::make_unique_for_overwrite<unsigned char[]>(Bytes(size_class));
  }

  void Give(size_t size_class, std::unique_ptr<unsigned char[]> block) {
    std::lock_guard lock(mu_);
    if (free_bytes_ + Bytes(size_class) > keep_bytes_) return;  // freed after the unlock
    free_bytes_ += Bytes(size_class);
    free_[size_class].push_back(std::move(block));
  }

  size_t FreeBytes() const {
    std::lock_guard lock(mu_);
    return free_bytes_;
  }

 private:
  const size_t keep_bytes_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<unsigned char[]>> free_[kClasses];
  size_t free_bytes_ = 0;
};

}  // namespace detail

namespace {

// A monotonic arena over a pooled first block, which goes back to the pool
// when the arena is destroyed (with the last value using it).
class PooledArena final : public boost::json::memory_resource {
 public:
  PooledArena(std::shared_ptr<detail::ArenaBlocks> blocks, size_t size_class)
      : blocks_(std::move(blocks)),
        size_class_(size_class),
        block_(blocks_->Take(size_class)),
        arena_(block_.get(), detail::ArenaBlocks::Bytes(size_class)) {}

  ~PooledArena() override {
    arena_.release();  // the heap blocks past the first
    blocks_->Give(size_class_, std::move(block_));
  }

 private:
  void* do_allocate(size_t n, size_t align) override { return arena_.allocate(n, align); }
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::shared_ptr<detail::ArenaBlocks> blocks_;
  size_t size_class_;
  std::unique_ptr<unsigned char[]> block_;
  boost::json::monotonic_resource arena_;  // over block_
};

}  // namespace
}  // namespace qm::base

// Freeing a value in the arena does nothing, so Boost.JSON may skip the walk
// over a tree that is destroyed.
template <>
struct boost::json::is_deallocate_trivial<qm::base::PooledArena> : std::true_type {};

namespace qm::base {

LineArenaPool::LineArenaPool(size_t keep_bytes)
    : blocks_(std::make_shared<detail::ArenaBlocks>(keep_bytes)) {}

boost::json::storage_ptr LineArenaPool::NewArena(size_t text_bytes) {
  return boost::json::make_shared_resource<PooledArena>(blocks_,
                                                        detail::ArenaBlocks::ClassFor(text_bytes));
}

OwnedArena LineArenaPool::NewOwnedArena(size_t text_bytes) {
  auto arena = std::make_shared<PooledArena>(blocks_, detail::ArenaBlocks::ClassFor(text_bytes));
  boost::json::storage_ptr storage(arena.get());  // typed: keeps the trivial deallocate
  return {std::move(arena), std::move(storage)};
}

size_t LineArenaPool::FreeBytes() const { return blocks_->FreeBytes(); }

}  // namespace qm::base
