#include "services/daemon/cmd/daemon/entry.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <tuple>

#include "pkg/base/file.h"
#include "pkg/base/guard.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/log_file.h"
#include "pkg/base/open_files.h"
#include "pkg/base/os_error.h"
#include "pkg/base/path.h"
#include "pkg/base/task.h"
#include "pkg/base/text.h"
#include "services/contract/event_types.h"
#include "services/daemon/cmd/daemon/build_info.h"
#include "services/daemon/cmd/daemon/gate.h"
#include "services/daemon/cmd/daemon/instance_lock.h"
#include "services/daemon/cmd/daemon/replay_mode.h"
#include "services/daemon/cmd/daemon/signin.h"
#include "services/daemon/internal/daemon/credentials.h"
#include "services/daemon/internal/daemon/pre_run_health.h"
#include "services/daemon/internal/daemon/session_id.h"
#include "services/daemon/internal/daemonstate/daemonstate.h"
#include "services/daemon/internal/dispatch/dispatcher.h"
#include "services/daemon/internal/dispatch/envelope.h"
#include "services/daemon/internal/install/install.h"
#include "services/daemon/internal/keychain/keychain.h"
#include "services/daemon/internal/localapi/uninstall.h"
#include "services/daemon/internal/migrate/migrate.h"
#include "services/daemon/internal/pkce/pkce.h"
#include "services/daemon/internal/recovery/recovery.h"
#include "services/daemon/internal/sentryhook/sentryhook.h"
#include "services/daemon/internal/supervise/supervise.h"
#include "services/daemon/internal/tray/app.h"
#include "services/daemon/internal/updatecheck/updatecheck.h"

namespace qm::cmd {

namespace {

using namespace std::chrono_literals;

inline constexpr base::Duration kCredentialTimeout = 10s;
inline constexpr base::Duration kMigratedEventTimeout = 5s;
// Freed memory stays with the process up to this much: handing it back and
// faulting it in again costs the intake road about half its speed.
inline constexpr int kMallocKeep = 8 << 20;
// Two allocator arenas for all tasks: one per thread (about 24) would keep
// each its own free memory, and only the log road allocates much.
inline constexpr int kMallocArenas = 2;
// How long a stop waits for a start that has nothing to save yet to end at
// its next step, before it ends the process itself: a step may wait on what
// no stop reaches (a file, the keyring).
inline constexpr base::Duration kStartStopLimit = 3s;
// Open descriptors the process may hold: the local API's connections
// (localapi::kMaxConnections, at most half of these) and everything else.
// Not the hard limit: the programs the daemon starts inherit it.
inline constexpr size_t kOpenFilesWanted = 4096;

struct KeychainMigratedPayload {
  std::string from_service = std::string(keychain::kLegacyService);
  std::string to_service = std::string(keychain::kStableService);
  std::string daemon_version;
  std::string platform = std::string(kPlatform);

  static constexpr auto JsonFields() {
    using base::json::Field;
    using P = KeychainMigratedPayload;
    return std::tuple{Field("from_service", &P::from_service), Field("to_service", &P::to_service),
                      Field("daemon_version", &P::daemon_version), Field("platform", &P::platform)};
  }
};

bool Headless() {
  return config::EnvWithFallback("BRACKFEN_DAEMON_HEADLESS", "TARNWICK_DAEMON_HEADLESS") == "1";
}

// Ends the process now, from any task: nothing else runs on the way out.
[[noreturn]] void ExitNow(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

std::string Usage(const std::string& default_config) {
  std::string u = "Usage of quivermoss-daemon:\n";
  auto flag = [&](std::string_view name, std::string_view arg, std::string_view help,
                  std::string_view def) {
    u += fmt::format("  -{}{}\n    \t{}", name, arg.empty() ? "" : " " + std::string(arg), help);
    if (!def.empty()) u += fmt::format(" (default {})", base::Quote(def));
    u += "\n";
  };
  flag("config", "string", "path to JSON config file", default_config);
  flag("replay", "string",
       "path to a Player.log fixture for one-shot corpus replay (ADR-042 Amendment 1, #640)", "");
  flag("watchdog-check", "",
       "run a one-shot LaunchAgent registration check and exit (ADR-151 D-2); requires -config "
       "to be passed explicitly",
       "");
  flag("version", "", "print the build-time version and exit", "");
  flag("verify-trust-anchor", "",
       "verify the embedded auto-update signing key was injected at build time (prints "
       "trust-anchor: OK/FAIL, exits 0/1) and exit (qm#5105)",
       "");
  flag("print-helper-team-id", "",
       "print the build-time collection-helper Team ID as helper-team-id=<id> and exit (exits 1 "
       "when empty, qm#7286)",
       "");
  u.pop_back();  // the printer ends the last line
  return u;
}

std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

int RunVerifyTrustAnchor() {
  if (auto ok = updatecheck::CheckTrustAnchor(); !ok) {
    base::PrintStdout("trust-anchor: FAIL: " + ok.error().message());
    return 1;
  }
  base::PrintStdout("trust-anchor: OK");
  return 0;
}

// From here on every log line is also kept in daemon.log in the channel's
// state folder, where diagnostics read it. Anything but a regular file
// there is refused with one line, and the daemon goes on without it.
void StartDaemonLog(const std::string& state_dir) {
  if (!state_dir.starts_with('/')) {
    base::Logf(
        "[quivermoss-daemon] warn: no home directory found; the daemon's folders are {} "
        "under the current folder",
        base::Quote(state_dir));
  }
  const std::string path = base::PathJoin(state_dir, "daemon.log");
  auto file = [&]() -> base::Result<std::unique_ptr<base::LogFile>> {
    if (auto made = base::MkdirAll(state_dir, 0700); !made) return base::Fail(made.error());
    return base::LogFile::Open(path);
  }();
  if (!file) {
    base::Logf("[quivermoss-daemon] warn: daemon.log not kept: {} — logging to standard error only",
               file.error().message());
    return;
  }
  base::CopyLogTo(std::move(*file));
}

// The autostart entry starts the daemon as this one was started: with its
// own configuration file, by its absolute path, when it was given one.
std::vector<std::string> AutostartArgs(const CommandLine& cl) {
  if (!cl.config_set || cl.config.empty()) return {};
  std::string path = cl.config;
  if (!path.starts_with('/')) {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size())) path = base::PathJoin(cwd.c_str(), path);
  }
  return {"-config", base::PathClean(path)};
}

watchdog::ReconcileFunc AutostartReconcile(const CommandLine& cl) {
  return watchdog::ReconcileBootstrapWith(AutostartArgs(cl));
}

// An entry that starts the daemon without that file counts as missing.
watchdog::ProbeFunc AutostartProbe(const CommandLine& cl) {
  return watchdog::ProbeRegisteredWith(AutostartArgs(cl));
}

int RunWatchdogCheck(const CommandLine& cl, const install::ChannelIdentity& id,
                     const EntryDeps& deps) {
  auto result =
      watchdog::CheckAndReconcile(cl.config, id.launch_agent_label, id.launch_agent_target,
                                  deps.probe ? deps.probe : AutostartProbe(cl),
                                  deps.reconcile ? deps.reconcile : AutostartReconcile(cl));
  if (!result) {
    base::Logf("[quivermoss-daemon] watchdog-check: {}", result.error().message());
    return 1;
  }
  if (result->suppressed) {
    base::Log("[quivermoss-daemon] watchdog-check: user_quit=true — no action (ADR-151 SH-6)");
  } else if (result->rebootstrapped) {
    base::Logf(
        "[quivermoss-daemon] watchdog-check: {} was not registered — re-bootstrapped "
        "(ADR-151 D-3)",
        id.launch_agent_label);
  } else {
    base::Logf("[quivermoss-daemon] watchdog-check: {} already registered — no action",
               id.launch_agent_label);
  }
  return 0;
}

base::Result<std::string> ReadStore(credstore::Store& store) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCredentialTimeout);
  auto key = store.Get(ctx);
  cancel();
  return key;
}

bool MigrateKeychainServiceName(const config::Config& cfg) {
  if (!cfg.Get().keychain) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCredentialTimeout);
  auto got = keychain::Get(ctx);
  cancel();
  if (got) return got->migrated;
  if (!base::Is(got.error(), keychain::ErrAPIKeyNotFound)) {
    base::Logf("[tarnwick-daemon] warn: keychain service-name migration check failed: {}",
               got.error().message());
  }
  return false;
}

void DispatchKeychainMigrated(const config::Config& cfg, credstore::Store& store) {
  const config::Settings s = cfg.Get();
  if (s.cloud_api_url.empty() || s.account_id.empty()) {
    base::Log(
        "[tarnwick-daemon] info: keychain.migrated event skipped (pre-auth, no "
        "cloud_api_url or account_id yet)");
    return;
  }
  KeychainMigratedPayload payload;
  payload.daemon_version = std::string(kVersion);
  auto event = dispatch::BuildEvent(std::string(contract::kEventKeychainMigrated), s.account_id, "",
                                    payload);
  if (!event) {
    base::Logf("[tarnwick-daemon] warn: build keychain.migrated event: {}",
               event.error().message());
    return;
  }
  std::string key = s.api_key;
  if (s.keychain) {
    auto got = ReadStore(store);
    key = got ? *got : "";
    if (key.empty()) {
      base::Log(
          "[tarnwick-daemon] info: keychain.migrated telemetry skipped (keychain entry "
          "empty after migration)");
      return;
    }
  }
  auto dispatcher =
      dispatch::New(s.cloud_api_url, "/ingest/events", std::make_shared<platform::ApiKey>(key));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kMigratedEventTimeout);
  auto sent = dispatcher->SendOrBuffer(ctx, std::move(*event));
  cancel();
  if (!sent) {
    base::Logf("[tarnwick-daemon] warn: dispatch keychain.migrated event: {}",
               sent.error().message());
    return;
  }
  base::Logf("[tarnwick-daemon] keychain.migrated event dispatched (from={} to={} version={})",
             payload.from_service, payload.to_service, payload.daemon_version);
}

// The legacy folders' copies of daemon.json keep a moved key in the clear;
// they are never rewritten, only closed to other users, and named once.
void TightenLegacyKeyCopies() {
  for (const std::string& dir : migrate::LegacyConfigDirs()) {
    const std::string path = base::PathJoin(dir, "daemon.json");
    // Nothing there may hold the start: a FIFO or a device is passed over.
    auto fd = base::OpenRegularFile(path);
    if (!fd) {
      if (!base::IsNotExist(fd.error())) {
        base::Logf("[tarnwick-daemon] warn: legacy config not read: {}", fd.error().message());
      }
      continue;
    }
    if (!migrate::HoldsPlainKey(fd->Get()) || ::fchmod(fd->Get(), 0600) != 0) continue;
    base::Logf(
        "[tarnwick-daemon] warn: legacy config {} still holds the plaintext api_key (left in "
        "place, now readable by this user only)",
        base::Quote(path));
  }
}

// The TrayHooks of the one tray: its click queues (shared, not copied) and
// its setters.
daemon::TrayHooks FillTrayHooks(tray::App& app) {
  daemon::TrayHooks h;
  h.sync_now = app.SyncNow();
  h.grant_access = app.GrantAccess();
  h.try_again = app.TryAgain();
  h.retry_setup = app.RetrySetup();
  h.install_update = app.InstallUpdate();
  h.check_for_updates = app.CheckForUpdates();
  h.notify_update_available = [&app](const std::string& v, const std::string& url) {
    app.NotifyUpdateAvailable(v, url);
  };
  h.set_helper_installed = [&app](bool on) { app.SetHelperInstalled(on); };
  h.notify_grant_access_result = [&app](const std::string& title, const std::string& detail) {
    app.NotifyGrantAccessResult(title, detail);
  };
  h.set_helper_stale = [&app](bool on) { app.SetHelperStale(on); };
  h.set_last_sync = [&app](base::TimePoint t) { app.SetLastSync(t); };
  h.set_keychain_error = [&app](bool on) { app.SetKeychainError(on); };
  h.set_setup_required = [&app](bool on) { app.SetSetupRequired(on); };
  h.set_waiting_for_arena = [&app](bool on) { app.SetWaitingForArena(on); };
  h.set_sync_degraded = [&app](bool on) { app.SetSyncDegraded(on); };
  h.notify_sync_result = [&app](const std::optional<base::Error>& e) { app.NotifySyncResult(e); };
  // An upgrade the cloud API demands shows as an available update.
  h.notify_upgrade_required = [&app](const std::string& v) { app.NotifyUpdateAvailable(v, ""); };
  h.set_update_failed = [&app](const std::string& text) { app.SetUpdateFailed(text); };
  h.show_mulligan_recommendation = [&app](std::shared_ptr<const mulligan::Evaluation> e) {
    app.ShowMulliganRecommendation(std::move(e));
  };
  h.clear_mulligan_recommendation = [&app] { app.ClearMulliganRecommendation(); };
  h.clear_update_available = [&app] { app.ClearUpdateAvailable(); };
  h.notify_check_for_updates_result = [&app](const std::optional<base::Error>& e) {
    app.NotifyCheckForUpdatesResult(e);
  };
  h.set_last_update_check_result = [&app](const std::optional<base::Error>& e) {
    app.SetLastUpdateCheckResult(e);
  };
  return h;
}

std::optional<daemon::PreRunHealth> StartPreRun(int port, config::Config& cfg) {
  const std::string session_id = daemon::NewSessionID();
  cfg.Update([&](config::Settings& s) { s.session_id = session_id; });
  auto health =
      daemon::StartPreRunHealth(port, std::string(kVersion), session_id, "setup_required");
  if (!health) {
    base::Logf("[tarnwick-daemon] warn: pre-run /health did not start: {}",
               health.error().message());
    return std::nullopt;
  }
  return std::move(*health);
}

void StartCrashReporting(const config::Config& cfg) {
  auto init = sentryhook::Init(kSentryDSN, kVersion, cfg.Get().cloud_api_url);
  if (!init) {
    if (base::Is(init.error(), sentryhook::ErrSentryDisabled)) {
      base::Log("[tarnwick-daemon] Sentry disabled (no DSN baked in — local or snapshot build)");
    } else {
      base::Logf("[tarnwick-daemon] warn: sentry init failed: {}", init.error().message());
    }
    return;
  }
  base::Logf("[tarnwick-daemon] Sentry initialised (release={})", kVersion);
}

// The one-daemon lock as the root stop reaches it: held from the lock's
// taking, marked at every stop.
class StopMark {
 public:
  void Hold(std::shared_ptr<const InstanceLock> lock) {
    std::lock_guard guard(mu_);
    lock_ = std::move(lock);
  }
  void Mark() const {
    std::lock_guard guard(mu_);
    if (lock_) lock_->MarkStopping();
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const InstanceLock> lock_;  // guarded by mu_
};

// The console's interrupt and terminate notifications, and the hangup of a
// closed terminal. They are blocked in every thread (the mask is set before
// the first thread starts) and taken by one task with sigwait. One that
// comes before the mode is known waits for it: after Arm (a daemon start)
// the first one is handled and later ones stay pending and change nothing;
// after KeepDefault (a replay, a launch-agent check) one ends the process by
// its default action, as it would without a handler.
class StopSignals {
 public:
  StopSignals() {
    // A parent that ignored them (a background job) must not hide them here.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // One started to outlive its terminal (nohup) keeps ignoring the hangup.
    struct sigaction hup {};
    if (::sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN) {
      ::signal(SIGHUP, SIG_DFL);
      sigaddset(&set_, SIGHUP);
    }
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    task_ = base::StartTask(
        "signals", [](const base::Error& e) { sentryhook::CaptureError(e); },
        [this](std::stop_token) { Wait(); });
  }
  ~StopSignals() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    decided_.notify_all();
    // The task waits in sigwait; a signal of our own ends it.
    pthread_kill(task_.native_handle(), SIGTERM);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // From now on the first notification runs handle on the task.
  void Arm(std::function<void()> handle) { Decide(std::move(handle)); }
  // From now on a notification takes its default action.
  void KeepDefault() { Decide(nullptr); }

 private:
  void Decide(std::function<void()> handle) {
    {
      std::lock_guard lock(mu_);
      handle_ = std::move(handle);
      mode_known_ = true;
    }
    decided_.notify_all();
  }

  void Wait() {
    int sig = 0;
    if (sigwait(&set_, &sig) != 0) return;
    std::function<void()> handle;
    {
      std::unique_lock lock(mu_);
      decided_.wait(lock, [&] { return mode_known_ || closing_; });
      if (closing_) return;
      handle = handle_;
    }
    if (handle) return handle();
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }

  sigset_t set_;
  std::mutex mu_;
  std::condition_variable decided_;
  bool closing_ = false;          // guarded by mu_
  bool mode_known_ = false;       // guarded by mu_
  std::function<void()> handle_;  // guarded by mu_
  std::jthread task_;             // last: started once the rest is set
};

std::terminate_handler g_next_terminate = nullptr;

[[noreturn]] void ReportFaultThenTerminate() {
  if (const std::exception_ptr fault = std::current_exception()) {
    sentryhook::CaptureError(base::ErrorFromException(fault));
    static_cast<void>(sentryhook::Flush());
  }
  if (g_next_terminate) g_next_terminate();
  std::abort();
}

}  // namespace

void detail::ArmPanicGuard() {
  const std::terminate_handler previous = std::set_terminate(ReportFaultThenTerminate);
  if (previous != ReportFaultThenTerminate) g_next_terminate = previous;
}

std::variant<CommandLine, int> ParseCommandLine(const std::vector<std::string>& args,
                                                const std::string& default_config) {
  CommandLine cl;
  cl.config = default_config;
  auto bad = [&](const std::string& why) {
    base::PrintStderr(why);
    base::PrintStderr(Usage(default_config));
    return std::variant<CommandLine, int>(2);
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // The daemon takes no operands: a word that is no flag was meant as one.
    if (a == "--") {
      if (i + 1 < args.size()) return bad("unexpected argument: " + args[i + 1]);
      break;
    }
    if (a.size() < 2 || a[0] != '-') return bad("unexpected argument: " + args[i]);
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    if (a.empty() || a[0] == '-' || a[0] == '=')
      return bad(fmt::format("bad flag syntax: {}", args[i]));
    std::string name(a.substr(0, a.find('=')));
    std::optional<std::string> value;
    if (a.find('=') != std::string_view::npos) value = std::string(a.substr(a.find('=') + 1));
    if (name == "h" || name == "help") {
      base::PrintStdout(Usage(default_config));
      return 0;
    }
    std::string* path = name == "config" ? &cl.config : name == "replay" ? &cl.replay : nullptr;
    if (path) {
      if (!value) {
        if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
        value = args[++i];
      }
      *path = *value;
      if (name == "config") cl.config_set = true;
      continue;
    }
    bool* sw = name == "watchdog-check"         ? &cl.watchdog_check
               : name == "version"              ? &cl.version
               : name == "verify-trust-anchor"  ? &cl.verify_trust_anchor
               : name == "print-helper-team-id" ? &cl.print_helper_team_id
                                                : nullptr;
    if (!sw) return bad("flag provided but not defined: -" + name);
    if (!value) {
      *sw = true;
      continue;
    }
    auto b = ParseBool(*value);
    if (!b) return bad(fmt::format("invalid boolean value {} for -{}", base::Quote(*value), name));
    *sw = *b;
  }
  return cl;
}

void HandleMissingConfig(const std::string& config_path) {
  const std::string setup(kSetupURL);
  if (Headless()) {
    base::PrintStdout(
        fmt::format("[tarnwick-daemon] First run: open {} to complete setup.", setup));
  } else {
    base::PrintStdout(
        fmt::format("[tarnwick-daemon] First run: opening {} in your browser...", setup));
    if (auto opened = pkce::OpenBrowser(setup); !opened) {
      base::Logf("[tarnwick-daemon] warn: could not open browser: {}", opened.error().message());
      base::PrintStdout(fmt::format("[tarnwick-daemon] Please open: {}", setup));
    }
  }
  std::string url =
      config::EnvWithFallback("BRACKFEN_DAEMON_CLOUD_API_URL", "TARNWICK_DAEMON_CLOUD_API_URL");
  if (url.empty()) url = std::string(kCloudAPIURL);
  std::string stub = "{\n  \"cloud_api_url\": ";
  base::json::AppendString(stub, url);
  stub += "\n}";

  const std::string dir = base::PathDir(config_path);
  if (auto made = base::MkdirAll(dir, 0700); !made) {
    base::Logf("[tarnwick-daemon] warn: could not create config dir {}: {}", base::Quote(dir),
               made.error().message());
    return;
  }
  // Exclusive: a file that is there but could not be examined is kept.
  auto fd = base::OpenFile(config_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  base::Result<void> written = fd ? base::Result<void>() : base::Fail(fd.error());
  if (fd) {
    if (::write(fd->Get(), stub.data(), stub.size()) != static_cast<ssize_t>(stub.size())) {
      written = base::Fail(base::PathError("write", config_path, errno));
    } else {
      written = fd->Close();
    }
  }
  if (!written) {
    base::Logf("[tarnwick-daemon] warn: could not write stub config to {}: {}",
               base::Quote(config_path), written.error().message());
  }
}

base::Result<void> MigrateLegacyAPIKey(config::Config& cfg, credstore::Store& store) {
  const config::Settings s = cfg.Get();
  if (s.keychain || s.api_key.empty() || cfg.FilePath().empty()) return {};
  base::Log("[tarnwick-daemon] migrating plaintext api_key to credential store");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCredentialTimeout);
  auto set = store.Set(ctx, s.api_key);
  cancel();
  if (!set) return base::Fail(base::Wrap(set.error(), "write to credential store"));
  cfg.Update([](config::Settings& m) {
    m.api_key.clear();
    m.keychain = true;
  });
  if (auto saved = cfg.Save(); !saved) {
    return base::Fail(base::Wrap(saved.error(), "save config after credential migration"));
  }
  base::Log("[tarnwick-daemon] api_key migrated to credential store; daemon.json updated");
  TightenLegacyKeyCopies();
  return {};
}

int Main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Main(args, {});
}

int Main(const std::vector<std::string>& args, EntryDeps deps) {
  // 1.
  const install::ChannelIdentity id = install::Identity(install::Channel);
  std::shared_ptr<credstore::Store> store = credstore::New(id.keychain_service);
  const std::string default_config = base::PathJoin(id.config_dir, "daemon.json");
  auto parsed = ParseCommandLine(args, default_config);
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const CommandLine cl = std::get<CommandLine>(parsed);

  // 2 to 4: the first one set wins.
  if (cl.verify_trust_anchor) return RunVerifyTrustAnchor();
  if (cl.print_helper_team_id) {
    base::PrintStdout(fmt::format("helper-team-id={}", kHelperTeamID));
    return kHelperTeamID.empty() ? 1 : 0;
  }
  if (cl.version) {
    base::PrintStdout(std::string(kVersion));
    return 0;
  }
  // Not for the one-shot prints above: they start no thread and keep the
  // signals' default actions.
  mallopt(M_TRIM_THRESHOLD, kMallocKeep);
  mallopt(M_TOP_PAD, kMallocKeep / 4);
  mallopt(M_MMAP_THRESHOLD, kMallocKeep / 2);
  mallopt(M_ARENA_MAX, kMallocArenas);
  // Debian's soft limit of 1024 would leave the local API about 500.
  base::RaiseOpenFileLimit(kOpenFilesWanted);
  // Before any other thread exists, so that every thread inherits the mask.
  StopSignals stop_signals;
  // 5.
  std::string replay_file = cl.replay;
  if (replay_file.empty()) {
    const char* env = std::getenv("BRACKFEN_DAEMON_REPLAY_FILE");
    replay_file = env ? env : "";
  }
  if (auto ok = install::EnforceBinaryIdentity(install::Channel, !replay_file.empty(),
                                               install::OwnExecutablePath);
      !ok) {
    base::Logf("[quivermoss-daemon] FATAL: refusing to start (fail-closed, #5101): {}",
               ok.error().message());
    return 1;
  }
  // 6.
  if (cl.watchdog_check) {
    stop_signals.KeepDefault();
    if (!cl.config_set) {
      base::Log(
          "[quivermoss-daemon] watchdog-check: -config is required and was not explicitly passed "
          "(ADR-151 D-4b fail-closed) — refusing to guess the daemon identity");
      return 1;
    }
    return RunWatchdogCheck(cl, id, deps);
  }
  // 7.
  if (!replay_file.empty()) {
    stop_signals.KeepDefault();
    return RunReplayEntryPoint(replay_file, cl.config);
  }

  // 22 and 29, first of all: a stop at any later moment of the start is the
  // orderly one. Until the service exists nothing is held to save; the start
  // ends at its next step, or sooner where a step waits on the stop.
  auto [root, cancel_root] = base::WithCancel(base::Context::Background());
  // Ended once the service exists (its own stop saves what it holds) and at
  // every return of the start.
  auto [starting, start_over] = base::WithCancel(base::Context::Background());
  struct StartOver {
    base::CancelFunc end;
    ~StartOver() { end(); }
  } start_over_at_return{start_over};
  auto stopping = std::make_shared<StopMark>();
  // Every stop of the root: the lock file says so first, and a start that
  // finds it waits for this process to end instead of refusing.
  const base::CancelFunc stop_root = [stopping, cancel = cancel_root] {
    stopping->Mark();
    cancel();
  };
  stop_signals.Arm([cancel = stop_root, starting] {
    supervise::RecoverSignalHandler([](const base::Error& e) { sentryhook::CaptureError(e); },
                                    [&] { supervise::HandleSignalShutdown(cancel); });
    if (base::SleepFor(starting, kStartStopLimit)) {
      base::Logf("[tarnwick-daemon] warn: the start did not end within {} of the stop — ending now",
                 base::FormatDuration(kStartStopLimit));
      ExitNow(0);
    }
  });

  // One live daemon: before anything below writes a file, daemon.log too.
  // The releases before kept their lock beside their state file: in the
  // state folder, or (earlier) beside daemon.json, whence it moves.
  std::vector<std::string> made_for_locks;
  auto instance = [&] {
    const auto warn = [](const std::string& line) { base::Log("[tarnwick-daemon] warn: " + line); };
    const auto release = [](const std::string& dir, bool make) {
      return LockFile{base::PathJoin(dir, std::string(kReleaseLockName)), make};
    };
    const LockPlaces places =
        RealLockPlaces({release(base::PathDir(daemonstate::StateFilePath(cl.config)), true),
                        release(id.state_dir, true), release(base::PathDir(cl.config), false)});
    // Seen before the state folder below may make them: the uninstall takes
    // away only the folders this start made.
    made_for_locks = MissingFolders(HomeLockFolder(places));
    // Made now rather than a moment later (PrepareStateFolder), so that a
    // daemon of the release before started after this one finds its lock.
    static_cast<void>(base::MkdirAll(id.state_dir, 0700));
    const LockPlan plan = PlanLocks(places, id.reverse_domain_id);
    for (const std::string& line : plan.passed_over) warn(line);
    NameAsDaemon(id.service_name);
    return InstanceLock::Acquire(plan, root, kStoppingHolderWait, warn);
  }();
  if (!instance) {
    if (root.Err()) return 0;  // stopped while waiting for a stopping daemon
    base::Logf("[tarnwick-daemon] FATAL: refusing to start: {}", instance.error().message());
    return 1;
  }
  instance->NoteMadeFolders(std::move(made_for_locks));
  const auto lock = std::make_shared<InstanceLock>(std::move(*instance));
  stopping->Hold(lock);
  localapi::remove_lock_files = [held = std::weak_ptr<const InstanceLock>(lock)] {
    const auto lock = held.lock();
    return lock ? lock->RemoveMade() : base::Result<void>{};
  };
  // The state folder is closed to others before anything in it is read, and
  // earlier builds' files move in before daemon.log opens (it is one of
  // them); their lines go into it once it does.
  std::vector<std::string> moved;
  const auto keep_line = [&](const std::string& line) { moved.push_back(line); };
  const std::vector<std::string> unusable =
      daemonstate::PrepareStateFolder(id.state_dir, keep_line);
  const auto usable = [&](std::string_view name) {
    return std::ranges::find(unusable, base::PathJoin(id.state_dir, std::string(name))) ==
           unusable.end();
  };
  migrate::MoveToFolders(migrate::PlannedMoves(), keep_line, unusable);
  // Its line said so: the log goes to standard error only.
  if (usable("daemon.log") && usable("daemon.log.1")) StartDaemonLog(id.state_dir);
  for (const std::string& line : moved) base::Log(line);
  // 8 to 12.
  migrate::RunConfigDirMigration();
  if (!FileExists(cl.config)) HandleMissingConfig(cl.config);
  // Without a key the sign-in gate below signs in before anything is sent.
  auto loaded = config::Load(cl.config, {.key_follows = true});
  if (!loaded) {
    base::PrintStderr("error: " + loaded.error().message());
    return 1;
  }
  config::Config cfg = std::move(*loaded);
  // A purge that reaches no credential store asks the record (which the
  // sign-in changes) whether the key lives in one; no longer once it goes.
  struct KeyInStoreRestore {
    localapi::KeyInStoreFunc saved;
    ~KeyInStoreRestore() { localapi::key_in_store = std::move(saved); }
  } key_in_store_restore{
      std::exchange(localapi::key_in_store, [&cfg] { return cfg.Get().keychain; })};
  base::Logf("[tarnwick-daemon] version={} default_cloud_api_url={}", kVersion, kCloudAPIURL);
  StartCrashReporting(cfg);
  auto [worker_ctx, stop_worker] = base::WithCancel(base::Context::Background());
  std::jthread crash_worker =
      base::StartTask("crash-report", nullptr, worker_ctx, sentryhook::RunWorker);
  // 13.
  detail::ArmPanicGuard();
  // A stop during the start: its line is logged; the reports go out as at
  // the end of a run.
  auto stopped_while_starting = [&] {
    sentryhook::Flush();
    stop_worker();
    return 0;
  };
  if (root.Err()) return stopped_while_starting();

  // 14 to 19.
  if (auto moved = MigrateLegacyAPIKey(cfg, *store); !moved) {
    base::Logf("[tarnwick-daemon] warn: credential migration failed: {}", moved.error().message());
  }
  if (MigrateKeychainServiceName(cfg)) DispatchKeychainMigrated(cfg, *store);
  const std::string state_path = daemonstate::StateFilePath(cl.config);
  daemonstate::State state;
  if (auto st = daemonstate::Load(state_path); st) {
    state = *st;
  } else {
    base::Logf("[tarnwick-daemon] warn: daemon-state.json load error ({}); treating as zero state",
               st.error().message());
  }
  state = supervise::ClearUserQuitOnStartup(state_path, state);
  const int cap = ReadAuthAttemptCap();
  std::optional<daemon::PreRunHealth> health = StartPreRun(id.local_api_port, cfg);

  // 20.
  SignInDeps sign_in_deps{.version = std::string(kVersion), .stop = root};
  GateDeps gate_deps;
  gate_deps.sign_in = [&] {
    return RunPKCEAuth(cfg, cl.config, id.keychain_service, *store, sign_in_deps);
  };
  gate_deps.probe = [](const base::Context& ctx, const std::string& url, const std::string& key) {
    return daemon::ProbeTokenLiveness(ctx, url, key);
  };
  gate_deps.open_browser = pkce::OpenBrowser;
  gate_deps.setup_url = std::string(kSetupURL);
  Gate gate{cfg, *store, state, state_path, cap, health ? &*health : nullptr, gate_deps, root};
  if (RunStartupGate(gate) == StartupOutcome::kHeadlessExit) {
    supervise::HeadlessAuthCapExit();
    return 1;
  }

  if (root.Err()) return stopped_while_starting();

  // 21 to 25.
  sentryhook::SetUser(cfg.Get().account_id);
  cfg.Update([&](config::Settings& s) { s.state_file_path = state_path; });
  daemon::Options options;
  options.credentials = store;
  if (!usable("archives")) options.unusable_archive_dir = base::PathJoin(id.state_dir, "archives");
  options.crash.capture_error = [](const base::Error& e) { sentryhook::CaptureError(e); };
  options.watchdog.probe = AutostartProbe(cl);
  options.watchdog.reconcile = AutostartReconcile(cl);
  auto service = daemon::New(cfg, std::move(options));
  start_over();
  if (!kVersion.empty()) service->WithVersion(std::string(kVersion));
  if (health) service->WithPreRunHealth(health->srv);
  service->WithAuthPaused(state.auth_paused);
  service->WithReauthFunc([&](const base::Context& ctx) {
    return RunInProcessReauth(ctx, cfg, cl.config, id.keychain_service, *store, sign_in_deps);
  });
  base::Logf("[tarnwick-daemon] starting, cloud_api={}", cfg.Get().cloud_api_url);

  // 26 to 28.
  const bool headless_tray = Headless();
  std::unique_ptr<tray::App> app =
      tray::NewWithLabel(std::string(kWebAppURL), std::string(kVersion), id.display_name,
                         pkce::OpenBrowser, supervise::BuildSystrayOnQuitCallback(stop_root),
                         {.backend = tray::NewBackend(headless_tray),
                          .stop = root,
                          .report = [](const base::Error& e) { sentryhook::CaptureError(e); }});
  std::shared_ptr<supervise::SvcDrain> drain = supervise::NewSvcDrain();
  supervise::Env supervise_env;
  supervise_env.stop_launch_agent = deps.stop_launch_agent;
  app->SetBeforeQuit(supervise::BuildBeforeQuitHook(
      state_path, stop_root, supervise::AwaitTrayQuitDrain(drain, supervise::kTrayQuitDrain),
      supervise_env));
  service->WithTray(FillTrayHooks(*app));

  // 30, 31.
  const bool headless = Headless();
  std::jthread service_task;
  app->Run([&] {
    app->SetStatus(tray::StatusTracking);
    service_task = base::StartTask(
        std::string(recovery::kTaskDaemonRun),
        [](const base::Error& e) { sentryhook::CaptureError(e); },
        [&](std::stop_token) {
          struct Finished {
            supervise::SvcDrain& drain;
            ~Finished() { drain.Finished(); }
          } finished{*drain};
          service->StartPreAuthUpdateCheck(root);
          RetryHooks retry{[&](bool on) { app->SetSetupRequired(on); }, app->RetrySetup(),
                           [&](bool paused) {
                             if (paused) {
                               service->WithAuthPaused(true);
                             } else {
                               service->ClearAuthPaused();
                             }
                           }};
          // Stopped before the tray ran: nothing of the service starts.
          const RetryOutcome outcome =
              root.Err() ? RetryOutcome::kStopped : RunRetrySetupGate(gate, retry, root);
          switch (outcome) {
            case RetryOutcome::kStopped:
              // What New reloaded or queued is saved before the task ends.
              service->Shutdown();
              app->Quit();
              return;
            case RetryOutcome::kHeadlessExit:
              sentryhook::Flush();
              ExitNow(1);
            case RetryOutcome::kStartService:
              break;
          }
          if (cfg.Get().keychain) {
            if (auto propagated = service->PropagateKeychainToken(); !propagated) {
              base::Logf(
                  "[tarnwick-daemon] warn: PropagateKeychainToken failed: {} — Run will attempt "
                  "keychain retry",
                  propagated.error().message());
            }
          }
          supervise::RunSvcWithQuit(
              root, drain->Wrap([&](const base::Context& ctx) { return service->Run(ctx); }),
              supervise::DegradeHooksOf(*app), headless, [&] { app->Quit(); },
              [&] { service->Shutdown(); });
        });
  });

  // 32. The service task saves what the service holds before it ends. One
  // held in a sign-in that no stop ends (up to 10 minutes) is waited for no
  // longer than a tray quit waits for the service.
  if (service_task.joinable() && !drain->AwaitEnd(supervise::kTrayQuitDrain)) {
    sentryhook::Flush();
    ExitNow(0);
  }
  if (service_task.joinable()) service_task.join();
  cancel_root();
  // A stop that lost undelivered events is no clean stop.
  const bool lost = service->StopLostEvents();
  // The service's short tasks (an update check, a sync) may still call the
  // tray's setters until the service has waited for them: it ends first.
  service.reset();
  sentryhook::Flush();
  stop_worker();
  return lost ? 1 : 0;
}

}  // namespace qm::cmd
