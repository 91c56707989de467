// The API key's road to the clients that send it, and what keeps it usable:
// the credential retry at the start of a run (waits of 2, 4 and 6 s, each
// cut short by Try Again), the idle-degraded state while the credential
// store keeps refusing access (a probe every 30 s and on Try Again; never
// ends the run), one in-process re-authentication at a time after a 401
// with its loop-breaker, and the "daemon.auth_failed" and
// "daemon.keychain_error" reports. The Service methods live in
// credentials.cpp; this header holds what others use of them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/platform/http_client.h"
#include "services/daemon/internal/dispatch/dispatcher.h"

namespace qm::daemon {

// "reauth: PKCE flow failed": recorded after a failed re-authentication or
// when the operator is told that cloud authentication cannot recover.
extern const base::Error ErrReauthPKCEFlowFailed;
// "reauth: repeated 401 immediately after successful reauth — re-pairing
// required": recorded when the loop-breaker trips.
extern const base::Error ErrReauthRepeated401;
// "keychain: api key not found — setup required": the credential retry's
// answer when no credential exists.
extern const base::Error ErrSetupRequired;

// Credential retry: attempts, the wait before attempt i is i times this.
inline constexpr int kKeychainRetries = 3;
inline constexpr base::Duration kKeychainRetryStep = std::chrono::seconds(2);
// The idle-degraded state's probe interval.
inline constexpr base::Duration kIdleDegradedProbe = std::chrono::seconds(30);
// Re-authentication requests after a success at which the loop-breaker trips.
inline constexpr int kReauthLoopBreakerAt = 3;
// The one-off reports' delivery limit and the key probe's time limit.
inline constexpr base::Duration kOneOffSendTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kProbeTimeout = std::chrono::seconds(10);

// Whether the cloud API still takes key: GET <cloud_api_url without trailing
// "/">/cards/sets with "Authorization: Bearer <key>", 10 s, body unread.
// false only for 401 and 403; true for any other status and when the cloud
// API cannot be reached (a network failure is not a verdict on the key).
// Fails only when the request cannot be built ("probe token liveness: build
// request: ..."). http: the client to use (a fresh one when null).
base::Result<bool> ProbeTokenLiveness(const base::Context& ctx, const std::string& cloud_api_url,
                                      const std::string& key,
                                      std::shared_ptr<platform::HttpClient> http = nullptr);

// A plain operation as the dispatcher's Refresher: Refresh forwards the
// call and returns its result unchanged.
class RefresherFunc final : public dispatch::Refresher {
 public:
  using Func = std::function<base::Result<std::string>(const base::Context&)>;
  explicit RefresherFunc(Func fn) : fn_(std::move(fn)) {}
  base::Result<std::string> Refresh(const base::Context& ctx) override { return fn_(ctx); }

 private:
  Func fn_;
};

namespace detail {

// The reason word of a failed sign-in: "pkce_cancelled" (a context's
// cancellation), "pkce_token_exchange_failed" (pkce::ErrTokenExchangeFailed
// at any depth), else "pkce_timeout".
std::string ClassifyPKCEError(const base::Error& err);

// The payload of "daemon.auth_failed".
struct AuthFailedPayload {
  std::string reason;
  int64_t bff_status_code = 0;  // only for "bff_rejected"; left out when 0
  std::string platform;
  std::string daemon_version;

  static constexpr auto JsonFields() {
    using base::json::Emit;
    using base::json::Field;
    using P = AuthFailedPayload;
    return std::tuple{Field("reason", &P::reason),
                      Field("bff_status_code", &P::bff_status_code, Emit::OmitEmpty),
                      Field("platform", &P::platform), Field("daemon_version", &P::daemon_version)};
  }
};

// The payload of "daemon.keychain_error".
struct KeychainErrorPayload {
  std::string error_type;  // "access_denied" or "os_error"
  std::string platform;
  std::string daemon_version;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using P = KeychainErrorPayload;
    return std::tuple{Field("error_type", &P::error_type), Field("platform", &P::platform),
                      Field("daemon_version", &P::daemon_version)};
  }
};

}  // namespace detail
}  // namespace qm::daemon
