/*
 * Sets up the local API server before the service runs and swaps the state it serves as sign-in
 * moves on. StartPreRunHealth fixes version, session and start time once in a PreRunHealth; later
 * publishes rebuild the whole state from those fields, so a publish changes just the sign-in
 * status. PublishAuth derives that status and hands it to PublishStatus, which does the swap.
 */
#include "services/daemon/internal/daemon/pre_run_health.h"

#include "services/daemon/internal/daemon/health.h"

namespace qm::daemon {

namespace {

localapi::State Snapshot(const PreRunHealth& health, std::string auth_status) {
  localapi::State state;
  state.version = health.version;
  state.session_id = health.session_id;
  state.started_at = health.started_at;
  state.auth_status = std::move(auth_status);
  return state;
}

}  // namespace

base::Result<PreRunHealth> StartPreRunHealth(int port, const std::string& version,
                                             const std::string& session_id,
                                             const std::string& auth_status,
                                             localapi::ServerOptions options, base::Clock& clock) {
  PreRunHealth health;
  health.version = version;
  health.session_id = session_id;
  health.started_at = clock.Now();
  // Without a clock of its own the server shares the one that stamped started_at.
  if (!options.clock) options.clock = &clock;
  health.srv = std::shared_ptr<localapi::Server>(
      localapi::New(port, Snapshot(health, auth_status), std::move(options)));
  if (auto started = health.srv->StartPreRun(); !started) return base::Fail(started.error());
  return health;
}

void PublishStatus(const PreRunHealth* health, std::string auth_status) {
  if (!health || !health->srv) return;
  health->srv->SetState(Snapshot(*health, std::move(auth_status)));
}

void PublishAuth(const PreRunHealth* health, const config::Config& cfg,
                 const std::optional<base::Error>& credential_error, bool auth_paused) {
  // One copy, so keychain and account_id come from the same read of the configuration.
  const config::Settings settings = cfg.Get();
  PublishStatus(health, detail::ComputeAuthStatus(auth_paused, credential_error.has_value(),
                                                  settings.keychain, settings.account_id));
}

}  // namespace qm::daemon
