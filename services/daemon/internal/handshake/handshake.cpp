/*
 * Asks the cloud once how the running version stands, then turns the answer into one log line and
 * at most one upgrade callback. RunHandshake calls Send, which builds the request, runs the
 * exchange under its own deadline and decodes the body, and each error it returns names the stage
 * that failed. RunHandshake logs such an error and returns, so a caller hears of an upgrade only
 * through the callbacks. Nothing is kept between calls.
 */
#include "services/daemon/internal/handshake/handshake.h"

#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/text.h"
#include "pkg/platform/url.h"
#include "services/daemon/internal/versionguard/versionguard.h"

namespace qm::handshake {
namespace {

constexpr auto kTimeout = std::chrono::seconds(5);
// 1,048,576 bytes. A longer body fails the exchange itself, so it is reported as a request error
// and never reaches the decoder.
constexpr size_t kMaxBody = 1u << 20;

}  // namespace

base::Result<contract::HandshakeResponse> Send(const base::Context& ctx, std::string_view base_url,
                                               std::string_view version, std::string_view device_id,
                                               const platform::ApiKey& api_key,
                                               platform::HttpClient& http, base::Clock& clock) {
  // The match is exact, so "dev-1" would still be sent. Only skew_action is filled in, which is
  // why the log line for this case shows both versions empty.
  if (version == "dev") {
    contract::HandshakeResponse ok;
    ok.skew_action = contract::kSkewActionOK;
    return ok;
  }
  const std::string body = base::json::Encode(contract::HandshakeRequest{
      .daemon_ver = std::string(version), .device_id = std::string(device_id)});
  platform::HttpRequest req;
  req.method = "POST";
  req.url = std::string(base_url) + "/daemon/handshake";
  // The parsed URL is used only for this check; the request keeps the string. Checking first
  // reports a malformed base_url as "build request" instead of as a failed exchange.
  if (auto url = platform::ParseURL(req.url); !url) {
    return base::Fail(base::Wrap(url.error(), "handshake: build request"));
  }
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + api_key.Get());
  req.body = body;
  req.max_body_bytes = kMaxBody;
  // The deadline hangs off the caller's ctx. cancel() comes before the checks on resp so that
  // every return below has already passed it.
  auto [hctx, cancel] = base::WithTimeout(ctx, kTimeout, clock);
  auto resp = http.Do(hctx, req);
  cancel();
  if (!resp) return base::Fail(base::Wrap(resp.error(), "handshake: request"));
  if (resp->status != 200) {
    return base::Fail(base::Errorf("handshake: unexpected status {}", resp->status));
  }
  auto decoded = base::json::Decode<contract::HandshakeResponse>(resp->body);
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "handshake: decode response"));
  return *decoded;
}

void RunHandshake(const base::Context& ctx, std::string_view base_url, std::string_view version,
                  std::string_view device_id, const platform::ApiKey& api_key,
                  const UpgradeCallbacks& callbacks, platform::HttpClient& http,
                  base::Clock& clock) {
  auto resp = Send(ctx, base_url, version, device_id, api_key, http, clock);
  if (!resp) {
    base::Logf("[handshake] version skew probe failed (advisory — continuing): {}", resp.error());
    return;
  }
  // The versions as the log lines quote them: the cloud's text, bounded.
  const std::string latest_text = base::CutForLog(resp->latest_daemon_ver);
  const std::string min = base::CutForLog(resp->min_supported_daemon_ver);
  // Classifies the full version, not latest_text: a cut copy carries a cut marker and could be
  // judged differently. The callbacks get the full string for the same reason.
  const versionguard::Verdict verdict = versionguard::Classify(resp->latest_daemon_ver);
  const bool offerable = verdict == versionguard::Verdict::kOfferable;
  if (resp->skew_action == contract::kSkewActionOK) {
    base::Logf("[handshake] skew_action=OK (latest={} min_supported={})", latest_text, min);
  } else if (resp->skew_action == contract::kSkewActionUpgradeRecommended) {
    if (offerable) {
      base::Logf(
          "[handshake] skew_action=UPGRADE_RECOMMENDED — latest={}; upgrade at your convenience",
          latest_text);
      // Calling an empty std::function throws, hence the test. The callback runs on this thread,
      // after the log line and before RunHandshake returns.
      if (callbacks.upgrade_recommended) callbacks.upgrade_recommended(resp->latest_daemon_ver);
    } else {
      base::Logf(
          "[handshake] skew_action=UPGRADE_RECOMMENDED but latest={} is {} — not surfacing "
          "(qm#5162 AC1)",
          base::Quote(latest_text), verdict);
    }
  } else if (resp->skew_action == contract::kSkewActionUpgradeRequired) {
    if (offerable) {
      base::Logf(
          "[handshake] skew_action=UPGRADE_REQUIRED — latest={} min_supported={} — upgrade "
          "required (advisory, ingest continues)",
          latest_text, min);
      if (callbacks.upgrade_required) callbacks.upgrade_required(resp->latest_daemon_ver);
    } else {
      base::Logf(
          "[handshake] WARN skew_action=UPGRADE_REQUIRED (min_supported={}) but latest={} is {} "
          "— suppressing the tray offer; daemon is below the supported floor and the BFF "
          "advertised a version it cannot use",
          min, base::Quote(latest_text), verdict);
    }
  } else {
    // A 200 answer without the key also lands here, with "". Quoting escapes control characters,
    // so a newline in the cloud's text cannot start a second log line.
    base::Logf("[handshake] unrecognised skew_action={} — treating as OK",
               base::QuoteForLog(resp->skew_action));
  }
}

}  // namespace qm::handshake
