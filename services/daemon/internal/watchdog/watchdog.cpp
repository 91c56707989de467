#include "services/daemon/internal/watchdog/watchdog.h"

#include "pkg/base/log.h"
#include "services/daemon/internal/daemonstate/daemonstate.h"

namespace qm::watchdog {

base::Result<CheckResult> CheckAndReconcile(const std::string& config_path,
                                            const std::string& label, const std::string& target,
                                            const ProbeFunc& probe,
                                            const ReconcileFunc& reconcile) {
  if (config_path.empty()) {
    return base::Fail(base::Error("watchdog: -config is required (ADR-151 D-4b fail-closed)"));
  }
  if (!probe || !reconcile) {
    return base::Fail(base::Error("watchdog: Probe and Reconcile are required"));
  }
  bool user_quit = false;
  if (auto state = daemonstate::Load(daemonstate::StateFilePath(config_path)); state) {
    user_quit = state->user_quit;
  } else {
    base::Logf("[watchdog] warn: daemon-state.json load error ({}); treating as zero state",
               state.error());
  }
  if (user_quit) {
    base::Logf("[watchdog] suppressed_user_quit=1 label={} — user_quit=true, no re-bootstrap",
               label);
    return CheckResult{.suppressed = true};
  }
  auto registered = probe(label);
  if (!registered) return base::Fail(base::Wrapf(registered.error(), "watchdog: probe {}", label));
  if (*registered) return CheckResult{};
  if (auto r = reconcile(label, target); !r) {
    return base::Fail(base::Wrapf(r.error(), "watchdog: reconcile {}", label));
  }
  return CheckResult{.rebootstrapped = true};
}

base::Result<bool> ProbeRegistered(const std::string&) { return true; }

base::Result<void> ReconcileBootstrap(const std::string&, const std::string&) { return {}; }

}  // namespace qm::watchdog
