// Internals of location.cpp that its tests call directly; not for other packages.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace qm::logreader::detail {

// The most recently modified "UTC_Log*.log" file (not a directory) in dir;
// ties keep name order. Fails with "read log directory: <reason>" or
// "no UTC_Log files found".
base::Result<std::string> findMostRecentUTCLog(const std::string& dir);

}  // namespace qm::logreader::detail
