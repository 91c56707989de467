/*
 * Tests the uninstall at three levels: over HTTP against a started server, through the Linux and
 * Windows entry functions, and at the helpers that run and classify commands. The fixture swaps
 * the process-wide operations for recorders, so no test ends the process or touches real keys or
 * tasks, and puts them back afterwards. Folders, links and the autostart entry are real files
 * under a temporary directory that the environment variables point to. Time is a fake clock in
 * most tests, so a delayed exit or a timeout comes only when the test advances it.
 */
#include "services/daemon/internal/localapi/uninstall.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <list>
#include <mutex>

#include "pkg/base/log.h"
#include "pkg/base/os_error.h"
#include "pkg/platform/http_server.h"
#include "pkg/testutil/other_user.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/keychain/keychain.h"
#include "services/daemon/internal/localapi/server.h"
#include "services/daemon/internal/localapi/test_client.h"
#include "services/daemon/internal/watchdog/watchdog.h"

namespace qm::localapi {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Call;
using testing::Connection;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::FailsWith;
using Args = std::vector<std::string>;

// The Windows answer without purge. TheEndpoint also hands it to its recorded uninstaller, to see
// a message pass through the server unchanged.
const std::string kShortMessage =
    "Daemon stopped and removed from Task Scheduler. Use Add/Remove Programs (or delete the "
    "install directory) to remove the binary.";
// The Windows answer after a purge. The Linux counterparts further down differ from these two, so
// a test that reached the wrong system's steps would fail on the text alone.
const std::string kPurgeMessage =
    "Daemon stopped, removed from Task Scheduler, and config wiped. Use Add/Remove Programs (or "
    "delete the install directory) to remove the binary.";

// Replaces the process-wide operations with recorders for one test (the
// autostart removal stays the real one, under the test's folders).
class UninstallTest : public ::testing::Test {
 protected:
  // The initializers copy the current operations before the body overwrites them; the destructor
  // depends on those copies. The autostart, lock-file and key-in-store operations are saved but
  // not replaced here, because single tests replace them and need them restored as well.
  UninstallTest()
      : saved_exit_(exit_process),
        saved_schtasks_(run_schtasks_exec),
        saved_delete_(delete_credential),
        saved_autostart_(remove_autostart),
        saved_locks_(remove_lock_files),
        saved_key_in_store_(key_in_store),
        appdata_("APPDATA", dir.path().string()) {
    // Returns instead of ending the process, so one server can answer several uninstalls in a
    // test. The lock is needed because the exit runs after the answer, on a thread other than the
    // test's.
    exit_process = [this](int code) {
      std::lock_guard lock(mu);
      exits.push_back(code);
    };
    // Records the call before asking for the answer, so a call that fails is in the list too. The
    // answer runs with the lock held: a schtasks_answer that took mu itself would deadlock.
    run_schtasks_exec = [this](const Args& args) -> base::Result<void> {
      std::lock_guard lock(mu);
      schtasks.push_back(args);
      return schtasks_answer(args);
    };
    // Same pattern as the task recorder: the service is noted first, then delete_answer decides,
    // under the lock.
    delete_credential = [this](const std::string& service) -> base::Result<void> {
      std::lock_guard lock(mu);
      deleted.push_back(service);
      return delete_answer(service);
    };
  }
  // The recorders capture this test object, so they must not outlive it. The reconcile hold is
  // process-wide too: a Linux uninstall that went through leaves it set, and a later test that
  // expects an autostart entry to be written would fail without the release.
  ~UninstallTest() override {
    exit_process = saved_exit_;
    run_schtasks_exec = saved_schtasks_;
    delete_credential = saved_delete_;
    remove_autostart = saved_autostart_;
    remove_lock_files = saved_locks_;
    key_in_store = saved_key_in_store_;
    watchdog::ReleaseReconcile();
  }

  // A server with the full route table on a free port.
  std::unique_ptr<Server> Started() {
    // The server gets the fake clock, so the 200 ms before the exit pass only while a test calls
    // Advance.
    ServerOptions options;
    options.clock = &clock;
    auto server = New(0, State{}, options);
    EXPECT_TRUE(server->Start());
    return server;
  }
  // Returns a copy taken under the lock, so a polling test never reads the vector while the exit
  // thread appends to it.
  std::vector<int> Exits() {
    std::lock_guard lock(mu);
    return exits;
  }
  // The file sits one level down, so removing the folder takes a recursive delete. It also keeps
  // daemon.json away from the folder's top, where the search for plain-text keys looks, so these
  // folders never add a kept-key sentence to the answer.
  void MakeDir(const std::string& name) {
    std::filesystem::create_directories(dir / name / "sub");
    testutil::WriteFile(dir / name / "sub" / "daemon.json", "{}");
  }

  // Must stay declared ahead of appdata_, whose initializer reads this path. In destruction the
  // order turns round: APPDATA is restored first, then the directory goes.
  testutil::TempDir dir;
  base::FakeClock clock;
  // Guards the three lists below where the recorders write them. Tests read schtasks and deleted
  // without it once the uninstall call has returned.
  std::mutex mu;
  std::vector<int> exits;
  std::vector<Args> schtasks;
  std::vector<std::string> deleted;
  // Succeeds unless a test assigns another function; TaskSchedulerFailuresStopTheStep uses it to
  // fail one chosen call.
  std::function<base::Result<void>(const Args&)> schtasks_answer = [](const Args&) {
    return base::Result<void>{};
  };
  // Succeeds for every service by default. The purge tests assign functions that fail by service
  // name or for all services.
  std::function<base::Result<void>(const std::string&)> delete_answer = [](const std::string&) {
    return base::Result<void>{};
  };

 private:
  // The operations as they were before the test, kept only for the destructor.
  ExitFunc saved_exit_;
  SchtasksFunc saved_schtasks_;
  DeleteCredentialFunc saved_delete_;
  RemoveAutostartFunc saved_autostart_;
  RemoveLockFilesFunc saved_locks_;
  KeyInStoreFunc saved_key_in_store_;
  // Makes the temporary directory the configuration root, so "quivermoss" and "brackfen" are
  // looked for directly under it. Tests of the XDG folders have to unset APPDATA again, since it
  // takes precedence.
  testutil::ScopedEnv appdata_;
};

// The exact order of a full task step: each legacy task is ended and then deleted, while the
// current one is deleted first and ended last. The failure test compares against prefixes of this
// list, so a reordering here changes its call counts too.
const std::vector<Args> kSixCalls = {
    {"/End", "/TN", "Brackfen-Daemon"},
    {"/Delete", "/TN", "Brackfen-Daemon", "/F"},
    {"/End", "/TN", "Tarnwick-Companion-Daemon"},
    {"/Delete", "/TN", "Tarnwick-Companion-Daemon", "/F"},
    {"/Delete", "/TN", "Quivermoss-Daemon", "/F"},
    {"/End", "/TN", "Quivermoss-Daemon"},
};

// ---- This system -------------------------------------------------------------------

const std::string kLinuxShortMessage =
    "Daemon stopped and removed from start at login. The program itself stays where it was "
    "installed: remove its package, or delete its build folder, to remove it.";
// When something could not be removed, the uninstall still succeeds and appends " Not removed:
// ..." to this text, so tests compare with this constant plus a tail.
const std::string kLinuxPurgeMessage =
    "Daemon stopped, removed from start at login, and config wiped. The program itself stays "
    "where it was installed: remove its package, or delete its build folder, to remove it.";

// Runs both forms through the real endpoint on one server. APPDATA still decides where the
// configuration folders are, while the autostart entry follows XDG_CONFIG_HOME, which is why the
// two are checked under different parents.
TEST_F(UninstallTest, HereTheAutostartEntryGoesAndWithPurgeTheKeysAndFolders) {
  testutil::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
  const std::filesystem::path entry = dir / "xdg" / "autostart" / "com.quivermoss.daemon.desktop";
  auto server = Started();
  // The pass without purge comes first and must leave the folders. Everything is made anew in each
  // pass, so the second does not depend on what the first removed.
  for (const bool purge : {false, true}) {
    SCOPED_TRACE(purge);
    for (const char* name : {"quivermoss", "brackfen", "tarnwick-companion"}) MakeDir(name);
    std::filesystem::create_directories(entry.parent_path());
    testutil::WriteFile(entry, "[Desktop Entry]\n");
    ASSERT_TRUE(std::filesystem::exists(entry));
    deleted.clear();
    {
      // The first pass has already recorded an exit; without clearing it, the wait below would end
      // at once in the second pass.
      std::lock_guard lock(mu);
      exits.clear();
    }
    Answer a = Call(server->BoundPort(), "POST",
                    purge ? "/api/v1/system/uninstall?purge=true" : "/api/v1/system/uninstall");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"status\":\"scheduled\",\"message\":\"" +
                          (purge ? kLinuxPurgeMessage : kLinuxShortMessage) + "\"}\n");
    EXPECT_FALSE(std::filesystem::exists(entry));
    // Only the entry may go: the autostart folder is shared with other programs.
    EXPECT_TRUE(std::filesystem::exists(entry.parent_path()));
    EXPECT_EQ(std::filesystem::exists(dir / "quivermoss"), !purge);
    EXPECT_EQ(std::filesystem::exists(dir / "brackfen"), !purge);
    // This earlier product's folder survives even a purge; only "brackfen" is removed along with
    // the channel's own.
    EXPECT_TRUE(std::filesystem::exists(dir / "tarnwick-companion"));
    // On the stable channel a purge deletes two keys, its own and the earlier product's, in this
    // order. Without purge the credential store is not touched at all.
    const std::vector<std::string> want_deleted =
        purge ? std::vector<std::string>{"com.quivermoss.daemon", "com.brackfen.daemon"}
              : std::vector<std::string>{};
    EXPECT_EQ(deleted, want_deleted);
    // Advances in small steps and not in one jump of 200 ms, because the exit task may arm its
    // wait only after the answer has arrived, and time that passed before that would not count for
    // it.
    EXPECT_TRUE(testutil::WaitFor([&] {
      clock.Advance(5ms);
      return !Exits().empty();
    }));
    EXPECT_EQ(Exits(), std::vector<int>{0});
  }
  // Neither pass may reach the task scheduler on this system.
  EXPECT_THAT(schtasks, IsEmpty());
}

// With APPDATA unset the root is XDG_CONFIG_HOME, and the state folder becomes a separate one to
// remove. Of the six folders made, four go: the two under xdg, state/quivermoss, and the previous
// Linux build's folder below the home.
TEST_F(UninstallTest, HereThePurgeFollowsTheXdgFoldersWithoutAppdata) {
  testutil::ScopedEnv no_appdata("APPDATA", std::nullopt);
  testutil::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
  testutil::ScopedEnv xdg_state("XDG_STATE_HOME", (dir / "state").string());
  testutil::ScopedEnv home("HOME", (dir / "home").string());
  for (const char* name : {"xdg/quivermoss", "xdg/brackfen", "quivermoss", "state/quivermoss",
                           "state/other", "home/AppData/Roaming/quivermoss"}) {
    MakeDir(name);
  }
  EXPECT_EQ(RunLinuxUninstall(true, "stable"), kLinuxPurgeMessage);
  EXPECT_FALSE(std::filesystem::exists(dir / "xdg" / "quivermoss"));
  EXPECT_FALSE(std::filesystem::exists(dir / "xdg" / "brackfen"));
  EXPECT_FALSE(std::filesystem::exists(dir / "state" / "quivermoss"));
  EXPECT_FALSE(std::filesystem::exists(dir / "home" / "AppData" / "Roaming" / "quivermoss"));
  EXPECT_TRUE(std::filesystem::exists(dir / "quivermoss"));  // not this root's
  EXPECT_TRUE(std::filesystem::exists(dir / "state" / "other"));
}

// A purge here deletes everything or nothing: a credential store that
// refuses, one out of reach that the configuration says keeps the key, or
// an autostart entry that cannot go, stops it before any folder is touched
// (the daemon runs on, the answer is the failure); a store out of reach
// when the configuration keeps no key in one lets the purge go on; once the
// folders go, the rest is done and the answer names what could not be
// removed.
TEST_F(UninstallTest, HereAPurgeDeletesAllOrNothing) {
  // Each row gives three answers, for the credential, autostart and lock-file steps, and the
  // checks then ask that folders and entry go together or stay together.
  testutil::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
  const std::filesystem::path entry = dir / "xdg" / "autostart" / "com.quivermoss.daemon.desktop";
  using Answer = base::Result<void>;
  const Answer ok;
  // The known error lies beneath the text, so the purge has to recognise an unreachable store by
  // the error wrapped inside and not by its wording. The message keeps the wording alone, which
  // the failing row below expects in full.
  const Answer no_store = base::Fail(
      base::Wrapf(base::WrapMessage("secret service: Cannot autolaunch D-Bus without X11 $DISPLAY",
                                    keychain::ErrNoCredentialStore),
                  "keychain: delete {}", base::Quote("com.quivermoss.daemon")));
  // A locked store was reached, so it does not count as out of reach: this error does not wrap
  // ErrNoCredentialStore and must stop the purge.
  const Answer locked = base::Fail(
      base::Error(R"(keychain: delete "com.quivermoss.daemon": secret service: entry is locked)"));
  const Answer refused = base::Fail(
      base::Error(R"(keychain: delete "com.quivermoss.daemon": secret service: Access denied)"));
  // A key that was never stored counts as deleted, so this answer must not stop anything.
  const Answer missing = base::Fail(keychain::ErrAPIKeyNotFound);
  const Answer entry_stuck = base::Fail(base::Error("remove autostart entry: denied"));
  // The lock files come after the folders, when nothing can be taken back, so this failure may
  // only end up in the message.
  const Answer lock_stuck =
      base::Fail(base::Error(R"(remove lock file "/run/x.lock": unlink /run/x.lock: busy)"));
  struct Row {
    const char* name;
    Answer credential;
    Answer autostart;
    Answer locks;
    std::string fails;  // "" when the purge goes through
    std::string message_tail;
    bool key_in_store = true;  // the configuration's "keychain"
    bool says_no_store = false;
  };
  // The two rows with no store to reach differ only in key_in_store. With false the purge goes on
  // and logs why; with true it fails, since a key might be left behind in the store.
  const std::vector<Row> rows = {
      {"every step done", ok, ok, ok, "", ""},
      {"no key stored", missing, ok, ok, "", ""},
      {"no store to reach, the configuration keeping no key in one", no_store, ok, ok, "", "",
       false, true},
      {"no store to reach, the configuration keeping the key in one", no_store, ok, ok,
       R"(purge credentials: delete credential "com.quivermoss.daemon": keychain: delete )"
       R"("com.quivermoss.daemon": secret service: Cannot autolaunch D-Bus without X11 $DISPLAY)",
       ""},
      {"a locked store", locked, ok, ok,
       R"(purge credentials: delete credential "com.quivermoss.daemon": keychain: delete )"
       R"("com.quivermoss.daemon": secret service: entry is locked)",
       ""},
      {"a store that fails to delete", refused, ok, ok,
       R"(purge credentials: delete credential "com.quivermoss.daemon": keychain: delete )"
       R"("com.quivermoss.daemon": secret service: Access denied)",
       ""},
      {"an autostart entry that cannot go", ok, entry_stuck, ok, "remove autostart entry: denied",
       ""},
      {"a lock file that cannot go after the folders", ok, ok, lock_stuck, "",
       R"( Not removed: remove lock file "/run/x.lock": unlink /run/x.lock: busy.)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* name : {"quivermoss", "brackfen"}) MakeDir(name);
    std::filesystem::create_directories(entry.parent_path());
    testutil::WriteFile(entry, "[Desktop Entry]\n");
    // Only the channel's own service gets the row's answer and the earlier product's always
    // succeeds, so each expected failure names exactly one service.
    delete_answer = [&](const std::string& service) -> Answer {
      return service == "com.quivermoss.daemon" ? row.credential : ok;
    };
    // A row that allows this step runs the real removal, so the entry's absence is checked on
    // disk. A refusing row returns its failure without touching the entry.
    remove_autostart = [&](std::string_view channel) -> Answer {
      return row.autostart ? RemoveAutostartEntry(channel) : row.autostart;
    };
    key_in_store = [&] { return row.key_in_store; };
    int lock_calls = 0;
    remove_lock_files = [&]() -> Answer {
      ++lock_calls;
      return row.locks;
    };
    base::LogCapture log;
    auto done = RunLinuxUninstall(true, "stable");
    // True also for the lock-file row: the step fails, yet the uninstall succeeds and only the
    // message tells of it.
    const bool through = row.fails.empty();
    if (through) {
      EXPECT_EQ(done, kLinuxPurgeMessage + row.message_tail);
    } else {
      EXPECT_THAT(done, FailsWith(row.fails));
    }
    // Both folders and the entry must share one fate in every row; a mix would mean that a purge
    // had stopped half way.
    EXPECT_EQ(std::filesystem::exists(dir / "quivermoss"), !through);
    EXPECT_EQ(std::filesystem::exists(dir / "brackfen"), !through);
    EXPECT_EQ(std::filesystem::exists(entry), !through);
    // The last step runs exactly once when the purge goes through, even if it fails, and not at
    // all when an earlier step has stopped it.
    EXPECT_EQ(lock_calls, through ? 1 : 0);
    // Once the entry went, no heartbeat of this process writes it again.
    EXPECT_EQ(
        watchdog::ReconcileBootstrap("com.quivermoss.daemon", (dir / "again.desktop").string())
            .has_value(),
        !through);
    // The probe writes to a path of its own, so its result tells only whether reconciling is held.
    // After a stopped purge the daemon runs on and must still be able to write its entry.
    EXPECT_EQ(std::filesystem::exists(dir / "again.desktop"), !through);
    std::filesystem::remove(dir / "again.desktop");
    // The hold would otherwise carry over to the next row, where a stopped purge is expected to
    // leave reconciling free.
    watchdog::ReleaseReconcile();
    // The text has to appear in the one row that continues without a store, and must be absent
    // from all others, including the row where the same error stops the purge.
    EXPECT_EQ(log.Contains("[localapi] uninstall: no credential store could be reached (" +
                           no_store.error().message() +
                           "); the configuration keeps no key in one, so none is deleted"),
              row.says_no_store);
  }
}

// A state folder that is the player's own link to a folder of his own goes
// with that folder's tree (never following a link in it); any other link
// in its place that leads somewhere stays, with what it leads to, named in
// the answer. Folders are told apart by what they are, not by their names:
// neither the home nor a folder above the link goes, by whatever name the
// link reaches it. The state folder lies outside the home.
class LinkedStateFolderTest : public UninstallTest {
 protected:
  // Declared first: kHis is made of them.
  std::filesystem::path real, link, target, outside, home;

  // The path is made canonical so that the only links on the way are those a row creates, and so
  // that paths in the expected messages match what the purge resolves.
  LinkedStateFolderTest()
      : real(std::filesystem::canonical(dir.path())),
        link(real / "state" / "quivermoss"),
        target(real / "elsewhere" / "qm"),
        outside(real / "outside.txt"),
        home(real / "home") {
    // Undoes the base fixture's APPDATA for the life of this object. These settings are destroyed
    // before the base's own, so the variable goes back step by step to its value before the test.
    env.emplace_back("APPDATA", std::nullopt);
    env.emplace_back("XDG_CONFIG_HOME", (real / "xdg").string());
    env.emplace_back("XDG_STATE_HOME", (real / "state").string());
    env.emplace_back("HOME", home.string());
  }

  // A row sets at most one of kept and fails; both empty means that link and target are expected
  // to go.
  struct Row {
    const char* name;
    std::function<void()> make;
    std::string kept;        // the target and why it stays ("" when all goes)
    std::string fails = {};  // or the failure in full, when the link stays for another cause
  };

  // The link inside the tree points at one of the player's files outside it. Removing the tree
  // must unlink that link; following it would delete the file, and HisLost would count it.
  void Fill() {
    std::filesystem::create_directories(target / "archives");
    testutil::WriteFile(target / "daemon.log", "log");
    testutil::WriteFile(target / "archives" / "Player_20261201T000000Z.log", "game");
    std::filesystem::create_symlink(outside, target / "outside");
  }
  // The path is stored as written and need not exist, so rows can make relative and dangling
  // links. The state folder must be there already, and Purge sees to that before it calls make.
  void OwnLinkTo(const std::filesystem::path& to) { std::filesystem::create_symlink(to, link); }
  // A bind mount of from at real/bind, gone with the next row.
  void Bind(const std::filesystem::path& from, const std::filesystem::path& at) {
    // Recorded in mounts so that Purge can unmount it before it clears the folders; a recursive
    // delete would otherwise run into the mounted folder.
    std::filesystem::create_directories(at);
    ASSERT_EQ(::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0)
        << base::StrError(errno);
    mounts.push_back(at);
  }
  // Quotes a path the way the uninstall's messages do.
  std::string Q(const std::filesystem::path& p) const { return base::Quote(p.string()); }

  // The player's own files outside the state folder: in his home, and one
  // the target's tree links to.
  const std::vector<std::pair<std::filesystem::path, std::string>> kHis = {
      {outside, "the player's own"},
      {home / "notes.txt", "notes"},
      {home / "x", "a plain file"},
      {home / "Documents" / "letter.txt", "a letter"},
      {home / ".local" / "state" / "other" / "history", "another program's"},
  };
  // A file counts as lost when it is missing or when its text has changed, so a file replaced
  // under the same name is noticed too.
  int HisLost() const {
    int lost = 0;
    for (const auto& [path, text] : kHis) {
      lost += !std::filesystem::exists(path) || testutil::ReadFile(path) != text;
    }
    return lost;
  }

  // Runs each row on a fresh tree and checks the answer, the link, the target and the player's
  // files. For the link to the home the tail reads: Not removed: remove state dir <link>: a link
  // to "<home>", kept with it: it is the home folder.
  void Purge(const std::vector<Row>& rows) {
    namespace fs = std::filesystem;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // Unmounting must come before the deletes below. The mounts are detached lazily, so one that
      // is still in use does not hold up the next row.
      for (const fs::path& at : mounts) ::umount2(at.c_str(), MNT_DETACH);
      mounts.clear();
      for (const char* name : {"elsewhere", "hop", "state", "home", "bind"}) {
        fs::remove_all(real / name);
      }
      fs::create_directories(real / "state");
      for (const auto& [path, text] : kHis) {
        fs::create_directories(path.parent_path());
        testutil::WriteFile(path, text);
      }
      // Made for every row, to show that the configuration folder goes whether or not the state
      // link can.
      MakeDir("xdg/quivermoss");
      row.make();
      const bool goes = row.kept.empty() && row.fails.empty();
      const std::string why = row.fails.empty() ? "a link to " + row.kept : row.fails;
      const std::string tail =
          goes ? "" : " Not removed: remove state dir " + link.string() + ": " + why + ".";
      EXPECT_EQ(RunLinuxUninstall(true, "stable"), kLinuxPurgeMessage + tail);
      EXPECT_FALSE(fs::exists(real / "xdg" / "quivermoss"));
      // The link shares its target's fate: removing only the link would leave the tree behind with
      // nothing pointing to it.
      EXPECT_EQ(fs::is_symlink(link), !goes);
      if (goes) {
        EXPECT_FALSE(fs::exists(target));
      } else if (row.fails.empty() && fs::is_directory(target)) {
        // Checked only where the row filled a target folder and the link was refused before any
        // delete. A row with fails set has already lost part of its tree, so its log proves
        // nothing.
        EXPECT_TRUE(fs::exists(target / "daemon.log"));
      }
      EXPECT_EQ(HisLost(), 0);
      // The folder that holds the link stays in every row, even when the link itself goes.
      EXPECT_TRUE(fs::exists(real / "state"));
    }
    // Frees the last row's mounts, so that deleting the temporary directory does not reach through
    // them.
    for (const fs::path& at : mounts) ::umount2(at.c_str(), MNT_DETACH);
  }

  // Paths now mounted by Bind; emptied at the start of each row.
  std::vector<std::filesystem::path> mounts;
  // A list, because its elements stay where they were built; each one restores its variable when
  // it is destroyed.
  std::list<testutil::ScopedEnv> env;
};

// Covers what one user can build alone. Links of his own are followed, through other links and
// ".." too, but the folder at the end must be a real folder, closed to other writers, and neither
// his home nor one that holds the link.
TEST_F(LinkedStateFolderTest, GoesWithItsFolderOnlyWhenAllIsThePlayers) {
  namespace fs = std::filesystem;
  // Messages name the resolved folder when the walk reached its end, as with the home reached
  // through "hop". When the walk broke off they name the link's own text, as in the row with ".."
  // after a plain file: shortening "x/.." by text would lead to Documents, but opening "x" as a
  // folder fails.
  Purge({
      {"his link to his folder",
       [&] {
         Fill();
         OwnLinkTo(target);
       },
       ""},
      {"his relative link to his folder",
       [&] {
         Fill();
         // Relative to the folder that holds the link, so from state/ this leads to elsewhere/qm.
         OwnLinkTo("../elsewhere/qm");
       },
       ""},
      {"his link through another link of his",
       [&] {
         Fill();
         fs::create_directory_symlink(real / "elsewhere", real / "hop");
         // The path crosses a second link, hop, which leads to elsewhere; as it is the player's
         // too, the walk may go on through it.
         OwnLinkTo(real / "hop" / "qm");
       },
       ""},
      {"his link with a .. after a folder",
       [&] {
         Fill();
         fs::create_directories(real / "elsewhere" / "sub");
         // The ".." steps back from a real folder, so the path ends at elsewhere/qm, as the kernel
         // would resolve it.
         OwnLinkTo(real / "elsewhere" / "sub" / ".." / "qm");
       },
       ""},
      {"a link that leads nowhere", [&] { OwnLinkTo(real / "gone"); }, ""},
      {"his link to a folder others may write",
       [&] {
         Fill();
         OwnLinkTo(target);
         // The mode is set outright, so the umask cannot narrow it and the message can state 0777.
         // Ownership alone is not enough: a folder that others may write can hold files that are
         // not the player's.
         fs::permissions(target, fs::perms::all);
       },
       Q(target) + ", kept with it: folder " + Q(target) +
           " may be written by group or others (mode 0777)"},
      {"his link to a file",
       [&] {
         fs::create_directories(target.parent_path());
         testutil::WriteFile(target, "x");
         OwnLinkTo(target);
       },
       Q(target) + ", kept with it: it is not a folder"},
      {"his link to the folder that holds it", [&] { OwnLinkTo(real / "state"); },
       Q(real / "state") + ", kept with it: it holds the link itself"},
      {"his link to his home", [&] { OwnLinkTo(home); },
       Q(home) + ", kept with it: it is the home folder"},
      {"his link to his home through a link of his",
       [&] {
         fs::create_directory_symlink(real, real / "hop");
         // hop leads to the common parent, so this reaches the home under another name, and the
         // refusal has to hold for that name too.
         OwnLinkTo(real / "hop" / "home");
       },
       Q(home) + ", kept with it: it is the home folder"},
      {"his link to a folder of his home, then .. to the home",
       [&] { OwnLinkTo(home / "Documents" / ".."); },
       Q(home) + ", kept with it: it is the home folder"},
      {"his link with a .. after a plain file", [&] { OwnLinkTo(home / "x" / ".." / "Documents"); },
       Q(home / "x" / ".." / "Documents") + ", kept with it: open " + (home / "x").string() +
           ": Not a directory"},
  });
}

// Shapes only root can make: another user's links and folders, and mounts
// (in the test's own mount namespace).
TEST_F(LinkedStateFolderTest, KeptWhenAnotherUserOrAMountIsOnTheWay) {
  namespace fs = std::filesystem;
  // Changing owners and mounting both need privileges, so an ordinary run skips the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user and to mount";
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << base::StrError(errno);
  // A new mount namespace can still share mount events with the one it was copied from. Making
  // everything private first keeps the bind mounts below out of the rest of the system.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const uid_t kOther = testutil::OtherUid();
  const std::string uid = "(uid " + std::to_string(kOther) + ")";
  const fs::path bind = real / "bind";
  Purge({
      {"his link to another user's folder",
       [&] {
         Fill();
         OwnLinkTo(target);
         // The result is dropped on purpose: if the change of owner failed, the folder would be
         // removed and the row would fail on its message.
         static_cast<void>(::chown(target.c_str(), kOther, kOther));
       },
       Q(target) + ", kept with it: folder " + Q(target) + " belongs to another user " + uid},
      {"another user's link",
       [&] {
         Fill();
         OwnLinkTo(target);
         // Changes the owner of the link itself; chown would follow it and change the target,
         // which is the case of the row before.
         static_cast<void>(::lchown(link.c_str(), kOther, kOther));
       },
       Q(target) + ", kept with it: the link belongs to another user " + uid},
      {"his link through another user's link",
       [&] {
         Fill();
         fs::create_directory_symlink(real / "elsewhere", real / "hop");
         // Here the player's own link is in order and the foreign one lies further along, so every
         // link on the way has to be checked and not just the first.
         static_cast<void>(::lchown((real / "hop").c_str(), kOther, kOther));
         OwnLinkTo(real / "hop" / "qm");
       },
       Q(real / "hop" / "qm") + ", kept with it: " + Q(real / "hop") +
           " on the way is another user's link " + uid},
      {"his link to the root", [&] { OwnLinkTo("/"); },
       Q("/") + ", kept with it: it holds the link itself"},
      {"his link to a bind mount of his home",
       [&] {
         Bind(home, bind);
         // The bind path shares no text with the home's path. Only device and inode show that both
         // are the same folder, so comparing names would let the home be deleted.
         OwnLinkTo(bind);
       },
       Q(bind) + ", kept with it: it is the home folder"},
      {"his link to a bind mount of the folder that holds it",
       [&] {
         Bind(real / "state", bind);
         OwnLinkTo(bind);
       },
       Q(bind) + ", kept with it: it holds the link itself"},
      {"his link to a bind mount of a folder above his home",
       [&] {
         Bind(real, bind);
         // This folder holds the home as well as the link; the answer gives the reason about the
         // link.
         OwnLinkTo(bind);
       },
       Q(bind) + ", kept with it: it holds the link itself"},
      {"his link to a folder with his home mounted in it",
       [&] {
         Fill();
         // The target passes the checks, so its tree is being removed when the mount point turns
         // up. The kernel refuses to unlink a mount point with "Device or resource busy", and the
         // home's files behind it must all survive.
         Bind(home, target / "mnt");
         OwnLinkTo(target);
       },
       "", "unlinkat " + (target / "mnt").string() + ": Device or resource busy"},
  });
}

// Another user who may rename in a folder on the link's way (a group folder
// of both, no sticky bit) swaps a folder there for his own link into the
// player's home, back and forth, while the player purges: a folder above
// the target (his link to ~/.local, where "state" names ~/.local/state), or
// the target itself (his link to ~/.local/state). The purge removes the
// target's tree or keeps it, never anything the swap leads to.
TEST_F(LinkedStateFolderTest, NothingElseGoesWhateverIsRenamedOnTheWay) {
  namespace fs = std::filesystem;
  if (!testutil::CanActAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  // Each purge meets the swap at an arbitrary moment, so the test repeats it to hit different
  // points of the walk and the removal.
  constexpr int kPurges = 60;
  const fs::path state_home = home / ".local" / "state";
  // Moves the state folder into the home for this test, so the swapped-in link leads straight to
  // where the player's other state files are.
  testutil::ScopedEnv xdg_state("XDG_STATE_HOME", state_home.string());
  const fs::path his_link = state_home / "quivermoss";
  // The other user must be able to pass through the temporary directory to reach the group folder,
  // but not to write in it.
  fs::permissions(real, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  struct Race {
    const char* name;
    std::string swapped;  // the name in the group folder he swaps
    fs::path his_target;  // where his link leads
  };
  // In the first race "a" is swapped, so "a/state" names either the target or the player's
  // ~/.local/state. In the second, "state" itself is either the target or a link to that same
  // folder.
  const Race races[] = {
      {"a folder above the target", "a", home / ".local"},
      {"the target itself", "state", state_home},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    const fs::path group = real / ("group-" + race.swapped);
    fs::create_directories(group / "a");
    ASSERT_EQ(::chown(group.c_str(), 0, testutil::OtherGid()), 0);
    // Group-writable without the sticky bit, so a member may rename entries he does not own; the
    // swap needs exactly that.
    ASSERT_EQ(::chmod(group.c_str(), 02775), 0);
    // The target is "state" in this folder; held open, it is reached whatever
    // its name is just now.
    const fs::path holder = race.swapped == "a" ? group / "a" : group;
    // A descriptor stays with the folder itself, not its name, so the set-up in each round lands
    // in the real folder even while the name leads elsewhere.
    const base::UniqueFd held(::open(holder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held.Valid());
    testutil::OtherUserTask racer([&](const std::function<void()>& ready) {
      const int at = ::open(group.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (at < 0 || ::symlinkat(race.his_target.c_str(), at, ".his") != 0) return 2;
      ready();
      // The exchange swaps both names in one step, so neither is missing in between. The loop has
      // no end of its own and its failures are ignored: once the purge has removed the target
      // there is nothing to swap until the next round makes it again.
      for (;;) ::renameat2(at, race.swapped.c_str(), at, ".his", RENAME_EXCHANGE);
    });
    ASSERT_TRUE(racer.Ready());
    int lost = 0, purged = 0;
    for (int round = 0; round < kPurges; ++round) {
      SCOPED_TRACE(round);
      // Written anew each round, so a loss is counted in the round that caused it.
      for (const auto& [path, text] : kHis) {
        fs::create_directories(path.parent_path());
        testutil::WriteFile(path, text);
      }
      // May fail because the target was kept last round or because the name is the other user's
      // link just now; both are expected.
      static_cast<void>(::mkdirat(held.Get(), "state", 0700));
      // O_NOFOLLOW refuses the other user's link, so the log below is never created in the
      // player's home by the test itself. In such a round the target just gets no new file.
      const base::UniqueFd target(
          ::openat(held.Get(), "state", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (target.Valid()) {
        base::UniqueFd log(
            ::openat(target.Get(), "daemon.log", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      }
      fs::remove(his_link);
      // Made again each round, since a purge that removes the target takes the link with it.
      fs::create_symlink(holder / "state", his_link);
      auto done = RunLinuxUninstall(true, "stable");
      ASSERT_TRUE(done.has_value()) << done.error().message();
      // Only counted for the printed figure: how often the target goes depends on timing, so no
      // number is required.
      purged += done->find("Not removed") == std::string::npos;
      const int round_lost = HisLost();
      EXPECT_EQ(round_lost, 0) << *done;
      // Counts rounds with a loss and not lost files, to match the number of purges it is printed
      // against.
      lost += round_lost > 0;
    }
    // The figure for bench/purge_race.sh.
    std::printf("purge race: outside lost in %d of %d purges, the target removed in %d\n", lost,
                kPurges, purged);
  }
}

// The earlier products' folders the purge keeps are named, in the answer and
// in a warning, when their daemon.json holds a key in plain text.
TEST_F(UninstallTest, KeptFoldersHoldingAPlainKeyAreNamed) {
  testutil::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
  struct Row {
    const char* name;
    std::string daemon_json;
    bool named;
  };
  // Only a non-empty value in valid JSON counts, under either key name and in any letter case. An
  // empty api_key beside "keychain" set to true is the normal state of a key kept in the store,
  // and must not be named.
  const std::vector<Row> rows = {
      {"an api_key", R"({"api_key":"qm_live_1"})", true},
      {"a key in other case", R"({"API_Key":"qm_live_1"})", true},
      {"a token used in place of a key", R"({"daemon_jwt":"eyJ"})", true},
      {"an empty key", R"({"api_key":"","keychain":true})", false},
      {"no key", R"({"cloud_api_url":"https://x"})", false},
      {"not JSON", "api_key", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool purge : {false, true}) {
      std::filesystem::remove_all(dir / "tarnwick-daemon");
      std::filesystem::create_directories(dir / "tarnwick-daemon");
      testutil::WriteFile(dir / "tarnwick-daemon" / "daemon.json", row.daemon_json);
      MakeDir("brackfen");
      // A key in the folder that the purge removes is not named in either pass, not even without
      // purge, when the folder is still there: the search covers only folders that a purge would
      // keep.
      testutil::WriteFile(dir / "brackfen" / "daemon.json", R"({"api_key":"purged"})");
      base::LogCapture log;
      auto done = RunLinuxUninstall(purge, "stable");
      ASSERT_TRUE(done.has_value()) << done.error().message();
      const std::string kept = (dir / "tarnwick-daemon").string();
      const std::string tail =
          " An earlier product's folder is kept and still holds an API key in plain text: " + kept +
          " (delete it to remove the key).";
      // The sentence depends only on what the kept folder holds, so it follows the short message
      // just as it follows the purge message.
      EXPECT_EQ(*done, (purge ? kLinuxPurgeMessage : kLinuxShortMessage) + (row.named ? tail : ""));
      EXPECT_EQ(log.Contains("[localapi] warn: uninstall: \"" + kept +
                             "\" still holds an API key in plain text"),
                row.named);
      // Naming the folder is all that happens; deleting it is left to its owner.
      EXPECT_TRUE(std::filesystem::exists(dir / "tarnwick-daemon" / "daemon.json"));
    }
  }
}

TEST_F(UninstallTest, RemovingTheAutostartEntry) {
  testutil::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
  const std::filesystem::path entry = dir / "xdg" / "autostart" / "com.quivermoss.daemon.desktop";
  EXPECT_TRUE(RemoveAutostartEntry("stable").has_value());  // not there: done

  testutil::WriteFile(dir / "mine.desktop", "[Desktop Entry]\n");
  std::filesystem::create_directories(entry.parent_path());
  std::filesystem::create_symlink(dir / "mine.desktop", entry);
  EXPECT_TRUE(RemoveAutostartEntry("stable").has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(entry));
  EXPECT_TRUE(std::filesystem::exists(dir / "mine.desktop"));  // the link goes, not its target

  // A directory in the entry's place cannot be unlinked, so this is a failure that occurs for root
  // as well, unlike a folder that is merely not writable.
  std::filesystem::create_directories(entry);
  EXPECT_THAT(RemoveAutostartEntry("stable"),
              FailsWith("remove autostart entry: unlink " + entry.string() + ": Is a directory"));
  // Replaces the operation to show that the uninstall goes through it, and that its failure
  // becomes the uninstall's own result, unchanged.
  remove_autostart = [](std::string_view) -> base::Result<void> {
    return base::Fail(base::Error("remove autostart entry: denied"));
  };
  MakeDir("quivermoss");
  EXPECT_THAT(RunLinuxUninstall(false, "stable"), FailsWith("remove autostart entry: denied"));
  EXPECT_TRUE(std::filesystem::exists(dir / "quivermoss"));
}

// ---- The endpoint over an uninstaller ------------------------------------------------

class Recorded final : public Uninstaller {
 public:
  // One element for each request, holding the purge flag as the server parsed it from the query.
  std::vector<bool> purges;
  base::Result<std::string> answer = std::string("bye");
  base::Result<std::string> Run(bool purge) override {
    purges.push_back(purge);
    return answer;
  }
};

TEST_F(UninstallTest, TheEndpoint) {
  auto server = Started();
  Recorded uninstaller;
  server->SetUninstaller(&uninstaller);
  const int port = server->BoundPort();

  // Only the exact text "true" asks for a purge; "TRUE" and "1" run a plain uninstall, so a
  // loosely written request never deletes data. Each call is answered with a failure, which must
  // give status 500 and the message as it is.
  for (const char* target :
       {"/api/v1/system/uninstall", "/api/v1/system/uninstall?purge=TRUE",
        "/api/v1/system/uninstall?purge=1", "/api/v1/system/uninstall?purge=true"}) {
    SCOPED_TRACE(target);
    uninstaller.answer = base::Fail(base::Error("remove config dir X: busy"));
    Answer a = Call(port, "POST", target);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "{\"status\":\"error\",\"message\":\"remove config dir X: busy\"}\n");
  }
  EXPECT_THAT(uninstaller.purges, ElementsAre(false, false, false, true));
  // The error is wrapped, so the server has to look through the chain to choose 400 over 500.
  uninstaller.answer = base::Fail(base::Wrap(ErrUninstallNotSupported, "wrapped"));
  EXPECT_EQ(Call(port, "POST", "/api/v1/system/uninstall").status, 400);

  // Written on the exit thread and read by the test, hence atomic.
  std::atomic<base::SteadyTime> exit_at{};
  exit_process = [&](int code) {
    // The time is stored before the exit is recorded, so a test that sees the exit also sees its
    // time.
    exit_at = clock.SteadyNow();
    std::lock_guard lock(mu);
    exits.push_back(code);
  };
  uninstaller.answer = kShortMessage;
  Connection open(port);  // a request still open does not hold the exit back
  // The blank line that ends the headers is left out, so this request never completes and its
  // connection stays busy.
  open.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
  Answer a = Call(port, "POST", "/api/v1/system/uninstall");
  // The fake clock has not moved since the request, so this is the time of the answer, and the
  // list of exits must still be empty.
  const base::SteadyTime answered = clock.SteadyNow();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"status\":\"scheduled\",\"message\":\"" + kShortMessage + "\"}\n");
  EXPECT_THAT(Exits(), IsEmpty());
  // The process ends about 200 ms after the answer.
  EXPECT_TRUE(testutil::WaitFor([&] {
    clock.Advance(5ms);
    return !Exits().empty();
  }));
  EXPECT_EQ(Exits(), std::vector<int>{0});
  // With steps of 5 ms the 200 ms take at least 40 advances; an earlier exit could cut the answer
  // off.
  EXPECT_GE(exit_at.load() - answered, kUninstallExitDelay);
  // The clock keeps moving until the exit task has armed its wait and run,
  // which a loaded machine (or a sanitizer) can hold back for many steps: the
  // bound shows only that the open request did not hold the exit back until
  // the server drops it at its header deadline.
  EXPECT_LT(exit_at.load() - answered, platform::HttpServerOptions{}.header_timeout);
}

// ---- The Windows steps, through the replaceable operations ---------------------------

TEST_F(UninstallTest, TasksOnlyWithoutPurge) {
  // The folder exists to show that a run without purge leaves it alone while all six task calls
  // are made.
  MakeDir("quivermoss");
  EXPECT_EQ(RunWindowsUninstall(false, "stable"), kShortMessage);
  EXPECT_EQ(schtasks, kSixCalls);
  EXPECT_THAT(deleted, IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(dir / "quivermoss"));
}

// The earlier product's key goes only on "stable", but its "brackfen" folder goes on each channel.
// The task calls are the same six throughout, because task names do not depend on the channel.
TEST_F(UninstallTest, PurgeOnEachChannel) {
  struct Row {
    std::string channel;
    std::vector<std::string> services;
    std::string config_dir;
  };
  const Row rows[] = {
      {"stable", {"com.quivermoss.daemon", "com.brackfen.daemon"}, "quivermoss"},
      {"staging", {"com.quivermoss.daemon.staging"}, "quivermoss-staging"},
      {"ci", {"com.quivermoss.daemon.ci"}, "quivermoss-ci"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.channel);
    schtasks.clear();
    deleted.clear();
    for (const char* name : {"quivermoss", "quivermoss-staging", "quivermoss-ci", "brackfen",
                             "tarnwick-companion", "tarnwick-daemon"}) {
      MakeDir(name);
    }
    EXPECT_EQ(RunWindowsUninstall(true, r.channel), kPurgeMessage);
    EXPECT_EQ(deleted, r.services);
    EXPECT_EQ(schtasks, kSixCalls);
    EXPECT_FALSE(std::filesystem::exists(dir / r.config_dir));
    EXPECT_FALSE(std::filesystem::exists(dir / "brackfen"));
    EXPECT_TRUE(std::filesystem::exists(dir / "tarnwick-companion"));
    EXPECT_TRUE(std::filesystem::exists(dir / "tarnwick-daemon"));
  }
}

TEST_F(UninstallTest, PurgeFailures) {
  struct Row {
    std::string name;
    std::function<base::Result<void>(const std::string&)> remove;
    bool appdata;
    std::string want;  // empty: success
  };
  const base::Error denied("keychain: delete \"x\": access denied");
  // A failing step does not keep the next from being tried: the second key is still attempted,
  // then the directories, and the failures are joined by line breaks. In the last row that makes
  // three lines, two for the keys and one for APPDATA.
  const Row rows[] = {
      {"no stored keys", [](const std::string&) { return base::Fail(keychain::ErrAPIKeyNotFound); },
       true, ""},
      {"a key that will not go",
       [&](const std::string& s) -> base::Result<void> {
         // Fails the first service only, so the text must name one key while the recorder still
         // shows both attempts.
         if (s == "com.quivermoss.daemon") return base::Fail(denied);
         return {};
       },
       true,
       "purge credentials: delete credential \"com.quivermoss.daemon\": keychain: delete \"x\": "
       "access denied"},
      {"neither key goes", [&](const std::string&) { return base::Fail(denied); }, true,
       "purge credentials: delete credential \"com.quivermoss.daemon\": keychain: delete \"x\": "
       "access denied\ndelete credential \"com.brackfen.daemon\": keychain: delete \"x\": access "
       "denied"},
      {"APPDATA empty, keys purged first", [](const std::string&) { return base::Result<void>{}; },
       false, "APPDATA env var is empty; cannot purge config"},
      {"both steps fail", [&](const std::string&) { return base::Fail(denied); }, false,
       "purge credentials: delete credential \"com.quivermoss.daemon\": keychain: delete \"x\": "
       "access denied\ndelete credential \"com.brackfen.daemon\": keychain: delete \"x\": access "
       "denied\nAPPDATA env var is empty; cannot purge config"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    schtasks.clear();
    deleted.clear();
    delete_answer = r.remove;
    std::optional<testutil::ScopedEnv> empty;
    // An empty APPDATA makes the directory step fail before it removes anything. The optional
    // restores the variable at the end of the row.
    if (!r.appdata) empty.emplace("APPDATA", "");
    auto got = RunWindowsUninstall(true, "stable");
    // Holds in every row, so neither a failing key nor a missing APPDATA shortens the list of keys
    // tried.
    EXPECT_EQ(deleted, (std::vector<std::string>{"com.quivermoss.daemon", "com.brackfen.daemon"}));
    if (r.want.empty()) {
      EXPECT_EQ(got, kPurgeMessage);
      EXPECT_EQ(schtasks, kSixCalls);
    } else {
      EXPECT_THAT(got, FailsWith(r.want));
      EXPECT_THAT(schtasks, IsEmpty());  // the tasks stay registered
    }
  }
}

TEST_F(UninstallTest, ARemovalFailureNamesTheDirectory) {
  // Root is not bound by permission bits, so the removal would succeed and there would be no
  // failure to look at.
  if (::geteuid() == 0) GTEST_SKIP() << "root removes what it likes";
  MakeDir("quivermoss");
  ::chmod((dir / "quivermoss" / "sub").c_str(), 0500);
  // With mode 0500 on "sub" its file cannot be unlinked, so the removal fails inside the tree, yet
  // the message starts with the configuration folder. The mode is put back before the check, so
  // the temporary directory can be deleted whatever the result.
  auto got = RunWindowsUninstall(true, "stable");
  ::chmod((dir / "quivermoss" / "sub").c_str(), 0700);
  EXPECT_THAT(got, testutil::FailsWithPrefix("remove config dir " + (dir / "quivermoss").string() +
                                             ": unlinkat "));
}

TEST_F(UninstallTest, TaskSchedulerFailuresStopTheStep) {
  struct Row {
    std::string name;
    std::string fail_on;  // the call (args joined) that fails
    std::string want;
    size_t calls;
  };
  // calls is the position of the failing call in kSixCalls: deleting the second legacy task is the
  // fourth call, so four are recorded and the last two never run.
  const Row rows[] = {
      {"the first legacy task", "/End /TN Brackfen-Daemon",
       "schtasks /End Brackfen-Daemon: access denied", 1},
      {"deleting the second legacy task", "/Delete /TN Tarnwick-Companion-Daemon /F",
       "schtasks /Delete Tarnwick-Companion-Daemon: access denied", 4},
      {"deleting the current task", "/Delete /TN Quivermoss-Daemon /F",
       "schtasks /Delete Quivermoss-Daemon: access denied", 5},
      {"ending the current task", "/End /TN Quivermoss-Daemon",
       "schtasks /End Quivermoss-Daemon: access denied", 6},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    schtasks.clear();
    schtasks_answer = [&](const Args& args) -> base::Result<void> {
      std::string joined;
      // Joins with single blanks, so that {"/End", "/TN", "X"} becomes "/End /TN X" and can be
      // compared with fail_on.
      for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
      if (joined == r.fail_on) return base::Fail(base::Error("access denied"));
      return {};
    };
    EXPECT_THAT(RunWindowsUninstall(false, "stable"), FailsWith(r.want));
    // Compares with the first calls of the full list, which checks the order up to the failure and
    // that nothing follows it.
    EXPECT_EQ(schtasks, std::vector<Args>(kSixCalls.begin(), kSixCalls.begin() + r.calls));
  }
}

TEST(ClassifySchtasks, OutputsThatMeanDone) {
  const Args args = {"/End", "/TN", "Brackfen-Daemon"};
  const base::Error exit1("exit status 1");
  struct Row {
    std::string name;
    std::optional<base::Error> failure;
    std::string output;
    std::string want;  // empty: success
  };
  // The outputs that count as done all come with exit status 1, so the decision rests on the text,
  // in any letter case ("Not Running"). The last two rows stay failures; their output is quoted
  // trimmed, and an empty one leaves "(output: )".
  const Row rows[] = {
      {"success", std::nullopt, "SUCCESS: The scheduled task was terminated.", ""},
      {"no such file", exit1, "ERROR: The system cannot find the file specified.\r\n", ""},
      {"no such task", exit1,
       "ERROR: The specified task name \"\\Brackfen-Daemon\" does not exist in the system.", ""},
      {"task does not exist", exit1, "ERROR: Task does not exist", ""},
      {"not running", exit1, "ERROR: The task is Not Running.", ""},
      {"not currently running", exit1, "INFO: The task is not currently running.", ""},
      {"access denied", exit1, "  ERROR: Access is denied.\r\n",
       "schtasks /End /TN Brackfen-Daemon failed: exit status 1 (output: ERROR: Access is "
       "denied.)"},
      {"could not start", base::Error("exec: \"schtasks\": No such file or directory"), "",
       "schtasks /End /TN Brackfen-Daemon failed: exec: \"schtasks\": No such file or directory "
       "(output: )"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = detail::ClassifySchtasks(args, {r.failure, r.output});
    if (r.want.empty()) {
      EXPECT_TRUE(got);
    } else {
      EXPECT_THAT(got, FailsWith(r.want));
      ASSERT_FALSE(got);
      // The original failure has to stay in the chain, so callers can still test for it beneath
      // the longer message.
      EXPECT_TRUE(base::Is(got.error(), *r.failure));
    }
  }
}

// The default runner, against a stand-in "schtasks" on PATH.
TEST(RunSchtasks, RunsTheProgramAndReadsItsOutput) {
  testutil::TempDir bin;
  const auto script = bin / "schtasks";
  // The script picks its answer by task name. "Gone" writes to standard error and "Locked" to
  // standard output, so both calls are classified correctly only if the two streams are captured
  // together.
  testutil::WriteFile(script,
                      "#!/bin/sh\n"
                      "case \"$2 $3\" in\n"
                      "  '/TN Gone') echo 'ERROR: The system cannot find the file specified.' >&2;"
                      " exit 1 ;;\n"
                      "  '/TN Locked') echo 'ERROR: Access is denied.'; exit 1 ;;\n"
                      "esac\n"
                      "echo \"SUCCESS: $*\"\n");
  ::chmod(script.c_str(), 0755);
  testutil::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  EXPECT_TRUE(RunSchtasks({"/End", "/TN", "Quivermoss-Daemon"}));
  EXPECT_TRUE(RunSchtasks({"/End", "/TN", "Gone"}));
  EXPECT_THAT(RunSchtasks({"/Delete", "/TN", "Locked", "/F"}),
              FailsWith("schtasks /Delete /TN Locked /F failed: exit status 1 (output: ERROR: "
                        "Access is denied.)"));

  // RunCommand returns the output as written, with its line break; the trimming seen in the
  // message above is done by ClassifySchtasks.
  auto run = detail::RunCommand("schtasks", {"/Query", "/TN", "Locked"}, 10s);
  EXPECT_EQ(run.output, "ERROR: Access is denied.\n");
  // Points PATH at a folder that does not exist, so the program cannot be found and the failure is
  // one of starting it, not an exit status.
  testutil::ScopedEnv nowhere("PATH", bin.path().string() + "/none");
  EXPECT_THAT(RunSchtasks({"/End", "/TN", "X"}),
              FailsWith("schtasks /End /TN X failed: exec: \"schtasks\": No such file or "
                        "directory (output: )"));
}

TEST(RunCommand, ARunOutOfTimeIsKilled) {
  base::FakeClock clock;
  testutil::TempDir dir;
  const std::string ready = (dir / "ready").string();
  // RunCommand blocks until the command ends, so it runs on another thread while this one moves
  // the clock. After "-c" and the script, the next argument becomes $0, which is how the shell
  // learns the path of the ready file. The exec puts sleep in the shell's place, so the kill hits
  // the sleeping process itself and leaves no child behind.
  auto run = std::async(std::launch::async, [&] {
    return detail::RunCommand("sh", {"-c", "echo started; : > \"$0\"; exec sleep 60", ready}, 30s,
                              clock);
  });
  // Time moves only once the line is written: a slow start would otherwise
  // be killed before it printed anything.
  ASSERT_TRUE(testutil::WaitFor([&] { return std::filesystem::exists(ready); }));
  while (run.wait_for(10ms) != std::future_status::ready) clock.Advance(1s);
  auto out = run.get();
  // What the command printed before it was killed is kept beside the timeout failure.
  EXPECT_EQ(out.output, "started\n");
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->message(), "timed out after 30s");
}

}  // namespace
}  // namespace qm::localapi
