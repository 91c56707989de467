/*
 * Takes the place of a desktop tray by parking the thread that calls Run. Run reports ready, then
 * sleeps until Quit sets the flag the two share under mu_.
 */
#include "services/daemon/internal/tray/headless_backend.h"

#include "pkg/base/log.h"

namespace qm::tray {

void HeadlessBackend::Run(std::function<void()> on_ready, std::function<void()> on_exit,
                          std::function<void(ItemId)> on_click) {
  OnRunning(std::move(on_click));
  if (log_line_) base::Log("[tray] headless: the daemon runs without a tray icon");
  if (on_ready) on_ready();
  OnReadyDone();
  {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so a Quit made earlier, even from on_ready, is not
    // lost.
    quit_cv_.wait(lock, [&] { return quit_; });
  }
  if (on_exit) on_exit();
}

void HeadlessBackend::Quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  quit_cv_.notify_all();
}

ItemId HeadlessBackend::AddItem(const std::string&, const std::string&) {
  std::lock_guard lock(mu_);
  return next_item_++;
}

std::unique_ptr<Backend> NewHeadlessBackend() { return std::make_unique<HeadlessBackend>(); }

}  // namespace qm::tray
