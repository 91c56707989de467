/*
 * Turns reads from a descriptor or a stdio stream into line views inside one growing buffer. Next
 * searches the bytes from scan_ to end_ for a line feed, calls Fill when there is none, and loops
 * to look at what arrived. A failure is stored in error_ and returned at the top of that loop,
 * which makes it sticky. The offsets keep start_ <= scan_ <= end_ <= cap_.
 */
#include "pkg/base/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/base/os_error.h"

namespace qm::base {

const Error ErrLineTooLong("token too long");

namespace {

// Large enough that a log of a few MB takes a handful of reads.
constexpr size_t kBlockBytes = 256 * 1024;

Error ReadError(int err) { return Error::WithDetail("read: " + StrError(err), Errno{err}); }

}  // namespace

LineReader::LineReader(int fd, size_t max_line_bytes) : fd_(fd), max_line_(max_line_bytes) {}

LineReader::LineReader(std::FILE* f, size_t max_line_bytes) : file_(f), max_line_(max_line_bytes) {}

bool LineReader::Fill() {
  // Moving the bytes invalidates the view Next returned last.
  if (start_ > 0) {
    // Move the partial line to the front to make room behind it.
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    scan_ -= start_;
    start_ = 0;
  }
  if (end_ == cap_) {
    // A line may need max_line_ bytes plus its "\n".
    size_t limit = max_line_ + 1;
    // With a limit of 1 MiB the capacity goes 256 KiB, 512 KiB, 1 MiB, then 1 MiB plus one byte.
    size_t grown = std::min(limit, std::max(kBlockBytes, cap_ * 2));
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ = grown;
  }
  for (;;) {
    // Never zero: Next rejects a pending line longer than max_line_ before it calls Fill. With no
    // room, a read of 0 bytes would pass for the end of input.
    size_t room = cap_ - end_;
    if (file_) {
      size_t n = std::fread(buf_.get() + end_, 1, room, file_);
      end_ += n;
      if (n == 0) {
        if (std::ferror(file_)) {
          error_ = ReadError(errno ? errno : EIO);
          return false;
        }
        eof_ = true;
      }
      return true;
    }
    ssize_t n = ::read(fd_, buf_.get() + end_, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = ReadError(errno);
      return false;
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
    return true;
  }
}

Result<std::optional<std::string_view>> LineReader::Next() {
  for (;;) {
    if (error_) return Fail(*error_);
    const char* base = buf_.get();
    if (scan_ < end_) {
      if (const void* nl = std::memchr(base + scan_, '\n', end_ - scan_)) {
        size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
        size_t len = at - start_;
        // len still counts a carriage return, so "abc\r\n" has length 4 and fails a limit of 3.
        if (len > max_line_) {
          error_ = ErrLineTooLong;
          continue;
        }
        std::string_view line(base + start_, len);
        consumed_ += len + 1;
        start_ = scan_ = at + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
      }
      // The next search then covers only what Fill adds, not the whole partial line again.
      scan_ = end_;
    }
    if (end_ - start_ > max_line_) {
      error_ = ErrLineTooLong;
      continue;
    }
    if (eof_) {
      if (start_ == end_) return std::optional<std::string_view>();
      std::string_view line(base + start_, end_ - start_);
      consumed_ += line.size();
      start_ = scan_ = end_;
      if (line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    Fill();
  }
}

}  // namespace qm::base
