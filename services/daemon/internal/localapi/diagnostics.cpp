#include "services/daemon/internal/localapi/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

#include "pkg/base/line_reader.h"
#include "pkg/base/os_error.h"
#include "pkg/base/path.h"
#include "services/daemon/internal/install/install.h"

namespace qm::localapi {

std::string DefaultDaemonLogPath(std::string_view channel) {
  return base::PathJoin(install::Identity(channel).state_dir, "daemon.log");
}

namespace detail {

LastLines ReadLastLines(const std::string& path, size_t count, size_t window) {
  LastLines out;
  // O_NONBLOCK: a FIFO in the log's place must not hold the request (and
  // the server's stop) for good; only a regular file is read.
  auto file = base::OpenFile(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!file) {
    out.error = file.error();
    return out;
  }
  struct stat st {};
  if (::fstat(file->Get(), &st) != 0) {
    out.error = base::PathError("stat", path, errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = base::Errorf("open {}: not a regular file", path);
    return out;
  }
  const bool partial_first = static_cast<uint64_t>(st.st_size) > window;
  if (partial_first &&
      ::lseek(file->Get(), st.st_size - static_cast<off_t>(window), SEEK_SET) < 0) {
    out.error = base::PathError("seek", path, errno);
    return out;
  }
  out.opened = true;
  base::LineReader reader(file->Get(), window);
  std::deque<std::string> kept;
  bool skip = partial_first;
  while (true) {
    auto line = reader.Next();
    if (!line) {
      out.error = line.error();
      break;
    }
    if (!*line) break;
    if (std::exchange(skip, false)) continue;
    kept.emplace_back(**line);
    if (kept.size() > count) kept.pop_front();
  }
  out.lines.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  // A read that failed before its first line read nothing at all.
  if (out.error && out.lines.empty()) out.opened = false;
  return out;
}

}  // namespace detail

}  // namespace qm::localapi
