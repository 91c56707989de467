// Atomic file replacement and directory creation.
//
// Every file the daemon rewrites goes through AtomicWriteFile, so a reader
// (or a crash) sees either the old content or the new, never a mix.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/os_error.h"

namespace qm::base {

struct AtomicWriteOptions {
  // Name of the temporary file beside the target; the last '*' is replaced
  // by random characters (appended when there is none). Must not hold '/'.
  std::string temp_pattern = ".tmp-*";
  // Permission bits of the new file, applied exactly (not masked by umask).
  mode_t mode = 0600;
  // Flush the file to disk before the rename (and the directory after it).
  bool fsync = false;
  // Replaces the target with the temporary file; empty: rename(2). A test
  // passes one that fails, which is what a crash between writing and
  // replacing leaves.
  std::function<int(const char* from, const char* to)> rename{};
};

// Replaces path with data: creates the parent directories (0700) when
// missing, removes the temporary files of temp_pattern that earlier saves
// left behind (a save killed half way), writes a new temporary file in the
// same directory (exclusive create), optionally flushes it, closes it and
// renames it over path. The temporary file of a save still running, in this
// process or another, is locked by its writer and left alone. On any failure
// the temporary file is removed, path is left as it was, and the error names
// the step and the OS error, e.g. "write /d/.tmp-x1: No space left on
// device" (carrying Errno, os_error.h, and the step, AtomicWriteFailedStep).
// The directory flush after the rename is best effort: once the rename
// succeeded the write is reported as done.
Result<void> AtomicWriteFile(const std::string& path, std::string_view data,
                             const AtomicWriteOptions& options = {});

// AtomicWriteFile for the daemon's own files, with messages that name the
// step under the component's prefix (component "config"):
//   config: mkdir "<dir>": <cause>      config: create temp file: <cause>
//   config: write temp file: <cause>    config: close temp file: <cause>
//   config: rename to "<path>": <cause>
// The directory (path's parent, "." for a bare name) is created 0700 first.
Result<void> SaveFileAtomically(std::string_view component, const std::string& path,
                                std::string_view data, const AtomicWriteOptions& options);

// The step of AtomicWriteFile an error of it comes from, for callers whose
// own messages name the step ("config: write temp file: ..."); kOther for
// an error that carries none.
enum class AtomicWriteStep { kMkdir, kCreate, kWrite, kSync, kClose, kRename, kOther };
AtomicWriteStep AtomicWriteFailedStep(const Error& err);

// The kind of file a stat mode names, as a refusal says it: "a regular
// file", "a directory", "a symbolic link", "a FIFO", "a socket", "a device".
std::string_view FileTypeName(mode_t mode);

// Opens path read-only when it is a regular file, following links, without
// waiting on what is there: a FIFO, a device or a folder (or a link to one)
// is refused unread, "<path>" is not a regular file (a FIFO). Other
// failures are the open's own ("open <path>: No such file or directory").
Result<UniqueFd> OpenRegularFile(const std::string& path);

// Creates path and any missing parents with mode (masked by umask, as
// mkdir does). Succeeds when path already is a directory; fails with
// "mkdir <path>: Not a directory" when it, or a parent, is something else.
Result<void> MkdirAll(const std::string& path, mode_t mode);

}  // namespace qm::base
