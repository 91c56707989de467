// Files the daemon reads back at start, which must be the player's own:
// opened only when this user wrote them and nobody else could have, closed
// to group and others, or set aside under a new name.
//
//   auto fd = base::OpenOwnFile(path);
//   if (!fd && fd.error().As<base::FileRefusal>()) ...;  // one line: not read
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/os_error.h"

namespace qm::base {

// Why a file or folder the daemon reads back is not trusted; the detail of
// OpenOwnFile's, CheckOwnFolder's and CheckOwnEntry's refusals
// (err.As<FileRefusal>()).
enum class FileRefusal { kNotRegular, kOtherOwner, kOthersMayWrite, kOthersMayOpen, kMoreLinks };

// What no one but this user may do to an entry of his alone: write it (a
// file read back, a folder), or open it at all (a lock file, which any
// reader could hold).
enum class OthersMay { kNotWrite, kNotOpen };

// Whether the group gid has no member but this user: his primary group,
// listing nobody else, and no other account's primary group (the group of
// his own a umask of 002 shares files with). Write access for such a group
// is his own. Looked up once per group for the life of the process.
bool GroupIsOwn(gid_t gid);

// The one rule for whether what st describes (named as name in a refusal)
// is this user's alone: he owns it, neither others nor a group with other
// members may write it (with kNotOpen: read or write it), and a file has no
// other name (one link), so that writing it changes nothing elsewhere.
// Fails, carrying FileRefusal, with
//   <name> belongs to another user (uid 65534)
//   <name> may be written by group or others (mode 0666)
//   <name> may be opened by group or others (mode 0644)   (kNotOpen)
//   <name> has 2 links
Result<void> CheckOwnEntry(const struct stat& st, const std::string& name,
                           OthersMay others = OthersMay::kNotWrite);

// Whether OpenOwnFile follows a link in path's place.
enum class OwnLink {
  kRefuse,
  // A link this user made is followed to the file it names, which must
  // pass as path itself would; another user's link is refused.
  kFollow,
};

// Opens path read-only when it is a regular file of this user's alone
// (CheckOwnEntry): whatever another user put or changed there is never
// read. Nothing is waited on: a FIFO, device, folder or (unless link says
// otherwise) link in its place is refused before it is opened. Fails with
// the open's own error ("open <path>: Permission denied"; IsNotExist when
// nothing is there) or, carrying FileRefusal:
//   "<path>" is not a regular file (a FIFO)     (or "a directory", ...)
//   "<path>" belongs to another user (uid 65534)
//   "<path>" may be written by group or others (mode 0666)
//   "<path>" has 2 links
Result<UniqueFd> OpenOwnFile(const std::string& path, OwnLink link = OwnLink::kRefuse);

// Succeeds when the folder dir (a link to one is followed) is this user's
// and neither others nor a group with other members can write in it, so
// nobody else can have put or swapped a file there. Fails with the
// look-up's error or, carrying FileRefusal, "folder "<dir>" belongs to
// another user (uid 65534)" or "folder "<dir>" may be written by group or
// others (mode 0777)".
Result<void> CheckOwnFolder(const std::string& dir);

// Sets the opened file or folder fd to mode when this user owns it and
// group or others hold any of the bits in exposed. Returns the line that
// says so, "<what> "<path>" was open to group or others (mode 0777); set to
// 0700" (or "... is open to group or others (mode 0777) and could not be
// set to 0700: <cause>"), for the caller to log under its tag; nullopt when
// there was nothing to change.
std::optional<std::string> TightenMode(int fd, std::string_view what, const std::string& path,
                                       mode_t exposed, mode_t mode);

// Renames path to "<path>.<tag>-<UTC time>-<8 random hex digits>"
// ("dispatch-buffer.jsonl.unread-20261217T130501Z-3f9c01ab"), never over
// anything: no one can make the name ahead of time. Returns the new path.
// Fails with the rename's error.
Result<std::string> MoveAside(const std::string& path, std::string_view tag);

}  // namespace qm::base
