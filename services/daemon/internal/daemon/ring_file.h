// The durable ring's file, dispatch-buffer.jsonl beside daemon-state.json:
// where it is, the save at stop, and the saves that keep it current while
// the daemon runs, so a crash, a kill or a power cut loses at most the last
// few seconds of undelivered events: at any kill, every event made more
// than kRingSaveBound earlier is in the cloud or in the file, whatever the
// cloud does (a batch or an event being sent is in the ring as taken, and
// what the batch buffer holds is written beside the ring's own).
//
//   RingFile file(ring, DispatchBufferPath(settings.state_file_path), clock);
//   file.SetPending([&] { return batches.Pending(); });
//   std::jthread saver = base::StartTask("ring-saver", report, ctx,
//                                        [&](const base::Context& c) { file.Run(c); });
//   ...
//   if (std::optional<size_t> lost = file.Persist()) ...;  // at stop
//
// The file's format is the ring's own (dispatch/ring_buffer.h); an empty
// ring is the absence of the file. Duplicates after a restart (an event
// delivered after the last save) carry their event_id, so the cloud API
// drops them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/waiter.h"
#include "services/daemon/internal/dispatch/ring_buffer.h"

namespace qm::daemon {

// How long after a change its save may end, the write included.
inline constexpr base::Duration kRingSaveBound = std::chrono::seconds(5);
// How long a change waits for its save, leaving the write a second.
inline constexpr base::Duration kRingSaveDelay = std::chrono::seconds(4);

// The ring file's path for a state-file path: "dispatch-buffer.jsonl" in
// its directory; "" for "" (no file at all).
std::string DispatchBufferPath(const std::string& state_file_path);

// The start's reload of the ring file at path into ring; returns the lines
// enqueued. Only a regular file this user owns, that nobody else may write,
// in a folder nobody else may write (base::OpenOwnFile, CheckOwnFolder), is
// read, without following a link or waiting on a FIFO: so nothing another
// user wrote is ever sent. Anything else gives one line ("[daemon] warn:
// reload undelivered events from "<path>": <why>"); a file of this user's
// that may hold the player's events but cannot be trusted or read whole
// (others may write it or its folder, an open or read failure such as
// EACCES) is then renamed aside ("; moved aside to "<path>.unread-<UTC
// time>-<random>" and kept"), so that no save overwrites it. Another user's file, a
// FIFO, folder, device or link stays where it is for the saves to replace.
size_t ReloadRingFile(dispatch::RingBuffer& ring, const std::string& path);

// Whether the folder of path can keep the ring file: a file can be made and
// written there. Fails with the cause (a read-only file system, a full
// disk, a folder that cannot be made or written).
base::Result<void> ProbeKeepable(const std::string& path);

class RingFile {
 public:
  // Saves ring to path ("" saves nothing). ring and clock must outlive this;
  // one RingFile per ring, which takes the ring's change hook.
  RingFile(dispatch::RingBuffer& ring, std::string path, base::Clock& clock);
  ~RingFile();
  RingFile(const RingFile&) = delete;
  RingFile& operator=(const RingFile&) = delete;

  const std::string& path() const { return path_; }

  // Encoded events held in memory elsewhere that every save writes too
  // (the batch buffer's). Set before Run starts; called by each save
  // before it reads the ring.
  void SetPending(std::function<std::vector<std::string>()> pending);

  // The save at stop: writes the ring now; nullopt when it did (or there is
  // no file). A failure returns how many undelivered events the save would
  // have written (0: nothing was lost) and logs "[daemon] warn: persist
  // undelivered events to "<path>": <cause>" unless the saves were failing
  // already (their line said so).
  std::optional<size_t> Persist();

  // Until ctx ends: kRingSaveDelay after the first change since the last
  // save, saves the ring, so that every change is on disk within
  // kRingSaveBound and changes that come close together share one write.
  // Nothing wakes it while the ring does not change, nor for changes undone
  // within the delay: an event held for its send and delivered leaves the
  // ring as the file has it (empty, no file), and its timer is stopped
  // before it fires. A ring that holds nothing while no file is there writes
  // nothing; one that empties removes the file (a file found at
  // construction counts, so a reloaded ring delivered at once loses its
  // file). A failed save logs once per series of failures
  // ("[daemon] warn: save undelivered events to "<path>": <cause>") and is
  // tried again kRingSaveDelay later.
  void Run(const base::Context& ctx);

  // Counts the saves as failing before the first: the one line that said
  // the file cannot be kept (ProbeKeepable) is not followed by another
  // until a save succeeds and fails again.
  void AssumeFailing() { failing_.store(true); }

  // Whether the last save (of either kind) succeeded; saves so far; whether
  // Run is waiting for the ring to change, no save due.
  bool LastSaveFailed() const { return failing_.load(); }
  uint64_t Saves() const { return saves_.load(); }
  bool Waiting() const { return waiting_.load() && !armed_.load() && !fired_.load(); }

 private:
  // Saves under save_mu_ so that files are renamed in the order the ring
  // was read, with pending (the events held elsewhere); returns the save's
  // result.
  base::Result<void> Save(const std::vector<std::string>& pending);
  std::vector<std::string> Pending() const;
  // Brings the file up to the ring's content; false when a save failed.
  bool CheckOnce();
  // Whether the ring holds undelivered events, queued or taken.
  bool Holding() const;
  // The ring's change hook: arms the save's timer, or stops it when the
  // ring is back to what the file holds (nothing, no file).
  void OnRingChange(bool outside);
  // Arms the timer unless it is; arm_mu_ held.
  void ArmLocked();

  dispatch::RingBuffer& ring_;
  const std::string path_;
  base::Clock& clock_;
  std::function<std::vector<std::string>()> pending_;

  std::mutex save_mu_;  // one save at a time, in ring order
  // What the file last got (Run's task only): the ring's change count and
  // whether the ring was empty (the file absent); nullopt before the first
  // save when a file was found at construction.
  std::optional<uint64_t> saved_change_;
  bool saved_empty_ = true;
  std::atomic<bool> failing_{false};
  std::atomic<uint64_t> saves_{0};
  std::atomic<bool> waiting_{false};

  // The file holds nothing (saved_empty_, for the change hook), and an
  // event queued elsewhere changed since the last save began.
  std::atomic<bool> file_empty_{true};
  std::atomic<bool> outside_since_save_{false};
  std::mutex arm_mu_;               // taken by the hook and Run; never while calling the ring
  base::FuncTimer due_;             // guarded by arm_mu_
  std::atomic<bool> armed_{false};  // written under arm_mu_
  std::atomic<bool> fired_{false};
  std::shared_ptr<base::Waiter> wake_ = std::make_shared<base::Waiter>();
};

}  // namespace qm::daemon
