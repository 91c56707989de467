// The build's release channel and everything derived from it.
//
// Builds of different channels install side by side, so every name that
// would collide (service name, configuration directory, credential-store
// service, local API port, socket path, labels) comes from the channel here.
// Nothing in this header keeps state; all of it is safe from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace qm::install {

// This build's channel, fixed at build time (CMake's QM_CHANNEL): "stable",
// "staging" or "ci". Every caller passes it to Suffixes and Identity.
inline constexpr std::string_view Channel = QM_CHANNEL;

// The five per-channel suffixes, in this order.
struct ChannelSuffixes {
  std::string name_suffix;     // "", "-staging", "-ci"
  std::string id_suffix;       // "", ".staging", ".ci"
  std::string app_suffix;      // "", " Staging", " CI"
  std::string display_suffix;  // "", " (Staging)", " (CI)"
  std::string socket_suffix;   // "", "", "-ci"
};

// The suffixes of channel. Any other channel than the three ends the program
// with the fault "install: unknown channel "x" — must be "stable", "staging"
// or "ci"" (thrown as base::Error; only a wrongly built program gets there).
ChannelSuffixes Suffixes(std::string_view channel);

// Per-channel names, directories and port. A plain value; copy it freely.
struct ChannelIdentity {
  std::string service_name;         // "quivermoss-daemon" + name suffix
  std::string launch_agent_label;   // "com.quivermoss.daemon" + id suffix
  std::string keychain_service;     // "com.quivermoss.daemon" + id suffix
  std::string config_dir;           // ConfigRoot() + "/quivermoss" + name suffix
  std::string credentials_dir;      // config_dir + "/credentials"
  std::string reserved_path;        // always empty
  std::string app_bundle_path;      // "/Applications/Quivermoss" + app suffix + ".app"
  std::string display_name;         // "Quivermoss" + display suffix
  uint16_t local_api_port = 0;      // 9001, 9011, 9021
  std::string reverse_domain_id;    // same as keychain_service
  std::string launch_agent_target;  // AutostartEntryPath(channel): the launch agent's file
  std::string watchdog_label;       // "com.quivermoss.watchdog" + id suffix
  std::string watchdog_target;      // the same file: one entry per channel starts the daemon
  std::string shared_data_dir;      // "/usr/local/share/quivermoss-ci" or ".../brackfen"
  std::string
      helper_socket_path;  // "/tmp/com.quivermoss.collection-helper" + socket suffix + ".sock"
  // Where the daemon keeps what is not configuration: daemon.log, the state
  // file, the undelivered events, the lock and the log copies ("archives").
  // StateRoot() + "/quivermoss" + name suffix; config_dir when APPDATA is
  // set, so one folder holds everything there as before.
  std::string state_dir;
};

// Builds channel's identity afresh: reads APPDATA, XDG_CONFIG_HOME,
// XDG_STATE_HOME and the home directory at every call, so nothing is
// cached. The configuration directory is ConfigRoot() joined with
// "quivermoss" + the name suffix; with no root at all it is the relative
// path .config/quivermoss<suffix> (the state directory .local/state/...). The
// launch-agent and watchdog targets are AutostartEntryPath(channel), empty
// when there is no home directory. Never fails.
ChannelIdentity Identity(std::string_view channel);

// The user's home directory: $HOME when it is an absolute path, else the
// password database's entry for this user; nullopt when neither gives one
// (a relative $HOME would put the daemon's files wherever it was started).
std::optional<std::string> HomeDir();

// The user's configuration base folder: $XDG_CONFIG_HOME when it is an
// absolute path (a relative one is ignored, as the base-directory rules
// say), else HomeDir() + "/.config"; "" when there is no home directory.
std::string XdgConfigHome();

// The user's state base folder: $XDG_STATE_HOME when it is an absolute
// path, else HomeDir() + "/.local/state"; "" when there is no home
// directory.
std::string XdgStateHome();

// The folder that holds the state folders: $APPDATA when set and non-empty
// (the same folder as ConfigRoot()), else XdgStateHome().
std::string StateRoot();

// The configuration folder of the previous Linux build, which kept
// everything in HomeDir() + "/AppData/Roaming/quivermoss" + the name
// suffix; "" when APPDATA is set (that build then used today's folder) or
// there is no home directory.
std::string PreviousConfigDir(std::string_view channel);

// The folder that holds the configuration folders of this release and the
// earlier ones ("quivermoss<suffix>", the legacy names): $APPDATA when set
// and non-empty (scripts and tests pin it), else XdgConfigHome(); "" when
// neither gives one.
std::string ConfigRoot();

// The channel's XDG autostart entry, the launch agent that starts the
// daemon at login: XdgConfigHome() + "/autostart/" + the reverse-domain id
// + ".desktop" ("com.quivermoss.daemon.desktop" on stable); "" when there
// is no home directory.
std::string AutostartEntryPath(std::string_view channel);

// "install: binary identity does not match compiled-in channel".
extern const base::Error ErrBinaryIdentityMismatch;

// Succeeds when executable_path's file name is not one of the daemon's known
// names, or names channel. Otherwise fails with
//   "install: binary identity does not match compiled-in channel: executable
//    "<path>" is a <recognised>-channel binary but was built with channel "<channel>""
// wrapping ErrBinaryIdentityMismatch.
base::Result<void> VerifyBinaryIdentity(std::string_view channel,
                                        const std::string& executable_path);

// The start-up check of the process shell: with skip set (replay mode)
// succeeds at once; else asks own_path for the running program's path
// (failure: "binary identity: cannot resolve own executable path: <cause>")
// and returns VerifyBinaryIdentity's verdict for it.
base::Result<void> EnforceBinaryIdentity(
    std::string_view channel, bool skip,
    const std::function<base::Result<std::string>()>& own_path);

// The running program's path, from /proc/self/exe.
base::Result<std::string> OwnExecutablePath();

// The command names a daemon of any channel has when started under one of
// its known names: each name cut to the 15 bytes the kernel keeps of it
// ("quivermoss-daem", "brackfen-daemon", "tarnwick-daemon").
std::vector<std::string> DaemonCommandNames();

namespace detail {

// The channel an executable's file name names ("quivermoss-daemon-ci.exe":
// "ci"), or nullopt when the name is not one of the daemon's.
std::optional<std::string> BinaryNameChannel(std::string_view executable_path);

}  // namespace detail

}  // namespace qm::install
