// Status: the daemon's state as the tray's status line shows it.
#pragma once

#include <string_view>

namespace qm::tray {

enum Status : int {
  StatusStarting = 0,
  StatusTracking = 1,
  StatusWaitingForArena = 2,
  StatusError = 3,
  StatusKeychainUnavailable = 4,
  StatusSetupRequired = 5,
  StatusSyncDegraded = 6,
};

// The status line's text; a value outside 0 to 6 reads as StatusStarting.
std::string_view Label(Status status);

}  // namespace qm::tray
