// Tests only: the built daemon program run as a child process with its own
// HOME, XDG_CONFIG_HOME and APPDATA under a temporary folder, its output
// captured in files.
//
// Only test files may include pkg/testutil; QM_DAEMON_EXE names the program.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/base/os_error.h"
#include "pkg/base/text.h"
#include "pkg/testutil/testutil.h"

extern char** environ;

namespace qm::cmd::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A game-log line of a quest snapshot: one event of its own.
constexpr char kQuestLine[] =
    "[UnityCrossThreadLogger]<== QuestGetQuests(1) "
    R"({"quests":[{"questId":"q1","goal":3,"endingProgress":1,"locKey":"Quests/Quest_WinGames"}]})"
    "\n";

// A signed-in daemon.json that follows log and sends to the cloud at
// cloud_url, copying the log at start when preserve is set.
inline std::string LiveConfig(const std::string& cloud_url, const fs::path& log,
                              bool preserve = false) {
  return R"({"cloud_api_url":")" + cloud_url +
         R"(","api_key":"key-live","account_id":"acct","log_path":")" + log.string() +
         R"(","log_preserve_on_start":)" + (preserve ? "true" : "false") + "}";
}

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Each test process (CTest runs every test case as one) takes namespaces of
// its own before any thread starts:
// - a network namespace with only loopback up, so that the daemon's fixed
//   ports (the local API, the sign-in callback) and the fake servers of one
//   test never meet another test's;
// - a mount namespace in which the password database's home of this user is
//   an empty folder of its own (a tmpfs): the daemon's one-daemon lock there
//   is this test's alone, and the daemons of one test meet at it as two
//   starts of one user do, whatever their HOME;
// - in it, an empty /run/user of its own (a tmpfs), as a machine without a
//   login session has it: a session's runtime folder /run/user/<uid> holds a
//   lock of the player's daemon, which a test's daemon would meet.
// A user who is not root enters them through a user namespace that maps its
// ids to themselves. Without the right to, the machine's are kept and the
// tests wait for ports; while this user has a session's runtime folder, every
// test is skipped instead (kSkipBesideTheSession).
struct OwnNamespaces {
  bool network = false;
  bool home = false;
  bool run_user = false;  // /run/user is the test's own
};

inline bool WriteProcFile(const char* path, const std::string& text) {
  base::UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC), "open");
  return fd.Valid() &&
         ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

inline OwnNamespaces EnterOwnNamespaces() {
  OwnNamespaces own;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    if (uid == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) return own;
    WriteProcFile("/proc/self/setgroups", "deny");
    if (!WriteProcFile("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) ||
        !WriteProcFile("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid))) {
      return own;
    }
  }
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), "socket");
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  if (fd.Valid() && ::ioctl(fd.Get(), SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    own.network = ::ioctl(fd.Get(), SIOCSIFFLAGS, &ifr) == 0;
  }
  const passwd* pw = ::getpwuid(uid);
  const bool private_mounts = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  if (private_mounts && pw && pw->pw_dir && std::string_view(pw->pw_dir) != "/") {
    const std::string options = fmt::format("mode=0700,uid={},gid={}", uid, gid);
    own.home = ::mount("tmpfs", pw->pw_dir, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  // Fails on a machine without /run/user, where there is no session to meet.
  own.run_user = private_mounts &&
                 ::mount("tmpfs", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
  return own;
}
inline const OwnNamespaces kOwnNamespaces = EnterOwnNamespaces();

// This user's login session's runtime folder, where the player's daemon
// holds a lock.
inline fs::path SessionRuntimeFolder() { return fmt::format("/run/user/{}", ::getuid()); }

// Skips each test, saying why, when this user has a session's runtime folder
// and the test no /run/user of its own: its daemons would meet the player's.
// A skip in a global environment's SetUp would do, but googletest 1.12 then
// reports every test passed; one at a test's start reports it skipped.
class SkipBesideTheSession : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    std::error_code ec;
    if (!kOwnNamespaces.run_user && fs::exists(SessionRuntimeFolder(), ec)) {
      GTEST_SKIP() << "no /run/user of the test's own (no mount namespace, or no tmpfs in it), "
                      "and "
                   << SessionRuntimeFolder().string()
                   << " is this user's session's, where his own daemon takes a lock";
    }
  }
};
inline const bool kSkipBesideTheSession =
    (::testing::UnitTest::GetInstance()->listeners().Append(new SkipBesideTheSession), true);

// A /tmp of this test's own (a tmpfs, in its own mount namespace) in which
// each folder of keep that lies in the machine's /tmp (the test's folder;
// the program's, when the checkout is there) is still found at its path:
// what a test makes in /tmp meets no other program. Root only.
struct PrivateTmp {
  explicit PrivateTmp(std::vector<fs::path> keep) {
    const passwd* pw = ::getpwuid(::getuid());
    if (!kOwnNamespaces.home || !pw) return;
    const auto within = [](const fs::path& p, const fs::path& dir) {
      const auto [d, _] = std::ranges::mismatch(dir, p);
      return d == dir.end();
    };
    // One inside another comes back with it.
    for (fs::path& p : keep) p = p.lexically_normal();
    std::ranges::sort(keep);
    for (const fs::path& p : keep) {
      if (p.string().starts_with("/tmp/") &&
          std::ranges::none_of(keep_, [&](const fs::path& k) { return within(p, k); })) {
        keep_.push_back(p);
      }
    }
    // Parked in the private home while /tmp is covered.
    ok = true;
    for (size_t i = 0; i < keep_.size(); ++i) {
      const fs::path parked = fs::path(pw->pw_dir) / "parked" / std::to_string(i);
      fs::create_directories(parked);
      ok = ok && ::mount(keep_[i].c_str(), parked.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ok = ok && ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
    for (size_t i = 0; ok && i < keep_.size(); ++i) {
      const fs::path parked = fs::path(pw->pw_dir) / "parked" / std::to_string(i);
      fs::create_directories(keep_[i]);
      ok = ::mount(parked.c_str(), keep_[i].c_str(), nullptr, MS_MOVE, nullptr) == 0;
    }
  }
  ~PrivateTmp() {
    for (const fs::path& k : keep_) ::umount2(k.c_str(), MNT_DETACH);
    ::umount2("/tmp", MNT_DETACH);
  }
  PrivateTmp(const PrivateTmp&) = delete;
  PrivateTmp& operator=(const PrivateTmp&) = delete;

  bool ok = false;

 private:
  std::vector<fs::path> keep_;
};

// Whether a listener could bind 127.0.0.1:port. Address reuse as the servers
// have it: connections of an earlier run waiting out TIME_WAIT do not count.
inline bool PortFree(int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
  const int on = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd.Valid() && ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// One run of the daemon program: HOME, XDG_CONFIG_HOME (dir/xdg),
// XDG_RUNTIME_DIR (dir/run, where the one-daemon lock lives) and APPDATA
// under dir, the sign-in and headless settings as given, everything else
// inherited.
class Daemon {
 public:
  explicit Daemon(fs::path exe = QM_DAEMON_EXE) : exe_(std::move(exe)) {
    fs::create_directory(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    env_ = {"HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + (dir / "xdg").string(),
            "XDG_RUNTIME_DIR=" + (dir / "run").string(), "APPDATA=" + (dir / "app").string(),
            "BRACKFEN_DAEMON_HEADLESS=1"};
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  // A child still running when the test ends (a failed assertion) is killed.
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  fs::path ConfigDir() const { return dir / "app" / "quivermoss"; }
  fs::path ConfigPath() const { return ConfigDir() / "daemon.json"; }
  // The channel's autostart entry under the private XDG_CONFIG_HOME.
  fs::path AutostartEntry() const {
    return dir / "xdg" / "autostart" / "com.quivermoss.daemon.desktop";
  }
  // Sets one variable, replacing an earlier setting or inherited value of it.
  void Env(std::string kv) {
    const std::string name = NameOf(kv);
    std::erase_if(env_, [&](const std::string& e) { return NameOf(e) == name; });
    env_.push_back(std::move(kv));
  }
  // Leaves name out of the program's environment, inherited or set.
  void Unset(const std::string& name) {
    std::erase_if(env_, [&](const std::string& e) { return NameOf(e) == name; });
    unset_.push_back(name);
  }
  void WriteConfig(const std::string& text) {
    fs::create_directories(ConfigDir());
    testutil::WriteFile(ConfigPath(), text);
  }

  void Start(const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      const std::string name = NameOf(kv);
      if (name == "HOME" || name == "APPDATA" || name == "XDG_CONFIG_HOME" ||
          name.starts_with("BRACKFEN_") || name.starts_with("TARNWICK_") ||
          name.starts_with("CLERK_") || name == "DISPLAY" || name == "WAYLAND_DISPLAY" ||
          std::find(unset_.begin(), unset_.end(), name) != unset_.end() ||
          std::any_of(env_.begin(), env_.end(),
                      [&](const std::string& own) { return NameOf(own) == name; })) {
        continue;
      }
      env.push_back(kv);
    }
    env.insert(env.end(), env_.begin(), env_.end());
    std::vector<std::string> argv{exe_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    ASSERT_EQ(posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  bool StderrHas(const std::string& needle) {
    return testutil::ReadFile(dir / "stderr").find(needle) != std::string::npos;
  }
  // The running child's id (-1 when none runs).
  pid_t Pid() const { return pid_; }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Holds the child still (SIGSTOP) until Thaw: it keeps what it holds, its
  // locks too, and writes nothing meanwhile. False when it did not stop.
  bool Freeze() {
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
    // Left waitable, so that Wait still sees its end.
    siginfo_t info{};
    return testutil::WaitFor([&] {
             info.si_pid = 0;
             return ::waitid(P_PID, static_cast<id_t>(pid_), &info,
                             WSTOPPED | WEXITED | WNOHANG | WNOWAIT) == 0 &&
                    info.si_pid == pid_;
           }) &&
           info.si_code == CLD_STOPPED;
  }
  void Thaw() { Signal(SIGCONT); }
  Outcome Wait(std::chrono::seconds limit = 30s) {
    Outcome o;
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        ADD_FAILURE() << "the daemon did not end within the limit";
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = testutil::ReadFile(dir / "stdout");
    o.err = testutil::ReadFile(dir / "stderr");
    return o;
  }
  Outcome Run(const std::vector<std::string>& args) {
    Start(args);
    return Wait();
  }

  testutil::TempDir dir;

 private:
  static std::string NameOf(const std::string& kv) { return kv.substr(0, kv.find('=')); }

  fs::path exe_;
  std::vector<std::string> env_;
  std::vector<std::string> unset_;
  pid_t pid_ = -1;
};

}  // namespace qm::cmd::testing
