// Reader: a one-shot reader that turns a whole log file into entries, for
// replaying a saved log.
//
//   auto reader = NewReader(path);              // "open log file: ..."
//   if (!reader) return reader.error();
//   for (;;) {
//     auto entry = (*reader)->ReadEntry();
//     if (!entry) return entry.error();         // "scan log file: ..."
//     if (!*entry) break;                       // end of input
//     use(**entry);
//   }
//
// Every physical line becomes an entry (blank and plain-text lines too, no
// header filtering), with ParseJSON applied (but see SetLineSkip) and
// from_backlog false. The
// entries own their trees: they may outlive the reader and each other, and
// may be destroyed on any task.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/line_reader.h"
#include "pkg/base/os_error.h"
#include "services/daemon/internal/logreader/entry.h"
#include "services/daemon/internal/logreader/line_arena.h"

namespace qm::logreader {

// Longest line accepted (10 MiB, not counting its "\n").
inline constexpr size_t kMaxLineBytes = 10485760;

// Sentinel; compare with base::Is().
extern const base::Error& ErrTokenTooLong;  // "token too long" (base::ErrLineTooLong)

class Reader {
 public:
  ~Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next line as a new entry; nullopt after the last line. Fails with
  // "scan log file: <cause>" on a read error or a line over kMaxLineBytes
  // (wrapping ErrTokenTooLong). After the end or a failure it yields nothing
  // more: the same result again.
  base::Result<std::optional<LogEntry>> ReadEntry();

  // Closes the file; idempotent. ReadEntry then fails.
  void Close();

  // From the next entry on, a JSON line skip says yes to is not decoded, and
  // the members prune names are left out of the trees (see EntryFromLine);
  // nullptr decodes every line whole again.
  void SetLineSkip(LineSkip skip, const base::json::PruneRules* prune = nullptr) {
    skip_ = skip;
    prune_ = prune;
  }

 private:
  explicit Reader(base::UniqueFd fd);
  friend base::Result<std::unique_ptr<Reader>> NewReader(const std::string& path);

  base::UniqueFd fd_;
  base::LineReader lines_;  // reads fd_
  LineArenaPool arenas_;    // first blocks of the entries' trees, recycled
  LineSkip skip_ = nullptr;
  const base::json::PruneRules* prune_ = nullptr;
};

// Opens path for reading, or fails with "open log file: open <path>: <strerror>"
// (a base::PathError).
base::Result<std::unique_ptr<Reader>> NewReader(const std::string& path);

}  // namespace qm::logreader
