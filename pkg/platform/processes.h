// Finding this user's processes by name, from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace qm::platform {

// The ids, ascending, of the processes of user uid (the owner of
// <proc_root>/<pid>). A process that ends during the scan is skipped; none
// is opened. Fails only when proc_root cannot be listed ("open /proc: ...").
base::Result<std::vector<int64_t>> FindProcessesOf(uid_t uid,
                                                   const std::string& proc_root = "/proc");

// The ids, ascending, of the processes of user uid (the owner of
// <proc_root>/<pid>) whose command name (<pid>/comm) or executable's base
// name (the target of <pid>/exe) is name. A process that ends during the
// scan, or whose entries cannot be read, is skipped; another user's process
// is never opened. Fails only when proc_root cannot be listed ("open /proc:
// ...").
base::Result<std::vector<int64_t>> FindProcessesNamed(std::string_view name, uid_t uid,
                                                      const std::string& proc_root = "/proc");

// The ids, ascending, of the processes of user uid (the owner of
// <proc_root>/<pid>) whose command name is one of names: one small file read
// per process of uid's, none of another user's. Skips and fails as
// FindProcessesNamed does.
base::Result<std::vector<int64_t>> FindProcessesByCommand(const std::vector<std::string>& names,
                                                          uid_t uid,
                                                          const std::string& proc_root = "/proc");

// The command name of process pid (<proc_root>/<pid>/comm, without its line
// end): the base name of the file it was started from, or the name it gave
// itself, cut to 15 bytes; "" when it cannot be read.
std::string CommandName(int64_t pid, const std::string& proc_root = "/proc");

}  // namespace qm::platform
