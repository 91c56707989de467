// Loading the tray module (module.h): the desktop backend, mapped only by a
// process that shows a tray icon.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "services/daemon/internal/tray/backend.h"

namespace qm::tray {

// kModuleFileName in the folder of the running executable.
base::Result<std::string> ModulePath();

// The desktop backend from the module at path. Fails, loading nothing of
// it, when the file is missing, unreadable or not a whole ELF shared object
// (truncated), when it holds no module symbols or another build's; and,
// with the module loaded, when no display opens. Call on the main thread,
// which must then call Run.
base::Result<std::unique_ptr<Backend>> LoadModuleBackend(const std::string& path);

}  // namespace qm::tray
