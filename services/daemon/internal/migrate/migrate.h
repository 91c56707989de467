// Copying the configuration directories of earlier releases forward.
//
// Copy, never move: the legacy directories stay as they are, an existing
// file in the target is never replaced, and only regular files are copied
// (never through a symbolic link). A copy appears in the target whole or
// not at all, and at most owner-readable and -writable, since these files
// hold the player's settings, key and events. Runs once per start, before
// the configuration is loaded; failures are only logged.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace qm::migrate {

// Copies, in this order, tarnwick-companion, tarnwick-daemon and brackfen
// under install::ConfigRoot() ($APPDATA, else the XDG configuration folder)
// into quivermoss there (the stable channel's directory on every channel),
// so a file present in several comes from the first; their state files and
// log copies (IsStateEntry) are never copied: MoveToFolders moves them once
// (PlannedMoves). Logs and skips when no home directory or configuration root is
// found, and logs each legacy directory that fails.
void RunConfigDirMigration();

// Whether a top-level name of a configuration folder of an earlier build is
// what this one keeps in the state folder: daemon-state.json,
// dispatch-buffer.jsonl, daemon.lock, daemon.log, daemon.log.1 and the log
// copies' folder "archives".
bool IsStateEntry(std::string_view name);

// Writes one log line.
using LogFunc = std::function<void(const std::string&)>;

// One folder an earlier build of this program kept files in.
struct OldPlace {
  std::string dir;
  bool everything = false;  // else only its state entries move
  std::string state_dir;    // where its state entries go; "" for the plan's
};

// Where this build keeps its files, and the earlier places to empty.
struct FolderMoves {
  std::string config_dir;
  std::string state_dir;
  std::vector<OldPlace> old_places;  // in this order; the first to hold a file wins
};

// This channel's moves: its configuration folder's state entries, then
// everything the previous Linux build kept (install::PreviousConfigDir):
// its state entries into the state folder, the rest into the configuration
// folder (neither when APPDATA is set, where one folder holds everything);
// then the state entries of the legacy directories (LegacyConfigDirs), in
// their order, into the stable channel's state folder, where
// RunConfigDirMigration would have copied them: moved once, so that events
// delivered from there are never brought back.
FolderMoves PlannedMoves();

// Moves the files of plan's old places into their new folders, once: each
// regular file is renamed into place (never over a file), or, across file
// systems, copied whole beside its target, linked into place and only then
// removed, so a move cut short by a kill loses nothing and the next start
// finishes it (a target with the same bytes as what is left behind counts
// as moved). One line per file moved ("[migrate] moved "<from>" →
// "<to>""); a file that cannot move is left in place with one warning
// ("[migrate] warn: move "<from>" → "<to>": <cause> — left in place", or
// "... "<to>" already holds other content — left in place"). Links and
// other special files stay, as do files another user owns and state
// entries group or others may write (the warning says which); a file moved in is made
// readable and writable by its owner only. Folders emptied by the moves are
// removed. Once the moves are done, the ".migrate-*.tmp" copies that moves
// or copies killed half way left in the target folders are removed.
// Nothing moves into an entry of unusable (the state folder's that could not
// be set aside): what would go there stays, with one warning ("... "<to>" is
// not used — left in place").
void MoveToFolders(const FolderMoves& plan, const LogFunc& log,
                   const std::vector<std::string>& unusable = {});

// The legacy directories RunConfigDirMigration copies from, in its order
// (none when there is no configuration root).
std::vector<std::string> LegacyConfigDirs();

// Whether the daemon.json open at fd (an earlier product's) holds a key or
// token in plain text: "api_key" or "daemon_jwt" a non-empty string, the
// name matched without regard to ASCII case, as a configuration is read.
// At most 1 MiB is read; a larger or unreadable file holds none.
bool HoldsPlainKey(int fd);

// Copies the tree under old_dir into new_dir file by file, logging each
// copy and each skipped entry. A missing old_dir is no error and logs
// nothing. Fails with "migrate: stat old dir "<old>": ..." when old_dir
// cannot be looked up and "migrate: old path "<old>" is not a directory"
// when it is something else.
base::Result<void> MigrateConfigDir(const std::string& old_dir, const std::string& new_dir);

// The same, with the state entries (IsStateEntry) of old_dir's top level
// copied into state_dir rather than new_dir, or not at all when state_dir
// is "". Each folder copied into is cleared of the ".migrate-*.tmp" copies
// a killed copy left (detail::RemoveMoveLeftovers).
base::Result<void> MigrateConfigDir(const std::string& old_dir, const std::string& new_dir,
                                    const std::string& state_dir);

namespace detail {

// Copies the regular file src to dst with permission perm & 0600, creating
// dst's missing parents 0700. An existing dst is left alone (success, nothing
// copied). The bytes go to a temporary file beside dst that is linked into
// place only when complete, so a failed copy leaves nothing. Failures:
// "mkdir: ...", "open src: ...", "create dst: ...", "copy: ...".
base::Result<void> CopyFile(const std::string& src, const std::string& dst, mode_t perm);

// Removes the ".migrate-*.tmp" files in dir that no copy is writing (a
// copy holds a lock on its own until it is linked into place).
void RemoveMoveLeftovers(const std::string& dir);

}  // namespace detail

}  // namespace qm::migrate
