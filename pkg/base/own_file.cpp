/*
 * Decides from ownership, mode bits and link count whether a file or folder belongs to this user
 * alone, and opens, renames or tightens it. CheckOwnEntry holds the shared rule; OpenOwnFile
 * applies it before and after opening, and CheckOwnFolder applies it to a directory. Group write
 * access is settled by GroupIsOwn, whose answers are kept in a process-wide map under a mutex.
 */
#include "pkg/base/own_file.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include "pkg/base/crypto.h"
#include "pkg/base/file.h"
#include "pkg/base/text.h"

namespace qm::base {
namespace {

// The reentrant look-ups write into buf, grown while it is too small.
constexpr size_t kLookUpMax = 1u << 24;

// Takes three steps, each able to say no: gid must be this user's primary group, its member list
// may name nobody else, and no other uid may have it as primary group. A failed look-up also
// counts as no.
bool LookUpGroupIsOwn(gid_t gid) {
  const uid_t me = ::geteuid();
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(me, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < kLookUpMax) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || !found || pw.pw_gid != gid) return false;
  // Copied because pw_name points into buf, which the group look-up below overwrites and may
  // reallocate.
  const std::string name = pw.pw_name;
  struct group gr {};
  struct group* entry = nullptr;
  while ((rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &entry)) == ERANGE &&
         buf.size() < kLookUpMax) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || !entry) return false;
  for (char** member = gr.gr_mem; *member; ++member) {
    if (name != *member) return false;
  }
  // Nobody else has it as his own group either.
  bool shared = false;
  ::setpwent();
  // Another account name with the same uid does not count as sharing. The end of the list arrives
  // as ENOENT, which is why that code is accepted below.
  while (!shared && (rc = ::getpwent_r(&pw, buf.data(), buf.size(), &found)) == 0 && found) {
    shared = pw.pw_gid == gid && pw.pw_uid != me;
  }
  ::endpwent();
  // A list that could not be read to its end leaves the question open.
  return !shared && (rc == 0 || rc == ENOENT);
}

}  // namespace

bool GroupIsOwn(gid_t gid) {
  static std::mutex mu;
  static std::map<gid_t, bool> known;
  // Held during the look-up as well, since the walk through the password list uses one position
  // for the whole process.
  std::lock_guard lock(mu);
  auto [at, added] = known.try_emplace(gid, false);
  if (added) at->second = LookUpGroupIsOwn(gid);
  return at->second;
}

Result<void> CheckOwnEntry(const struct stat& st, const std::string& name, OthersMay others) {
  if (st.st_uid != ::geteuid()) {
    return Fail(
        Error::WithDetail(fmt::format("{} belongs to another user (uid {})", name, st.st_uid),
                          FileRefusal::kOtherOwner));
  }
  const bool open = others == OthersMay::kNotOpen;
  // Mode 0644 passes under kNotWrite but fails under kNotOpen, as others may read. Mode 0664 under
  // kNotWrite depends on GroupIsOwn, which is asked only when a group bit is set.
  const mode_t by_others = open ? S_IROTH | S_IWOTH : S_IWOTH;
  const mode_t by_group = open ? S_IRGRP | S_IWGRP : S_IWGRP;
  if ((st.st_mode & by_others) != 0 || ((st.st_mode & by_group) != 0 && !GroupIsOwn(st.st_gid))) {
    return Fail(
        Error::WithDetail(fmt::format("{} may be {} by group or others (mode {:04o})", name,
                                      open ? "opened" : "written", st.st_mode & 07777),
                          open ? FileRefusal::kOthersMayOpen : FileRefusal::kOthersMayWrite));
  }
  // Folders are exempt because on many file systems their link count grows with their subfolders.
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
    return Fail(Error::WithDetail(fmt::format("{} has {} links", name, st.st_nlink),
                                  FileRefusal::kMoreLinks));
  }
  return {};
}

Result<UniqueFd> OpenOwnFile(const std::string& path, OwnLink link) {
  auto refuse = [&](std::string why, FileRefusal kind) -> Result<UniqueFd> {
    return Fail(Error::WithDetail(Quote(path) + " " + why, kind));
  };
  auto check = [&](const struct stat& st) -> Result<void> {
    if (!S_ISREG(st.st_mode)) {
      return Fail(Error::WithDetail(
          fmt::format("{} is not a regular file ({})", Quote(path), FileTypeName(st.st_mode)),
          FileRefusal::kNotRegular));
    }
    return CheckOwnEntry(st, Quote(path));
  };
  struct stat st {};
  // O_NONBLOCK keeps the open from waiting should a FIFO appear after the look, and O_NOFOLLOW
  // turns a link in the last place into ELOOP.
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Looked at first, so that a FIFO or a device is never opened at all.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) && link == OwnLink::kFollow && st.st_uid == ::geteuid()) {
      // A dangling link is not reported here: the open below fails with ENOENT, so the caller sees
      // an ordinary missing path.
      if (::stat(path.c_str(), &st) == 0) {
        if (auto ok = check(st); !ok) return Fail(ok.error());
      }
      flags &= ~O_NOFOLLOW;
    } else if (auto ok = check(st); !ok) {
      return Fail(ok.error());
    }
  }
  auto fd = OpenFile(path, flags);
  if (!fd) {
    if (const Errno* e = fd.error().As<Errno>(); e && e->value == ELOOP) {
      return refuse("is not a regular file (a symbolic link)", FileRefusal::kNotRegular);
    }
    return fd;
  }
  // Swapped for something else between the look and the open.
  if (::fstat(fd->Get(), &st) != 0) return Fail(PathError("fstat", path, errno));
  // This check describes the file actually opened, whatever path names by now. On refusal, fd
  // closes it on the way out.
  if (auto ok = check(st); !ok) return Fail(ok.error());
  return fd;
}

Result<void> CheckOwnFolder(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(PathError("stat", dir, errno));
  return CheckOwnEntry(st, "folder " + Quote(dir));
}

Result<std::string> MoveAside(const std::string& path, std::string_view tag) {
  char stamp[32] = "";
  const time_t now = ::time(nullptr);
  struct tm utc {};
  if (::gmtime_r(&now, &utc)) ::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  // No one can make the name ahead of time; one taken all the same (a
  // chance in 2^32) is drawn again.
  for (int n = 0; n < 8; ++n) {
    std::string aside = fmt::format("{}.{}-{}-", path, tag, stamp);
    // Four bytes give eight hex digits; the cast keeps each value within 0 to 255, so 0x0a becomes
    // "0a".
    for (const char byte : RandomBytes(4)) {
      aside += fmt::format("{:02x}", static_cast<unsigned char>(byte));
    }
    // RENAME_NOREPLACE makes the existence test and the rename one step, failing with EEXIST
    // instead of replacing a file.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return aside;
    }
    if (errno != EEXIST) return Fail(PathError("rename", path, errno));
  }
  return Fail(PathError("rename", path, EEXIST));
}

std::optional<std::string> TightenMode(int fd, std::string_view what, const std::string& path,
                                       mode_t exposed, mode_t mode) {
  struct stat st {};
  // With exposed 077, mode 0700 has no bit in common and is left alone, while 0777 goes on to be
  // changed.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & exposed) == 0) {
    return std::nullopt;
  }
  // Read before the change and without the file type bits, so 0100644 is reported as 0644.
  const mode_t was = st.st_mode & 07777;
  if (::fchmod(fd, mode) != 0) {
    return fmt::format(
        "{} {} is open to group or others (mode {:04o}) and could not be set to {:04o}: {}", what,
        Quote(path), was, mode, StrError(errno));
  }
  return fmt::format("{} {} was open to group or others (mode {:04o}); set to {:04o}", what,
                     Quote(path), was, mode);
}

}  // namespace qm::base
