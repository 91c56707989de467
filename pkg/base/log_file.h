// The daemon's own log file: a copy of every entry the logger writes to
// standard error, so that support can read the log however the daemon was
// started.
//
//   auto file = base::LogFile::Open(dir + "/daemon.log");
//   if (!file) { base::Logf("[daemon] warn: ...: {}", file.error()); }
//   else base::CopyLogTo(std::move(*file));
//
// The file is only ever appended to. It is opened without following a link
// and without blocking, and only a regular file is taken: a FIFO, a
// directory, a link or a device in its place is refused, so that nothing
// outside the daemon's own file is written and no write can hang the
// logger; nor is a file that is not this user's alone (CheckOwnEntry:
// another user's, one others may write, one with a second name). When an
// entry would take it past its limit, the file is renamed
// to "<path>.1" (replacing an older one) and a new one begun.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/os_error.h"

namespace qm::base {

class LogFile {
 public:
  // Where a full file starts over: 10 MiB.
  static constexpr uint64_t kRotateAt = 10u << 20;

  // Opens path for appending, creating it 0600. Fails, having written
  // nothing, with "<path> is not a regular file (a FIFO)" (or "a directory",
  // "a symbolic link", "a socket", "a device"), "<path> belongs to another
  // user (uid 4242)" (or the other refusals of CheckOwnEntry) or the open's
  // own error ("open <path>: Permission denied").
  static Result<std::unique_ptr<LogFile>> Open(const std::string& path,
                                               uint64_t rotate_at = kRotateAt);

  // Appends one formatted entry (its line end included), rotating first when
  // the file would pass its limit. A failing write or rotation is reported
  // once on standard error (never into the file) until a write succeeds
  // again; the entry is then lost from the file only. After a rotation
  // whose new file is refused, nothing more is written here. One caller at
  // a time (the logger serialises its entries).
  void Append(std::string_view entry);

  const std::string& path() const { return path_; }

 private:
  LogFile(std::string path, UniqueFd fd, uint64_t size, uint64_t rotate_at);
  void Rotate();
  void Report(const Error& err);

  std::string path_;
  UniqueFd fd_;
  uint64_t size_;
  uint64_t rotate_at_;
  bool reported_ = false;  // a failure was reported and no write has succeeded since
};

// From now on every log entry (base::Log and friends, PrintStderr) is also
// appended to file; nullptr stops the copy. Entries a LogCapture takes are
// not copied, as they do not reach standard error either.
void CopyLogTo(std::shared_ptr<LogFile> file);

}  // namespace qm::base
