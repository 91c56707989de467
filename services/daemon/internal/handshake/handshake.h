// The version handshake: asks the cloud API how this daemon's version stands
// against the versions it supports and advertises. Advisory only: whatever
// the answer or failure, delivery and everything else go on.
//
//   handshake::RunHandshake(ctx, base_url, version, device_id, *api_key,
//                           {.upgrade_recommended = ..., .upgrade_required = ...}, http);
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/platform/api_key.h"
#include "pkg/platform/http_client.h"
#include "services/contract/handshake.h"

namespace qm::handshake {

// One handshake: POST "<base_url>/daemon/handshake" with {"daemon_ver",
// "device_id"}, "Authorization: Bearer <key>" (always sent; the key api_key
// holds when the request is made, the one the program's other clients
// send) and a 5 s
// limit on clock over the whole exchange. Only 200 is accepted; its body is
// read up to its first JSON value (1 MiB at most), a missing key reading "".
// The version "dev" returns {skew_action "OK"} without any request.
// Failures: "handshake: marshal request: <cause>", "handshake: build request: <cause>",
// "handshake: request: <cause>", "handshake: unexpected status <n>",
// "handshake: decode response: <cause>".
base::Result<contract::HandshakeResponse> Send(const base::Context& ctx, std::string_view base_url,
                                               std::string_view version, std::string_view device_id,
                                               const platform::ApiKey& api_key,
                                               platform::HttpClient& http,
                                               base::Clock& clock = base::RealClock());

// Called with the latest version, on the handshake's task; either may be empty.
struct UpgradeCallbacks {
  std::function<void(const std::string& latest)> upgrade_recommended;
  std::function<void(const std::string& latest)> upgrade_required;
};

// Send, then one "[handshake] ..." log line for the outcome; an upgrade
// callback runs only when the advertised latest version is offerable (a
// release, not a prerelease or garbage). An unrecognised skew action
// (compared exactly, case included) reads as OK. Returns nothing.
void RunHandshake(const base::Context& ctx, std::string_view base_url, std::string_view version,
                  std::string_view device_id, const platform::ApiKey& api_key,
                  const UpgradeCallbacks& callbacks, platform::HttpClient& http,
                  base::Clock& clock = base::RealClock());

}  // namespace qm::handshake
