// The one-daemon locks: where they live, taken, refused while any is held,
// waited for while their holder stops, and what they do with lock files and
// folders that are not what they should be.
#include "services/daemon/cmd/daemon/instance_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "pkg/base/own_file.h"
#include "pkg/testutil/mounted_image.h"
#include "pkg/testutil/other_user.h"
#include "pkg/testutil/testutil.h"

namespace qm::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

const uid_t kOtherUid = testutil::OtherUid();

bool Root() { return ::geteuid() == 0; }

std::string AlreadyRunning(const std::string& who) {
  return fmt::format("another daemon is already running ({}): {}", who,
                     ErrAlreadyRunning.message());
}

// A plan of the given files, all made when missing.
LockPlan PlanOf(std::vector<std::string> paths) {
  LockPlan plan;
  plan.uid = ::getuid();
  for (std::string& p : paths) plan.files.push_back({std::move(p), true});
  return plan;
}

// A child process that holds path with a plain flock (as the release before
// did: its pid in the file) until it is killed.
class Holder {
 public:
  explicit Holder(const std::string& path, const std::string& text = "") {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      char c = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      const std::string record = text.empty() ? std::to_string(::getpid()) + "\n" : text;
      if (c == 'y' && ::pwrite(fd, record.data(), record.size(), 0) < 0) c = 'n';
      static_cast<void>(::write(ready[1], &c, 1));
      ::pause();
      ::_exit(0);
    }
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~Holder() { End(); }
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(InstanceLock, WhereTheLocksLive) {
  testutil::TempDir dir;
  const uid_t me = ::getuid();
  auto folder = [&](const std::string& name, fs::perms perms) {
    const fs::path p = dir / name;
    fs::create_directories(p);
    fs::permissions(p, perms);
    return p.string();
  };
  const std::string home = folder("home", fs::perms::owner_all);
  const std::string runtime = folder("runtime", fs::perms::owner_all);
  const std::string session = folder("session", fs::perms::owner_all);
  const std::string open_folder = folder("open", fs::perms::all);
  const std::string state = folder("state", fs::perms::owner_all);
  fs::create_directory_symlink(runtime, dir / "runtime-link");
  fs::create_directory_symlink(home, dir / "home-link");
  const std::string home_lock = home + "/.local/state/d.lock";
  testutil::WriteFile(dir / "a-file", "");
  // Homes whose ~/.local/state another program made 0775 (a umask of 002),
  // of this user's own group or of one with other members.
  const bool own_group = base::GroupIsOwn(::getegid());
  auto shared_state = [&](const std::string& name, gid_t gid) {
    const std::string h = folder(name, fs::perms::owner_all);
    const fs::path state = fs::path(h) / ".local" / "state";
    fs::create_directories(state);
    EXPECT_EQ(::chown(state.c_str(), me, gid), 0);
    EXPECT_EQ(::chmod(state.c_str(), 0775), 0);
    return h;
  };
  const std::string own_group_home = shared_state("own-group-home", ::getegid());
  const std::string group_home = Root() ? shared_state("group-home", kOtherUid) : "";
  const std::string own_group_runtime = folder("own-group-runtime", fs::perms::owner_all);
  ::chmod(own_group_runtime.c_str(), 0775);

  struct Case {
    const char* name;
    LockPlaces places;
    std::vector<std::string> want;  // path, with " (made)" when made when missing
    std::vector<std::string> lines;
  };
  const std::string made = " (made)";
  const Case cases[] = {
      {"the home's, then each runtime folder",
       {home, runtime, session, {}, me},
       {home_lock + made, runtime + "/d.lock" + made, session + "/d.lock" + made},
       {}},
      {"a home and a runtime folder through links: their real paths, one folder once",
       {(dir / "home-link").string(), (dir / "runtime-link").string(), runtime, {}, me},
       {home_lock + made, runtime + "/d.lock" + made},
       {}},
      {"runtime folders others may write, or missing, are passed over without a line",
       {home, open_folder, (dir / "none").string(), {}, me},
       {home_lock + made},
       {}},
      {"no home in the password database",
       {"", runtime, "", {}, me},
       {runtime + "/d.lock" + made},
       {fmt::format("no home folder for uid {} in the password database: no lock there", me)}},
      {"a home where the folder cannot be made",
       {(dir / "a-file").string(), runtime, "", {}, me},
       {runtime + "/d.lock" + made},
       {"no lock in the home folder: mkdir " + (dir / "a-file").string() +
        ": Not a directory — passed over"}},
      {"the releases' files, in folders that are there",
       {home,
        "",
        "",
        {{state + "/daemon.lock", true},
         {(dir / "gone").string() + "/daemon.lock", true},
         {runtime + "/daemon.lock", false}},
        me},
       {home_lock + made, state + "/daemon.lock" + made, runtime + "/daemon.lock"},
       {}},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (own_group) {
    all.push_back(
        {"folders of 0775 whose group is this user's alone serve, without a line",
         {own_group_home, own_group_runtime, "", {}, me},
         {own_group_home + "/.local/state/d.lock" + made, own_group_runtime + "/d.lock" + made},
         {}});
  }
  if (Root()) {
    all.push_back({"a home's state folder of 0775 whose group has other members",
                   {group_home, runtime, "", {}, me},
                   {runtime + "/d.lock" + made},
                   {"no lock in the home folder: lock folder \"" + group_home +
                    "/.local/state\" may be written by group or others (mode 0775) — passed "
                    "over"}});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    const LockPlan plan = PlanLocks(c.places, "d");
    std::vector<std::string> got;
    for (const LockFile& f : plan.files) got.push_back(f.path + (f.make ? made : ""));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(plan.passed_over, c.lines);
  }
  EXPECT_EQ(fs::status(home + "/.local/state").permissions() & fs::perms::all,
            fs::perms::owner_all);
}

// What a start made for its locks goes again at the uninstall: the files it
// may make, and the folders missing before it, when they are empty by
// then. What was there before, what others put beside the lock and a file
// another start put in a lock's place all stay.
TEST(InstanceLock, WhatTheStartMadeIsTakenAway) {
  struct Row {
    const char* name;
    std::vector<std::string> there_before;  // folders under the home
    std::string beside;                     // a file put beside the home's lock later
    bool replace_runtime_lock = false;      // another file in the runtime lock's place
    std::vector<std::string> stay;          // under the home, after
    std::vector<std::string> gone;
  };
  const std::vector<Row> rows = {
      {"nothing there before", {}, "", false, {}, {".local"}},
      {"~/.local there before", {".local"}, "", false, {".local"}, {".local/state"}},
      {"~/.local/state there before",
       {".local/state"},
       "",
       false,
       {".local/state"},
       {".local/state/d.lock"}},
      {"another program's file beside the lock",
       {},
       ".local/state/theirs",
       false,
       {".local/state/theirs"},
       {".local/state/d.lock"}},
      {"a runtime lock replaced by another file", {}, "", true, {}, {".local"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testutil::TempDir dir;
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    fs::create_directories(dir / "old");
    testutil::WriteFile(dir / "old" / "daemon.lock", "");
    for (const std::string& f : row.there_before) fs::create_directories(dir / "home" / f);
    const LockPlaces places{(dir / "home").string(),
                            (dir / "run").string(),
                            "",
                            {{(dir / "old" / "daemon.lock").string(), false}},
                            ::getuid()};
    const std::vector<std::string> missing = MissingFolders(HomeLockFolder(places));
    const LockPlan plan = PlanLocks(places, "d");
    auto lock = InstanceLock::Acquire(plan, base::Context::Background());
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    ASSERT_EQ(lock->Held(), 3u);
    lock->NoteMadeFolders(missing);
    if (!row.beside.empty()) testutil::WriteFile(dir / "home" / row.beside, "");
    if (row.replace_runtime_lock) {
      fs::remove(dir / "run" / "d.lock");
      testutil::WriteFile(dir / "run" / "d.lock", "another start's");
    }
    auto removed = lock->RemoveMade();
    EXPECT_TRUE(removed.has_value()) << removed.error().message();
    for (const std::string& f : row.stay) EXPECT_TRUE(fs::exists(dir / "home" / f)) << f;
    for (const std::string& f : row.gone) EXPECT_FALSE(fs::exists(dir / "home" / f)) << f;
    EXPECT_TRUE(fs::exists(dir / "home"));
    EXPECT_EQ(fs::exists(dir / "run" / "d.lock"), row.replace_runtime_lock);
    EXPECT_TRUE(fs::exists(dir / "run"));
    EXPECT_TRUE(fs::exists(dir / "old" / "daemon.lock"));  // not this start's to remove
  }
}

TEST(InstanceLock, OneHolderAtATimeNamedByItsPid) {
  testutil::TempDir dir;
  const std::string path = (dir / "d.lock").string();
  const std::string runtime = (dir / "r.lock").string();
  testutil::WriteFile(path, "999999999 stopping\nleft by a killed daemon\n");
  auto first = InstanceLock::Acquire(PlanOf({path, runtime}), base::Context::Background());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->Held(), 2u);
  EXPECT_EQ(testutil::ReadFile(path), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(testutil::ReadFile(runtime), std::to_string(::getpid()) + "\n");

  // A lock is per open file: a second take in this process is refused too,
  // through any one of the files.
  const auto before = fs::last_write_time(path);
  for (const std::string& one : {path, runtime}) {
    auto second = InstanceLock::Acquire(PlanOf({one}), base::Context::Background());
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(base::Is(second.error(), ErrAlreadyRunning));
    EXPECT_EQ(second.error().message(), AlreadyRunning(fmt::format("pid {}", ::getpid())));
  }
  EXPECT_EQ(fs::last_write_time(path), before) << "the refused start wrote nothing";
  EXPECT_EQ(InstanceLock::HolderOf(path), ::getpid());

  // Removed under the holder: a start still finds it (through /proc, which
  // shows only other processes' locks), so a child holds this one; so is a
  // file of that name that cannot serve now.
  testutil::TempDir other;
  const std::string removed = (other / "d.lock").string();
  Holder child(removed);
  fs::remove(removed);
  auto third = InstanceLock::Acquire(PlanOf({removed}), base::Context::Background());
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(), AlreadyRunning(fmt::format("pid {}", child.Pid())));
  fs::remove(removed);  // the refused start made a new one
  ASSERT_EQ(::mkfifo(removed.c_str(), 0600), 0);
  auto fourth = InstanceLock::Acquire(PlanOf({removed}), base::Context::Background());
  ASSERT_FALSE(fourth.has_value());
  EXPECT_EQ(fourth.error().message(), AlreadyRunning(fmt::format("pid {}", child.Pid())));
  // The child is gone: its lock with it.
  child.End();
  fs::remove(removed);
  EXPECT_TRUE(InstanceLock::Acquire(PlanOf({removed}), base::Context::Background()).has_value());
}

// A process of another mount namespace that holds a removed file of the
// same name on a file system of its own (another test's private home, a
// sandbox's) holds nothing here.
TEST(InstanceLock, ARemovedFileOfThatNameElsewhereHoldsNothing) {
  testutil::TempDir dir;
  const std::string path = (dir / "d.lock").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char c = 'n';
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "mode=0700") == 0) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::unlink(path.c_str()) == 0) c = 'y';
    }
    static_cast<void>(::write(ready[1], &c, 1));
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  if (c == 'y') {
    auto lock = InstanceLock::Acquire(PlanOf({path}), base::Context::Background());
    EXPECT_TRUE(lock.has_value()) << lock.error().message();
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (c != 'y') GTEST_SKIP() << "no mount namespace of the test's own";
}

// Any one file held refuses the start, which lets go of what it took: the
// release before's daemon.lock held by a plain flock, with that daemon's pid
// in it; one held with no pid written is named by the holder of its flock.
TEST(InstanceLock, AnyHeldFileRefusesTheStart) {
  testutil::TempDir dir;
  const std::string home = (dir / "home.lock").string();
  const std::string release = (dir / "daemon.lock").string();
  {
    Holder earlier(release);
    auto refused = InstanceLock::Acquire(PlanOf({home, release}), base::Context::Background());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), AlreadyRunning(fmt::format("pid {}", earlier.Pid())));
    // Let go: the home's file is free for the next.
    EXPECT_TRUE(InstanceLock::Acquire(PlanOf({home}), base::Context::Background()).has_value());
  }
  {
    // This one holds: the release before, started later, finds it held.
    auto held = InstanceLock::Acquire(PlanOf({home, release}), base::Context::Background());
    ASSERT_TRUE(held.has_value()) << held.error().message();
    const int fd = ::open(release.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    EXPECT_EQ(InstanceLock::HolderOf(release), ::getpid());
  }

  Holder silent(release, " ");
  auto unknown = InstanceLock::Acquire(PlanOf({home, release}), base::Context::Background());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), AlreadyRunning(fmt::format("pid {}", silent.Pid())));
}

// A lock file whose pid cannot be written (a full folder) still holds: the
// start goes on with one line, the file is left empty, and a second start
// is refused naming the holder of its flock. The child cannot grow any file.
TEST(InstanceLock, APidThatCannotBeWrittenStillHolds) {
  testutil::TempDir dir;
  const std::string path = (dir / "d.lock").string();
  testutil::WriteFile(path, "");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    std::string said;
    auto lock =
        InstanceLock::Acquire(PlanOf({path}), base::Context::Background(), kStoppingHolderWait,
                              [&](const std::string& line) { said += line; });
    const char c = lock && lock->Held() == 1 &&
                           said.find("holds, without this daemon's pid") != std::string::npos
                       ? 'y'
                       : 'n';
    static_cast<void>(::write(ready[1], &c, 1));
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(testutil::ReadFile(path), "");
  auto second = InstanceLock::Acquire(PlanOf({path}), base::Context::Background());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), AlreadyRunning(fmt::format("pid {}", child)));
}

TEST(InstanceLock, AStartWaitsForAHolderThatIsStopping) {
  testutil::TempDir dir;
  const std::string path = (dir / "d.lock").string();
  std::optional<InstanceLock> holder;
  holder.emplace(*InstanceLock::Acquire(PlanOf({path}), base::Context::Background()));
  holder->MarkStopping();
  EXPECT_EQ(testutil::ReadFile(path), std::to_string(::getpid()) + " stopping\n");

  // The holder ends a moment later: the start then runs.
  std::jthread ends([&] {
    std::this_thread::sleep_for(300ms);
    holder.reset();
  });
  const auto start = std::chrono::steady_clock::now();
  auto next = InstanceLock::Acquire(PlanOf({path}), base::Context::Background(), 10s);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ends.join();

  // One that stops for longer than the wait is refused, naming it; a stop of
  // the waiting start ends its wait.
  next->MarkStopping();
  auto refused = InstanceLock::Acquire(PlanOf({path}), base::Context::Background(), 200ms);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrAlreadyRunning));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread stops([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto stopped = InstanceLock::Acquire(PlanOf({path}), ctx, 10s);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(base::Is(stopped.error(), base::ErrCanceled)) << stopped.error().message();
}

// A file that cannot serve is passed over with one line, never written
// through, and the start holds the others; holding none is one more line.
TEST(InstanceLock, FilesThatCannotServeArePassedOver) {
  testutil::TempDir dir;
  const std::string target = (dir / "target").string();
  testutil::WriteFile(target, "kept");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const std::string good = (dir / "good.lock").string();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string want;
    bool root_only = false;
  };
  const Case cases[] = {
      {"a symbolic link", [&](const std::string& p) { fs::create_symlink(target, p); },
       "is a symbolic link"},
      {"a hard link", [&](const std::string& p) { fs::create_hard_link(target, p); },
       "has more than one link"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file (a FIFO)"},
      {"a directory", [](const std::string& p) { fs::create_directory(p); },
       "is not a regular file (a directory)"},
      {"another user's",
       [](const std::string& p) {
         testutil::WriteFile(p, "");
         ASSERT_EQ(::chown(p.c_str(), kOtherUid, kOtherUid), 0);
       },
       fmt::format("belongs to another user (uid {})", kOtherUid), true},
  };
  testutil::LeftOutRows left_out("root, to chown a file to another user", Root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && left_out.Skip(c.name)) continue;
    const std::string path = (dir / (std::string(c.name) + ".lock")).string();
    c.make(path);
    std::vector<std::string> lines;
    const auto line = [&](const std::string& l) { lines.push_back(l); };
    {
      auto lock = InstanceLock::Acquire(PlanOf({path, good}), base::Context::Background(),
                                        kStoppingHolderWait, line);
      ASSERT_TRUE(lock.has_value()) << lock.error().message();
      EXPECT_EQ(lock->Held(), 1u);
      EXPECT_THAT(lines, ElementsAre("lock file \"" + path + "\" " + c.want + " — passed over"));
    }
    lines.clear();
    auto alone = InstanceLock::Acquire(PlanOf({path}), base::Context::Background(),
                                       kStoppingHolderWait, line);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(alone->Held(), 0u);
    EXPECT_THAT(lines, ElementsAre("lock file \"" + path + "\" " + c.want + " — passed over",
                                   "no one-daemon lock could be held: a second daemon of this user "
                                   "would not be refused"));
  }
  EXPECT_EQ(testutil::ReadFile(target), "kept") << "a link is never written through";

  // A file not to be made is taken only when there.
  std::vector<std::string> lines;
  LockPlan plan = PlanOf({good});
  plan.files.push_back({(dir / "absent.lock").string(), false});
  auto lock = InstanceLock::Acquire(plan, base::Context::Background(), kStoppingHolderWait,
                                    [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(lock->Held(), 1u);
  EXPECT_THAT(lines, IsEmpty());
  EXPECT_FALSE(fs::exists(dir / "absent.lock"));
  if (left_out.Any()) GTEST_SKIP() << left_out.Reason();
}

// Only a daemon of this user's counts: a lock file others could open (and
// so hold) is replaced by one of his alone before it is taken, and so is one
// another user's process holds; one his own process holds still refuses,
// naming it, whatever its mode.
TEST(InstanceLock, OnlyThisUsersHolderRefusesTheStart) {
  testutil::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string path = (dir / "d.lock").string();
  const std::string q = "\"" + path + "\"";
  // Another user opens the file read-only, as its mode lets him, and holds it.
  const auto his_flock = [&] {
    return std::make_unique<testutil::OtherUserTask>(testutil::HoldFlock(path));
  };
  struct Case {
    const char* name;
    mode_t mode;
    bool his = false;   // another user holds it (root only)
    bool mine = false;  // a process of this user holds it
    std::string line;   // "": refused naming the holder
  };
  const std::string replaced = " — replaced by one of this user's alone (mode 0600)";
  const Case cases[] = {
      {"readable by others", 0644, false, false,
       "lock file " + q + " may be opened by group or others (mode 0644)" + replaced},
      {"writable by others", 0602, false, false,
       "lock file " + q + " may be opened by group or others (mode 0602)" + replaced},
      {"readable by others, held by another user", 0644, true, false,
       "lock file " + q + " is held by another user's process" + replaced},
      {"closed since another user opened and holds it", 0600, true, false,
       "lock file " + q + " is held by another user's process" + replaced},
      {"readable by others, held by a daemon of this user's", 0644, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.his && !testutil::CanActAsOtherUser()) continue;
    fs::remove(path);
    testutil::WriteFile(path, "");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    std::unique_ptr<testutil::OtherUserTask> his;
    std::optional<Holder> mine;
    if (c.his) {
      his = his_flock();
      ASSERT_TRUE(his->Ready());
    }
    if (c.mine) mine.emplace(path);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    std::vector<std::string> lines;
    auto lock =
        InstanceLock::Acquire(PlanOf({path}), base::Context::Background(), kStoppingHolderWait,
                              [&](const std::string& l) { lines.push_back(l); });
    if (c.line.empty()) {
      ASSERT_FALSE(lock.has_value());
      EXPECT_EQ(lock.error().message(), AlreadyRunning(fmt::format("pid {}", mine->Pid())));
      EXPECT_THAT(lines, IsEmpty());
      continue;
    }
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    EXPECT_EQ(lock->Held(), 1u);
    EXPECT_THAT(lines, ElementsAre(c.line));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(InstanceLock::HolderOf(path), ::getpid());
    // His second start is still refused, naming this one.
    auto second = InstanceLock::Acquire(PlanOf({path}), base::Context::Background());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), AlreadyRunning(fmt::format("pid {}", ::getpid())));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "no file is left beside it";
  }
}

// Ten starts of this user at once, each finding a file others could open,
// held by another user or not, and replacing it: one holds, the others are
// refused.
TEST(InstanceLock, RacingStartsPastAnotherUsersLockLeaveOne) {
  if (!testutil::CanActAsOtherUser()) GTEST_SKIP() << "needs root to act as a second user";
  for (const bool held_by_him : {true, false}) {
    SCOPED_TRACE(held_by_him ? "held by another user" : "open to others");
    testutil::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = (dir / "d.lock").string();
    testutil::WriteFile(path, "");
    ::chmod(path.c_str(), 0644);
    std::optional<testutil::OtherUserTask> his;
    if (held_by_him) {
      his.emplace(testutil::HoldFlock(path));
      ASSERT_TRUE(his->Ready());
    }
    int said[2];
    ASSERT_EQ(::pipe(said), 0);
    std::vector<pid_t> starts;
    for (int i = 0; i < 10; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        auto lock = InstanceLock::Acquire(PlanOf({path}), base::Context::Background());
        const char c = lock ? 'y' : 'n';
        static_cast<void>(::write(said[1], &c, 1));
        ::pause();
        ::_exit(0);
      }
      starts.push_back(child);
    }
    int held = 0;
    for (size_t i = 0; i < starts.size(); ++i) {
      char c = 0;
      ASSERT_EQ(::read(said[0], &c, 1), 1);
      held += c == 'y';
    }
    for (const pid_t child : starts) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    ::close(said[0]);
    ::close(said[1]);
    EXPECT_EQ(held, 1);
  }
}

TEST(InstanceLock, UnreadableLockFile) {
  if (Root()) GTEST_SKIP() << "root reads any file";
  testutil::TempDir dir;
  const std::string path = (dir / "daemon.lock").string();
  testutil::WriteFile(path, "1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  std::vector<std::string> lines;
  auto lock =
      InstanceLock::Acquire(PlanOf({path}), base::Context::Background(), kStoppingHolderWait,
                            [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(lock->Held(), 0u);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "lock file \"" + path + "\": open " + path + ": Permission denied — passed over");
}

// A start in a child process: takes plan's locks, says whether it holds
// them (or the refusal), and holds them until told to stop (its stop begins,
// it ends stop_after later) or killed.
class ChildStart {
 public:
  explicit ChildStart(const LockPlan& plan, int go = -1) {
    int said[2], told[2];
    EXPECT_EQ(::pipe(said), 0);
    EXPECT_EQ(::pipe(told), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      char c = 0;
      if (go >= 0) static_cast<void>(::read(go, &c, 1));
      auto lock = InstanceLock::Acquire(plan, base::Context::Background());
      const std::string text = lock ? "held" : lock.error().message();
      static_cast<void>(::write(said[1], text.data(), text.size()));
      ::close(said[1]);
      if (::read(told[0], &c, 1) == 1 && lock) {
        lock->MarkStopping();
        std::this_thread::sleep_for(300ms);
      }
      ::_exit(0);
    }
    ::close(said[1]);
    ::close(told[0]);
    said_ = said[0];
    told_ = told[1];
  }
  ~ChildStart() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(said_);
    ::close(told_);
  }
  // "held", or the refusal's text.
  std::string Said() {
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(said_, buf, sizeof buf)) > 0;) text.append(buf, n);
    return text;
  }
  // Begins its stop: it marks its files and ends 300 ms later.
  void Stop() { static_cast<void>(::write(told_, "s", 1)); }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int said_ = -1, told_ = -1;
};

// Twenty starts at once through one place they share and others they do
// not (two runtime folders, none, a file of the release before): every
// round one holds and the others are refused naming it, never none.
TEST(InstanceLock, RacingStartsThroughSeveralPlacesLeaveOne) {
  testutil::TempDir dir;
  const std::string home = (dir / "home.lock").string();
  const std::vector<LockPlan> plans = {
      PlanOf({home}),
      PlanOf({home, (dir / "r1.lock").string()}),
      PlanOf({home, (dir / "r2.lock").string()}),
      PlanOf({home, (dir / "r1.lock").string(), (dir / "daemon.lock").string()}),
  };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::unique_ptr<ChildStart>> starts;
    for (int i = 0; i < 20; ++i) {
      starts.push_back(std::make_unique<ChildStart>(plans[i % plans.size()], go[0]));
    }
    ASSERT_EQ(::write(go[1], std::string(20, 'g').data(), 20), 20);
    ::close(go[0]);
    ::close(go[1]);
    std::vector<std::string> said;
    for (auto& s : starts) said.push_back(s->Said());
    const auto holder = std::ranges::find(said, "held");
    ASSERT_NE(holder, said.end()) << "no start holds";
    const pid_t running = starts[holder - said.begin()]->Pid();
    for (size_t i = 0; i < said.size(); ++i) {
      if (starts[i]->Pid() == running) continue;
      EXPECT_EQ(said[i], AlreadyRunning(fmt::format("pid {}", running)));
    }
  }
}

// Flocks of this user's coming and going beside a lock, as on a busy
// desktop: files each held with eight blocked waiters behind the holder (a
// long record in /proc/locks), and one process that takes many at once and
// lets them go again. The kernel hands /proc/locks out a page at a time and
// ends a page early at a record that does not fit, so that a reading can
// seem whole and yet miss flocks behind these. Its processes end with it,
// or after a minute.
class Churn {
 public:
  explicit Churn(const fs::path& dir) {
    fs::create_directories(dir);
    const auto file = [&](const std::string& name) {
      return ::open((dir / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    };
    for (int f = 0; f < 4; ++f) {
      for (int w = 0; w < 9; ++w) {
        Spawn([&] {
          const int fd = file(fmt::format("waited-{}", f));
          for (;;) {
            ::flock(fd, LOCK_EX);
            ::usleep(1000);
            ::flock(fd, LOCK_UN);
          }
        });
      }
    }
    Spawn([&] {
      std::vector<int> fds;
      for (int i = 0; i < 60; ++i) fds.push_back(file(fmt::format("many-{}", i)));
      for (size_t round = 0;; ++round) {
        const size_t held = 30 + round % 31;
        for (size_t i = 0; i < held; ++i) ::flock(fds[i], LOCK_EX);
        ::usleep(20);
        for (size_t i = 0; i < held; ++i) ::flock(fds[i], LOCK_UN);
        ::usleep(20);
      }
    });
  }
  ~Churn() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  void Spawn(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(60);
      body();
      ::_exit(0);
    }
    pids_.push_back(pid);
  }
  std::vector<pid_t> pids_;
};

// This process and all it starts on one CPU while it lives: /proc/locks
// lists a CPU's flocks newest first, so that the churn beside a lock taken
// before it comes ahead of that lock.
class OnOneCpu {
 public:
  OnOneCpu() {
    if (::sched_getaffinity(0, sizeof was_, &was_) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &was_)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
      return;
    }
  }
  ~OnOneCpu() {
    if (pinned_) ::sched_setaffinity(0, sizeof was_, &was_);
  }

 private:
  cpu_set_t was_{};
  bool pinned_ = false;
};

// A daemon whose home lock was removed under it and whose runtime folder
// was made again (a logout and login) is found by every start, however
// /proc/locks reads beside flocks that come and go: 300 starts, ten at a
// time, each through a home lock of its own that the daemon held. A start
// stopped before it begins still looks once: a holder found, it stops
// waiting for it at once.
TEST(InstanceLock, ARemovedLockIsFoundHoweverFlocksComeAndGo) {
  testutil::TempDir dir;
  constexpr int kAtOnce = 10;
  constexpr int kRounds = 30;
  const OnOneCpu pinned;
  std::vector<std::string> homes;
  for (int i = 0; i < kAtOnce; ++i)
    homes.push_back((dir / fmt::format("home-{}.lock", i)).string());
  std::vector<std::string> held = homes;
  held.push_back((dir / "run-a.lock").string());
  ChildStart daemon(PlanOf(held));
  ASSERT_EQ(daemon.Said(), "held");
  for (const std::string& f : held) fs::remove(f);
  const Churn churn(dir / "churn");
  auto [stopped, stop] = base::WithCancel(base::Context::Background());
  stop();
  int second = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::pair<pid_t, int>> starts;
    for (int i = 0; i < kAtOnce; ++i) {
      int said[2];
      ASSERT_EQ(::pipe(said), 0);
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Last in line for the CPU: the churn runs between any two of its reads.
        static_cast<void>(::setpriority(PRIO_PROCESS, 0, 19));
        const std::string run = (dir / fmt::format("run-b-{}-{}.lock", round, i)).string();
        auto lock = InstanceLock::Acquire(PlanOf({homes[i], run}), stopped);
        const char c = lock ? 'y' : base::Is(lock.error(), base::ErrCanceled) ? 'n' : 'e';
        static_cast<void>(::write(said[1], &c, 1));
        ::_exit(0);
      }
      ::close(said[1]);
      starts.emplace_back(pid, said[0]);
    }
    for (const auto& [pid, said] : starts) {
      char c = 0;
      EXPECT_EQ(::read(said, &c, 1), 1);
      EXPECT_NE(c, 'e');
      second += c == 'y';
      ::close(said);
      ::waitpid(pid, nullptr, 0);
    }
  }
  EXPECT_EQ(second, 0) << second << " of " << kAtOnce * kRounds << " starts ran beside the daemon";
  auto refused = InstanceLock::Acquire(PlanOf({homes[0], (dir / "run-c.lock").string()}),
                                       base::Context::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), AlreadyRunning(fmt::format("pid {}", daemon.Pid())));
}

// A lock file to replace is replaced only by the start that holds its turn,
// "<lock>.replacing": while a process of this user holds the turn, a start
// neither replaces the file nor removes the turn's, and is refused naming
// that process; once it has ended, the next start replaces the file.
TEST(InstanceLock, ALockIsReplacedOnlyUnderItsTurn) {
  testutil::TempDir dir;
  const std::string path = (dir / "d.lock").string();
  const std::string turn = path + ".replacing";
  testutil::WriteFile(path, "");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    Holder replacing(turn);
    auto refused = InstanceLock::Acquire(PlanOf({path}), base::Context::Background());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), AlreadyRunning(fmt::format("pid {}", replacing.Pid())));
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced while another start held the turn";
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    EXPECT_EQ(InstanceLock::HolderOf(turn), replacing.Pid()) << "the held turn's file is kept";
  }
  std::vector<std::string> lines;
  auto lock =
      InstanceLock::Acquire(PlanOf({path}), base::Context::Background(), kStoppingHolderWait,
                            [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_THAT(lines, ElementsAre("lock file \"" + path +
                                 "\" may be opened by group or others (mode 0644) — replaced by "
                                 "one of this user's alone (mode 0600)"));
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(turn)) << "the turn's file goes with the turn";
}

// Whatever stands at the turn's name that is not a file of this user's
// alone (his link or folder, a FIFO, a socket, a file others could open and
// hold, another user's entry left from when the folder was open to him) is
// set aside with one line, and the start replaces the lock and runs.
TEST(InstanceLock, AnEntryAtTheTurnsNameIsSetAside) {
  testutil::TempDir dir;
  const std::string path = (dir / "d.lock").string();
  const std::string turn = path + ".replacing";
  const std::string q = "\"" + turn + "\"";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string why;
    bool root_only = false;
  };
  const auto socket_at = [&] {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", turn.c_str());
    ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  };
  const Case cases[] = {
      {"his link", [&] { fs::create_symlink(dir / "elsewhere", turn); }, q + " is a symbolic link"},
      {"a folder", [&] { fs::create_directory(turn); }, q + " is not a regular file (a directory)"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(turn.c_str(), 0600), 0); },
       q + " is not a regular file (a FIFO)"},
      {"a socket", socket_at, q + " is not a regular file (a socket)"},
      {"a file others could open",
       [&] {
         testutil::WriteFile(turn, "");
         ASSERT_EQ(::chmod(turn.c_str(), 0644), 0);
       },
       q + " may be opened by group or others (mode 0644)"},
      {"another user's link",
       [&] {
         fs::create_symlink(dir / "elsewhere", turn);
         ASSERT_EQ(::lchown(turn.c_str(), kOtherUid, kOtherUid), 0);
       },
       q + " is a symbolic link", true},
      {"another user's file",
       [&] {
         testutil::WriteFile(turn, "");
         ASSERT_EQ(::chmod(turn.c_str(), 0600), 0);
         ASSERT_EQ(::chown(turn.c_str(), kOtherUid, kOtherUid), 0);
       },
       fmt::format("{} belongs to another user (uid {})", q, kOtherUid), true},
  };
  testutil::LeftOutRows left_out("root, to chown an entry to another user", Root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && left_out.Skip(c.name)) continue;
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    testutil::WriteFile(path, "");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    c.make();
    std::vector<std::string> lines;
    auto lock =
        InstanceLock::Acquire(PlanOf({path}), base::Context::Background(), kStoppingHolderWait,
                              [&](const std::string& l) { lines.push_back(l); });
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    EXPECT_EQ(lock->Held(), 1u);
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[0], ::testing::StartsWith("lock file " + c.why + " — set aside as " +
                                                q.substr(0, q.size() - 1) + ".unread-"));
    EXPECT_THAT(lines[1],
                ::testing::HasSubstr("— replaced by one of this user's alone (mode 0600)"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(turn)));
    int aside = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      aside += e.path().filename().string().starts_with("d.lock.replacing.unread-");
    }
    EXPECT_EQ(aside, 1);
  }
  if (left_out.Any()) GTEST_SKIP() << left_out.Reason();
}

// The holder of a lock is found on every file system a home may lie on,
// btrfs among them, whose stat() numbers each subvolume's files apart from
// /proc/locks: a home lock removed under a running daemon still refuses a
// start through another runtime folder, naming it; another user's flock on
// a lock file others could open is replaced; a start with the home lock
// alone waits for a daemon that is stopping, and is refused naming one that
// runs.
TEST(InstanceLock, HoldersAreFoundOnEveryFileSystem) {
  if (!Root()) GTEST_SKIP() << "needs root to mount images";
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  testutil::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::vector<std::string> skipped;
  for (const std::string kind : {"tmpfs", "ext4", "btrfs"}) {
    SCOPED_TRACE(kind);
    testutil::MountedImage fs_(dir / kind, kind);
    if (!fs_.Mounted()) {
      skipped.push_back(kind);
      continue;
    }
    const std::string home = (fs_.Home() / "home.lock").string();
    const std::string run_a = (dir / (kind + "-a.lock")).string();
    const std::string run_b = (dir / (kind + "-b.lock")).string();
    {
      SCOPED_TRACE("the home lock removed under a running daemon");
      ChildStart first(PlanOf({home, run_a}));
      ASSERT_EQ(first.Said(), "held");
      fs::remove(home);
      auto second = InstanceLock::Acquire(PlanOf({home, run_b}), base::Context::Background());
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error().message(), AlreadyRunning(fmt::format("pid {}", first.Pid())));
    }
    fs::remove(home);
    {
      SCOPED_TRACE("a daemon stopping, then one running");
      ChildStart first(PlanOf({home, run_a}));
      ASSERT_EQ(first.Said(), "held");
      auto refused = InstanceLock::Acquire(PlanOf({home}), base::Context::Background());
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message(), AlreadyRunning(fmt::format("pid {}", first.Pid())));
      first.Stop();
      const auto start = std::chrono::steady_clock::now();
      auto next = InstanceLock::Acquire(PlanOf({home}), base::Context::Background());
      ASSERT_TRUE(next.has_value()) << next.error().message();
      EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << "waited for its stop";
    }
    if (testutil::CanActAsOtherUser()) {
      SCOPED_TRACE("another user's flock on a lock file others could open");
      fs::remove(home);
      testutil::WriteFile(home, "");
      ASSERT_EQ(::chmod(home.c_str(), 0644), 0);
      testutil::OtherUserTask his(testutil::HoldFlock(home));
      ASSERT_TRUE(his.Ready());
      std::vector<std::string> lines;
      auto lock =
          InstanceLock::Acquire(PlanOf({home}), base::Context::Background(), kStoppingHolderWait,
                                [&](const std::string& l) { lines.push_back(l); });
      ASSERT_TRUE(lock.has_value()) << lock.error().message();
      EXPECT_THAT(lines, ElementsAre("lock file \"" + home +
                                     "\" is held by another user's process — replaced by one of "
                                     "this user's alone (mode 0600)"));
    }
  }
  if (skipped.size() == 3) GTEST_SKIP() << "no file system could be mounted here";
  for (const std::string& kind : skipped) {
    if (kind != "tmpfs")
      std::cerr << "not tried on " << kind << ": its image could not be mounted\n";
  }
}

}  // namespace
}  // namespace qm::cmd
