/*
 * Locates the game's log on disk, copies it into an archive directory and deletes old copies.
 * DefaultLogPath prefers Player.log and falls back to the newest UTC_Log file. Snapshot first
 * claims a new file under a time-stamped name and then fills it through the descriptor it got from
 * the claim. PruneSnapshots recognises those copies by the same name pattern and judges their age
 * by modification time, not by the stamp in the name. The functions share no mutable state; what
 * links them is the directory and the naming scheme.
 */
#include "services/daemon/internal/logreader/location.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/base/env.h"
#include "pkg/base/file.h"
#include "pkg/base/os_error.h"
#include "pkg/base/path.h"
#include "pkg/platform/file_identity.h"
#include "pkg/platform/read_dir.h"
#include "services/daemon/internal/logreader/location_detail.h"

namespace qm::logreader {
namespace {

const base::Error ErrNoLogFiles("no log files found in any MTGA log directories");

// With an empty HOME the list is empty, so DefaultLogPath skips both of its loops and reports
// ErrNoLogFiles.
std::vector<std::string> getLogDirectories() {
  const std::string home = base::Getenv("HOME");
  if (home.empty()) return {};
  return {base::PathJoin(home, "AppData", "LocalLow", "Wizards Of The Coast", "MTGA")};
}

// substr cuts the length to what s has, so a text shorter than the prefix compares unequal and
// needs no check of its own.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test has to come first: the subtraction is unsigned and would wrap for a text shorter
  // than the suffix, making substr throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Gives the time in UTC to the whole second, so 5 March 2024 07:08:09 becomes "20240305T070809Z".
// Fixed widths make the names sort by time. Two calls within one second give the same stamp, which
// Snapshot resolves with a counter.
std::string SnapshotStamp(std::chrono::system_clock::time_point now) {
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// now - max_age, held at the ends of the clock's range: the age comes from
// the configuration unchecked, and a wrapped cut-off would prune the wrong files.
std::chrono::system_clock::time_point CutOff(std::chrono::system_clock::time_point now,
                                             std::chrono::nanoseconds max_age) {
  using std::chrono::nanoseconds;
  const int64_t now_ns = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  int64_t cut_ns = 0;
  // The sign of the age tells which end was passed: taking away a negative age can only overflow
  // upwards, a positive one only downwards.
  if (__builtin_sub_overflow(now_ns, max_age.count(), &cut_ns)) {
    cut_ns = max_age.count() < 0 ? nanoseconds::max().count() : nanoseconds::min().count();
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(cut_ns)));
}

base::Result<void> CopyBytes(int src, int dst, const std::string& src_path,
                             const std::string& dst_path) {
  // copy_file_range keeps the bytes in the kernel; plain reads and writes
  // serve where it is unsupported (across file systems on older kernels).
  bool in_kernel = true;
  // Stays empty until the fallback is needed, so a copy done wholly in the kernel allocates
  // nothing.
  std::vector<char> buf;
  while (true) {
    if (in_kernel) {
      // Null offsets make the call advance the positions of both descriptors. That is what lets
      // the read and write loop take over midway without losing or repeating bytes. At most 1 GiB
      // is asked for per call, and the loop goes on until 0 reports the end of the source.
      ssize_t n = copy_file_range(src, nullptr, dst, nullptr, 1 << 30, 0);
      if (n == 0) return {};
      if (n > 0) continue;
      if (errno == EINTR) continue;
      // These four codes mean the call cannot serve this pair of files, so the copy changes
      // method; any other error ends it.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return base::Fail(base::PathError("copy", src_path, errno));
      }
      in_kernel = false;
      buf.resize(256 * 1024);
    }
    ssize_t got = ::read(src, buf.data(), buf.size());
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", src_path, errno));
    }
    // write may take fewer bytes than offered: if 100000 of 262144 go out, the next round starts
    // at offset 100000 with 162144 left.
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(dst, buf.data() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::PathError("write", dst_path, errno));
      }
      done += put;
    }
  }
}

// Copies src into dst, the file claimed for the copy, through its own
// descriptor: reopening it by name would follow whatever was put in its
// place meanwhile.
base::Result<void> copyFile(const std::string& src, base::UniqueFd dst,
                            const std::string& dst_path) {
  auto in = base::OpenFile(src, O_RDONLY | O_CLOEXEC);
  if (!in) return base::Fail(base::Wrap(in.error(), "open src"));
  if (auto copied = CopyBytes(in->Get(), dst.Get(), src, dst_path); !copied) {
    return base::Fail(base::Wrap(copied.error(), "copy"));
  }
  // A failed close can mean lost data.
  return dst.Close();
}

}  // namespace

// Absence is a normal answer (false), while a directory or a failed lookup is an error, so callers
// can tell "not there" from "cannot say".
base::Result<bool> LogExists(const std::string& path) {
  auto info = platform::StatPath(path);
  if (!info) {
    if (base::IsNotExist(info.error())) return false;
    return base::Fail(base::Wrap(info.error(), "stat log file"));
  }
  if (info->IsDir()) return base::Fail(base::Error("path is a directory, not a file"));
  return true;
}

namespace detail {

base::Result<std::string> findMostRecentUTCLog(const std::string& dir) {
  auto entries = platform::ReadDir(dir);
  if (!entries) return base::Fail(base::Wrap(entries.error(), "read log directory"));
  struct Candidate {
    std::string path;
    // Stays empty when the lookup fails; the file remains a candidate and can still be chosen if
    // nothing better exists.
    std::optional<std::chrono::system_clock::time_point> mod_time;  // none: attributes unreadable
  };
  std::vector<Candidate> candidates;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.kind == platform::FileKind::kDirectory) continue;
    if (entry.name.size() < 7 || !StartsWith(entry.name, "UTC_Log") ||
        !EndsWith(entry.name, ".log"))
      continue;
    Candidate c{base::PathJoin(dir, entry.name), std::nullopt};
    // Each file is looked up once, before sorting: a comparator that reads the
    // file system could see a file change mid-sort and break the ordering.
    if (auto info = platform::StatPath(c.path)) c.mod_time = info->mod_time;
    candidates.push_back(std::move(c));
  }
  if (candidates.empty()) return base::Fail(base::Error("no UTC_Log files found"));
  // Newest first; unreadable files last; ties keep name order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     // When a time is missing, only a dated file before an undated one counts as
                     // less. Two undated files compare equal both ways, which keeps the ordering
                     // valid for the sort.
                     if (!a.mod_time || !b.mod_time)
                       return a.mod_time.has_value() && !b.mod_time.has_value();
                     return *a.mod_time > *b.mod_time;
                   });
  return candidates.front().path;
}

}  // namespace detail

// Two separate passes, so a Player.log in any directory wins over a UTC_Log file in an earlier
// one. A directory that gives an error is passed over like one without a log.
base::Result<std::string> DefaultLogPath() {
  const std::vector<std::string> dirs = getLogDirectories();
  for (const std::string& dir : dirs) {
    auto exists = LogExists(base::PathJoin(dir, "Player.log"));
    if (exists && *exists) return base::PathJoin(dir, "Player.log");
  }
  for (const std::string& dir : dirs) {
    if (auto found = detail::findMostRecentUTCLog(dir)) return *found;
  }
  return base::Fail(ErrNoLogFiles);
}

base::Result<std::string> Snapshot(const std::string& source, const std::string& archive_dir) {
  return Snapshot(source, archive_dir, std::chrono::system_clock::now());
}

base::Result<std::string> Snapshot(const std::string& source, const std::string& archive_dir,
                                   std::chrono::system_clock::time_point now) {
  // Checked before anything is created: a missing source returns success with an empty path and
  // leaves no archive directory behind. Callers must therefore test the path for emptiness.
  if (auto info = platform::StatPath(source); !info) {
    if (base::IsNotExist(info.error())) return std::string();
    return base::Fail(base::Wrap(info.error(), "stat source"));
  }
  if (auto made = base::MkdirAll(archive_dir, 0700); !made)
    return base::Fail(base::Wrap(made.error(), "create archive dir"));
  const std::string stamp = SnapshotStamp(now);
  std::string path = base::PathJoin(archive_dir, fmt::format("Player_{}.log", stamp));
  base::UniqueFd claimed;
  // Tries Player_<stamp>.log, then Player_<stamp>_1.log, _2 and so on. O_EXCL makes the test and
  // the creation one step, so two snapshots in the same second cannot end up with the same file.
  for (uint64_t counter = 1;; ++counter) {
    // Claimed by creating it, never through a link; written through this
    // descriptor only.
    auto created = base::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (created) {
      claimed = std::move(*created);
      break;
    }
    const base::Errno* code = created.error().As<base::Errno>();
    // Only "already exists" leads to another name. Any other error, or one that carries no errno,
    // would not be cured by a new name and ends the loop.
    if (code == nullptr || code->value != EEXIST) {
      return base::Fail(base::Wrap(created.error(), "create snapshot file"));
    }
    path = base::PathJoin(archive_dir, fmt::format("Player_{}_{}.log", stamp, counter));
  }
  if (auto copied = copyFile(source, std::move(claimed), path); !copied)
    return base::Fail(base::Wrap(copied.error(), "copy file"));
  return path;
}

base::Result<void> PruneSnapshots(const std::string& archive_dir,
                                  std::chrono::nanoseconds max_age) {
  auto entries = platform::ReadDir(archive_dir);
  if (!entries) {
    // No archive directory means no snapshot was taken yet, so there is nothing to prune.
    if (base::IsNotExist(entries.error())) return {};
    return base::Fail(base::Wrap(entries.error(), "read archive dir"));
  }
  // Taken once, so all files are measured against the same moment however long the pass lasts.
  const auto cutoff = CutOff(std::chrono::system_clock::now(), max_age);
  for (const platform::DirEntry& entry : *entries) {
    if (!StartsWith(entry.name, "Player_") || !EndsWith(entry.name, ".log")) continue;
    const std::string path = base::PathJoin(archive_dir, entry.name);
    auto info = platform::LstatPath(path);
    if (!info) return base::Fail(base::Wrapf(info.error(), "stat {}", entry.name));
    // A file exactly at the cut-off is kept; only strictly older ones are removed.
    if (info->mod_time >= cutoff) continue;
    if (std::remove(path.c_str()) != 0) {
      // Already gone: another prune, or the user, was first.
      base::Error err = base::PathError("remove", path, errno);
      if (!base::IsNotExist(err)) return base::Fail(base::Wrapf(err, "remove {}", entry.name));
    }
  }
  return {};
}

}  // namespace qm::logreader
