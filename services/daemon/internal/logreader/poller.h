// Poller: follows the game's log while the game writes it.
//
// Every worthwhile line (see TextResponses::Deliverable) becomes a LogEntry
// on a bounded queue, in file order. The poller survives rotation: when a new
// file takes the log's name, the previous one is looked up by identity in the
// same directory and what was appended to it after the last read is
// delivered first, then the new file from its start. A file truncated in
// place is read again from its start. The file is opened and closed on every
// pass, so the game may rename or delete it at any time.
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
// around it are delivered. Entries are queued as they are read: the queue
// bounds memory, and a full queue holds the pass until the consumer reads.
//
// Console notices: rotations and rotated-file problems are printed to
// standard output as single "[INFO] ..." / "[WARN] ..." lines.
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
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/platform/dir_watcher.h"
#include "pkg/platform/file_identity.h"
#include "services/daemon/internal/logreader/entry.h"
#include "services/daemon/internal/logreader/text_responses.h"
#include "services/daemon/internal/recovery/recovery.h"

namespace qm::logreader {

struct PollerConfig {
  std::string path;                                  // the log file to follow
  std::chrono::nanoseconds interval{std::chrono::seconds(2)};  // timer period; safety pass every 5x
  size_t buffer_size = 100;                          // capacity of the entry queue
  bool use_file_events = true;                       // watch the directory instead of a plain timer
  bool enable_metrics = false;                       // accepted and ignored
  bool read_from_start = false;                      // start at offset 0; the first pass is backlog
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
  friend base::Result<std::shared_ptr<Poller>> NewPoller(const PollerConfig* config);
  explicit Poller(const PollerConfig& config);
  Poller(const PollerConfig& config, std::pair<base::Context, base::CancelFunc> scope);

  struct Drained {
    bool found = false;    // the previous file was found beside the log
    bool stopped = false;  // the poller stopped while its lines were being sent
  };

  base::Result<void> initializePosition(bool read_from_start);
  bool isBacklogPass(int64_t offset) const;
  // Queues one entry, waiting for room; false once the poller is stopped.
  bool send(LogEntry&& entry);
  // The end of a pass whose entries were all sent: marks the backlog drained
  // when the pass completes it.
  base::Result<void> finishEmit(bool completes_backlog);
  base::Result<void> stoppedError() const;
  base::Result<void> checkForUpdates();
  base::Result<void> passLocked();  // precondition: exec_mu_ held
  // Sends the previous file's lines past offset, found by identity beside the log.
  Drained drainRotated(const std::optional<platform::FileInfo>& previous, int64_t offset, bool in_long_line,
                       bool backlog);
  void sendError(base::Error err);
  // Null when file events are off or the watcher could not be set up.
  std::unique_ptr<platform::DirWatcher> makeWatcher();
  void run(std::stop_token stop, std::shared_ptr<platform::DirWatcher> watcher);
  void runPass();
  void runFileEvents(std::shared_ptr<platform::DirWatcher> watcher);
  void runTimer();
  // Prints the event's notice; true when it calls for a pass.
  bool handleEvent(const platform::WatchEvent& ev);

  const std::string path_;
  const std::string dir_;  // where the watcher looks; joined paths are compared with path_
  const std::chrono::nanoseconds interval_;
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

  // Run state.
  mutable std::shared_mutex running_mu_;
  bool running_ = false;
  bool started_ = false;
  bool backlog_drained_ = false;
  bool read_from_start_ = false;

  std::mutex exec_mu_;  // held for a whole pass or resync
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
// zero buffer size becomes 100. Fails with "config cannot be nil", "path
// cannot be empty" or "initialize position: <reason>" (such as "path is a
// directory, not a file").
base::Result<std::shared_ptr<Poller>> NewPoller(const PollerConfig* config);

}  // namespace qm::logreader
