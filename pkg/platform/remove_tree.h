// Removing a directory tree without ever following a symbolic link.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace qm::platform {

// Removes path and, when it is a directory, everything beneath it. A
// symbolic link anywhere in the tree (path itself included) is removed as a
// link; what it points to is never opened or touched. A folder on which
// something is mounted is not entered (its removal fails "Device or
// resource busy"). A missing path is no error. Keeps going past entries it
// cannot remove and fails with the first failure, a base::PathError
// ("unlinkat <path>: <reason>").
base::Result<void> RemoveTree(const std::string& path);

// As RemoveTree, but removes only what is beneath the folder open at dir_fd
// (any descriptor of it, O_PATH too): the folder itself stays, and whatever
// is renamed meanwhile, nothing outside its tree is reached. path names the
// folder in errors.
base::Result<void> RemoveTreeAt(int dir_fd, const std::string& path);

}  // namespace qm::platform
