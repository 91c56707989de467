// The desktop tray on a real X display: Xvfb with the trayer tray host,
// both started here, and the backend from the tray module. Skips when the
// programs are absent.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/tray/app.h"
#include "services/daemon/internal/tray/module_loader.h"

namespace qm::tray {
namespace {

using namespace std::chrono_literals;

bool OnPath(const std::string& program) {
  return system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Starts argv as a child with its output discarded (stdout kept when
// out_fd is given) and no other descriptor of ours but keep_fd (a death
// test's parent waits for its pipe to close); returns its pid.
pid_t Spawn(const std::vector<std::string>& argv, int out_fd = -1, int keep_fd = -1) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    dup2(null_fd, 2);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep_fd) close(fd);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void Kill(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// A command's standard output, trimmed.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Xvfb on a free display, then trayer on it when with_tray_host.
class XSession {
 public:
  bool Start(bool with_tray_host = true) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    xvfb_ = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "640x480x24",
                   "-nolisten", "tcp"},
                  -1, fds[1]);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return false;
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no StatusNotifier host: the X11 tray
    unsetenv("WAYLAND_DISPLAY");
    return !with_tray_host || StartTrayHost();
  }
  bool StartTrayHost() {
    trayer_ = Spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                     "--height", "32", "--SetDockType", "true", "--expand", "false"});
    return testutil::WaitFor([] { return !Output("xdotool search --class trayer").empty(); });
  }
  ~XSession() {
    Kill(trayer_);
    StopDisplay();
  }
  void StopDisplay() {
    Kill(xvfb_);
    xvfb_ = -1;
  }
  const std::string& display() const { return display_; }

 private:
  pid_t xvfb_ = -1, trayer_ = -1;
  std::string display_;
};

// The status icon embedded in the tray: the window named for the label,
// inside trayer's panel.
struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};
std::optional<Geometry> TrayIcon(const std::string& label) {
  const std::string id =
      Output("xdotool search --onlyvisible --name '^" + label + "$' 2>/dev/null | head -1");
  if (id.empty()) return std::nullopt;
  const std::string info = Output("xwininfo -id " + id);
  Geometry g;
  const auto field = [&](const std::string& name, int& out) {
    const size_t at = info.find(name);
    return at != std::string::npos && sscanf(info.c_str() + at + name.size(), "%d", &out) == 1;
  };
  if (!field("Absolute upper-left X:", g.x) || !field("Absolute upper-left Y:", g.y) ||
      !field("Width:", g.w) || !field("Height:", g.h) || g.w < 8) {
    return std::nullopt;
  }
  return g;
}

TEST(GtkTray, IconMenuClicksAndQuitOnARealDisplay) {
  for (const char* program : {"Xvfb", "trayer", "xdotool", "xwininfo"}) {
    if (!OnPath(program)) GTEST_SKIP() << program << " not installed";
  }
  XSession x;
  if (!x.Start()) GTEST_SKIP() << "no X display with a tray host could be started";
  auto loaded = LoadModuleBackend(QM_TRAY_MODULE);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  std::unique_ptr<Backend> backend = std::move(*loaded);

  base::LogCapture logs;
  auto app = NewWithLabel("https://app.test", "v0.7.0", "Quivermoss", nullptr, nullptr,
                          {.backend = std::move(backend)});
  std::atomic<bool> before_quit{false};
  app->SetBeforeQuit([&] { before_quit = true; });
  std::future<void> checks;
  app->Run([&] {
    // On the GTK thread: hold it busy while another task calls setters.
    // A setter that waited for it would never return: the bound only ends
    // the test.
    auto setters = std::async(std::launch::async, [&] {
      for (int i = 0; i < 1000; ++i) {
        app->SetStatus(i % 2 ? StatusTracking : StatusError);
        app->SetLastSync(std::chrono::system_clock::now());
      }
    });
    ASSERT_EQ(setters.wait_for(60s), std::future_status::ready)
        << "a setter waited for the busy GTK thread";
    checks = std::async(std::launch::async, [&] {
      std::optional<Geometry> icon;
      EXPECT_TRUE(
          testutil::WaitFor([&] { return (icon = TrayIcon("Quivermoss")).has_value(); }, 30s))
          << "no icon in the tray";
      if (icon) {
        // The open menu is a window of its own: keys go to it once it shows.
        const auto visible = [] {
          return std::stoi("0" + Output("xdotool search --onlyvisible --class '' | wc -l"));
        };
        const int closed = visible();
        const auto open_menu = [&] {
          system(fmt::format("xdotool mousemove {} {} click 1", icon->x + icon->w / 2,
                             icon->y + icon->h / 2)
                     .c_str());
          return testutil::WaitFor([&] { return visible() > closed; }, 30s);
        };
        EXPECT_TRUE(open_menu()) << "the menu did not open";
        // The first enabled item is Check for Updates.
        system("xdotool key Down Return");
        EXPECT_TRUE(testutil::WaitFor([&] { return app->CheckForUpdates()->Len() == 1; }, 30s))
            << "Check for Updates did not reach its queue";
        EXPECT_TRUE(testutil::WaitFor([&] { return visible() == closed; }, 30s))
            << "the menu did not close";
        EXPECT_TRUE(open_menu()) << "the menu did not open again";
        system("xdotool key Up Return");  // from the top, Up wraps to Quit
        if (!testutil::WaitFor([&] { return before_quit.load(); }, 30s)) {
          ADD_FAILURE() << "Quit did not run the before-quit hook";
          app->Quit();
        }
      } else {
        app->Quit();
      }
    });
  });
  checks.wait();
  EXPECT_TRUE(before_quit.load());
  EXPECT_TRUE(
      logs.Contains("[tray] setup: activation policy set OK -> Accessory (icon can render)"));
  EXPECT_TRUE(logs.Contains("[tray] setup: icon set (963 bytes)"));
}

// The X server ends while the tray's loop runs, or before it has started:
// one line, on_ready once, setters that draw nothing, Quit ends Run and
// on_quit runs; then the process exits as usual, its GUI thread parked.
// Exits 0 when all of that held. No tray host: the loss needs none.
int LoseTheDisplay(bool before_run) {
  XSession x;
  if (!x.Start(false)) return 2;
  auto loaded = LoadModuleBackend(QM_TRAY_MODULE);
  if (!loaded) return 3;
  base::LogCapture logs;
  std::atomic<int> readies{0}, quits{0};
  std::promise<void> ready;
  auto app = NewWithLabel("https://app.test", "v0.7.0", "Quivermoss", nullptr, [&] { ++quits; },
                          {.backend = std::move(*loaded)});
  if (before_run) x.StopDisplay();
  auto checks = std::async(std::launch::async, [&] {
    const bool readied = ready.get_future().wait_for(60s) == std::future_status::ready;
    if (!before_run) x.StopDisplay();  // on_ready came from the running loop
    const bool said = testutil::WaitFor(
        [&] {
          return logs.Contains("[tray] warn: the display " + x.display() +
                               " went away; running without a tray icon");
        },
        60s);
    app->SetStatus(StatusError);
    app->NotifyUpdateAvailable("1.0.0", "");
    app->Quit();
    return readied && said;
  });
  app->Run([&] {
    if (readies++ == 0) ready.set_value();
  });
  const bool held = checks.get() && readies == 1 && quits == 1;
  app.reset();
  return held ? 0 : 4;
}

// A display without a tray host (stock GNOME without its AppIndicator
// extension): one line saying so and what to install, a tray that works
// without an icon (ready, setters, each status change logged), then the
// icon once a host starts. Nothing of GLib's reaches standard error, which
// goes to err_path. Exits 0 when all of that held.
int NoTrayHostThenOne(const std::string& err_path) {
  const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err_fd < 0 || dup2(err_fd, 2) < 0) return 2;
  XSession x;
  if (!x.Start(false)) return 3;
  auto loaded = LoadModuleBackend(QM_TRAY_MODULE);
  if (!loaded) return 4;
  base::LogCapture logs;
  std::promise<void> ready;
  auto app = NewWithLabel("https://app.test", "v0.7.0", "Quivermoss", nullptr, nullptr,
                          {.backend = std::move(*loaded)});
  auto checks = std::async(std::launch::async, [&] {
    int failed = 0;
    if (ready.get_future().wait_for(60s) != std::future_status::ready) failed |= 1 << 0;
    if (!testutil::WaitFor([&] { return logs.Contains("[tray] warn: no tray host: "); }, 30s) ||
        !logs.Contains("gnome-shell-extension-appindicator")) {
      failed |= 1 << 1;
    }
    // No icon shows yet: no line may say one does.
    if (logs.Contains("icon can render") || logs.Contains("[tray] setup: icon set")) {
      failed |= 1 << 7;
    }
    app->SetStatus(StatusWaitingForArena);
    if (!logs.Contains("[tray] status: \u25cc Waiting for Arena...")) failed |= 1 << 2;
    if (TrayIcon("Quivermoss")) failed |= 1 << 3;
    if (!x.StartTrayHost()) failed |= 1 << 4;
    if (!testutil::WaitFor([&] { return logs.Contains("[tray] a tray host runs now"); }, 30s)) {
      failed |= 1 << 5;
    }
    if (!testutil::WaitFor([] { return TrayIcon("Quivermoss").has_value(); }, 30s)) {
      failed |= 1 << 6;
    }
    app->Quit();
    return failed;
  });
  app->Run([&] { ready.set_value(); });
  const int failed = checks.get();
  app.reset();
  const std::string err = testutil::ReadFile(err_path);
  for (const char* noise : {"Gdk-", "Gtk-", "GLib-", "CRITICAL", "WARNING"}) {
    if (err.find(noise) != std::string::npos) return 100;
  }
  return failed == 0 ? 0 : 10 + failed;
}

TEST(GtkTrayDeathTest, WithoutATrayHostOneLineThenTheIconOnceOneStarts) {
  for (const char* program : {"Xvfb", "trayer", "xdotool", "xwininfo"}) {
    if (!OnPath(program)) GTEST_SKIP() << program << " not installed";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testutil::TempDir dir;
  const std::string err = (dir / "stderr").string();
  EXPECT_EXIT(exit(NoTrayHostThenOne(err)), ::testing::ExitedWithCode(0), "")
      << testutil::ReadFile(err);
}

// In a process of its own: GTK keeps the display it first opened for life.
TEST(GtkTrayDeathTest, TheDisplayGoingAwayLeavesAWorkingTrayWithoutAWindow) {
  if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool before_run : {false, true}) {
    SCOPED_TRACE(before_run ? "before Run" : "while running");
    EXPECT_EXIT(exit(LoseTheDisplay(before_run)), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace qm::tray
