// The launch-agent check: is the daemon's launch agent registered, and if
// not, register it again, unless the user quit the daemon from the tray.
//
// This platform has no launch agent to manage: ProbeRegistered always
// answers "registered" and ReconcileBootstrap does nothing, so the check
// only reads the state file and reports.
#pragma once

#include <functional>
#include <string>

#include "pkg/base/error.h"

namespace qm::watchdog {

// Whether label is registered, or an error.
using ProbeFunc = std::function<base::Result<bool>(const std::string& label)>;
// Registers label again with target.
using ReconcileFunc =
    std::function<base::Result<void>(const std::string& label, const std::string& target)>;

struct CheckResult {
  bool suppressed = false;      // user_quit was set: nothing probed
  bool rebootstrapped = false;  // the probe said unregistered and reconcile ran
};

// Fails with "watchdog: -config is required (ADR-151 D-4b fail-closed)" for
// an empty config_path and "watchdog: Probe and Reconcile are required" for
// a missing function, before anything is read. A state file that does not
// load is logged and read as user_quit false. Then: user_quit set logs
// "[watchdog] suppressed_user_quit=1 label=<label> — ..." and answers
// suppressed; otherwise probes label ("watchdog: probe <label>: ...") and,
// when unregistered, reconciles ("watchdog: reconcile <label>: ...").
base::Result<CheckResult> CheckAndReconcile(const std::string& config_path,
                                            const std::string& label, const std::string& target,
                                            const ProbeFunc& probe, const ReconcileFunc& reconcile);

// The platform probe: always registered, no error.
base::Result<bool> ProbeRegistered(const std::string& label);

// The platform reconcile: does nothing, no error.
base::Result<void> ReconcileBootstrap(const std::string& label, const std::string& target);

}  // namespace qm::watchdog
