// What the entry point needs of the tray application and of run
// supervision, as a narrow interface: the tray's event loop on the main
// thread, its click queues and callbacks for the service, and the
// supervised runs of the service. NewHeadlessTray and RunSupervised are the
// forms used without a desktop tray; the desktop tray plugs in behind the
// same interface.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "services/daemon/internal/daemon/service.h"

namespace qm::cmd {

class TrayApp {
 public:
  virtual ~TrayApp() = default;
  // The click queues (each holding one pending click) and the callbacks the
  // service drives, bound to this tray.
  virtual daemon::TrayHooks Hooks() = 0;
  // Status "● Tracking".
  virtual void SetTracking() = 0;
  // Runs before the event loop ends through the tray's Quit item.
  virtual void SetBeforeQuit(std::function<void()> hook) = 0;
  // The event loop, on the calling thread, until Quit; on_ready runs once
  // the menu exists.
  virtual void Run(std::function<void()> on_ready) = 0;
  // Ends the event loop (once; later calls do nothing).
  virtual void Quit() = 0;
};

// A tray without a window: the same queues (nothing clicks them), the
// status changes written as log lines, and an event loop that only waits
// for Quit.
std::unique_ptr<TrayApp> NewHeadlessTray(std::string label);

using RunFunc = std::function<base::Result<void>(const base::Context&)>;

// One supervised run of the service. No error: the tray quits. An error:
// "[daemon] stopped reason=run_error:<error>"; a headless process then
// ends with exit code 1 (exit), a desktop one keeps the tray up alone until
// ctx ends.
void RunSupervised(const base::Context& ctx, const RunFunc& run, TrayApp& tray, bool headless,
                   const std::function<void(int)>& exit);

// "[daemon] stopped reason=<reason>[:<error>]".
void LogShutdown(std::string_view reason, const std::optional<base::Error>& err = std::nullopt);

}  // namespace qm::cmd
