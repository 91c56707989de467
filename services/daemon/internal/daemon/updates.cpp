// Update installation and checks: the Service's side of the update
// building blocks.
#include "services/daemon/internal/daemon/updates.h"

#include <fmt/format.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/base/select.h"
#include "pkg/base/text.h"
#include "pkg/platform/remove_tree.h"
#include "services/daemon/internal/daemon/service.h"
#include "services/daemon/internal/handshake/handshake.h"
#include "services/daemon/internal/install/build_os.h"
#include "services/daemon/internal/versionguard/versionguard.h"

namespace qm::daemon {
namespace {

// The build-time team id of the collection helper's signer: none on this system.
constexpr std::string_view kHelperTeamID = "";

// Removes the download folders it holds when the flow returns.
struct DownloadFolders {
  // One entry per completed download, in download order; Keep relies on that order.
  std::vector<std::string> folders;
  // Stores the parent folder, not the file: "/tmp/a/x.pkg" is kept as "/tmp/a". The whole folder
  // is deleted later, so a file added here must sit in a folder of its own.
  void Add(const std::string& file) {
    folders.push_back(std::filesystem::path(file).parent_path().string());
  }
  // The last folder stays: the launched installer runs from it.
  void Keep() { folders.pop_back(); }
  // Runs on each early return too, so a failed download or verification leaves no earlier download
  // behind. The result of a removal is dropped: a leftover folder must not change the outcome of
  // the install.
  ~DownloadFolders() {
    for (const std::string& f : folders) static_cast<void>(platform::RemoveTree(f));
  }
};

}  // namespace

// Fills only the seams and hooks that are still empty, so one set beforehand stays in force. The
// lambdas hold this and must not be called after the Service is gone. InstallSteps calls
// select_installer_url and launch_installer without testing them, so this has to run before any
// install flow.
void Service::FillUpdateSeams() {
  if (!seams_.hand_off_pre_auth_update_check)
    seams_.hand_off_pre_auth_update_check = [this] { return HandOffPreAuthUpdateCheck(); };
  if (!seams_.run_update_check) {
    seams_.run_update_check = [this](const base::Context& ctx, bool manual) {
      RunUpdateCheckOpts(ctx, manual);
    };
  }
  if (!seams_.run_handshake)
    seams_.run_handshake = [this](const base::Context& ctx) { RunHandshake(ctx); };
  if (!seams_.first_boot_health_probe)
    seams_.first_boot_health_probe = [this] { FirstBootHealthProbe(); };
  if (!seams_.handle_install_update) {
    seams_.handle_install_update = [this](const base::Context& ctx) { HandleInstallUpdate(ctx); };
  }
  if (!seams_.handle_upgrade_required)
    seams_.handle_upgrade_required = [this] { HandleUpgradeRequired(); };
  UpdateHooks& h = update_hooks_;
  if (h.downloader.allowed_hosts.empty())
    h.downloader.allowed_hosts = updatecheck::BuiltinAllowedHosts();
  if (!h.select_installer_url) h.select_installer_url = updatecheck::SelectInstallerURL;
  if (!h.launch_installer) h.launch_installer = updatecheck::LaunchInstallerFunc;
}

// ---- The pre-sign-in loop ------------------------------------------------------------

void Service::StartPreAuthUpdateCheck(const base::Context& ctx) {
  // Checked before started is set, so a call made while checks are disabled leaves a later call
  // free to start the loop.
  if (cfg_.Get().disable_update_check) return;
  std::lock_guard lock(pre_auth_update_.mu);
  // Makes a second call harmless. The flag is not reset by HandOffPreAuthUpdateCheck, so the loop
  // runs at most once per Service.
  if (pre_auth_update_.started) return;
  pre_auth_update_.started = true;
  pre_auth_update_.stop = base::MakeChan<Click>(1);
  pre_auth_update_.done = base::MakeChan<Click>(1);
  // The first check gets its own task because the ticker in the loop fires only after a full
  // kUpdateInterval.
  StartShortTask("update-check", "", [this, ctx] { RunUpdateCheckOpts(ctx, false); });
  // The loop gets its own copies of the channel pointers, so it can use them without taking the
  // mutex, which HandOffPreAuthUpdateCheck holds while it waits.
  StartShortTask("pre-auth-update-loop", "",
                 [this, ctx, stop = pre_auth_update_.stop, done = pre_auth_update_.done] {
                   PreAuthUpdateLoop(ctx, stop, done);
                 });
}

// Waits for tray clicks, ticks and the stop signal, and hands the work to short tasks. A slow
// check or install therefore never delays the answer to stop. The loop ends on stop, on the
// caller's context or on background_.
void Service::PreAuthUpdateLoop(const base::Context& ctx, const base::ChanPtr<Click>& stop,
                                const base::ChanPtr<Click>& done) {
  base::Ticker tick = clock_.NewTicker(kUpdateInterval);
  bool ended = false;
  while (!ended) {
    // Taken anew each round, so replaced hooks are picked up after the next event. The local
    // pointer keeps the channels alive while Select waits on them.
    const std::shared_ptr<const TrayHooks> tray = Tray();
    base::Select()
        .Recv(tray->check_for_updates,
              [&](std::optional<Click> c) {
                // An empty value carries no click and starts nothing.
                if (!c) return;
                // The task captures ctx by value because it can outlive this callback. The inner
                // lambda may capture by reference, since GuardedUpdateAction calls it before
                // returning.
                StartShortTask("check-for-updates", "", [this, ctx] {
                  GuardedUpdateAction("check for updates", [&] { RunUpdateCheckOpts(ctx, true); });
                });
              })
        .Recv(tray->install_update,
              [&](std::optional<Click> c) {
                if (!c) return;
                StartShortTask("install-update", "", [this, ctx] {
                  GuardedUpdateAction("install update", [&] { HandleInstallUpdate(ctx); });
                });
              })
        .Tick(tick,
              [&](base::TimePoint) {
                StartShortTask("update-check", "", [this, ctx] { RunUpdateCheckOpts(ctx, false); });
              })
        .Recv(stop, [&](std::optional<Click>) { ended = true; })
        .Done(ctx, [&] { ended = true; })
        .Done(background_, [&] { ended = true; })
        .Wait();
  }
  tick.Stop();
  // Closed last, on the one way out of the loop: this is what releases HandOffPreAuthUpdateCheck.
  // A new exit path that skipped it would leave that caller waiting.
  done->Close();
}

// Stops the loop and waits until it has ended, so that the loop and whatever follows it do not
// both react to the same clicks. Returns false if the loop was never started. Checks and installs
// already handed to short tasks are not waited for.
bool Service::HandOffPreAuthUpdateCheck() {
  std::lock_guard lock(pre_auth_update_.mu);
  if (!pre_auth_update_.started) return false;
  pre_auth_update_.stop->Close();
  static_cast<void>(pre_auth_update_.done->Recv());
  return true;
}

// Keeps an exception from a clicked action inside its task: it is turned into an error, logged
// under the action's name and reported. The periodic checks do not pass through here.
void Service::GuardedUpdateAction(std::string_view name, const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    const base::Error fault = base::ErrorFromException(std::current_exception());
    base::Logf("[daemon] panic in {}: {}", name, fault.message());
    Report(fault);
  }
}

// ---- Checks and the handshake ---------------------------------------------------------------

void Service::RunUpdateCheckOpts(const base::Context& ctx, bool manual) {
  const std::string_view trigger = manual ? "manual" : "periodic";
  const std::string version = Version();
  base::Logf("[daemon] update-check: start (trigger={} current={})", trigger, version);
  const config::Settings settings = cfg_.Get();
  if (settings.disable_update_check) {
    base::Logf(
        "[daemon] update-check: exit (trigger={} outcome=disabled) — DisableUpdateCheck is set; no "
        "check performed",
        trigger);
    return;
  }
  const std::shared_ptr<const TrayHooks> tray = Tray();
  // Stays in the log line if the check returns without calling any callback.
  std::string outcome = "unreported";
  std::string latest;
  std::optional<base::Error> failed;
  // The callbacks capture locals by reference, so they are valid only until this method returns.
  updatecheck::CheckCallbacks callbacks;
  callbacks.update_available = [&](const std::string& l, const std::string& url) {
    outcome = "update_available";
    latest = l;
    if (tray->notify_update_available) tray->notify_update_available(l, url);
  };
  callbacks.up_to_date = [&] {
    outcome = "up_to_date";
    if (tray->clear_update_available) tray->clear_update_available();
  };
  callbacks.error = [&](const std::string& message) {
    failed = base::Error(fmt::format("update check: {}", message));
  };
  updatecheck::CheckWithOptions(ctx, settings.cloud_api_url, version, callbacks, *http_, clock_);
  // Sent after each check that ran, with an empty value when it did not fail, so an earlier error
  // does not linger.
  if (tray->set_last_update_check_result) tray->set_last_update_check_result(failed);
  if (manual && tray->notify_check_for_updates_result)
    tray->notify_check_for_updates_result(failed);
  if (failed) {
    base::Logf("[daemon] update-check: exit (trigger={} outcome=error current={}): {}", trigger,
               version, failed->message());
  } else {
    base::Logf("[daemon] update-check: exit (trigger={} outcome={} current={} latest={})", trigger,
               outcome, version, base::QuoteForLog(latest));
  }
}

void Service::RunHandshake(const base::Context& ctx) {
  const config::Settings settings = cfg_.Get();
  if (settings.disable_update_check) return;
  // Without a token there is no signed-in session to shake hands for.
  if (dispatcher_->Token().empty()) return;
  const std::shared_ptr<const TrayHooks> tray = Tray();
  handshake::UpgradeCallbacks callbacks;
  // A callback is set only when the tray has the matching hook. The lambda holds the tray pointer
  // by value, which keeps the hooks alive as long as the callback exists.
  if (tray->notify_update_available) {
    callbacks.upgrade_recommended = [tray](const std::string& latest) {
      // The handshake supplies a version but no download address, hence the empty second argument.
      tray->notify_update_available(latest, "");
    };
  }
  if (tray->notify_upgrade_required) callbacks.upgrade_required = tray->notify_upgrade_required;
  handshake::RunHandshake(ctx, settings.cloud_api_url, Version(), settings.daemon_id, *api_key_,
                          callbacks, *http_, clock_);
}

void Service::FirstBootHealthProbe() {
  // The running executable is never swapped in place here, so there is no
  // first boot of a new binary to probe.
}

// ---- The install flow -------------------------------------------------------------------------

void Service::HandleUpgradeRequired() {
  // Set before the early returns below, so the state is recorded even when no new flow starts.
  upgrade_required_.store(true);
  {
    // Every 426 lands here (batches every 750 ms, heartbeats every 30 s): a
    // forced flow starts only when none ran yet or the last failed long ago.
    std::lock_guard lock(install_mu_);
    if (install_.in_flight || install_.launched) return;
    // The limit is inclusive: a 426 exactly kForcedInstallRetryAfter after the failure is still
    // dropped, the next one later starts a flow. Steady time keeps a changed wall clock from
    // shortening or stretching the wait.
    if (install_.last_failed_at &&
        clock_.SteadyNow() - *install_.last_failed_at <= kForcedInstallRetryAfter) {
      return;
    }
    // Claimed under the same lock as the tests above, before the task exists. Otherwise two 426s
    // in quick succession could both start a flow.
    install_.in_flight = true;
  }
  base::Log(
      "[daemon] BFF reports this daemon is below the minimum supported version; triggering "
      "self-update");
  // The claim passes to the task, which must not test in_flight again or it would drop itself. The
  // background context keeps the install independent of the request that got the 426.
  StartShortTask("install-update", "",
                 [this] { HandleInstallUpdate(base::Context::Background(), /*claimed=*/true); });
}

// Runs one install flow at a time. An unclaimed caller takes in_flight here; with claimed set, the
// caller has already done so. Either way Settle decides what becomes of the claim.
void Service::HandleInstallUpdate(const base::Context& ctx, bool claimed) {
  if (!claimed) {
    std::lock_guard lock(install_mu_);
    if (install_.in_flight) {
      base::Log("[daemon] install-update: already in flight — dropping concurrent request");
      return;
    }
    install_.in_flight = true;
  }
  bool launched = false;
  // Settles the claim in its destructor, so it is released even if InstallSteps throws: launched
  // is then still false.
  struct Settle {
    Service& s;
    bool& launched;
    ~Settle() {
      std::lock_guard lock(s.install_mu_);
      if (launched) {
        // The installer takes over: no later click or 426 starts another.
        s.install_.launched = true;
        // Leaves in_flight set, which is what turns later clicks away.
        return;
      }
      s.install_.in_flight = false;
      // Reached for every flow that launched nothing, including one that found no newer version,
      // so those also delay the next forced flow.
      s.install_.last_failed_at = s.clock_.SteadyNow();
    }
  } settle{*this, launched};
  launched = InstallSteps(ctx);
}

// Shows the failure in the tray as "label: message", for example "version check: BFF returned HTTP
// 503". Without the hook, the caller's log line is the only trace.
void Service::ReportInstallFailure(std::string_view label, const base::Error& err) {
  if (auto tray = Tray(); tray->set_update_failed) {
    tray->set_update_failed(fmt::format("{}: {}", label, err.message()));
  }
}

// Takes the flow from the version request to the launched installer and returns true only once the
// installer has started. Each step returns false on failure, and nothing is launched before both
// the checksum and signature step has passed.
bool Service::InstallSteps(const base::Context& ctx) {
  const std::string version = Version();
  const std::string key =
      update_hooks_.public_key.empty() ? updatecheck::EmbeddedPublicKey : update_hooks_.public_key;
  // Comes before any network use: a build without a usable key could not verify a download, so it
  // fetches nothing.
  if (auto provisioned = updatecheck::AssertKeyProvisioned(key); !provisioned) {
    base::Logf("[daemon] install-update: {}", provisioned.error().message());
    ReportInstallFailure("update disabled (build not signed)", provisioned.error());
    return false;
  }
  base::Log("[daemon] install-update: starting download and verification");
  platform::HttpRequest req{.method = "GET", .url = cfg_.Get().cloud_api_url + "/daemon/version"};
  req.headers.Set("User-Agent", fmt::format("{}/{}", identity_.service_name, version));
  // The timeout covers the version request alone; the downloads below run under the downloader's
  // own settings.
  auto [version_ctx, cancel] = base::WithTimeout(ctx, kVersionRequestTimeout, clock_);
  auto resp = http_->Do(version_ctx, req);
  cancel();
  if (!resp) {
    base::Logf("[daemon] install-update: version fetch failed: {}", resp.error().message());
    ReportInstallFailure("version fetch", resp.error());
    return false;
  }
  if (resp->status != 200) {
    base::Logf("[daemon] install-update: version check returned {}", resp->status);
    ReportInstallFailure("version check", base::Errorf("BFF returned HTTP {}", resp->status));
    return false;
  }
  updatecheck::VersionResponse release;
  if (auto decoded = base::json::DecodeInto(resp->body, release); !decoded) {
    base::Logf("[daemon] install-update: version decode failed: {}", decoded.error().message());
    ReportInstallFailure("version decode", decoded.error());
    return false;
  }
  const std::string& latest = release.latest;
  if (latest.empty()) {
    base::Log("[daemon] install-update: empty latest version from BFF");
    ReportInstallFailure("version response", base::Error("BFF reported an empty latest version"));
    return false;
  }
  // The version is judged before it is compared or any address is used. A prerelease is only
  // logged, while an unreadable version is also shown in the tray as a failure.
  switch (versionguard::Classify(latest)) {
    case versionguard::Verdict::kOfferable:
      break;
    case versionguard::Verdict::kPrerelease:
      base::Logf(
          "[daemon] install-update: refusing latest {} ({}) — only GA versions are installable",
          base::CutForLog(latest), versionguard::Verdict::kPrerelease);
      return false;
    default:
      base::Logf("[daemon] install-update: refusing unreadable latest version {} ({})",
                 base::QuoteForLog(latest), versionguard::Verdict::kUnparseable);
      ReportInstallFailure(
          "version response",
          base::Errorf("BFF reported an unreadable latest version {}", base::QuoteForLog(latest)));
      return false;
  }
  const updatecheck::Downloader dl =
      updatecheck::NewDownloader(update_hooks_.downloader, nullptr, clock_);
  // An error here means latest is not newer than the running version. That is a normal end, so the
  // tray gets no failure.
  if (auto newer = dl.CheckDowngrade(version, latest); !newer) {
    base::Logf("[daemon] install-update: already up to date — {}", newer.error().message());
    return false;
  }
  if (release.sha256sums_url.empty() || release.attestation_url.empty()) {
    base::Log(
        "[daemon] install-update: missing SHA256SUMS/attestation URL fields in version response "
        "(BFF not updated yet)");
    ReportInstallFailure("release metadata",
                         base::Error("BFF response is missing the SHA256SUMS/attestation URLs"));
    return false;
  }
  const std::string installer_url = update_hooks_.select_installer_url(release);
  if (installer_url.empty()) {
    base::Logf(
        "[daemon] install-update: no installer URL for platform {} in version response (BFF not "
        "updated yet or unsupported OS)",
        install::kBuildOS);
    ReportInstallFailure("installer selection",
                         base::Errorf("no installer URL for platform {} in the version response",
                                      install::kBuildOS));
    return false;
  }

  // Declared before the first download so that every return below cleans up.
  DownloadFolders folders;
  // Holds the address by reference; release and installer_url both outlive the loop.
  struct Download {
    const std::string& url;
    std::string_view log_what;
    std::string_view label;
  };
  std::vector<std::string> paths;
  // The order matters twice: paths is read by index below (0 sums, 1 signature, 2 installer), and
  // Keep spares the last folder, which must be the installer's.
  for (const Download& d : {Download{release.sha256sums_url, "SHA256SUMS", "SHA256SUMS download"},
                            Download{release.attestation_url, "signature", "signature download"},
                            Download{installer_url, "binary", "binary download"}}) {
    auto path = dl.DownloadToTempDir(d.url, temp_dir_);
    if (!path) {
      base::Logf("[daemon] install-update: download {} failed: {}", d.log_what,
                 path.error().message());
      ReportInstallFailure(d.label, path.error());
      return false;
    }
    // Recorded right after each success, so if the third download fails the first two folders are
    // still removed.
    folders.Add(*path);
    paths.push_back(*path);
  }
  const std::string& installer = paths[2];
  // The bare file name, "x.pkg" for "/tmp/a/x.pkg", is what verification receives as the asset
  // name.
  const std::string asset = std::filesystem::path(installer).filename().string();
  if (auto verified = updatecheck::VerifyBoth(dl, installer, asset, paths[0], paths[1],
                                              update_hooks_.public_key);
      !verified) {
    base::Logf("[daemon] install-update: verification failed — binary rejected: {}",
               verified.error().message());
    ReportInstallFailure("checksum/signature verification", verified.error());
    return false;
  }
  base::Logf("[daemon] install-update: verification passed for v{}", latest);
  base::Logf("[daemon] install-update: launching .pkg installer v{}", latest);
  if (auto started = update_hooks_.launch_installer(installer, std::string(kHelperTeamID));
      !started) {
    base::Logf("[daemon] install-update: launch failed: {}", started.error().message());
    ReportInstallFailure("install step", started.error());
    return false;
  }
  // Only after a successful launch; the folders of the sums and the signature are still removed on
  // return.
  folders.Keep();
  base::Log(
      "[daemon] install-update: installer launched; daemon will exit when installer takes over");
  return true;
}

}  // namespace qm::daemon
