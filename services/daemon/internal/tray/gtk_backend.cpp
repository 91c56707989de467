// The tray module's one source: the desktop backend, an AppIndicator
// (libayatana-appindicator3) with a GtkMenu. Where no StatusNotifier host
// runs, the indicator falls back to the X11 system tray.
//
// The GTK main loop runs inside Run on the main thread. Every other
// operation is queued for the GTK thread and returns at once, so a caller
// (the service loop, a notifier sleeping its 2 s) never waits for GTK and
// GTK never runs their waits; the queue keeps their order. A click handler
// only hands the click on.
//
// The indicator takes icon files, not bytes: each distinct icon is written
// once into a private folder (0700) under $XDG_RUNTIME_DIR (the temporary
// folder when unset), removed with the backend. The icon's tooltip goes
// into the indicator's title, as it has no tooltip of its own.
#include <errno.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "services/daemon/internal/tray/module.h"

namespace qm::tray {

namespace {

constexpr const char* kIndicatorId = "quivermoss-daemon";

// Thrown by the X I/O error handler, caught by Run around the GTK loop.
class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(const ModuleHost& host) : host_(host) {}
  ~GtkBackend() override;

  void Run(std::function<void()> on_ready, std::function<void()> on_exit,
           std::function<void(ItemId)> on_click) override;
  void Quit() override;
  void SetIcon(std::span<const unsigned char> png) override;
  void SetTooltip(const std::string& text) override;
  ItemId AddItem(const std::string& title, const std::string& tooltip) override;
  void AddSeparator() override;
  void SetTitle(ItemId item, const std::string& title) override;
  void SetItemTooltip(ItemId item, const std::string& tooltip) override;
  void SetEnabled(ItemId item, bool enabled) override;
  void SetVisible(ItemId item, bool visible) override;

 private:
  struct ClickTarget {
    GtkBackend* backend;
    ItemId item;
  };

  // Queues op for the GTK thread; front puts it ahead of what waits.
  void Post(std::function<void()> op, bool front = false);
  static gboolean Drain(gpointer self);
  static void OnActivate(GtkMenuItem*, gpointer target);
  // The icon's file name (without ".png") in the private folder; "" when it
  // cannot be written.
  std::string IconFile(std::span<const unsigned char> png);
  // On the GTK thread only.
  GtkWidget* Widget(ItemId item) const;

  const ModuleHost host_;
  std::mutex mu_;
  std::deque<std::function<void()>> ops_;                         // guarded by mu_
  bool drain_scheduled_ = false;                                  // guarded by mu_
  ItemId next_item_ = 0;                                          // guarded by mu_
  std::string icon_dir_;                                          // guarded by mu_
  std::map<std::vector<unsigned char>, std::string> icon_files_;  // guarded by mu_

  // GTK thread only.
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<GtkWidget*> items_;
  std::vector<std::unique_ptr<ClickTarget>> targets_;
  std::function<void(ItemId)> on_click_;
};

GtkBackend::~GtkBackend() {
  std::lock_guard lock(mu_);
  if (indicator_) g_object_unref(indicator_);
  if (!icon_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(icon_dir_, ec);
  }
}

void GtkBackend::Post(std::function<void()> op, bool front) {
  std::lock_guard lock(mu_);
  if (front) {
    ops_.push_front(std::move(op));
  } else {
    ops_.push_back(std::move(op));
  }
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    g_idle_add(&GtkBackend::Drain, this);
  }
}

gboolean GtkBackend::Drain(gpointer self) {
  auto* b = static_cast<GtkBackend*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(b->mu_);
    batch.swap(b->ops_);
    b->drain_scheduled_ = false;
  }
  for (auto& op : batch) op();
  return G_SOURCE_REMOVE;
}

void GtkBackend::OnActivate(GtkMenuItem*, gpointer target) {
  auto* t = static_cast<ClickTarget*>(target);
  if (t->backend->on_click_) t->backend->on_click_(t->item);
}

GtkWidget* GtkBackend::Widget(ItemId item) const {
  if (item < 0 || static_cast<size_t>(item) >= items_.size()) return nullptr;
  return items_[static_cast<size_t>(item)];
}

void GtkBackend::Run(std::function<void()> on_ready, std::function<void()> on_exit,
                     std::function<void(ItemId)> on_click) {
  on_click_ = std::move(on_click);
  indicator_ = app_indicator_new(kIndicatorId, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  menu_ = gtk_menu_new();
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  // Ready is the first thing the running loop does.
  Post(
      [on_ready = std::move(on_ready)] {
        if (on_ready) on_ready();
      },
      true);
  gtk_main();
  if (on_exit) on_exit();
}

void GtkBackend::Quit() {
  Post([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

std::string GtkBackend::IconFile(std::span<const unsigned char> png) {
  std::vector<unsigned char> bytes(png.begin(), png.end());
  std::lock_guard lock(mu_);
  if (auto it = icon_files_.find(bytes); it != icon_files_.end()) return it->second;
  if (icon_dir_.empty()) {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && *runtime ? runtime : std::filesystem::temp_directory_path();
    std::string pattern = base + "/quivermoss-tray-XXXXXX";
    if (!mkdtemp(pattern.data())) {  // mkdtemp makes it 0700
      host_.log("[tray] warn: icon folder under " + base + ": " + strerror(errno));
      return "";
    }
    icon_dir_ = pattern;
  }
  const std::string name = "tray-icon-" + std::to_string(icon_files_.size());
  const std::string data(bytes.begin(), bytes.end());
  if (std::string err = host_.write_file(icon_dir_ + "/" + name + ".png", data); !err.empty()) {
    host_.log("[tray] warn: write icon: " + err);
    return "";
  }
  icon_files_.emplace(std::move(bytes), name);
  return name;
}

void GtkBackend::SetIcon(std::span<const unsigned char> png) {
  std::string name = IconFile(png);
  if (name.empty()) return;
  std::string dir;
  {
    std::lock_guard lock(mu_);
    dir = icon_dir_;
  }
  Post([this, name = std::move(name), dir = std::move(dir)] {
    // By its file, not by name on an icon theme path: the X11 tray fallback
    // of libayatana-appindicator 0.5.92 reads past the end of the theme's
    // search path list once a theme path is set, and crashes.
    const std::string file = dir + "/" + name + ".png";
    app_indicator_set_icon_full(indicator_, file.c_str(), "");
  });
}

void GtkBackend::SetTooltip(const std::string& text) {
  Post([this, text] { app_indicator_set_title(indicator_, text.c_str()); });
}

ItemId GtkBackend::AddItem(const std::string& title, const std::string& tooltip) {
  ItemId id;
  {
    std::lock_guard lock(mu_);
    id = next_item_++;
  }
  Post([this, id, title, tooltip] {
    GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
    if (!tooltip.empty()) gtk_widget_set_tooltip_text(item, tooltip.c_str());
    targets_.push_back(std::make_unique<ClickTarget>(ClickTarget{this, id}));
    g_signal_connect(item, "activate", G_CALLBACK(&GtkBackend::OnActivate), targets_.back().get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    gtk_widget_show(item);
    if (static_cast<size_t>(id) >= items_.size()) items_.resize(static_cast<size_t>(id) + 1);
    items_[static_cast<size_t>(id)] = item;
  });
  return id;
}

void GtkBackend::AddSeparator() {
  Post([this] {
    GtkWidget* sep = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), sep);
    gtk_widget_show(sep);
  });
}

void GtkBackend::SetTitle(ItemId item, const std::string& title) {
  Post([this, item, title] {
    if (GtkWidget* w = Widget(item)) gtk_menu_item_set_label(GTK_MENU_ITEM(w), title.c_str());
  });
}

void GtkBackend::SetItemTooltip(ItemId item, const std::string& tooltip) {
  Post([this, item, tooltip] {
    if (GtkWidget* w = Widget(item)) {
      gtk_widget_set_tooltip_text(w, tooltip.empty() ? nullptr : tooltip.c_str());
    }
  });
}

void GtkBackend::SetEnabled(ItemId item, bool enabled) {
  Post([this, item, enabled] {
    if (GtkWidget* w = Widget(item)) gtk_widget_set_sensitive(w, enabled);
  });
}

void GtkBackend::SetVisible(ItemId item, bool visible) {
  Post([this, item, visible] {
    if (GtkWidget* w = Widget(item)) gtk_widget_set_visible(w, visible);
  });
}

}  // namespace

}  // namespace qm::tray

extern "C" __attribute__((visibility("default"))) const char* qm_tray_module_build() {
  return QM_TRAY_MODULE_BUILD;
}

extern "C" __attribute__((visibility("default"))) qm::tray::Backend* qm_tray_module_new_backend(
    const qm::tray::ModuleHost& host) {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return new qm::tray::GtkBackend(host);
}
