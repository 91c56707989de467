// Reader: a one-shot reader that turns a whole log file into entries, for
// replaying a saved log.
//
//   auto reader = NewReader(path);            // "open log file: ..."
//   for (;;) {
//     auto entry = (*reader)->ReadEntry();
//     if (!entry && base::Is(entry.error(), ErrEndOfInput)) break;
//     if (!entry) { /* "scan log file: ..." */ break; }
//     ...
//   }
//
// Every physical line becomes an entry (blank and plain-text lines too, no
// header filtering), with ParseJSON applied and from_backlog false.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/line_reader.h"
#include "services/daemon/internal/logreader/entry.h"

namespace qm::logreader {

// Longest line accepted (10 MiB, not counting its "\n").
inline constexpr size_t kMaxLineBytes = 10485760;

// Sentinels; compare with base::Is().
extern const base::Error ErrEndOfInput;     // "end of input": not a failure
extern const base::Error& ErrTokenTooLong;  // "token too long" (base::ErrLineTooLong)

class Reader {
 public:
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next line as a new entry. ErrEndOfInput after the last line; fails
  // with "scan log file: %w" on a read error or a line over kMaxLineBytes
  // (wrapping ErrTokenTooLong). After either it yields nothing more: the
  // same result again.
  base::Result<LogEntry> ReadEntry();

  // Closes the file; idempotent. ReadEntry then fails.
  void Close();

 private:
  explicit Reader(int fd);
  friend base::Result<std::unique_ptr<Reader>> NewReader(const std::string& path);

  int fd_;
  base::LineReader lines_;
};

// Opens path for reading, or fails with "open log file: open <path>: <strerror>"
// (carrying base::Errno).
base::Result<std::unique_ptr<Reader>> NewReader(const std::string& path);

}  // namespace qm::logreader
