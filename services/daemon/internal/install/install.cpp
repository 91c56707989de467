/*
 * Turns a channel name into the names, paths and port that keep builds apart, and checks that the
 * running binary's file name agrees with its channel. Suffixes is the one table behind it all:
 * Identity appends its values to fixed stems, and BinaryNameChannel compares them with what
 * follows a known prefix in a file name. The folder functions read the environment at each call
 * and fall back to the home directory. At start-up, EnforceBinaryIdentity gets the program's path
 * and passes it to VerifyBinaryIdentity.
 */
#include "services/daemon/internal/install/install.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "pkg/base/env.h"
#include "pkg/base/os_error.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"

namespace qm::install {

const base::Error ErrBinaryIdentityMismatch(
    "install: binary identity does not match compiled-in channel");

namespace {

// Each name here needs its branch in Suffixes: BinaryNameChannel and DaemonCommandNames pass them
// all to it, and it throws on a name it does not know.
constexpr std::array<std::string_view, 3> kChannels = {"stable", "staging", "ci"};

// Tried in this order; the first prefix whose rest is a channel's name
// suffix decides.
constexpr std::array<std::string_view, 3> kBinaryPrefixes = {"quivermoss-daemon", "brackfen-daemon",
                                                             "tarnwick-daemon"};

}  // namespace

ChannelSuffixes Suffixes(std::string_view channel) {
  if (channel == "stable") return {"", "", "", "", ""};
  if (channel == "staging") return {"-staging", ".staging", " Staging", " (Staging)", ""};
  if (channel == "ci") return {"-ci", ".ci", " CI", " (CI)", "-ci"};
  throw base::Errorf("install: unknown channel {} — must be {}, {} or {}", base::Quote(channel),
                     base::Quote("stable"), base::Quote("staging"), base::Quote("ci"));
}

// An unset, empty or relative HOME leads to the password database. getpwuid_r returns 0 with found
// null when the user has no entry, so both are tested. The strings in pw point into buf, hence the
// copy before returning.
std::optional<std::string> HomeDir() {
  if (std::string home = base::Getenv("HOME"); home.starts_with('/')) return home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::string XdgConfigHome() {
  if (std::string xdg = base::Getenv("XDG_CONFIG_HOME"); xdg.starts_with('/')) {
    return base::PathClean(xdg);
  }
  const std::optional<std::string> home = HomeDir();
  return home ? base::PathJoin(*home, ".config") : "";
}

std::string XdgStateHome() {
  if (std::string xdg = base::Getenv("XDG_STATE_HOME"); xdg.starts_with('/')) {
    return base::PathClean(xdg);
  }
  const std::optional<std::string> home = HomeDir();
  return home ? base::PathJoin(*home, ".local", "state") : "";
}

// With APPDATA set this equals ConfigRoot, so state and configuration share one folder:
// APPDATA=/data gives /data/quivermoss-ci for both on ci.
std::string StateRoot() {
  if (std::string appdata = base::Getenv("APPDATA"); !appdata.empty()) {
    return base::PathClean(appdata);
  }
  return XdgStateHome();
}

std::string PreviousConfigDir(std::string_view channel) {
  if (!base::Getenv("APPDATA").empty()) return "";
  const std::optional<std::string> home = HomeDir();
  if (!home) return "";
  return base::PathJoin(*home, "AppData", "Roaming", "quivermoss" + Suffixes(channel).name_suffix);
}

std::string ConfigRoot() {
  if (std::string appdata = base::Getenv("APPDATA"); !appdata.empty()) {
    return base::PathClean(appdata);
  }
  return XdgConfigHome();
}

// Built on XdgConfigHome, not ConfigRoot, so setting APPDATA moves the configuration but not the
// autostart entry.
std::string AutostartEntryPath(std::string_view channel) {
  const std::string base = XdgConfigHome();
  if (base.empty()) return "";
  return base::PathJoin(base, "autostart",
                        "com.quivermoss.daemon" + Suffixes(channel).id_suffix + ".desktop");
}

ChannelIdentity Identity(std::string_view channel) {
  const ChannelSuffixes s = Suffixes(channel);
  const std::string reverse_domain = "com.quivermoss.daemon" + s.id_suffix;
  const std::string dir_name = "quivermoss" + s.name_suffix;
  std::string root = ConfigRoot();
  std::string config_dir = base::PathJoin(root.empty() ? ".config" : root, dir_name);
  ChannelIdentity id;
  id.service_name = "quivermoss-daemon" + s.name_suffix;
  id.launch_agent_label = reverse_domain;
  id.keychain_service = reverse_domain;
  id.credentials_dir = base::PathJoin(config_dir, "credentials");
  // Moved from only after credentials_dir has been built out of it.
  id.config_dir = std::move(config_dir);
  id.app_bundle_path = "/Applications/Quivermoss" + s.app_suffix + ".app";
  id.display_name = "Quivermoss" + s.display_suffix;
  // The last branch means ci: Suffixes has already thrown for a channel outside the three.
  id.local_api_port = channel == "stable" ? 9001 : channel == "staging" ? 9011 : 9021;
  id.reverse_domain_id = reverse_domain;
  id.launch_agent_target = AutostartEntryPath(channel);
  id.watchdog_target = id.launch_agent_target;
  id.watchdog_label = "com.quivermoss.watchdog" + s.id_suffix;
  // Stable and staging share this folder, and the helper socket too, as their socket suffixes are
  // both empty.
  id.shared_data_dir =
      channel == "ci" ? "/usr/local/share/quivermoss-ci" : "/usr/local/share/brackfen";
  id.helper_socket_path = "/tmp/com.quivermoss.collection-helper" + s.socket_suffix + ".sock";
  const std::string state_root = StateRoot();
  id.state_dir = base::PathJoin(state_root.empty() ? ".local/state" : state_root, dir_name);
  return id;
}

namespace detail {

// Both slash kinds separate folders, and case is ignored: Quivermoss-Daemon-CI.exe becomes
// quivermoss-daemon-ci, the rest after the prefix is -ci, and the answer is ci. An empty rest
// means stable. The whole rest must match, so quivermoss-daemon-old gives nullopt.
std::optional<std::string> BinaryNameChannel(std::string_view executable_path) {
  const size_t sep = executable_path.find_last_of("/\\");
  std::string name = base::LowerAscii(
      sep == std::string_view::npos ? executable_path : executable_path.substr(sep + 1));
  if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  for (std::string_view prefix : kBinaryPrefixes) {
    if (!std::string_view(name).starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    for (std::string_view channel : kChannels) {
      if (rest == Suffixes(channel).name_suffix) return std::string(channel);
    }
  }
  return std::nullopt;
}

}  // namespace detail

base::Result<void> VerifyBinaryIdentity(std::string_view channel,
                                        const std::string& executable_path) {
  const std::optional<std::string> named = detail::BinaryNameChannel(executable_path);
  if (!named || *named == channel) return {};
  return base::Fail(base::WrapMessage(
      fmt::format("{}: executable {} is a {}-channel binary but was built with channel {}",
                  ErrBinaryIdentityMismatch.message(), base::Quote(executable_path), *named,
                  base::Quote(channel)),
      ErrBinaryIdentityMismatch));
}

base::Result<void> EnforceBinaryIdentity(
    std::string_view channel, bool skip,
    const std::function<base::Result<std::string>()>& own_path) {
  if (skip) return {};
  // Asked only when the check is not skipped, so a path that cannot be resolved does not stop a
  // skipped start.
  base::Result<std::string> path = own_path();
  if (!path) {
    return base::Fail(
        base::Wrap(path.error(), "binary identity: cannot resolve own executable path"));
  }
  return VerifyBinaryIdentity(channel, *path);
}

base::Result<std::string> OwnExecutablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Fail(base::PathError("readlink", "/proc/self/exe", errno));
  // readlink cuts a long target silently and adds no NUL, so a full buffer may hold a shortened
  // path. It is refused; the longest path accepted is 4095 bytes.
  if (static_cast<size_t>(n) == buf.size()) {
    return base::Fail(base::PathError("readlink", "/proc/self/exe", ENAMETOOLONG));
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Three prefixes times three channels give nine names but only three results: each prefix has at
// least 15 characters, so the cut removes every channel suffix and the duplicates are dropped. A
// command name therefore does not tell the channel.
std::vector<std::string> DaemonCommandNames() {
  constexpr size_t kCommandLength = 15;  // TASK_COMM_LEN less its NUL
  std::vector<std::string> names;
  for (std::string_view prefix : kBinaryPrefixes) {
    for (std::string_view channel : kChannels) {
      std::string name =
          (std::string(prefix) + Suffixes(channel).name_suffix).substr(0, kCommandLength);
      if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
    }
  }
  return names;
}

}  // namespace qm::install
