// Poller: follows the game's log while the game writes it.
//
// Every worthwhile line (see TextResponses::Deliverable) becomes a LogEntry
// on a bounded queue, in file order. The poller survives rotation: when a new
// file takes the log's name, the previous one is looked up by identity in the
// same directory and what was appended to it after the last read is
// delivered first, then the new file from its start. A file truncated in
// place is read again from its start. The file is opened and closed on every
// pass, so the game may rename or delete it at any time. Each pass checks
// that the file still holds the last 64 bytes read before its position; one
// that does not (truncated and written again, even past the old position)
// counts as truncated, and so does a previous file of a rotation, which is
// then delivered whole.
//
// Passes run on the poll task (Run): on change events of the log's directory
// plus a safety pass every five intervals, or every interval in timer mode.
// Writes to the file behind the process's standard output or standard error
// (its own log output, kept beside the game's log) start no pass.
// The first pass comes at the first trigger, not when Run starts, except
// that a start's backlog (read_from_start, a file holding lines) is read as
// Run starts. In
// file-event mode the directory is watched from NewPoller on, so no change
// made after the poller exists goes unseen; when the watcher cannot be set
// up, the failure is reported once on Errors and timer mode takes over.
//
// Lines: a pass reads from where the last one stopped to the end of the
// file. A last line without its line feed is left for a later pass (the
// game may be half-way through writing it), except in the previous file of
// a rotation, which is finished. A line longer than 10 MiB is skipped up to
// its line feed and reported once ("scan file: token too long"); the lines
// around it are delivered. The skip reads the line afresh: one that only
// looked over-long because the file was rewritten in place while the pass
// read it is read again from its start instead. Entries are queued as they are read: the queue
// bounds memory, and a full queue holds the pass until the consumer reads.
// A pass ends early once the poller is stopped, even over lines it drops.
//
//   auto poller = logreader::NewPoller(config);
//   base::ChanPtr<LogEntry> entries = (*poller)->Entries();
//   std::jthread task = base::StartTask(std::string(recovery::kTaskLogreaderPoller),
//                                       report, ctx, [p = *poller](const base::Context& c) {
//                                         p->Run(c);
//                                       });
//
// Backlog (read_from_start): what the file held when the poller was made,
// its size then. A line ending within that many bytes is marked
// from_backlog; whatever the game writes afterwards is live, and so is
// everything when the file was empty or absent, and every line after a
// rotation, truncation or removal. Once the backlog has been read (all of
// it, or up to the first line past it), an entry with drain_complete set and
// no drain_ack follows its last line, so the consumer can release what it
// held back from it; no such entry comes for an empty backlog.
//
// Console notices: rotations and rotated-file problems are printed to
// standard output as single "[INFO] ..." / "[WARN] ..." lines, one per
// rotation or truncation (not one per pass while a truncated file stays so).
//
// Thread safety: Entries, Errors and ResyncFromStart may be called from any
// task. Passes and resyncs never overlap.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/platform/dir_watcher.h"
#include "pkg/platform/file_identity.h"
#include "services/daemon/internal/logreader/entry.h"
#include "services/daemon/internal/logreader/poller_detail.h"
#include "services/daemon/internal/logreader/text_responses.h"

namespace qm::logreader {

struct PollerConfig {
  std::string path;                                            // the log file to follow
  std::chrono::nanoseconds interval{std::chrono::seconds(2)};  // timer period; safety pass every 5x
  // Times the timer-mode ticks and the safety pass (a test passes a
  // FakeClock). Not owned; must outlive the poller. Null means the real one.
  base::Clock* clock = &base::RealClock();
  size_t buffer_size = 100;      // capacity of the entry queue
  bool use_file_events = true;   // watch the directory instead of a plain timer
  bool enable_metrics = false;   // accepted and ignored
  bool read_from_start = false;  // start at offset 0; what the file holds now is backlog
  // Lines it says no consumer keeps are delivered undecoded (tree_skipped);
  // null decodes every line.
  LineSkip line_skip = nullptr;
  // Members left out of every line's tree (EntryFromLine); null keeps all.
  // Not owned; must outlive the poller.
  const base::json::PruneRules* line_prune = nullptr;
  // Lines whose object opens with a key are queued undecoded (tree_deferred)
  // for the consumer to decode with DecodeDeferred: a full queue then holds
  // lines, not their trees, which take several times their text.
  bool defer_decode = false;
};

// The defaults above, following path.
PollerConfig DefaultPollerConfig(const std::string& path);

class Poller {
 public:
  ~Poller();  // Stops the poller; Run must have returned.
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // The entry queue (capacity buffer_size). Closed when Run returns: after
  // its context ended, after a fault, or when the directory watcher's stream
  // ended.
  base::ChanPtr<LogEntry> Entries() const { return updates_; }

  // The poll task: runs passes on the triggers above until ctx ends or the
  // watcher's stream ends, then closes the entry queue and returns. Its owner
  // runs it under the crash guard as "logreader-poller" (base::StartTask, see
  // above). Once ctx has ended the poller is stopped for good: a send waiting
  // for room in a full queue is abandoned, the pass ends, and
  // ResyncFromStart fails with the cancellation error. A poller runs once: a
  // second call returns at once.
  void Run(const base::Context& ctx);

  // Failures of passes ("open file: ", "stat file: ", "seek to position N: ",
  // "scan file: ") and of the watcher ("watcher error: ", "failed to setup
  // file watcher, falling back to polling: "). The next pass tries again
  // where a failed one stopped. Capacity 1: while an error waits unread,
  // newer ones are dropped. An error of the same text as one already
  // reported is not queued again until a pass succeeds; that pass logs
  // "[logreader] poller error cleared after <n> times: <error>" for each
  // kind that repeated. Never closed.
  base::ChanPtr<base::Error> Errors() const { return errors_; }

  // Re-reads the whole file from offset 0 as a backlog pass (every entry has
  // from_backlog set), then queues a drain marker (drain_complete, with
  // drain_ack = ack); the consumer answers it with one result on ack. Waits
  // for room in the entry queue, so it returns only once the marker is
  // queued. Lines written after the pass arrive after the marker, unmarked.
  // Fails with the pass's error (no marker is sent), with the cancellation
  // error once the poller is stopped, or with "entry queue closed" once Run
  // has ended by itself. Calls are serialised with each other and with the
  // poll task's passes.
  base::Result<void> ResyncFromStart(DrainAckChan ack);

 private:
  friend base::Result<std::shared_ptr<Poller>> NewPoller(const PollerConfig& config);
  explicit Poller(const PollerConfig& config);
  Poller(const PollerConfig& config, std::pair<base::Context, base::CancelFunc> scope);

  // Where reading stopped in the log, and what the pass that got there saw.
  struct ReadState {
    int64_t pos = 0;   // where the next pass starts
    int64_t size = 0;  // the file's size at the last pass that read to its end
    std::chrono::system_clock::time_point mod{};  // its modification time then
    std::optional<platform::FileInfo> info{};     // absent until the file is seen
    // pos is inside a line longer than the limit that was already reported:
    // the next pass skips to its end before reading lines.
    bool in_long_line = false;
    std::string tail{};  // the last bytes read before pos (up to 64; fewer near the start)
  };

  struct Drained {
    bool found = false;    // the previous file was found beside the log
    bool stopped = false;  // the poller stopped while its lines were being sent
  };

  base::Result<void> InitializePosition(bool read_from_start);
  // With read_from_start, the backlog is the size bytes the log holds now.
  void StartBacklog(int64_t size);
  // Lines ending at or before this offset are backlog; negative: none is.
  int64_t BacklogEnd() const;
  // A start's backlog (read_from_start, a non-empty file) not read yet.
  bool StartBacklogPending() const;
  // Ends a pending backlog once; a start's backlog queues its marker through
  // send. False when the marker could not be queued (the poller stopped).
  bool EndBacklog(const std::function<bool(LogEntry&&)>& send);
  // Ends a start's backlog (not a resync's): the log was replaced,
  // truncated or removed, so what follows was written after the start.
  bool EndStartBacklog();
  // Queues one entry, waiting for room; false once the poller is stopped.
  bool Send(LogEntry&& entry);
  base::Result<void> Finished() const;  // the cancellation error once stopped
  base::Result<void> StoppedError() const;
  base::Result<void> CheckForUpdates();
  base::Result<void> PassLocked();  // precondition: exec_mu_ held
  ReadState LoadRead() const;
  void StoreRead(ReadState read);
  // Sends the lines of the previous file (found by identity beside the log)
  // past from.pos, or all of them when it no longer holds from.tail there.
  Drained DrainRotated(const ReadState& from, int64_t backlog_end);
  void SendError(base::Error err);
  void EndErrorSeries();  // a pass succeeded
  // Whether path is the file behind this process's standard output or
  // standard error (its own log output).
  bool OwnOutput(const std::string& path);
  // Null when the watcher could not be set up.
  std::unique_ptr<platform::DirWatcher> MakeWatcher();
  void RunPass();
  void RunFileEvents(platform::DirWatcher& watcher);
  void RunTimer();
  // Prints the event's notice; true when it calls for a pass.
  bool HandleEvent(const platform::WatchEvent& ev);

  const std::string path_;
  const std::string dir_;  // where the watcher looks; joined paths are compared with path_
  const std::chrono::nanoseconds interval_;
  base::Clock& clock_;
  const LineSkip line_skip_;
  const bool defer_decode_;
  const base::json::PruneRules* const line_prune_;

  mutable std::shared_mutex mu_;
  ReadState read_;  // under mu_

  // Backlog state.
  mutable std::shared_mutex running_mu_;
  bool backlog_drained_ = false;
  bool read_from_start_ = false;
  int64_t backlog_end_ = 0;     // the backlog's bytes in the file
  bool start_backlog_ = false;  // the start's backlog, not a resync's

  std::mutex exec_mu_;       // held for a whole pass or resync
  TextResponses responses_;  // under exec_mu_

  // The poller's scope: ended by Run's context, or when the poller goes.
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::ChanPtr<LogEntry> updates_;
  base::ChanPtr<base::Error> errors_;

  // Set up by NewPoller in file-event mode; Run takes it.
  std::unique_ptr<platform::DirWatcher> watcher_;
  std::atomic<bool> ran_ = false;

  detail::ErrorSeries error_series_;
};

// Makes a poller positioned at the end of the file, or at offset 0 with
// read_from_start (also when the file does not exist yet). An interval of
// zero or less becomes 2 s, one of more than 36 years is cut to that, and a
// zero buffer size becomes 100. The poller keeps its own copy of config. In
// file-event mode it watches the log's directory from here on (a set-up
// failure goes to Errors). Fails with "path cannot be empty" or
// "initialize position: <reason>" (such as "path is a directory, not a file").
base::Result<std::shared_ptr<Poller>> NewPoller(const PollerConfig& config);

}  // namespace qm::logreader
