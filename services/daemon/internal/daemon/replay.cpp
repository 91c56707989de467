// Service::Replay: one saved game log through entry handling, reported as
// "replay:*" events.
#include "services/daemon/internal/daemon/replay.h"

#include <chrono>

#include "pkg/base/log.h"
#include "services/contract/event_types.h"
#include "services/daemon/internal/classify/classify.h"
#include "services/daemon/internal/daemon/service.h"
#include "services/daemon/internal/dispatch/envelope.h"
#include "services/daemon/internal/logreader/reader.h"

namespace qm::daemon {

namespace {

// Bounds one send, so a cloud API that does not answer delays the replay by about this much per
// event.
inline constexpr base::Duration kReplayEventTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kProgressInterval = std::chrono::seconds(1);

// Counts classified entries, not distinct things: a draft with one pack and two picks adds 3 to
// drafts_imported, and a quest's progress and completion add one each. Other kinds, the empty one
// included, change nothing.
void CountImported(std::string_view kind, ReplayProgressPayload& p) {
  if (kind == "match.completed") {
    ++p.matches_imported;
  } else if (kind == "deck.updated") {
    ++p.decks_imported;
  } else if (kind == "quest.progress" || kind == "quest.completed") {
    ++p.quests_imported;
  } else if (kind == "draft.pack" || kind == "draft.pick") {
    ++p.drafts_imported;
  }
}

}  // namespace

// Best effort: a failure to build or send the event is logged and the replay goes on. The caller
// waits for the send to end, so the replay events go out in the order they were raised.
void Service::SendReplayEvent(const base::Context& ctx, std::string_view type,
                              const std::string& account_id, const std::string& session_id,
                              const ReplayProgressPayload& payload) {
  auto event = dispatch::BuildEvent(std::string(type), account_id, session_id, payload, clock_);
  if (!event) {
    base::Logf("[replay] warn: build {} event: {}", type, event.error().message());
    return;
  }
  auto [send_ctx, cancel] = base::WithTimeout(ctx, kReplayEventTimeout, clock_);
  auto sent = dispatcher_->Send(send_ctx, std::move(*event));
  cancel();
  if (!sent) base::Logf("[replay] warn: dispatch {}: {}", type, sent.error().message());
}

void Service::Replay(const base::Context& ctx, bool clear_data_first) {
  const base::TimePoint started = clock_.Now();
  // Copied once, so the events of one replay carry the same ids even if the configuration changes
  // meanwhile.
  const std::string account_id = cfg_.Get().account_id;
  const std::string session_id = session_id_;
  auto elapsed = [&] { return std::chrono::duration<double>(clock_.Now() - started).count(); };
  auto send = [&](std::string_view type, const ReplayProgressPayload& p) {
    SendReplayEvent(ctx, type, account_id, session_id, p);
  };
  // Starts from a fresh payload, so an error event carries zero counts and an empty currentFile,
  // even when the path was already known.
  auto fail = [&](std::string text) {
    ReplayProgressPayload p;
    p.duration = elapsed();
    p.error = std::move(text);
    send(contract::kEventReplayError, p);
  };

  std::string path = cfg_.Get().log_path;
  if (path.empty()) {
    auto found = default_log_path_();
    if (!found) {
      base::Logf("[replay] cannot determine log path: {}", found.error().message());
      return fail("cannot determine log path: " + found.error().message());
    }
    path = std::move(*found);
  }
  if (clear_data_first) {
    base::Log(
        "[replay] clearDataFirst=true (BFF data-management clear path not yet implemented — "
        "skipping)");
  }
  ReplayProgressPayload p;
  p.total_files = 1;
  p.current_file = path;
  send(contract::kEventReplayStarted, p);

  auto reader = logreader::NewReader(path);
  if (!reader) {
    base::Logf("[replay] open log: {}", reader.error().message());
    return fail("failed to open log file: " + reader.error().message());
  }
  // Lines that nothing reads are not decoded, nor members nothing reads.
  (*reader)->SetLineSkip(&UnkeptGRELine, &UnreadGREMembers());
  // Read for every entry: the coarse clock costs a fraction of the exact one.
  base::SteadyTime last_progress = clock_.CoarseSteadyNow();
  bool any_classified = false;
  for (;;) {
    // Checked once per entry: a cancel during handling takes effect before the next read, and no
    // completed event follows.
    if (ctx.Done()) {
      base::Log("[replay] context cancelled — stopping replay");
      (*reader)->Close();
      return;
    }
    auto entry = (*reader)->ReadEntry();
    if (!entry) {
      base::Logf("[replay] read error: {}", entry.error().message());
      break;
    }
    // A result without an entry is the end of the log.
    if (!entry->has_value()) break;
    logreader::LogEntry& e = **entry;
    // Before handling, which may take the entry's tree.
    const std::string_view cls = e.is_json ? classify::ClassifyEntry(e) : std::string_view();
    if (seams_.handle_entry) {
      if (auto handled = seams_.handle_entry(ctx, e); !handled) {
        base::Logf("[replay] handleEntry: {}", handled.error().message());
      }
    }
    // An entry whose handling failed still counts here and in processed_entries.
    if (e.is_json) CountImported(cls, p);
    any_classified = any_classified || !cls.empty();
    ++p.processed_entries;
    // The interval runs from the last send, so with entries 400 ms apart progress follows entries
    // 3 and 6, not 5. It is checked after an entry, so a read that takes long sends nothing
    // meanwhile.
    if (clock_.CoarseSteadyNow() - last_progress >= kProgressInterval) {
      p.duration = elapsed();
      send(contract::kEventReplayProgress, p);
      // Read again after the send, so the time a slow send takes does not count toward the next
      // interval.
      last_progress = clock_.CoarseSteadyNow();
    }
  }
  // What entry handling queued or holds open (the batch queue, every open
  // game) is delivered or saved before the replay reports success.
  Shutdown();
  p.processed_files = 1;
  p.percent_complete = 100;
  // Taken after Shutdown, so it includes the time spent delivering what was queued.
  p.duration = elapsed();
  send(contract::kEventReplayCompleted, p);
  // A wrong file (empty, binary, another program's log) would otherwise
  // read as a replay that found nothing to import.
  if (!any_classified) base::Logf("[replay] no game log lines in {}", path);
  base::Logf(
      "[replay] complete: {} entries processed in {:.2f}s (matches={} decks={} quests={} "
      "drafts={})",
      p.processed_entries, p.duration, p.matches_imported, p.decks_imported, p.quests_imported,
      p.drafts_imported);
  (*reader)->Close();
}

// Counts what waits in the ring; events that a send has taken out are counted by the ring's
// InFlight instead.
size_t Service::Undelivered() const { return ring_.Len(); }

}  // namespace qm::daemon
