// Credentials and re-authentication: the Service's side of the API key.
#include "services/daemon/internal/daemon/credentials.h"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "pkg/base/log.h"
#include "pkg/base/select.h"
#include "pkg/base/text.h"
#include "services/contract/event_types.h"
#include "services/daemon/internal/credstore/credstore.h"
#include "services/daemon/internal/daemon/service.h"
#include "services/daemon/internal/dispatch/envelope.h"
#include "services/daemon/internal/install/build_os.h"
#include "services/daemon/internal/keychain/keychain.h"
#include "services/daemon/internal/pkce/pkce.h"

namespace qm::daemon {

const base::Error ErrReauthPKCEFlowFailed("reauth: PKCE flow failed");
const base::Error ErrReauthRepeated401(
    "reauth: repeated 401 immediately after successful reauth — re-pairing required");
const base::Error ErrSetupRequired("keychain: api key not found — setup required");

namespace {

// A credential-store read may wait on an unlock prompt; no read waits longer.
constexpr base::Duration kCredentialReadTimeout = std::chrono::seconds(10);

bool IsNotFound(const base::Error& err) {
  return base::Is(err, keychain::ErrAPIKeyNotFound) ||
         base::Is(err, credstore::ErrCredentialNotFound);
}

enum class Woke { kWaited, kClicked, kEnded };

// Waits for d on clock, a click on try_again (absent: never) or the end of ctx.
Woke WaitOrClick(const base::Context& ctx, base::Clock& clock, base::Duration d,
                 base::ChanPtr<Click> try_again) {
  base::Timer timer = clock.NewTimer(d);
  for (;;) {
    std::optional<Woke> woke;
    base::Select()
        .Fired(timer, [&](base::TimePoint) { woke = Woke::kWaited; })
        .Recv(try_again,
              [&](std::optional<Click> c) {
                if (c) {
                  woke = Woke::kClicked;
                } else {
                  try_again = nullptr;  // closed: never again
                }
              })
        .Done(ctx, [&] { woke = Woke::kEnded; })
        .Wait();
    if (woke) return *woke;
  }
}

}  // namespace

namespace detail {

std::string ClassifyPKCEError(const base::Error& err) {
  if (base::Is(err, base::ErrCanceled)) return "pkce_cancelled";
  if (base::Is(err, pkce::ErrTokenExchangeFailed)) return "pkce_token_exchange_failed";
  return "pkce_timeout";
}

}  // namespace detail

base::Result<bool> ProbeTokenLiveness(const base::Context& ctx, const std::string& cloud_api_url,
                                      const std::string& key,
                                      std::shared_ptr<platform::HttpClient> http) {
  std::string base_url = cloud_api_url;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  platform::HttpRequest req{.method = "GET", .url = base_url + "/cards/sets"};
  if (req.url.find_first_of("\r\n") != std::string::npos ||
      key.find_first_of("\r\n") != std::string::npos) {
    return base::Fail(base::Wrap(base::Error("invalid header or address"),
                                 "probe token liveness: build request"));
  }
  req.bearer_token = key;
  req.timeout = kProbeTimeout;
  req.max_body_bytes = 1 << 20;
  req.body_sink = [](std::string_view) -> base::Result<void> { return {}; };
  if (!http) http = platform::NewHttpClient();
  auto resp = http->Do(ctx, req);
  if (!resp) return true;
  return resp->status != 401 && resp->status != 403;
}

// ---- Seams ------------------------------------------------------------------------

void Service::FillCredentialSeams() {
  if (!seams_.retry_keychain)
    seams_.retry_keychain = [this](const base::Context& ctx) { return RetryKeychain(ctx); };
  if (!seams_.keychain_refresher) {
    seams_.keychain_refresher = std::make_shared<RefresherFunc>(
        [this](const base::Context&) { return KeychainRefresherAdapter(); });
  }
  if (!seams_.dispatch_auth_failed) {
    seams_.dispatch_auth_failed = [this](const base::Context& ctx, const std::string& reason) {
      DispatchAuthFailed(ctx, reason);
    };
  }
  if (!seams_.clear_reauth_signal) seams_.clear_reauth_signal = [this] { ClearReauthSignal(); };
}

// ---- Reading and applying the key -----------------------------------------------------

base::Result<std::string> Service::KeychainGet() {
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), kCredentialReadTimeout, clock_);
  auto got = credentials_->Get(ctx);
  cancel();
  return got;
}

void Service::ApplyKey(std::string key) { api_key_->Set(std::move(key)); }

base::Result<void> Service::PropagateKeychainToken() {
  auto key = KeychainGet();
  if (!key) {
    SetKeychainErr(key.error());
    return base::Fail(base::Wrap(key.error(), "PropagateKeychainToken: keychain read"));
  }
  if (key->empty()) {
    const base::Error empty("PropagateKeychainToken: keychain returned empty key");
    SetKeychainErr(empty);
    return base::Fail(empty);
  }
  ApplyKey(std::move(*key));
  SetKeychainErr(std::nullopt);
  return {};
}

// ---- Credential retry and the idle-degraded state ----------------------------------------

base::Result<void> Service::RetryKeychain(const base::Context& ctx) {
  if (auto recorded = GetKeychainErr(); recorded && IsNotFound(*recorded)) {
    SetKeychainErr(std::nullopt);
    return base::Fail(ErrSetupRequired);
  }
  const std::shared_ptr<const TrayHooks> tray = Tray();
  if (tray->set_keychain_error) tray->set_keychain_error(true);
  // Cleared at a stop, the status would give way to "Tracking".
  struct ClearOnReturn {
    const TrayHooks& tray;
    const base::Context& ctx;
    ~ClearOnReturn() {
      if (tray.set_keychain_error && !ctx.Done()) tray.set_keychain_error(false);
    }
  } clear{*tray, ctx};

  bool all_denied = true;
  for (int i = 1; i <= kKeychainRetries; ++i) {
    const base::Duration wait = i * kKeychainRetryStep;
    base::Logf("[daemon] keychain retry {}/{} in {}", i, kKeychainRetries,
               base::FormatDuration(wait));
    const Woke woke = WaitOrClick(ctx, clock_, wait, tray->try_again);
    if (woke == Woke::kEnded) return {};
    if (woke == Woke::kClicked) {
      base::Logf("[daemon] keychain retry {}/{} triggered by user", i, kKeychainRetries);
    }
    auto key = KeychainGet();
    if (key && !key->empty()) {
      base::Logf("[daemon] keychain retry {}/{} succeeded", i, kKeychainRetries);
      SetKeychainErr(std::nullopt);
      ApplyKey(std::move(*key));
      return {};
    }
    const std::string why = key ? "" : key.error().message();
    base::Logf("[daemon] keychain retry {}/{} failed: {}", i, kKeychainRetries, why);
    if (key || !base::Is(key.error(), credstore::ErrCredentialAccessDenied)) all_denied = false;
  }
  if (all_denied) {
    IdleDegraded(ctx);
    return {};
  }
  if (!cfg_.Get().account_id.empty()) {
    StartShortTask("keychain-error", "", [this, ctx] { DispatchKeychainError(ctx, "os_error"); });
  }
  return base::Fail(base::Errorf("keychain unavailable after {} retries", kKeychainRetries));
}

void Service::IdleDegraded(const base::Context& ctx) {
  base::Logf(
      "[daemon] credential access-denied after {} retries — entering idle-degraded state (no "
      "os.Exit, ADR-081 R1)",
      kKeychainRetries);
  if (!cfg_.Get().account_id.empty()) {
    StartShortTask("keychain-error", "",
                   [this, ctx] { DispatchKeychainError(ctx, "access_denied"); });
  }
  const ClickQueue try_again = Tray()->try_again;
  for (;;) {
    const Woke woke = WaitOrClick(ctx, clock_, kIdleDegradedProbe, try_again);
    if (woke == Woke::kEnded) return;
    base::Log(woke == Woke::kClicked
                  ? "[daemon] idle-degraded: TryAgain signal received — probing credential"
                  : "[daemon] idle-degraded: periodic credential probe");
    auto key = KeychainGet();
    if (key && !key->empty()) {
      base::Log("[daemon] idle-degraded: credential read succeeded — resuming normal operation");
      SetKeychainErr(std::nullopt);
      ApplyKey(std::move(*key));
      return;
    }
    base::Logf("[daemon] idle-degraded: credential still unreadable: {}",
               key ? "" : key.error().message());
  }
}

// ---- Re-authentication -------------------------------------------------------------------

base::Result<std::string> Service::KeychainRefresherAdapter() {
  bool have_reauth = false;
  {
    std::lock_guard lock(reauth_mu_);
    have_reauth = static_cast<bool>(reauth_func_);
  }
  if (!have_reauth) {
    SignalReauthRequired();
  } else if (bool idle = false; reauth_in_progress_.compare_exchange_strong(idle, true)) {
    StartShortTask("reauth", "", [this] {
      struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag.store(false); }
      } release{reauth_in_progress_};
      ReauthTask();
    });
  } else {
    base::Log("[daemon] reauth: PKCE already in progress — skipping duplicate attempt");
    SignalReauthRequired();
  }
  return base::Fail(dispatch::ErrReauthRequired);
}

void Service::ReauthTask() {
  int count = 0;
  bool succeeded_before = false;
  {
    std::lock_guard lock(reauth_loop_mu_);
    if (last_reauth_attempt_succeeded_) ++consecutive_post_reauth_failures_;
    count = consecutive_post_reauth_failures_;
    succeeded_before = last_reauth_attempt_succeeded_;
  }
  const std::shared_ptr<const TrayHooks> tray = Tray();
  auto give_up = [&](const base::Error& recorded) {
    auth_paused_.store(true);
    if (tray->set_setup_required) tray->set_setup_required(true);
    SetKeychainErr(recorded);
    std::lock_guard lock(reauth_loop_mu_);
    consecutive_post_reauth_failures_ = 0;
    last_reauth_attempt_succeeded_ = false;
  };
  if (succeeded_before && count >= kReauthLoopBreakerAt) {
    base::Logf(
        "[daemon] reauth: loop-breaker tripped after {} consecutive post-reauth 401s — surfacing "
        "re-pairing-required instead of retrying",
        count);
    AddBreadcrumb("reauth", "reauth loop-breaker tripped", "warning");
    give_up(ErrReauthRepeated401);
    return;
  }
  AddBreadcrumb("reauth", "reactive 401 re-auth triggered", "info");
  base::Log("[daemon] reauth: starting in-process PKCE re-auth (BFF returned 401)");
  std::function<base::Result<void>(const base::Context&)> reauth;
  {
    std::lock_guard lock(reauth_mu_);
    reauth = reauth_func_;
  }
  base::Result<void> done = reauth(base::Context::Background());
  if (!done) {
    base::Logf("[daemon] reauth: PKCE re-auth failed: {}", done.error().message());
    const std::string reason = detail::ClassifyPKCEError(done.error());
    StartShortTask("auth-failed", "",
                   [this, reason] { DispatchAuthFailed(base::Context::Background(), reason); });
    give_up(ErrReauthPKCEFlowFailed);
    AddBreadcrumb("reauth", "reactive 401 re-auth failed", "error");
    return;
  }
  base::Log("[daemon] reauth: in-process PKCE re-auth succeeded");
  auto key = KeychainGet();
  if (key && !key->empty()) {
    ApplyKey(std::move(*key));
  } else {
    base::Logf("[daemon] reauth: warn: could not read fresh key from keychain after reauth: {}",
               key ? "empty key" : key.error().message());
  }
  SetKeychainErr(std::nullopt);
  ClearReauthSignal();
  {
    std::lock_guard lock(reauth_loop_mu_);
    last_reauth_attempt_succeeded_ = true;
  }
  AddBreadcrumb("reauth", "reactive 401 re-auth succeeded", "info");
}

void Service::SignalReauthRequired() {
  if (bool was = false; !reauth_signaled_.compare_exchange_strong(was, true)) return;
  base::Log(
      "[daemon] cloud auth rejected and cannot self-recover — signalling the operator (tray "
      "setup-required, /health keychain_error)");
  {
    std::lock_guard lock(keychain_err_mu_);
    if (!keychain_err_) keychain_err_ = ErrReauthPKCEFlowFailed;
  }
  if (auto tray = Tray(); tray->set_setup_required) tray->set_setup_required(true);
}

void Service::ClearReauthSignal() {
  if (bool was = true; !reauth_signaled_.compare_exchange_strong(was, false)) return;
  if (auth_paused_.load()) return;
  {
    std::lock_guard lock(keychain_err_mu_);
    if (keychain_err_ && keychain_err_->SameAs(ErrReauthPKCEFlowFailed)) keychain_err_.reset();
  }
  if (auto tray = Tray(); tray->set_setup_required) tray->set_setup_required(false);
  base::Log("[daemon] cloud auth recovered — operator signal cleared");
}

// ---- Reports -------------------------------------------------------------------------------

void Service::DispatchAuthFailed(const base::Context& ctx, const std::string& reason) {
  const bool rejected = reason == "bff_rejected";
  const int status = rejected ? health_.Delivery().last_status_code : 0;
  const detail::AuthFailedPayload payload{.reason = reason,
                                          .bff_status_code = status,
                                          .platform = std::string(install::kBuildOS),
                                          .daemon_version = Version()};
  std::map<std::string, std::string> tags{{"event", "daemon.auth_failed"}, {"reason", reason}};
  if (rejected) tags["bff_status_code"] = std::to_string(status);
  SendReport(ctx, contract::kEventDaemonAuthFailed,
             fmt::format("daemon.auth_failed reason={}", reason), std::move(tags),
             base::json::Encode(payload), "auth_failed");
}

void Service::DispatchKeychainError(const base::Context& ctx, const std::string& error_type) {
  const detail::KeychainErrorPayload payload{.error_type = error_type,
                                             .platform = std::string(install::kBuildOS),
                                             .daemon_version = Version()};
  SendReport(ctx, contract::kEventDaemonKeychainError,
             fmt::format("daemon.keychain_error type={}", error_type),
             {{"event", "daemon.keychain_error"}, {"error_type", error_type}},
             base::json::Encode(payload), "keychain_error");
}

void Service::SendReport(const base::Context& ctx, std::string_view type, std::string message,
                         std::map<std::string, std::string> tags, std::string payload,
                         std::string_view what) {
  // The crash-report message goes first, whatever happens to the event.
  platform::sentry::Event crash_message;
  crash_message.level = platform::sentry::Level::kInfo;
  crash_message.message = std::move(message);
  crash_message.tags = std::move(tags);
  CaptureEvent(std::move(crash_message));
  auto event = dispatch::BuildEvent(std::string(type), cfg_.Get().account_id, session_id_,
                                    base::json::RawJSON{std::move(payload)}, clock_);
  if (!event) {
    base::Logf("[daemon] warn: build {} event: {}", what, event.error().message());
    return;
  }
  const config::Settings settings = cfg_.Get();
  auto one_off =
      dispatch::New(settings.cloud_api_url, settings.ingest_path,
                    std::make_shared<platform::ApiKey>(dispatcher_->Token()), http_, clock_);
  one_off->WithBuffer(&ring_);
  auto [send_ctx, cancel] = base::WithTimeout(ctx, kOneOffSendTimeout, clock_);
  auto sent = one_off->SendOrBuffer(send_ctx, std::move(*event));
  cancel();
  if (!sent) base::Logf("[daemon] warn: dispatch {} event: {}", what, sent.error().message());
}

void Service::AddBreadcrumb(std::string category, std::string message, std::string level) const {
  platform::sentry::Breadcrumb crumb{.category = std::move(category),
                                     .message = std::move(message),
                                     .level = std::move(level),
                                     .timestamp = clock_.Now()};
  if (add_breadcrumb_) {
    add_breadcrumb_(std::move(crumb));
  } else {
    platform::sentry::AddBreadcrumb(std::move(crumb));
  }
}

}  // namespace qm::daemon
