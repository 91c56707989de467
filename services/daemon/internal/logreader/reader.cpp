#include "services/daemon/internal/logreader/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/file.h"

namespace qm::logreader {

const base::Error ErrEndOfInput("end of input");
const base::Error& ErrTokenTooLong = base::ErrLineTooLong;

Reader::Reader(int fd) : fd_(fd), lines_(fd, kMaxLineBytes) {}

Reader::~Reader() { Close(); }

void Reader::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

base::Result<LogEntry> Reader::ReadEntry() {
  if (fd_ < 0) return base::Fail(base::Wrap(base::Error("file already closed"), "scan log file"));
  auto line = lines_.Next();
  if (!line) return base::Fail(base::Wrap(line.error(), "scan log file"));
  if (!*line) return base::Fail(ErrEndOfInput);
  return EntryFromLine(line->value());
}

base::Result<std::unique_ptr<Reader>> NewReader(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return base::Fail(base::Wrap(base::PathError("open", path, errno), "open log file"));
  }
  return std::unique_ptr<Reader>(new Reader(fd));
}

}  // namespace qm::logreader
