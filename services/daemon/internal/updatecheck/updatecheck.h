// Update building blocks: the version check against the cloud API, downloads
// from the one allowed host, the signature and checksum checks, the refusal
// of downgrades, the clean-up of old download folders and the installer start.
//
// Trust rests on one order: VerifyBoth verifies the minisign signature of
// SHA256SUMS with the built-in key first, and only then compares the
// installer's digest with its line in that file. Nothing here keeps state;
// every call may run in any task.
//
//   auto dl = updatecheck::NewDownloader({.allowed_hosts = updatecheck::BuiltinAllowedHosts()});
//   auto sums = dl.DownloadToTempDir(version.sha256sums_url, base::TempDirectory());
//   ...
//   if (auto ok = updatecheck::VerifyBoth(dl, installer, "setup.exe", *sums, *sig, ""); !ok) ...
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/platform/http_client.h"

namespace qm::updatecheck {

// The answer of GET "<base>/daemon/version"; a missing key reads as "".
struct VersionResponse {
  std::string latest;  // with or without a leading "v"
  std::string released_at;
  std::string download_url;  // the release page
  std::string sha256sums_url;
  std::string attestation_url;  // the minisign signature of SHA256SUMS
  std::string macos_installer_url;
  std::string windows_installer_url;
  std::string macos_binary_url;

  static constexpr auto JsonFields() {
    using base::json::Emit;
    using base::json::Field;
    using R = VersionResponse;
    return std::tuple{Field("latest", &R::latest),
                      Field("released_at", &R::released_at),
                      Field("download_url", &R::download_url),
                      Field("sha256sums_url", &R::sha256sums_url),
                      Field("attestation_url", &R::attestation_url),
                      Field("macos_installer_url", &R::macos_installer_url, Emit::OmitEmpty),
                      Field("windows_installer_url", &R::windows_installer_url, Emit::OmitEmpty),
                      Field("macos_binary_url", &R::macos_binary_url, Emit::OmitEmpty)};
  }
};

// "minisign key not provisioned — seamless update disabled (build pipeline
// must inject real key via -ldflags)"
extern const base::Error ErrKeyNotProvisioned;
// "seamless binary swap is not supported on this platform": the running
// executable is never replaced in place.
extern const base::Error ErrSeamlessSwapUnsupported;
// "installer launch is not supported on this platform": Linux has no
// installer kind, so LaunchInstallerFunc starts nothing.
extern const base::Error ErrInstallerUnsupported;

// What a build without a signing key carries instead of one.
inline constexpr std::string_view kPlaceholderPublicKey =
    "PLACEHOLDER_REPLACE_WITH_REAL_MINISIGN_PUBKEY";

// The minisign public key (56 base64 characters) that signs SHA256SUMS, set
// at build time (CMake QM_UPDATE_SIGNING_PUBLIC_KEY), else the placeholder.
extern const std::string EmbeddedPublicKey;

// The built-in allow-list: exactly the product's download host (CMake
// QM_UPDATE_DOWNLOAD_HOST).
std::vector<std::string> BuiltinAllowedHosts();

// Name prefix of the download folders, and the age after which the start of
// a run removes them.
inline constexpr std::string_view kTempDirPrefix = "quivermoss-update-";
inline constexpr std::chrono::hours kStaleTempDirAge{1};

// ---- Version check ----------------------------------------------------------

struct CheckCallbacks {
  std::function<void(const std::string& latest, const std::string& download_url)> update_available;
  std::function<void()> up_to_date;
  std::function<void(const std::string& message)> error;
};

// Asks "<base_url>/daemon/version" (GET, User-Agent "quivermoss-daemon/<current>",
// 5 s on clock for the whole exchange, no key) whether a newer release than
// current exists, and calls at most one callback, in this task, before it
// returns; absent callbacks are skipped. "dev" asks nothing and calls nothing.
//  - newer offerable release: logs "[tarnwick-daemon] WARN: new version
//    available: <latest> (current: <current>) — <download_url>", update_available;
//  - a prerelease latest: logs "[updatecheck] latest=<v> is a prerelease — not
//    offering (qm#5162 AC2)", up_to_date; same or older: up_to_date;
//  - failures log "[updatecheck] <message>" and call error with the message:
//    "failed to build request: <cause>", "version check failed: <cause>", "version
//    check returned <status>", "failed to decode response: <cause>", "version
//    check returned an unreadable latest version <quoted latest>".
void CheckWithOptions(const base::Context& ctx, std::string_view base_url, std::string_view current,
                      const CheckCallbacks& callbacks, platform::HttpClient& http,
                      base::Clock& clock = base::RealClock());

// ---- Downloads and verification ---------------------------------------------

struct DownloaderConfig {
  // Exact, case-sensitive host names; an entry may carry a port ("h:8443").
  std::vector<std::string> allowed_hosts;
  // Lets plain "http" addresses pass the scheme test (tests only).
  bool allow_http_for_testing = false;
};

class Downloader {
 public:
  // http: the client of every download; nullptr makes a fresh one per
  // download. clock: the 5-minute limit of each download.
  explicit Downloader(DownloaderConfig config, std::shared_ptr<platform::HttpClient> http = nullptr,
                      base::Clock& clock = base::RealClock());

  // Downloads source into a new folder "quivermoss-update-<random>" (0700)
  // in parent (the system temporary folder when empty) and returns the
  // file's path (0600). The caller's context does not bound it; 5 minutes
  // do, and at most 1 GiB is read. The source and every redirect (at most
  // 10, each followed here) must be https (http too when testing) on an
  // allowed host: "redirect rejected: scheme <quoted> is not https",
  // "redirect rejected: host <quoted> is not in allow-list". The file is
  // named after the source path's last element; a name that is empty, ".",
  // "..", or holds "/", "\", ":" or NUL becomes "installer". Failures, each
  // leaving no folder behind: "parse source URL: <cause>", the rejections above,
  // "create temp dir: <cause>", "chmod temp dir: <cause>", "create dest file: <cause>",
  // "download failed: <cause>" (a transport failure, "stopped after 10
  // redirects", "redirect parse: <cause>", a rejected redirect), "download
  // returned HTTP <status>", "write download: <cause>", "close dest file: <cause>".
  // On success the folder is the caller's to remove.
  base::Result<std::string> DownloadToTempDir(const std::string& source,
                                              const std::string& parent) const;

  // Checks that the SHA-256 of the installer equals the digest on the line
  // of asset_name in the sums file ("<hex>  <name>" lines; the first line
  // whose trimmed name equals asset_name exactly wins; the scan ends at a
  // line over 64 KiB). Failures: "read SHA256SUMS: <cause>", "checksum: <quoted
  // asset> not found in SHA256SUMS", "read installer for checksum: <cause>",
  // "checksum mismatch for <quoted asset>: got <hex>, want <hex>" (the
  // comparison is byte for byte: an upper-case digest does not match).
  base::Result<void> VerifyChecksum(const std::string& installer_path,
                                    const std::string& asset_name,
                                    const std::string& sums_path) const;

  // Passes only when latest is strictly newer than current by semantic
  // precedence (a missing "v" is added to each); else "downgrade blocked:
  // latest <latest> is not newer than current <current>".
  base::Result<void> CheckDowngrade(std::string_view current, std::string_view latest) const;

 private:
  DownloaderConfig config_;
  std::shared_ptr<platform::HttpClient> http_;
  base::Clock* clock_;
};

Downloader NewDownloader(DownloaderConfig config,
                         std::shared_ptr<platform::HttpClient> http = nullptr,
                         base::Clock& clock = base::RealClock());

// Verifies the minisign signature file over the sums file's bytes with the
// key text key_override (EmbeddedPublicKey when empty). Failures: "parse
// embedded public key: <cause>", "read sums file for signature verification: <cause>",
// "read signature file: <cause>", and for every signature fault (garbage, another
// key, a tampered file or trusted comment) "signature verification failed:
// SHA256SUMS signature is invalid".
base::Result<void> VerifyMinisignature(const std::string& sums_path, const std::string& sig_path,
                                       const std::string& key_override);

// VerifyMinisignature ("trust anchor: <cause>"), and only when it holds
// VerifyChecksum ("checksum: <cause>").
base::Result<void> VerifyBoth(const Downloader& downloader, const std::string& installer_path,
                              const std::string& asset_name, const std::string& sums_path,
                              const std::string& sig_path, const std::string& key_override);

// Removes, with everything in them, the folders directly in folder whose
// name begins with prefix and that were last modified before clock's now
// minus max_age. Never follows a symbolic link (a link is not a folder here,
// and nothing below a removed folder is followed). Never fails: unreadable
// entries are skipped and removal errors ignored.
void CleanStaleTempDirs(const std::string& folder, std::string_view prefix, base::Duration max_age,
                        base::Clock& clock = base::RealClock());

// ---- Installer and key --------------------------------------------------------

// The installer address for this platform: "" on Linux, which has no
// installer kind (the cloud API offers Windows and macOS ones).
std::string SelectInstallerURL(const VersionResponse& version);

// Starts an installer (path, helper team id), the only way installers are
// started: whoever starts them holds a LaunchInstaller, LaunchInstallerFunc
// unless a test gives another. A launcher runs the program from an argument
// vector, never through a command interpreter. On Linux it returns
// ErrInstallerUnsupported and starts nothing.
using LaunchInstaller =
    std::function<base::Result<void>(const std::string& path, const std::string& team_id)>;
base::Result<void> LaunchInstallerFunc(const std::string& path, const std::string& team_id);

// ErrKeyNotProvisioned when key (the built-in one unless a test passes
// another) is the placeholder.
base::Result<void> AssertKeyProvisioned(std::string_view key = EmbeddedPublicKey);

// AssertKeyProvisioned, then whether key parses: "embedded public key is not
// a valid minisign public key: <cause>".
base::Result<void> CheckTrustAnchor(std::string_view key = EmbeddedPublicKey);

}  // namespace qm::updatecheck
