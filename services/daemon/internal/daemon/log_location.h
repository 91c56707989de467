// Where the game writes its log on this system.
//
// The game runs under Wine here, so besides the folder the log reader knows
// ($HOME/AppData/LocalLow/Wizards Of The Coast/MTGA) its log folder sits
// inside a Wine prefix or a Steam Proton prefix:
//   <prefix>/drive_c/users/<user>/AppData/LocalLow/Wizards Of The Coast/MTGA
//   <prefix>/drive_c/users/steamuser/AppData/LocalLow/Wizards Of The Coast/MTGA
// with <prefix> $WINEPREFIX (else ~/.wine) and every
// steamapps/compatdata/*/pfx under ~/.steam/steam and ~/.local/share/Steam.
// A configured log_path (or its environment override) is used as it is and
// never looked up here.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace qm::daemon {

// The game's log: in each folder above, "Player.log" when it is a file,
// else its most recently modified "UTC_Log*.log"; of those, the most
// recently modified wins (ties: the earlier folder). Fails with "no log
// files found in any MTGA log directories".
base::Result<std::string> DefaultLogPath();

namespace detail {

// Where DefaultLogPath looks, in order, for this home folder, Wine prefix
// ("" when $WINEPREFIX is unset) and user name. Only the Proton prefixes
// need the file system (they are listed from the compatdata folders).
std::vector<std::string> LogDirectories(const std::string& home, const std::string& wine_prefix,
                                        const std::string& user);

// DefaultLogPath over the given folders.
base::Result<std::string> NewestLogIn(const std::vector<std::string>& dirs);

}  // namespace detail

}  // namespace qm::daemon
