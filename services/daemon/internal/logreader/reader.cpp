/*
 * Turns a file into entries one line at a time: NewReader opens it, and each ReadEntry takes the
 * next line and parses it with the reader's arena pool and skip settings.
 */
#include "services/daemon/internal/logreader/reader.h"

#include <fcntl.h>

#include <utility>

namespace qm::logreader {

const base::Error& ErrTokenTooLong = base::ErrLineTooLong;

// fd_ is declared before lines_, so it already owns the descriptor when Get() runs.
Reader::Reader(base::UniqueFd fd) : fd_(std::move(fd)), lines_(fd_.Get(), kMaxLineBytes) {}

void Reader::Close() { fd_ = base::UniqueFd(); }

base::Result<std::optional<LogEntry>> Reader::ReadEntry() {
  // Checked before lines_ is touched, since lines_ was built on a descriptor that Close has given
  // up.
  if (!fd_.Valid())
    return base::Fail(base::Wrap(base::Error("file already closed"), "scan log file"));
  auto line = lines_.Next();
  if (!line) return base::Fail(base::Wrap(line.error(), "scan log file"));
  // No line and no error means the end of input.
  if (!*line) return std::nullopt;
  return EntryFromLine(std::string(**line), arenas_, skip_, false, prune_);
}

base::Result<std::unique_ptr<Reader>> NewReader(const std::string& path) {
  auto fd = base::OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return base::Fail(base::Wrap(fd.error(), "open log file"));
  return std::unique_ptr<Reader>(new Reader(std::move(*fd)));
}

}  // namespace qm::logreader
