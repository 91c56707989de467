/*
 * Runs the local HTTP server through its life cycle and answers its system endpoints. A request
 * passes Guard, then RouteFull or RoutePreRun, then a handler that works from one State snapshot
 * and writes JSON. The setters replace State and Wiring as whole objects, so a request keeps what
 * it loaded while a newer one is stored. StartPreRun and Start share Bind and Serve, and set a
 * handler before serving begins. Stop ends serving first, then closes the door to new actions and
 * waits for the running ones.
 */
#include "services/daemon/internal/localapi/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <tuple>

#include "pkg/base/log.h"
#include "pkg/base/open_files.h"
#include "pkg/base/path.h"
#include "pkg/base/task.h"
#include "pkg/base/text.h"
#include "pkg/platform/url.h"
#include "services/daemon/internal/localapi/answer.h"
#include "services/daemon/internal/localapi/origins.h"
#include "services/daemon/internal/recovery/recovery.h"

namespace qm::localapi {

namespace {

using base::json::Emit;
using base::json::Field;
using platform::ResponseWriter;
using platform::ServerRequest;

// The trailing slash is part of the prefix: RouteFull redirects the path without it and hands
// longer paths to the drafts handler.
constexpr std::string_view kDraftsPrefix = "/api/v1/drafts/";

// ---- Answer records ---------------------------------------------------------

struct HealthResponse {
  // HandleHealth fills this record by position, and its members are all strings, so a changed
  // member order would compile and put values under the wrong keys.
  std::string status;
  std::string version;
  std::string session_id;
  std::string started_at;
  std::string account_id;
  std::string auth_status;
  static constexpr auto JsonFields() {
    return std::tuple{Field("status", &HealthResponse::status),
                      Field("version", &HealthResponse::version),
                      Field("session_id", &HealthResponse::session_id),
                      Field("started_at", &HealthResponse::started_at),
                      Field("account_id", &HealthResponse::account_id, Emit::OmitEmpty),
                      Field("auth_status", &HealthResponse::auth_status)};
  }
};

// Filled by position in HandleSystemStatus; keep the member order and that initialiser in step.
struct ConnectionStatusResponse {
  std::string status;
  bool connected = false;
  std::string mode;
  std::string url;
  int port = 0;
  static constexpr auto JsonFields() {
    return std::tuple{Field("status", &ConnectionStatusResponse::status),
                      Field("connected", &ConnectionStatusResponse::connected),
                      Field("mode", &ConnectionStatusResponse::mode),
                      Field("url", &ConnectionStatusResponse::url),
                      Field("port", &ConnectionStatusResponse::port)};
  }
};

struct SubsystemHealthResponse {
  std::string status;
  std::string last_read;
  static constexpr auto JsonFields() {
    // The keys of the health answer's blocks are camelCase, unlike the snake_case of /health.
    // OmitEmpty leaves lastRead out when no read time is known.
    return std::tuple{Field("status", &SubsystemHealthResponse::status),
                      Field("lastRead", &SubsystemHealthResponse::last_read, Emit::OmitEmpty)};
  }
};

struct DispatchHealthResponse {
  std::string status;
  std::string last_dispatch;
  bool upgrade_required = false;
  static constexpr auto JsonFields() {
    return std::tuple{
        Field("status", &DispatchHealthResponse::status),
        Field("lastDispatch", &DispatchHealthResponse::last_dispatch, Emit::OmitEmpty),
        Field("upgradeRequired", &DispatchHealthResponse::upgrade_required)};
  }
};

struct WebsocketHealthResponse {
  std::string status;
  int64_t connected_clients = 0;
  static constexpr auto JsonFields() {
    return std::tuple{Field("status", &WebsocketHealthResponse::status),
                      Field("connectedClients", &WebsocketHealthResponse::connected_clients)};
  }
};

struct HealthMetricsResponse {
  // Four counters of one type, filled by position in HandleSystemHealth: a swap here would go
  // unnoticed by the compiler.
  int64_t total_processed = 0;
  int64_t total_errors = 0;
  int64_t dispatch_dropped = 0;
  int64_t draft_unresolved = 0;
  static constexpr auto JsonFields() {
    return std::tuple{Field("totalProcessed", &HealthMetricsResponse::total_processed),
                      Field("totalErrors", &HealthMetricsResponse::total_errors),
                      Field("dispatchDropped", &HealthMetricsResponse::dispatch_dropped),
                      Field("draftUnresolved", &HealthMetricsResponse::draft_unresolved)};
  }
};

struct HealthStatusResponse {
  std::string status;
  std::string version;
  int64_t uptime = 0;
  SubsystemHealthResponse database;
  SubsystemHealthResponse log_monitor;
  DispatchHealthResponse dispatch;
  WebsocketHealthResponse websocket;
  HealthMetricsResponse metrics;
  static constexpr auto JsonFields() {
    return std::tuple{Field("status", &HealthStatusResponse::status),
                      Field("version", &HealthStatusResponse::version),
                      Field("uptime", &HealthStatusResponse::uptime),
                      Field("database", &HealthStatusResponse::database),
                      Field("logMonitor", &HealthStatusResponse::log_monitor),
                      Field("dispatch", &HealthStatusResponse::dispatch),
                      Field("websocket", &HealthStatusResponse::websocket),
                      Field("metrics", &HealthStatusResponse::metrics)};
  }
};

struct VersionInfoResponse {
  std::string version;
  std::string service;
  static constexpr auto JsonFields() {
    return std::tuple{Field("version", &VersionInfoResponse::version),
                      Field("service", &VersionInfoResponse::service)};
  }
};

// ---- Routing ----------------------------------------------------------------

// The path a router serves for p: rooted, without doubled slashes or dot
// segments, keeping a trailing slash.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Rooting comes first, so that cleaning works on an absolute path: "a//b/" becomes "/a//b/",
  // then "/a/b", and the slash put back below makes it "/a/b/".
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string clean = base::PathClean(rooted);
  // The root is left alone, since it already ends in a slash and would otherwise become "//".
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

// p escaped for a Location header: the bytes a path may hold as they are,
// every other byte (controls, blanks, "%", "?", "#", non-ASCII) as %XX.
std::string EscapePath(std::string_view p) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  std::string out;
  // The bytes are taken as unsigned so that one above 0x7F formats as two hex digits and not as a
  // negative number.
  for (unsigned char c : p) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      // A blank comes out as "%20" and a literal "%" as "%25", so decoding the Location gives back
      // the same path.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// path is in decoded form and must be escaped again here; the query is appended just as the
// request carried it. "/a/b" with the query "x=1" gives "/a/b?x=1".
void Redirect(const ServerRequest& req, ResponseWriter& w, std::string_view path) {
  std::string location = EscapePath(path);
  if (!req.query.empty()) location += "?" + req.query;
  w.Headers().Set("Location", location);
  w.SetStatus(301);
}

// ---- Small helpers ----------------------------------------------------------

std::string RFC3339OrEmpty(const std::optional<base::TimePoint>& t) {
  // The empty string for an absent time is what lets the OmitEmpty fields drop out of the answer.
  return t ? detail::RFC3339Seconds(*t) : "";
}

std::string Tristate(const std::optional<bool>& reachable) {
  // An absent value has its own word, so that "not known" is not reported as a failure.
  if (!reachable) return "unknown";
  return *reachable ? "connected" : "degraded";
}

// "ok" for true, otherwise for false, "unknown" when not known.
std::string Known(const std::optional<bool>& flag, std::string_view otherwise) {
  if (!flag) return "unknown";
  return *flag ? "ok" : std::string(otherwise);
}

}  // namespace

// ---- Construction and wiring ------------------------------------------------

Server::Server(int port, const State& initial, ServerOptions options)
    : port_(port),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::RealClock()),
      state_(std::make_shared<const State>(initial)),
      wiring_(std::make_shared<const Wiring>()),
      bound_port_(port),
      resync_status_(clock_),
      tasks_(options_.report) {}

// Stop returns at once when no HTTP server exists, so destroying a server that never started, or
// was stopped before, needs no special case. Its result has no receiver here.
Server::~Server() { static_cast<void>(Stop()); }

std::unique_ptr<Server> New(int port, const State& initial, ServerOptions options) {
  return std::make_unique<Server>(port, initial, std::move(options));
}

// The returned pointer keeps its snapshot alive, so a handler may go on reading it after SetState
// has stored a newer one.
std::shared_ptr<const State> Server::Snapshot() const { return state_.load(); }
std::shared_ptr<const Server::Wiring> Server::Wired() const { return wiring_.load(); }

// Copies the current wiring, changes the copy and publishes it. The lock spans all three steps:
// without it two setters could start from the same copy, and the later store would lose the
// other's change. change must not call a setter, which would take the same lock again.
void Server::Rewire(const std::function<void(Wiring&)>& change) {
  std::lock_guard lock(wiring_mu_);
  auto next = std::make_shared<Wiring>(*wiring_.load());
  change(*next);
  wiring_.store(std::move(next));
}

// Needs no lock, unlike Rewire: the new snapshot is built from the argument alone and takes
// nothing over from the old one.
void Server::SetState(const State& state) { state_.store(std::make_shared<const State>(state)); }
void Server::SetDraftStore(const DraftStore* store) {
  Rewire([&](Wiring& w) { w.draft_store = store; });
}
void Server::SetHandState(const HandStateStore* hands) {
  Rewire([&](Wiring& w) { w.hand_state = hands; });
}
void Server::SetDraftLookups(const draftalgo::CardLookup* cards,
                             const draftalgo::RatingsLookup* ratings) {
  // Both pointers change in one step, so no request sees the new cards with the old ratings.
  Rewire([&](Wiring& w) {
    w.cards = cards;
    w.ratings = ratings;
  });
}
void Server::SetCardMeta(const draftalgo::CardMetaLookup* meta) {
  Rewire([&](Wiring& w) { w.meta = meta; });
}
void Server::SetCardIdentity(const draftalgo::CardIdentityLookup* identity) {
  Rewire([&](Wiring& w) { w.identity = identity; });
}
void Server::SetRatingsStatus(const draftalgo::RatingsStatusLookup* status) {
  Rewire([&](Wiring& w) { w.ratings_status = status; });
}
void Server::SetGIHWRDistribution(const GIHWRDistributionLookup* distribution) {
  Rewire([&](Wiring& w) { w.gihwr_distribution = distribution; });
}
void Server::SetSyncNowTrigger(SyncNowFunc trigger) {
  // Rewire runs the lambda once, before it returns, so capturing trigger by reference and moving
  // out of it both hold.
  Rewire([&](Wiring& w) { w.sync_now = std::move(trigger); });
}
void Server::SetGrantAccessTrigger(GrantAccessFunc trigger) {
  Rewire([&](Wiring& w) { w.grant_access = std::move(trigger); });
}
void Server::SetRevokeAccessTrigger(RevokeAccessFunc trigger) {
  Rewire([&](Wiring& w) { w.revoke_access = std::move(trigger); });
}
void Server::SetResyncHistoryTrigger(ResyncHistoryFunc trigger) {
  Rewire([&](Wiring& w) { w.resync_history = std::move(trigger); });
}
void Server::SetUninstaller(Uninstaller* uninstaller) {
  Rewire([&](Wiring& w) { w.uninstaller = uninstaller; });
}
void Server::WithContext(base::Context ctx) {
  Rewire([&](Wiring& w) { w.ctx = std::move(ctx); });
}

int Server::BoundPort() const { return bound_port_.load(); }

// ---- Lifecycle --------------------------------------------------------------

base::Result<platform::TcpListener> Server::Bind() {
  const std::string address = fmt::format("127.0.0.1:{}", port_);
  // Listening comes before any teardown: when it fails, an earlier server, its port and its
  // contexts stay as they were.
  auto listener = platform::TcpListener::Listen("127.0.0.1", port_);
  if (!listener) {
    return base::Fail(base::Wrapf(listener.error(), "localapi: listen {}", address));
  }
  // A server from an earlier bind goes first: nothing of it may run once the
  // request context below is replaced.
  static_cast<void>(StopServing());
  // From here on the listener's own address and port count. With a configured port of 0 the port
  // is known only now, and Guard compares each Host header with it.
  address_ = listener->Address();
  bound_port_.store(listener->Port());
  // Undoes what an earlier Stop set. Without this and the reset of actions_closed_ below, the next
  // Start would bind again, and actions would stay refused.
  stopped_.store(false);
  {
    std::lock_guard actions(actions_mu_);
    actions_closed_ = false;
  }
  // A fresh context for each bind, since the earlier one was cancelled in StopServing and a
  // cancelled context cannot be used again.
  std::tie(request_ctx_, cancel_requests_) = base::WithCancel(base::Context::Background());

  platform::HttpServerOptions options;
  options.name = std::string(recovery::kTaskLocalAPIServe);
  options.report = options_.report;
  options.clock = &clock_;
  options.stop_timeout = kStopTimeout;
  // Another user's program on this machine reaches 127.0.0.1 too; the web
  // app runs in this user's browser.
  options.same_user_only = true;
  options.peer_owner = options_.peer_owner;
  // Half the descriptor limit, kept between 1 and kMaxConnections: a limit of 256 gives 128, one
  // of 10000 gives 1024, and a limit of 1 still gives 1 and not 0.
  options.max_connections = std::clamp<size_t>(base::OpenFileLimit() / 2, 1, kMaxConnections);
  options.on_serve_error = [](const base::Error& err) {
    base::Logf("[localapi] serve error: {}", err);
  };
  // No handler yet: every connection is closed unanswered until one is set.
  srv_ = std::make_unique<platform::HttpServer>(nullptr, std::move(options));
  // The listener goes to the caller, while srv_ keeps the HTTP server; they meet again in Serve.
  return std::move(*listener);
}

void Server::Serve(platform::TcpListener listener) {
  srv_->Serve(std::move(listener));
  // The run context is separate from request_ctx_, so that cancelling it starts the stop while
  // open requests can still finish their lookups.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_run_ = std::move(cancel);
  // Cleared before the task starts, because the task writes it: a later StopServing must not
  // return the result of an earlier run.
  run_result_.reset();
  serve_task_ =
      base::StartTask(std::string(recovery::kTaskLocalAPIServe), options_.report,
                      [this, ctx = ctx](std::stop_token) { run_result_ = srv_->Run(ctx); });
}

// The order matters: cancelling the run makes the serve loop end, the join waits for that, and
// only then are the requests' lookups cancelled. Cancelling those first would cut short the
// requests that the stop still lets finish.
base::Result<void> Server::StopServing() {
  if (!srv_) return {};
  cancel_run_();
  // The join also makes run_result_ readable below, as the serve task writes it without a lock.
  if (serve_task_.joinable()) serve_task_.join();
  cancel_requests_();
  srv_.reset();  // a handler still running past the stop's limit is left behind
  // When the serve task left no result, the stop counts as a success.
  return run_result_.value_or(base::Result<void>{});
}

base::Result<void> Server::StartPreRun() {
  std::lock_guard lock(lifecycle_mu_);
  auto listener = Bind();
  if (!listener) return base::Fail(listener.error());
  // Set before the handler, so that the first /health answered already says "not_ready".
  pre_run_.store(true);
  srv_->SetHandler(
      Guarded([this](const ServerRequest& req, ResponseWriter& w) { RoutePreRun(req, w); }));
  Serve(std::move(*listener));
  base::Logf("[localapi] listening (pre-run, /health only) on http://{}", address_);
  return {};
}

base::Result<void> Server::Start() {
  std::lock_guard lock(lifecycle_mu_);
  // Holds a listener only when this call made the bind; when empty, the server from StartPreRun is
  // already being served and just gets new routes.
  std::optional<platform::TcpListener> fresh;
  if (!srv_ || stopped_.load()) {
    auto listener = Bind();
    if (!listener) return base::Fail(listener.error());
    fresh.emplace(std::move(*listener));
  }
  // On a running server this swap opens the full routes without closing the listener.
  srv_->SetHandler(
      Guarded([this](const ServerRequest& req, ResponseWriter& w) { RouteFull(req, w); }));
  // Cleared only after the swap: a /health request that arrives between the two lines still gets
  // "not_ready", not an early "ok".
  pre_run_.store(false);
  // A listener of StartPreRun must not be served a second time, and a new one has to wait until
  // its handler is set.
  if (fresh) Serve(std::move(*fresh));
  base::Logf("[localapi] listening on http://{}", address_);
  return {};
}

base::Result<void> Server::Stop() {
  std::lock_guard lock(lifecycle_mu_);
  if (!srv_) return {};
  stopped_.store(true);
  // Serving ends first, since open requests may still start actions. The result is kept and
  // returned only after the tasks are done, so a missed deadline does not skip the wait.
  base::Result<void> stopped = StopServing();
  {
    std::lock_guard actions(actions_mu_);
    // Closed under the lock before the wait: a handler that outlived the stop's limit could
    // otherwise add a task after Wait had returned.
    actions_closed_ = true;
  }
  tasks_.Wait();
  return stopped;
}

// ---- The guard --------------------------------------------------------------

platform::HttpHandler Server::Guarded(platform::HttpHandler routes) {
  // The route set travels inside the closure as next, so the pre-run and the full routes pass the
  // same checks.
  return [this, routes = std::move(routes)](const ServerRequest& req, ResponseWriter& w) {
    Guard(routes, req, w);
  };
}

namespace {

// A refused request's connection closes with the answer: a page looping
// refused requests must not hold the server's connections.
void Refuse(ResponseWriter& w, std::string_view text) {
  w.Headers().Set("Connection", "close");
  detail::WriteJSONError(w, text, 403);
}

}  // namespace

// Refusals come before the CORS headers are set, so a refused page gets none of them. OPTIONS ends
// here with 204 and does not reach next, which means that preflights are answered during the
// pre-run too.
void Server::Guard(const platform::HttpHandler& next, const ServerRequest& req, ResponseWriter& w) {
  // 1. The Host names this listener, so a page of another site that a DNS
  // name points at 127.0.0.1 cannot reach us.
  const std::string port = std::to_string(BoundPort());
  // Exactly one Host header must be there, port included. With port 9001, "localhost:9001" passes,
  // while "localhost", a missing header or two Host headers get 403.
  const std::vector<std::string> hosts = req.headers.Values("Host");
  if (hosts.size() != 1 || (hosts[0] != "127.0.0.1:" + port && hosts[0] != "localhost:" + port)) {
    return Refuse(w, "invalid host");
  }
  // 2. A browser names the page's origin; only ours may call.
  const std::string origin = req.headers.Get("Origin").value_or("");
  // A missing Origin and an empty one count the same: the request goes on without the origin check
  // and without an allow-origin header.
  const bool has_origin = !origin.empty();
  if (has_origin && !IsAllowedOrigin(origin)) {
    return Refuse(w, "origin not allowed");
  }
  auto& headers = w.Headers();
  // 3.
  if (has_origin) {
    // The caller's own origin is echoed, so the answer differs by origin; Vary tells caches not to
    // reuse it for another one.
    headers.Set("Access-Control-Allow-Origin", origin);
    headers.Set("Vary", "Origin");
  }
  // 4.
  headers.Set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS, POST");
  headers.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
  // 5. A public site's page may reach a private address only with this.
  if (has_origin && req.headers.Get("Access-Control-Request-Private-Network") == "true") {
    headers.Set("Access-Control-Allow-Private-Network", "true");
  }
  // 6.
  if (req.method == "OPTIONS") return w.SetStatus(204);
  // 7.
  next(req, w);
}

bool Server::ActionOriginAllowed(const ServerRequest& req, ResponseWriter& w) {
  const std::string origin = req.headers.Get("Origin").value_or("");
  // The development prefixes admit any local page (a dev server, a tool's
  // page): on the delivered channel they may read, not act.
  if (origin.empty() || options_.channel != "stable" || IsExactAllowedOrigin(origin)) return true;
  // Guard has set these headers already. They come off so that the refusal looks like Guard's own
  // and the page is not allowed to read it.
  for (std::string_view name :
       {"Access-Control-Allow-Origin", "Vary", "Access-Control-Allow-Methods",
        "Access-Control-Allow-Headers", "Access-Control-Allow-Private-Network"}) {
    w.Headers().Remove(name);
  }
  Refuse(w, "origin not allowed");
  return false;
}

// ---- Routes -----------------------------------------------------------------

namespace {

struct Route {
  std::string_view path;
  // A pointer to a member function, which RouteFull calls on this server.
  void (Server::*handler)(const ServerRequest&, ResponseWriter&);
  bool action;  // POST changes state: the action origin rule applies
};

}  // namespace

void Server::RouteFull(const ServerRequest& req, ResponseWriter& w) {
  // Exact paths, compared whole; the drafts prefix is tried only after them,
  // so the two exact draft paths keep their own handlers.
  static const Route kRoutes[] = {
      {"/health", &Server::HandleHealth, false},
      {"/api/v1/system/status", &Server::HandleSystemStatus, false},
      {"/api/v1/system/health", &Server::HandleSystemHealth, false},
      {"/api/v1/system/version", &Server::HandleSystemVersion, false},
      {"/api/v1/system/uninstall", &Server::HandleSystemUninstall, true},
      {"/api/v1/system/sync-now", &Server::HandleSystemSyncNow, true},
      {"/api/v1/system/grant-access", &Server::HandleSystemGrantAccess, true},
      {"/api/v1/system/revoke-access", &Server::HandleSystemRevokeAccess, true},
      {"/api/v1/system/resync-history", &Server::HandleSystemResyncHistory, true},
      {"/api/v1/system/diagnostics", &Server::HandleSystemDiagnostics, false},
      {"/api/v1/drafts/grade-pick", &Server::HandleDraftGradePick, false},
      {"/api/v1/drafts/win-probability", &Server::HandleDraftWinProbability, false},
      {"/api/v1/game/current-hand", &Server::HandleGameCurrentHand, false},
  };
  // Decoded before the comparison, so "/he%61lth" reaches the same route as "/health".
  const std::string path = platform::PercentDecode(req.path);
  const std::string clean = CleanPath(path);
  // Tested before the general redirect, so "/api/v1//drafts" goes to the prefix in one step and
  // not by way of "/api/v1/drafts".
  if (clean + "/" == kDraftsPrefix) return Redirect(req, w, kDraftsPrefix);
  // CleanPath keeps a trailing slash, so "/health/" counts as clean: it is not redirected, matches
  // no route and ends in the 404 below.
  if (clean != path) return Redirect(req, w, clean);
  for (const Route& route : kRoutes) {
    if (route.path != path) continue;
    // The rule covers POST alone, so a GET of an action path, such as the resync status, stays
    // open to development origins. ActionOriginAllowed has written the 403 when it returns false.
    if (route.action && req.method == "POST" && !ActionOriginAllowed(req, w)) return;
    return (this->*route.handler)(req, w);
  }
  if (path.starts_with(kDraftsPrefix)) return HandleDraftsPathPrefix(req, w);
  detail::WriteNotFound(w);
}

void Server::RoutePreRun(const ServerRequest& req, ResponseWriter& w) {
  // The path is decoded but not cleaned here: "//health" gets no redirect, and its connection is
  // closed like that of other paths.
  if (platform::PercentDecode(req.path) == "/health") return HandleHealth(req, w);
  w.Abort();
}

// ---- System endpoints -------------------------------------------------------

void Server::HandleHealth(const ServerRequest& req, ResponseWriter& w) {
  if (!detail::RequireGet(req, w)) return;
  // One snapshot serves the whole answer, so its fields belong together even if SetState runs
  // meanwhile.
  const auto s = Snapshot();
  // Read once: a second read could follow Start's change and pair "not_ready" with an account id.
  // During the pre-run the id is blank and so left out.
  const bool pre_run = pre_run_.load();
  detail::WriteJSON(w, req, 200,
                    HealthResponse{pre_run ? "not_ready" : "ok", s->version, s->session_id,
                                   detail::RFC3339Seconds(s->started_at),
                                   pre_run ? "" : s->account_id, s->auth_status});
}

void Server::HandleSystemStatus(const ServerRequest& req, ResponseWriter& w) {
  if (!detail::RequireGet(req, w)) return;
  const auto s = Snapshot();
  // Only a known failure makes connected false: with bff_reachable absent the answer is "unknown"
  // with connected true.
  const std::string word = Tristate(s->bff_reachable);
  detail::WriteJSON(
      w, req, 200,
      ConnectionStatusResponse{word, word != "degraded", "live", s->cloud_api_url, BoundPort()});
}

void Server::HandleSystemHealth(const ServerRequest& req, ResponseWriter& w) {
  if (!detail::RequireGet(req, w)) return;
  const auto s = Snapshot();
  HealthStatusResponse out;
  // A fixed word: a stopped log monitor or a degraded dispatch shows in its own block, not here.
  out.status = "ok";
  out.version = s->version;
  out.uptime = detail::SecondsSince(s->started_at, clock_);
  // This block and the websocket one hold constants, which keeps their keys in the answer.
  out.database = {"n/a", ""};
  out.log_monitor = {Known(s->log_monitor_running, "stopped"), RFC3339OrEmpty(s->last_log_read_at)};
  out.dispatch = {Known(s->bff_reachable, "degraded"), RFC3339OrEmpty(s->last_dispatch_at),
                  s->upgrade_required};
  out.websocket = {"n/a", 0};
  // By position, in the order in which HealthMetricsResponse declares its counters.
  out.metrics = {s->events_processed, s->parse_errors_total, s->dispatch_dropped,
                 s->draft_unresolved};
  detail::WriteJSON(w, req, 200, out);
}

void Server::HandleSystemVersion(const ServerRequest& req, ResponseWriter& w) {
  if (!detail::RequireGet(req, w)) return;
  detail::WriteJSON(
      w, req, 200,
      VersionInfoResponse{Snapshot()->version, install::Identity(options_.channel).service_name});
}

}  // namespace qm::localapi
