// The daemon's own log, read for GET /api/v1/system/diagnostics.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace qm::localapi {

// Lines and window of the diagnostics answer's log tail.
inline constexpr size_t kDiagnosticsLines = 200;
inline constexpr size_t kDiagnosticsWindow = 1u << 20;

// "daemon.log" in the channel's state folder.
std::string DefaultDaemonLogPath(std::string_view channel);

namespace detail {

struct LastLines {
  // Newline-terminated lines (a "\r" before the "\n" removed, a last line
  // without "\n" included), the last count of them in file order.
  std::vector<std::string> lines;
  // Why reading stopped early; lines then holds what was read before.
  std::optional<base::Error> error;
  // Something could be read: false when the file did not open, size or
  // seek, is not a regular file, or failed before its first line.
  bool opened = false;
};

// The last count lines of the last window bytes of path, a regular file
// (opened without waiting, so a FIFO fails at once). When the file is
// longer than the window, the first line read is dropped (it is a partial
// line). A line longer than window fails the read ("token too long").
LastLines ReadLastLines(const std::string& path, size_t count, size_t window);

}  // namespace detail

}  // namespace qm::localapi
