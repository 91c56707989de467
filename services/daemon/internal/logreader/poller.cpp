#include "services/daemon/internal/logreader/poller.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stop_token>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/clock.h"
#include "pkg/base/file.h"
#include "pkg/base/line_reader.h"
#include "pkg/base/log.h"
#include "pkg/base/path.h"
#include "pkg/base/select.h"
#include "pkg/base/task.h"
#include "pkg/platform/read_dir.h"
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

// Closes a descriptor on every way out.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// O_NONBLOCK: opening a FIFO put in the log's place must not hang the pass.
int OpenForRead(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

base::Result<void> SeekTo(int fd, int64_t offset, std::string_view path) {
  if (::lseek(fd, offset, SEEK_SET) < 0) return base::Fail(base::PathError("seek", path, errno));
  return {};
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

// Moves past the rest of an over-long line without keeping its bytes.
SkipResult SkipPastLineFeed(int fd, int64_t from, std::string_view path) {
  SkipResult out{from, false, std::nullopt};
  char buf[64 * 1024];
  while (true) {
    ssize_t got = ::pread(fd, buf, sizeof buf, out.pos);
    if (got < 0) {
      if (errno == EINTR) continue;
      out.error = base::PathError("read", path, errno);
      return out;
    }
    if (got == 0) return out;
    if (const void* nl = std::memchr(buf, '\n', static_cast<size_t>(got))) {
      out.pos += static_cast<const char*>(nl) - buf + 1;
      out.found_end = true;
      return out;
    }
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

// What one scan of a file did. Entries go to the sink as they are read, so a
// long backlog never sits in memory beyond what the entry queue holds.
struct Scan {
  int64_t pos = 0;            // just past the last line handled: where the next read starts
  bool in_long_line = false;  // pos lies inside an over-long line already reported
  size_t delivered = 0;       // entries the sink took
  bool sink_stopped = false;  // the sink refused an entry (poller stopped); the scan ended there
  bool skipped_long_line = false;  // a line over the limit was skipped
  std::optional<base::Error> error;  // a read failure; the scan stopped there
};

// Moves past the over-long line that begins at `at` (out.pos is there):
// out.pos and the file go to the line after it. False when the scan ends
// here: on a read failure, or while the line's end is not written yet; then
// out.in_long_line tells the next pass to go on skipping, so the line is
// never read (nor reported) again.
bool SkipOverLongLine(int fd, int64_t at, std::string_view path, Scan& out) {
  SkipResult skip = SkipPastLineFeed(fd, at, path);
  if (skip.error) {
    out.error = skip.error;
    out.in_long_line = true;
    return false;
  }
  out.pos = skip.pos;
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

// Reads lines from start (the file positioned there) to the end of the file
// and hands the deliverable ones to sink (false: stop). A last line without
// its line feed may still be being written: unless take_partial (the file is
// finished), it is left for the next pass rather than delivered in pieces. A
// line over the limit is skipped up to its line feed and reported once, when
// it is met, through on_too_long(error, entries delivered before it);
// reading goes on after it.
template <class Sink, class TooLong>
void ScanLines(int fd, int64_t start, bool backlog, bool in_long_line, bool take_partial,
               std::string_view path, TextResponses& responses, Sink&& sink, TooLong&& on_too_long,
               Scan& out) {
  out.pos = start;
  if (in_long_line && !SkipOverLongLine(fd, start, path, out)) return;
  // Handles one whole line that ends at end; false once the sink stopped.
  auto handle = [&](std::string raw, int64_t end) {
    LogEntry entry;
    entry.raw = std::move(raw);
    entry.from_backlog = backlog;
    ParseJSON(entry);
    if (responses.Deliverable(entry)) {
      if (!sink(std::move(entry))) {
        out.sink_stopped = true;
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
        if (pending && !handle(std::move(*pending), at)) return;
        if (!base::Is(next.error(), base::ErrLineTooLong)) {
          out.error = next.error();
          return;
        }
        if (!out.skipped_long_line) on_too_long(next.error(), out.delivered);
        out.skipped_long_line = true;
        if (!SkipOverLongLine(fd, at, path, out)) return;
        break;  // a fresh reader from the line after the long one
      }
      if (!*next) {
        const int64_t end = base_pos + static_cast<int64_t>(lines.Consumed());
        if (pending && (take_partial || EndsWithLineFeed(fd, end))) handle(std::move(*pending), end);
        return;
      }
      if (pending && !handle(std::move(*pending), at)) return;
      pending.emplace(**next);
    }
  }
}

}  // namespace

PollerConfig DefaultPollerConfig(const std::string& path) {
  PollerConfig config;
  config.path = path;
  config.interval = kDefaultInterval;
  config.buffer_size = kDefaultBufferSize;
  config.use_file_events = true;
  config.read_from_start = false;
  return config;
}

base::Result<std::shared_ptr<Poller>> NewPoller(const PollerConfig* config) {
  if (config == nullptr) return base::Fail(base::Error("config cannot be nil"));
  if (config->path.empty()) return base::Fail(base::Error("path cannot be empty"));
  PollerConfig effective = *config;
  // A negative interval would make a ticker that never ticks: take the default.
  if (effective.interval <= std::chrono::nanoseconds::zero()) effective.interval = kDefaultInterval;
  if (effective.interval > kMaxInterval) effective.interval = kMaxInterval;
  if (effective.buffer_size == 0) effective.buffer_size = kDefaultBufferSize;
  std::shared_ptr<Poller> poller(new Poller(effective));
  if (auto init = poller->initializePosition(effective.read_from_start); !init) {
    poller->cancel_();
    return base::Fail(base::Wrap(init.error(), "initialize position"));
  }
  return poller;
}

Poller::Poller(const PollerConfig& config) : Poller(config, base::WithCancel(base::Context::Background())) {}

Poller::Poller(const PollerConfig& config, std::pair<base::Context, base::CancelFunc> scope)
    : path_(config.path),
      dir_(base::PathDir(config.path)),
      interval_(config.interval),
      use_file_events_(config.use_file_events),
      report_(config.report),
      read_from_start_(config.read_from_start),
      ctx_(std::move(scope.first)),
      cancel_(std::move(scope.second)),
      updates_(base::MakeChan<LogEntry>(config.buffer_size)),
      errors_(base::MakeChan<base::Error>(1)) {}

Poller::~Poller() {
  cancel_();
  std::lock_guard lock(task_mu_);
  if (task_.joinable()) task_.join();
}

base::Result<void> Poller::initializePosition(bool read_from_start) {
  const int fd = OpenForRead(path_);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) {
      std::unique_lock lock(mu_);
      last_pos_ = last_size_ = 0;
      last_mod_ = {};
      last_info_.reset();
      return {};
    }
    return base::Fail(base::Wrap(base::PathError("open", path_, err), "open file"));
  }
  FileCloser file(fd);
  auto info = platform::StatFile(fd, path_);
  if (!info) return base::Fail(base::Wrap(info.error(), "stat file"));
  if (auto regular = CheckRegular(*info); !regular) return base::Fail(regular.error());
  int64_t pos = 0;
  if (!read_from_start) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return base::Fail(base::Wrap(base::PathError("seek", path_, errno), "seek to end"));
    pos = end;
  }
  std::unique_lock lock(mu_);
  last_pos_ = pos;
  last_size_ = info->size;
  last_mod_ = info->mod_time;
  last_info_ = *info;
  return {};
}

bool Poller::isBacklogPass(int64_t offset) const {
  std::shared_lock lock(running_mu_);
  return read_from_start_ && !backlog_drained_ && offset == 0;
}

bool Poller::send(LogEntry&& entry) {
  return updates_->Send(std::move(entry), ctx_) == base::SendResult::kSent;
}

base::Result<void> Poller::stoppedError() const {
  if (auto err = ctx_.Err()) return base::Fail(*err);
  return base::Fail(ErrQueueClosed);
}

base::Result<void> Poller::finishEmit(bool completes_backlog) {
  if (ctx_.Done()) return base::Fail(*ctx_.Err());
  if (completes_backlog) {
    std::unique_lock lock(running_mu_);
    backlog_drained_ = true;
  }
  return {};
}

void Poller::sendError(base::Error err) { errors_->TrySend(std::move(err)); }

base::Result<void> Poller::checkForUpdates() {
  std::lock_guard exec(exec_mu_);
  return passLocked();
}

base::Result<void> Poller::passLocked() {
  if (ctx_.Done()) return base::Fail(*ctx_.Err());
  const int fd = OpenForRead(path_);
  if (fd < 0) {
    const int err = errno;
    if (err != ENOENT) return base::Fail(base::Wrap(base::PathError("open", path_, err), "open file"));
    // The log is gone (moved aside or deleted): finish the previous file.
    int64_t old_pos;
    bool old_in_long_line;
    std::optional<platform::FileInfo> old_info;
    {
      std::unique_lock lock(mu_);
      old_pos = last_pos_;
      old_info = std::move(last_info_);
      old_in_long_line = in_long_line_;
      last_pos_ = last_size_ = 0;
      last_mod_ = {};
      last_info_.reset();
      in_long_line_ = false;
    }
    const bool backlog = isBacklogPass(old_pos);
    Drained drained = drainRotated(old_info, old_pos, old_in_long_line, backlog);
    if (drained.stopped) return stoppedError();
    return finishEmit(drained.found && backlog);
  }
  FileCloser file(fd);
  auto info = platform::StatFile(fd, path_);
  if (!info) return base::Fail(base::Wrap(info.error(), "stat file"));
  if (auto regular = CheckRegular(*info); !regular) return base::Fail(base::Wrap(regular.error(), "open file"));

  int64_t pos, last_size;
  std::chrono::system_clock::time_point last_mod;
  std::optional<platform::FileInfo> last_info;
  bool in_long_line;
  {
    std::shared_lock lock(mu_);
    pos = last_pos_;
    last_size = last_size_;
    last_mod = last_mod_;
    last_info = last_info_;
    in_long_line = in_long_line_;
  }

  const bool replaced = last_info && !platform::SameFile(last_info->identity, info->identity);
  const bool rotated = replaced || info->size < pos || (info->size < last_size && info->mod_time != last_mod);
  bool drained_backlog = false;
  if (rotated) {
    base::PrintStdout(fmt::format("[INFO] Log file rotation detected (replaced={}, size {} to {} bytes)", replaced,
                                  last_size, info->size));
    if (replaced) {
      // The previous file's tail goes out first, before any line of this one.
      const bool backlog = isBacklogPass(pos);
      Drained drained = drainRotated(last_info, pos, in_long_line, backlog);
      if (drained.stopped) return stoppedError();
      drained_backlog = drained.found && backlog;
    }
    std::unique_lock lock(mu_);
    last_pos_ = 0;
    in_long_line_ = false;
    if (replaced) {
      last_info_ = *info;
      last_size_ = info->size;
      last_mod_ = info->mod_time;
    }
    pos = 0;
    in_long_line = false;
  }

  if (pos >= info->size) return finishEmit(drained_backlog);

  if (auto seek = SeekTo(fd, pos, path_); !seek) {
    // The previous file's lines went out whole: a backlog they complete stays complete.
    static_cast<void>(finishEmit(drained_backlog));
    return base::Fail(base::Wrapf(seek.error(), "seek to position {}", pos));
  }
  const bool backlog = isBacklogPass(pos);
  Scan scan;
  // The over-long line is skipped, not retried, so it is reported only here.
  const std::function<bool(LogEntry&&)> send_one = [this](LogEntry&& entry) { return send(std::move(entry)); };
  BatchSender sender(send_one);
  ScanLines(
      fd, pos, backlog, in_long_line, /*take_partial=*/false, path_, responses_,
      [&sender](LogEntry&& entry) { return sender.Add(std::move(entry)); },
      [this](const base::Error& err, size_t) { sendError(base::Wrap(err, "scan file")); }, scan);
  if (scan.sink_stopped || !sender.Flush()) return stoppedError();
  {
    // Past every line handled, also when a read failed after them: those
    // lines are delivered already, and only what follows is read again.
    std::unique_lock lock(mu_);
    last_pos_ = scan.pos;
    in_long_line_ = scan.in_long_line;
    if (!scan.error) {
      last_size_ = info->size;
      last_mod_ = info->mod_time;
      last_info_ = *info;
    }
  }
  if (scan.error) {
    static_cast<void>(finishEmit(drained_backlog));
    return base::Fail(base::Wrap(*scan.error, "scan file"));
  }
  return finishEmit(backlog || drained_backlog);
}

Poller::Drained Poller::drainRotated(const std::optional<platform::FileInfo>& previous, int64_t offset,
                                     bool in_long_line, bool backlog) {
  if (!previous) return {};
  // Look beside the log for the file that still has the previous identity.
  int found_fd = -1;
  std::string found_path;
  int64_t found_size = 0;
  if (auto entries = platform::ReadDir(dir_)) {
    const std::string own_name = base::PathBase(path_);
    for (const platform::DirEntry& entry : *entries) {
      if (entry.name == own_name || entry.kind != platform::FileKind::kRegular) continue;
      const std::string candidate = base::PathJoin(dir_, entry.name);
      auto attrs = platform::StatPath(candidate);
      if (!attrs || attrs->size < offset) continue;
      const int fd = OpenForRead(candidate);
      if (fd < 0) continue;
      auto opened = platform::StatFile(fd, candidate);
      if (opened && platform::SameFile(opened->identity, previous->identity)) {
        found_fd = fd;
        found_path = candidate;
        found_size = opened->size;
        break;
      }
      ::close(fd);
    }
  }
  if (found_fd < 0) {
    base::PrintStdout(fmt::format(
        "[WARN] rotated log: the previous file was not found beside {}; anything appended to it after the last "
        "read is lost",
        path_));
    return {};
  }
  FileCloser file(found_fd);
  if (offset >= found_size) return {.found = true};
  if (auto seek = SeekTo(found_fd, offset, found_path); !seek) {
    base::PrintStdout(fmt::format("[WARN] rotated log: seek to {} in {}: {}", offset, found_path, seek.error()));
    return {};
  }
  Scan scan;
  // The previous file is finished: a last line without its line feed is whole.
  auto warn_reading = [&found_path](const base::Error& err, size_t kept) {
    base::PrintStdout(fmt::format("[WARN] rotated log: reading {}: {} (kept the {} lines read before it)", found_path,
                                  err, kept));
  };
  const std::function<bool(LogEntry&&)> send_one = [this](LogEntry&& entry) { return send(std::move(entry)); };
  BatchSender sender(send_one);
  ScanLines(
      found_fd, offset, backlog, in_long_line, /*take_partial=*/true, found_path, responses_,
      [&sender](LogEntry&& entry) { return sender.Add(std::move(entry)); }, warn_reading, scan);
  if (scan.sink_stopped || !sender.Flush()) return {.found = true, .stopped = true};
  if (scan.error) warn_reading(*scan.error, scan.delivered);
  base::PrintStdout(fmt::format("[INFO] rotated log: delivered {} lines the previous file held past offset {} ({})",
                                scan.delivered, offset, found_path));
  return {.found = true};
}

base::ChanPtr<LogEntry> Poller::Start() {
  std::unique_lock lock(running_mu_);
  if (started_) return updates_;
  started_ = running_ = true;
  // Watching before Start returns: no change made after it goes unseen.
  std::shared_ptr<platform::DirWatcher> watcher;
  if (use_file_events_) watcher = makeWatcher();
  std::lock_guard task_lock(task_mu_);
  task_ = base::StartTask(std::string(recovery::kTaskLogreaderPoller), report_,
                          [this, watcher](std::stop_token stop) mutable { run(stop, std::move(watcher)); });
  return updates_;
}

void Poller::run(std::stop_token stop, std::shared_ptr<platform::DirWatcher> watcher) {
  std::stop_callback on_stop(stop, [this] { cancel_(); });
  // Declared first so it runs last: the mode's ticker and watcher are gone
  // before the queue closes, and the crash guard runs after all of it.
  struct CloseOnExit {
    base::Chan<LogEntry>& queue;
    ~CloseOnExit() { queue.Close(); }
  } close_queue{*updates_};
  if (watcher) {
    runFileEvents(std::move(watcher));
  } else {
    runTimer();  // timer mode, or the watcher could not be set up
  }
}

void Poller::runPass() {
  if (auto pass = checkForUpdates(); !pass && !ctx_.Done()) sendError(pass.error());
}

void Poller::runTimer() {
  base::Ticker ticker = base::RealClock().NewTicker(interval_);
  bool done = false;
  base::Select select;
  select.Tick(ticker, [this](base::TimePoint) { runPass(); }).Done(ctx_, [&done] { done = true; });
  while (!done) select.Wait();
}

std::unique_ptr<platform::DirWatcher> Poller::makeWatcher() {
  auto created = platform::DirWatcher::Create();
  if (!created) {
    sendError(base::Wrap(base::Wrap(created.error(), "create watcher"),
                         "failed to setup file watcher, falling back to polling"));
    return nullptr;
  }
  std::unique_ptr<platform::DirWatcher> watcher = std::move(*created);
  if (auto watched = watcher->Watch(dir_); !watched) {
    watcher->Close();
    sendError(base::Wrap(base::Wrap(watched.error(), "watch directory"),
                         "failed to setup file watcher, falling back to polling"));
    return nullptr;
  }
  return watcher;
}

void Poller::runFileEvents(std::shared_ptr<platform::DirWatcher> watcher) {
  using Clock = platform::DirWatcher::Clock;
  const auto safety = std::chrono::duration_cast<Clock::duration>(interval_ * kSafetyTicks);
  auto next_safety = Clock::now() + safety;
  while (!ctx_.Done()) {
    auto events = watcher->Read(ctx_, next_safety);
    if (ctx_.Done()) break;
    bool pass = false;
    if (!events) {
      if (base::Is(events.error(), platform::ErrWatcherClosed)) break;
      sendError(base::Wrap(events.error(), "watcher error"));
      // Lost events may have hidden a write; any other failure ends the stream.
      if (!base::Is(events.error(), platform::ErrWatchOverflow)) break;
      pass = true;
    } else {
      // One pass serves a whole batch: it reads up to the end of the file.
      for (const platform::WatchEvent& ev : *events) pass = handleEvent(ev) || pass;
    }
    const auto now = Clock::now();
    if (now >= next_safety) {
      pass = true;
      while (next_safety <= now) next_safety += safety;
    }
    if (pass) runPass();
  }
}

bool Poller::handleEvent(const platform::WatchEvent& ev) {
  if (ev.Has(platform::kWatchWrite)) return true;
  if (ev.path != path_) return false;
  if (ev.Has(platform::kWatchCreate)) {
    base::PrintStdout(fmt::format("[INFO] Log file recreated after rotation: {}", path_));
    return true;
  }
  if (ev.Has(platform::kWatchRemove) || ev.Has(platform::kWatchRename)) {
    const auto op = ev.Has(platform::kWatchRemove) ? platform::kWatchRemove : platform::kWatchRename;
    base::PrintStdout(
        fmt::format("[INFO] Log file rotation detected ({} event): {}", platform::WatchOpName(op), path_));
    return true;
  }
  return false;
}

base::Result<void> Poller::ResyncFromStart(DrainAckChan ack) {
  std::lock_guard exec(exec_mu_);
  if (ctx_.Done()) return base::Fail(*ctx_.Err());
  {
    std::unique_lock lock(mu_);
    last_pos_ = last_size_ = 0;
    last_mod_ = {};
    in_long_line_ = false;
  }
  responses_ = {};
  {
    std::unique_lock lock(running_mu_);
    read_from_start_ = true;
    backlog_drained_ = false;
  }
  if (auto pass = passLocked(); !pass) return pass;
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
    case base::SendResult::kSent: return {};
    case base::SendResult::kContextDone: return base::Fail(*ctx_.Err());
    case base::SendResult::kClosed: return base::Fail(ErrQueueClosed);
  }
  return {};
}

void Poller::Stop() {
  {
    std::unique_lock lock(running_mu_);
    if (!running_) return;
    running_ = false;
  }
  cancel_();
  std::lock_guard lock(task_mu_);
  if (task_.joinable()) task_.join();
}

bool Poller::IsRunning() const {
  std::shared_lock lock(running_mu_);
  return running_;
}

}  // namespace qm::logreader
