// Removing a directory tree without ever following a symbolic link.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace qm::platform {

// Removes path and, when it is a directory, everything beneath it. A
// symbolic link anywhere in the tree (path itself included) is removed as a
// link; what it points to is never opened or touched. A missing path is no
// error. Keeps going past entries it cannot remove and fails with the first
// failure, a base::PathError ("unlinkat <path>: <reason>").
base::Result<void> RemoveTree(const std::string& path);

}  // namespace qm::platform
