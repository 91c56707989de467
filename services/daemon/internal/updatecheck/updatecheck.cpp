/*
 * Asks a server for the latest daemon version and reports the outcome through callbacks, downloads
 * release files into private folders, and verifies them by minisign signature and SHA-256. A
 * download checks its source and then each redirect target with ValidateURL before requesting it,
 * and streams the body into a folder that FolderGuard removes unless the final step succeeds. The
 * stages are not chained here: a caller fetches the files, then calls VerifyBoth, which accepts
 * digests only from a sums file whose signature held. CheckDowngrade and the key checks are
 * separate calls. Failures travel as base::Result, mostly prefixed with the step that failed.
 */
#include "services/daemon/internal/updatecheck/updatecheck.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <unordered_set>

#include "pkg/base/crypto.h"
#include "pkg/base/env.h"
#include "pkg/base/log.h"
#include "pkg/base/os_error.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"
#include "pkg/platform/file_identity.h"
#include "pkg/platform/minisign.h"
#include "pkg/platform/read_dir.h"
#include "pkg/platform/remove_tree.h"
#include "pkg/platform/semver.h"
#include "pkg/platform/url.h"
#include "services/daemon/internal/updatecheck/updatecheck_detail.h"
#include "services/daemon/internal/versionguard/versionguard.h"

#ifndef QM_UPDATE_SIGNING_PUBLIC_KEY
// Must stay identical to kPlaceholderPublicKey in the header: AssertKeyProvisioned recognises a
// build without a key by comparing the two texts.
#define QM_UPDATE_SIGNING_PUBLIC_KEY "PLACEHOLDER_REPLACE_WITH_REAL_MINISIGN_PUBKEY"
#endif
#ifndef QM_UPDATE_DOWNLOAD_HOST
#define QM_UPDATE_DOWNLOAD_HOST ""
#endif

namespace qm::updatecheck {

const base::Error ErrKeyNotProvisioned(
    "minisign key not provisioned — seamless update disabled (build pipeline must inject real key "
    "via -ldflags)");
const base::Error ErrSeamlessSwapUnsupported(
    "seamless binary swap is not supported on this platform");
const base::Error ErrInstallerUnsupported("installer launch is not supported on this platform");

// Initialised at program start, so initialisers of globals in other source files must not rely on
// it being ready.
const std::string EmbeddedPublicKey = QM_UPDATE_SIGNING_PUBLIC_KEY;

std::vector<std::string> BuiltinAllowedHosts() { return {QM_UPDATE_DOWNLOAD_HOST}; }

namespace {

constexpr auto kVersionCheckTimeout = std::chrono::seconds(5);
constexpr auto kDownloadTimeout = std::chrono::minutes(5);
constexpr int kMaxRedirects = 10;
constexpr size_t kMaxVersionBody = 1u << 20;
constexpr size_t kMaxDownloadBytes = size_t{1} << 30;
constexpr size_t kMaxSumsLine = 64 * 1024;

// Logs the failure and hands its message to the error callback.
void FireCheckFailed(const CheckCallbacks& callbacks, const std::string& message) {
  base::Logf("[updatecheck] {}", message);
  // Calling an empty std::function throws, so an absent callback is skipped; the log line is
  // written either way.
  if (callbacks.error) callbacks.error(message);
}

// Positive when a is newer than b, zero when they rank equal. Both sides are normalised first, so
// "1.4.0" and "v1.4.0" give zero.
int CompareVersions(std::string_view a, std::string_view b) {
  return platform::CompareSemVer(versionguard::NormalizeSemver(a),
                                 versionguard::NormalizeSemver(b));
}

// Used only when the caller of DownloadToTempDir names no parent folder.
std::string SystemTempDir() {
  std::string dir = base::Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

// Removes the download folder on every failure path unless released.
class FolderGuard {
 public:
  explicit FolderGuard(std::string dir) : dir_(std::move(dir)) {}
  ~FolderGuard() {
    // An empty dir_ means released. The removal result is dropped because a destructor cannot
    // return it and the caller is already getting the error that caused the clean-up.
    if (!dir_.empty()) (void)platform::RemoveTree(dir_);
  }
  void Release() { dir_.clear(); }

 private:
  std::string dir_;
};

// Other 3xx codes, such as 300 and 304, count as final answers and fail later as not being 200.
bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

base::Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may take fewer bytes than offered: if 4 of 10 are accepted, the next pass offers the
    // remaining 6. An interrupted call wrote nothing, so it is repeated with the same data.
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The SHA-256 of the file at path as 64 lower-case hex digits, read in pieces.
base::Result<std::string> Sha256File(const std::string& path) {
  auto file = base::OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (!file) return base::Fail(file.error());
  // libsodium expects to be initialised before its other functions are used.
  base::EnsureSodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // The buffer is 1 MiB, so memory use stays constant even for an installer near the 1 GiB
  // download limit.
  std::string buf(1 << 20, '\0');
  while (true) {
    const ssize_t n = read(file->Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buf.data()),
                              static_cast<size_t>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  // 32 digest bytes become 64 hex digits plus the terminating NUL that sodium_bin2hex writes; the
  // returned string leaves the NUL out.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  auto file = base::OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (!file) return base::Fail(file.error());
  std::string out;
  // The size is only a hint for reserving memory. Reading goes on until read returns 0, so a
  // failed fstat or a file whose size has changed still gives the right content.
  if (struct stat st{}; fstat(file->Get(), &st) == 0 && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = read(file->Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

namespace detail {

base::Result<void> ValidateURL(const platform::URL& url, const DownloaderConfig& config) {
  // The testing flag adds plain http and nothing else; ftp, for example, stays refused with the
  // flag set.
  if (url.scheme != "https" && !(config.allow_http_for_testing && url.scheme == "http")) {
    return base::Fail(
        base::Errorf("redirect rejected: scheme {} is not https", base::Quote(url.scheme)));
  }
  const std::unordered_set<std::string> allowed(config.allowed_hosts.begin(),
                                                config.allowed_hosts.end());
  if (!allowed.contains(url.hostname) && !allowed.contains(url.host)) {
    return base::Fail(
        base::Errorf("redirect rejected: host {} is not in allow-list", base::Quote(url.hostname)));
  }
  return {};
}

std::string DownloadFileName(std::string_view url_path) {
  std::string_view p = url_path;
  while (p.ends_with('/')) p.remove_suffix(1);
  // Splitting comes before decoding, so an encoded slash stays inside the last element and is
  // caught by the check below: "/releases/..%2f..%2fevil.exe" decodes to "../../evil.exe" and
  // yields "installer". Without any slash rfind returns npos, and npos + 1 wraps to 0, which takes
  // the whole text.
  const std::string name = platform::PercentDecode(p.substr(p.rfind('/') + 1));
  // The name is written before anything is verified: it must stay a plain
  // file name inside the download folder.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) {
    // The set above is built with an explicit length of 4, because a plain literal would end at
    // its NUL and leave that character unchecked.
    return "installer";
  }
  return name;
}

}  // namespace detail

void CheckWithOptions(const base::Context& ctx, std::string_view base_url, std::string_view current,
                      const CheckCallbacks& callbacks, platform::HttpClient& http,
                      base::Clock& clock) {
  if (current == "dev") return;
  auto [check_ctx, cancel] = base::WithTimeout(ctx, kVersionCheckTimeout, clock);
  platform::HttpRequest req;
  req.url = std::string(base_url) + "/daemon/version";
  // Parsed only to report a malformed base address as its own kind of failure; the request itself
  // carries the text.
  if (auto url = platform::ParseURL(req.url); !url) {
    FireCheckFailed(callbacks, fmt::format("failed to build request: {}", url.error()));
    cancel();
    return;
  }
  req.headers.Set("User-Agent", fmt::format("quivermoss-daemon/{}", current));
  req.max_body_bytes = kMaxVersionBody;
  auto resp = http.Do(check_ctx, req);
  // The answer, body included, is already in resp, so the timer can be dropped before any of the
  // returns below.
  cancel();
  if (!resp) {
    FireCheckFailed(callbacks, fmt::format("version check failed: {}", resp.error()));
    return;
  }
  if (resp->status != 200) {
    FireCheckFailed(callbacks, fmt::format("version check returned {}", resp->status));
    return;
  }
  auto version = base::json::Decode<VersionResponse>(resp->body);
  if (!version) {
    FireCheckFailed(callbacks, fmt::format("failed to decode response: {}", version.error()));
    return;
  }
  // Classification comes before comparison, so a prerelease is never offered even if it is newer:
  // with current v1.4.0, a latest of v1.5.0-rc.1 ends in up_to_date.
  switch (versionguard::Classify(version->latest)) {
    case versionguard::Verdict::kPrerelease:
      base::Logf("[updatecheck] latest={} is a prerelease — not offering (qm#5162 AC2)",
                 base::CutForLog(version->latest));
      if (callbacks.up_to_date) callbacks.up_to_date();
      return;
    case versionguard::Verdict::kOfferable:
      if (CompareVersions(version->latest, current) > 0) {
        // Text from the server is shortened for the log only; the callback receives it in full.
        base::Logf("[tarnwick-daemon] WARN: new version available: {} (current: {}) — {}",
                   base::CutForLog(version->latest), current,
                   base::CutForLog(version->download_url));
        // This test is nested on purpose. Joined to the version comparison with &&, a missing
        // update_available callback would make a newer release fall through to up_to_date.
        if (callbacks.update_available) {
          callbacks.update_available(version->latest, version->download_url);
        }
      } else if (callbacks.up_to_date) {
        callbacks.up_to_date();
      }
      return;
    // A version that cannot be classified is reported as an error, so a broken answer is not
    // mistaken for being up to date.
    default:
      FireCheckFailed(callbacks,
                      fmt::format("version check returned an unreadable latest version {}",
                                  base::QuoteForLog(version->latest)));
      return;
  }
}

// The clock is kept as a pointer and not owned, so it must outlive the Downloader. A null http is
// accepted here and replaced at each download.
Downloader::Downloader(DownloaderConfig config, std::shared_ptr<platform::HttpClient> http,
                       base::Clock& clock)
    : config_(std::move(config)), http_(std::move(http)), clock_(&clock) {}

Downloader NewDownloader(DownloaderConfig config, std::shared_ptr<platform::HttpClient> http,
                         base::Clock& clock) {
  return Downloader(std::move(config), std::move(http), clock);
}

base::Result<std::string> Downloader::DownloadToTempDir(const std::string& source,
                                                        const std::string& parent) const {
  auto url = platform::ParseURL(source);
  if (!url) return base::Fail(base::Wrap(url.error(), "parse source URL"));
  // Runs before anything is created, so a refused source touches neither disk nor network. The
  // error is passed on without a prefix, unlike a refused redirect.
  if (auto ok = detail::ValidateURL(*url, config_); !ok) return base::Fail(ok.error());

  std::string pattern =
      base::PathJoin(parent.empty() ? SystemTempDir() : parent, std::string(kTempDirPrefix)) +
      "XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    return base::Fail(base::Wrap(base::PathError("mkdir", pattern, errno), "create temp dir"));
  }
  const std::string dir = pattern;
  // Declared before file so that on an early return the file is closed first and the folder
  // removed after it.
  FolderGuard guard(dir);
  // The mode at creation is subject to the umask; chmod sets exactly 0700.
  if (chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(base::Wrap(base::PathError("chmod", dir, errno), "chmod temp dir"));
  }

  // The name comes from the source address, not from where redirects end: a source of /hop/10 is
  // stored as "10".
  const std::string dest = base::PathJoin(dir, detail::DownloadFileName(url->path));
  // A second barrier behind DownloadFileName: whatever name it returns, the file must sit directly
  // in the new folder.
  if (base::PathDir(dest) != base::PathClean(dir)) {
    return base::Fail(
        base::Errorf("create dest file: {} is outside {}", base::Quote(dest), base::Quote(dir)));
  }
  // Opened before the request so the body streams straight to disk;
  // O_NOFOLLOW|O_EXCL: nothing else can have put a file or link here.
  auto file = base::OpenFile(dest, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!file) return base::Fail(base::Wrap(file.error(), "create dest file"));
  // The umask can also remove bits from the mode given at opening: 0200 would leave 0400. This
  // sets exactly 0600.
  if (fchmod(file->Get(), 0600) != 0) {
    return base::Fail(base::Wrap(base::PathError("chmod", dest, errno), "create dest file"));
  }

  const std::shared_ptr<platform::HttpClient> http = http_ ? http_ : platform::NewHttpClient();
  // The caller's context does not bound a download; its own limit does.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDownloadTimeout, *clock_);
  // Filled by the sink, so that a disk error is reported as such and not as the transport failure
  // that http->Do may make of it.
  std::optional<base::Error> write_error;
  platform::URL current = *url;
  // Starts as a failure so that leaving the loop before the first request cannot look like an
  // answer.
  base::Result<platform::HttpResponse> resp = base::Fail(base::Error("download failed"));
  // Counts the redirects already followed: pass 0 requests the source, pass 10 the target of the
  // tenth redirect, so at most 11 requests are sent.
  for (int redirects = 0;; ++redirects) {
    // A redirect's body is not the file: start it again.
    if (ftruncate(file->Get(), 0) != 0 || lseek(file->Get(), 0, SEEK_SET) != 0) {
      // Both calls are needed: ftruncate leaves the write position alone, so without lseek the
      // next body would start after a gap of zero bytes.
      write_error = base::PathError("truncate", dest, errno);
      break;
    }
    platform::HttpRequest req;
    req.url = current.text;
    req.headers.Set("User-Agent", "quivermoss-daemon");
    // Makes the client hand redirects back instead of following them, so each target passes
    // ValidateURL before it is contacted.
    req.max_redirects = 0;
    req.max_body_bytes = kMaxDownloadBytes;
    // The sink refers to locals of this function, so it may be used only while http->Do runs.
    req.body_sink = [&, fd = file->Get()](std::string_view piece) -> base::Result<void> {
      auto ok = WriteAll(fd, piece, dest);
      if (!ok) write_error = ok.error();
      return ok;
    };
    resp = http->Do(ctx, req);
    if (!resp || !IsFollowedRedirect(resp->status)) break;
    const auto location = resp->headers.Get("Location");
    if (!location) break;  // a redirect without a target is an answer like any other
    // Tested before the new target is looked at: after ten followed redirects the next one ends
    // the download, whatever it points to.
    if (redirects == kMaxRedirects) {
      return base::Fail(base::Error("download failed: stopped after 10 redirects"));
    }
    // Resolved against the address that sent the redirect, not the original source, so relative
    // targets stay correct after several hops.
    auto next = platform::ResolveURL(current, *location);
    if (!next)
      return base::Fail(base::Wrap(base::Wrap(next.error(), "redirect parse"), "download failed"));
    if (auto ok = detail::ValidateURL(*next, config_); !ok) {
      return base::Fail(base::Wrap(ok.error(), "download failed"));
    }
    current = std::move(*next);
  }
  cancel();
  // Must come before the check of resp, or a full disk would be reported as a failed download.
  if (write_error) return base::Fail(base::Wrap(*write_error, "write download"));
  if (!resp) return base::Fail(base::Wrap(resp.error(), "download failed"));
  // Only 200 counts. Whatever an error answer wrote to the file goes away with the folder.
  if (resp->status != 200) {
    return base::Fail(base::Errorf("download returned HTTP {}", resp->status));
  }
  // Closed explicitly because some write errors surface only at close, and the file must not be
  // handed out if one does.
  if (auto closed = file->Close(); !closed) {
    return base::Fail(base::Wrap(closed.error(), "close dest file"));
  }
  // Has to follow the last step that can fail; from here on the folder belongs to the caller.
  guard.Release();
  return dest;
}

// Does not check where the sums file came from, so a match means something only after
// VerifyMinisignature has accepted that file; VerifyBoth keeps this order.
base::Result<void> Downloader::VerifyChecksum(const std::string& installer_path,
                                              const std::string& asset_name,
                                              const std::string& sums_path) const {
  auto sums = ReadWholeFile(sums_path);
  if (!sums) return base::Fail(base::Wrap(sums.error(), "read SHA256SUMS"));
  std::string_view rest = *sums;
  std::string want;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // On a last line without a newline nl is npos, and substr then takes everything that is left.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // A line of 65,535 bytes is still read, one of 65,536 ends the search, and entries after it
    // are not found.
    if (line.size() >= kMaxSumsLine) break;  // the scan ends at an over-long line
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The first double space separates digest and name. A line with only a single space between
    // them, such as "<hex> *setup.exe", is skipped.
    const size_t sep = line.find("  ");
    if (sep == std::string_view::npos) continue;
    if (base::TrimSpace(line.substr(sep + 2)) == asset_name) {
      want = std::string(base::TrimSpace(line.substr(0, sep)));
      break;
    }
  }
  // Also reached when the matching line has nothing before the double space, so a missing digest
  // is never compared.
  if (want.empty()) {
    return base::Fail(
        base::Errorf("checksum: {} not found in SHA256SUMS", base::Quote(asset_name)));
  }
  auto got = Sha256File(installer_path);
  if (!got) return base::Fail(base::Wrap(got.error(), "read installer for checksum"));
  if (*got != want) {
    return base::Fail(base::Errorf("checksum mismatch for {}: got {}, want {}",
                                   base::Quote(asset_name), *got, want));
  }
  return {};
}

base::Result<void> Downloader::CheckDowngrade(std::string_view current,
                                              std::string_view latest) const {
  // Zero is refused too, so the installed version cannot be installed again. Classify is not
  // consulted here: the prerelease rule belongs to CheckWithOptions.
  if (CompareVersions(latest, current) > 0) return {};
  return base::Fail(
      base::Errorf("downgrade blocked: latest {} is not newer than current {}", latest, current));
}

base::Result<void> VerifyMinisignature(const std::string& sums_path, const std::string& sig_path,
                                       const std::string& key_override) {
  // An override replaces the built-in key altogether; the two are never tried one after the other.
  auto key =
      platform::ParseMinisignPublicKey(key_override.empty() ? EmbeddedPublicKey : key_override);
  if (!key) return base::Fail(base::Wrap(key.error(), "parse embedded public key"));
  auto sums = ReadWholeFile(sums_path);
  if (!sums) {
    return base::Fail(base::Wrap(sums.error(), "read sums file for signature verification"));
  }
  auto sig_text = ReadWholeFile(sig_path);
  if (!sig_text) return base::Fail(base::Wrap(sig_text.error(), "read signature file"));
  auto sig = platform::ParseMinisignSignature(*sig_text);
  // The parse result is tested first, because sig may be dereferenced only if it succeeded.
  if (!sig || !platform::VerifyMinisign(*key, *sums, *sig)) {
    return base::Fail(
        base::Error("signature verification failed: SHA256SUMS signature is invalid"));
  }
  return {};
}

base::Result<void> VerifyBoth(const Downloader& downloader, const std::string& installer_path,
                              const std::string& asset_name, const std::string& sums_path,
                              const std::string& sig_path, const std::string& key_override) {
  // Returning here means that the installer is not even read when the signature fails.
  if (auto ok = VerifyMinisignature(sums_path, sig_path, key_override); !ok) {
    return base::Fail(base::Wrap(ok.error(), "trust anchor"));
  }
  if (auto ok = downloader.VerifyChecksum(installer_path, asset_name, sums_path); !ok) {
    return base::Fail(base::Wrap(ok.error(), "checksum"));
  }
  return {};
}

void CleanStaleTempDirs(const std::string& folder, std::string_view prefix, base::Duration max_age,
                        base::Clock& clock) {
  auto entries = platform::ReadDir(folder);
  // An unreadable folder ends the clean-up quietly, since there is no result through which to
  // report it.
  if (!entries) return;
  const auto cutoff = clock.Now() - max_age;
  for (const auto& entry : *entries) {
    // ReadDir describes a link as a link: it is never taken for a folder.
    if (entry.kind != platform::FileKind::kDirectory || !entry.name.starts_with(prefix)) continue;
    const std::string path = base::PathJoin(folder, entry.name);
    // Looked up again without following links, both for the modification time and to confirm that
    // the entry is still a folder.
    auto info = platform::LstatPath(path);
    // The limit itself is kept: at 12:00 with a max_age of one hour, a folder changed at 11:00:00
    // stays and one changed at 10:59:59 goes. Downloads end after five minutes, so
    // kStaleTempDirAge leaves running ones alone.
    if (!info || !info->IsDir() || info->mod_time >= cutoff) continue;
    (void)platform::RemoveTree(path);
  }
}

std::string SelectInstallerURL(const VersionResponse&) { return ""; }

// The parameters must match the LaunchInstaller alias so that this function can be stored in one.
base::Result<void> LaunchInstallerFunc(const std::string&, const std::string&) {
  return base::Fail(ErrInstallerUnsupported);
}

base::Result<void> AssertKeyProvisioned(std::string_view key) {
  // Recognises only the exact placeholder. Any other malformed key passes here and is caught by
  // the parse in CheckTrustAnchor.
  if (key == kPlaceholderPublicKey) return base::Fail(ErrKeyNotProvisioned);
  return {};
}

base::Result<void> CheckTrustAnchor(std::string_view key) {
  // Comes first so that a build without a key gets ErrKeyNotProvisioned itself and not a parse
  // error.
  if (auto ok = AssertKeyProvisioned(key); !ok) return ok;
  if (auto parsed = platform::ParseMinisignPublicKey(std::string(key)); !parsed) {
    return base::Fail(
        base::Wrap(parsed.error(), "embedded public key is not a valid minisign public key"));
  }
  return {};
}

}  // namespace qm::updatecheck
