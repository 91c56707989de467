// LineReader: splits a file into lines, reading it in large blocks.
//
//   base::LineReader lines(fd, kMaxLineBytes);
//   for (;;) {
//     auto line = lines.Next();
//     if (!line) return line.error();   // read failure or ErrLineTooLong
//     if (!*line) break;                // end of input
//     use(**line);                      // valid until the next call
//   }
//
// Line rules: lines end at "\n"; the "\n" and one "\r" just before it are
// removed; a last line without "\n" is still a line (an input ending in "\n"
// has no empty line after it). A line longer than the limit (counted without
// its "\n") fails with ErrLineTooLong. Errors are sticky: once Next has
// failed it returns the same error again. Reads from the source's current
// position; Consumed() tells how far the returned lines reach, so a caller
// can resume at start + Consumed().
//
// One task at a time. The buffer grows with the longest line seen, up to
// the limit plus one byte; no allocation per line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "pkg/base/error.h"

namespace qm::base {

// Sentinel; compare with Is(). Text: "token too long".
extern const Error ErrLineTooLong;

class LineReader {
 public:
  // Reads from fd, which the caller keeps open and closes.
  LineReader(int fd, size_t max_line_bytes);
  // Reads from f with fread, which the caller keeps open and closes.
  LineReader(std::FILE* f, size_t max_line_bytes);

  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its terminator, viewing the reader's buffer until
  // the next call; nullopt at the end of input. Fails with ErrLineTooLong or
  // with "read: <strerror>" carrying base::Errno (os_error.h).
  Result<std::optional<std::string_view>> Next();

  // Bytes of input the returned lines take up, terminators included.
  uint64_t Consumed() const { return consumed_; }

 private:
  // Reads more input after end_; false on failure (error_ set).
  bool Fill();

  int fd_ = -1;
  std::FILE* file_ = nullptr;
  size_t max_line_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t start_ = 0;  // first byte of the pending line
  size_t scan_ = 0;   // bytes before this hold no "\n"
  size_t end_ = 0;    // end of the data read
  bool eof_ = false;
  std::optional<Error> error_;
  uint64_t consumed_ = 0;
};

}  // namespace qm::base
