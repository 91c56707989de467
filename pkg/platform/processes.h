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

}  // namespace qm::platform
