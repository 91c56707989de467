// Tests only: a service against a local fake cloud API on a fake clock, a
// scripted credential store and a recording tray, for the key, collection
// and update tests, and a peer that reaches the operations they drive.
// Include it after pkg/testutil/fake_http.h and pkg/testutil/testutil.h
// (only test files may include those).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "services/daemon/internal/daemon/service.h"

namespace qm::daemon {

struct KeySyncTestPeer {
  Service& s;

  dispatch::Refresher& Refresher() { return *s.seams_.keychain_refresher; }
  const Seams& seams() { return s.seams_; }
  std::string Token() { return s.dispatcher_->Token(); }
  std::optional<base::Error> KeychainErr() { return s.GetKeychainErr(); }
  void SetKeychainErr(std::optional<base::Error> e) { s.SetKeychainErr(std::move(e)); }
  std::string AuthStatus() { return s.ComputeAuthStatus(); }
  bool RingSaverWaiting() { return s.ring_file_->Waiting(); }
  bool AuthPaused() { return s.auth_paused_.load(); }
  bool UpgradeRequired() { return s.upgrade_required_.load(); }
  int32_t ScanFailures() { return s.consecutive_scan_failures_.load(); }
  void SetScanFailures(int32_t n) { s.consecutive_scan_failures_.store(n); }
  bool TakeScanSlot() { return s.TryAcquireScanSem(); }
  void ReleaseScanSlot() { s.ReleaseScanSem(); }
  void CheckHelper(const base::Context& ctx) { s.CheckHelperOnStartup(ctx); }
  void Sync(const base::Context& ctx) { s.PerformCollectionSync(ctx); }
  void Calibrate(int64_t expected) {
    s.CalibrateCollectionScan(s.collection_hooks_.find_mtga_pid, s.collection_hooks_.new_client,
                              expected);
  }
  void SetHelperStale(bool stale) { s.helper_stale_.store(stale); }
  void Install(const base::Context& ctx) { s.HandleInstallUpdate(ctx); }
  void UpgradeRequiredCallback() { s.HandleUpgradeRequired(); }
  void UpdateCheck(const base::Context& ctx, bool manual) { s.RunUpdateCheckOpts(ctx, manual); }
  void Handshake(const base::Context& ctx) { s.RunHandshake(ctx); }
  bool HandOff() { return s.HandOffPreAuthUpdateCheck(); }
  void DispatchAuthFailed(const std::string& reason) {
    s.DispatchAuthFailed(base::Context::Background(), reason);
  }
  void RecordBFFFailure(int status) { s.RecordBFFFailure(status); }
  void StartSyncNow(const base::Context& ctx) { s.StartSyncNow(ctx); }
  void StartGrantAccess() { s.StartGrantAccess(); }
  size_t RingLen() { return s.ring_.Len(); }
  // Starts body as the service starts its short tasks (crash guard, report).
  void StartTask(std::string name, std::string fault_line, std::function<void()> body) {
    s.StartShortTask(std::move(name), std::move(fault_line), std::move(body));
  }
  void WaitForTasks() { s.tasks_.Wait(); }
};

namespace testing {

// The cloud API: records every request by path and every event it was sent;
// each path answers with the status and body set for it (200 "{}" unless set).
class KeySyncCloud {
 public:
  KeySyncCloud() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::string body = "{}";
      int status = 200;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req.path);
        user_agents_.push_back(req.get_header_value("User-Agent"));
        if (req.path == "/ingest/events") bodies_.push_back(req.body);
        auto it = answers_.find(req.path);
        if (it != answers_.end()) {
          status = it->second.first;
          body = it->second.second;
        }
      }
      res.status = status;
      res.set_content(body, "application/json");
    };
    http_.server().Get(".*", handle);
    http_.server().Post(".*", handle);
    http_.Start();
  }

  std::string URL(std::string_view path = "") const { return http_.URL(path); }
  void Answer(const std::string& path, int status, std::string body = "{}") {
    std::lock_guard lock(mu_);
    answers_[path] = {status, std::move(body)};
  }
  int Count(const std::string& path) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(requests_.begin(), requests_.end(), path));
  }
  std::vector<std::string> UserAgents() const {
    std::lock_guard lock(mu_);
    return user_agents_;
  }
  // Events received, of one type, in arrival order.
  std::vector<contract::DaemonEvent> Events(std::string_view type) const {
    std::vector<std::string> bodies;
    {
      std::lock_guard lock(mu_);
      bodies = bodies_;
    }
    std::vector<contract::DaemonEvent> out;
    for (const std::string& body : bodies) {
      contract::DaemonEvent e;
      if (base::json::DecodeInto(body, e) && e.type == type) out.push_back(std::move(e));
    }
    return out;
  }

 private:
  testutil::FakeHttpServer http_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> user_agents_;
  std::vector<std::string> bodies_;
  std::map<std::string, std::pair<int, std::string>> answers_;
};

// A credential store that answers each Get with the next scripted answer
// (the last one again once they run out).
class ScriptedStore final : public credstore::Store {
 public:
  explicit ScriptedStore(std::vector<base::Result<std::string>> answers)
      : answers_(answers.begin(), answers.end()) {}
  base::Result<void> Delete(const base::Context&) override { return {}; }
  base::Result<void> Set(const base::Context&, const std::string&) override { return {}; }
  base::Result<std::string> Get(const base::Context&) override {
    std::lock_guard lock(mu_);
    ++gets_;
    base::Result<std::string> next = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return next;
  }
  void Script(std::vector<base::Result<std::string>> answers) {
    std::lock_guard lock(mu_);
    answers_.assign(answers.begin(), answers.end());
  }
  int Gets() const {
    std::lock_guard lock(mu_);
    return gets_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<base::Result<std::string>> answers_;
  int gets_ = 0;
};

inline base::Result<std::string> Denied() {
  return base::Fail(base::Wrap(credstore::ErrCredentialAccessDenied, "keyring locked"));
}
inline base::Result<std::string> NotFound() { return base::Fail(credstore::ErrCredentialNotFound); }

// Every tray call, as one text a call ("set_keychain_error true").
class TrayRecord {
 public:
  TrayHooks Hooks() {
    TrayHooks t;
    t.try_again = try_again;
    t.check_for_updates = check_for_updates;
    t.install_update = install_update;
    t.set_keychain_error = [this](bool b) { Note("set_keychain_error", b ? "true" : "false"); };
    t.set_setup_required = [this](bool b) { Note("set_setup_required", b ? "true" : "false"); };
    t.set_helper_installed = [this](bool b) { Note("set_helper_installed", b ? "true" : "false"); };
    t.set_helper_stale = [this](bool b) { Note("set_helper_stale", b ? "true" : "false"); };
    t.notify_sync_result = [this](const std::optional<base::Error>& e) {
      Note("notify_sync_result", e ? e->message() : "ok");
      std::lock_guard lock(mu_);
      if (e) sync_errors_.push_back(*e);
    };
    t.set_last_sync = [this](base::TimePoint) { Note("set_last_sync", ""); };
    t.notify_grant_access_result = [this](const std::string& title, const std::string& tip) {
      Note("notify_grant_access_result", title + "|" + tip);
    };
    t.notify_update_available = [this](const std::string& v, const std::string& url) {
      Note("notify_update_available", v + " " + url);
    };
    t.clear_update_available = [this] { Note("clear_update_available", ""); };
    t.set_last_update_check_result = [this](const std::optional<base::Error>& e) {
      Note("set_last_update_check_result", e ? e->message() : "ok");
    };
    t.notify_check_for_updates_result = [this](const std::optional<base::Error>& e) {
      Note("notify_check_for_updates_result", e ? e->message() : "ok");
    };
    t.set_update_failed = [this](const std::string& text) { Note("set_update_failed", text); };
    t.notify_upgrade_required = [this](const std::string& v) {
      Note("notify_upgrade_required", v);
    };
    return t;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls of one hook, their arguments only.
  std::vector<std::string> Of(std::string_view hook) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    const std::string prefix = std::string(hook) + " ";
    for (const std::string& c : calls_) {
      if (c.starts_with(prefix)) out.push_back(c.substr(prefix.size()));
    }
    return out;
  }
  std::vector<base::Error> SyncErrors() const {
    std::lock_guard lock(mu_);
    return sync_errors_;
  }

  ClickQueue try_again = base::MakeChan<Click>(1);
  ClickQueue check_for_updates = base::MakeChan<Click>(1);
  ClickQueue install_update = base::MakeChan<Click>(1);

 private:
  void Note(std::string_view hook, std::string_view arg) {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("{} {}", hook, arg));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<base::Error> sync_errors_;
};

// Log messages that contain needle.
inline int CountLogs(const base::LogCapture& logs, std::string_view needle) {
  int n = 0;
  for (const std::string& m : logs.Messages()) n += m.find(needle) != std::string::npos;
  return n;
}

// One service with its configuration, store, tray and run.
class KeySyncHarness {
 public:
  KeySyncHarness() {
    settings.cloud_api_url = cloud.URL();
    settings.account_id = "acct";
    settings.state_file_path = (dir / "daemon-state.json").string();
    settings.log_path = (dir / "Player.log").string();
    settings.log_preserve_on_start = false;
    testutil::WriteFile(dir / "Player.log", "");
    std::filesystem::create_directories(dir / "tmp");
    options.clock = &clock;
    options.credentials = store;
    options.local_api_port = 0;
    options.temp_dir = (dir / "tmp").string();
    options.crash.capture_error = [this](const base::Error& e) {
      std::lock_guard lock(mu_);
      reported_.push_back(e.message());
    };
    options.crash.capture_event = [this](platform::sentry::Event e) {
      std::lock_guard lock(mu_);
      messages_.push_back(e.message);
    };
    options.add_breadcrumb = [this](platform::sentry::Breadcrumb b) {
      std::lock_guard lock(mu_);
      breadcrumbs_.push_back(b.category + "|" + b.message + "|" + b.level);
    };
  }
  ~KeySyncHarness() {
    if (run_.joinable()) static_cast<void>(StopRun());
  }

  Service& Make() {
    cfg = std::make_unique<config::Config>(settings);
    service = New(*cfg, options);
    service->WithTray(tray.Hooks());
    // The service's own timers, armed by its tasks as they start; the ring
    // saver, the last task to start, waits for the ring with none.
    testutil::WaitFor([this] { return Peer().RingSaverWaiting(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    idle_timers_ = Armed();
    return *service;
  }
  KeySyncTestPeer Peer() { return KeySyncTestPeer{*service}; }
  // True while more than the service's own timers are armed: something
  // waits on a timer of its own.
  bool TimerOfItsOwn() const { return Armed() > idle_timers_; }

  void StartRun() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    done_.store(false);
    run_ = std::thread([this, ctx] {
      auto r = service->Run(ctx);
      std::lock_guard lock(mu_);
      result_ = r;
      done_.store(true);
    });
  }
  // Moves the clock by step until cond holds or n steps have passed, only
  // while the run waits on a timer of its own (more than the service's
  // tickers are armed), so a slow run never sees time jump past its waits.
  bool AdvanceUntil(const std::function<bool()>& cond, base::Duration step, int n = 2000) {
    for (int i = 0; i < n; ++i) {
      if (cond()) return true;
      if (TimerOfItsOwn()) clock.Advance(step);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return cond();
  }
  base::Result<void> WaitRun() {
    AdvanceUntil([this] { return done_.load(); }, std::chrono::milliseconds(50), 20000);
    if (run_.joinable()) run_.join();
    std::lock_guard lock(mu_);
    return result_;
  }
  base::Result<void> StopRun() {
    cancel_();
    return WaitRun();
  }
  bool Done() const { return done_.load(); }

  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::string> Reported() const {
    std::lock_guard lock(mu_);
    return reported_;
  }
  std::vector<std::string> Breadcrumbs() const {
    std::lock_guard lock(mu_);
    return breadcrumbs_;
  }

  testutil::TempDir dir;
  base::FakeClock clock;
  KeySyncCloud cloud;
  std::shared_ptr<ScriptedStore> store =
      std::make_shared<ScriptedStore>(std::vector<base::Result<std::string>>{"key-1"});
  TrayRecord tray;
  config::Settings settings;
  Options options;
  std::unique_ptr<config::Config> cfg;
  std::unique_ptr<Service> service;

 private:
  // Armed timers, leaving out the batch flusher's ticker: it runs only while
  // events wait, so it comes and goes with the events the tests make.
  size_t Armed() const { return clock.PendingTimersExcept(kBatchInterval); }

  base::CancelFunc cancel_ = [] {};
  size_t idle_timers_ = 0;
  std::thread run_;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  base::Result<void> result_;
  std::vector<std::string> messages_;
  std::vector<std::string> reported_;
  std::vector<std::string> breadcrumbs_;
};

}  // namespace testing
}  // namespace qm::daemon
