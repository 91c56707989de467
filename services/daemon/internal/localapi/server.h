// Server: the local API, HTTP on 127.0.0.1 for the product's web app in the
// player's browser: status and health, draft and hand advice, the system
// actions, diagnostics and uninstall.
//
//   auto server = localapi::New(identity.local_api_port, first_state);
//   if (auto r = server->StartPreRun(); !r) log(r.error());  // /health only
//   ... sign-in ...
//   server->SetState(snapshot);
//   server->SetDraftStore(&store);  ...the other setters...
//   if (auto r = server->Start(); !r) log(r.error());  // same listener, full routes
//   ...
//   static_cast<void>(server->Stop());
//
// Only connections whose client socket belongs to this process's user are
// served: another user's program on the machine reaches 127.0.0.1 too, and
// its connections are closed unanswered.
//
// One listener passes through three handler sets, each swapped in whole so
// that a client never meets a gap: drop-all (right after the bind: every
// connection is closed unanswered), pre-run (/health answers "not_ready",
// everything else is closed unanswered) and full. Every request first passes
// the guard: its Host must name this listener ("127.0.0.1:<port>" or
// "localhost:<port>"), its Origin, when it has one, must be one of the
// product's exact origins or a local development origin; the guard adds the
// CORS and private-network answers and answers preflights itself. On the
// "stable" channel the state-changing routes take only the exact origins.
//
// Answers are JSON ({"error": text} on failure, with a "reason" where the web
// app tells failures apart), 405 with "Allow" for a wrong method, plain-text
// "404 page not found" for an unknown path and 301 to the clean form of a
// path with doubled slashes or dot segments.
//
// Thread safety: the setters, SetState and WithContext may be called from
// any task at any time (each request works on the wiring it found when it
// started); StartPreRun, Start and Stop from one task at a time.
// Collaborators are not owned: each must outlive the server, or be replaced
// before it goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/guard.h"
#include "pkg/base/shared_box.h"
#include "pkg/base/task_set.h"
#include "pkg/draftalgo/grading/grading.h"
#include "pkg/draftalgo/lookups.h"
#include "pkg/platform/http_server.h"
#include "services/daemon/internal/draftstate/store.h"
#include "services/daemon/internal/handstate/tracker.h"
#include "services/daemon/internal/install/install.h"
#include "services/daemon/internal/localapi/in_flight.h"
#include "services/daemon/internal/localapi/resync_status.h"
#include "services/daemon/internal/ratingsclient/client.h"

namespace qm::localapi {

// The status snapshot the service core publishes. An absent optional means
// "not known".
struct State {
  std::string version;
  std::string session_id;
  base::TimePoint started_at{};  // uptime and "started_at"
  std::string account_id;        // empty when nobody is signed in
  std::string cloud_api_url;
  std::optional<base::TimePoint> last_dispatch_at{};  // last successful delivery
  std::optional<bool> bff_reachable{};                // the cloud API was last reachable
  std::optional<bool> log_monitor_running{};          // the game-log poller runs
  std::optional<base::TimePoint> last_log_read_at{};
  int64_t dispatch_dropped = 0;
  int64_t events_processed = 0;
  int64_t parse_errors_total = 0;
  int64_t draft_unresolved = 0;
  // "authenticated", "setup_required", "keychain_error" or "auth_paused".
  std::string auth_status;
  bool upgrade_required = false;
};

// The draft sessions, read as copies: Get of "current", or of an id the
// store does not hold, gives the live session.
class DraftStore {
 public:
  virtual ~DraftStore() = default;
  virtual std::optional<draftstate::Session> Get(std::string_view id) const = 0;
};

// The opening hand: a copy, and whether a mulligan window is open.
class HandStateStore {
 public:
  virtual ~HandStateStore() = default;
  virtual std::pair<handstate::Hand, bool> Current() const = 0;
};

// The rating samples of a cached set (the ratings client's SetGIHWRs): only
// cards that have a rating, in ascending order of rating; none when the set
// is not cached. Never fetches.
class GIHWRDistributionLookup {
 public:
  virtual ~GIHWRDistributionLookup() = default;
  virtual std::vector<draftalgo::grading::GradeSample> SetGIHWRs(
      const std::string& set_code, const std::string& format) const = 0;
};

// The daemon's own stores and ratings client as the interfaces above. Each
// holds a reference: the object must outlive the adapter.
class DraftStoreOf final : public DraftStore {
 public:
  explicit DraftStoreOf(const draftstate::Store& store) : store_(store) {}
  std::optional<draftstate::Session> Get(std::string_view id) const override {
    return store_.Get(id);
  }

 private:
  const draftstate::Store& store_;
};

class HandStateOf final : public HandStateStore {
 public:
  explicit HandStateOf(const handstate::Tracker& tracker) : tracker_(tracker) {}
  std::pair<handstate::Hand, bool> Current() const override { return tracker_.Current(); }

 private:
  const handstate::Tracker& tracker_;
};

class GIHWRDistributionOf final : public GIHWRDistributionLookup {
 public:
  explicit GIHWRDistributionOf(const ratingsclient::Client& client) : client_(client) {}
  std::vector<draftalgo::grading::GradeSample> SetGIHWRs(const std::string& set_code,
                                                         const std::string& format) const override {
    return client_.SetGIHWRs(set_code, format);
  }

 private:
  const ratingsclient::Client& client_;
};

// Takes the daemon off the machine (uninstall.h). Run returns the message of
// the answer, or the failure.
class Uninstaller {
 public:
  virtual ~Uninstaller() = default;
  virtual base::Result<std::string> Run(bool purge) = 0;
};

// The service core's actions, handed down as function values.
using SyncNowFunc = std::function<void(const base::Context& ctx)>;
using GrantAccessFunc = std::function<void()>;
using RevokeAccessFunc = std::function<base::Result<void>()>;
using ResyncHistoryFunc = std::function<base::Result<void>(const base::Context& ctx)>;

// How long a history resync may run.
inline constexpr base::Duration kResyncTimeout = std::chrono::minutes(5);
// How long Stop lets open requests finish.
inline constexpr base::Duration kStopTimeout = std::chrono::seconds(5);
// Time between a successful uninstall's answer and the process's exit.
inline constexpr base::Duration kUninstallExitDelay = std::chrono::milliseconds(200);
// Connections held open at most: far more than a browser opens, so that a
// page holding or trickling hundreds leaves room for the web app. Fewer when
// the process may open few descriptors (half of those it may open).
inline constexpr size_t kMaxConnections = 1024;

struct ServerOptions {
  // Uptime, resync times and limits, the uninstall's exit delay and the HTTP
  // layer's deadlines run on it (RealClock() when null); it must outlive the
  // server.
  base::Clock* clock = nullptr;
  // Receives faults of the serve loop, of handlers and of the action tasks
  // (the crash-report client's capture); may be empty.
  base::ReportFunc report{};
  // The release channel: the version's service name, the diagnostics log,
  // the uninstall purge and the action origin rule.
  std::string channel = std::string(install::Channel);
  // Who owns a connection's client socket (only connections of this
  // process's user are served); null: the kernel's answer. Tests replace it.
  std::function<base::Result<uid_t>(int fd)> peer_owner{};
};

class Server {
 public:
  // A server for port (0 picks a free one at the bind) with a copy of the
  // first snapshot. Does not listen yet.
  Server(int port, const State& initial, ServerOptions options = {});
  // Stops serving (as Stop) and waits for the action tasks it started.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Replaces the snapshot with a copy of state; readers never see half of one.
  void SetState(const State& state);
  void SetDraftStore(const DraftStore* store);
  void SetHandState(const HandStateStore* hands);
  void SetDraftLookups(const draftalgo::CardLookup* cards, const draftalgo::RatingsLookup* ratings);
  void SetCardMeta(const draftalgo::CardMetaLookup* meta);
  void SetCardIdentity(const draftalgo::CardIdentityLookup* identity);
  void SetRatingsStatus(const draftalgo::RatingsStatusLookup* status);
  void SetGIHWRDistribution(const GIHWRDistributionLookup* distribution);
  void SetSyncNowTrigger(SyncNowFunc trigger);
  void SetGrantAccessTrigger(GrantAccessFunc trigger);
  void SetRevokeAccessTrigger(RevokeAccessFunc trigger);
  void SetResyncHistoryTrigger(ResyncHistoryFunc trigger);
  // Null restores the platform's own uninstall (RunPlatformUninstall).
  void SetUninstaller(Uninstaller* uninstaller);
  // The context handed to the action triggers (the service's run context);
  // a background one until set.
  void WithContext(base::Context ctx);

  // Binds 127.0.0.1:<port> and serves /health only ("not_ready"); every
  // other request's connection is closed unanswered. Fails with
  // "localapi: listen 127.0.0.1:<port>: <cause>".
  base::Result<void> StartPreRun();
  // Serves the full route table: on the listener StartPreRun opened when
  // there is one, else on a new bind (same error as StartPreRun).
  base::Result<void> Start();
  // Stops accepting, lets open requests finish for up to kStopTimeout and
  // closes the listener; fails with base::ErrDeadlineExceeded when they did
  // not. Then waits for the action tasks the requests started (their
  // triggers end with the context WithContext gave them), so that nothing
  // the actions reach is used after the caller tears it down; an action
  // asked for from then on answers 503. Does nothing without a server.
  // Start binds anew afterwards.
  base::Result<void> Stop();

  // The port the listener has (the configured one until a bind).
  int BoundPort() const;

 private:
  // What the setters wired; replaced whole, so a request reads one wiring.
  struct Wiring {
    const DraftStore* draft_store = nullptr;
    const HandStateStore* hand_state = nullptr;
    const draftalgo::CardLookup* cards = nullptr;
    const draftalgo::RatingsLookup* ratings = nullptr;
    const draftalgo::CardMetaLookup* meta = nullptr;
    const draftalgo::CardIdentityLookup* identity = nullptr;
    const draftalgo::RatingsStatusLookup* ratings_status = nullptr;
    const GIHWRDistributionLookup* gihwr_distribution = nullptr;
    Uninstaller* uninstaller = nullptr;
    SyncNowFunc sync_now;
    GrantAccessFunc grant_access;
    RevokeAccessFunc revoke_access;
    ResyncHistoryFunc resync_history;
    base::Context ctx = base::Context::Background();
  };

  std::shared_ptr<const State> Snapshot() const;
  std::shared_ptr<const Wiring> Wired() const;
  void Rewire(const std::function<void(Wiring&)>& change);

  // Listens (replacing the server of an earlier bind) and makes the HTTP
  // server, dropping every request until a handler is set; the caller sets
  // one, then calls Serve.
  base::Result<platform::TcpListener> Bind();
  // Serves the listener on the task "localapi-serve".
  void Serve(platform::TcpListener listener);
  // Ends the serve task (open requests get kStopTimeout) and drops the HTTP
  // server; the serve loop's result.
  base::Result<void> StopServing();
  platform::HttpHandler Guarded(platform::HttpHandler routes);
  void Guard(const platform::HttpHandler& next, const platform::ServerRequest& req,
             platform::ResponseWriter& w);
  void RouteFull(const platform::ServerRequest& req, platform::ResponseWriter& w);
  void RoutePreRun(const platform::ServerRequest& req, platform::ResponseWriter& w);
  // Whether an action may run for this request's Origin; answers 403 if not.
  bool ActionOriginAllowed(const platform::ServerRequest& req, platform::ResponseWriter& w);
  // Sets in_flight, which clears when the last copy of the result goes; when
  // it was set already, answers 409 with busy and returns null.
  std::shared_ptr<detail::InFlight> TakeFlight(std::atomic<bool>& in_flight, std::string_view busy,
                                               platform::ResponseWriter& w);
  // Runs action on a task of its own under the crash guard named name, the
  // task holding flight; answers 202 {"status": "accepted", "message": started}.
  void RunAction(std::shared_ptr<detail::InFlight> flight, std::string_view name,
                 std::string_view started, std::function<void()> action,
                 platform::ResponseWriter& w);

  // System endpoints (server.cpp).
  void HandleHealth(const platform::ServerRequest& req, platform::ResponseWriter& w);
  void HandleSystemStatus(const platform::ServerRequest& req, platform::ResponseWriter& w);
  void HandleSystemHealth(const platform::ServerRequest& req, platform::ResponseWriter& w);
  void HandleSystemVersion(const platform::ServerRequest& req, platform::ResponseWriter& w);
  // Advice (advice.cpp). current-pack answers "pick_number" counted from 1;
  // grade-pick compares its "pick_number" with the session's picks counted
  // from 0 (see advice.h): both as the web app expects them.
  void HandleDraftsPathPrefix(const platform::ServerRequest& req, platform::ResponseWriter& w);
  void HandleDraftGradePick(const platform::ServerRequest& req, platform::ResponseWriter& w);
  void HandleDraftWinProbability(const platform::ServerRequest& req, platform::ResponseWriter& w);
  void HandleGameCurrentHand(const platform::ServerRequest& req, platform::ResponseWriter& w);
  // Actions and diagnostics (actions.cpp).
  void HandleSystemSyncNow(const platform::ServerRequest& req, platform::ResponseWriter& w);
  void HandleSystemGrantAccess(const platform::ServerRequest& req, platform::ResponseWriter& w);
  void HandleSystemRevokeAccess(const platform::ServerRequest& req, platform::ResponseWriter& w);
  void HandleSystemResyncHistory(const platform::ServerRequest& req, platform::ResponseWriter& w);
  void HandleResyncHistoryStatus(const platform::ServerRequest& req, platform::ResponseWriter& w);
  void HandleResyncHistoryTrigger(const platform::ServerRequest& req, platform::ResponseWriter& w);
  void HandleSystemDiagnostics(const platform::ServerRequest& req, platform::ResponseWriter& w);
  // Uninstall (uninstall.cpp).
  void HandleSystemUninstall(const platform::ServerRequest& req, platform::ResponseWriter& w);

  const int port_;
  const ServerOptions options_;
  base::Clock& clock_;
  base::SharedBox<const State> state_;

  std::mutex wiring_mu_;  // serialises the setters' copy-and-replace
  base::SharedBox<const Wiring> wiring_;

  // Owned by StartPreRun, Start and Stop.
  std::mutex lifecycle_mu_;
  std::unique_ptr<platform::HttpServer> srv_;
  base::CancelFunc cancel_run_;
  std::jthread serve_task_;
  std::optional<base::Result<void>> run_result_;  // written by serve_task_
  std::string address_;
  // The context of every request's lookups (they may fetch from the cloud
  // API). It ends with Stop, not when a client goes away: the HTTP layer
  // gives a request no context of its own.
  base::Context request_ctx_ = base::Context::Background();
  base::CancelFunc cancel_requests_;

  std::atomic<int> bound_port_;
  std::atomic<bool> pre_run_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> sync_now_in_flight_{false};
  std::atomic<bool> grant_access_in_flight_{false};
  std::atomic<bool> resync_in_flight_{false};
  detail::ResyncStatusState resync_status_;
  // Set by Stop, cleared by a bind: no action task starts once Stop has
  // waited for them.
  std::mutex actions_mu_;
  bool actions_closed_ = false;  // guarded by actions_mu_
  // Last member: destroyed first, so the tasks end before what they use.
  base::TaskSet tasks_;
};

// As the constructor.
std::unique_ptr<Server> New(int port, const State& initial, ServerOptions options = {});

}  // namespace qm::localapi
