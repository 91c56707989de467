// HeadlessBackend: the tray backend without a window, for a process with
// the headless switch set or no display. Run fires ready at once and blocks
// until Quit; item operations only count the items.
#pragma once

#include <condition_variable>
#include <mutex>

#include "services/daemon/internal/tray/backend.h"

namespace qm::tray {

class HeadlessBackend : public Backend {
 public:
  // log_line: Run logs "[tray] headless: the daemon runs without a tray icon".
  explicit HeadlessBackend(bool log_line = true) : log_line_(log_line) {}

  void Run(std::function<void()> on_ready, std::function<void()> on_exit,
           std::function<void(ItemId)> on_click) override;
  void Quit() override;

  bool ShowsIcon() const override { return false; }
  void SetIcon(std::span<const unsigned char>) override {}
  void SetTooltip(const std::string&) override {}
  ItemId AddItem(const std::string& title, const std::string& tooltip) override;
  void AddSeparator() override {}
  void SetTitle(ItemId, const std::string&) override {}
  void SetItemTooltip(ItemId, const std::string&) override {}
  void SetEnabled(ItemId, bool) override {}
  void SetVisible(ItemId, bool) override {}

 protected:
  // Called by Run with the click handler before ready fires.
  virtual void OnRunning(std::function<void(ItemId)> on_click) { static_cast<void>(on_click); }
  // Called by Run once on_ready has returned.
  virtual void OnReadyDone() {}

 private:
  const bool log_line_;
  std::mutex mu_;
  std::condition_variable quit_cv_;
  bool quit_ = false;     // guarded by mu_
  ItemId next_item_ = 0;  // guarded by mu_
};

}  // namespace qm::tray
