#include "services/daemon/internal/daemon/ring_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "pkg/base/log.h"
#include "pkg/base/os_error.h"
#include "pkg/base/own_file.h"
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

size_t ReloadRingFile(dispatch::RingBuffer& ring, const std::string& path) {
  auto refused = [&](const std::string& why, bool keep) {
    if (!keep) {
      base::Logf("[daemon] warn: reload undelivered events from {}: {}", base::Quote(path), why);
      return;
    }
    auto aside = base::MoveAside(path, "unread");
    if (aside) {
      base::Logf("[daemon] warn: reload undelivered events from {}: {}; moved aside to {} and kept",
                 base::Quote(path), why, base::Quote(*aside));
    } else {
      base::Logf(
          "[daemon] warn: reload undelivered events from {}: {}; could not be moved aside: {}",
          base::Quote(path), why, aside.error().message());
    }
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return 0;
  // A folder others may write in may hold a file swapped in by them, even
  // one of this user's: it is kept, never sent.
  if (auto folder = base::CheckOwnFolder(base::PathDir(path)); !folder) {
    refused(folder.error().message(), S_ISREG(st.st_mode) && st.st_uid == ::geteuid());
    return 0;
  }
  // A link the player made to a file of his own is read through, and then
  // made a file of its own: the saves never write through a link.
  const bool own_link = S_ISLNK(st.st_mode) && st.st_uid == ::geteuid();
  auto file = base::OpenOwnFile(path, base::OwnLink::kFollow);
  dispatch::RingBuffer::LoadResult loaded;
  if (file) {
    loaded = ring.LoadFrom(path, std::move(*file));
  } else if (!base::IsNotExist(file.error())) {
    loaded.error = base::Wrapf(file.error(), "dispatch buffer: open {}", base::Quote(path));
  }
  if (!loaded.error) {
    // A link to nothing holds nothing; the first save replaces it.
    if (!own_link || !file) return loaded.enqueued;
    if (auto replaced = ring.SaveTo(path); replaced) {
      base::Logf(
          "[daemon] undelivered events read through the link {}; it is now a file of its own",
          base::Quote(path));
    } else {
      base::Logf("[daemon] warn: undelivered events read through the link {}, which stays one: {}",
                 base::Quote(path), replaced.error().message());
    }
    return loaded.enqueued;
  }
  const base::FileRefusal* refusal = loaded.error->As<base::FileRefusal>();
  // The player's own link to what cannot be read is set aside too, so that
  // the saves make a file in its place and the player sees where it led.
  refused(loaded.error->message(), own_link || !refusal ||
                                       *refusal == base::FileRefusal::kOthersMayWrite ||
                                       *refusal == base::FileRefusal::kMoreLinks);
  return loaded.enqueued;
}

base::Result<void> ProbeKeepable(const std::string& path) {
  const std::string dir = base::PathDir(path);
  if (auto made = base::MkdirAll(dir, 0700); !made) return base::Fail(made.error());
  // A file without a name: nothing is left behind, whatever happens.
  base::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600), dir);
  if (!fd.Valid()) {
    const int err = errno;
    // A file system without unnamed files says nothing either way.
    if (err == EOPNOTSUPP || err == EISDIR) return {};
    return base::Fail(base::PathError("create", dir, err));
  }
  if (::write(fd.Get(), "\n", 1) != 1) {
    return base::Fail(base::PathError("write", dir, errno));
  }
  return {};
}

std::string DispatchBufferPath(const std::string& state_file_path) {
  if (state_file_path.empty()) return "";
  return base::PathJoin(base::PathDir(state_file_path), "dispatch-buffer.jsonl");
}

RingFile::RingFile(dispatch::RingBuffer& ring, std::string path, base::Clock& clock)
    : ring_(ring), path_(std::move(path)), clock_(clock) {
  // A file left by the previous run outlives its events unless a check of
  // a ring that has emptied removes it.
  saved_empty_ = path_.empty() || !FileMayExist(path_);
  file_empty_.store(saved_empty_);
  if (saved_empty_) saved_change_ = ring_.Changes();
  if (!path_.empty()) ring_.SetChangeHook([this](bool outside) { OnRingChange(outside); });
}

RingFile::~RingFile() {
  if (!path_.empty()) ring_.SetChangeHook({});
  std::lock_guard lock(arm_mu_);
  due_.Stop();
}

void RingFile::ArmLocked() {
  if (armed_.load()) return;
  // Only a flag and a wake here: Stop, under arm_mu_, waits for this call.
  due_ = clock_.AfterFunc(kRingSaveDelay, [this] {
    fired_.store(true);
    wake_->Notify();
  });
  armed_.store(true);
}

void RingFile::OnRingChange(bool outside) {
  if (outside) outside_since_save_.store(true);
  const bool nothing = !outside_since_save_.load() && !Holding() && file_empty_.load();
  std::lock_guard lock(arm_mu_);
  if (!nothing) return ArmLocked();
  if (armed_.load()) {
    due_.Stop();
    armed_.store(false);
  }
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
  const bool was_failing = failing_.load();
  auto saved = Save(pending);
  if (saved) return std::nullopt;
  if (!was_failing) {
    base::Logf("[daemon] warn: persist undelivered events to {}: {}", base::Quote(path_),
               saved.error().message());
  }
  return ring_.Len() + ring_.InFlight() + pending.size();
}

bool RingFile::CheckOnce() {
  // Read before the save takes its copy: a change after it counts again.
  outside_since_save_.store(false);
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
  file_empty_.store(empty);
  return true;
}

void RingFile::Run(const base::Context& ctx) {
  if (path_.empty()) return;
  ctx.AddWaiter(wake_);
  struct Unwait {
    const base::Context& ctx;
    const base::Waiter* w;
    ~Unwait() { ctx.RemoveWaiter(w); }
  } unwait{ctx, wake_.get()};
  {
    std::lock_guard lock(arm_mu_);
    // A file of the previous run, or a change before Run began.
    if (!saved_change_ || ring_.Changes() != *saved_change_) ArmLocked();
  }
  for (;;) {
    waiting_.store(true);
    for (;;) {
      wake_->Reset();
      if (fired_.load() || ctx.Done()) break;
      wake_->Wait();
    }
    waiting_.store(false);
    if (ctx.Done()) return;
    {
      std::lock_guard lock(arm_mu_);
      armed_.store(false);
      fired_.store(false);
    }
    // Changes from here on arm the timer again; this check sees the ones
    // before. A failed save is tried again a delay later, as is one that a
    // change undid while it wrote (the hook could not know the file yet).
    const bool saved = CheckOnce();
    if (!saved || ring_.Changes() != saved_change_) {
      std::lock_guard lock(arm_mu_);
      ArmLocked();
    }
  }
}

}  // namespace qm::daemon
