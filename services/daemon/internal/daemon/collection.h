// Collection sync through the collection helper: the helper check (at the
// start of a run and every 30 s, never two at once) with its version-skew
// gate, the user's sync (one scan at a time, a 30 s retry window, three
// plausibility guards before a full snapshot is sent), the calibration scan
// against the log's card count, and the user's revoke and grant of
// collection access. The Service methods live in collection.cpp; this header
// holds the hooks and rules others use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "services/daemon/internal/collectionclient/collectionclient.h"
#include "services/daemon/internal/daemon/sync_errors.h"

namespace qm::daemon {

// The helper's platform hooks; each empty member gets this system's own.
struct CollectionHooks {
  // The game's process id (FindMTGAPID).
  std::function<base::Result<int64_t>()> find_mtga_pid;
  // A client of the helper (collectionclient::New()).
  std::function<collectionclient::Client()> new_client;
  // The version-skew check with this client (the service's own).
  std::function<void(const collectionclient::Client&)> check_version_skew;
  // (running, known) of the game's process (ProbeGameProcess); the
  // opening-hand reaper asks it.
  std::function<std::pair<bool, bool>()> mtga_process_running;
};

// The process lookup's answer when the game is not running: "MTGA is not
// running".
extern const base::Error ErrMTGANotRunning;

// Sync and guard figures.
inline constexpr base::Duration kScanRetryWindow = std::chrono::seconds(30);
inline constexpr base::Duration kScanFirstWait = std::chrono::milliseconds(250);
inline constexpr base::Duration kScanMaxWait = std::chrono::seconds(5);
inline constexpr base::Duration kSyncSendTimeout = std::chrono::seconds(30);
inline constexpr int64_t kScanAbsoluteFloor = 500;
inline constexpr int64_t kCardIDCeiling = 150000;  // ids above are not card ids

namespace detail {

// (stale, reason) of the helper's version against the daemon's; a failed
// query (query_error set) and an empty helper version are stale even for a
// "dev" daemon; "dev" on either side or equal texts are not.
std::pair<bool, std::string> ClassifyHelperSkew(const std::string& daemon_version,
                                                const std::string& helper_version,
                                                const std::optional<base::Error>& query_error);

}  // namespace detail
}  // namespace qm::daemon
