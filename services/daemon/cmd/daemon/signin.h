// Sign-in and device registration: a browser sign-in turned into a working
// device identity. The cloud API registers this device under the sign-in's
// access token and issues an API key; the key goes into the credential
// store, the account and device ids into daemon.json, and the account to
// the crash-report client.
//
//   if (auto signed_in = cmd::RunPKCEAuth(cfg, cfg_path, service_name, store); !signed_in)
//     ... the sign-in gate counts the failure ...
//
// The sign-in settings (CLERK_FRONTEND_API, CLERK_OAUTH_CLIENT_ID and the
// headless switch) are read from the environment at every call. Log lines
// name a device by its log token ("hash=") or in full; the API key and the
// access token are never logged. Every text of the cloud API that reaches a
// log line or an error goes through base::CutForLog.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/platform/http_client.h"
#include "services/daemon/internal/config/config.h"
#include "services/daemon/internal/credstore/credstore.h"
#include "services/daemon/internal/pkce/pkce.h"

namespace qm::cmd {

// The platform word sent with every registration.
inline constexpr std::string_view kPlatform = "linux";
// One whole sign-in with its registrations.
inline constexpr base::Duration kSignInTimeout = std::chrono::minutes(10);
// Each registration, revocation or pairing request.
inline constexpr base::Duration kBFFRequestTimeout = std::chrono::seconds(30);
// Answers larger than this are refused unread.
inline constexpr size_t kMaxBFFAnswerBytes = 1u << 20;

// What the sign-in uses around it; each empty member is the product's own.
struct SignInDeps {
  // The browser sign-in (pkce::Run).
  std::function<base::Result<pkce::TokenResponse>(const base::Context&, const pkce::RunArgs&)>
      browser_sign_in{};
  // The browser sign-in's own options, when not the product's (a test's
  // browser and callback port).
  std::optional<pkce::RunOptions> browser_options{};
  // Registration and revocation (platform::NewHttpClient()).
  std::shared_ptr<platform::HttpClient> http{};
  // The crash-report user (sentryhook::SetUser: the account as its
  // anonymous id).
  std::function<void(const std::string& account_id)> set_user{};
  // The build's version text sent as daemon_ver.
  std::string version{};
  // The 10-minute limit and the 30 s requests (RealClock() when null).
  base::Clock* clock = nullptr;
  // Ends RunPKCEAuth's sign-in early (the process's stop).
  base::Context stop = base::Context::Background();
};

// The shell's sign-in: the browser sign-in, then the registration, then the
// key stored and the identity saved to cfg_path. A device the cloud API
// already knows keeps the stored key; when none is stored (not found, or
// empty) the stale device is revoked and registered anew. Failures:
//   "CLERK_FRONTEND_API and CLERK_OAUTH_CLIENT_ID must be set for PKCE auth"
//     (before any listener or request),
//   "pkce flow: ...", "BFF registration: ...",
//   "BFF registration: BFF returned an empty api_key" (nothing stored or saved),
//   "read credential store: ..." (a store that cannot be read: nothing revoked),
//   "store API key in credential store: ...", "write daemon.json: ...",
//   "re-register recovery: revoke stale device: ...",
//   "re-register recovery: re-registration failed: ...",
//   "re-register recovery: store new API key in credential store: ...",
//   "re-register recovery: write daemon.json: ...".
base::Result<void> RunPKCEAuth(config::Config& cfg, const std::string& cfg_path,
                               const std::string& service_name, credstore::Store& store,
                               const SignInDeps& deps = {});

// The re-authentication the running service asks for after the cloud API
// refused the key; ctx bounds it (with the 10-minute limit). A device still
// registered keeps its key and only refreshes account_id and daemon_id.
// Failures carry "in-process reauth: " before the texts above.
base::Result<void> RunInProcessReauth(const base::Context& ctx, config::Config& cfg,
                                      const std::string& cfg_path, const std::string& service_name,
                                      credstore::Store& store, const SignInDeps& deps = {});

struct Registration {
  std::string api_key;
  std::string account_id;
  std::string device_id;
  bool already_registered = false;  // 200 with an empty api_key
};

// POST <cloud_api_url>/daemon/register under the bearer token with
// {"daemon_ver","device_id","platform"} (30 s). The answer must fit
// daemon.json's limits (config::ValidateLimits, device_id as daemon_id), its
// api_key be visible ASCII and its ids printable text as sent (a lone
// surrogate escape is none), neither empty nor only blanks. Failures:
// "http: ...", "BFF returned <status>: <body>" (the body through
// base::CutForLog), "decode response: ..." (an id that is no text),
// "invalid answer: <why>" (for instance "invalid answer: daemon_id is 100000
// bytes long; at most 256 are allowed", "invalid answer: device_id is missing
// or empty", "invalid answer: device_id holds only blanks", "invalid answer:
// device_id \"acc\\xed\\xa0\\x80x\" is not printable text").
base::Result<Registration> RegisterWithBFF(
    const base::Context& ctx, const std::string& cloud_api_url, const std::string& bearer_token,
    const std::string& device_id, const std::string& platform, const std::string& daemon_version,
    platform::HttpClient& http, base::Clock& clock = base::RealClock());

// DELETE <cloud_api_url>/daemons/<device_id> under the bearer token (30 s);
// only 204 succeeds. The id is sent as one escaped path segment; "", "."
// and ".." are refused without a request ("invalid device id \"..\"").
// Failures: "http: ...", "BFF returned <status>: <body>" (cut).
base::Result<void> RevokeFromBFF(const base::Context& ctx, const std::string& cloud_api_url,
                                 const std::string& bearer_token, const std::string& device_id,
                                 platform::HttpClient& http,
                                 base::Clock& clock = base::RealClock());

// The first 8 hex digits of the SHA-256 of device_id ("" gives "e3b0c442").
std::string DeviceIDLogToken(std::string_view device_id);

// Sends one request of the sign-in or pairing under kBFFRequestTimeout,
// reading at most kMaxBFFAnswerBytes; the client's error as it is
// (platform::ErrBodyTooLarge for a longer answer).
base::Result<platform::HttpResponse> DoBFFRequest(const base::Context& ctx,
                                                  platform::HttpClient& http,
                                                  platform::HttpRequest req, base::Clock& clock);

// base with every trailing "/" removed.
std::string TrimTrailingSlashes(std::string_view base);

}  // namespace qm::cmd
