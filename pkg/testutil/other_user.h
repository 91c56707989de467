// Tests only: another user of the machine, as a child process switched to
// a numeric uid (no account needed; root only), to plant or race entries
// in the daemon's folders; and the rows of a table a plain user cannot set
// up, which skip saying what they need.
//
//   testutil::OtherUserTask racer(testutil::LinkRace(archive, "Player_", victim));
//   ASSERT_TRUE(racer.Ready());
//   ... make copies in archive ...
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::testutil {

// A test's "another user": a user id with no account and a group id with no
// group entry on this machine, neither of them this process's own (nor
// one of its groups). Picked once; the gid is the same number.
uid_t OtherUid();
gid_t OtherGid();

// Whether this process may act as another user (it is root).
bool CanActAsOtherUser();

// Runs body in a child as uid OtherUid() and gid OtherGid(), without supplementary
// groups; returns body's result (the exit code), or -1 when the child could
// not switch or did not end normally.
int AsOtherUser(const std::function<int()>& body);

// Runs body in a child as OtherUid() until destruction, which kills it.
// body calls ready() once it is set to go; the constructor waits for that
// (or for the child's end).
class OtherUserTask {
 public:
  using Body = std::function<int(const std::function<void()>& ready)>;
  explicit OtherUserTask(const Body& body);
  ~OtherUserTask();
  OtherUserTask(const OtherUserTask&) = delete;
  OtherUserTask& operator=(const OtherUserTask&) = delete;

  // Whether body said it is set to go.
  bool Ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The rows of a table that need what this process lacks (root, to chown to
// another user or make a device): the others run, then the test skips
// naming what was left out.
//
//   testutil::LeftOutRows left_out("root, to chown a file to another user");
//   for (const Row& r : rows) {
//     if (r.needs_root && left_out.Skip(r.name)) continue;
//     ...
//   }
//   if (left_out.Any()) GTEST_SKIP() << left_out.Reason();
class LeftOutRows {
 public:
  explicit LeftOutRows(std::string need, bool can = CanActAsOtherUser())
      : need_(std::move(need)), can_(can) {}
  // Whether the row named row must be left out here (and notes it).
  bool Skip(std::string_view row);
  bool Any() const { return !rows_.empty(); }
  // needs <need>; left out: "<row>", "<row>"
  std::string Reason() const;

 private:
  std::string need_;
  bool can_;
  std::vector<std::string> rows_;
};

// Makes the entry at path immutable for its lifetime (root only, where the
// file system allows it): no one can rename, remove or change it, so it
// cannot be set aside. Ok() says whether it took.
class Immutable {
 public:
  explicit Immutable(const std::filesystem::path& path);
  ~Immutable();
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool Ok() const { return ok_; }

 private:
  std::filesystem::path path_;
  bool ok_ = false;
};

// A body for OtherUserTask: opens path read-only, as its mode may let him,
// and holds an flock on it (a lock file he could open).
OtherUserTask::Body HoldFlock(const std::filesystem::path& path);

// A body for OtherUserTask: the moment a file whose name starts with prefix
// is created or closed in dir, renames a link to target over it, so that
// whoever opens that name again writes target. dir is held open from the
// start: it needs to be his (or open to him) only then.
OtherUserTask::Body LinkRace(const std::filesystem::path& dir, const std::string& prefix,
                             const std::filesystem::path& target);

}  // namespace qm::testutil
