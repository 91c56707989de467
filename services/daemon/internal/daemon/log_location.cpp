/*
 * Finds the log by building an ordered list of folders that may hold it, reducing each to at most
 * one candidate file, and keeping the candidate with the latest modification time. The folder list
 * is built without checking that its folders exist; those that don't drop out when they are
 * searched. Earlier folders win ties, so the order in which they are added is also a priority.
 * Nothing is cached, so each lookup reads the environment and the file system again.
 */
#include "services/daemon/internal/daemon/log_location.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "pkg/base/env.h"
#include "pkg/base/path.h"
#include "pkg/platform/file_identity.h"
#include "pkg/platform/read_dir.h"
#include "services/daemon/internal/install/install.h"

namespace qm::daemon {
namespace {

constexpr std::string_view kGameFolder = "AppData/LocalLow/Wizards Of The Coast/MTGA";

struct Candidate {
  std::string path;
  std::chrono::system_clock::time_point modified;
};

// A failed stat and a path that isn't a regular file both give nullopt, so a folder named
// Player.log doesn't stop the search for UTC_Log files.
std::optional<Candidate> RegularFile(const std::string& path) {
  auto info = platform::StatPath(path);
  if (!info || !info->IsRegular()) return std::nullopt;
  return Candidate{path, info->mod_time};
}

// The folder's log: Player.log, else its newest UTC_Log*.log (ties keep name order).
std::optional<Candidate> LogIn(const std::string& dir) {
  if (auto player = RegularFile(base::PathJoin(dir, "Player.log"))) return player;
  auto entries = platform::ReadDir(dir);
  if (!entries) return std::nullopt;
  std::optional<Candidate> newest;
  for (const platform::DirEntry& e : *entries) {
    const std::string_view name = e.name;
    if (!name.starts_with("UTC_Log") || !name.ends_with(".log")) continue;
    auto file = RegularFile(base::PathJoin(dir, e.name));
    if (file && (!newest || file->modified > newest->modified)) newest = file;
  }
  return newest;
}

// Falls back to the password database when USER is empty. If that fails too, the result is "" and
// AddPrefix adds only the steamuser folder.
std::string UserName() {
  if (std::string user = base::Getenv("USER"); !user.empty()) return user;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  // getpwuid_r can return 0 with found left null when the uid has no entry, so both are checked.
  // pw_name points into buf and is copied into the returned string before buf goes away.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  return "";
}

void AddPrefix(std::vector<std::string>& dirs, const std::string& prefix, const std::string& user) {
  // A user named steamuser would otherwise list the same folder twice: "ann" adds two folders,
  // "steamuser" or "" adds one.
  if (!user.empty() && user != "steamuser") {
    dirs.push_back(base::PathJoin(prefix, "drive_c/users", user, kGameFolder));
  }
  dirs.push_back(base::PathJoin(prefix, "drive_c/users/steamuser", kGameFolder));
}

}  // namespace

namespace detail {

std::vector<std::string> LogDirectories(const std::string& home, const std::string& wine_prefix,
                                        const std::string& user) {
  std::vector<std::string> dirs;
  if (!home.empty()) dirs.push_back(base::PathJoin(home, kGameFolder));
  if (!wine_prefix.empty()) {
    AddPrefix(dirs, wine_prefix, user);
  } else if (!home.empty()) {
    AddPrefix(dirs, base::PathJoin(home, ".wine"), user);
  }
  // Without a home the Steam paths would be relative to the working directory. A given Wine prefix
  // has already been added by now.
  if (home.empty()) return dirs;
  for (std::string_view steam : {".steam/steam", ".local/share/Steam"}) {
    const std::string compat = base::PathJoin(home, steam, "steamapps/compatdata");
    auto games = platform::ReadDir(compat);
    if (!games) continue;
    for (const platform::DirEntry& game : *games) {
      AddPrefix(dirs, base::PathJoin(compat, game.name, "pfx"), user);
    }
  }
  return dirs;
}

base::Result<std::string> NewestLogIn(const std::vector<std::string>& dirs) {
  std::optional<Candidate> newest;
  for (const std::string& dir : dirs) {
    auto found = LogIn(dir);
    // The strict comparison keeps the earlier folder when times are equal.
    if (found && (!newest || found->modified > newest->modified)) newest = found;
  }
  if (!newest) return base::Fail(base::Error("no log files found in any MTGA log directories"));
  return newest->path;
}

}  // namespace detail

base::Result<std::string> DefaultLogPath() {
  return detail::NewestLogIn(detail::LogDirectories(install::HomeDir().value_or(""),
                                                    base::Getenv("WINEPREFIX"), UserName()));
}

}  // namespace qm::daemon
