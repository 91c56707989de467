/*
 * Turns a browser sign-in into a stored API key and a saved device identity. RunPKCEAuth and
 * RunInProcessReauth open alike: settings from the environment, a context with a time limit, an
 * access token from the browser, then a registration request whose answer is checked before either
 * of them sees it. A new key goes through KeepNewKey, which writes the credential store first,
 * daemon.json second and the crash-report user last. For a device the server already knows,
 * RunPKCEAuth looks at the stored key and may go on to Recover, while the re-authentication only
 * refreshes the ids.
 */
#include "services/daemon/cmd/daemon/signin.h"

#include <cstdlib>
#include <tuple>

#include "pkg/base/crypto.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/text.h"
#include "pkg/platform/url.h"
#include "services/daemon/cmd/daemon/build_info.h"
#include "services/daemon/internal/sentryhook/sentryhook.h"

namespace qm::cmd {

namespace {

struct RegisterBody {
  std::string daemon_ver;
  // Empty on a first run and in recovery; it is then still sent, as "", rather than left out.
  std::string device_id;
  std::string platform;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("daemon_ver", &RegisterBody::daemon_ver),
                      Field("device_id", &RegisterBody::device_id),
                      Field("platform", &RegisterBody::platform)};
  }
};

// Fields not named here are skipped by the decoding, while a value of another JSON type, such as 7
// for api_key, fails it.
struct RegisterAnswer {
  std::string api_key;
  std::string account_id;
  std::string device_id;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("api_key", &RegisterAnswer::api_key),
                      Field("account_id", &RegisterAnswer::account_id),
                      Field("device_id", &RegisterAnswer::device_id)};
  }
};

// One shared object, so that Recover can recognise it with base::Is. Its text already holds "BFF
// registration: ", which is why callers return it without adding that prefix again.
const base::Error kEmptyAPIKey("BFF registration: BFF returned an empty api_key");

// An answer is checked before anything of it is stored or saved: values
// daemon.json could not hold would make every later start refuse the file,
// a key outside visible ASCII cannot go into a request's Authorization
// header, so every request would fail, and without both ids the events
// name no account and the next sign-in no device. An id of blanks names
// none either, and one that is no valid text as sent (a lone surrogate
// escape, which decoding would turn into U+FFFD) is not the id the server
// holds.
base::Result<void> CheckAnswer(const RegisterAnswer& answer) {
  // A null or missing id decodes as "", like an empty one.
  for (const auto& [name, id] :
       {std::pair{"account_id", &answer.account_id}, std::pair{"device_id", &answer.device_id}}) {
    // Tested before the blanks, because find_first_not_of gives npos for "" too and an empty id
    // would be reported as holding only blanks.
    if (id->empty()) return base::Fail(base::Errorf("{} is missing or empty", name));
    if (id->find_first_not_of(' ') == std::string::npos) {
      return base::Fail(base::Errorf("{} holds only blanks", name));
    }
  }
  // A scratch Settings with just the answer's three values lets the configuration's own limits
  // judge them, so a device_id that is too long is reported as daemon_id. This runs before the ids
  // are quoted below, so a huge id is refused by its length.
  config::Settings fields;
  fields.api_key = answer.api_key;
  fields.account_id = answer.account_id;
  fields.daemon_id = answer.device_id;
  if (auto fits = config::ValidateLimits(fields); !fits) return fits;
  // An empty key passes, as an already registered device gets none. Bytes from 0x80 up are refused
  // whether char is signed (negative, so below 0x21) or unsigned (above 0x7E); a carriage return,
  // 0x0D, fails the lower bound.
  for (const char c : answer.api_key) {
    if (c < 0x21 || c > 0x7E) {
      return base::Fail(base::Error("api_key holds characters outside visible ASCII"));
    }
  }
  for (const auto& [name, id] :
       {std::pair{"account_id", &answer.account_id}, std::pair{"device_id", &answer.device_id}}) {
    if (!base::IsPrintableText(*id)) {
      return base::Fail(base::Errorf("{} {} is not printable text", name, base::QuoteForLog(*id)));
    }
  }
  return {};
}

// Releases a context's timer when the sign-in returns.
struct CancelOnExit {
  // A reference to the caller's function, so the guard has to be declared after it: destruction in
  // reverse order then runs cancel while it still exists.
  base::CancelFunc& cancel;
  ~CancelOnExit() { cancel(); }
};

// The sign-in settings as the environment has them now.
struct SignInSettings {
  std::string frontend;
  std::string client_id;
  bool headless = false;
};

SignInSettings ReadSignInSettings() {
  // An unset variable and an empty one both give "", so callers need only test for empty. The null
  // check is needed because a std::string cannot be built from a null pointer.
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  // Only the exact text "1" turns headless on; "true" or "yes" leaves it off.
  return {env("CLERK_FRONTEND_API"), env("CLERK_OAUTH_CLIENT_ID"),
          config::EnvWithFallback("BRACKFEN_DAEMON_HEADLESS", "TARNWICK_DAEMON_HEADLESS") == "1"};
}

// The pointer in deps is borrowed, so a clock passed there must outlive the sign-in.
base::Clock& ClockOf(const SignInDeps& deps) {
  return deps.clock ? *deps.clock : base::RealClock();
}

base::Result<pkce::TokenResponse> BrowserSignIn(const base::Context& ctx, const SignInSettings& s,
                                                const SignInDeps& deps) {
  pkce::RunArgs args{.headless = s.headless,
                     .clerk_frontend_api = s.frontend,
                     .client_id = s.client_id,
                     .scopes = {},
                     .token_endpoint = TrimTrailingSlashes(s.frontend) + "/oauth/token"};
  // The order decides which member wins: with browser_sign_in set, browser_options is ignored.
  // Given options are used as they stand, so they have to bring their own success_url.
  if (deps.browser_sign_in) return deps.browser_sign_in(ctx, args);
  if (deps.browser_options) return pkce::Run(ctx, args, *deps.browser_options);
  pkce::RunOptions options;
  options.success_url = std::string(kSignInSuccessURL);
  return pkce::Run(ctx, args, options);
}

// Without a client in deps each call makes a new one. The caller must hold the returned pointer
// for as long as it passes the client on by reference.
std::shared_ptr<platform::HttpClient> HttpOf(const SignInDeps& deps) {
  return deps.http ? deps.http : platform::NewHttpClient();
}

// Crash reports carry the account only as its anonymous id.
void SetCrashUser(const SignInDeps& deps, const std::string& account_id) {
  // An injected set_user gets the plain account id; the anonymous id is made on the sentryhook
  // side.
  if (deps.set_user) return deps.set_user(account_id);
  sentryhook::SetUser(account_id);
}

// The identity of a registration answer, in memory then in the file.
base::Result<void> SaveIdentity(config::Config& cfg, const std::string& cfg_path,
                                const Registration& reg, bool key_in_store) {
  cfg.Update([&](config::Settings& s) {
    // With the key in the credential store, the plain copy is dropped so that it does not reach
    // daemon.json. Otherwise both fields stay untouched, because a configuration that keeps its
    // key in api_key would lose it here.
    if (key_in_store) {
      s.keychain = true;
      s.api_key.clear();
    }
    s.account_id = reg.account_id;
    s.daemon_id = reg.device_id;
  });
  // Memory is updated first, so an error from here comes back with the new ids already in cfg.
  return cfg.SaveTo(cfg_path);
}

// A new key: stored, the identity saved, the crash-report user set. The
// failures are "<prefix><store_step>: ..." and "<prefix>write daemon.json: ...".
base::Result<void> KeepNewKey(const base::Context& ctx, config::Config& cfg,
                              const std::string& cfg_path, credstore::Store& store,
                              const Registration& reg, const SignInDeps& deps,
                              std::string_view prefix, std::string_view store_step) {
  // The store comes first: if it refuses the key, daemon.json is not rewritten to say that the key
  // is in the keychain.
  if (auto set = store.Set(ctx, reg.api_key); !set) {
    return base::Fail(base::Wrapf(set.error(), "{}{}", prefix, store_step));
  }
  if (auto saved = SaveIdentity(cfg, cfg_path, reg, true); !saved) {
    return base::Fail(base::Wrapf(saved.error(), "{}write daemon.json", prefix));
  }
  // Reached only when both writes succeeded, so reports are not tied to an account whose sign-in
  // failed.
  SetCrashUser(deps, reg.account_id);
  return {};
}

// The registration of this device under the sign-in's access token.
base::Result<Registration> RegisterDevice(const base::Context& ctx, const config::Config& cfg,
                                          const std::string& token, const SignInDeps& deps,
                                          platform::HttpClient& http) {
  // One copy supplies both the address and the device id, so the two belong to the same state of
  // the configuration.
  const config::Settings settings = cfg.Get();
  return RegisterWithBFF(ctx, settings.cloud_api_url, token, settings.daemon_id,
                         std::string(kPlatform), deps.version, http, ClockOf(deps));
}

// The HTTP client's failure as the registration and revocation word it.
base::Error RequestError(const base::Error& err) {
  // An answer over the size limit did arrive, so it is worded as a failure to read the body; other
  // client errors become "http: ...".
  if (base::Is(err, platform::ErrBodyTooLarge)) return base::Wrap(err, "read body");
  return base::Wrap(err, "http");
}

// The shell's recovery for a registered device whose key is gone: revoke
// it, register anew with no device id, store the new key.
base::Result<void> Recover(const base::Context& ctx, config::Config& cfg,
                           const std::string& cfg_path, credstore::Store& store,
                           const std::string& token, const Registration& stale,
                           const SignInDeps& deps, platform::HttpClient& http) {
  base::Clock& clock = ClockOf(deps);
  base::Logf("[tarnwick-daemon] credential missing for registered device {}; attempting recovery",
             base::CutForLog(stale.device_id));
  const std::string url = cfg.Get().cloud_api_url;
  // The revocation comes before any local change. If it fails, the settings, the store and
  // daemon.json are still as they were, and the next sign-in sends the same device id again.
  if (auto revoked = RevokeFromBFF(ctx, url, token, stale.device_id, http, clock); !revoked) {
    base::Logf(
        "[tarnwick-daemon] recovery: DELETE /api/v1/daemons/{} failed: {}; entering "
        "setup-required state",
        base::CutForLog(stale.device_id), revoked.error().message());
    return base::Fail(base::Wrap(revoked.error(), "re-register recovery: revoke stale device"));
  }
  base::Logf(
      "[tarnwick-daemon] recovery: stale device hash={} revoked; re-registering with empty "
      "device_id",
      DeviceIDLogToken(stale.device_id));
  // Clears the id in memory only; daemon.json keeps the old one until KeepNewKey saves the new
  // identity.
  cfg.Update([](config::Settings& s) { s.daemon_id.clear(); });
  auto fresh =
      RegisterWithBFF(ctx, url, token, "", std::string(kPlatform), deps.version, http, clock);
  // Folds an answer without a key into the failure path below. That covers a server that once more
  // answers 200 as already registered, so recovery is tried once and does not loop.
  if (fresh && fresh->api_key.empty()) fresh = base::Fail(kEmptyAPIKey);
  if (!fresh) {
    base::Logf(
        "[tarnwick-daemon] recovery: re-registration failed: {}; entering setup-required "
        "state",
        fresh.error().message());
    // This error names its own step, so it goes back without the recovery prefix.
    if (base::Is(fresh.error(), kEmptyAPIKey)) return base::Fail(fresh.error());
    return base::Fail(base::Wrap(fresh.error(), "re-register recovery: re-registration failed"));
  }
  base::Logf("[tarnwick-daemon] recovery: re-registered as device {} (account {})",
             base::CutForLog(fresh->device_id), base::CutForLog(fresh->account_id));
  if (auto kept = KeepNewKey(ctx, cfg, cfg_path, store, *fresh, deps,
                             "re-register recovery: ", "store new API key in credential store");
      !kept) {
    return kept;
  }
  base::Logf("[tarnwick-daemon] recovery complete — new device_id hash={} written to daemon.json",
             DeviceIDLogToken(fresh->device_id));
  return {};
}

}  // namespace

// The 30 seconds are set twice: on the request for the client, and on a context whose timer runs
// on the given clock, which lets a fake clock end the request. As rctx derives from ctx, the
// caller's cancel or earlier deadline ends it too.
base::Result<platform::HttpResponse> DoBFFRequest(const base::Context& ctx,
                                                  platform::HttpClient& http,
                                                  platform::HttpRequest req, base::Clock& clock) {
  req.timeout = kBFFRequestTimeout;
  req.max_body_bytes = kMaxBFFAnswerBytes;
  auto [rctx, cancel] = base::WithTimeout(ctx, kBFFRequestTimeout, clock);
  auto resp = http.Do(rctx, req);
  // Called on success and failure alike, so the timer does not outlive the request.
  cancel();
  return resp;
}

std::string TrimTrailingSlashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::string DeviceIDLogToken(std::string_view device_id) {
  return base::Sha256Hex(device_id).substr(0, 8);
}

base::Result<Registration> RegisterWithBFF(
    const base::Context& ctx, const std::string& cloud_api_url, const std::string& bearer_token,
    const std::string& device_id, const std::string& platform, const std::string& daemon_version,
    platform::HttpClient& http, base::Clock& clock) {
  platform::HttpRequest req{.method = "POST",
                            .url = TrimTrailingSlashes(cloud_api_url) + "/daemon/register"};
  req.bearer_token = bearer_token;
  req.headers.Set("Content-Type", "application/json");
  req.body = base::json::Encode(RegisterBody{daemon_version, device_id, platform});
  auto resp = DoBFFRequest(ctx, http, std::move(req), clock);
  if (!resp) return base::Fail(RequestError(resp.error()));
  // Both statuses go on to the decoding, since 200 can carry a new key as well as none; the
  // difference is settled at the end.
  if (resp->status != 200 && resp->status != 201) {
    return base::Fail(
        base::Errorf("BFF returned {}: {}", resp->status, base::CutForLog(resp->body)));
  }
  // Decoding as sent keeps the bytes of a lone surrogate escape, so CheckAnswer can still see and
  // refuse it.
  auto answer = base::json::DecodeAsSent<RegisterAnswer>(resp->body);
  if (!answer) return base::Fail(base::Wrap(answer.error(), "decode response"));
  if (auto checked = CheckAnswer(*answer); !checked) {
    return base::Fail(base::Wrap(checked.error(), "invalid answer"));
  }
  // Both conditions are needed: 201 with no key leaves the flag false, so callers refuse it as an
  // empty api_key, and 200 with a key counts as a new registration.
  return Registration{.api_key = answer->api_key,
                      .account_id = answer->account_id,
                      .device_id = answer->device_id,
                      .already_registered = resp->status == 200 && answer->api_key.empty()};
}

base::Result<void> RevokeFromBFF(const base::Context& ctx, const std::string& cloud_api_url,
                                 const std::string& bearer_token, const std::string& device_id,
                                 platform::HttpClient& http, base::Clock& clock) {
  // Escaping does not change dots, so "." and ".." would still act as path steps, and "" would
  // address the collection instead of one device.
  if (platform::IsUnsafePathSegment(device_id)) {
    return base::Fail(base::Errorf("invalid device id {}", base::Quote(device_id)));
  }
  platform::HttpRequest req{.method = "DELETE",
                            .url = TrimTrailingSlashes(cloud_api_url) + "/daemons/" +
                                   platform::EscapePathSegment(device_id)};
  req.bearer_token = bearer_token;
  auto resp = DoBFFRequest(ctx, http, std::move(req), clock);
  if (!resp) return base::Fail(RequestError(resp.error()));
  // Any other status is a failure, 200 and 404 included, and stops a recovery before it registers
  // anew.
  if (resp->status != 204) {
    return base::Fail(
        base::Errorf("BFF returned {}: {}", resp->status, base::CutForLog(resp->body)));
  }
  return {};
}

base::Result<void> RunPKCEAuth(config::Config& cfg, const std::string& cfg_path,
                               const std::string& /*service_name*/, credstore::Store& store,
                               const SignInDeps& deps) {
  const SignInSettings env = ReadSignInSettings();
  if (env.frontend.empty() || env.client_id.empty()) {
    return base::Fail(
        base::Error("CLERK_FRONTEND_API and CLERK_OAUTH_CLIENT_ID must be set for PKCE auth"));
  }
  base::Clock& clock = ClockOf(deps);
  // The limit spans the whole sign-in, recovery included, and deps.stop as the parent lets the
  // process end it early.
  auto [ctx, cancel] = base::WithTimeout(deps.stop, kSignInTimeout, clock);
  const CancelOnExit release{cancel};

  base::Log("[tarnwick-daemon] PKCE: opening browser for Clerk authentication");
  auto tokens = BrowserSignIn(ctx, env, deps);
  if (!tokens) return base::Fail(base::Wrap(tokens.error(), "pkce flow"));
  base::Log("[tarnwick-daemon] PKCE: auth code received; registering with BFF");

  auto http = HttpOf(deps);
  auto reg = RegisterDevice(ctx, cfg, tokens->access_token, deps, *http);
  if (!reg) return base::Fail(base::Wrap(reg.error(), "BFF registration"));

  // 200 without a key skips this block. An empty key inside it means that the server registered
  // the device but sent nothing to store.
  if (!reg->already_registered) {
    if (reg->api_key.empty()) return base::Fail(kEmptyAPIKey);
    base::Logf("[tarnwick-daemon] BFF registered (account_id={}); storing key in credential store",
               base::CutForLog(reg->account_id));
    if (auto kept = KeepNewKey(ctx, cfg, cfg_path, store, *reg, deps, "",
                               "store API key in credential store");
        !kept) {
      return kept;
    }
    base::Log(
        "[tarnwick-daemon] first-run auth complete — daemon.json written, key in OS keychain");
    return {};
  }

  base::Log("[tarnwick-daemon] device already registered; using existing keychain key");
  auto stored = store.Get(ctx);
  // An empty stored key counts as missing and falls through to recovery, just like one that is not
  // found.
  if (stored && !stored->empty()) {
    // Passing true is right because the key was just read from the store: the file is marked
    // keychain and a plain api_key is dropped.
    if (auto saved = SaveIdentity(cfg, cfg_path, *reg, true); !saved) {
      return base::Fail(base::Wrap(saved.error(), "write daemon.json"));
    }
    SetCrashUser(deps, reg->account_id);
    base::Log(
        "[tarnwick-daemon] already-registered device — daemon.json refreshed, credential "
        "untouched");
    return {};
  }
  // Only a key that is really gone warrants revoking the device: a store
  // that cannot be read now would most likely refuse the new key too.
  if (!stored && !base::Is(stored.error(), credstore::ErrCredentialNotFound)) {
    return base::Fail(base::Wrap(stored.error(), "read credential store"));
  }
  // The same access token serves the revocation and the second registration, so the user does not
  // sign in again.
  return Recover(ctx, cfg, cfg_path, store, tokens->access_token, *reg, deps, *http);
}

base::Result<void> RunInProcessReauth(const base::Context& parent, config::Config& cfg,
                                      const std::string& cfg_path,
                                      const std::string& /*service_name*/, credstore::Store& store,
                                      const SignInDeps& deps) {
  const SignInSettings env = ReadSignInSettings();
  if (env.frontend.empty() || env.client_id.empty()) {
    return base::Fail(
        base::Error("in-process reauth: CLERK_FRONTEND_API and CLERK_OAUTH_CLIENT_ID must be set"));
  }
  base::Clock& clock = ClockOf(deps);
  // The caller's context is the parent here; deps.stop plays no part in this call.
  auto [ctx, cancel] = base::WithTimeout(parent, kSignInTimeout, clock);
  const CancelOnExit release{cancel};

  base::Log("[tarnwick-daemon] in-process reauth: starting PKCE flow");
  auto tokens = BrowserSignIn(ctx, env, deps);
  if (!tokens) return base::Fail(base::Wrap(tokens.error(), "in-process reauth: pkce flow"));

  auto http = HttpOf(deps);
  auto reg = RegisterDevice(ctx, cfg, tokens->access_token, deps, *http);
  if (!reg) return base::Fail(base::Wrap(reg.error(), "in-process reauth: BFF registration"));

  if (reg->already_registered) {
    base::Log("[tarnwick-daemon] in-process reauth: device still registered — no new key issued");
    // Passing false leaves keychain and api_key alone, wherever the key lives. The store is not
    // read, so a missing key is not noticed and no device is revoked on this path.
    return SaveIdentity(cfg, cfg_path, *reg, false);
  }
  // The result reads "in-process reauth: BFF registration: BFF returned an empty api_key".
  if (reg->api_key.empty()) return base::Fail(base::Wrap(kEmptyAPIKey, "in-process reauth"));
  base::Log("[tarnwick-daemon] in-process reauth: new API key issued; storing in credential store");
  if (auto kept = KeepNewKey(ctx, cfg, cfg_path, store, *reg, deps,
                             "in-process reauth: ", "store API key in credential store");
      !kept) {
    return kept;
  }
  base::Logf("[tarnwick-daemon] in-process reauth: complete — new device_id hash={}",
             DeviceIDLogToken(reg->device_id));
  return {};
}

}  // namespace qm::cmd
