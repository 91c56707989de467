// daemon-state.json: what the daemon remembers across restarts besides its
// settings (sign-in pause and attempts, the last mastery progress, whether
// the user quit from the tray).
//
// Writers change their own fields with Update, which loads, changes and
// saves under one process-wide lock, so two tasks' changes never overwrite
// each other. Every save replaces the file atomically.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace qm::daemonstate {

struct MasterySnapshot {
  int64_t level = 0;
  int64_t max = 0;
  std::string pass_type;
  int64_t current_progress = 0;

  bool operator==(const MasterySnapshot&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("level", &MasterySnapshot::level), Field("max", &MasterySnapshot::max),
                      Field("pass_type", &MasterySnapshot::pass_type),
                      Field("current_progress", &MasterySnapshot::current_progress)};
  }
};

// The zero State (all false, no attempts, no snapshot) stands for a missing
// file.
struct State {
  bool auth_paused = false;
  int64_t auth_attempts = 0;
  std::optional<MasterySnapshot> last_known_mastery;  // key left out when absent
  bool user_quit = false;

  bool operator==(const State&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Emit;
    using base::json::Field;
    return std::tuple{Field("auth_paused", &State::auth_paused),
                      Field("auth_attempts", &State::auth_attempts),
                      Field("last_known_mastery", &State::last_known_mastery, Emit::OmitEmpty),
                      Field("user_quit", &State::user_quit)};
  }
};

// The one place that names where the daemon's state files live (the state
// file, and beside it the undelivered events): for a
// configuration file in the channel's configuration folder, the channel's
// state folder (install::ChannelIdentity::state_dir: $XDG_STATE_HOME/
// quivermoss, the same folder when APPDATA is set); for one anywhere else,
// its own folder, so that two configurations never share state:
// "/c/daemon.json" gives "/c/daemon-state.json", a bare "daemon.json"
// "daemon-state.json".
std::string StateFilePath(const std::string& config_path);

// Writes one log line.
using LogFunc = std::function<void(const std::string&)>;

// Makes the state folder dir the player's own before anything in it is
// used, each change with one line through log: creates it 0700 when
// missing; when this user owns it, first closes it to everyone else (0700),
// so that nobody can put, swap or remove an entry after the look; then sets
// aside (base::MoveAside, "<name>.unread-<UTC time>-<random>") every entry the daemon
// keeps there (daemon-state.json, dispatch-buffer.jsonl, daemon.log,
// daemon.log.1, the log copies' folder archives) that is not the player's
// alone (base::CheckOwnEntry: another user's, one others may write, a file
// with a second name) or not of its kind (a link, FIFO or folder where a
// file belongs; anything but a folder for archives), so that the daemon
// makes its own; a ring file that is the player's own link is left for the
// reload, which follows it to a file of his. The rest is closed to group
// and others (files 0600, archives 0700). Then the entries earlier starts
// set aside are named in one line, with their count and the oldest and
// newest names, until the player removes them. A folder of another user is
// left as it is, with one line; nothing of its is trusted (Load and the
// ring's reload refuse it). Returns the paths of the entries that are not
// the player's alone and could not be set aside (the line says so): the
// start must not use them, nor write into or through them.
std::vector<std::string> PrepareStateFolder(const std::string& dir, const LogFunc& log);

// The state in path: the zero State when the file does not exist. Only a
// regular file of this user's alone, in a folder of this user's nobody
// else may write in, is read, without following a link or waiting on a
// FIFO (base::OpenOwnFile, CheckOwnFolder). Fails with "daemonstate: open
// "<path>": ..." (also a FIFO, folder, device or link, another user's file
// or folder, or one others may write) or "daemonstate: decode "<path>":
// ..." (an empty file, bad JSON, a wrong type); callers log that and go on
// with the zero State. A file that fails in a folder of this user's is set
// aside (base::MoveAside, "daemon-state.json.unread-<UTC time>-<random>"; the error
// ends "; set aside as "<new path>""), so that the next reader finds none
// and no save overwrites it. Keys State lacks are ignored.
base::Result<State> Load(const std::string& path);

// Writes state to path atomically (indented JSON, ".daemon-state-*.tmp"
// beside it, 0600, directory made 0700). Failures: "daemonstate: mkdir
// "<dir>": ...", "daemonstate: create temp file: ...", "daemonstate: write
// temp file: ...", "daemonstate: close temp file: ...", "daemonstate: rename
// to "<path>": ..."; the old file is then left as it was, with no temporary
// file behind.
base::Result<void> Save(const std::string& path, const State& state);

// Loads path, runs change on the state and saves it, all under the lock
// Save also takes; returns the state saved. A load error is returned and
// nothing is written (a caller that wants to start over saves a fresh State
// with Save). change must not call back into this package.
base::Result<State> Update(const std::string& path, const std::function<void(State&)>& change);

// As Update, but a file that cannot be loaded is replaced, under the same
// lock: change runs on the zero State, which is saved. The load error, if
// any, goes to on_load_error (called under the lock) before the save.
base::Result<State> UpdateOrReplace(const std::string& path,
                                    const std::function<void(State&)>& change,
                                    const std::function<void(const base::Error&)>& on_load_error);

}  // namespace qm::daemonstate
