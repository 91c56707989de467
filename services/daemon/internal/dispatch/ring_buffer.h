// RingBuffer: the durable buffer of undelivered events.
//
// Holds events as the encoded JSON bytes that were (or would have been)
// sent, oldest first, up to a capacity; when full the oldest gives way to
// the newest and is counted as dropped. The service core saves it to
// dispatch-buffer.jsonl at shutdown and loads that file once at start.
//
//   dispatch::RingBuffer ring(1000);
//   auto loaded = ring.LoadFrom(dir + "/dispatch-buffer.jsonl");
//   ring.Enqueue(encoded_event);
//   auto taken = ring.BeginDrain();   // still saved until it settles
//   ring.EndDrain(taken.id, resend(*taken.events));  // puts back what failed
//   if (auto saved = ring.SaveTo(path); !saved) ...;
//
// Beside each event the ring keeps how often the cloud API refused it on its
// own, so that the dispatcher drops an event only when that happened twice a
// minute apart, across restarts too.
//
// The file: one compact event per line, each ended by "\n", oldest first; an
// empty ring is the absence of the file. An event with refusals is written
// as {"refusals":<n>,"first_refused_at":"<RFC 3339>","event":"<its JSON as a
// string>"}; a plain event line has no refusals. A read accepts "\r\n",
// blank lines and white space around lines; a line may take up to 16 MiB
// with its end, and a longer one is skipped.
//
// Every method is safe from any task. Drain hands each caller a disjoint set
// of entries; SaveTo writes without holding the lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/file.h"
#include "pkg/base/os_error.h"
#include "services/contract/event.h"

namespace qm::dispatch {

// The longest line LoadFrom accepts, its line feed included.
inline constexpr size_t kMaxBufferLineBytes = 16u << 20;

// One undelivered event.
struct BufferedEvent {
  std::string bytes;  // the encoded event, sent as it is
  // Runs in which the cloud API refused it on its own, counted at most once
  // a minute (see the dispatcher), and the wall time of the first of them.
  int refusals = 0;
  base::TimePoint first_refused{};

  bool operator==(const BufferedEvent&) const = default;
};

class RingBuffer {
 public:
  // An empty ring with room for capacity entries (values below 1 give 1).
  explicit RingBuffer(size_t capacity);
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Appends a copy of bytes (with no refusals), or the event; when the ring
  // is full the oldest entry is removed first and counted in Dropped().
  void Enqueue(std::string_view bytes);
  void Enqueue(BufferedEvent event);

  // Every entry, oldest first; the ring is left empty.
  std::vector<BufferedEvent> Drain();

  // A drain that keeps what it took durable until it settles: every entry,
  // oldest first, leaves the queue but is still written by SaveTo (before
  // the queued entries) until EndDrain, so that a save while the cloud API
  // is slow never loses them.
  struct DrainTaken {
    uint64_t id = 0;
    std::shared_ptr<const std::vector<BufferedEvent>> events;
  };
  DrainTaken BeginDrain();
  // Holds events that are about to be sent (a batch, a single send) as
  // taken, like a drain's, so that they are saved until they settle; the
  // ring's queue is left alone. Returns the id to settle with EndDrain.
  uint64_t Hold(std::vector<BufferedEvent> events);
  // Settles drain or hold id in one step: its entries leave the ring, and
  // put_back (those not delivered) is enqueued in order.
  void EndDrain(uint64_t id, std::vector<BufferedEvent> put_back);
  // Entries taken by drains and holds that have not settled.
  size_t InFlight() const;

  // Entries pushed out as oldest since the ring was made.
  int64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  size_t Len() const;
  size_t Cap() const { return cap_; }

  // A count that moves on every change of what SaveTo would write: an entry
  // enqueued, drained, or settled by EndDrain. BeginDrain leaves it: the
  // entries it takes are written where they were.
  uint64_t Changes() const;
  // Waits until Changes() differs from seen or ctx ends; returns the count
  // then, nullopt when ctx ended first.
  std::optional<uint64_t> WaitForChange(uint64_t seen, const base::Context& ctx) const;
  // Counts a change the ring cannot see itself: an event queued in memory
  // elsewhere (the batch buffer's), which a save writes as an extra entry.
  void NoteOutsideChange();

  // Calls hook after every change, once the ring's lock is released (so it
  // may call the ring), one call at a time, with outside set for
  // NoteOutsideChange. An empty hook removes it; the call that sets or
  // removes it waits for a call under way.
  void SetChangeHook(std::function<void(bool outside)> hook);

  // Writes the entries held now (those of unsettled drains and holds first), then each of extra
  // (encoded events queued elsewhere) that the ring does not hold already, to path, replacing it
  // atomically (temporary file "<name>.tmp-*" beside it, flushed to disk, renamed over it; the
  // temporary files of saves that died are removed first); nothing to write removes the file. The
  // ring is not changed. An entry holding a line break is compacted first; one that then does not
  // parse is skipped and logged. Fails with "dispatch buffer: remove \"<path>\": ...",
  // "dispatch buffer: mkdir: ...", "dispatch buffer: create temp: ...", "dispatch buffer: write:
  // ...", "dispatch buffer: sync: ...", "dispatch buffer: close: ..." or "dispatch buffer: rename:
  // ..."; the file then keeps what it held.
  base::Result<void> SaveTo(const std::string& path,
                            const std::vector<std::string>& extra = {}) const;

  // What LoadFrom did: lines enqueued (those pushed out again by later ones
  // included), lines skipped, and why reading stopped early, if it did.
  struct LoadResult {
    size_t enqueued = 0;
    size_t skipped = 0;
    std::optional<base::Error> error;
  };

  // Enqueues the usable lines of the file at path (their trimmed bytes, or
  // a refused event's own bytes, not re-encoded); lines that do not decode
  // as an event, whose event is not emittable, or that run over
  // kMaxBufferLineBytes are skipped, counted and logged, and reading goes on.
  // A missing file loads nothing, without error. Only a regular file this
  // user owns and nobody else may write is read, never through a link or by
  // waiting on a FIFO (base::OpenOwnFile). Errors: "dispatch buffer:
  // open \"<path>\": ..." (nothing read; a refusal carries base::FileRefusal) or "dispatch buffer:
  // read
  // \"<path>\": ..." (a read failure: the lines before it stay enqueued, the
  // rest is not read). The file is not changed.
  LoadResult LoadFrom(const std::string& path);
  // As above, from file, opened and checked by the caller (path names it in
  // the errors).
  LoadResult LoadFrom(const std::string& path, base::UniqueFd file);

 private:
  friend struct RingBufferTestAccess;
  // SaveTo with rename in place of rename(2).
  base::Result<void> SaveWith(const std::string& path, const std::vector<std::string>& extra,
                              std::function<int(const char*, const char*)> rename) const;
  // Enqueues one trimmed line; false when it was skipped (logged).
  bool LoadLine(std::string_view text);

  // Appends one entry, pushing out the oldest when full; mu_ held.
  void EnqueueLocked(BufferedEvent event);
  // Counts a change and wakes WaitForChange; mu_ held.
  void ChangedLocked();
  // Calls the change hook, if any; mu_ not held.
  void CallHook(bool outside);

  mutable std::mutex mu_;
  std::deque<BufferedEvent> items_;  // guarded by mu_
  // Unsettled drains by id, and the next id; guarded by mu_.
  std::map<uint64_t, std::shared_ptr<const std::vector<BufferedEvent>>> in_flight_;
  uint64_t next_drain_ = 1;
  uint64_t changes_ = 0;  // guarded by mu_
  // The tasks in WaitForChange; guarded by mu_.
  mutable std::vector<std::shared_ptr<base::Waiter>> change_waiters_;
  const size_t cap_;
  std::atomic<int64_t> dropped_{0};
  std::mutex hook_mu_;              // one hook call at a time
  std::function<void(bool)> hook_;  // guarded by hook_mu_
};

namespace detail {

// Whether the cloud API takes the event: a type, and a payload that is
// neither empty nor null once white space is trimmed. A batch holding one
// that fails is refused whole.
bool Emittable(const contract::DaemonEvent& event);

}  // namespace detail

}  // namespace qm::dispatch
