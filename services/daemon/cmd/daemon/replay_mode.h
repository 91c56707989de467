// Replay mode: one saved game log fed through the service once, its events
// sent to the cloud API, then the process ends with the code returned here.
// With no API key in the configuration or the credential store, a device
// can be paired without a browser through the sign-in service's backend
// (BRACKFEN_REPLAY_CLERK_SECRET_KEY, _USER_ID, _FAPI and optional
// _BACKEND_API; their values are never logged). Nothing is written back to
// daemon.json or the credential store.
//
//   return cmd::RunReplayEntryPoint(replay_file, config_path);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/platform/http_client.h"
#include "services/daemon/internal/credstore/credstore.h"
#include "services/daemon/internal/daemon/service.h"

namespace qm::cmd {

// The whole pairing's limit.
inline constexpr base::Duration kPairingTimeout = std::chrono::seconds(120);

// What replay mode uses around it; each empty member is the product's own.
struct ReplayDeps {
  // Pairing requests (platform::NewHttpClient()).
  std::shared_ptr<platform::HttpClient> http;
  // The key when the configuration says it lives in the credential store
  // (the channel's store).
  std::shared_ptr<credstore::Store> store;
  // The service's options (its clock, HTTP client, seams).
  daemon::Options service;
  // Sees the replay's service once it is built (tests reach into it).
  std::function<void(daemon::Service&)> built;
  base::Clock* clock = nullptr;
};

// 0 when the replay ran to its end, 1 otherwise (each failure logs one
// "[replay-mode] ..." line). A configuration that does not load is logged
// and replaced by one holding only the cloud address (its environment
// override, else the built-in one).
int RunReplayEntryPoint(const std::string& replay_file, const std::string& config_path,
                        ReplayDeps deps = {});

// Builds a service on an in-memory configuration that starts from the
// built-in defaults and holds the cloud address, the key, the account and
// the file, and replays the file on a task of its own. Failures:
//   "[replay-mode] log file not accessible: ..." (nothing sent),
//   "[replay-mode] context cancelled: ...",
//   "<n> event(s) could not be delivered" (still in the ring at the end).
base::Result<void> RunReplayMode(const base::Context& ctx, const std::string& replay_file,
                                 const std::string& api_key, const std::string& account_id,
                                 const std::string& cloud_api_url, daemon::Options options = {},
                                 const std::function<void(daemon::Service&)>& built = {});

struct Pairing {
  std::string api_key;
  std::string account_id;
  std::string device_id;
};

struct PairingInputs {
  std::string backend_api;  // empty: kClerkBackendAPI
  std::string frontend_api;
  std::string secret_key;
  std::string user_id;
  std::string cloud_api_url;
  std::string platform;
  std::string version;
  std::string device_id;
};

// Signs in as the user through the backend (a sign-in token), the front end
// (a sign-in with that ticket, giving a session) and the backend again (the
// session's token), then registers the device with the cloud API under that
// token. Each step's failure is "headless-pair: ..." (see the .cpp's table);
// a session id other than letters, digits and "_" is refused before it
// reaches a path ("headless-pair: invalid session id in FAPI sign-in
// response"). An empty key from the registration is returned as it is.
base::Result<Pairing> HeadlessPair(const base::Context& ctx, const PairingInputs& in,
                                   platform::HttpClient& http,
                                   base::Clock& clock = base::RealClock());

}  // namespace qm::cmd
