// The tray module's one source: the desktop backend, an AppIndicator
// (libayatana-appindicator3) with a GtkMenu. Where no StatusNotifier host
// runs, the indicator falls back to the X11 system tray.
//
// GTK runs on a thread of its own, the GUI thread: it opens the display,
// then runs the GTK main loop while Run waits on the calling thread. Every
// other operation is queued for the GUI thread and returns at once, so a
// caller (the service loop, a notifier sleeping its 2 s) never waits for
// GTK and GTK never runs their waits; the queue keeps their order. A click
// handler only hands the click on.
//
// Should the X display go away, Xlib's I/O error handler ends the process
// (GDK's calls _exit) and must not return; nor can it be unwound, as GTK's
// and Xlib's frames below it hold their state. Ours says so in one line,
// drops every later operation, and parks the GUI thread for the rest of
// the process: Run then goes on as the headless backend does, until Quit,
// and nothing waits for that thread again.
//
// The icon shows only where a tray host runs: a StatusNotifier watcher on
// the session bus, or an X11 system tray (the owner of _NET_SYSTEM_TRAY_S<n>).
// Without one the backend says so once, with what to install, and runs as
// the headless one does (the App logs each status change), checking every
// kHostPollSeconds; the indicator is made once a host is there.
//
// GLib's own messages (Gdk-CRITICAL and the like, from GTK and the
// indicator) are dropped: they say nothing the player can act on, and the
// daemon's log is the player's.
//
// The indicator takes icon files, not bytes: each distinct icon is written
// once into a private folder (0700) under $XDG_RUNTIME_DIR (the temporary
// folder when unset), removed with the backend. The icon's tooltip goes
// into the indicator's title, as it has no tooltip of its own.
#include <X11/Xlib.h>
#include <errno.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "services/daemon/internal/tray/module.h"

namespace qm::tray {

namespace {

constexpr const char* kIndicatorId = "quivermoss-daemon";
constexpr guint kHostPollSeconds = 2;
constexpr gint kBusCallTimeoutMs = 1000;

constexpr const char* kNoTrayHost =
    "[tray] warn: no tray host: neither a StatusNotifier host (org.kde.StatusNotifierWatcher on "
    "the session bus) nor an X11 system tray runs, so no tray icon or menu can show; the daemon "
    "runs without them and logs each status change, and shows the icon once a tray host starts. "
    "On GNOME install and enable the AppIndicator extension "
    "(gnome-shell-extension-appindicator), then log in again; KDE Plasma has its own; elsewhere "
    "add a system tray to the panel, or run one (trayer)";

GLogWriterOutput DropGLibMessage(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}

// Whether the session bus has a StatusNotifier watcher. Only a bus that is
// there is asked: GIO would otherwise start one for us.
bool StatusNotifierWatcherRuns() {
  const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Whether an X11 system tray manages the display's default screen.
bool X11SystemTrayRuns() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
  return XGetSelectionOwner(dpy, XInternAtom(dpy, name.c_str(), False)) != None;
}

bool TrayHostRuns() { return X11SystemTrayRuns() || StatusNotifierWatcherRuns(); }

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(const ModuleHost& host) : host_(host) {}
  ~GtkBackend() override;

  // Starts the GUI thread and waits until it has opened the display; false
  // (the thread ended) when no display opens.
  bool Open();

  void Run(std::function<void()> on_ready, std::function<void()> on_exit,
           std::function<void(ItemId)> on_click) override;
  void Quit() override;
  bool ShowsIcon() const override { return icon_shown_.load(); }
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
  enum class Opening { kWaiting, kOpen, kNoDisplay };

  // The GUI thread: opens the display, then, once Run asks, runs the loop.
  void GuiThread();
  // Xlib's I/O error handler: on the GUI thread, never returns.
  [[noreturn]] static int OnDisplayGone(Display* dpy);
  // Queues op for the GUI thread; front puts it ahead of what waits.
  void Post(std::function<void()> op, bool front = false);
  void PostLocked(std::function<void()> op, bool front = false);  // mu_ held
  static gboolean Drain(gpointer self);
  static void OnActivate(GtkMenuItem*, gpointer target);
  // The caller's on_ready, at most once: from the loop, or from Run when
  // the display went away first.
  void TakeReady();
  // Makes the indicator with what was set so far (GUI thread).
  void ShowIndicator();
  static gboolean PollHost(gpointer self);
  // The icon's file name (without ".png") in the private folder; "" when it
  // cannot be written.
  std::string IconFile(std::span<const unsigned char> png);
  // On the GUI thread only.
  GtkWidget* Widget(ItemId item) const;

  // The one backend whose GUI thread has opened the display.
  static std::atomic<GtkBackend*> open_;

  // Set when the indicator is made (before ready fires, when a host runs
  // already), cleared when the display goes.
  std::atomic<bool> icon_shown_{false};

  const ModuleHost host_;
  std::thread gui_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  Opening opening_ = Opening::kWaiting;
  bool run_ = false;           // Run was entered
  bool closing_ = false;       // the backend goes, maybe without Run
  bool loop_ended_ = false;    // the GUI thread is done with GTK
  bool display_gone_ = false;  // from then on ops are dropped
  bool quit_ = false;
  std::function<void()> on_ready_;
  std::deque<std::function<void()>> ops_;
  bool drain_scheduled_ = false;
  ItemId next_item_ = 0;
  std::string icon_dir_;
  std::map<std::vector<unsigned char>, std::string> icon_files_;

  // Set before Run lets the loop start; read on the GUI thread.
  std::function<void(ItemId)> on_click_;
  // GUI thread only.
  AppIndicator* indicator_ = nullptr;  // made once a tray host runs
  std::string icon_file_;              // what the indicator shows, once made
  std::string title_;
  GtkWidget* menu_ = nullptr;
  std::vector<GtkWidget*> items_;
  std::vector<std::unique_ptr<ClickTarget>> targets_;
};

std::atomic<GtkBackend*> GtkBackend::open_{nullptr};

GtkBackend::~GtkBackend() {
  bool parked;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    parked = display_gone_;
    cv_.notify_all();
  }
  GtkBackend* self = this;
  open_.compare_exchange_strong(self, nullptr);
  if (gui_.joinable()) {
    // A parked GUI thread never ends; it touches nothing of ours again.
    if (parked) {
      gui_.detach();
    } else {
      gui_.join();
    }
  }
  if (!icon_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(icon_dir_, ec);
  }
}

bool GtkBackend::Open() {
  gui_ = std::thread([this] { GuiThread(); });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return opening_ != Opening::kWaiting; });
  if (opening_ == Opening::kOpen) return true;
  lock.unlock();
  gui_.join();
  return false;
}

void GtkBackend::GuiThread() {
  pthread_setname_np(pthread_self(), "tray-gui");
  // Before GTK can say anything; once per process.
  static std::once_flag quiet;
  std::call_once(quiet, [] { g_log_set_writer_func(&DropGLibMessage, nullptr, nullptr); });
  const bool opened = gtk_init_check(nullptr, nullptr);
  if (opened) {
    open_.store(this);
    // GDK installs its own handler as it opens the display: ours replaces it.
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(&OnDisplayGone);
  }
  {
    std::unique_lock lock(mu_);
    opening_ = opened ? Opening::kOpen : Opening::kNoDisplay;
    cv_.notify_all();
    if (!opened) return;
    cv_.wait(lock, [&] { return run_ || closing_; });
    if (!run_) return;
  }
  menu_ = gtk_menu_new();
  if (TrayHostRuns()) {
    ShowIndicator();
  } else {
    host_.log(kNoTrayHost);
    g_timeout_add_seconds(kHostPollSeconds, &GtkBackend::PollHost, this);
  }
  gtk_main();
  if (indicator_) g_object_unref(indicator_);
  indicator_ = nullptr;
  std::lock_guard lock(mu_);
  loop_ended_ = true;
  cv_.notify_all();
}

void GtkBackend::ShowIndicator() {
  indicator_ = app_indicator_new(kIndicatorId, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  if (!icon_file_.empty()) app_indicator_set_icon_full(indicator_, icon_file_.c_str(), "");
  if (!title_.empty()) app_indicator_set_title(indicator_, title_.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  icon_shown_.store(true);
}

gboolean GtkBackend::PollHost(gpointer self) {
  auto* b = static_cast<GtkBackend*>(self);
  if (!TrayHostRuns()) return G_SOURCE_CONTINUE;
  b->host_.log("[tray] a tray host runs now; showing the tray icon");
  b->ShowIndicator();
  return G_SOURCE_REMOVE;
}

int GtkBackend::OnDisplayGone(Display* dpy) {
  if (GtkBackend* b = open_.load()) {
    b->icon_shown_.store(false);
    b->host_.log(std::string("[tray] warn: the display ") + DisplayString(dpy) +
                 " went away; running without a tray icon");
    // Under the lock: Run may return, and the backend go, once it is
    // released.
    std::lock_guard lock(b->mu_);
    b->display_gone_ = true;
    b->ops_.clear();
    b->cv_.notify_all();
  }
  // Xlib locked the display for this handler, for the exit it expects on
  // this thread; the process ends from another one, whose exit handlers
  // (libGLX's) lock it too.
  XUnlockDisplay(dpy);
  // Xlib and GDK hold their state in the frames below: nothing may unwind
  // or return through them, and GTK cannot be used again.
  for (;;) pause();
}

void GtkBackend::Post(std::function<void()> op, bool front) {
  std::lock_guard lock(mu_);
  PostLocked(std::move(op), front);
}

void GtkBackend::PostLocked(std::function<void()> op, bool front) {
  if (display_gone_) return;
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

void GtkBackend::TakeReady() {
  std::function<void()> on_ready;
  {
    std::lock_guard lock(mu_);
    on_ready.swap(on_ready_);
  }
  if (on_ready) on_ready();
}

void GtkBackend::Run(std::function<void()> on_ready, std::function<void()> on_exit,
                     std::function<void(ItemId)> on_click) {
  on_click_ = std::move(on_click);
  std::unique_lock lock(mu_);
  on_ready_ = on_ready ? std::move(on_ready) : [] {};
  run_ = true;
  cv_.notify_all();
  // Ready is the first thing the running loop does.
  PostLocked([this] { TakeReady(); }, true);
  cv_.wait(lock, [&] { return loop_ended_ || display_gone_; });
  if (!loop_ended_) {
    // Without the display the daemon goes on as with the headless tray.
    lock.unlock();
    TakeReady();
    lock.lock();
    cv_.wait(lock, [&] { return loop_ended_ || quit_; });
  }
  lock.unlock();
  if (on_exit) on_exit();
}

void GtkBackend::Quit() {
  // All under the lock: without a display, Run may return, and the backend
  // go, once it is released.
  std::lock_guard lock(mu_);
  quit_ = true;
  cv_.notify_all();
  PostLocked([] {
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
    icon_file_ = dir + "/" + name + ".png";
    if (indicator_) app_indicator_set_icon_full(indicator_, icon_file_.c_str(), "");
  });
}

void GtkBackend::SetTooltip(const std::string& text) {
  Post([this, text] {
    title_ = text;
    if (indicator_) app_indicator_set_title(indicator_, title_.c_str());
  });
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
  auto backend = std::make_unique<qm::tray::GtkBackend>(host);
  return backend->Open() ? backend.release() : nullptr;
}
