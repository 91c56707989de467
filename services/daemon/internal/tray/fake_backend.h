// FakeBackend: a backend that records the icon and the menu, for tests of
// the tray and of what drives it. Run behaves as the headless backend's
// (ready at once, blocks until Quit, no log line); Click plays a user's pick.
//
//   auto fake = std::make_shared<tray::FakeBackend>();
//   auto app = tray::NewWithLabel(url, "v1.0.0", "Quivermoss", nullptr, nullptr,
//                                 {.backend = fake});
//   std::jthread loop([&] { app->Run(nullptr); });
//   fake->WaitReady();
//   fake->Click(kQuitItem);
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/daemon/internal/tray/headless_backend.h"

namespace qm::tray {

class FakeBackend final : public HeadlessBackend {
 public:
  // A menu row as the user would see it.
  struct Entry {
    bool separator = false;
    ItemId id = -1;  // -1 for a separator
    std::string title;
    std::string tooltip;
    bool enabled = true;
    bool visible = true;
  };

  // shows_icon: what ShowsIcon answers, as a desktop with a tray host (true)
  // or one without (false).
  explicit FakeBackend(bool shows_icon = true) : HeadlessBackend(false), shows_icon_(shows_icon) {}

  bool ShowsIcon() const override { return shows_icon_; }
  void SetIcon(std::span<const unsigned char> png) override;
  void SetTooltip(const std::string& text) override;
  ItemId AddItem(const std::string& title, const std::string& tooltip) override;
  void AddSeparator() override;
  void SetTitle(ItemId item, const std::string& title) override;
  void SetItemTooltip(ItemId item, const std::string& tooltip) override;
  void SetEnabled(ItemId item, bool enabled) override;
  void SetVisible(ItemId item, bool visible) override;

  // The menu rows in order, separators included.
  std::vector<Entry> Entries() const;
  // One item's row; a default Entry (id -1) when there is no such item.
  Entry Item(ItemId item) const;
  size_t IconSize() const;
  std::string Tooltip() const;
  // Every title the item has had, first to last.
  std::vector<std::string> TitleHistory(ItemId item) const;
  // Every tooltip the item has had, first to last.
  std::vector<std::string> TooltipHistory(ItemId item) const;

  // Waits (real time) until Run has fired ready and returned from it.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The user picks item (the click handler Run was given); false before Run.
  bool Click(ItemId item);

 protected:
  void OnRunning(std::function<void(ItemId)> on_click) override;
  void OnReadyDone() override;

 private:
  Entry* FindLocked(ItemId item);

  const bool shows_icon_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<std::vector<std::string>> titles_;    // by ItemId
  std::vector<std::vector<std::string>> tooltips_;  // by ItemId
  size_t icon_size_ = 0;
  std::string tooltip_;
  std::function<void(ItemId)> on_click_;
  bool ready_returned_ = false;
};

}  // namespace qm::tray
