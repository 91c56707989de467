/*
 * Carries out one browser sign-in. Run draws the verifier and state, binds the loopback listeners,
 * and only then builds the sign-in address, since the redirect in it needs the port that was
 * actually bound. WaitForCode serves callbacks until a handler posts a code or an error to the
 * one-slot channels in the shared Callback, or the wait ends. ExchangeCode then sends the code
 * with the verifier, whose hash alone went out in the sign-in address, and ParseTokenResponse
 * turns the answer into tokens. Each stage must finish before the next one starts.
 */
#include "services/daemon/internal/pkce/pkce.h"

#include <sodium.h>

#include <atomic>
#include <cerrno>

#include "pkg/base/chan.h"
#include "pkg/base/crypto.h"
#include "pkg/base/log.h"
#include "pkg/base/os_error.h"
#include "pkg/base/select.h"
#include "pkg/base/task.h"
#include "pkg/base/text.h"
#include "pkg/platform/form.h"
#include "pkg/platform/http_server.h"

namespace qm::pkce {

const base::Error ErrTokenExchangeFailed("pkce: token exchange failed");

// QM_WEB_APP_URL must come without a trailing slash, since the path is appended to it as it
// stands.
std::string RunOptions::DefaultSuccessURL() {
  return std::string(QM_WEB_APP_URL) + "/auth/success";
}

namespace {

using namespace std::chrono_literals;

// Used both to build the redirect address and to check the path in Handle, so the two cannot drift
// apart.
constexpr std::string_view kCallbackPath = "/oauth/callback";
// The timeout messages in WaitForCode spell out "5 min" by hand, so change them together with this
// value.
constexpr base::Duration kCallbackWait = 5min;
constexpr base::Duration kShutdownLimit = 5s;
// Starts to run when the exchange starts, so a code that arrives late in the five minutes still
// gets the full 30 s.
constexpr base::Duration kTokenRequestLimit = 30s;
// Refused callbacks logged one by one; the rest are counted at the end of the
// wait, so one page hammering the port cannot flood the log.
constexpr int kLoggedRefusals = 5;
// Token answers are a few kilobytes; more is not a token answer.
constexpr size_t kMaxTokenAnswerBytes = 1 << 20;

// The encoded length from libsodium includes a terminating NUL: 32 bytes need 43 characters and so
// a buffer of 44. A buffer that is too small makes sodium_bin2base64 abort the process.
std::string Base64URL(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Drops the terminating NUL, which would otherwise travel inside the verifier, challenge or
  // state: 44 becomes 43 for 32 bytes and 23 becomes 22 for 16.
  out.resize(out.find('\0'));
  return out;
}

// sodium_memcmp takes the same time wherever the first difference lies, so answers do not tell a
// caller how much of the state was guessed. The early return gives away no more than the length,
// which is the same for every state.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Whether a failed bind means this machine has no such address family (so
// no other program can be listening there either).
bool FamilyUnavailable(const base::Error& err) {
  const base::Errno* e = err.As<base::Errno>();
  // Any other cause, such as EADDRINUSE, or an error that carries no errno counts as the port
  // being taken.
  return e && (e->value == EADDRNOTAVAIL || e->value == EAFNOSUPPORT);
}

// Holds one listener when the machine lacks an address family and two otherwise, all of them on
// port.
struct Bound {
  std::vector<platform::TcpListener> listeners;
  int port = 0;
};

// Both families on one port, or the next port: a redirect to
// "localhost:<port>" must never reach another program that holds one family.
base::Result<Bound> BindCallbackPort(const std::vector<int>& ports) {
  for (int port : ports) {
    Bound bound;
    auto v4 = platform::TcpListener::Listen("127.0.0.1", port);
    // IPv6 asks for the port IPv4 really got. With port 0, IPv4 may get 40123, and IPv6 must then
    // bind 40123 too, not a free port of its own.
    auto v6 = platform::TcpListener::Listen("::1", v4 ? v4->Port() : port);
    const bool v4_ok = v4 || FamilyUnavailable(v4.error());
    const bool v6_ok = v6 || FamilyUnavailable(v6.error());
    // A missing family is acceptable, a taken one is not. IPv4 bound and IPv6 in use gives the
    // port up; IPv4 bound and IPv6 unsupported keeps it; both unsupported leaves nothing to listen
    // on and moves on.
    if (!v4_ok || !v6_ok || (!v4 && !v6)) {
      // Warns only when exactly one family was bound, so the family named is the one that failed.
      // When both fail, the port is named in the final error instead.
      if (v4.has_value() != v6.has_value()) {
        base::Logf("[pkce] warn: port {} is taken for {} by another program; trying the next port",
                   v4 ? v4->Port() : port, v4 ? "IPv6" : "IPv4");
      }
      continue;
    }
    bound.port = v4 ? v4->Port() : v6->Port();
    if (v4) bound.listeners.push_back(std::move(*v4));
    if (v6) bound.listeners.push_back(std::move(*v6));
    return bound;
  }
  // Reached when each port was given up, and also at once when ports is empty.
  std::vector<std::string> names;
  for (int p : ports) names.push_back(std::to_string(p));
  return base::Fail(
      base::Errorf("could not bind on ports {} (tried tcp4+tcp6)", fmt::join(names, " or ")));
}

// Puts the paragraphs into the page as they are, so a caller must pass text from outside through
// EscapeHTML first.
std::string FailurePage(const std::vector<std::string>& paragraphs) {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Authentication "
      "failed</title></head>\n<body><h2>Authentication failed</h2>\n";
  for (const auto& p : paragraphs) page += "<p>" + p + "</p>\n";
  return page + "</body></html>\n";
}

void AnswerFailure(platform::ResponseWriter& w, const std::vector<std::string>& paragraphs) {
  w.SetStatus(400);
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(FailurePage(paragraphs));
}

// The callback listener's state, shared by its request handlers and the
// waiting task.
struct Callback {
  // state and success_url are set before the server starts and not written afterwards, which is
  // why handlers read them without a lock.
  std::string state;
  std::string success_url;
  // One slot is enough in each channel, because the first result of either kind ends the wait.
  base::Chan<std::string> codes{1};
  base::Chan<base::Error> errors{1};
  // Atomic because up to max_handlers requests may be refused at the same time.
  std::atomic<int> wrong_state{0};

  // Checks path, state, error and code in that order. A request that fails on path or state
  // touches neither channel, so the wait goes on; one that passes both offers a single result, an
  // error or a code, and thereby ends the sign-in.
  void Handle(const platform::ServerRequest& req, platform::ResponseWriter& w) {
    if (req.path != kCallbackPath) {
      w.SetStatus(404);
      w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
      w.Write("404 page not found\n");
      return;
    }
    // A missing parameter becomes an empty string and is treated like an empty one. A missing
    // state therefore fails the comparison below on its length.
    const auto query = platform::ParseForm(req.query);
    const std::string code = platform::FirstFormValue(query, "code").value_or("");
    const std::string error = platform::FirstFormValue(query, "error").value_or("");
    const std::string got_state = platform::FirstFormValue(query, "state").value_or("");
    // Any page the user has open can send a request here: only a callback
    // that carries our state may end the sign-in, an error one included.
    if (!ConstantTimeEqual(got_state, state)) {
      // The increment gives each refusal its own number, so handlers running side by side still
      // log 1 to 5 once each.
      if (const int n = ++wrong_state; n <= kLoggedRefusals) {
        base::Logf(
            "[pkce] warn: refused a callback with a mismatched state (possible CSRF; {} so far)",
            n);
      }
      AnswerFailure(w, {"Invalid state parameter.", "You may close this tab."});
      return;
    }
    if (!error.empty()) {
      const std::string description =
          platform::FirstFormValue(query, "error_description").value_or("");
      // The same outside text is treated in two ways: escaped for the browser's page here, cut for
      // the log in the error below. The page is written before the error is posted, because
      // posting lets the waiter begin shutting the server down.
      AnswerFailure(w, {detail::EscapeHTML(error + ": " + description), "You may close this tab."});
      errors.TrySend(
          base::Errorf("oauth error {}: {}", base::CutForLog(error), base::CutForLog(description)));
      return;
    }
    if (code.empty()) {
      AnswerFailure(w, {"No code received."});
      errors.TrySend(base::Error("oauth callback: missing code parameter"));
      return;
    }
    // The redirect is sent before the code has been exchanged, so the browser reaches success_url
    // even if the token request fails later.
    w.SetStatus(302);
    w.Headers().Set("Location", success_url);
    // The browser has its redirect before the listener can shut down.
    static_cast<void>(w.Flush());
    codes.TrySend(code);
  }
};

// Serves on the bound listeners until the first code, error or end of the wait, then stops the
// server and joins its task before returning, so the port is not served beyond this call.
base::Result<std::string> WaitForCode(const base::Context& ctx, Bound bound,
                                      const std::string& state, const RunOptions& options,
                                      base::Clock& clock) {
  // Shared ownership keeps the state alive for as long as the server's handler and error hook hold
  // their copies of the pointer.
  auto callback = std::make_shared<Callback>();
  callback->state = state;
  callback->success_url = options.success_url;
  platform::HttpServerOptions server_options;
  server_options.name = "pkce-callback";
  // Callback parameters are read from the query, so a body has no use here and is held to 65536
  // bytes.
  server_options.max_body_bytes = 64 << 10;
  server_options.max_handlers = 4;
  server_options.clock = &clock;
  server_options.stop_timeout = kShutdownLimit;
  // Another user's program could otherwise hold the listener's slots for the
  // whole wait, or race the browser to it.
  server_options.same_user_only = true;
  server_options.peer_owner = options.peer_owner;
  // Without this hook a listener that breaks would leave the caller waiting out the whole five
  // minutes.
  server_options.on_serve_error = [callback](const base::Error& e) {
    callback->errors.TrySend(base::Wrap(e, "callback server"));
  };
  platform::HttpServer server([callback](const platform::ServerRequest& req,
                                         platform::ResponseWriter& w) { callback->Handle(req, w); },
                              server_options);
  for (auto& l : bound.listeners) server.Serve(std::move(l));
  // Not derived from ctx: a caller's cancellation ends the Select below first, and the server is
  // then stopped in the one place that serves all outcomes.
  auto [serve_ctx, stop_serving] = base::WithCancel(base::Context::Background());
  // The task uses server by reference, so it must be joined before server goes out of scope.
  std::jthread serving = base::StartTask(
      "pkce-callback", {},
      [&server, serve_ctx](std::stop_token) { static_cast<void>(server.Run(serve_ctx)); });

  // wait_ctx ends at the time limit or with ctx, whichever comes first, and Done below has to tell
  // the two apart.
  auto [wait_ctx, cancel] = base::WithTimeout(ctx, kCallbackWait, clock);
  std::optional<std::string> code;
  std::optional<base::Error> failure;
  base::Select()
      .Recv(callback->codes, [&](std::optional<std::string> c) { code = std::move(c); })
      .Recv(callback->errors, [&](std::optional<base::Error> e) { failure = std::move(e); })
      .Done(wait_ctx,
            [&] {
              // ctx is asked first: if it has ended, its own error is passed on unchanged so that
              // base::Is still recognises a cancellation. Otherwise the five minutes ran out.
              if (auto err = ctx.Err()) {
                failure = *err;
              } else if (int n = callback->wrong_state.load(); n > 0) {
                failure = base::Errorf(
                    "pkce: timed out waiting for OAuth callback (5 min); refused {} callback(s) "
                    "with a "
                    "mismatched state",
                    n);
              } else {
                failure = base::Error("pkce: timed out waiting for OAuth callback (5 min)");
              }
            })
      .Wait();
  stop_serving();
  serving.join();  // within kShutdownLimit
  // After the server stopped, so no handler still counts.
  if (const int n = callback->wrong_state.load(); n > kLoggedRefusals) {
    base::Logf(
        "[pkce] warn: refused {} callbacks with a mismatched state (possible CSRF; only the "
        "first {} were logged)",
        n, kLoggedRefusals);
  }
  if (failure) return base::Fail(*failure);
  // Both are unset only when a channel delivered an empty optional instead of a value.
  if (!code) return base::Fail(base::Error("pkce: callback queue closed"));
  return *code;
}

// The answer as it comes over the wire. It has the error members that the public TokenResponse
// leaves out, since the endpoint may report a failure in the same kind of body.
struct TokenResponseJSON {
  std::string access_token;
  std::string refresh_token;
  std::string id_token;
  std::string error;
  std::string error_description;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("access_token", &TokenResponseJSON::access_token),
                      Field("refresh_token", &TokenResponseJSON::refresh_token),
                      Field("id_token", &TokenResponseJSON::id_token),
                      Field("error", &TokenResponseJSON::error),
                      Field("error_description", &TokenResponseJSON::error_description)};
  }
};

// An error member makes the answer a failure whatever tokens stand beside it, and even under a 2xx
// status.
base::Result<TokenResponse> ParseTokenResponse(std::string_view body) {
  auto decoded = base::json::DecodeWhole<TokenResponseJSON>(body);
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "unmarshal"));
  if (!decoded->error.empty()) {
    return base::Fail(base::Errorf("token error {}: {}", base::CutForLog(decoded->error),
                                   base::CutForLog(decoded->error_description)));
  }
  TokenResponse out;
  // An id token stands in for a missing access token: {"id_token":"it"} yields "it" in both
  // fields. Only an answer without either one fails below.
  out.access_token = decoded->access_token.empty() ? decoded->id_token : decoded->access_token;
  if (out.access_token.empty()) return base::Fail(base::Error("no access_token in token response"));
  out.id_token = decoded->id_token;
  out.refresh_token = decoded->refresh_token;
  return out;
}

// Sends one POST and does not retry. No client secret is sent; the verifier is what proves that
// this process began the sign-in. redirect_uri must be the very string used in the sign-in
// address, because OAuth has the endpoint compare them.
base::Result<TokenResponse> ExchangeCode(const base::Context& parent, platform::HttpClient& client,
                                         base::Clock& clock, const std::string& token_endpoint,
                                         const std::string& client_id, const std::string& code,
                                         const std::string& verifier,
                                         const std::string& redirect_uri) {
  if (token_endpoint.empty()) return base::Fail(base::Error("tokenEndpoint is required"));
  platform::HttpRequest req;
  req.method = "POST";
  req.url = token_endpoint;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = platform::EncodeForm({{"client_id", client_id},
                                   {"code", code},
                                   {"code_verifier", verifier},
                                   {"grant_type", "authorization_code"},
                                   {"redirect_uri", redirect_uri}});
  req.max_body_bytes = kMaxTokenAnswerBytes;
  auto [ctx, cancel] = base::WithTimeout(parent, kTokenRequestLimit, clock);
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "http"));
  // Any 2xx status goes on to parsing, 201 as well as 200. Other bodies are quoted in the error,
  // cut, and not parsed.
  if (resp->status < 200 || resp->status > 299) {
    return base::Fail(
        base::Errorf("token endpoint returned {}: {}", resp->status, base::CutForLog(resp->body)));
  }
  auto tokens = ParseTokenResponse(resp->body);
  if (!tokens) return base::Fail(base::Wrap(tokens.error(), "parse token response"));
  return tokens;
}

}  // namespace

namespace detail {

// Hashes the verifier's text, not the 32 random bytes it encodes, because the endpoint sees only
// the text and must reach the same digest. The 32-byte digest gives 43 characters.
std::string Challenge(const std::string& verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  return Base64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Checks its two required inputs before building anything, so a missing setting fails before a
// browser is opened.
base::Result<std::string> BuildAuthURL(const std::string& clerk_frontend_api,
                                       const std::string& client_id,
                                       const std::vector<std::string>& scopes,
                                       const std::string& challenge, const std::string& state,
                                       const std::string& redirect_uri) {
  if (clerk_frontend_api.empty()) return base::Fail(base::Error("ClerkFrontendAPI is required"));
  if (client_id.empty()) return base::Fail(base::Error("ClientID is required"));
  std::string base = clerk_frontend_api;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::vector<std::string> used =
      scopes.empty() ? std::vector<std::string>{"profile", "email"} : scopes;
  return base + "/oauth/authorize?" +
         platform::EncodeForm({{"client_id", client_id},
                               {"code_challenge", challenge},
                               {"code_challenge_method", "S256"},
                               {"redirect_uri", redirect_uri},
                               {"response_type", "code"},
                               {"scope", fmt::format("{}", fmt::join(used, " "))},
                               {"state", state}});
}

// Works in one pass over the input, so the "&" of an entity just written is not escaped again.
// Bytes of multi-byte UTF-8 characters go through unchanged.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace detail

base::Result<TokenResponse> Run(const base::Context& ctx, const RunArgs& args,
                                const RunOptions& options) {
  base::Clock& clock = options.clock ? *options.clock : base::RealClock();
  // libsodium's random source does not fail (see base/crypto.h).
  const std::string verifier = Base64URL(base::RandomBytes(32));
  const std::string challenge = detail::Challenge(verifier);
  // 16 random bytes give 22 characters. The verifier's 32 bytes give 43, the shortest length PKCE
  // allows.
  const std::string state = Base64URL(base::RandomBytes(16));

  // Bound before the browser opens, so a fast callback finds the port held and a busy port fails
  // without showing the user a page.
  auto bound = BindCallbackPort(options.ports);
  if (!bound) return base::Fail(base::Wrap(bound.error(), "pkce: bind callback port"));
  const std::string redirect_uri = fmt::format("http://localhost:{}{}", bound->port, kCallbackPath);

  auto auth_url = detail::BuildAuthURL(args.clerk_frontend_api, args.client_id, args.scopes,
                                       challenge, state, redirect_uri);
  if (!auth_url) return base::Fail(base::Wrap(auth_url.error(), "pkce: build auth URL"));

  const std::string print_line = "[tarnwick-daemon] Open this URL to authenticate: " + *auth_url;
  if (args.headless) {
    base::PrintStdout(print_line);
  } else {
    // A browser that cannot be opened does not end the sign-in: the address is printed and the
    // wait begins all the same, since the user can open it by hand.
    auto opened = options.open_browser ? options.open_browser(*auth_url) : OpenBrowser(*auth_url);
    if (!opened) {
      base::Logf("[pkce] warn: could not open browser ({}); open this URL manually: {}",
                 opened.error().message(), *auth_url);
      base::PrintStdout(print_line);
    }
  }

  auto code = WaitForCode(ctx, std::move(*bound), state, options, clock);
  if (!code) return base::Fail(base::Wrap(code.error(), "pkce: wait for callback"));

  std::shared_ptr<platform::HttpClient> client =
      options.http_client ? options.http_client : platform::NewHttpClient();
  // Takes ctx and not the context of the wait, so the caller can still cancel while the exchange
  // has its own time limit.
  auto tokens = ExchangeCode(ctx, *client, clock, args.token_endpoint, args.client_id, *code,
                             verifier, redirect_uri);
  if (!tokens) {
    // Both the sentinel and the cause stay recognisable.
    return base::Fail(
        base::WrapMessage(fmt::format("pkce: token exchange: {}: {}",
                                      ErrTokenExchangeFailed.message(), tokens.error().message()),
                          base::Join({ErrTokenExchangeFailed, tokens.error()})));
  }
  return tokens;
}

}  // namespace qm::pkce
