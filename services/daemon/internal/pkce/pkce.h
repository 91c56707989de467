// Browser sign-in: the OAuth 2.0 authorization-code flow with PKCE (S256)
// against the sign-in service, with a loopback callback listener.
//
//   auto tokens = pkce::Run(ctx, {.headless = false,
//                                 .clerk_frontend_api = frontend,
//                                 .client_id = client_id,
//                                 .scopes = {},
//                                 .token_endpoint = frontend + "/oauth/token"});
//
// Run binds the callback listeners on 127.0.0.1 and [::1] on one port (51423,
// else 51424), opens the sign-in page in the browser (or prints its address),
// waits up to 5 minutes for the browser to come back with a code whose state
// matches, and exchanges the code for tokens. A callback with a wrong state
// (any web page can send one to a loopback port) is refused with a failure
// page and does not end the wait; the first 5 refusals are logged one by
// one, and at the end of the wait one line gives the count of them all. A
// connection from another local user is closed unanswered. Texts of the
// sign-in service and of a callback reach errors only through
// base::CutForLog. Nothing is stored; the verifier, state and code live only
// in memory during the call.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/platform/http_client.h"

namespace qm::pkce {

struct TokenResponse {
  std::string access_token;
  std::string id_token;
  std::string refresh_token;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("access_token", &TokenResponse::access_token),
                      Field("id_token", &TokenResponse::id_token),
                      Field("refresh_token", &TokenResponse::refresh_token)};
  }
};

// "pkce: token exchange failed": every failure of the code-for-token exchange
// that Run returns wraps it, and only those.
extern const base::Error ErrTokenExchangeFailed;

struct RunArgs {
  bool headless = false;            // print the sign-in address instead of opening it
  std::string clerk_frontend_api;   // the sign-in service's frontend base address
  std::string client_id;            // the OAuth client id
  std::vector<std::string> scopes;  // empty: "profile" and "email"
  std::string token_endpoint;       // the token endpoint's full address
};

// What Run uses around it; the defaults are the product's.
struct RunOptions {
  // Callback ports tried in order. 0 picks a free IPv4 port and binds IPv6 on
  // the same one.
  std::vector<int> ports = {51423, 51424};
  // Opens the sign-in page; empty: OpenBrowser.
  std::function<base::Result<void>(const std::string& url)> open_browser;
  // The token exchange's client; null: platform::NewHttpClient().
  std::shared_ptr<platform::HttpClient> http_client;
  // The 5-minute wait, the 30 s exchange and the 5 s shutdown run on it
  // (RealClock() when null).
  base::Clock* clock = nullptr;
  // Where the browser goes after a good callback.
  std::string success_url = DefaultSuccessURL();
  // The owner of a callback connection's client socket; null:
  // platform::TcpPeerOwner. Connections of another user, or of no user that
  // can be found, are closed unanswered, as the local API does. Tests
  // replace it.
  std::function<base::Result<uid_t>(int fd)> peer_owner;

  static std::string DefaultSuccessURL();
};

// Signs in; blocks until the tokens arrive or the flow fails. ctx bounds the
// whole flow. Failures, each wrapping its cause:
//   "pkce: bind callback port: could not bind on ports 51423 or 51424 (tried tcp4+tcp6)",
//   "pkce: build auth URL: ClerkFrontendAPI is required" (or "ClientID is required"),
//   "pkce: wait for callback: <why>": "oauth error <error>: <description>",
//     "oauth callback: missing code parameter", "callback server: <reason>",
//     the bare cancellation error of ctx, or "pkce: timed out waiting for OAuth
//     callback (5 min)" (with the number of refused wrong-state callbacks
//     when there were any),
//   "pkce: token exchange: pkce: token exchange failed: <why>" (ErrTokenExchangeFailed).
base::Result<TokenResponse> Run(const base::Context& ctx, const RunArgs& args,
                                const RunOptions& options = {});

// Asks the desktop to open url (http or https only) in the user's browser
// with xdg-open, started directly with an argument vector (no shell), and
// returns once it has started; the process is reaped in the background.
// Fails with "open browser: ..." when there is no display (neither DISPLAY
// nor WAYLAND_DISPLAY is set), the URL is not http(s), or xdg-open cannot be
// started (it is missing).
base::Result<void> OpenBrowser(const std::string& url);

namespace detail {

// base64url without padding of the SHA-256 of verifier.
std::string Challenge(const std::string& verifier);
// The authorize address with its form-encoded query in ascending key order.
base::Result<std::string> BuildAuthURL(const std::string& clerk_frontend_api,
                                       const std::string& client_id,
                                       const std::vector<std::string>& scopes,
                                       const std::string& challenge, const std::string& state,
                                       const std::string& redirect_uri);
// HTML-escapes & < > " '.
std::string EscapeHTML(std::string_view s);

}  // namespace detail

}  // namespace qm::pkce
