// Where the game keeps its log, and dated copies of it (snapshots).
//
// Plain functions on the file system, without state. Every failure is
// returned wrapped with the step that failed; nothing is logged here.
#pragma once

#include <chrono>
#include <string>

#include "pkg/base/error.h"

namespace qm::logreader {

// The game's log: "Player.log" in the game's folder under the user's home
// directory ($HOME/AppData/LocalLow/Wizards Of The Coast/MTGA) when it exists
// and is not a directory; otherwise the most recently modified
// "UTC_Log*.log" file of that folder. Fails with "no log files found in any
// MTGA log directories" (also when HOME is not set).
base::Result<std::string> DefaultLogPath();

// True when path exists and is not a directory; false when it does not
// exist. Fails with "path is a directory, not a file" for a directory and
// with "stat log file: <reason>" when the lookup fails otherwise.
base::Result<bool> LogExists(const std::string& path);

// Copies the log at source into archive_dir (created with its parents, 0700)
// as "Player_<UTC yyyymmddThhmmssZ>.log", or "Player_<stamp>_<n>.log" with
// n = 1, 2, ... when that name is taken (names are claimed exclusively, so
// two concurrent snapshots never share a file) and written through the
// descriptor that claimed it, so that nothing put in its place meanwhile (a
// link to another file) is written. The copy has mode 0600.
// Returns the copy's path, or an empty path when source does not exist.
// Fails with "stat source: ", "create archive dir: ", "create snapshot file: "
// or "copy file: " and the reason; after a failed copy the claimed file stays.
base::Result<std::string> Snapshot(const std::string& source, const std::string& archive_dir);
// As above, stamping the name with now instead of the current time.
base::Result<std::string> Snapshot(const std::string& source, const std::string& archive_dir,
                                   std::chrono::system_clock::time_point now);

// Removes every "Player_*.log" in archive_dir last modified before now minus
// max_age, in name order. A missing directory, or an entry already gone, is
// no failure. Fails with "read archive dir: ", "stat <name>: " or
// "remove <name>: " and the reason, leaving later entries in place.
base::Result<void> PruneSnapshots(const std::string& archive_dir, std::chrono::nanoseconds max_age);

}  // namespace qm::logreader
