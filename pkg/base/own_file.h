// Files the daemon reads back at start, which must be the player's own:
// opened only when this user wrote them and nobody else could have, closed
// to group and others, or set aside under a new name.
//
//   auto fd = base::OpenOwnFile(path);
//   if (!fd && fd.error().As<base::FileRefusal>()) ...;  // one line: not read
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/os_error.h"

namespace qm::base {

// Why a file or folder the daemon reads back is not trusted; the detail of
// OpenOwnFile's and CheckOwnFolder's refusals (err.As<FileRefusal>()).
enum class FileRefusal { kNotRegular, kOtherOwner, kOthersMayWrite };

// Opens path read-only when it is a regular file this user owns and group
// and others cannot write: whatever another user put or changed there is
// never read. Nothing is followed or waited on: a FIFO, device, folder or
// link in its place is refused before it is opened. Fails with the open's
// own error ("open <path>: Permission denied"; IsNotExist when nothing is
// there) or, carrying FileRefusal:
//   "<path>" is not a regular file (a FIFO)     (or "a directory", ...)
//   "<path>" belongs to another user (uid 65534)
//   "<path>" may be written by group or others (mode 0666)
Result<UniqueFd> OpenOwnFile(const std::string& path);

// Succeeds when the folder dir (a link to one is followed) is this user's
// and group and others cannot write in it, so nobody else can have put or
// swapped a file there. Fails with the look-up's error or, carrying
// FileRefusal, "folder "<dir>" belongs to another user (uid 65534)" or
// "folder "<dir>" may be written by group or others (mode 0777)".
Result<void> CheckOwnFolder(const std::string& dir);

// Sets the opened file or folder fd to mode when this user owns it and
// group or others hold any of the bits in exposed. Returns the line that
// says so, "<what> "<path>" was open to group or others (mode 0777); set to
// 0700" (or "... is open to group or others (mode 0777) and could not be
// set to 0700: <cause>"), for the caller to log under its tag; nullopt when
// there was nothing to change.
std::optional<std::string> TightenMode(int fd, std::string_view what, const std::string& path,
                                       mode_t exposed, mode_t mode);

// Renames path to "<path>.<tag>-<UTC time>" ("dispatch-buffer.jsonl.unread-
// 20261217T130501Z"), with "-2", "-3", ... added when that name is taken,
// never over a file; returns the new path. Fails with the rename's error.
Result<std::string> MoveAside(const std::string& path, std::string_view tag);

}  // namespace qm::base
