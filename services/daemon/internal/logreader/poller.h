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
// Passes run on the poll task: on change events of the log's directory plus
// a safety pass every five intervals, or every interval in timer mode. The
// first pass comes at the first trigger, not at Start. In file-event mode
// the directory is watched before Start returns, so no change made after it
// goes unseen; when the watcher cannot be set up, the failure is reported
// once on Errors and timer mode takes over.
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
// Console notices: rotations and rotated-file problems are printed to
// standard output as single "[INFO] ..." / "[WARN] ..." lines, one per
// rotation or truncation (not one per pass while a truncated file stays so).
//
// Thread safety: Start, Errors, ResyncFromStart, Stop and IsRunning may be
// called from any task. Passes and resyncs never overlap.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/platform/dir_watcher.h"
#include "pkg/platform/file_identity.h"
#include "services/daemon/internal/logreader/entry.h"
#include "services/daemon/internal/logreader/text_responses.h"
#include "services/daemon/internal/recovery/recovery.h"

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
  bool read_from_start = false;  // start at offset 0; the first pass is backlog
  // Receives a fault of the poll task (the crash-report capture, through
  // recovery::CaptureFn). May be empty: the fault is then only logged.
  recovery::ReportFunc report;
};

// The defaults above, following path.
PollerConfig DefaultPollerConfig(const std::string& path);

class Poller {
 public:
  ~Poller();  // Stops the task.
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Starts the poll task once and returns the entry queue. A second call, or
  // a call after Stop, starts nothing and returns the same queue. The queue
  // is closed when the task ends (after Stop, after a fault, or when the
  // directory watcher's stream ends).
  base::ChanPtr<LogEntry> Start();

  // Failures of passes ("open file: ", "stat file: ", "seek to position N: ",
  // "scan file: ") and of the watcher ("watcher error: ", "failed to setup
  // file watcher, falling back to polling: "). The next pass tries again
  // where a failed one stopped. Capacity 1: while an error waits unread,
  // newer ones are dropped. Never closed.
  base::ChanPtr<base::Error> Errors() const { return errors_; }

  // Re-reads the whole file from offset 0 as a backlog pass (every entry has
  // from_backlog set), then queues a drain marker (drain_complete, with
  // drain_ack = ack); the consumer answers it with one result on ack. Waits
  // for room in the entry queue, so it returns only once the marker is
  // queued. Lines written after the pass arrive after the marker, unmarked.
  // Fails with the pass's error (no marker is sent) or the cancellation
  // error once the poller is stopped. Calls are serialised with each other
  // and with the poll task's passes.
  base::Result<void> ResyncFromStart(DrainAckChan ack);

  // Stops the poll task and waits until it has ended (its entry queue is
  // then closed); a waiting send into a full queue is abandoned. Returns at
  // once when the poller is not running.
  void Stop();

  // True from Start until Stop, even when the task ended by itself.
  bool IsRunning() const;

 private:
  friend base::Result<std::shared_ptr<Poller>> NewPoller(const PollerConfig& config);
  explicit Poller(const PollerConfig& config);
  Poller(const PollerConfig& config, std::pair<base::Context, base::CancelFunc> scope);

  // Where reading stopped in a file.
  struct ReadPosition {
    int64_t offset = 0;
    bool in_long_line = false;
    std::string tail;  // the bytes read just before offset
  };

  struct Drained {
    bool found = false;    // the previous file was found beside the log
    bool stopped = false;  // the poller stopped while its lines were being sent
  };

  base::Result<void> InitializePosition(bool read_from_start);
  bool IsBacklogPass(int64_t offset) const;
  // Queues one entry, waiting for room; false once the poller is stopped.
  bool Send(LogEntry&& entry);
  // The end of a pass whose entries were all sent: marks the backlog drained
  // when the pass completes it.
  base::Result<void> FinishEmit(bool completes_backlog);
  base::Result<void> StoppedError() const;
  base::Result<void> CheckForUpdates();
  base::Result<void> PassLocked();  // precondition: exec_mu_ held
  // Sends the previous file's lines past from (all of them when it no longer
  // holds from.tail there), found by identity beside the log.
  Drained DrainRotated(const std::optional<platform::FileInfo>& previous, ReadPosition from,
                       bool backlog);
  void SendError(base::Error err);
  // Null when file events are off or the watcher could not be set up.
  std::unique_ptr<platform::DirWatcher> MakeWatcher();
  void Run(std::stop_token stop, std::shared_ptr<platform::DirWatcher> watcher);
  void RunPass();
  void RunFileEvents(std::shared_ptr<platform::DirWatcher> watcher);
  void RunTimer();
  // Prints the event's notice; true when it calls for a pass.
  bool HandleEvent(const platform::WatchEvent& ev);

  const std::string path_;
  const std::string dir_;  // where the watcher looks; joined paths are compared with path_
  const std::chrono::nanoseconds interval_;
  base::Clock& clock_;
  const bool use_file_events_;
  const recovery::ReportFunc report_;

  // Read position.
  mutable std::shared_mutex mu_;
  int64_t last_pos_ = 0;
  int64_t last_size_ = 0;
  std::chrono::system_clock::time_point last_mod_{};
  std::optional<platform::FileInfo> last_info_;
  // last_pos_ is inside a line longer than the limit that was already
  // reported: the next pass skips to its end before reading lines.
  bool in_long_line_ = false;
  // The last bytes read before last_pos_ (up to 64; fewer near the start).
  std::string last_tail_;

  // Run state.
  mutable std::shared_mutex running_mu_;
  bool running_ = false;
  bool started_ = false;
  bool backlog_drained_ = false;
  bool read_from_start_ = false;

  std::mutex exec_mu_;       // held for a whole pass or resync
  TextResponses responses_;  // under exec_mu_

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::ChanPtr<LogEntry> updates_;
  base::ChanPtr<base::Error> errors_;

  std::mutex task_mu_;  // guards task_ (started once, joined by Stop)
  std::jthread task_;
};

// Makes a poller positioned at the end of the file, or at offset 0 with
// read_from_start (also when the file does not exist yet). An interval of
// zero or less becomes 2 s, one of more than 36 years is cut to that, and a
// zero buffer size becomes 100. The poller keeps its own copy of config.
// Fails with "path cannot be empty" or "initialize position: <reason>"
// (such as "path is a directory, not a file").
base::Result<std::shared_ptr<Poller>> NewPoller(const PollerConfig& config);

}  // namespace qm::logreader
