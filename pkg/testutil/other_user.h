// Tests only: another user of the machine, as a child process switched to
// a numeric uid (no account needed; root only), to plant or race entries
// in the daemon's folders.
//
//   testutil::OtherUserTask racer(testutil::LinkRace(archive, "Player_", victim));
//   ASSERT_TRUE(racer.Ready());
//   ... make copies in archive ...
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace qm::testutil {

// A user id and group id of nobody on this machine.
inline constexpr uid_t kOtherUid = 4242;

// Whether this process may act as another user (it is root).
bool CanActAsOtherUser();

// Runs body in a child as uid and gid kOtherUid, without supplementary
// groups; returns body's result (the exit code), or -1 when the child could
// not switch or did not end normally.
int AsOtherUser(const std::function<int()>& body);

// Runs body in a child as kOtherUid until destruction, which kills it.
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
