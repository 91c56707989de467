#include "services/daemon/internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "pkg/base/env.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/os_error.h"
#include "pkg/base/own_file.h"
#include "pkg/base/text.h"
#include "services/daemon/internal/credstore/credstore.h"
#include "services/daemon/internal/install/install.h"

namespace qm::config {
namespace {

constexpr std::string_view kPrimaryPrefix = "BRACKFEN_DAEMON_";
constexpr std::string_view kFallbackPrefix = "TARNWICK_DAEMON_";

std::string Setting(std::string_view name) {
  return EnvWithFallback(std::string(kPrimaryPrefix) + std::string(name),
                         std::string(kFallbackPrefix) + std::string(name));
}

// A decimal integer with an optional sign, and nothing else.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

base::Result<std::string> ReadWhole(const std::string& path, int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

base::Result<void> DecodeFile(const std::string& path, Settings& settings) {
  // A FIFO or a device there would hold the start for ever.
  auto file = base::OpenRegularFile(path);
  if (!file) return base::Fail(base::Wrap(file.error(), "open"));
  auto data = ReadWhole(path, file->Get());
  if (!data) return base::Fail(base::Wrap(data.error(), "decode"));
  Settings decoded = settings;
  if (auto r = base::json::DecodeInto(*data, decoded); !r) {
    return base::Fail(base::Wrap(r.error(), "decode"));
  }
  settings = std::move(decoded);
  return {};
}

// Closes an opened file or folder to group or others (base::TightenMode),
// with one warning; a mode left as it was never stops the daemon.
void Tighten(int fd, const std::string& what, const std::string& path, mode_t exposed,
             mode_t mode) {
  if (auto line = base::TightenMode(fd, what, path, exposed, mode)) {
    base::Log("[config] warn: " + *line);
  }
}

// The channel's configuration folder holds the key, the state and the
// undelivered events: nobody else may list or enter it. A link or anything
// not a folder in its place is left alone.
void TightenConfigFolder() {
  const std::string dir = install::Identity(install::Channel).config_dir;
  auto fd = base::OpenFile(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) return;
  Tighten(fd->Get(), "configuration folder", dir, 0077, 0700);
}

// A daemon.json written by hand may hold the plaintext key in a file others
// can read, or write: whoever can write it can point cloud_api_url elsewhere
// and receive the key. Only the key makes that matter.
void TightenKeyFile(const std::string& path, const std::string& file_api_key) {
  if (file_api_key.empty()) return;
  auto fd = base::OpenFile(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  Tighten(fd->Get(), "configuration file holding an api_key", path, 0066, 0600);
}

// Calls f with each field the environment can set, in one fixed order.
template <class F>
void ForEachEnvField(F&& f) {
  f(&Settings::cloud_api_url);
  f(&Settings::api_key);
  f(&Settings::log_path);
  f(&Settings::account_id);
  f(&Settings::log_archive_dir);
  f(&Settings::disable_update_check);
  f(&Settings::gre_session_flush_threshold);
  f(&Settings::gre_session_stale_minutes);
}

void ApplyEnvironment(Settings& s) {
  const std::pair<std::string_view, std::string Settings::*> texts[] = {
      {"CLOUD_API_URL", &Settings::cloud_api_url},
      {"API_KEY", &Settings::api_key},
      {"LOG_PATH", &Settings::log_path},
      {"ACCOUNT_ID", &Settings::account_id},
      {"LOG_ARCHIVE_DIR", &Settings::log_archive_dir},
  };
  for (const auto& [name, field] : texts) {
    if (std::string v = Setting(name); !v.empty()) s.*field = std::move(v);
  }
  // The variable can only turn checks off.
  if (Setting("DISABLE_UPDATE_CHECK") == "1") s.disable_update_check = true;
  const std::pair<const char*, int64_t Settings::*> numbers[] = {
      {"GRE_SESSION_FLUSH_THRESHOLD", &Settings::gre_session_flush_threshold},
      {"GRE_SESSION_STALE_MINUTES", &Settings::gre_session_stale_minutes},
  };
  for (const auto& [name, field] : numbers) {
    if (auto v = ParseDecimal(base::Getenv(name))) s.*field = *v;
  }
}

// The longest each text field may be. The record is copied whole wherever
// the daemon reads a field of it (once per event for the account id), so
// one huge value makes every event slow; none of these needs more.
struct TextLimit {
  std::string_view name;
  std::string Settings::*field;
  size_t max_bytes;
};
constexpr size_t kURLBytes = 2048;
constexpr size_t kPathBytes = 4096;  // PATH_MAX
constexpr size_t kIdBytes = 256;
constexpr TextLimit kTextLimits[] = {
    {"cloud_api_url", &Settings::cloud_api_url, kURLBytes},
    {"api_key", &Settings::api_key, 4096},
    {"daemon_jwt", &Settings::daemon_jwt, 16384},
    {"daemon_id", &Settings::daemon_id, kIdBytes},
    {"log_path", &Settings::log_path, kPathBytes},
    {"state_file_path", &Settings::state_file_path, kPathBytes},
    {"session_id", &Settings::session_id, kIdBytes},
    {"account_id", &Settings::account_id, kIdBytes},
    {"ingest_path", &Settings::ingest_path, kURLBytes},
    {"log_archive_dir", &Settings::log_archive_dir, kPathBytes},
};

base::Result<void> Validate(Settings& s, const LoadOptions& options) {
  if (s.cloud_api_url.empty()) {
    return base::Fail(
        base::Error("cloud_api_url is required (set BRACKFEN_DAEMON_CLOUD_API_URL or "
                    "TARNWICK_DAEMON_CLOUD_API_URL, or provide config file)"));
  }
  if (s.sync_enabled && !s.keychain && s.api_key.empty() && s.daemon_jwt.empty() &&
      !options.key_follows) {
    base::Log(
        "[config] warning: sync_enabled is true but neither api_key nor daemon_jwt is set; "
        "events will be sent without authentication");
  }
  if (s.gre_session_flush_threshold == 0) s.gre_session_flush_threshold = kDefaultFlushThreshold;
  if (s.gre_session_flush_threshold < kMinFlushThreshold ||
      s.gre_session_flush_threshold > kMaxFlushThreshold) {
    base::Logf(
        "[config] warn: GRE_SESSION_FLUSH_THRESHOLD={} out of range [{}, {}]; reverting to "
        "default {}",
        s.gre_session_flush_threshold, kMinFlushThreshold, kMaxFlushThreshold,
        kDefaultFlushThreshold);
    s.gre_session_flush_threshold = kDefaultFlushThreshold;
  }
  // A negative value would make every live game look stale at each sweep.
  if (s.gre_session_stale_minutes < 0) {
    base::Logf("[config] warn: GRE_SESSION_STALE_MINUTES={} is negative; reverting to default {}",
               s.gre_session_stale_minutes, kDefaultStaleMinutes);
  }
  if (s.gre_session_stale_minutes <= 0) s.gre_session_stale_minutes = kDefaultStaleMinutes;
  if (s.poll_interval < 0) {
    base::Logf("[config] warn: poll_interval={} is negative; reverting to default {}",
               s.poll_interval, kDefaultPollInterval);
    s.poll_interval = kDefaultPollInterval;
  }
  return {};
}

// Earlier builds kept the log copies in the configuration folder and wrote
// that default into every daemon.json they saved: such a value stands for
// today's default (the copies move there with the folders, migrate.h).
void ReadEarlierArchiveDefault(Settings& s) {
  const install::ChannelIdentity id = install::Identity(install::Channel);
  const std::string previous = install::PreviousConfigDir(install::Channel);
  if (s.log_archive_dir == id.config_dir + "/archives" ||
      (!previous.empty() && s.log_archive_dir == previous + "/archives")) {
    s.log_archive_dir = id.state_dir + "/archives";
  }
}

}  // namespace

base::Result<void> ValidateLimits(const Settings& s) {
  for (const TextLimit& limit : kTextLimits) {
    const size_t n = (s.*limit.field).size();
    if (n > limit.max_bytes) {
      return base::Fail(base::Errorf("{} is {} bytes long; at most {} are allowed", limit.name, n,
                                     limit.max_bytes));
    }
  }
  return {};
}

std::string EnvWithFallback(const std::string& primary, const std::string& fallback) {
  if (std::string v = base::Getenv(primary); !v.empty()) return v;
  if (fallback.empty()) return "";
  return base::Getenv(fallback);
}

Settings Defaults() {
  Settings s;
  s.log_archive_dir = install::Identity(install::Channel).state_dir + "/archives";
  return s;
}

Config::Config(Settings settings) : settings_(std::move(settings)) {}

Config::Config(Config&& other) noexcept {
  std::lock_guard lock(other.mu_);
  settings_ = std::move(other.settings_);
  file_path_ = std::move(other.file_path_);
  overrides_ = std::move(other.overrides_);
}

Config& Config::operator=(Config&& other) noexcept {
  if (this == &other) return *this;
  std::scoped_lock lock(mu_, other.mu_);
  settings_ = std::move(other.settings_);
  file_path_ = std::move(other.file_path_);
  overrides_ = std::move(other.overrides_);
  return *this;
}

Settings Config::Get() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void Config::Update(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mu_);
  change(settings_);
}

std::string Config::FilePath() const {
  std::lock_guard lock(mu_);
  return file_path_;
}

base::Result<void> Config::Save() {
  const std::string path = FilePath();
  if (path.empty()) {
    return base::Fail(
        base::Error("config: no file path to save to (config was not loaded from a file)"));
  }
  return SaveTo(path);
}

base::Result<void> Config::SaveTo(const std::string& path) {
  std::lock_guard save_lock(save_mu_);
  Settings copy;
  {
    std::lock_guard lock(mu_);
    copy = settings_;
    // A value given only through the environment stays out of the file.
    uint32_t bit = 1;
    ForEachEnvField([&](auto field) {
      if ((overrides_.mask & bit) && copy.*field == overrides_.env.*field) {
        copy.*field = overrides_.file.*field;
      }
      bit <<= 1;
    });
  }
  auto saved = base::SaveFileAtomically("config", path, base::json::EncodeIndent(copy),
                                        {.temp_pattern = ".daemon-cfg-*.tmp", .mode = 0600});
  if (!saved) return saved;
  std::lock_guard lock(mu_);
  file_path_ = path;
  overrides_.file = copy;
  return {};
}

base::Result<bool> Config::NeedsFirstRunAuth(
    const std::function<base::Result<std::string>()>& get_key) const {
  const Settings s = Get();
  if (!s.keychain) return s.api_key.empty() && s.daemon_jwt.empty();
  auto key = get_key();
  if (key) return key->empty();
  if (base::Is(key.error(), credstore::ErrCredentialNotFound)) return true;
  return base::Fail(key.error());
}

base::Result<Config> Load(const std::string& path, LoadOptions options) {
  Settings s = Defaults();
  if (!path.empty()) {
    if (auto r = DecodeFile(path, s); !r) {
      return base::Fail(base::Wrapf(r.error(), "load config file {}", base::Quote(path)));
    }
    TightenKeyFile(path, s.api_key);
    ReadEarlierArchiveDefault(s);
  }
  TightenConfigFolder();
  Config::EnvOverrides overrides{.file = s, .env = {}, .mask = 0};
  ApplyEnvironment(s);
  uint32_t bit = 1;
  ForEachEnvField([&](auto field) {
    if (!(s.*field == overrides.file.*field)) overrides.mask |= bit;
    bit <<= 1;
  });
  overrides.env = s;
  if (s.ingest_path == "/v1/ingest/events") s.ingest_path = "/ingest/events";
  if (auto r = ValidateLimits(s); !r) return base::Fail(base::Wrap(r.error(), "invalid config"));
  if (auto r = Validate(s, options); !r) return base::Fail(base::Wrap(r.error(), "invalid config"));
  Config cfg(std::move(s));
  cfg.file_path_ = path;
  cfg.overrides_ = std::move(overrides);
  return cfg;
}

}  // namespace qm::config
