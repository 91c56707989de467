/*
 * Finds processes in two stages. FindProcessesOf lists proc_root and keeps the numeric entries
 * owned by uid; the two name searches then erase the ids whose names do not match. Ownership is
 * settled first, so the searches read comm and exe only for that user's processes. A process may
 * end between the stages: its reads then give "", which matches no real name.
 */
#include "pkg/platform/processes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/base/os_error.h"
#include "pkg/base/path.h"
#include "pkg/platform/read_dir.h"

namespace qm::platform {
namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The command name, without its line end; "" when it cannot be read.
std::string CommandNameIn(const std::string& dir) {
  auto fd = base::OpenFile(dir + "/comm", O_RDONLY | O_CLOEXEC);
  if (!fd) return "";
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd->Get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return "";
  std::string name(buf, static_cast<size_t>(n));
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The executable's base name; "" when the link cannot be read.
std::string ExecutableName(const std::string& dir) {
  char buf[4096];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf);
  // readlink neither ends the text with a null nor reports truncation, so a result that fills the
  // buffer may be cut short and counts as unreadable.
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return "";
  return base::PathBase(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace

base::Result<std::vector<int64_t>> FindProcessesOf(uid_t uid, const std::string& proc_root) {
  auto entries = ReadDir(proc_root);
  if (!entries) return base::Fail(entries.error());
  std::vector<int64_t> found;
  for (const DirEntry& entry : *entries) {
    // The largest int64_t has 19 digits, so a name of at most 18 cannot make std::stoll throw.
    if (!AllDigits(entry.name) || entry.name.size() > 18) continue;
    struct stat st {};
    if (::stat((proc_root + "/" + entry.name).c_str(), &st) != 0 || st.st_uid != uid) continue;
    found.push_back(std::stoll(entry.name));
  }
  // ReadDir sorts names as text, which puts "100" before "17"; this restores numeric order.
  std::sort(found.begin(), found.end());
  return found;
}

base::Result<std::vector<int64_t>> FindProcessesNamed(std::string_view name, uid_t uid,
                                                      const std::string& proc_root) {
  auto found = FindProcessesOf(uid, proc_root);
  if (!found) return base::Fail(found.error());
  std::erase_if(*found, [&](int64_t pid) {
    const std::string dir = proc_root + "/" + std::to_string(pid);
    // The exe link is read only when the command name differs; either match keeps the process.
    return CommandNameIn(dir) != name && ExecutableName(dir) != name;
  });
  return found;
}

base::Result<std::vector<int64_t>> FindProcessesByCommand(const std::vector<std::string>& names,
                                                          uid_t uid, const std::string& proc_root) {
  auto found = FindProcessesOf(uid, proc_root);
  if (!found) return base::Fail(found.error());
  std::erase_if(*found, [&](int64_t pid) {
    return std::ranges::find(names, CommandName(pid, proc_root)) == names.end();
  });
  return found;
}

std::string CommandName(int64_t pid, const std::string& proc_root) {
  return CommandNameIn(proc_root + "/" + std::to_string(pid));
}

}  // namespace qm::platform
