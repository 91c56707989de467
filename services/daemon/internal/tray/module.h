// The tray module: the desktop backend (gtk_backend.cpp) is a shared object
// of its own, kModuleFileName beside the executable, so that only a process
// that shows a tray icon maps GTK and the rest of the desktop libraries.
//
// The daemon opens it with dlopen and reads two C symbols:
//   kModuleBuildSymbol: const char* (), the build stamp the module was
//     compiled with; the daemon calls nothing else unless it equals its own
//     kModuleBuild, as the two share C++ types (Backend, std::string);
//   kModuleEntrySymbol: ModuleEntry, the backend, or null when no display
//     opens. Call on the main thread, which must then call Run.
// The module never unloads: GTK cannot be unloaded once initialised. It
// runs GTK on a thread of its own, which it parks for good, never joined,
// if the display goes away.
#pragma once

#include <string>
#include <string_view>

#include "services/daemon/internal/tray/backend.h"

#ifndef QM_TRAY_MODULE_BUILD
#error "QM_TRAY_MODULE_BUILD is set by the tray's CMakeLists.txt"
#endif

namespace qm::tray {

inline constexpr const char* kModuleFileName = "quivermoss-tray.so";
inline constexpr const char* kModuleBuildSymbol = "qm_tray_module_build";
inline constexpr const char* kModuleEntrySymbol = "qm_tray_module_new_backend";

// Changes with the backend interface and the compiler that built both sides.
inline constexpr std::string_view kModuleBuild = QM_TRAY_MODULE_BUILD;

// What the module takes from the daemon rather than linking a second copy.
struct ModuleHost {
  // Writes one log entry.
  void (*log)(std::string_view message);
  // Replaces path with data atomically; "" or the error's message.
  std::string (*write_file)(const std::string& path, std::string_view data);
};

using ModuleBuildFunc = const char*();
using ModuleEntry = Backend*(const ModuleHost& host);

}  // namespace qm::tray
