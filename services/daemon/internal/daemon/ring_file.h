// The durable ring's file, dispatch-buffer.jsonl beside daemon-state.json:
// where it is, the save at stop, and the saves that keep it current while
// the daemon runs, so a crash, a kill or a power cut loses at most the last
// few seconds of undelivered events.
//
//   RingFile file(ring, DispatchBufferPath(settings.state_file_path), clock);
//   std::jthread saver = base::StartTask("ring-saver", report, ctx,
//                                        [&](const base::Context& c) { file.Run(c); });
//   ...
//   file.Persist();  // at stop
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

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "services/daemon/internal/dispatch/ring_buffer.h"

namespace qm::daemon {

// How long a change of the ring may wait for its save.
inline constexpr base::Duration kRingSaveDelay = std::chrono::seconds(5);

// The ring file's path for a state-file path: "dispatch-buffer.jsonl" in
// its directory; "" for "" (no file at all).
std::string DispatchBufferPath(const std::string& state_file_path);

class RingFile {
 public:
  // A number that changes whenever the ring's content may have changed.
  using ChangeProbe = std::function<uint64_t()>;

  // Saves ring to path ("" saves nothing). probe tells changes apart; by
  // default every check of a non-empty ring counts as one (so a ring that
  // holds events is saved every kRingSaveDelay). ring and clock must outlive
  // this.
  RingFile(dispatch::RingBuffer& ring, std::string path, base::Clock& clock,
           ChangeProbe probe = nullptr);
  RingFile(const RingFile&) = delete;
  RingFile& operator=(const RingFile&) = delete;

  const std::string& path() const { return path_; }

  // The save at stop: writes the ring now; a failure logs
  // "[daemon] warn: persist undelivered events to "<path>": <cause>".
  void Persist();

  // Every kRingSaveDelay until ctx ends: saves the ring when it changed
  // since the last save and holds events, or is empty while a file is there
  // (the file is then removed; a file found at construction counts, so a
  // reloaded ring delivered at once loses its file at the first check).
  // A failed save logs once per series of failures
  // ("[daemon] warn: save undelivered events to "<path>": <cause>") and is
  // tried again at the next check.
  void Run(const base::Context& ctx);

  // Whether the last save (of either kind) succeeded; saves so far.
  bool LastSaveFailed() const { return failing_.load(); }
  uint64_t Saves() const { return saves_.load(); }

 private:
  // Saves under save_mu_ so that files are renamed in the order the ring
  // was read; returns the save's result.
  base::Result<void> Save();
  void CheckOnce();
  // Whether the ring holds undelivered events, queued or taken by a drain.
  bool Holding() const;

  dispatch::RingBuffer& ring_;
  const std::string path_;
  base::Clock& clock_;
  ChangeProbe probe_;
  uint64_t checks_ = 0;  // Run's task only

  std::mutex save_mu_;  // one save at a time, in ring order
  // What the file last got (Run's task only): the probe's value and whether
  // the ring was empty; nullopt before the first save.
  std::optional<uint64_t> saved_change_;
  bool saved_empty_ = true;  // whether the file was absent at construction
  std::atomic<bool> failing_{false};
  std::atomic<uint64_t> saves_{0};
};

}  // namespace qm::daemon
