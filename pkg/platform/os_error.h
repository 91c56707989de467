// Errors from system calls, carrying the errno as base::Errno (file.h).
#pragma once

#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/file.h"

namespace qm::platform {

// "<op> <path>: <strerror(code)>" carrying base::Errno{code}. An empty op or
// path is left out, with its space; both empty give the bare reason.
base::Error OsError(std::string_view op, std::string_view path, int code);

// The errno behind err (through causes and joins), or 0 when it has none.
int OsErrorCodeOf(const base::Error& err);

// True when err comes from a call that failed because the path does not exist.
bool IsNotExist(const base::Error& err);

}  // namespace qm::platform
