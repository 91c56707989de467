/*
 * Finds out whether the daemon's desktop autostart entry still starts it, and writes the entry
 * again when it does not. CheckAndReconcile sets the order of steps and takes the probe and the
 * reconcile as functions; ProbeRegisteredWith and ReconcileBootstrapWith build the ones that work
 * on the real file. Both judge an existing entry through ReadAutostartEntry and Registered, so it
 * is replaced on the same grounds on which the probe turns it down. Probes share a memo under its
 * own mutex; writes share reconcile_mu and reconcile_held with an uninstall.
 */
#include "services/daemon/internal/watchdog/watchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/os_error.h"
#include "pkg/base/text.h"
#include "services/daemon/internal/daemonstate/daemonstate.h"
#include "services/daemon/internal/install/install.h"

namespace qm::watchdog {

// The player's quit is looked at before the probe, so nothing is probed or written after it. A
// default CheckResult means that the entry was already registered; rebootstrapped is set only once
// reconcile has succeeded.
base::Result<CheckResult> CheckAndReconcile(const std::string& config_path,
                                            const std::string& label, const std::string& target,
                                            const ProbeFunc& probe,
                                            const ReconcileFunc& reconcile) {
  if (config_path.empty()) {
    return base::Fail(base::Error("watchdog: -config is required (ADR-151 D-4b fail-closed)"));
  }
  if (!probe || !reconcile) {
    return base::Fail(base::Error("watchdog: Probe and Reconcile are required"));
  }
  bool user_quit = false;
  // A state file that cannot be loaded counts as user_quit=false, so a damaged one does not keep
  // the entry from being restored.
  if (auto state = daemonstate::Load(daemonstate::StateFilePath(config_path)); state) {
    user_quit = state->user_quit;
  } else {
    base::Logf("[watchdog] warn: daemon-state.json load error ({}); treating as zero state",
               state.error());
  }
  if (user_quit) {
    base::Logf("[watchdog] suppressed_user_quit=1 label={} — user_quit=true, no re-bootstrap",
               label);
    return CheckResult{.suppressed = true};
  }
  auto registered = probe(label);
  // A failed probe ends the run. It is not taken for "not registered", so reconcile is not called
  // on an entry that could not be judged.
  if (!registered) return base::Fail(base::Wrapf(registered.error(), "watchdog: probe {}", label));
  if (*registered) return CheckResult{};
  if (auto r = reconcile(label, target); !r) {
    return base::Fail(base::Wrapf(r.error(), "watchdog: reconcile {}", label));
  }
  return CheckResult{.rebootstrapped = true};
}

namespace {

base::Error NotRegular(const std::string& path, mode_t mode) {
  return base::Errorf("autostart entry {} is not a regular file ({})", base::Quote(path),
                      base::FileTypeName(mode));
}

// The first line that is neither blank nor a comment opens the
// "[Desktop Entry]" group in every desktop entry.
bool IsDesktopEntry(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = base::TrimSpace(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    return line == "[Desktop Entry]";
  }
  return false;
}

// An Exec argument as the desktop entry rules want it: quoted whole, with
// '"', '`', '$' and '\\' escaped inside the quotes and '%' doubled (it
// starts a field code); then the string escapes of every value, which are
// undone first (a literal backslash ends up as four).
std::string ExecArgument(std::string_view arg) {
  // Example: /opt/a$b becomes "/opt/a\$b" in this pass and "/opt/a\\$b" in the next; 50% becomes
  // "50%%".
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Runs over the finished quoted text so that the backslashes added above are doubled too; a
  // reader undoes this layer first.
  std::string value;
  for (const char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

// The entry of the compiled-in channel that label names.
base::Result<std::string> EntryPathFor(const std::string& label) {
  const install::ChannelIdentity id = install::Identity(install::Channel);
  if (label != id.launch_agent_label && label != id.watchdog_label) {
    return base::Fail(base::Errorf("no autostart entry is known for label {}", label));
  }
  return id.launch_agent_target;
}

}  // namespace

ProbeFunc ProbeRegisteredWith(std::vector<std::string> args) {
  return [args = std::move(args)](const std::string& label) -> base::Result<bool> {
    auto path = EntryPathFor(label);
    if (!path) return base::Fail(path.error());
    if (path->empty()) return base::Fail(base::Error("no autostart folder: no home directory"));
    // One entry per process, probed on every heartbeat.
    static detail::ProbeMemo& memo = *new detail::ProbeMemo;
    return detail::ProbeAutostartEntry(*path, &memo, args);
  };
}

base::Result<bool> ProbeRegistered(const std::string& label) {
  return ProbeRegisteredWith({})(label);
}

namespace {

// Orders the reconcile's writes with an uninstall's hold.
std::mutex reconcile_mu;
bool reconcile_held = false;  // guarded by reconcile_mu

}  // namespace

// Waits for a reconcile that is writing, since that one keeps the lock to its end; afterwards new
// ones fail until ReleaseReconcile. The hold is a flag, not a count: one release ends it however
// often it was set.
void HoldReconcile() {
  std::lock_guard lock(reconcile_mu);
  reconcile_held = true;
}

void ReleaseReconcile() {
  std::lock_guard lock(reconcile_mu);
  reconcile_held = false;
}

ReconcileFunc ReconcileBootstrapWith(std::vector<std::string> args) {
  return [args = std::move(args)](const std::string&,
                                  const std::string& target) -> base::Result<void> {
    std::lock_guard lock(reconcile_mu);
    if (reconcile_held) {
      return base::Fail(
          base::Error("autostart entry not written: the daemon is being uninstalled"));
    }
    auto link = install::OwnExecutablePath();
    if (!link) return base::Fail(link.error());
    struct stat st {};
    // This stat reaches the running file itself, even when its name was removed or now belongs to
    // a newer file. Device and inode let EntryProgram tell the two apart.
    if (::stat("/proc/self/exe", &st) != 0) {
      return base::Fail(base::PathError("stat", "/proc/self/exe", errno));
    }
    auto program = detail::EntryProgram(*link, {.dev = st.st_dev, .ino = st.st_ino});
    if (!program) return base::Fail(program.error());
    return detail::WriteAutostartEntry(target, install::Identity(install::Channel).display_name,
                                       *program, args);
  };
}

base::Result<void> ReconcileBootstrap(const std::string& label, const std::string& target) {
  return ReconcileBootstrapWith({})(label, target);
}

namespace detail {

namespace {

// Whether args pass what required asks for: its "-config <file>" (also
// written "--config", or joined by "="), or nothing when it is empty.
bool PassesArgs(const std::vector<std::string>& args, const std::vector<std::string>& required) {
  // Only a required list of two is checked. Its second element is the file, compared as text, so
  // the same file under another spelling does not match.
  if (required.size() != 2) return true;
  const std::string& file = required[1];
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.starts_with("--")) a.remove_prefix(1);
    if (a == "-config" && i + 1 < args.size() && args[i + 1] == file) return true;
    if (a.starts_with("-config=") && a.substr(8) == file) return true;
  }
  return false;
}

// An entry starts the daemon as it should unless its program is gone or it
// lacks the configuration the daemon runs with; one turned off stays as the
// player left it.
bool Registered(const EntryFacts& facts, const std::vector<std::string>& required) {
  return facts.turned_off || (ProgramPresent(facts.program) && PassesArgs(facts.args, required));
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The path counts because one memo may be asked about several entries. ctime catches a change
// whose mtime was set back, and the inode a new file renamed over the old one.
bool Unchanged(const ProbeMemo::Stamp& seen, const std::string& path, const struct stat& st) {
  return seen.path == path && seen.dev == st.st_dev && seen.ino == st.st_ino &&
         seen.size == st.st_size && SameTime(seen.mtime, st.st_mtim) &&
         SameTime(seen.ctime, st.st_ctim);
}

base::Result<std::optional<EntryFacts>> ReadAutostartEntry(const std::string& path,
                                                           struct stat& st);

}  // namespace

// A null memo means no locking and no caching. A missing entry gives false; one that cannot be
// read or is no desktop entry gives an error, so that it is not mistaken for a missing one.
base::Result<bool> ProbeAutostartEntry(const std::string& path, ProbeMemo* memo,
                                       const std::vector<std::string>& required) {
  std::unique_lock<std::mutex> lock;
  if (memo) lock = std::unique_lock(memo->mu);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (memo) memo->read.reset();
    if (errno == ENOENT) return false;
    return base::Fail(base::PathError("lstat", path, errno));
  }
  if (memo && memo->read && S_ISREG(st.st_mode) && Unchanged(*memo->read, path, st)) {
    // Judged anew from the remembered facts, because the program can vanish while the entry file
    // stays the same, and required may differ between calls.
    return Registered(memo->read->facts, required);
  }
  if (memo) {
    // Forgotten before the read, so a failed read leaves no old facts behind. files_read counts
    // tries, whether or not they succeed.
    memo->read.reset();
    ++memo->files_read;
  }
  auto facts = ReadAutostartEntry(path, st);
  if (!facts) return base::Fail(facts.error());
  if (!*facts) return false;
  if (memo) {
    // By now st is what fstat gave for the opened file, so the stamp belongs to the text that was
    // read even if the path was replaced after the lstat.
    memo->read = ProbeMemo::Stamp{.path = path,
                                  .dev = st.st_dev,
                                  .ino = st.st_ino,
                                  .size = st.st_size,
                                  .mtime = st.st_mtim,
                                  .ctime = st.st_ctim,
                                  .facts = **facts};
  }
  return Registered(**facts, required);
}

namespace {

// The checks after the lstat: st is that lstat's, then the open file's.
// nullopt when the file went meanwhile.
base::Result<std::optional<EntryFacts>> ReadAutostartEntry(const std::string& path,
                                                           struct stat& st) {
  if (!S_ISREG(st.st_mode)) return base::Fail(NotRegular(path, st.st_mode));
  // The path may have changed since the lstat. O_NOFOLLOW makes the open fail with ELOOP on a
  // link, O_NONBLOCK keeps it from waiting on a FIFO, and the type is checked again on the open
  // file.
  auto fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!fd) {
    if (base::IsNotExist(fd.error())) return std::nullopt;
    if (const auto* e = fd.error().As<base::Errno>(); e && e->value == ELOOP) {
      return base::Fail(NotRegular(path, S_IFLNK));
    }
    return base::Fail(fd.error());
  }
  if (::fstat(fd->Get(), &st) != 0) return base::Fail(base::PathError("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(NotRegular(path, st.st_mode));
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The bytes read are counted, not st_size, because the file can grow meanwhile. text passes
    // the limit by at most one buffer, and the message names the larger of the two sizes.
    if (text.size() > kMaxAutostartEntry) {
      return base::Fail(
          base::Errorf("autostart entry {} is too large ({} bytes) to be a desktop "
                       "entry",
                       base::Quote(path), std::max<uint64_t>(st.st_size, text.size())));
    }
  }
  if (!IsDesktopEntry(text)) {
    return base::Fail(
        base::Errorf("autostart entry {} is not a desktop entry (no [Desktop Entry] "
                     "group)",
                     base::Quote(path)));
  }
  return ReadEntryFacts(text);
}

// Undoes the escapes of a string value: \s, \n, \t, \r and \\.
std::string UnescapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        // An unknown escape keeps its backslash, so a \$ in the Exec value reaches ExecArguments
        // whole.
        out += '\\';
        out += v[i];
    }
  }
  return out;
}

// The arguments of an Exec command line, their quoting undone.
std::vector<std::string> ExecArguments(std::string_view line) {
  // Example: "/opt/a b" -config "/x%%y" gives the three arguments /opt/a b, -config and /x%y. Only
  // spaces outside quotes separate, and an empty pair of quotes gives an empty argument.
  std::vector<std::string> args;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) return args;
    std::string arg;
    if (line[i] != '"') {
      for (; i < line.size() && line[i] != ' '; ++i) {
        if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
        arg += line[i];
      }
      args.push_back(std::move(arg));
      continue;
    }
    for (++i; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '"') {
        ++i;
        break;
      }
      if (c == '\\' && i + 1 < line.size() &&
          std::string_view("\"`$\\").find(line[i + 1]) != std::string_view::npos) {
        arg += line[++i];
        continue;
      }
      // "%%" is the field code of a literal "%".
      if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
      arg += c;
    }
    args.push_back(std::move(arg));
  }
}

}  // namespace

EntryFacts ReadEntryFacts(std::string_view text) {
  EntryFacts facts;
  bool in_group = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = base::TrimSpace(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Keys of other groups, such as a desktop action with its own Exec, must not count.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_group || eq == std::string_view::npos) continue;
    const std::string_view key = base::TrimSpace(line.substr(0, eq));
    const std::string value = UnescapeValue(base::TrimSpace(line.substr(eq + 1)));
    // turned_off is set but not cleared again: one of the two keys is enough, and a later
    // Hidden=false does not undo it.
    if (key == "Hidden" && value == "true") facts.turned_off = true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") facts.turned_off = true;
    if (key == "Exec") {
      // A later Exec replaces an earlier one. Its first word is the program and is then taken out
      // of args.
      facts.args = ExecArguments(value);
      facts.program = facts.args.empty() ? "" : facts.args.front();
      if (!facts.args.empty()) facts.args.erase(facts.args.begin());
    }
  }
  return facts;
}

bool ProgramPresent(const std::string& program) {
  // A name without "/" is searched for in PATH at login, so it is not judged here and counts as
  // present.
  if (program.find('/') == std::string::npos) return true;
  struct stat st {};
  // stat follows links, so a link to a program counts. The regular-file test is needed because a
  // folder can pass X_OK too.
  return ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(program.c_str(), X_OK) == 0;
}

namespace {

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const base::Utf8Rune r = base::DecodeUtf8(s, i);
    if (r.width == 0) return false;
    i += r.width;
  }
  return true;
}

bool ExecHolds(std::string_view arg) {
  for (const char c : arg) {
    // Bytes from 0x80 up may be negative as char and would be taken for control characters without
    // the cast; whether they form UTF-8 is checked at the end.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\t' && c != '\n') || b == 0x7F) return false;
  }
  return ValidUtf8(arg);
}

}  // namespace

base::Result<std::string> AutostartEntryText(const std::string& name, const std::string& executable,
                                             const std::vector<std::string>& args) {
  if (executable.find('=') != std::string::npos || !ExecHolds(executable)) {
    return base::Fail(base::Errorf("executable path {} cannot be an autostart Exec key",
                                   base::Quote(executable)));
  }
  std::string exec = ExecArgument(executable);
  for (const std::string& arg : args) {
    if (!ExecHolds(arg)) {
      return base::Fail(
          base::Errorf("argument {} cannot be an autostart Exec key", base::Quote(arg)));
    }
    exec += ' ';
    exec += ExecArgument(arg);
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      name, exec);
}

base::Result<void> WriteAutostartEntry(const std::string& path, const std::string& name,
                                       const std::string& executable,
                                       const std::vector<std::string>& args) {
  if (path.empty()) return base::Fail(base::Error("no autostart folder: no home directory"));
  std::string gone;  // the missing program of the entry replaced
  bool lacked_args = false;
  // An entry in place is replaced only when it could be read and Registered turns it down. One
  // that is unreadable, no desktop entry, turned off or just vanished gives an error, and nothing
  // is written.
  if (struct stat st{}; ::lstat(path.c_str(), &st) == 0) {
    auto facts = ReadAutostartEntry(path, st);
    if (!facts || !*facts || Registered(**facts, args)) {
      return base::Fail(base::Errorf("autostart entry {} exists; left alone", base::Quote(path)));
    }
    if (ProgramPresent((*facts)->program)) {
      lacked_args = true;
    } else {
      gone = (*facts)->program;
    }
  }
  // Built before the save, so a path or argument that Exec cannot hold leaves the old entry as it
  // was.
  auto text = AutostartEntryText(name, executable, args);
  if (!text) return base::Fail(text.error());
  auto saved = base::SaveFileAtomically("autostart", path, *text,
                                        {.temp_pattern = ".autostart-*.tmp", .mode = 0644});
  if (saved && !gone.empty()) {
    base::Logf(
        "[watchdog] autostart entry {} started {}, which is not there; rewritten to start {}",
        base::Quote(path), base::Quote(gone), base::Quote(executable));
  }
  if (saved && lacked_args) {
    base::Logf(
        "[watchdog] autostart entry {} started the daemon without -config {}; rewritten to pass "
        "it",
        base::Quote(path), base::Quote(args.size() == 2 ? args[1] : ""));
  }
  return saved;
}

base::Result<std::string> EntryProgram(const std::string& link, const RunningFile& running) {
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds " (deleted)" to the target of /proc/self/exe once the running file's name is
  // removed, as when an update puts a new file there.
  if (!link.ends_with(kDeleted)) return link;
  // A file may really be named so: it is the one running when its identity
  // is the running file's.
  if (struct stat st{};
      ::stat(link.c_str(), &st) == 0 && st.st_dev == running.dev && st.st_ino == running.ino) {
    return link;
  }
  const std::string path = link.substr(0, link.size() - kDeleted.size());
  // Example: "/opt/qm (deleted)" gives "/opt/qm". If a program stands there again, it is the one
  // to start; if not, failing avoids an entry that the next probe would turn down.
  if (!ProgramPresent(path)) {
    return base::Fail(base::Errorf(
        "the daemon's program file {} is gone; nothing to start at login", base::Quote(path)));
  }
  base::Logf(
      "[watchdog] the daemon's program file {} was replaced while it runs; the autostart entry "
      "starts the file now there",
      base::Quote(path));
  return path;
}

}  // namespace detail

}  // namespace qm::watchdog
