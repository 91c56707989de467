/*
 * Keeps the tray menu in memory instead of drawing it: setters change the rows and getters return
 * copies, under one mutex, so a test can read while another thread drives the tray. The row list
 * holds the current state; separate per-item lists grow with each title and tooltip set, so
 * passing values can be checked too. The run hooks store the click handler and a ready flag, which
 * a test waits for before playing a click.
 */
#include "services/daemon/internal/tray/fake_backend.h"

#include <thread>

namespace qm::tray {

void FakeBackend::SetIcon(std::span<const unsigned char> png) {
  std::lock_guard lock(mu_);
  icon_size_ = png.size();
}

void FakeBackend::SetTooltip(const std::string& text) {
  std::lock_guard lock(mu_);
  tooltip_ = text;
}

ItemId FakeBackend::AddItem(const std::string& title, const std::string& tooltip) {
  std::lock_guard lock(mu_);
  // Counts items, not rows, so separators use up no id: item, separator, item gives ids 0 and 1
  // over three rows.
  const auto id = static_cast<ItemId>(titles_.size());
  entries_.push_back(
      {.id = id, .title = title, .tooltip = tooltip, .enabled = true, .visible = true});
  titles_.push_back({title});
  tooltips_.push_back({tooltip});
  return id;
}

void FakeBackend::AddSeparator() {
  std::lock_guard lock(mu_);
  Entry sep;
  sep.separator = true;
  entries_.push_back(std::move(sep));
}

// The caller holds mu_ and must drop the pointer before releasing it, since adding a row may move
// the entries.
FakeBackend::Entry* FakeBackend::FindLocked(ItemId item) {
  for (Entry& e : entries_) {
    if (!e.separator && e.id == item) return &e;
  }
  return nullptr;
}

void FakeBackend::SetTitle(ItemId item, const std::string& title) {
  std::lock_guard lock(mu_);
  if (Entry* e = FindLocked(item)) {
    e->title = title;
    // In range because a found id came from AddItem, which extends both histories; setting the
    // same title again is recorded again.
    titles_[static_cast<size_t>(item)].push_back(title);
  }
}

void FakeBackend::SetItemTooltip(ItemId item, const std::string& tooltip) {
  std::lock_guard lock(mu_);
  if (Entry* e = FindLocked(item)) {
    e->tooltip = tooltip;
    tooltips_[static_cast<size_t>(item)].push_back(tooltip);
  }
}

void FakeBackend::SetEnabled(ItemId item, bool enabled) {
  std::lock_guard lock(mu_);
  if (Entry* e = FindLocked(item)) e->enabled = enabled;
}

void FakeBackend::SetVisible(ItemId item, bool visible) {
  std::lock_guard lock(mu_);
  if (Entry* e = FindLocked(item)) e->visible = visible;
}

std::vector<FakeBackend::Entry> FakeBackend::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

FakeBackend::Entry FakeBackend::Item(ItemId item) const {
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_) {
    if (!e.separator && e.id == item) return e;
  }
  return {};
}

size_t FakeBackend::IconSize() const {
  std::lock_guard lock(mu_);
  return icon_size_;
}

std::string FakeBackend::Tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

std::vector<std::string> FakeBackend::TitleHistory(ItemId item) const {
  std::lock_guard lock(mu_);
  if (item < 0 || static_cast<size_t>(item) >= titles_.size()) return {};
  return titles_[static_cast<size_t>(item)];
}

std::vector<std::string> FakeBackend::TooltipHistory(ItemId item) const {
  std::lock_guard lock(mu_);
  if (item < 0 || static_cast<size_t>(item) >= tooltips_.size()) return {};
  return tooltips_[static_cast<size_t>(item)];
}

void FakeBackend::OnRunning(std::function<void(ItemId)> on_click) {
  std::lock_guard lock(mu_);
  on_click_ = std::move(on_click);
}

void FakeBackend::OnReadyDone() {
  std::lock_guard lock(mu_);
  ready_returned_ = true;
}

bool FakeBackend::WaitReady(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls, as the hooks signal nothing; a zero timeout returns false without checking.
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu_);
      if (on_click_ && ready_returned_) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool FakeBackend::Click(ItemId item) {
  std::function<void(ItemId)> on_click;
  {
    std::lock_guard lock(mu_);
    // Copied so the handler runs unlocked: it may call back into this backend, and mu_ is not
    // recursive.
    on_click = on_click_;
  }
  if (!on_click) return false;
  on_click(item);
  return true;
}

}  // namespace qm::tray
