#include "services/daemon/internal/logreader/poller.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/line_reader.h"
#include "pkg/base/log.h"
#include "pkg/base/os_error.h"
#include "pkg/base/path.h"
#include "pkg/base/select.h"
#include "pkg/platform/read_dir.h"
#include "services/daemon/internal/logreader/poller_detail.h"
#include "services/daemon/internal/logreader/reader.h"

namespace qm::logreader {
namespace {

constexpr std::chrono::nanoseconds kDefaultInterval = std::chrono::seconds(2);
constexpr size_t kDefaultBufferSize = 100;
constexpr int kSafetyTicks = 5;  // safety pass of file-event mode, in intervals
// About 36 years: five of them, added to the steady clock, still fit in its
// 64-bit count, so a huge configured interval cannot overflow into a tick
// that is always due.
constexpr std::chrono::nanoseconds kMaxInterval = std::chrono::nanoseconds::max() / 8;

const base::Error ErrQueueClosed("entry queue closed");

// A scan's backlog limit when none of its lines is backlog.
constexpr int64_t kNoBacklog = -1;
// A resync's backlog: the whole file, however far it grows during the pass.
constexpr int64_t kWholeFile = std::numeric_limits<int64_t>::max();

// O_NONBLOCK: opening a FIFO put in the log's place must not hang the pass.
base::Result<base::UniqueFd> OpenForRead(const std::string& path) {
  return base::OpenFile(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

base::Result<void> SeekTo(int fd, int64_t offset, const std::string& path) {
  if (::lseek(fd, offset, SEEK_SET) < 0) return base::Fail(base::PathError("seek", path, errno));
  return {};
}

// How many bytes before the read position are remembered: a file truncated
// and written again past the position no longer holds them there.
constexpr size_t kTailBytes = 64;

// Plain lines never reach the entry queue, where a stop shows: a scan looks
// for one itself every so many lines or bytes, whichever comes first.
constexpr size_t kStopCheckLines = 4096;
constexpr int64_t kStopCheckBytes = 16 << 20;

// Free first blocks a scan keeps for its next lines. The entry queue holds
// the trees of the lines in flight, so more kept blocks only add to what a
// long backlog holds at its peak; the allocator, which keeps freed memory,
// serves the rest about as fast.
constexpr size_t kScanArenaKeepBytes = 256 << 10;

// The last bytes read before a position, up to kTailBytes. Fed every line
// of a scan, so an append costs about the bytes it adds: the buffer has room
// for as many again, and the kept bytes move to its front when it is full.
class Tail {
 public:
  Tail() = default;
  explicit Tail(std::string_view bytes) { Append(bytes); }

  // The position moved past bytes.
  void Append(std::string_view bytes) {
    const size_t n = bytes.size();
    if (n >= kTailBytes) {
      std::memcpy(buf_, bytes.data() + n - kTailBytes, kTailBytes);
      end_ = kTailBytes;
      return;
    }
    if (end_ + n > sizeof buf_) {
      const size_t keep = kTailBytes - n;  // end_ > keep here
      std::memmove(buf_, buf_ + end_ - keep, keep);
      end_ = keep;
    }
    for (char c : bytes) buf_[end_++] = c;  // mostly a few bytes: no call
  }
  std::string_view View() const {
    const size_t len = std::min(end_, kTailBytes);
    return {buf_ + end_ - len, len};
  }

 private:
  char buf_[2 * kTailBytes];
  size_t end_ = 0;  // the tail is the last bytes before end_
};

// pread that retries on EINTR; -1 with errno on failure.
ssize_t ReadAt(int fd, char* buf, size_t n, int64_t at) {
  while (true) {
    const ssize_t got = ::pread(fd, buf, n, at);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Whether the file still holds tail just before pos (pos >= tail's size).
// Fails with "read <path>: <reason>".
base::Result<bool> HoldsTail(int fd, int64_t pos, std::string_view tail, const std::string& path) {
  char buf[kTailBytes];
  const ssize_t got = ReadAt(fd, buf, tail.size(), pos - static_cast<int64_t>(tail.size()));
  if (got < 0) return base::Fail(base::PathError("read", path, errno));
  return static_cast<size_t>(got) == tail.size() && std::memcmp(buf, tail.data(), tail.size()) == 0;
}

// Rejects what is not a regular file before its bytes are read as lines.
base::Result<void> CheckRegular(const platform::FileInfo& info) {
  if (info.IsDir()) return base::Fail(base::Error("path is a directory, not a file"));
  if (!info.IsRegular()) return base::Fail(base::Error("path is not a regular file"));
  return {};
}

struct SkipResult {
  int64_t pos = 0;         // just past the line feed, or the end of the file
  bool found_end = false;  // a line feed was found
  std::optional<base::Error> error;
};

// Moves past the rest of an over-long line without keeping its bytes, but
// for the last ones, which go to tail.
SkipResult SkipPastLineFeed(int fd, int64_t from, const std::string& path, Tail& tail) {
  SkipResult out{from, false, std::nullopt};
  char buf[64 * 1024];
  while (true) {
    const ssize_t got = ReadAt(fd, buf, sizeof buf, out.pos);
    if (got < 0) {
      out.error = base::PathError("read", path, errno);
      return out;
    }
    if (got == 0) return out;
    if (const void* nl = std::memchr(buf, '\n', static_cast<size_t>(got))) {
      const auto used = static_cast<const char*>(nl) - buf + 1;
      tail.Append({buf, static_cast<size_t>(used)});
      out.pos += used;
      out.found_end = true;
      return out;
    }
    tail.Append({buf, static_cast<size_t>(got)});
    out.pos += got;
  }
}

// Whether the byte just before end is a line feed.
bool EndsWithLineFeed(int fd, int64_t end) {
  char c = 0;
  return end > 0 && ::pread(fd, &c, 1, end - 1) == 1 && c == '\n';
}

// Queues entries in small groups: a consumer that keeps up would otherwise
// be woken once per entry. Whatever is held goes out at Flush, which the
// pass calls when its scan ends, so no entry waits for a later write.
class BatchSender {
 public:
  explicit BatchSender(const std::function<bool(LogEntry&&)>& send) : send_(send) {}
  // False once an entry could not be queued (the poller stopped).
  bool Add(LogEntry&& entry) {
    held_.push_back(std::move(entry));
    return held_.size() < kBatch || Flush();
  }
  bool Flush() {
    for (LogEntry& entry : held_) {
      if (!send_(std::move(entry))) {
        held_.clear();
        return false;
      }
    }
    held_.clear();
    return true;
  }

 private:
  static constexpr size_t kBatch = 16;
  const std::function<bool(LogEntry&&)>& send_;
  std::vector<LogEntry> held_;
};

// Where a scan of a file starts, set by the caller, and what it did. Entries
// go to the sink as they are read, so a long backlog never sits in memory
// beyond what the entry queue holds.
struct Scan {
  int64_t pos = 0;            // just past the last line handled: where the next read starts
  bool in_long_line = false;  // pos lies inside an over-long line already reported
  Tail tail;                  // the bytes read just before pos
  size_t delivered = 0;       // entries the sink took
  // The poller stopped (or the sink refused an entry): the scan ended there,
  // and pos and tail are not to be kept.
  bool stopped = false;
  bool skipped_long_line = false;    // a line over the limit was skipped
  std::optional<base::Error> error;  // a read failure; the scan stopped there
};

// Moves past the over-long line that begins at `at` (out.pos is there):
// out.pos and the file go to the line after it. False when the scan ends
// here: on a read failure, or while the line's end is not written yet; then
// out.in_long_line tells the next pass to go on skipping, so the line is
// never read (nor reported) again.
bool SkipOverLongLine(int fd, int64_t at, const std::string& path, Scan& out) {
  Tail tail = out.tail;
  SkipResult skip = SkipPastLineFeed(fd, at, path, tail);
  if (skip.error) {
    out.error = skip.error;
    out.in_long_line = true;
    return false;
  }
  out.pos = skip.pos;
  out.tail = tail;
  if (!skip.found_end) {
    out.in_long_line = true;
    return false;
  }
  if (auto seek = SeekTo(fd, out.pos, path); !seek) {
    out.error = seek.error();
    return false;
  }
  return true;
}

// Reads lines from out.pos (the file positioned there) to the end of the
// file and hands the deliverable ones to sink (false: stop), each made by
// EntryFromLine with skip and defer. A line that
// ends at or before backlog_end is backlog; before the first line past it
// (when backlog_end is not negative) leave_backlog() runs once (false:
// stop). A last line without its line feed may still be being written:
// unless take_partial (the file is finished), it is left for the next pass
// rather than delivered in pieces. A line over the limit is skipped up to
// its line feed and reported once, when it is met, through
// on_too_long(error, entries delivered before it); reading goes on after
// it. Ends early once ctx is done.
template <class Sink, class LeaveBacklog, class TooLong>
void ScanLines(int fd, int64_t backlog_end, bool take_partial, const std::string& path,
               TextResponses& responses, LineSkip skip, bool defer,
               const base::json::PruneRules* prune, const base::Context& ctx, Sink&& sink,
               LeaveBacklog&& leave_backlog, TooLong&& on_too_long, Scan& out) {
  if (out.in_long_line) {
    out.in_long_line = false;
    if (!SkipOverLongLine(fd, out.pos, path, out)) return;
  }
  LineArenaPool arenas(kScanArenaKeepBytes);  // the scan's trees reuse their first blocks
  size_t unchecked_lines = 0;
  int64_t checked_at = out.pos;
  // Handles one whole line that ends at end (after its line feed when
  // has_line_feed); false once the poller stopped.
  auto handle = [&](std::string raw, int64_t end, bool has_line_feed) {
    if (++unchecked_lines == kStopCheckLines || end - checked_at > kStopCheckBytes) {
      unchecked_lines = 0;
      checked_at = end;
      if (ctx.Done()) {
        out.stopped = true;
        return false;
      }
    }
    // The reader dropped the line feed and one "\r" before it (or at the end).
    const auto dropped = static_cast<size_t>(end - out.pos) - raw.size();
    out.tail.Append(raw);
    if (dropped == (has_line_feed ? 2u : 1u)) out.tail.Append("\r");
    if (has_line_feed) out.tail.Append("\n");
    LogEntry entry = EntryFromLine(std::move(raw), arenas, skip, defer, prune);
    entry.from_backlog = end <= backlog_end;
    if (!entry.from_backlog && backlog_end >= 0) {
      backlog_end = -1;  // lines only move forward: every later one is past it too
      if (!leave_backlog()) {
        out.stopped = true;
        return false;
      }
    }
    if (responses.Deliverable(entry)) {
      if (!sink(std::move(entry))) {
        out.stopped = true;
        return false;
      }
      ++out.delivered;
    }
    out.pos = end;
    return true;
  };
  while (true) {
    const int64_t base_pos = out.pos;
    base::LineReader lines(fd, kMaxLineBytes);
    // Each line is handled once the next one shows it was complete.
    std::optional<std::string> pending;
    while (true) {
      const uint64_t before = lines.Consumed();
      auto next = lines.Next();
      const int64_t at = base_pos + static_cast<int64_t>(before);  // end of the pending line
      if (!next) {
        // A line followed by a failure had its line feed.
        if (pending && !handle(std::move(*pending), at, true)) return;
        if (!base::Is(next.error(), base::ErrLineTooLong)) {
          out.error = next.error();
          return;
        }
        // The reader's bytes may predate a rewrite in place that lands
        // during the pass; the line is over-long only if the skip, reading
        // the file afresh, finds it so.
        const Tail tail_before = out.tail;
        const bool skipped = SkipOverLongLine(fd, at, path, out);
        const int64_t seen = out.pos - at - (skipped ? 1 : 0);
        if (!out.error && seen <= static_cast<int64_t>(kMaxLineBytes)) {
          out.pos = at;
          out.tail = tail_before;
          out.in_long_line = false;
          // A live line without its end yet is read by a later pass; the
          // previous file of a rotation is finished, so it is read now.
          if (!skipped && !take_partial) return;
          if (auto seek = SeekTo(fd, at, path); !seek) {
            out.error = seek.error();
            return;
          }
          break;  // a fresh reader from the line's start
        }
        if (!out.skipped_long_line) on_too_long(next.error(), out.delivered);
        out.skipped_long_line = true;
        if (!skipped) return;
        break;  // a fresh reader from the line after the long one
      }
      if (!*next) {
        const int64_t end = base_pos + static_cast<int64_t>(lines.Consumed());
        if (!pending) return;
        const bool has_line_feed = EndsWithLineFeed(fd, end);
        if (has_line_feed || take_partial) handle(std::move(*pending), end, has_line_feed);
        return;
      }
      if (pending && !handle(std::move(*pending), at, true)) return;
      pending.emplace(**next);
    }
  }
}

}  // namespace

namespace detail {

ScanOutcome ScanFile(int fd, const base::Context& ctx,
                     const std::function<bool(LogEntry&&)>& sink) {
  TextResponses responses;
  Scan scan;
  ScanLines(
      fd, kNoBacklog, /*take_partial=*/false, "", responses, nullptr, false, nullptr, ctx, sink,
      [] { return true; }, [](const base::Error&, size_t) {}, scan);
  return {scan.pos, scan.delivered, scan.stopped};
}

bool ErrorSeries::Add(const base::Error& err) {
  std::lock_guard lock(mu_);
  const auto it = failing_.find(err.message());
  if (it != failing_.end()) {
    ++it->second;
    return false;
  }
  if (failing_.size() < kMaxKinds) failing_.emplace(err.message(), 1);
  return true;
}

std::vector<std::pair<std::string, uint64_t>> ErrorSeries::End() {
  std::map<std::string, uint64_t> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(failing_);
  }
  std::vector<std::pair<std::string, uint64_t>> repeated;
  for (auto& [text, times] : ended) {
    if (times > 1) repeated.emplace_back(text, times);
  }
  return repeated;
}

}  // namespace detail

PollerConfig DefaultPollerConfig(const std::string& path) {
  PollerConfig config;
  config.path = path;
  config.interval = kDefaultInterval;
  config.buffer_size = kDefaultBufferSize;
  config.use_file_events = true;
  config.read_from_start = false;
  return config;
}

base::Result<std::shared_ptr<Poller>> NewPoller(const PollerConfig& config) {
  if (config.path.empty()) return base::Fail(base::Error("path cannot be empty"));
  PollerConfig effective = config;
  // A negative interval would make a ticker that never ticks: take the default.
  if (effective.interval <= std::chrono::nanoseconds::zero()) effective.interval = kDefaultInterval;
  if (effective.interval > kMaxInterval) effective.interval = kMaxInterval;
  if (effective.buffer_size == 0) effective.buffer_size = kDefaultBufferSize;
  std::shared_ptr<Poller> poller(new Poller(effective));
  if (auto init = poller->InitializePosition(effective.read_from_start); !init) {
    poller->cancel_();
    return base::Fail(base::Wrap(init.error(), "initialize position"));
  }
  // Watching from here on: no change made once the poller exists goes unseen.
  if (effective.use_file_events) poller->watcher_ = poller->MakeWatcher();
  return poller;
}

Poller::Poller(const PollerConfig& config)
    : Poller(config, base::WithCancel(base::Context::Background())) {}

Poller::Poller(const PollerConfig& config, std::pair<base::Context, base::CancelFunc> scope)
    : path_(config.path),
      dir_(base::PathDir(config.path)),
      interval_(config.interval),
      clock_(config.clock ? *config.clock : base::RealClock()),
      line_skip_(config.line_skip),
      defer_decode_(config.defer_decode),
      line_prune_(config.line_prune),
      read_from_start_(config.read_from_start),
      ctx_(std::move(scope.first)),
      cancel_(std::move(scope.second)),
      updates_(base::MakeChan<LogEntry>(config.buffer_size)),
      errors_(base::MakeChan<base::Error>(1)) {}

Poller::~Poller() { cancel_(); }

base::Result<void> Poller::InitializePosition(bool read_from_start) {
  auto file = OpenForRead(path_);
  if (!file) {
    if (base::IsNotExist(file.error())) {
      StoreRead({});
      StartBacklog(0);
      return {};
    }
    return base::Fail(base::Wrap(file.error(), "open file"));
  }
  const int fd = file->Get();
  auto info = platform::StatFile(fd, path_);
  if (!info) return base::Fail(base::Wrap(info.error(), "stat file"));
  if (auto regular = CheckRegular(*info); !regular) return base::Fail(regular.error());
  int64_t pos = 0;
  Tail tail;
  if (!read_from_start) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0)
      return base::Fail(base::Wrap(base::PathError("seek", path_, errno), "seek to end"));
    pos = end;
    char buf[kTailBytes];
    const size_t want = static_cast<size_t>(std::min<int64_t>(pos, kTailBytes));
    const ssize_t got = ReadAt(fd, buf, want, pos - static_cast<int64_t>(want));
    if (got < 0) return base::Fail(base::Wrap(base::PathError("read", path_, errno), "read file"));
    // Shorter: the file shrank meanwhile, which the first pass sees by its size.
    if (static_cast<size_t>(got) == want) tail = Tail({buf, want});
  }
  StoreRead({.pos = pos,
             .size = info->size,
             .mod = info->mod_time,
             .info = *info,
             .in_long_line = false,
             .tail = std::string(tail.View())});
  StartBacklog(info->size);
  return {};
}

void Poller::StartBacklog(int64_t size) {
  std::unique_lock lock(running_mu_);
  backlog_end_ = size;
  start_backlog_ = true;
  // Nothing held at start: everything the game writes from now on is live.
  backlog_drained_ = size == 0;
}

Poller::ReadState Poller::LoadRead() const {
  std::shared_lock lock(mu_);
  return read_;
}

void Poller::StoreRead(ReadState read) {
  std::unique_lock lock(mu_);
  read_ = std::move(read);
}

int64_t Poller::BacklogEnd() const {
  std::shared_lock lock(running_mu_);
  return read_from_start_ && !backlog_drained_ ? backlog_end_ : kNoBacklog;
}

bool Poller::StartBacklogPending() const {
  std::shared_lock lock(running_mu_);
  return read_from_start_ && start_backlog_ && !backlog_drained_;
}

bool Poller::EndBacklog(const std::function<bool(LogEntry&&)>& send) {
  bool marker = false;
  {
    std::unique_lock lock(running_mu_);
    if (!read_from_start_ || backlog_drained_) return true;
    backlog_drained_ = true;
    marker = start_backlog_;
  }
  // Reading a long backlog leaves megabytes free in the allocator's arenas
  // that following the log never needs again: hand them back once.
  ::malloc_trim(0);
  if (!marker) return true;
  LogEntry end;
  end.drain_complete = true;  // no ack: nobody waits for this one
  return send(std::move(end));
}

bool Poller::EndStartBacklog() {
  {
    std::shared_lock lock(running_mu_);
    if (!start_backlog_) return true;
  }
  return EndBacklog([this](LogEntry&& e) { return Send(std::move(e)); });
}

bool Poller::Send(LogEntry&& entry) {
  return updates_->Send(std::move(entry), ctx_) == base::SendResult::kSent;
}

base::Result<void> Poller::StoppedError() const {
  if (auto err = ctx_.Err()) return base::Fail(*err);
  return base::Fail(ErrQueueClosed);
}

void Poller::SendError(base::Error err) {
  if (error_series_.Add(err)) errors_->TrySend(std::move(err));
}

void Poller::EndErrorSeries() {
  for (const auto& [text, times] : error_series_.End()) {
    base::Logf("[logreader] poller error cleared after {} times: {}", times, text);
  }
}

bool Poller::OwnOutput(const std::string& path) {
  const std::vector<platform::FileIdentity> own = platform::StandardOutputFiles();
  if (own.empty()) return false;
  auto info = platform::StatPath(path);
  if (!info) return false;
  return std::any_of(own.begin(), own.end(), [&](const platform::FileIdentity& id) {
    return platform::SameFile(id, info->identity);
  });
}

base::Result<void> Poller::CheckForUpdates() {
  std::lock_guard exec(exec_mu_);
  return PassLocked();
}

base::Result<void> Poller::PassLocked() {
  if (ctx_.Done()) return base::Fail(*ctx_.Err());
  // Only passes and resyncs write the read state, one at a time: the copy
  // stays current until it is stored back.
  ReadState read = LoadRead();
  auto file = OpenForRead(path_);
  if (!file) {
    if (!base::IsNotExist(file.error())) return base::Fail(base::Wrap(file.error(), "open file"));
    // The log is gone (moved aside or deleted): finish the previous file.
    StoreRead({});
    Drained drained = DrainRotated(read, BacklogEnd());
    // Whatever takes the log's place is written after the start.
    if (drained.stopped || !EndStartBacklog()) return StoppedError();
    return Finished();
  }
  const int fd = file->Get();
  auto info = platform::StatFile(fd, path_);
  if (!info) return base::Fail(base::Wrap(info.error(), "stat file"));
  if (auto regular = CheckRegular(*info); !regular)
    return base::Fail(base::Wrap(regular.error(), "open file"));

  const bool replaced = read.info && !platform::SameFile(read.info->identity, info->identity);
  bool rewritten = false;  // truncated and written again, maybe past pos
  if (!replaced && !read.tail.empty() && read.pos <= info->size) {
    auto holds = HoldsTail(fd, read.pos, read.tail, path_);
    if (!holds) return base::Fail(base::Wrap(holds.error(), "scan file"));
    rewritten = !*holds;
  }
  const bool rotated = replaced || rewritten || info->size < read.pos ||
                       (info->size < read.size && info->mod_time != read.mod);
  if (rotated) {
    base::PrintStdout(
        fmt::format("[INFO] Log file rotation detected (replaced={}, size {} to {} bytes)",
                    replaced, read.size, info->size));
    if (replaced) {
      // The previous file's tail goes out first, before any line of this one.
      Drained drained = DrainRotated(read, BacklogEnd());
      if (drained.stopped) return StoppedError();
    }
    // The new content was written after the start.
    if (!EndStartBacklog()) return StoppedError();
    // Remembered now, so that a file left empty is one truncation, not one per pass.
    read = {.pos = 0, .size = info->size, .mod = info->mod_time, .info = *info};
    StoreRead(read);
  }

  if (read.pos >= info->size) {
    // Nothing new, and nothing of the backlog left unread.
    if (!EndBacklog([this](LogEntry&& e) { return Send(std::move(e)); })) return StoppedError();
    return Finished();
  }

  if (auto seek = SeekTo(fd, read.pos, path_); !seek) {
    return base::Fail(base::Wrapf(seek.error(), "seek to position {}", read.pos));
  }
  Scan scan;
  scan.pos = read.pos;
  scan.in_long_line = read.in_long_line;
  scan.tail = Tail(read.tail);
  // The over-long line is skipped, not retried, so it is reported only here.
  const std::function<bool(LogEntry &&)> send_one = [this](LogEntry&& entry) {
    return Send(std::move(entry));
  };
  BatchSender sender(send_one);
  auto add = [&sender](LogEntry&& entry) { return sender.Add(std::move(entry)); };
  ScanLines(
      fd, BacklogEnd(), /*take_partial=*/false, path_, responses_, line_skip_, defer_decode_,
      line_prune_, ctx_, add, [this, &add] { return EndBacklog(add); },
      [this](const base::Error& err, size_t) { SendError(base::Wrap(err, "scan file")); }, scan);
  if (scan.stopped || !sender.Flush()) return StoppedError();
  // Past every line handled, also when a read failed after them: those
  // lines are delivered already, and only what follows is read again.
  read.pos = scan.pos;
  read.tail.assign(scan.tail.View());
  read.in_long_line = scan.in_long_line;
  if (!scan.error) {
    read.size = info->size;
    read.mod = info->mod_time;
    read.info = *info;
  }
  StoreRead(std::move(read));
  if (scan.error) return base::Fail(base::Wrap(*scan.error, "scan file"));
  // Read to the end: a line still unfinished there ends past the backlog.
  if (!EndBacklog(send_one)) return StoppedError();
  return Finished();
}

base::Result<void> Poller::Finished() const {
  if (ctx_.Done()) return base::Fail(*ctx_.Err());
  return {};
}

Poller::Drained Poller::DrainRotated(const ReadState& from, int64_t backlog_end) {
  if (!from.info) return {};
  const platform::FileInfo& previous = *from.info;
  int64_t offset = from.pos;
  bool in_long_line = from.in_long_line;
  // Look beside the log for the file that still has the previous identity.
  base::UniqueFd found;
  std::string found_path;
  int64_t found_size = 0;
  if (auto entries = platform::ReadDir(dir_)) {
    const std::string own_name = base::PathBase(path_);
    for (const platform::DirEntry& entry : *entries) {
      if (entry.name == own_name || entry.kind != platform::FileKind::kRegular) continue;
      const std::string candidate = base::PathJoin(dir_, entry.name);
      auto attrs = platform::StatPath(candidate);
      if (!attrs || attrs->size < offset) continue;
      auto fd = OpenForRead(candidate);
      if (!fd) continue;
      auto opened = platform::StatFile(fd->Get(), candidate);
      if (opened && platform::SameFile(opened->identity, previous.identity)) {
        found = std::move(*fd);
        found_path = candidate;
        found_size = opened->size;
        break;
      }
    }
  }
  if (!found.Valid()) {
    base::PrintStdout(
        fmt::format("[WARN] rotated log: the previous file was not found beside {}; anything "
                    "appended to it after the last "
                    "read is lost",
                    path_));
    return {};
  }
  const int found_fd = found.Get();
  if (!from.tail.empty() && offset <= found_size) {
    auto holds = HoldsTail(found_fd, offset, from.tail, found_path);
    if (!holds) {
      base::PrintStdout(fmt::format("[WARN] rotated log: {}", holds.error()));
      return {};
    }
    // Truncated and written again before it was moved aside: all of it is new.
    if (!*holds) {
      offset = 0;
      in_long_line = false;
      if (!EndStartBacklog()) return {.found = true, .stopped = true};
      backlog_end = BacklogEnd();
    }
  }
  if (offset >= found_size) return {.found = true};
  if (auto seek = SeekTo(found_fd, offset, found_path); !seek) {
    base::PrintStdout(
        fmt::format("[WARN] rotated log: seek to {} in {}: {}", offset, found_path, seek.error()));
    return {};
  }
  Scan scan;
  scan.pos = offset;
  scan.in_long_line = in_long_line;
  // The previous file is finished: a last line without its line feed is whole.
  auto warn_reading = [&found_path](const base::Error& err, size_t kept) {
    base::PrintStdout(
        fmt::format("[WARN] rotated log: reading {}: {} (kept the {} lines read before it)",
                    found_path, err, kept));
  };
  const std::function<bool(LogEntry &&)> send_one = [this](LogEntry&& entry) {
    return Send(std::move(entry));
  };
  BatchSender sender(send_one);
  auto add = [&sender](LogEntry&& entry) { return sender.Add(std::move(entry)); };
  ScanLines(
      found_fd, backlog_end, /*take_partial=*/true, found_path, responses_, line_skip_,
      defer_decode_, line_prune_, ctx_, add, [this, &add] { return EndBacklog(add); }, warn_reading,
      scan);
  if (scan.stopped || !sender.Flush()) return {.found = true, .stopped = true};
  if (scan.error) warn_reading(*scan.error, scan.delivered);
  base::PrintStdout(fmt::format(
      "[INFO] rotated log: delivered {} lines the previous file held past offset {} ({})",
      scan.delivered, offset, found_path));
  return {.found = true};
}

void Poller::Run(const base::Context& ctx) {
  if (ran_.exchange(true)) return;
  // Declared first so it runs last: the mode's ticker and watcher are gone
  // before the queue closes, and the crash guard runs after all of it.
  struct CloseOnExit {
    base::Chan<LogEntry>& queue;
    ~CloseOnExit() { queue.Close(); }
  } close_queue{*updates_};
  // The end of ctx stops the poller for good: its waiting sends and resyncs too.
  const base::Context::Registration stop = ctx.AfterCancel(cancel_);
  const std::unique_ptr<platform::DirWatcher> watcher = std::move(watcher_);
  // A start's backlog is read at once: the game may be waiting on the
  // player (a hand to keep), writing nothing that would trigger a pass.
  if (StartBacklogPending()) RunPass();
  if (watcher) {
    RunFileEvents(*watcher);
  } else {
    RunTimer();  // timer mode, or the watcher could not be set up
  }
}

void Poller::RunPass() {
  if (auto pass = CheckForUpdates(); !pass) {
    if (!ctx_.Done()) SendError(pass.error());
  } else {
    EndErrorSeries();
  }
}

void Poller::RunTimer() {
  base::Ticker ticker = clock_.NewTicker(interval_);
  bool done = false;
  base::Select select;
  select.Tick(ticker, [this](base::TimePoint) { RunPass(); }).Done(ctx_, [&done] { done = true; });
  while (!done) select.Wait();
}

std::unique_ptr<platform::DirWatcher> Poller::MakeWatcher() {
  auto created = platform::DirWatcher::Create();
  if (!created) {
    SendError(base::Wrap(base::Wrap(created.error(), "create watcher"),
                         "failed to setup file watcher, falling back to polling"));
    return nullptr;
  }
  std::unique_ptr<platform::DirWatcher> watcher = std::move(*created);
  if (auto watched = watcher->Watch(dir_); !watched) {
    watcher->Close();
    SendError(base::Wrap(base::Wrap(watched.error(), "watch directory"),
                         "failed to setup file watcher, falling back to polling"));
    return nullptr;
  }
  return watcher;
}

void Poller::RunFileEvents(platform::DirWatcher& watcher) {
  const base::Duration safety = interval_ * kSafetyTicks;
  // The interval has no upper bound: sums of deadlines saturate.
  auto ahead = [safety](base::SteadyTime t, int64_t periods = 1) {
    return base::detail::SaturatingAdd(t, periods * safety);
  };
  base::SteadyTime next_safety = ahead(clock_.SteadyNow());
  // Ends each Read at the next safety pass, on the poller's clock. The
  // deadline of the pass after it is armed one period ahead: armed just
  // after a pass, it would be the clock's earliest and wake its timer
  // thread for nothing.
  auto until_safety = base::WithDeadline(ctx_, next_safety, clock_);
  auto until_after = base::WithDeadline(ctx_, ahead(next_safety), clock_);
  while (!ctx_.Done()) {
    auto events = watcher.Read(until_safety.first);
    if (ctx_.Done()) break;
    bool pass = false;
    if (!events) {
      if (base::Is(events.error(), platform::ErrWatcherClosed)) break;
      SendError(base::Wrap(events.error(), "watcher error"));
      // Lost events may have hidden a write; any other failure ends the stream.
      if (!base::Is(events.error(), platform::ErrWatchOverflow)) break;
      pass = true;
    } else {
      // One pass serves a whole batch: it reads up to the end of the file.
      for (const platform::WatchEvent& ev : *events) pass = HandleEvent(ev) || pass;
    }
    if (const base::SteadyTime now = clock_.SteadyNow(); now >= next_safety) {
      pass = true;
      // Stay on the grid; periods passed over while a pass ran are skipped.
      const base::SteadyTime next = ahead(next_safety, (now - next_safety) / safety + 1);
      until_safety.second();
      if (next == ahead(next_safety)) {
        until_safety = std::move(until_after);
      } else {
        until_after.second();
        until_safety = base::WithDeadline(ctx_, next, clock_);
      }
      next_safety = next;
      until_after = base::WithDeadline(ctx_, ahead(next_safety), clock_);
    }
    if (pass) RunPass();
  }
  until_safety.second();
  until_after.second();
}

bool Poller::HandleEvent(const platform::WatchEvent& ev) {
  // The daemon's own log output may live in this folder: reading after each
  // of its lines would turn every line a pass logs into another pass.
  if (ev.Has(platform::kWatchWrite) && (ev.path == path_ || !OwnOutput(ev.path))) return true;
  if (ev.path != path_) return false;
  if (ev.Has(platform::kWatchCreate)) {
    base::PrintStdout(fmt::format("[INFO] Log file recreated after rotation: {}", path_));
    return true;
  }
  if (ev.Has(platform::kWatchRemove) || ev.Has(platform::kWatchRename)) {
    const auto op =
        ev.Has(platform::kWatchRemove) ? platform::kWatchRemove : platform::kWatchRename;
    base::PrintStdout(fmt::format("[INFO] Log file rotation detected ({} event): {}",
                                  platform::WatchOpName(op), path_));
    return true;
  }
  return false;
}

base::Result<void> Poller::ResyncFromStart(DrainAckChan ack) {
  std::lock_guard exec(exec_mu_);
  if (ctx_.Done()) return base::Fail(*ctx_.Err());
  // The identity stays, so the pass from offset 0 is no rotation.
  StoreRead({.info = LoadRead().info});
  responses_ = {};
  {
    std::unique_lock lock(running_mu_);
    read_from_start_ = true;
    backlog_drained_ = false;
    backlog_end_ = kWholeFile;
    start_backlog_ = false;  // its own marker ends it
  }
  if (auto pass = PassLocked(); !pass) return pass;
  EndErrorSeries();
  {
    // The pass read the whole file: the backlog ends here even when it found
    // no line (an empty file), or every later line would count as backlog.
    std::unique_lock lock(running_mu_);
    backlog_drained_ = true;
  }
  LogEntry marker;
  marker.drain_complete = true;
  marker.drain_ack = std::move(ack);
  switch (updates_->Send(std::move(marker), ctx_)) {
    case base::SendResult::kSent:
      return {};
    case base::SendResult::kContextDone:
      return base::Fail(*ctx_.Err());
    case base::SendResult::kClosed:
      return base::Fail(ErrQueueClosed);
  }
  return {};
}

}  // namespace qm::logreader
