/*
 * Replays one recorded log file through a daemon service and turns the result into a process exit
 * code. RunReplayEntryPoint settles the settings and finds an API key, trying the keychain, then
 * the config, then a pairing described by environment variables. HeadlessPair does that pairing as
 * a chain of HTTP requests in which each step needs a value decoded from the one before.
 * RunReplayMode then builds a service from fresh settings, runs the replay on its own thread and
 * counts what was left undelivered. Failures travel up as Result errors and become a log line and
 * exit code 1 in the entry point.
 */
#include "services/daemon/cmd/daemon/replay_mode.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/env.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/os_error.h"
#include "pkg/base/task.h"
#include "pkg/base/text.h"
#include "services/daemon/cmd/daemon/build_info.h"
#include "services/daemon/cmd/daemon/signin.h"
#include "services/daemon/internal/config/config.h"
#include "services/daemon/internal/install/install.h"

namespace qm::cmd {

namespace {

// JsonFields ties each JSON key to its member, here and in the types below; a user_id of u1 is
// sent as {"user_id":"u1"}.
struct SignInTokenBody {
  std::string user_id;
  static constexpr auto JsonFields() {
    return std::tuple{base::json::Field("user_id", &SignInTokenBody::user_id)};
  }
};
struct SignInTokenAnswer {
  std::string token;
  static constexpr auto JsonFields() {
    return std::tuple{base::json::Field("token", &SignInTokenAnswer::token)};
  }
};
// The strategy is preset, so a caller fills in only the ticket.
struct TicketBody {
  std::string strategy = "ticket";
  std::string ticket;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("strategy", &TicketBody::strategy),
                      Field("ticket", &TicketBody::ticket)};
  }
};
struct FapiSession {
  std::string id;
  static constexpr auto JsonFields() {
    return std::tuple{base::json::Field("id", &FapiSession::id)};
  }
};
// Together with FapiAnswer this mirrors the nesting {"client":{"sessions":[{"id":"..."}]}}; only
// the session ids are kept.
struct FapiClient {
  std::vector<FapiSession> sessions;
  static constexpr auto JsonFields() {
    return std::tuple{base::json::Field("sessions", &FapiClient::sessions)};
  }
};
struct FapiAnswer {
  FapiClient client;
  static constexpr auto JsonFields() {
    return std::tuple{base::json::Field("client", &FapiAnswer::client)};
  }
};
struct JwtAnswer {
  std::string jwt;
  static constexpr auto JsonFields() {
    return std::tuple{base::json::Field("jwt", &JwtAnswer::jwt)};
  }
};

// The texts of one pairing step's failures.
struct StepTexts {
  const char* request;  // no answer
  // The status number and the shortened body follow it: "JWT minting returned" with a 500 gives
  // "headless-pair: JWT minting returned 500: ...".
  const char* status;   // "<what> returned"
  const char* decode;
};

// POSTs body to url and decodes a 200 or 201 answer into T.
template <class T>
base::Result<T> PairingStep(const base::Context& ctx, platform::HttpClient& http,
                            base::Clock& clock, std::string url, std::string bearer,
                            std::string body, const StepTexts& texts) {
  platform::HttpRequest req{.method = "POST", .url = std::move(url)};
  req.bearer_token = std::move(bearer);
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  auto resp = DoBFFRequest(ctx, http, std::move(req), clock);
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "headless-pair: {}", texts.request));
  }
  // Checked before decoding, so a refusal is reported with its status and body and not as
  // malformed JSON.
  if (resp->status != 200 && resp->status != 201) {
    return base::Fail(base::Errorf("headless-pair: {} {}: {}", texts.status, resp->status,
                                   base::CutForLog(resp->body)));
  }
  auto answer = base::json::Decode<T>(resp->body);
  if (!answer) return base::Fail(base::Wrapf(answer.error(), "headless-pair: {}", texts.decode));
  return answer;
}

// Accepts one or more ASCII letters, digits or underscores: sess_1a passes, while an empty id, a/b
// and a?b fail. A slash or question mark would change which URL the token request reaches.
bool IsSessionID(const std::string& id) {
  if (id.empty()) return false;
  for (const char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// An unset variable reads as empty, since building a std::string from a null pointer is undefined.
// Callers therefore cannot tell unset from empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The file must open for reading: a file that exists but cannot be read
// fails here rather than as a replay that reports success.
base::Result<void> CheckReadable(const std::string& path) {
  auto fd = base::OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return base::Fail(fd.error());
  struct stat st {};
  // On POSIX systems a directory opens read-only without error, so the open alone does not rule
  // one out.
  if (::fstat(fd->Get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return base::Fail(base::PathError("open", path, EISDIR));
  }
  return {};
}

}  // namespace

// The secret key is the bearer of the first and third requests, which go to the backend. The
// sign-in between them goes to the frontend without a bearer, with the ticket as its proof. The
// resulting JWT then authorises the registration that yields the API key.
base::Result<Pairing> HeadlessPair(const base::Context& ctx, const PairingInputs& in,
                                   platform::HttpClient& http, base::Clock& clock) {
  // The paths appended below start with a slash, so one left at the end of the base would be
  // doubled.
  const std::string backend =
      TrimTrailingSlashes(in.backend_api.empty() ? kClerkBackendAPI : in.backend_api);
  // There is no default here as there is for the backend; RunReplayEntryPoint pairs only when this
  // address is set.
  const std::string frontend = TrimTrailingSlashes(in.frontend_api);

  auto token = PairingStep<SignInTokenAnswer>(
      ctx, http, clock, backend + "/v1/sign_in_tokens", in.secret_key,
      base::json::Encode(SignInTokenBody{in.user_id}),
      {"sign-in token request", "sign-in token returned", "decode sign-in token response"});
  if (!token) return base::Fail(token.error());
  // A success status and valid JSON can still carry an empty token, which would only fail less
  // clearly in the next step.
  if (token->token.empty()) {
    return base::Fail(base::Error("headless-pair: Clerk returned empty sign-in token"));
  }

  TicketBody ticket;
  ticket.ticket = token->token;
  auto signed_in = PairingStep<FapiAnswer>(
      ctx, http, clock, frontend + "/v1/client/sign_ins?strategy=ticket", "",
      base::json::Encode(ticket),
      {"FAPI sign-in request", "FAPI sign-in returned", "decode FAPI sign-in response"});
  if (!signed_in) return base::Fail(signed_in.error());
  // Must come before front() below, which is undefined on an empty vector.
  if (signed_in->client.sessions.empty()) {
    return base::Fail(base::Error("headless-pair: no sessions in FAPI sign-in response"));
  }
  // The id goes into a path sent with the secret key.
  const std::string session = signed_in->client.sessions.front().id;
  if (!IsSessionID(session)) {
    return base::Fail(base::Error("headless-pair: invalid session id in FAPI sign-in response"));
  }

  auto jwt = PairingStep<JwtAnswer>(
      ctx, http, clock, backend + "/v1/sessions/" + session + "/tokens", in.secret_key, "",
      {"JWT request", "JWT minting returned", "decode JWT response"});
  if (!jwt) return base::Fail(jwt.error());
  if (jwt->jwt.empty()) {
    return base::Fail(base::Error("headless-pair: Clerk returned empty session JWT"));
  }

  auto reg = RegisterWithBFF(ctx, in.cloud_api_url, jwt->jwt, in.device_id, in.platform, in.version,
                             http, clock);
  if (!reg) return base::Fail(base::Wrap(reg.error(), "headless-pair: register with BFF"));
  return Pairing{reg->api_key, reg->account_id, reg->device_id};
}

base::Result<void> RunReplayMode(const base::Context& ctx, const std::string& replay_file,
                                 const std::string& api_key, const std::string& account_id,
                                 const std::string& cloud_api_url, daemon::Options options,
                                 const std::function<void(daemon::Service&)>& built) {
  if (auto readable = CheckReadable(replay_file); !readable) {
    return base::Fail(base::Wrap(readable.error(), "[replay-mode] log file not accessible"));
  }
  // From the built-in defaults, so the GRE buffer keeps its threshold and
  // stale minutes; no state file, so nothing is saved.
  config::Settings settings = config::Defaults();
  settings.cloud_api_url = cloud_api_url;
  settings.ingest_path = "/ingest/events";
  settings.api_key = api_key;
  settings.account_id = account_id;
  settings.log_path = replay_file;
  settings.sync_enabled = true;
  config::Config cfg(settings);
  // A replay has no tray and no local API to show the advice.
  options.mulligan_advice = false;
  auto service = daemon::New(cfg, std::move(options));
  // Runs before the replay thread exists, so the caller can reach the service before any line is
  // processed.
  if (built) built(*service);

  // Room for one value lets the replay thread leave its signal and finish even when Recv has
  // already given up on a cancelled context.
  auto done = base::MakeChan<bool>(1);
  // The lambda holds service and done by reference. Being declared after them, the jthread is
  // destroyed first on every return, and its destructor joins, so neither goes away while the
  // replay still uses it.
  std::jthread replay = base::StartTask("replay", {}, ctx, [&](const base::Context& c) {
    service->Replay(c, false);
    static_cast<void>(done->TrySend(true));
  });
  if (!done->Recv(ctx)) {
    return base::Fail(
        base::Wrap(ctx.Err().value_or(base::ErrCanceled), "[replay-mode] context cancelled"));
  }
  // A replay that ran to its end is not yet a success: with 2 events left this returns an error,
  // and the entry point exits with 1.
  if (const size_t left = service->Undelivered(); left > 0) {
    return base::Fail(base::Errorf("{} event(s) could not be delivered", left));
  }
  return {};
}

// Returns 0 only when the replay finished with nothing undelivered, otherwise 1. A clock, store or
// HTTP client left null in deps is replaced by the real one.
int RunReplayEntryPoint(const std::string& replay_file, const std::string& config_path,
                        ReplayDeps deps) {
  base::Logf("[replay-mode] starting: log_file={} config={}", replay_file, config_path);
  base::Clock& clock = deps.clock ? *deps.clock : base::RealClock();
  config::Config cfg;
  // Without a key, replay pairs below or stops before anything is sent.
  if (auto loaded = config::Load(config_path, {.key_follows = true}); loaded) {
    cfg = std::move(*loaded);
  } else {
    constexpr const char* kCurrent = "BRACKFEN_DAEMON_CLOUD_API_URL";
    constexpr const char* kEarlier = "TARNWICK_DAEMON_CLOUD_API_URL";
    std::string url = config::EnvWithFallback(kCurrent, kEarlier);
    // Names the source for the log line: with only the earlier variable set, kCurrent reads empty
    // and kEarlier is named. This has to be worked out before url is filled with the built-in
    // address.
    const std::string which =
        url.empty() ? "the built-in cloud address"
                    : fmt::format("the cloud address from {}",
                                  base::Getenv(kCurrent).empty() ? kEarlier : kCurrent);
    if (url.empty()) url = std::string(kCloudAPIURL);
    // One line, saying what replay goes on with; a file that is simply not
    // there is no error.
    if (base::IsNotExist(loaded.error())) {
      base::Logf("[replay-mode] no config file at {}: using {} {}", base::Quote(config_path), which,
                 url);
    } else {
      base::Logf("[replay-mode] config load error: {}; using {} {}", loaded.error().message(),
                 which, url);
    }
    cfg.Update([&](config::Settings& s) {
      s.cloud_api_url = url;
      s.sync_enabled = true;
    });
  }
  config::Settings settings = cfg.Get();
  std::string account_id = settings.account_id;
  std::string api_key;
  if (settings.keychain) {
    auto store = deps.store ? deps.store
                            : std::shared_ptr<credstore::Store>(credstore::New(
                                  install::Identity(install::Channel).keychain_service));
    // The keychain read has its own time limit, and its failure is not fatal: api_key stays empty
    // and the config's key is tried next.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBFFRequestTimeout, clock);
    if (auto got = store->Get(ctx); got) api_key = *got;
    cancel();
  }
  // A keychain key wins over one in the config. The config's key counts when the keychain is off,
  // fails or holds an empty value.
  if (api_key.empty()) api_key = settings.api_key;

  if (api_key.empty()) {
    PairingInputs in{.backend_api = Env("BRACKFEN_REPLAY_CLERK_BACKEND_API"),
                     .frontend_api = Env("BRACKFEN_REPLAY_CLERK_FAPI"),
                     .secret_key = Env("BRACKFEN_REPLAY_CLERK_SECRET_KEY"),
                     .user_id = Env("BRACKFEN_REPLAY_CLERK_USER_ID"),
                     .cloud_api_url = settings.cloud_api_url,
                     .platform = std::string(kPlatform),
                     .version = std::string(kVersion),
                     .device_id = settings.daemon_id};
    // The backend address is not required, because HeadlessPair falls back to a built-in one. If
    // one of these three is missing, pairing is skipped and the empty key is reported below.
    if (!in.secret_key.empty() && !in.user_id.empty() && !in.frontend_api.empty()) {
      base::Log("[replay-mode] no API key in config/keychain — attempting headless pair");
      auto http = deps.http ? deps.http : platform::NewHttpClient();
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPairingTimeout, clock);
      auto paired = HeadlessPair(ctx, in, *http, clock);
      cancel();
      if (!paired) {
        base::Logf("[replay-mode] headless pair failed: {}", paired.error().message());
        return 1;
      }
      api_key = paired->api_key;
      // Replaces the config's account, so that the account always matches the key obtained with
      // it.
      account_id = paired->account_id;
      cfg.Update([&](config::Settings& s) { s.daemon_id = paired->device_id; });
      base::Logf("[replay-mode] headless pair succeeded (account={})", base::CutForLog(account_id));
    }
  }
  // Also stops a pairing that succeeded but returned an empty key.
  if (api_key.empty()) {
    base::Log(
        "[replay-mode] no API key available and no Clerk creds for headless pair — set "
        "BRACKFEN_REPLAY_CLERK_SECRET_KEY/USER_ID/FAPI");
    return 1;
  }
  // This context has no deadline, unlike those above, so a long log may take as long as it needs.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The cloud address is the one pairing registered with, so a freshly issued key is used against
  // the same backend.
  auto ran = RunReplayMode(ctx, replay_file, api_key, account_id, settings.cloud_api_url,
                           std::move(deps.service), deps.built);
  cancel();
  if (!ran) {
    base::Logf("[replay-mode] replay failed: {}", ran.error().message());
    return 1;
  }
  base::Log("[replay-mode] completed successfully");
  return 0;
}

}  // namespace qm::cmd
