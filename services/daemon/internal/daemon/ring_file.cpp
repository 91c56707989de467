#include "services/daemon/internal/daemon/ring_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "pkg/base/log.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"

namespace qm::daemon {

namespace {

// Whether a file is at path; one that cannot be looked at counts as there,
// so that the first check of an empty ring tries to remove it.
bool FileMayExist(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

std::string DispatchBufferPath(const std::string& state_file_path) {
  if (state_file_path.empty()) return "";
  return base::PathJoin(base::PathDir(state_file_path), "dispatch-buffer.jsonl");
}

RingFile::RingFile(dispatch::RingBuffer& ring, std::string path, base::Clock& clock)
    : ring_(ring), path_(std::move(path)), clock_(clock) {
  // A file left by the previous run outlives its events unless a check of
  // a ring that has emptied removes it.
  saved_empty_ = path_.empty() || !FileMayExist(path_);
  if (saved_empty_) saved_change_ = ring_.Changes();
}

void RingFile::SetPending(std::function<std::vector<std::string>()> pending) {
  pending_ = std::move(pending);
}

std::vector<std::string> RingFile::Pending() const {
  return pending_ ? pending_() : std::vector<std::string>{};
}

bool RingFile::Holding() const { return ring_.Len() > 0 || ring_.InFlight() > 0; }

base::Result<void> RingFile::Save(const std::vector<std::string>& pending) {
  std::lock_guard lock(save_mu_);
  auto saved = ring_.SaveTo(path_, pending);
  failing_.store(!saved.has_value());
  saves_.fetch_add(1);
  return saved;
}

std::optional<size_t> RingFile::Persist() {
  if (path_.empty()) return std::nullopt;
  // Pending first: an event leaving the batch buffer is in the ring by then.
  const std::vector<std::string> pending = Pending();
  auto saved = Save(pending);
  if (saved) return std::nullopt;
  base::Logf("[daemon] warn: persist undelivered events to {}: {}", base::Quote(path_),
             saved.error().message());
  return ring_.Len() + ring_.InFlight() + pending.size();
}

bool RingFile::CheckOnce() {
  // Read before the save takes its copy: a change after it counts again.
  const uint64_t change = ring_.Changes();
  const std::vector<std::string> pending = Pending();
  // Events taken by a drain or a send are still undelivered: they keep the
  // file, as do those waiting in the batch buffer.
  const bool empty = !Holding() && pending.empty();
  if (saved_change_ == change && saved_empty_ == empty) return true;
  if (empty && saved_empty_) {
    saved_change_ = change;
    return true;
  }
  const bool was_failing = failing_.load();
  auto saved = Save(pending);
  if (!saved) {
    if (!was_failing) {
      base::Logf("[daemon] warn: save undelivered events to {}: {}", base::Quote(path_),
                 saved.error().message());
    }
    return false;
  }
  saved_change_ = change;
  saved_empty_ = empty;
  return true;
}

void RingFile::Run(const base::Context& ctx) {
  if (path_.empty()) return;
  bool pending = !saved_change_.has_value();  // a file of the previous run
  for (;;) {
    if (!pending) {
      waiting_.store(true);
      const std::optional<uint64_t> changed = ring_.WaitForChange(*saved_change_, ctx);
      waiting_.store(false);
      if (!changed) return;
    }
    // Changes during the delay go into the same save.
    if (!base::SleepFor(ctx, kRingSaveDelay, clock_)) return;
    pending = !CheckOnce();
  }
}

}  // namespace qm::daemon
