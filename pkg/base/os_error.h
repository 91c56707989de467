// Operating-system failures as errors, and the owner of a file descriptor.
//
//   auto file = base::OpenFile(path, O_RDONLY | O_CLOEXEC);
//   if (!file) {
//     if (base::IsNotExist(file.error())) return ...;  // no such file
//     return base::Fail(base::Wrap(file.error(), "open log"));
//   }
//   ... read from file->Get() ...
//   if (auto closed = file->Close(); !closed) return closed;  // after writing
//
// Every failed system call on a path becomes a PathError: the step, the
// path and the C library's text, with the error number readable through
// err.As<Errno>() and, for a missing path, IsNotExist(err).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"

namespace qm::base {

// The OS error number behind a failure; read it with err.As<Errno>().
struct Errno {
  int value;
};

// The C library's text for errnum ("No such file or directory").
std::string StrError(int errnum);

// "<op> <path>: <strerror(errnum)>" carrying Errno{errnum}.
Error PathError(std::string_view op, const std::string& path, int errnum);

// True when err, or any error it wraps or joins, carries Errno ENOENT: the
// path (or a directory on the way to it) does not exist.
bool IsNotExist(const Error& err);

// Owns one open file descriptor and closes it exactly once. Move-only; a
// moved-from or default UniqueFd holds nothing (Get() is -1). One task at a
// time.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes fd (may be -1 for nothing); name labels it in Close's error.
  explicit UniqueFd(int fd, std::string name = "") : fd_(fd), name_(std::move(name)) {}
  // Closes what is held; a failure there is ignored (call Close to see it).
  ~UniqueFd() { Reset(); }

  UniqueFd(UniqueFd&& other) noexcept;
  // Closes what this held (quietly), then takes other's descriptor.
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }

  // Gives up ownership: returns the descriptor (-1 when none) for the caller
  // to close, and holds nothing after.
  int Release();

  // Closes now and holds nothing after, whatever the outcome (Linux frees the
  // descriptor even when close fails). A failure can mean written data was
  // lost: "close <name>: <strerror>" (PathError; the name is "fd <n>" when
  // none was given). Succeeds at once when nothing is held.
  Result<void> Close();

 private:
  void Reset() noexcept;

  int fd_ = -1;
  std::string name_;
};

// open(2) of path with flags and, for a created file, mode; retried when a
// signal interrupts it. The descriptor is named path. Fails with
// "open <path>: <strerror>" (PathError).
Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode = 0);

}  // namespace qm::base
