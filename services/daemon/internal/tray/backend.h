// Backend: the tray-icon library behind the App, one small interface with
// three implementations: the desktop indicator (the tray module, module.h), a headless
// one without a window (headless_backend.h) and a recording one for tests
// (fake_backend.h).
//
// Every operation but Run may be called from any task and returns without
// waiting for the event loop; operations on one backend take effect in the
// order they were called.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

namespace qm::tray {

// A menu item, numbered from 0 in the order items were added.
using ItemId = int;

class Backend {
 public:
  virtual ~Backend() = default;

  // Runs the event loop until Quit, blocking the calling thread (the
  // process's main thread): on_ready once, from inside the loop, when it is
  // up (items may be added from then on); on_exit once the loop has ended,
  // on the calling thread, before Run returns. on_click(item) runs when the
  // user picks an item; it must only hand the click on, never block. Should
  // the display go away, one line says so and Run goes on as the headless
  // backend's does (on_ready from Run if the loop had not yet called it),
  // until Quit. Called at most once.
  virtual void Run(std::function<void()> on_ready, std::function<void()> on_exit,
                   std::function<void(ItemId)> on_click) = 0;
  // Ends the loop; before Run, makes Run return right after on_ready. Safe
  // more than once.
  virtual void Quit() = 0;

  // Whether the icon is on screen now. Inside on_ready it is settled: false
  // without a display or a tray host, even if one starts later.
  virtual bool ShowsIcon() const = 0;

  // The icon from PNG bytes (copied), and the icon's tooltip.
  virtual void SetIcon(std::span<const unsigned char> png) = 0;
  virtual void SetTooltip(const std::string& text) = 0;

  // Appends an enabled, visible item, or a separator.
  virtual ItemId AddItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void AddSeparator() = 0;

  virtual void SetTitle(ItemId item, const std::string& title) = 0;
  virtual void SetItemTooltip(ItemId item, const std::string& tooltip) = 0;
  virtual void SetEnabled(ItemId item, bool enabled) = 0;
  virtual void SetVisible(ItemId item, bool visible) = 0;
};

// The headless backend (no window; logs that the daemon runs without a tray
// icon).
std::unique_ptr<Backend> NewHeadlessBackend();

// The headless backend when headless is set or neither DISPLAY nor
// WAYLAND_DISPLAY is; else the desktop one from the tray module beside the
// executable (module_loader.h; call on the main thread), or, when that
// fails, one line saying why and the headless backend.
std::unique_ptr<Backend> NewBackend(bool headless);

}  // namespace qm::tray
