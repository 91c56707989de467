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

#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace qm::migrate {

// Copies, in this order, tarnwick-companion, tarnwick-daemon and brackfen
// under install::ConfigRoot() ($APPDATA, else the XDG configuration folder)
// into quivermoss there (the stable channel's directory on every channel),
// so a file present in several comes from the first. Logs and skips when no
// home directory or configuration root is found, and logs each legacy
// directory that fails.
void RunConfigDirMigration();

// The legacy directories RunConfigDirMigration copies from, in its order
// (none when there is no configuration root).
std::vector<std::string> LegacyConfigDirs();

// Copies the tree under old_dir into new_dir file by file, logging each
// copy and each skipped entry. A missing old_dir is no error and logs
// nothing. Fails with "migrate: stat old dir "<old>": ..." when old_dir
// cannot be looked up and "migrate: old path "<old>" is not a directory"
// when it is something else.
base::Result<void> MigrateConfigDir(const std::string& old_dir, const std::string& new_dir);

namespace detail {

// Copies the regular file src to dst with permission perm & 0600, creating
// dst's missing parents 0700. An existing dst is left alone (success, nothing
// copied). The bytes go to a temporary file beside dst that is linked into
// place only when complete, so a failed copy leaves nothing. Failures:
// "mkdir: ...", "open src: ...", "create dst: ...", "copy: ...".
base::Result<void> CopyFile(const std::string& src, const std::string& dst, mode_t perm);

}  // namespace detail

}  // namespace qm::migrate
