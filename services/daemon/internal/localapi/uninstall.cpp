#include "services/daemon/internal/localapi/uninstall.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "pkg/base/context.h"
#include "pkg/base/env.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/os_error.h"
#include "pkg/base/own_file.h"
#include "pkg/base/path.h"
#include "pkg/base/text.h"
#include "pkg/platform/form.h"
#include "pkg/platform/remove_tree.h"
#include "services/daemon/internal/install/install.h"
#include "services/daemon/internal/keychain/keychain.h"
#include "services/daemon/internal/localapi/answer.h"
#include "services/daemon/internal/localapi/server.h"
#include "services/daemon/internal/migrate/migrate.h"
#include "services/daemon/internal/watchdog/watchdog.h"

extern char** environ;

namespace qm::localapi {

const base::Error ErrUninstallNotSupported("automatic uninstall not supported on this platform");

namespace {

// How long one credential deletion may take.
constexpr base::Duration kDeleteCredentialTimeout = std::chrono::seconds(10);
// How long one task-scheduler run may take.
constexpr base::Duration kSchtasksTimeout = std::chrono::seconds(30);
// The most of a command's output kept.
constexpr size_t kMaxCommandOutput = 1u << 20;
// The most links one walk follows, as the kernel's own limit.
constexpr int kMaxLinkHops = 40;

}  // namespace

ExitFunc exit_process = [](int code) { std::_Exit(code); };
SchtasksFunc run_schtasks_exec = RunSchtasks;
DeleteCredentialFunc delete_credential = [](const std::string& service) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDeleteCredentialTimeout);
  return keychain::DeleteForService(ctx, service);
};
RemoveAutostartFunc remove_autostart = RemoveAutostartEntry;
RemoveLockFilesFunc remove_lock_files = [] { return base::Result<void>{}; };
KeyInStoreFunc key_in_store = [] { return true; };

base::Result<std::string> RunPlatformUninstall(bool purge, std::string_view channel) {
#ifdef _WIN32
  return RunWindowsUninstall(purge, channel);
#else
  return RunLinuxUninstall(purge, channel);
#endif
}

namespace {

// The kept earlier products' folders that hold a key in plain text, each
// said in a warning, as one sentence for the answer ("" when none).
std::string NameFoldersWithKeys() {
  const std::vector<std::string> folders = detail::KeptFoldersWithKeys();
  if (folders.empty()) return "";
  std::string names;
  for (const std::string& dir : folders) {
    base::Logf(
        "[localapi] warn: uninstall: {} still holds an API key in plain text (daemon.json of an "
        "earlier product, kept) — delete the folder to remove it",
        base::Quote(dir));
    names += (names.empty() ? "" : ", ") + dir;
  }
  return fmt::format(
      " An earlier product's folder is kept and still holds an API key in plain text: {} "
      "(delete it to remove the key).",
      names);
}

// remove_autostart, after which no heartbeat of this process writes the
// entry again (the daemon exits soon).
base::Result<void> RemoveAutostartForGood(std::string_view channel) {
  watchdog::HoldReconcile();
  auto removed = remove_autostart(channel);
  if (!removed) watchdog::ReleaseReconcile();
  return removed;
}

// Pushes the names of path onto rest, last first: rest.back() is walked next.
void PushNames(std::string_view path, std::vector<std::string>& rest) {
  std::vector<std::string> names;
  for (size_t at = 0; at < path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    if (end > at) names.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  rest.insert(rest.end(), names.rbegin(), names.rend());
}

// Folders and links are told apart by device and inode, never by the names
// they are reached through: a bind mount or another link names the same one.
bool SameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// O_PATH of name under dir ("." for dir itself); a link there is opened
// itself, never followed.
base::Result<base::UniqueFd> OpenEntryAt(int dir, const char* name, const std::string& shown) {
  const int fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", shown, errno));
  return base::UniqueFd(fd, shown);
}

// The text of the link open at fd (an O_PATH descriptor of the link itself).
base::Result<std::string> ReadLinkFd(int fd, const std::string& shown) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
  if (n < 0) return base::Fail(base::PathError("readlink", shown, errno));
  target.resize(static_cast<size_t>(n));
  return target;
}

// Where a walk through a link ended: the entry it reached, and the folder
// it was found in under its name there (no parent when the walk ended on
// ".."). shown is its path, for messages only.
struct Reached {
  base::UniqueFd entry;
  base::UniqueFd parent;
  std::string name;
  std::string shown;
};

// Walks the link held at link (found in the folder at) one name at a time,
// from descriptor to descriptor as the kernel would: only links of this
// user's or root's are followed (another user's may lead anywhere, the home
// included), ".." is the folder's own parent, and a name after something
// that is no folder fails (ENOTDIR). Nothing is looked up by path again, so
// no rename on the way between here and the removal changes what is
// reached. Fails with why a link is not followed, or with a look-up's
// error (IsNotExist: it leads nowhere).
base::Result<Reached> WalkLink(int at_fd, std::string shown, const base::UniqueFd& link) {
  auto here = OpenEntryAt(at_fd, ".", shown);
  if (!here) return base::Fail(here.error());
  Reached at{std::move(*here), {}, "", std::move(shown)};
  std::vector<std::string> rest;
  auto follow = [&](int link_fd, const std::string& link_shown) -> base::Result<void> {
    auto target = ReadLinkFd(link_fd, link_shown);
    if (!target) return base::Fail(target.error());
    if (target->starts_with('/')) {
      auto root = base::OpenFile("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (!root) return base::Fail(root.error());
      at = Reached{std::move(*root), {}, "", "/"};
    }
    PushNames(*target, rest);
    return {};
  };
  if (auto r = follow(link.Get(), link.name()); !r) return base::Fail(r.error());
  for (int hops = 0; !rest.empty();) {
    const std::string name = std::move(rest.back());
    rest.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      auto up = OpenEntryAt(at.entry.Get(), "..", base::PathDir(at.shown));
      if (!up) return base::Fail(up.error());
      at = Reached{std::move(*up), {}, "", base::PathDir(at.shown)};
      continue;
    }
    const std::string next_shown = base::PathJoin(at.shown, name);
    auto next = OpenEntryAt(at.entry.Get(), name.c_str(), next_shown);
    if (!next) return base::Fail(next.error());
    struct stat st {};
    if (::fstat(next->Get(), &st) != 0) {
      return base::Fail(base::PathError("fstat", next_shown, errno));
    }
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return base::Fail(base::Errorf("{} on the way is another user's link (uid {})",
                                       base::Quote(next_shown), st.st_uid));
      }
      if (++hops > kMaxLinkHops) return base::Fail(base::PathError("readlink", next_shown, ELOOP));
      if (auto r = follow(next->Get(), next_shown); !r) return base::Fail(r.error());
      continue;
    }
    if (!S_ISDIR(st.st_mode) && !rest.empty()) {
      return base::Fail(base::PathError("open", next_shown, ENOTDIR));
    }
    at = Reached{std::move(*next), std::move(at.entry), name, next_shown};
  }
  return at;
}

// How many steps up from the folder at from the folder st is (0: from
// itself), or nullopt when it is not on the way up to the root.
std::optional<int> StepsUpTo(int from, const struct stat& st) {
  constexpr int kMaxDepth = 4096;
  base::UniqueFd at(::openat(from, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat here {};
  if (!at.Valid() || ::fstat(at.Get(), &here) != 0) return std::nullopt;
  for (int steps = 0; steps < kMaxDepth; ++steps) {
    if (SameEntry(here, st)) return steps;
    base::UniqueFd up(::openat(at.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!up.Valid() || ::fstat(up.Get(), &above) != 0 || SameEntry(above, here)) break;
    at = std::move(up);
    here = above;
  }
  return std::nullopt;
}

// Why the folder st must not go with the state folder's link found in the
// folder at link_parent: it is or holds that folder, the home, or a folder
// above the home. nullopt when none of these.
std::optional<std::string_view> WhyNotPurged(const struct stat& st, int link_parent) {
  if (StepsUpTo(link_parent, st)) return "it holds the link itself";
  const std::optional<std::string> home = install::HomeDir();
  if (!home) return std::nullopt;
  const base::UniqueFd home_fd(::open(home->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!home_fd.Valid()) return std::nullopt;
  const std::optional<int> steps = StepsUpTo(home_fd.Get(), st);
  if (!steps) return std::nullopt;
  return *steps == 0 ? "it is the home folder" : "it holds the home folder";
}

// The folder the state folder's link (open at link, found in the folder
// link_parent) stands for, when the link is this user's and leads to a
// folder of his own that is not the home nor holds the link or the home
// (the whole of which the purge may take); nullopt when it leads nowhere.
// Fails with "a link to "<target>", kept with it: <why>".
base::Result<std::optional<Reached>> OwnLinkedFolder(int link_parent, const std::string& holder,
                                                     const base::UniqueFd& link,
                                                     const struct stat& link_st) {
  auto kept = [&](std::string_view target, std::string_view why) {
    return base::Fail(base::Errorf("a link to {}, kept with it: {}", base::Quote(target), why));
  };
  auto named = [&] {
    auto text = ReadLinkFd(link.Get(), link.name());
    return text ? *text : link.name();
  };
  if (link_st.st_uid != ::geteuid()) {
    return kept(named(), fmt::format("the link belongs to another user (uid {})", link_st.st_uid));
  }
  auto target = WalkLink(link_parent, holder, link);
  if (!target) {
    if (base::IsNotExist(target.error())) return std::optional<Reached>();
    return kept(named(), target.error().message());
  }
  struct stat st {};
  if (::fstat(target->entry.Get(), &st) != 0) {
    return kept(target->shown, base::PathError("fstat", target->shown, errno).message());
  }
  if (!S_ISDIR(st.st_mode)) return kept(target->shown, "it is not a folder");
  if (auto own = base::CheckOwnEntry(st, "folder " + base::Quote(target->shown)); !own) {
    return kept(target->shown, own.error().message());
  }
  if (auto why = WhyNotPurged(st, link_parent)) return kept(target->shown, *why);
  if (!target->parent.Valid()) {
    return kept(target->shown, "the link reaches it through \"..\", not by a name of its own");
  }
  return std::optional<Reached>(std::move(*target));
}

// Removes name in the folder dir when it is still the entry was (a folder
// with AT_REMOVEDIR); false when another entry is at that name now.
base::Result<bool> UnlinkSameAt(int dir, const std::string& name, const struct stat& was, int flags,
                                const std::string& shown) {
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameEntry(now, was)) {
    return false;
  }
  if (::unlinkat(dir, name.c_str(), flags) != 0) {
    return base::Fail(base::PathError("unlinkat", shown, errno));
  }
  return true;
}

// RemoveTree of the state folder, except that the player's own link to a
// folder of his own (OwnLinkedFolder) goes with that folder's tree, removed
// through the descriptors the checks were made on, and a link that leads
// elsewhere stays.
base::Result<void> RemoveStateFolder(const std::string& path) {
  const std::string parent_path = base::PathDir(path);
  const std::string name = base::PathBase(path);
  const base::UniqueFd parent(::open(parent_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC),
                              parent_path);
  struct stat st {};
  if (!parent.Valid() || ::fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(st.st_mode)) {
    return platform::RemoveTree(path);
  }
  auto link = OpenEntryAt(parent.Get(), name.c_str(), path);
  if (!link) return base::Fail(link.error());
  if (::fstat(link->Get(), &st) != 0) return base::Fail(base::PathError("fstat", path, errno));
  if (!S_ISLNK(st.st_mode)) return platform::RemoveTree(path);
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(parent_path.c_str(), nullptr),
                                                         &std::free);
  auto target = OwnLinkedFolder(parent.Get(), real ? real.get() : parent_path, *link, st);
  if (!target) return base::Fail(target.error());
  std::optional<base::Error> moved;
  if (*target) {
    const Reached& folder = **target;
    struct stat folder_st {};
    if (::fstat(folder.entry.Get(), &folder_st) != 0) {
      return base::Fail(base::PathError("fstat", folder.shown, errno));
    }
    if (auto r = platform::RemoveTreeAt(folder.entry.Get(), folder.shown); !r) return r;
    auto gone =
        UnlinkSameAt(folder.parent.Get(), folder.name, folder_st, AT_REMOVEDIR, folder.shown);
    if (!gone) return base::Fail(gone.error());
    if (!*gone) {
      moved = base::Errorf(
          "a link to {}: what was in it is removed, the folder itself kept: it was moved away "
          "meanwhile",
          base::Quote(folder.shown));
    }
  }
  auto unlinked = UnlinkSameAt(parent.Get(), name, st, 0, path);
  if (!unlinked) return base::Fail(unlinked.error());
  if (moved) return base::Fail(*moved);
  if (!*unlinked) {
    return base::Fail(base::Error("the link was replaced meanwhile; what is there now is kept"));
  }
  return {};
}

}  // namespace

base::Result<std::string> RunLinuxUninstall(bool purge, std::string_view channel) {
  constexpr std::string_view kProgramStays =
      "The program itself stays where it was installed: remove its package, or delete its build "
      "folder, to remove it.";
  if (!purge) {
    if (auto r = RemoveAutostartForGood(channel); !r) return base::Fail(r.error());
    return fmt::format("Daemon stopped and removed from start at login. {}{}", kProgramStays,
                       NameFoldersWithKeys());
  }
  // Nothing is deleted before all that could refuse has been asked.
  auto folders = detail::PurgeFolders(channel);
  if (!folders) return base::Fail(folders.error());
  if (auto r = detail::PurgeCredentials(delete_credential, channel, key_in_store()); !r)
    return base::Fail(r.error());
  if (auto r = RemoveAutostartForGood(channel); !r) return base::Fail(r.error());
  // From the first folder on the daemon goes whatever fails: it must not
  // run on without its configuration, nor start again at login.
  std::vector<std::string> left;
  for (const detail::PurgeFolder& folder : *folders) {
    auto removed =
        folder.follow_own_link ? RemoveStateFolder(folder.path) : platform::RemoveTree(folder.path);
    if (!removed) {
      left.push_back(
          fmt::format("{} {}: {}", folder.failure, folder.path, removed.error().message()));
    }
  }
  if (auto r = remove_lock_files(); !r) {
    if (r.error().joined().empty()) left.push_back(r.error().message());
    for (const base::Error& e : r.error().joined()) left.push_back(e.message());
  }
  std::string not_removed;
  for (const std::string& line : left) {
    base::Logf("[localapi] warn: uninstall: not removed: {}", line);
    not_removed += (not_removed.empty() ? " Not removed: " : "; ") + line;
  }
  if (!not_removed.empty()) not_removed += ".";
  return fmt::format("Daemon stopped, removed from start at login, and config wiped. {}{}{}",
                     kProgramStays, not_removed, NameFoldersWithKeys());
}

base::Result<void> RemoveAutostartEntry(std::string_view channel) {
  const std::string path = install::AutostartEntryPath(channel);
  if (path.empty()) return base::Fail(base::Error("remove autostart entry: no home directory"));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Wrap(base::PathError("unlink", path, errno), "remove autostart entry"));
  }
  return {};
}

base::Result<std::string> RunWindowsUninstall(bool purge, std::string_view channel) {
  auto done = detail::RunUninstallSteps(
      purge, [&] { return detail::PurgeCredentials(delete_credential, channel, key_in_store()); },
      [&] { return detail::RemoveConfigDirs(channel); },
      [] { return detail::TerminateTasks(run_schtasks_exec, kCurrentTask, kLegacyTasks); });
  if (!done) return base::Fail(done.error());
  if (purge) {
    return std::string(
        "Daemon stopped, removed from Task Scheduler, and config wiped. Use Add/Remove Programs "
        "(or delete the install directory) to remove the binary.");
  }
  return std::string(
      "Daemon stopped and removed from Task Scheduler. Use Add/Remove Programs (or delete the "
      "install directory) to remove the binary.");
}

base::Result<void> RunSchtasks(const std::vector<std::string>& args) {
  return detail::ClassifySchtasks(args, detail::RunCommand("schtasks", args, kSchtasksTimeout));
}

namespace detail {

base::Result<void> RunUninstallSteps(bool purge, const Step& credentials, const Step& directories,
                                     const Step& tasks) {
  if (purge) {
    std::vector<base::Error> failures;
    for (const Step* step : {&credentials, &directories}) {
      if (auto r = (*step)(); !r) failures.push_back(r.error());
    }
    if (failures.size() == 1) return base::Fail(failures.front());
    if (!failures.empty()) return base::Fail(base::Join(std::move(failures)));
  }
  return tasks();
}

base::Result<void> PurgeCredentials(const DeleteCredentialFunc& remove, std::string_view channel,
                                    bool key_in_store) {
  std::vector<std::string> services = {install::Identity(channel).keychain_service};
  if (channel == "stable") services.emplace_back(keychain::kLegacyService);
  std::vector<base::Error> noted;
  bool said_none = false;
  for (const std::string& service : services) {
    auto r = remove(service);
    if (r || base::Is(r.error(), keychain::ErrAPIKeyNotFound)) continue;
    // A store out of reach (a password manager not running) may still hold
    // the key: the purge goes on only when the configuration keeps it
    // elsewhere.
    if (!key_in_store && base::Is(r.error(), keychain::ErrNoCredentialStore)) {
      if (!std::exchange(said_none, true)) {
        base::Logf(
            "[localapi] uninstall: no credential store could be reached ({}); the "
            "configuration keeps no key in one, so none is deleted",
            r.error().message());
      }
      continue;
    }
    noted.push_back(base::Wrapf(r.error(), "delete credential {}", base::Quote(service)));
  }
  if (noted.empty()) return {};
  base::Error all = noted.size() == 1 ? noted.front() : base::Join(std::move(noted));
  return base::Fail(base::Wrap(all, "purge credentials"));
}

namespace {

// The channel's configuration folder, then the earlier product's under root.
base::Result<void> RemoveChannelAndLegacyFolders(const std::string& root,
                                                 std::string_view channel) {
  const std::string config_dir = install::Identity(channel).config_dir;
  if (auto r = platform::RemoveTree(config_dir); !r) {
    return base::Fail(base::Wrapf(r.error(), "remove config dir {}", config_dir));
  }
  const std::string legacy = base::PathJoin(root, "brackfen");
  if (auto r = platform::RemoveTree(legacy); !r) {
    return base::Fail(base::Wrapf(r.error(), "remove legacy config dir {}", legacy));
  }
  return {};
}

}  // namespace

base::Result<void> RemoveConfigDirs(std::string_view channel) {
  const std::string appdata = base::Getenv("APPDATA");
  if (appdata.empty())
    return base::Fail(base::Error("APPDATA env var is empty; cannot purge config"));
  return RemoveChannelAndLegacyFolders(appdata, channel);
}

base::Result<std::vector<PurgeFolder>> PurgeFolders(std::string_view channel) {
  const std::string root = install::ConfigRoot();
  if (root.empty()) {
    return base::Fail(
        base::Error("no configuration folder (no APPDATA, XDG_CONFIG_HOME or home directory); "
                    "cannot purge config"));
  }
  const install::ChannelIdentity id = install::Identity(channel);
  std::vector<PurgeFolder> folders = {
      {id.config_dir, "remove config dir"},
      {base::PathJoin(root, "brackfen"), "remove legacy config dir"}};
  if (id.state_dir != id.config_dir) folders.push_back({id.state_dir, "remove state dir", true});
  if (const std::string previous = install::PreviousConfigDir(channel); !previous.empty()) {
    folders.push_back({previous, "remove previous config dir"});
  }
  return folders;
}

std::vector<std::string> KeptFoldersWithKeys() {
  const std::string purged = base::PathJoin(install::ConfigRoot(), "brackfen");
  std::vector<std::string> found;
  for (const std::string& dir : migrate::LegacyConfigDirs()) {
    if (dir == purged) continue;
    auto fd = base::OpenRegularFile(base::PathJoin(dir, "daemon.json"));
    if (fd && migrate::HoldsPlainKey(fd->Get())) found.push_back(dir);
  }
  return found;
}

base::Result<void> TerminateTasks(const SchtasksFunc& run, std::string_view current,
                                  const std::vector<std::string>& legacy) {
  auto end = [&](const std::string& task) -> base::Result<void> {
    if (auto r = run({"/End", "/TN", task}); !r) {
      return base::Fail(base::Wrapf(r.error(), "schtasks /End {}", task));
    }
    return {};
  };
  auto remove = [&](const std::string& task) -> base::Result<void> {
    if (auto r = run({"/Delete", "/TN", task, "/F"}); !r) {
      return base::Fail(base::Wrapf(r.error(), "schtasks /Delete {}", task));
    }
    return {};
  };
  for (const std::string& task : legacy) {
    if (auto r = end(task); !r) return r;
    if (auto r = remove(task); !r) return r;
  }
  const std::string task(current);
  if (auto r = remove(task); !r) return r;
  return end(task);
}

base::Result<void> ClassifySchtasks(const std::vector<std::string>& args,
                                    const CommandOutcome& outcome) {
  if (!outcome.failure) return {};
  // The task is already gone or already stopped.
  static constexpr std::string_view kDone[] = {"the system cannot find the file",
                                               "task does not exist", "specified task name",
                                               "not running", "is not currently running"};
  const std::string lower = base::LowerAscii(outcome.output);
  if (std::any_of(std::begin(kDone), std::end(kDone),
                  [&](std::string_view s) { return lower.find(s) != std::string::npos; })) {
    return {};
  }
  std::string joined;
  for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
  return base::Fail(
      base::WrapMessage(fmt::format("schtasks {} failed: {} (output: {})", joined,
                                    outcome.failure->message(), base::TrimSpace(outcome.output)),
                        *outcome.failure));
}

CommandOutcome RunCommand(const std::string& program, const std::vector<std::string>& args,
                          base::Duration timeout, base::Clock& clock) {
  CommandOutcome out;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    out.failure = base::Errorf("exec: {}: pipe: {}", base::Quote(program), base::StrError(errno));
    return out;
  }
  base::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.Get(), STDERR_FILENO);
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  static_cast<void>(write_end.Close());
  if (rc != 0) {
    out.failure = base::Errorf("exec: {}: {}", base::Quote(program), base::StrError(rc));
    return out;
  }

  const base::SteadyTime deadline = clock.SteadyNow() + timeout;
  bool timed_out = false;
  char buf[4096];
  while (true) {
    const auto left = deadline - clock.SteadyNow();
    if (left <= base::Duration::zero()) {
      timed_out = true;
      break;
    }
    // Short slices, so that a clock other than the real one is seen to move.
    const auto slice = std::min<base::Duration>(left, std::chrono::milliseconds(100));
    pollfd p{read_end.Get(), POLLIN, 0};
    const int ready = ::poll(
        &p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (ready < 0) break;
      continue;
    }
    const ssize_t n = ::read(read_end.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.output.size() < kMaxCommandOutput) out.output.append(buf, static_cast<size_t>(n));
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    out.failure = base::Errorf("timed out after {}", base::FormatDuration(timeout));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    out.failure = base::Errorf("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    out.failure = base::Errorf("signal {}", WTERMSIG(status));
  }
  return out;
}

}  // namespace detail

// ---- POST /api/v1/system/uninstall ---------------------------------------------

void Server::HandleSystemUninstall(const platform::ServerRequest& req,
                                   platform::ResponseWriter& w) {
  if (!detail::RequirePost(req, w)) return;
  const bool purge = platform::FirstFormValue(platform::ParseForm(req.query), "purge") == "true";
  const auto wired = Wired();
  auto message = wired->uninstaller ? wired->uninstaller->Run(purge)
                                    : RunPlatformUninstall(purge, options_.channel);
  if (!message) {
    const int status = base::Is(message.error(), ErrUninstallNotSupported) ? 400 : 500;
    return detail::WriteJSON(w, req, status,
                             detail::StatusMessage{"error", message.error().message()});
  }
  detail::WriteJSON(w, req, 200, detail::StatusMessage{"scheduled", *message});
  // The client must have the answer before the process goes.
  static_cast<void>(w.Flush());
  tasks_.Start("uninstall-exit", [&clock = clock_] {
    base::SleepFor(base::Context::Background(), kUninstallExitDelay, clock);
    exit_process(0);
  });
}

}  // namespace qm::localapi
