// Update behaviour of the service: the update check (at the start of a run,
// every 24 h and on Check for Updates), the version handshake beside it, the
// pre-sign-in update loop the first run takes over, and the install flow
// (Install Update, or a 426 from the cloud API) that fetches the release
// metadata, refuses prereleases and downgrades, downloads SHA256SUMS, its
// signature and the installer, verifies them and starts the installer. This
// system has no installer kind, so a real flow ends at "installer selection".
// The Service methods live in updates.cpp; this header holds the hooks.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "pkg/base/clock.h"
#include "services/daemon/internal/updatecheck/updatecheck.h"

namespace qm::daemon {

// What the install flow trusts and starts; each empty member means the
// build's own.
struct UpdateHooks {
  // The minisign public key text (the built-in one when empty).
  std::string public_key;
  // The downloads' allow-list (the built-in one when empty) and scheme rule.
  updatecheck::DownloaderConfig downloader;
  std::function<std::string(const updatecheck::VersionResponse&)> select_installer_url;
  updatecheck::LaunchInstaller launch_installer;
};

// The version request's time limit, and how long after a failed install a
// 426 may start another.
inline constexpr base::Duration kVersionRequestTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kForcedInstallRetryAfter = std::chrono::hours(1);

// The install flow's state for the process: one flow at a time, none after
// an installer was launched, a forced one only when none ran yet or the last
// one failed more than kForcedInstallRetryAfter ago.
struct InstallState {
  bool in_flight = false;
  bool launched = false;
  std::optional<base::SteadyTime> last_failed_at;
};

}  // namespace qm::daemon
