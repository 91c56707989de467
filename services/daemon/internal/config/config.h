// daemon.json: the daemon's settings, their defaults and environment
// overrides, validation, and the atomic save.
//
// Three layers, the later winning: built-in defaults, the file, then the
// environment (a non-empty variable replaces the file's value; each has a
// current name BRACKFEN_DAEMON_<X> and an earlier one TARNWICK_DAEMON_<X>).
//
//   auto cfg = config::Load(path);           // defaults, file, environment, validation
//   if (!cfg) { base::PrintStderr("error: " + cfg.error().message()); return 1; }
//   std::string url = cfg->Get().cloud_api_url;
//   cfg->Update([](config::Settings& s) { s.last_known_scan_count = 250; });
//   if (auto saved = cfg->Save(); !saved) ...
//
// A Config is shared by reference between the process shell and the service
// core; every method is safe from any task. Readers get copies.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace qm::config {

inline constexpr int64_t kDefaultPollInterval = 2'000'000'000;  // 2 s in nanoseconds
inline constexpr int64_t kDefaultFlushThreshold = 500;
inline constexpr int64_t kMinFlushThreshold = 50;
inline constexpr int64_t kMaxFlushThreshold = 2000;
inline constexpr int64_t kDefaultStaleMinutes = 15;

// The values of daemon.json, in the file's key order. Durations are
// nanoseconds. session_id is never read from or written to the file.
struct Settings {
  std::string cloud_api_url;  // required
  std::string api_key;        // a plaintext key of older installations
  bool keychain = false;      // the key lives in the credential store
  int64_t user_id = 0;
  std::string daemon_jwt;  // used in place of api_key when keychain is false
  std::string daemon_id;
  bool sync_enabled = true;
  std::string log_path;         // empty: find the game log
  std::string state_file_path;  // set by the process shell at every start
  std::string session_id;       // this process run; in memory only
  int64_t poll_interval = kDefaultPollInterval;
  bool use_fs_notify = true;
  std::string account_id;
  std::string ingest_path = "/ingest/events";
  // Load's default: the channel's state folder + "/archives"; an earlier
  // build's default (its configuration folder + "/archives") reads as it.
  std::string log_archive_dir;
  int64_t log_archive_max_age = 604'800'000'000'000;  // 7 days
  bool log_preserve_on_start = true;
  bool disable_update_check = false;
  int64_t gre_session_flush_threshold = kDefaultFlushThreshold;
  int64_t gre_session_stale_minutes = kDefaultStaleMinutes;
  int64_t last_known_scan_count = 0;
  bool collection_access_revoked = false;

  static constexpr auto JsonFields() {
    using base::json::Emit;
    using base::json::Field;
    return std::tuple{
        Field("cloud_api_url", &Settings::cloud_api_url),
        Field("api_key", &Settings::api_key, Emit::OmitEmpty),
        Field("keychain", &Settings::keychain, Emit::OmitEmpty),
        Field("user_id", &Settings::user_id, Emit::OmitEmpty),
        Field("daemon_jwt", &Settings::daemon_jwt, Emit::OmitEmpty),
        Field("daemon_id", &Settings::daemon_id, Emit::OmitEmpty),
        Field("sync_enabled", &Settings::sync_enabled),
        Field("log_path", &Settings::log_path),
        Field("state_file_path", &Settings::state_file_path, Emit::OmitEmpty),
        Field("poll_interval", &Settings::poll_interval),
        Field("use_fs_notify", &Settings::use_fs_notify),
        Field("account_id", &Settings::account_id),
        Field("ingest_path", &Settings::ingest_path),
        Field("log_archive_dir", &Settings::log_archive_dir),
        Field("log_archive_max_age", &Settings::log_archive_max_age),
        Field("log_preserve_on_start", &Settings::log_preserve_on_start),
        Field("disable_update_check", &Settings::disable_update_check, Emit::OmitEmpty),
        Field("gre_session_flush_threshold", &Settings::gre_session_flush_threshold,
              Emit::OmitEmpty),
        Field("gre_session_stale_minutes", &Settings::gre_session_stale_minutes, Emit::OmitEmpty),
        Field("last_known_scan_count", &Settings::last_known_scan_count, Emit::OmitEmpty),
        Field("collection_access_revoked", &Settings::collection_access_revoked, Emit::OmitEmpty),
    };
  }
};

// The built-in defaults (reads APPDATA and the home directory for
// log_archive_dir).
Settings Defaults();

// How Load treats what it finds (below).
struct LoadOptions {
  // A key or a sign-in is on its way (the caller signs in, or pairs, before
  // it sends anything): no warning that events would go without a key.
  bool key_follows = false;
};

// The loaded settings, behind one lock. Movable (not while other tasks use
// it); not copyable.
class Config {
 public:
  explicit Config(Settings settings = Defaults());
  Config(Config&& other) noexcept;
  Config& operator=(Config&& other) noexcept;

  // A copy of the settings as they are now.
  Settings Get() const;
  // Runs change on the settings under the lock; change must not call back
  // into this Config.
  void Update(const std::function<void(Settings&)>& change);

  // The path the settings were loaded from or last saved to; "" when none.
  std::string FilePath() const;

  // Writes the settings to FilePath() atomically. Fails at once with
  // "config: no file path to save to (config was not loaded from a file)"
  // when there is none; otherwise as SaveTo.
  base::Result<void> Save();

  // Writes the settings to path atomically: indented JSON in a temporary
  // file ".daemon-cfg-*.tmp" (0600) beside it, renamed over path; the
  // directory is made 0700 when missing. On success FilePath() becomes path.
  // Failures: "config: mkdir "<dir>": ...", "config: create temp file: ...",
  // "config: write temp file: ...", "config: close temp file: ...",
  // "config: rename to "<path>": ..."; the old file is left as it was and no
  // temporary file stays behind. A value that came only from the
  // environment (the key, the cloud address, the log path, the account, ...)
  // is not written: the file keeps the value it had, until a caller sets
  // another one. Saves run one at a time, so the file always
  // ends with the latest settings saved.
  base::Result<void> SaveTo(const std::string& path);

  // Whether the user must sign in first. With keychain set, asks get_key
  // (the credential Store's Get): a non-empty key means no; an empty key or
  // credstore::ErrCredentialNotFound (at any depth) means yes; any other
  // error is returned. Without keychain: yes exactly when api_key and
  // daemon_jwt are both empty.
  base::Result<bool> NeedsFirstRunAuth(
      const std::function<base::Result<std::string>()>& get_key) const;

 private:
  friend base::Result<Config> Load(const std::string& path, LoadOptions options);

  mutable std::mutex mu_;  // guards every member below
  Settings settings_;
  std::string file_path_;
  // The settings the environment replaced at load: what the file holds for
  // them and what the environment gave (one bit per field of
  // ForEachEnvField in config.cpp).
  struct EnvOverrides {
    Settings file;
    Settings env;
    uint32_t mask = 0;
  };
  EnvOverrides overrides_;

  std::mutex save_mu_;  // one save at a time; taken before mu_
};

// Loads the settings: defaults, then the file at path (skipped when path is
// empty), then the environment, then the ingest-path rewrite
// ("/v1/ingest/events" becomes "/ingest/events"), then validation (which
// may log warnings and repair numbers). Failures:
//   "load config file "<path>": open: <cause>" / "...: decode: <cause>"
//   "invalid config: cloud_api_url is required (...)"
// Loading also closes what others could read: a file at path whose own
// api_key is set and that group or others may read or write becomes 0600, and the
// channel's configuration folder, when group or others have any access,
// becomes 0700 (only what this user owns; a link in the folder's place is
// left alone). Each change logs one warning naming the path and the modes.
base::Result<Config> Load(const std::string& path, LoadOptions options = {});

// Fails as Load does when a text field of s is over its limit:
// "<key> is <n> bytes long; at most <max> are allowed" (the value is not
// quoted: it may be a key). A caller putting outside values into the
// settings checks them first, so that the file it saves loads again.
base::Result<void> ValidateLimits(const Settings& s);

// The primary variable's value when non-empty, else the fallback's ("" when
// the fallback name is empty).
std::string EnvWithFallback(const std::string& primary, const std::string& fallback);

}  // namespace qm::config
