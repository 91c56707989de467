/*
 * Provides a tray without a window and runs the service once beside it. The tray hands out click
 * queues and callbacks, turns status changes into log lines, and blocks in its event loop until
 * Quit sets a flag. RunSupervised calls the service and uses the outcome to quit the tray at once,
 * call exit, or wait for the context first. One mutex guards the tray's changing state, so
 * callbacks can come from other threads while Run waits.
 */
#include "services/daemon/cmd/daemon/shell_parts.h"

#include <condition_variable>
#include <mutex>

#include "pkg/base/log.h"

namespace qm::cmd {

namespace {

class HeadlessTray final : public TrayApp {
 public:
  explicit HeadlessTray(std::string label) : label_(std::move(label)) {}

  daemon::TrayHooks Hooks() override {
    daemon::TrayHooks h;
    h.sync_now = sync_now_;
    h.grant_access = grant_access_;
    h.try_again = try_again_;
    h.retry_setup = retry_setup_;
    h.install_update = install_update_;
    h.check_for_updates = check_for_updates_;
    // The callbacks hold a bare pointer to this tray, so it must outlive each copy of the hooks.
    h.set_waiting_for_arena = [this](bool waiting) {
      Status(waiting ? "◌ Waiting for Arena..." : "● Tracking");
    };
    h.set_setup_required = [this](bool on) {
      // Turning the state off logs nothing; the old status stays until another one replaces it.
      if (on) Status("Setup required");
    };
    h.set_keychain_error = [this](bool on) {
      if (on) Status("Keychain error");
    };
    h.set_sync_degraded = [this](bool on) { Status(on ? "Sync issues" : "● Tracking"); };
    return h;
  }
  void SetTracking() override { Status("● Tracking"); }
  void SetBeforeQuit(std::function<void()> hook) override {
    std::lock_guard lock(mu_);
    before_quit_ = std::move(hook);
  }
  void Run(std::function<void()> on_ready) override {
    // Called before the lock is taken, so on_ready may itself set a status or call Quit without a
    // deadlock.
    if (on_ready) on_ready();
    std::unique_lock lock(mu_);
    // The flag is tested before waiting, so a Quit that came earlier ends the loop at once.
    cv_.wait(lock, [this] { return quit_; });
  }
  void Quit() override {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
  }

 private:
  // Without a window the status is a log line, once per change.
  void Status(std::string_view text) {
    std::lock_guard lock(mu_);
    if (text == status_) return;
    status_ = std::string(text);
    base::Logf("[tray] {}: {}", label_, text);
  }

  const std::string label_;
  daemon::ClickQueue sync_now_ = base::MakeChan<daemon::Click>(1);
  daemon::ClickQueue grant_access_ = base::MakeChan<daemon::Click>(1);
  daemon::ClickQueue try_again_ = base::MakeChan<daemon::Click>(1);
  daemon::ClickQueue retry_setup_ = base::MakeChan<daemon::Click>(1);
  daemon::ClickQueue install_update_ = base::MakeChan<daemon::Click>(1);
  daemon::ClickQueue check_for_updates_ = base::MakeChan<daemon::Click>(1);
  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  bool quit_ = false;
  std::string status_;
  std::function<void()> before_quit_;
};

}  // namespace

std::unique_ptr<TrayApp> NewHeadlessTray(std::string label) {
  return std::make_unique<HeadlessTray>(std::move(label));
}

void LogShutdown(std::string_view reason, const std::optional<base::Error>& err) {
  if (err) {
    base::Logf("[daemon] stopped reason={}:{}", reason, err->message());
  } else {
    base::Logf("[daemon] stopped reason={}", reason);
  }
}

void RunSupervised(const base::Context& ctx, const RunFunc& run, TrayApp& tray, bool headless,
                   const std::function<void(int)>& exit) {
  auto ran = run(ctx);
  if (ran) {
    tray.Quit();
    return;
  }
  LogShutdown("run_error", ran.error());
  // The tray is not told to quit on this path; ending the process is left to exit.
  if (headless) return exit(1);
  // The tray stays up with the error until the stop signal.
  ctx.Wait();
  tray.Quit();
}

}  // namespace qm::cmd
