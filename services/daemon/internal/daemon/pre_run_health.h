// The pre-run health server: the local API's /health, answering while the
// process shell is still signing in and before the service runs, so the
// web app sees the daemon from its first second. The shell keeps its
// sign-in status current with PublishAuth; the service's first run takes
// the same listener over (Service::WithPreRunHealth).
//
//   auto health = daemon::StartPreRunHealth(port, version, session_id, "setup_required");
//   if (!health) log(health.error());                    // go on without one
//   daemon::PublishAuth(health ? &*health : nullptr, cfg, read_error, paused);
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "services/daemon/internal/config/config.h"
#include "services/daemon/internal/localapi/server.h"

namespace qm::daemon {

struct PreRunHealth {
  std::shared_ptr<localapi::Server> srv;  // started in pre-run mode
  std::string version;
  std::string session_id;
  base::TimePoint started_at{};  // when the server was set up
};

// Builds the local API server for port (0: a free one) with a snapshot of
// version, session_id, now and auth_status, and starts it in pre-run mode
// (/health only). Fails with the server's "localapi: listen ..." error and
// leaves nothing running.
base::Result<PreRunHealth> StartPreRunHealth(int port, const std::string& version,
                                             const std::string& session_id,
                                             const std::string& auth_status,
                                             localapi::ServerOptions options = {},
                                             base::Clock& clock = base::RealClock());

// Replaces the server's snapshot, in one atomic swap, with a fresh one whose
// sign-in status comes from the configuration, the credential-store error
// (when there is one) and the paused flag. No effect when health is null.
void PublishAuth(const PreRunHealth* health, const config::Config& cfg,
                 const std::optional<base::Error>& credential_error, bool auth_paused);

// As PublishAuth, with the status given as it is ("setup_required" where
// the rule would call a refused key "authenticated").
void PublishStatus(const PreRunHealth* health, std::string auth_status);

}  // namespace qm::daemon
