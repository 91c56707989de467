// Listing one directory in name order.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/platform/file_identity.h"

namespace qm::platform {

struct DirEntry {
  std::string name;
  FileKind kind = FileKind::kOther;  // of the entry itself: a symbolic link is kSymlink
};

// The entries of dir (without "." and ".."), sorted by name byte by byte.
// Fails with a base::PathError "open <dir>: <reason>" (base::IsNotExist
// for a missing directory) or "read <dir>: <reason>".
base::Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

}  // namespace qm::platform
