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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "pkg/base/own_file.h"
#include "pkg/testutil/other_user.h"
#include "pkg/testutil/testutil.h"

namespace qm::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr uid_t kOtherUid = 4242;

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
// in it; one held with no pid written says "pid unknown".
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
  EXPECT_EQ(unknown.error().message(), AlreadyRunning("pid unknown"));
}

// A lock file whose pid cannot be written (a full folder) still holds: the
// start goes on with one line, the file is left empty, and a second start
// is refused with "pid unknown". The child cannot grow any file.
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
  EXPECT_EQ(second.error().message(), AlreadyRunning("pid unknown"));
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && !Root()) continue;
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
    return std::make_unique<testutil::OtherUserTask>([&](const std::function<void()>& ready) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
      ready();
      ::pause();
      return 0;
    });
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
      his.emplace([&](const std::function<void()>& ready) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
        ready();
        ::pause();
        return 0;
      });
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

}  // namespace
}  // namespace qm::cmd
