// GtkBackend: the desktop tray, an AppIndicator (libayatana-appindicator3)
// with a GtkMenu. Where no StatusNotifier host runs, the indicator falls back
// to the X11 system tray.
//
// The GTK main loop runs inside Run on the main thread. Every other
// operation is queued for the GTK thread and returns at once, so a caller
// (the service loop, a notifier sleeping its 2 s) never waits for GTK and
// GTK never runs their waits; the queue keeps their order. A click handler
// only hands the click on.
//
// The indicator takes icon names, not bytes: each distinct icon is written
// once into a private folder (0700) under $XDG_RUNTIME_DIR (the temporary
// folder when unset), removed with the backend, which is the indicator's
// icon theme path. The icon's tooltip goes into the indicator's title, as
// it has no tooltip of its own.
#pragma once

#include <memory>

#include "services/daemon/internal/tray/backend.h"

namespace qm::tray {

// The desktop backend, or null when no display opens (gtk_init_check
// fails). Call on the main thread, which must then call Run.
std::unique_ptr<Backend> NewGtkBackend();

}  // namespace qm::tray
