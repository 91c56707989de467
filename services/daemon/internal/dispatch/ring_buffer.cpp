/*
 * Queues encoded events in a bounded deque, keeps those being sent in a map by drain id, and saves
 * both to a file of one event per line that can be read back. Methods that change the saved
 * content do so under mu_, count the change through ChangedLocked, which wakes waiters, and call
 * the hook only after mu_ is released. BeginDrain and Hold need a later EndDrain with the id they
 * returned, since until then their entries go into each save. Loading feeds each usable line
 * through Enqueue, so it obeys the capacity and counts as changes too.
 */
#include "services/daemon/internal/dispatch/ring_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <unordered_set>
#include <utility>

#include "pkg/base/json.h"
#include "pkg/base/line_reader.h"
#include "pkg/base/log.h"
#include "pkg/base/os_error.h"
#include "pkg/base/own_file.h"
#include "pkg/base/text.h"
#include "pkg/base/waiter.h"

namespace qm::dispatch {
namespace {

// A line of an event the cloud API has refused: the event's bytes as a JSON
// string, so they come back exactly as they were.
struct RefusedLine {
  int64_t refusals = 0;
  std::string first_refused_at;
  std::string event;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("refusals", &RefusedLine::refusals),
                      Field("first_refused_at", &RefusedLine::first_refused_at),
                      Field("event", &RefusedLine::event)};
  }
};

// The buffer's own word for the step of a failed save.
std::string_view SaveStep(const base::Error& err) {
  switch (base::AtomicWriteFailedStep(err)) {
    case base::AtomicWriteStep::kMkdir:
      return "mkdir";
    case base::AtomicWriteStep::kWrite:
      return "write";
    case base::AtomicWriteStep::kSync:
      return "sync";
    case base::AtomicWriteStep::kClose:
      return "close";
    case base::AtomicWriteStep::kRename:
      return "rename";
    // A step the writer could not name is reported like a failed create.
    case base::AtomicWriteStep::kCreate:
    case base::AtomicWriteStep::kOther:
      break;
  }
  return "create temp";
}

// The event's bytes as one line: compacted when they hold a line break,
// which would split them; nullopt (logged) when they then do not parse.
std::optional<std::string> OneLine(const std::string& bytes) {
  // Bytes without a line break go out untouched and are not parsed, which keeps an event byte for
  // byte the same across a save and a load.
  if (bytes.find_first_of("\r\n") == std::string::npos) return bytes;
  auto tree = base::json::Parse(bytes);
  if (!tree) {
    base::Logf("[dispatch] buffer save: skipping malformed item: {}", tree.error().message());
    return std::nullopt;
  }
  return base::json::WriteValue(*tree);
}

// Skips the rest of a line that ran over the limit: reads on from offset
// until just after the next line feed and returns that offset, or the end
// of the file.
base::Result<off_t> SkipLine(int fd, off_t offset) {
  char block[64 * 1024];
  for (;;) {
    // pread leaves the descriptor's own position alone, so the caller has to seek to the returned
    // offset itself.
    const ssize_t n = ::pread(fd, block, sizeof block, offset);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return base::Fail(base::Error::WithDetail("read: " + base::StrError(err), base::Errno{err}));
    }
    if (n == 0) return offset;
    const std::string_view got(block, static_cast<size_t>(n));
    if (const size_t lf = got.find('\n'); lf != std::string_view::npos) {
      // One past the line feed: a block read at offset 100 with its first line feed at index 9
      // gives 110.
      return offset + static_cast<off_t>(lf + 1);
    }
    offset += n;
  }
}

}  // namespace

namespace detail {

bool Emittable(const contract::DaemonEvent& event) {
  if (event.type.empty()) return false;
  // White space goes first, so " null " counts as null, while "{}" passes.
  const std::string_view payload = base::TrimSpace(event.payload.text);
  return !payload.empty() && payload != "null";
}

}  // namespace detail

// At least one slot, so a full ring has an entry to pop before the new one is pushed.
RingBuffer::RingBuffer(size_t capacity) : cap_(capacity < 1 ? 1 : capacity) {}

void RingBuffer::Enqueue(std::string_view bytes) {
  Enqueue(BufferedEvent{.bytes = std::string(bytes)});
}

void RingBuffer::Enqueue(BufferedEvent event) {
  {
    std::lock_guard lock(mu_);
    EnqueueLocked(std::move(event));
  }
  CallHook(false);
}

void RingBuffer::SetChangeHook(std::function<void(bool outside)> hook) {
  std::lock_guard lock(hook_mu_);
  hook_ = std::move(hook);
}

// Holding hook_mu_ during the call is what makes calls take turns. The hook may read the ring, as
// mu_ is free by then, but it must not call SetChangeHook or a method that ends here, such as
// Enqueue: that would lock hook_mu_ twice on one thread.
void RingBuffer::CallHook(bool outside) {
  std::lock_guard lock(hook_mu_);
  if (hook_) hook_(outside);
}

void RingBuffer::EnqueueLocked(BufferedEvent event) {
  // With capacity 3 and a, b, c queued, adding d leaves b, c, d and one more drop. Entries in
  // flight take up no room here.
  if (items_.size() >= cap_) {
    items_.pop_front();
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  items_.push_back(std::move(event));
  ChangedLocked();
}

void RingBuffer::ChangedLocked() {
  ++changes_;
  for (const auto& w : change_waiters_) w->Notify();
}

uint64_t RingBuffer::Changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

// Returns at once when seen is already out of date: with seen 5 and a count of 7 it gives 7. A
// change is tested before the context, so it wins when both have happened.
std::optional<uint64_t> RingBuffer::WaitForChange(uint64_t seen, const base::Context& ctx) const {
  auto waiter = std::make_shared<base::Waiter>();
  ctx.AddWaiter(waiter);
  {
    std::lock_guard lock(mu_);
    change_waiters_.push_back(waiter);
  }
  std::optional<uint64_t> changed;
  for (;;) {
    // The reset must come before the count is read. A change after that read then leaves its
    // notification for Wait; resetting later could wipe it out and sleep through the change.
    waiter->Reset();
    {
      std::lock_guard lock(mu_);
      if (changes_ != seen) {
        changed = changes_;
        break;
      }
    }
    if (ctx.Done()) break;
    waiter->Wait();
  }
  {
    std::lock_guard lock(mu_);
    std::erase(change_waiters_, waiter);
  }
  ctx.RemoveWaiter(waiter.get());
  return changed;
}

std::vector<BufferedEvent> RingBuffer::Drain() {
  std::deque<BufferedEvent> taken;
  {
    std::lock_guard lock(mu_);
    // Swapping keeps the lock short; the entries are moved into the vector after it is released.
    taken.swap(items_);
    if (!taken.empty()) ChangedLocked();
  }
  if (!taken.empty()) CallHook(false);
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

// Counts no change and calls no hook, because a save writes the same entries in the same order:
// earlier drains by rising id, then this one, then the queue. An empty ring still yields an id to
// settle.
RingBuffer::DrainTaken RingBuffer::BeginDrain() {
  std::lock_guard lock(mu_);
  auto events = std::make_shared<const std::vector<BufferedEvent>>(
      std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  items_.clear();
  const uint64_t id = next_drain_++;
  // The map and the caller share one const vector, so the caller can read it without the lock
  // while a save copies from it.
  in_flight_.emplace(id, events);
  return {.id = id, .events = std::move(events)};
}

uint64_t RingBuffer::Hold(std::vector<BufferedEvent> events) {
  const bool any = !events.empty();
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_drain_++;
    in_flight_.emplace(id, std::make_shared<const std::vector<BufferedEvent>>(std::move(events)));
    // Unlike a drain's, these entries were not in the queue, so holding them adds to what a save
    // writes and counts as a change.
    if (any) ChangedLocked();
  }
  if (any) CallHook(false);
  return id;
}

void RingBuffer::NoteOutsideChange() {
  {
    std::lock_guard lock(mu_);
    ChangedLocked();
  }
  CallHook(true);
}

void RingBuffer::EndDrain(uint64_t id, std::vector<BufferedEvent> put_back) {
  bool changed = !put_back.empty();
  {
    // Removing the drain and putting entries back happen under one lock, so a save sees an
    // undelivered event neither missing nor twice. Entries put back go behind those queued
    // meanwhile, and an unknown id settles nothing but still enqueues put_back.
    std::lock_guard lock(mu_);
    bool held = false;
    if (const auto settled = in_flight_.find(id); settled != in_flight_.end()) {
      held = !settled->second->empty();
      in_flight_.erase(settled);
    }
    // Putting back counts as a change of its own.
    if (held && put_back.empty()) {
      ChangedLocked();
      changed = true;
    }
    for (BufferedEvent& e : put_back) EnqueueLocked(std::move(e));
  }
  if (changed) CallHook(false);
}

size_t RingBuffer::InFlight() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, events] : in_flight_) n += events->size();
  return n;
}

size_t RingBuffer::Len() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

base::Result<void> RingBuffer::SaveTo(const std::string& path,
                                      const std::vector<std::string>& extra) const {
  return SaveWith(path, extra, {});
}

base::Result<void> RingBuffer::SaveWith(const std::string& path,
                                        const std::vector<std::string>& extra,
                                        std::function<int(const char*, const char*)> rename) const {
  // Copied under the lock so that the slow disk work below runs without it.
  std::deque<BufferedEvent> items;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, events] : in_flight_)
      items.insert(items.end(), events->begin(), events->end());
    items.insert(items.end(), items_.begin(), items_.end());
  }
  if (!extra.empty()) {
    // An event may move into the ring between its owner's copy and ours.
    std::unordered_set<std::string_view> held;
    // The views point into items, so the additions gather in a separate vector until the lookups
    // are over. With a and b held and extra b and c, only c is added.
    for (const BufferedEvent& item : items) held.insert(item.bytes);
    std::vector<BufferedEvent> more;
    for (const std::string& bytes : extra) {
      if (!held.contains(bytes)) more.push_back({.bytes = bytes});
    }
    items.insert(items.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }
  if (items.empty()) {
    // Nothing there is nothing to remove, on a read-only disk too.
    if (struct stat st{}; ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
    if (::unlink(path.c_str()) != 0) {
      const base::Error err = base::PathError("remove", path, errno);
      // The file may vanish between the lstat and the unlink; it is gone either way, so that is
      // success.
      if (!base::IsNotExist(err)) {
        return base::Fail(base::Wrapf(err, "dispatch buffer: remove {}", base::Quote(path)));
      }
    }
    return {};
  }

  std::string data;
  size_t total = 0;
  // One byte more per event for its line feed. Wrapped refused events are longer, so this is only
  // a first estimate.
  for (const BufferedEvent& item : items) total += item.bytes.size() + 1;
  data.reserve(total);
  for (const BufferedEvent& item : items) {
    std::optional<std::string> line = OneLine(item.bytes);
    if (!line) continue;
    // Wrapping comes after OneLine, so the event is already a single line when it becomes a JSON
    // string. An event {"a":1} is stored as "{\"a\":1}" and decodes to the same bytes.
    if (item.refusals > 0) {
      line = base::json::Encode(
          RefusedLine{.refusals = item.refusals,
                      .first_refused_at = base::FormatRFC3339UTC(item.first_refused),
                      .event = std::move(*line)});
    }
    data += *line;
    data += '\n';
  }

  const std::string base_name = std::filesystem::path(path).filename().string();
  auto written = base::AtomicWriteFile(path, data,
                                       {.temp_pattern = base_name + ".tmp-*",
                                        .mode = 0600,
                                        .fsync = true,
                                        .rename = std::move(rename)});
  if (!written) {
    return base::Fail(
        base::Wrapf(written.error(), "dispatch buffer: {}", SaveStep(written.error())));
  }
  return {};
}

bool RingBuffer::LoadLine(std::string_view text) {
  BufferedEvent item;
  // A cheap search that spares most lines a second decode. A plain event may hold this text inside
  // its payload; if it does not decode as a refused line with a non-empty event, it is read as a
  // plain event below.
  if (text.find("\"event\"") != std::string_view::npos) {
    // Perhaps the line of a refused event; a plain event has no such key.
    if (auto refused = base::json::DecodeWhole<RefusedLine>(text);
        refused && !refused->event.empty()) {
      auto at = base::ParseRFC3339(refused->first_refused_at);
      // A negative count from the file becomes 0, and a time that does not parse becomes the
      // default time point, so neither loses the event.
      item.refusals = static_cast<int>(std::max<int64_t>(refused->refusals, 0));
      item.first_refused = at ? *at : base::TimePoint{};
      item.bytes = std::move(refused->event);
      // From here on the inner event is what gets decoded and checked. The view must point at
      // item.bytes, as refused ends with this block.
      text = item.bytes;
    }
  }
  auto event = base::json::DecodeWhole<contract::DaemonEvent>(text);
  if (!event) {
    base::Logf("[dispatch] buffer load: skipping unparseable line: {}", event.error().message());
    return false;
  }
  if (!detail::Emittable(*event)) {
    base::Logf("[dispatch] buffer load: skipping un-emittable event type={}",
               base::QuoteForLog(event->type));
    return false;
  }
  // Still empty only for a plain line; a refused event has brought its own bytes.
  if (item.bytes.empty()) item.bytes = std::string(text);
  Enqueue(std::move(item));
  return true;
}

RingBuffer::LoadResult RingBuffer::LoadFrom(const std::string& path) {
  auto file = base::OpenOwnFile(path);
  if (!file) {
    LoadResult result;
    if (!base::IsNotExist(file.error())) {
      result.error = base::Wrapf(file.error(), "dispatch buffer: open {}", base::Quote(path));
    }
    return result;
  }
  return LoadFrom(path, std::move(*file));
}

RingBuffer::LoadResult RingBuffer::LoadFrom(const std::string& path, base::UniqueFd file) {
  LoadResult result;
  // Returns the counts reached so far along with the error.
  auto read_error = [&](const base::Error& err) {
    result.error = base::Wrapf(err, "dispatch buffer: read {}", base::Quote(path));
    return result;
  };
  // A line over the limit ends one reader; the next starts after that line.
  off_t start = 0;
  for (;;) {
    // Each reader starts at a known offset, since the position left by the previous one and by
    // SkipLine is not where the next line begins.
    if (::lseek(file.Get(), start, SEEK_SET) < 0) {
      return read_error(base::PathError("lseek", path, errno));
    }
    // The limit counts the line without its line feed.
    base::LineReader lines(file.Get(), kMaxBufferLineBytes - 1);
    for (;;) {
      auto line = lines.Next();
      if (!line) {
        if (!base::Is(line.error(), base::ErrLineTooLong)) return read_error(line.error());
        base::Logf("[dispatch] buffer load: skipping unparseable line: {}", line.error().message());
        ++result.skipped;
        // Consumed counts from where this reader began, so start is added to get a file offset. If
        // the long line was the last, the next reader starts at the end of the file and finds no
        // line.
        auto next = SkipLine(file.Get(), start + static_cast<off_t>(lines.Consumed()));
        if (!next) return read_error(next.error());
        start = *next;
        break;
      }
      // No line and no error means the end of the file.
      if (!*line) return result;
      const std::string_view text = base::TrimSpace(**line);
      if (text.empty()) continue;
      if (LoadLine(text)) {
        ++result.enqueued;
      } else {
        ++result.skipped;
      }
    }
  }
}

}  // namespace qm::dispatch
