// The system actions (sync now, grant and revoke collection access, history
// resync) and the diagnostics answer.
#include <tuple>

#include "pkg/base/text.h"
#include "services/daemon/internal/install/build_os.h"
#include "services/daemon/internal/localapi/answer.h"
#include "services/daemon/internal/localapi/diagnostics.h"
#include "services/daemon/internal/localapi/server.h"
#include "services/daemon/internal/sentryhook/scrub.h"

namespace qm::localapi {

namespace {

using base::json::Emit;
using base::json::Field;
using platform::ResponseWriter;
using platform::ServerRequest;

// Before the first run the three optional fields are empty and left out, so the answer is just
// {"phase":"idle"}.
struct ResyncHistoryStatusResponse {
  std::string phase;
  std::string started_at;
  std::string updated_at;
  std::string error;
  static constexpr auto JsonFields() {
    using C = ResyncHistoryStatusResponse;
    return std::tuple{Field("phase", &C::phase),
                      Field("startedAt", &C::started_at, Emit::OmitEmpty),
                      Field("updatedAt", &C::updated_at, Emit::OmitEmpty),
                      Field("error", &C::error, Emit::OmitEmpty)};
  }
};

struct DiagnosticsResponse {
  std::string daemon_version;
  std::string os;
  std::string arch;
  int64_t uptime_seconds = 0;
  std::string started_at;
  std::string cloud_api_url;
  std::string session_id;
  std::string log_path;
  // Null when the log could not be opened, an empty list when it was opened but holds no lines. It
  // is written without OmitEmpty so that a reader can tell the two apart.
  std::optional<std::vector<std::string>> log_tail;
  std::string log_tail_error;
  static constexpr auto JsonFields() {
    using C = DiagnosticsResponse;
    return std::tuple{Field("daemon_version", &C::daemon_version),
                      Field("os", &C::os),
                      Field("arch", &C::arch),
                      Field("uptime_seconds", &C::uptime_seconds),
                      Field("started_at", &C::started_at),
                      Field("cloud_api_url", &C::cloud_api_url),
                      Field("session_id", &C::session_id, Emit::OmitEmpty),
                      Field("log_path", &C::log_path),
                      Field("log_tail", &C::log_tail),
                      Field("log_tail_error", &C::log_tail_error, Emit::OmitEmpty)};
  }
};

// The processor this program was built for, in the words the support tools
// know.
#if defined(__x86_64__)
constexpr std::string_view kBuildArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kBuildArch = "arm64";
#else
#error "localapi: name this processor for the diagnostics answer"
#endif

// An unset time becomes "", which OmitEmpty then drops from the answer.
std::string LocalTimeOrEmpty(const std::optional<base::TimePoint>& t) {
  return t ? base::FormatRFC3339Local(*t) : "";
}

}  // namespace

// Claims an action for one request, or answers 409 and returns null, in which case the caller must
// return without writing again. The returned object keeps the action claimed for as long as a copy
// of the pointer lives.
std::shared_ptr<detail::InFlight> Server::TakeFlight(std::atomic<bool>& in_flight,
                                                     std::string_view busy, ResponseWriter& w) {
  // exchange sets the flag and reads its old value in one step, so of two requests arriving
  // together just one sees false. A separate load and store could let both through.
  if (in_flight.exchange(true)) {
    detail::WriteJSONError(w, busy, 409);
    return nullptr;
  }
  return std::make_shared<detail::InFlight>(in_flight);
}

void Server::RunAction(std::shared_ptr<detail::InFlight> flight, std::string_view name,
                       std::string_view started, std::function<void()> action, ResponseWriter& w) {
  // The task holds the flight until it ends, however it ends; when no task
  // can start, the flight is dropped here.
  {
    // The check and the start share one lock, so a close made under the same mutex cannot slip in
    // between them. The block ends before the answer is written, so a slow client does not hold
    // the mutex.
    std::lock_guard lock(actions_mu_);
    if (actions_closed_) return detail::WriteNotWired(w, name);
    tasks_.Start(std::string(name),
                 [action = std::move(action), flight = std::move(flight)] { action(); });
  }
  // 202 says only that the task was started; by now the action may still be waiting to run or may
  // already have ended.
  detail::WriteJSONText(
      w, false, 202, base::json::Encode(detail::StatusMessage{"accepted", std::string(started)}));
}

// ---- POST /api/v1/system/sync-now and /grant-access ---------------------------

void Server::HandleSystemSyncNow(const ServerRequest& req, ResponseWriter& w) {
  if (!detail::RequirePost(req, w)) return;
  const auto wired = Wired();
  // Tested before the flight is taken, so a request for an action that is not wired leaves the
  // in-flight flag alone.
  if (!wired->sync_now) {
    return detail::WriteNotWired(w, "sync-now");
  }
  auto flight = TakeFlight(sync_now_in_flight_, "sync already in progress", w);
  if (!flight) return;
  // The trigger and the context are copied into the action, because it outlives this handler and
  // its local wired.
  RunAction(
      std::move(flight), "sync-now", "collection sync started",
      [trigger = wired->sync_now, ctx = wired->ctx] { trigger(ctx); }, w);
}

void Server::HandleSystemGrantAccess(const ServerRequest& req, ResponseWriter& w) {
  if (!detail::RequirePost(req, w)) return;
  const auto wired = Wired();
  if (!wired->grant_access) {
    return detail::WriteNotWired(w, "grant-access");
  }
  auto flight = TakeFlight(grant_access_in_flight_, "grant-access already in progress", w);
  if (!flight) return;
  RunAction(std::move(flight), "grant-access", "grant-access started", wired->grant_access, w);
}

// ---- POST /api/v1/system/revoke-access ----------------------------------------

void Server::HandleSystemRevokeAccess(const ServerRequest& req, ResponseWriter& w) {
  if (!detail::RequirePost(req, w)) return;
  const auto wired = Wired();
  if (!wired->revoke_access) {
    return detail::WriteNotWired(w, "revoke-access");
  }
  // Runs inside the request rather than as a task, so 200 means the revocation is done and a
  // failure can still reach the caller as a 500 with its cause.
  if (auto revoked = wired->revoke_access(); !revoked) {
    return detail::WriteJSONError(
        w,
        "revoke-access: reads stopped for now, but the setting could not be saved: " +
            revoked.error().message(),
        500);
  }
  detail::WriteJSON(w, req, 200,
                    detail::StatusMessage{"revoked", "collection memory reads stopped"});
}

// ---- /api/v1/system/resync-history ---------------------------------------------

void Server::HandleSystemResyncHistory(const ServerRequest& req, ResponseWriter& w) {
  if (req.method == "GET" || req.method == "HEAD") return HandleResyncHistoryStatus(req, w);
  if (req.method == "POST") return HandleResyncHistoryTrigger(req, w);
  detail::WriteMethodNotAllowed(w, "GET, HEAD, POST");
}

void Server::HandleResyncHistoryStatus(const ServerRequest& req, ResponseWriter& w) {
  // One copy of the record serves the whole answer, so phase, times and error belong together.
  const auto s = resync_status_.Get();
  ResyncHistoryStatusResponse out{"idle", "", "", ""};
  // An empty phase means that no run has started yet, which the answer calls "idle".
  if (!s.phase.empty()) {
    out = {s.phase, LocalTimeOrEmpty(s.started_at), LocalTimeOrEmpty(s.updated_at), s.error};
  }
  detail::WriteJSON(w, req, 200, out);
}

void Server::HandleResyncHistoryTrigger(const ServerRequest&, ResponseWriter& w) {
  const auto wired = Wired();
  if (!wired->resync_history) {
    return detail::WriteNotWired(w, "resync-history");
  }
  auto flight = TakeFlight(resync_in_flight_, "resync already in progress", w);
  if (!flight) return;
  // Comes after TakeFlight, so a POST refused with 409 does not reset the record of the run in
  // progress, and before RunAction, so a status read after the 202 does not show the previous run.
  // The generation ties the later Finish to this start.
  const uint64_t generation = resync_status_.Start();
  RunAction(
      std::move(flight), "resync-history", "history resync started",
      [this, resync = wired->resync_history, parent = wired->ctx, generation] {
        // The run ends at whichever comes first, the cancellation of the service's context or
        // kResyncTimeout on the server's clock. A test with a fake clock can therefore reach the
        // limit without waiting.
        auto [ctx, cancel] = base::WithTimeout(parent, kResyncTimeout, clock_);
        std::optional<base::Error> failure;
        if (auto done = resync(ctx); !done) failure = done.error();
        // Recorded while the task still holds its flight, so a new run cannot be accepted before
        // this one's outcome is stored. An empty failure marks the run complete.
        resync_status_.Finish(generation, failure);
        cancel();
      },
      w);
}

// ---- GET /api/v1/system/diagnostics ---------------------------------------------

void Server::HandleSystemDiagnostics(const ServerRequest& req, ResponseWriter& w) {
  if (!detail::RequireGet(req, w)) return;
  const auto s = Snapshot();
  DiagnosticsResponse out;
  out.daemon_version = s->version;
  out.os = install::kBuildOS;
  out.arch = kBuildArch;
  out.uptime_seconds = detail::SecondsSince(s->started_at, clock_);
  out.started_at = detail::RFC3339Seconds(s->started_at);
  out.cloud_api_url = s->cloud_api_url;
  out.session_id = s->session_id;
  out.log_path = DefaultDaemonLogPath(options_.channel);
  detail::LastLines tail =
      detail::ReadLastLines(out.log_path, kDiagnosticsLines, kDiagnosticsWindow);
  // Decided by opened, not by the number of lines: an empty log gives [] and leaves null for a log
  // that was not opened.
  if (tail.opened) {
    // Lines are scrubbed one by one before they enter the answer, so a token that was logged is
    // not handed out with the tail.
    for (std::string& line : tail.lines) line = sentryhook::Scrub(line);
    out.log_tail = std::move(tail.lines);
  }
  // Checked apart from opened, so an error that comes after a successful open is reported together
  // with the lines that were read.
  if (tail.error) out.log_tail_error = tail.error->message();
  detail::WriteJSON(w, req, 200, out);
}

}  // namespace qm::localapi
