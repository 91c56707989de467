/*
 * Runs the migration on real files in temporary folders and checks the resulting trees, contents,
 * modes and log lines. One group drives RunConfigDirMigration, MigrateConfigDir and CopyFile with
 * the environment pointed into a scratch folder, so that the code resolves its paths there. A
 * second compares what PlannedMoves derives from sets of environment variables. A third hands
 * MoveToFolders a fixed plan and runs each case twice, with the state folder on the same file
 * system and on another, because a rename works in the first and a copy is needed in the second.
 */
#include "services/daemon/internal/migrate/migrate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include "pkg/base/log.h"
#include "pkg/base/os_error.h"
#include "pkg/base/text.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"

namespace qm::migrate {
namespace {

namespace fs = std::filesystem;
using testutil::FailsWith;
using testutil::FailsWithPrefix;
using testutil::ScopedEnv;

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type bits and keeps the permissions, so results compare directly with values such as
// 0600u. When the lookup fails the expectation fails and the zeroed st yields 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The mode is set by a chmod after the write, because the umask would otherwise take bits away at
// creation: the 0666 state file below has to be really writable by others to be refused.
void WriteMode(const fs::path& p, const std::string& content, mode_t mode) {
  fs::create_directories(p.parent_path());
  testutil::WriteFile(p, content);
  ::chmod(p.c_str(), mode);
}

// Every entry under dir, "name" or "sub/name", sorted.
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> out;
  // A missing folder gives the same empty list as an empty one, so a test that cares about the
  // difference checks fs::exists as well.
  if (!fs::exists(dir)) return out;
  // The iterator lists symbolic links but does not descend into linked folders. Names with a
  // leading dot are listed too, so a leftover ".migrate-*.tmp" makes an exact comparison fail.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(e.path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// With APPDATA set to the scratch folder, the legacy folders and the target are siblings in it,
// and settings and state share the one target folder. dir_ has to stay declared before the two
// variables, since members are built in declaration order and both initializers read its path.
class MigrateTest : public ::testing::Test {
 protected:
  MigrateTest() : appdata_("APPDATA", dir_.path().string()), home_("HOME", dir_.path().string()) {}
  fs::path Legacy(const std::string& name) const { return dir_ / name; }
  fs::path Target() const { return dir_ / "quivermoss"; }

  testutil::TempDir dir_;
  ScopedEnv appdata_, home_;
};

TEST_F(MigrateTest, CopiesWithoutOverwritingAndFirstLegacyWins) {
  WriteMode(Legacy("tarnwick-companion") / "daemon.json", R"({"from":"companion"})", 0600);
  WriteMode(Legacy("brackfen") / "daemon.json", R"({"from":"brackfen"})", 0644);
  WriteMode(Legacy("brackfen") / "credentials" / "x", "c", 0640);
  // State entries are moved once by MoveToFolders, never copied.
  WriteMode(Legacy("brackfen") / "daemon-state.json", "{}", 0644);
  WriteMode(Legacy("brackfen") / "archives" / "Player_1.log", "log", 0640);
  // This entry would be the only thing copied from tarnwick-daemon, so the log expected below has
  // no "copied" line between that folder's start and completion lines.
  WriteMode(Legacy("tarnwick-daemon") / "dispatch-buffer.jsonl", "{\"secret\":\"k1\"}\n", 0600);
  base::LogCapture log;
  RunConfigDirMigration();

  // archives and daemon-state.json are absent because RunConfigDirMigration passes an empty state
  // folder, which makes Walk return at a state entry before it creates anything.
  EXPECT_EQ(Tree(Target()),
            (std::vector<std::string>{"credentials", "credentials/x", "daemon.json"}));
  EXPECT_EQ(testutil::ReadFile(Target() / "daemon.json"), R"({"from":"companion"})");
  // Copies are never wider than owner read and write.
  EXPECT_EQ(ModeOf(Target() / "daemon.json"), 0600u);
  // The source is 0640, and CopyFile creates the copy with 0640 & 0600 = 0600, so the group's read
  // bit is lost on the way.
  EXPECT_EQ(ModeOf(Target() / "credentials" / "x"), 0600u);
  EXPECT_EQ(testutil::ReadFile(Legacy("brackfen") / "daemon.json"), R"({"from":"brackfen"})");
  EXPECT_TRUE(fs::exists(Legacy("tarnwick-daemon") / "dispatch-buffer.jsonl"));

  const std::string a = "\"" + Legacy("tarnwick-companion").string() + "\"";
  const std::string t = "\"" + Target().string() + "\"";
  // The whole log is compared, so silence counts too: brackfen's daemon.json is passed over
  // without a line because the copy from tarnwick-companion is already there, and its state
  // entries are skipped without one as well.
  const std::vector<std::string> want = {
      "[migrate] migrating config dir " + a + " → " + t + " (copy-not-move, per-file)",
      "[migrate] copied \"daemon.json\"",
      "[migrate] migration complete: " + a + " → " + t,
      "[migrate] migrating config dir \"" + Legacy("tarnwick-daemon").string() + "\" → " + t +
          " (copy-not-move, per-file)",
      "[migrate] migration complete: \"" + Legacy("tarnwick-daemon").string() + "\" → " + t,
      "[migrate] migrating config dir \"" + Legacy("brackfen").string() + "\" → " + t +
          " (copy-not-move, per-file)",
      "[migrate] copied \"credentials/x\"",
      "[migrate] migration complete: \"" + Legacy("brackfen").string() + "\" → " + t,
  };
  EXPECT_EQ(log.Messages(), want);
  // k1 occurs only inside the event buffer's content, so finding it in a line would mean that file
  // contents reach the log.
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("k1"), std::string::npos);

  // Next start: a file removed from the target comes back, an edited one stays.
  fs::remove(Target() / "credentials" / "x");
  testutil::WriteFile(Target() / "daemon.json", "edited");
  // Copying has no memory of earlier runs; the sole test is whether the target exists. That is why
  // the deleted credentials/x returns from brackfen, and why state entries, whose deletion means
  // something, have to be moved instead.
  RunConfigDirMigration();
  EXPECT_EQ(testutil::ReadFile(Target() / "credentials" / "x"), "c");
  EXPECT_EQ(testutil::ReadFile(Target() / "daemon.json"), "edited");
}

// An earlier release's undelivered events and state move into today's
// folder once; once delivered (the file removed), nothing brings them back.
// What others could have written stays where it is.
TEST_F(MigrateTest, LegacyStateMovesOnceAndIsNeverCopiedBack) {
  WriteMode(Legacy("brackfen") / "daemon.json", "{}", 0600);
  WriteMode(Legacy("brackfen") / "dispatch-buffer.jsonl", "{\"event_id\":\"b1\"}\n", 0644);
  WriteMode(Legacy("brackfen") / "archives" / "Player_1.log", "log", 0640);
  WriteMode(Legacy("tarnwick-daemon") / "daemon-state.json", "{\"auth_attempts\":1}", 0666);
  // Stands for one daemon start: the state entries are moved first, then the settings copied. The
  // returned lines are those MoveToFolders hands to its callback; RunConfigDirMigration logs
  // through base::Logf and adds nothing to them.
  auto start = [&] {
    std::vector<std::string> lines;
    MoveToFolders(PlannedMoves(), [&](const std::string& l) { lines.push_back(l); });
    RunConfigDirMigration();
    return lines;
  };
  const std::vector<std::string> lines = start();
  EXPECT_EQ(Tree(Target()), (std::vector<std::string>{"archives", "archives/Player_1.log",
                                                      "daemon.json", "dispatch-buffer.jsonl"}));
  // Written as 0644, the file has bits in 0077, so MoveFile narrows it to 0644 & 0600 = 0600
  // before the rename carries that mode along. Being readable by others does not stop a state file
  // from moving; being writable does.
  EXPECT_EQ(ModeOf(Target() / "dispatch-buffer.jsonl"), 0600u);
  EXPECT_EQ(ModeOf(Target() / "archives" / "Player_1.log"), 0600u);
  // The emptied archives folder is gone, while daemon.json stays: a legacy place has everything
  // unset, so its settings are left for the copying step.
  EXPECT_EQ(Tree(Legacy("brackfen")), std::vector<std::string>{"daemon.json"});
  const std::string state = (Legacy("tarnwick-daemon") / "daemon-state.json").string();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[migrate] warn: move " + base::Quote(state) + " → " +
                          base::Quote((Target() / "daemon-state.json").string()) + ": " +
                          base::Quote(state) +
                          " may be written by group or others (mode 0666) — left in place"),
            lines.end())
      << testing::PrintToString(lines);

  fs::remove(Target() / "dispatch-buffer.jsonl");  // delivered
  // The second start finds no buffer in brackfen to move, and the copying step passes over state
  // names, so the delivered events stay gone. The 0666 state file is refused again.
  start();
  EXPECT_FALSE(fs::exists(Target() / "dispatch-buffer.jsonl"));
  EXPECT_FALSE(fs::exists(Target() / "daemon-state.json"));
}

TEST_F(MigrateTest, NothingToDoAndSkips) {
  base::LogCapture log;
  RunConfigDirMigration();
  // A missing legacy folder returns before the "migrating" line and before Walk, which is what
  // would create the target folder. A start with nothing to migrate therefore leaves no trace.
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_FALSE(fs::exists(Target()));
}

TEST_F(MigrateTest, WithoutAppdataTheXdgConfigFolderIsTheRoot) {
  // Overrides the value the fixture set, for this test alone. HOME still names the scratch folder,
  // so the root found here has to come from XDG_CONFIG_HOME.
  ScopedEnv no_appdata("APPDATA", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir_ / "xdg").string());
  WriteMode(dir_ / "xdg" / "brackfen" / "daemon.json", "{}", 0600);
  RunConfigDirMigration();
  EXPECT_EQ(testutil::ReadFile(dir_ / "xdg" / "quivermoss" / "daemon.json"), "{}");
  EXPECT_FALSE(fs::exists(Target()));
}

TEST_F(MigrateTest, LegacyPathThatIsAFileFailsAndOthersGoOn) {
  testutil::WriteFile(Legacy("tarnwick-companion"), "not a dir");
  WriteMode(Legacy("brackfen") / "daemon.json", "{}", 0600);
  EXPECT_THAT(MigrateConfigDir(Legacy("tarnwick-companion"), Target()),
              FailsWith("migrate: old path \"" + Legacy("tarnwick-companion").string() +
                        "\" is not a directory"));
  base::LogCapture log;
  RunConfigDirMigration();
  // tarnwick-companion is handled first, so its failure is the first message. The loop logs the
  // error and goes on, which is how brackfen's daemon.json still arrives.
  EXPECT_EQ(log.Messages().front(), "[quivermoss-daemon] warn: config-dir migration \"" +
                                        Legacy("tarnwick-companion").string() + "\" → \"" +
                                        Target().string() + "\" failed: migrate: old path \"" +
                                        Legacy("tarnwick-companion").string() +
                                        "\" is not a directory");
  EXPECT_TRUE(fs::exists(Target() / "daemon.json"));
  EXPECT_TRUE(MigrateConfigDir((dir_ / "absent").string(), Target()).has_value());
}

TEST_F(MigrateTest, SymbolicLinksAndOtherFilesAreNotFollowed) {
  const fs::path old = Legacy("brackfen");
  WriteMode(dir_ / "outside" / "secret.txt", "outside secret", 0600);
  WriteMode(old / "daemon.json", "{}", 0600);
  fs::create_symlink(dir_ / "outside" / "secret.txt", old / "linked.json");
  // A link to a folder is not a directory to lstat, so Walk treats it as a single entry that is
  // not a regular file and never lists what lies behind it.
  fs::create_directory_symlink(dir_ / "outside", old / "linked-dir");
  base::LogCapture log;
  ASSERT_TRUE(MigrateConfigDir(old, Target()).has_value());
  EXPECT_EQ(Tree(Target()), std::vector<std::string>{"daemon.json"});
  EXPECT_TRUE(log.Contains("[migrate] warn: \"" + (old / "linked.json").string() +
                           "\" is not a regular file — skipping"));

  // A legacy directory that is itself a link is looked up, but its tree is
  // not entered through the link.
  fs::create_directory_symlink(dir_ / "outside", Legacy("tarnwick-daemon"));
  // MigrateConfigDir accepts the link because it uses stat, which follows it. Walk then looks at
  // the same path with lstat, sees no directory, and returns without a warning because the target
  // folder already exists from the call above. The result is success with nothing copied.
  ASSERT_TRUE(MigrateConfigDir(Legacy("tarnwick-daemon"), Target()).has_value());
  EXPECT_FALSE(fs::exists(Target() / "secret.txt"));
}

TEST_F(MigrateTest, SubdirectoryThatCannotBeMadeSkipsItsSubtree) {
  const fs::path old = Legacy("brackfen");
  WriteMode(old / "archives" / "a.log", "a", 0600);
  WriteMode(old / "archives" / "deep" / "b.log", "b", 0600);
  WriteMode(old / "z.json", "z", 0600);
  fs::create_directories(Target());
  testutil::WriteFile(Target() / "archives", "a file in the way");
  base::LogCapture log;
  // The two-argument form passes the target as the state folder too, so archives is copied here;
  // RunConfigDirMigration would skip it by name and never meet the obstacle.
  ASSERT_TRUE(MigrateConfigDir(old, Target()).has_value());
  int mkdir_warnings = 0;
  for (const std::string& m : log.Messages()) {
    if (m.starts_with("[migrate] warn: mkdir \"" + (Target() / "archives").string() + "\": ")) {
      EXPECT_TRUE(m.ends_with(" — skipping subtree")) << m;
      ++mkdir_warnings;
    }
  }
  // One warning, not two: Walk gives up on archives before listing it, so archives/deep is never
  // tried. z.json comes later in byte order and shows that the siblings go on.
  EXPECT_EQ(mkdir_warnings, 1);
  EXPECT_EQ(Tree(Target()), (std::vector<std::string>{"archives", "z.json"}));
}

TEST_F(MigrateTest, CopyFileNeverReplacesAndLeavesNoPartialFile) {
  WriteMode(dir_ / "src.json", "new content", 0644);
  testutil::WriteFile(dir_ / "dst.json", "existing");
  // An existing target counts as success, so a caller cannot tell from the result whether bytes
  // were copied.
  EXPECT_TRUE(detail::CopyFile((dir_ / "src.json").string(), (dir_ / "dst.json").string(), 0644)
                  .has_value());
  EXPECT_EQ(testutil::ReadFile(dir_ / "dst.json"), "existing");

  ASSERT_TRUE(
      detail::CopyFile((dir_ / "src.json").string(), (dir_ / "d" / "e" / "out.json").string(), 0644)
          .has_value());
  EXPECT_EQ(testutil::ReadFile(dir_ / "d" / "e" / "out.json"), "new content");
  // Both missing parents, d and d/e, are made by CopyFile itself, closed to group and others
  // whatever the mode asked for the file.
  EXPECT_EQ(ModeOf(dir_ / "d"), 0700u);
  EXPECT_EQ(ModeOf(dir_ / "d" / "e" / "out.json"), 0600u);

  // Only regular files are copied.
  fs::create_directory(dir_ / "srcdir");
  // Opening a directory for reading succeeds, so this error comes from the file type check after
  // fstat. The missing source below fails in the open itself, hence its longer prefix.
  EXPECT_THAT(detail::CopyFile((dir_ / "srcdir").string(), (dir_ / "out2.json").string(), 0600),
              FailsWithPrefix("open src: "));
  EXPECT_THAT(detail::CopyFile((dir_ / "missing").string(), (dir_ / "out3.json").string(), 0600),
              FailsWithPrefix("open src: open "));
  if (fs::exists("/proc/self/mem")) {
    // Readable to open, fails on read: the copy step's error, no partial file.
    EXPECT_THAT(detail::CopyFile("/proc/self/mem", (dir_ / "out4.json").string(), 0600),
                FailsWithPrefix("copy: read /proc/self/mem: "));
  }
  // The exact listing covers the three failures above: no out2, out3 or out4, and no temporary
  // file from the copy that broke off while reading.
  EXPECT_EQ(Tree(dir_.path()), (std::vector<std::string>{"d", "d/e", "d/e/out.json", "dst.json",
                                                         "src.json", "srcdir"}));
}

TEST_F(MigrateTest, WithoutAppdataLegacyStateGoesToTheStateFolder) {
  ScopedEnv no_appdata("APPDATA", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir_ / "xdg").string());
  ScopedEnv xdg_state("XDG_STATE_HOME", (dir_ / "st").string());
  WriteMode(dir_ / "xdg" / "brackfen" / "daemon.json", "{}", 0600);
  WriteMode(dir_ / "xdg" / "brackfen" / "daemon-state.json", "{}", 0600);
  WriteMode(dir_ / "xdg" / "brackfen" / "archives" / "Player_1.log", "log", 0600);
  // Without APPDATA the state root differs from the configuration root, so the state entries go
  // from below xdg to below st. The settings stay for the copy that follows, which leaves the
  // original daemon.json in brackfen.
  MoveToFolders(PlannedMoves(), [](const std::string&) {});
  RunConfigDirMigration();
  EXPECT_EQ(Tree(dir_ / "xdg" / "quivermoss"), std::vector<std::string>{"daemon.json"});
  EXPECT_EQ(Tree(dir_ / "st" / "quivermoss"),
            (std::vector<std::string>{"archives", "archives/Player_1.log", "daemon-state.json"}));
  EXPECT_EQ(Tree(dir_ / "xdg" / "brackfen"), std::vector<std::string>{"daemon.json"});
}

// ---- The moves from earlier builds' folders ------------------------------------

TEST(FolderMovesTest, PlannedFromTheEnvironment) {
  // For the three variables, nullopt means unset, which is kept apart from an empty string: one
  // row needs the empty value to check that it is ignored in the same way.
  struct Row {
    std::string name;
    std::optional<std::string> appdata, xdg, xdg_state;
    FolderMoves want;
  };
  const std::string h = "/home/p";
  const std::string previous = h + "/AppData/Roaming/quivermoss";
  // The earlier releases' folders under root, their state into state.
  auto legacy = [](const std::string& root, const std::string& state) {
    std::vector<OldPlace> out;
    for (const char* name : {"tarnwick-companion", "tarnwick-daemon", "brackfen"}) {
      out.push_back({.dir = root + "/" + name, .everything = false, .state_dir = state});
    }
    return out;
  };
  // Joins two lists in order. The order is part of what is checked, since the first place to hold
  // a file wins: the current configuration folder, then the previous one, then the legacy folders.
  auto then = [](std::vector<OldPlace> a, const std::vector<OldPlace>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // In the last row the configuration and state folders are the same, so PlannedMoves adds neither
  // the configuration folder nor the previous one, and the plan holds just the three legacy
  // places. The XDG values are set there to show that APPDATA takes precedence.
  const Row rows[] = {
      {"defaults",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {h + "/.config/quivermoss", h + "/.local/state/quivermoss",
        then({{h + "/.config/quivermoss", false, ""}, {previous, true, ""}},
             legacy(h + "/.config", h + "/.local/state/quivermoss"))}},
      {"empty and relative variables are ignored",
       "",
       "cfg",
       "",
       {h + "/.config/quivermoss", h + "/.local/state/quivermoss",
        then({{h + "/.config/quivermoss", false, ""}, {previous, true, ""}},
             legacy(h + "/.config", h + "/.local/state/quivermoss"))}},
      {"XDG folders",
       std::nullopt,
       "/c",
       "/s",
       {"/c/quivermoss", "/s/quivermoss",
        then({{"/c/quivermoss", false, ""}, {previous, true, ""}}, legacy("/c", "/s/quivermoss"))}},
      {"APPDATA: one folder, only the earlier releases' state moves",
       "/roam",
       "/c",
       "/s",
       {"/roam/quivermoss", "/roam/quivermoss", legacy("/roam", "/roam/quivermoss")}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ScopedEnv appdata("APPDATA", r.appdata);
    ScopedEnv xdg("XDG_CONFIG_HOME", r.xdg);
    ScopedEnv xdg_state("XDG_STATE_HOME", r.xdg_state);
    ScopedEnv home("HOME", h);
    const FolderMoves got = PlannedMoves();
    EXPECT_EQ(got.config_dir, r.want.config_dir);
    EXPECT_EQ(got.state_dir, r.want.state_dir);
    // Has to stop the test on a mismatch, because the loop indexes both lists by the size of one.
    ASSERT_EQ(got.old_places.size(), r.want.old_places.size());
    for (size_t i = 0; i < got.old_places.size(); ++i) {
      EXPECT_EQ(got.old_places[i].dir, r.want.old_places[i].dir);
      EXPECT_EQ(got.old_places[i].everything, r.want.old_places[i].everything);
      EXPECT_EQ(got.old_places[i].state_dir, r.want.old_places[i].state_dir);
    }
  }
}

class FolderMovesFilesTest : public ::testing::TestWithParam<bool> {
 protected:
  // With the parameter set, the state folder is on another file system
  // (/dev/shm), so files are copied, linked into place and then removed.
  FolderMovesFilesTest() {
    if (GetParam()) {
      // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
      // array. If it fails, other_fs_ stays empty and SetUp skips the test.
      char pattern[] = "/dev/shm/qm-migrate-XXXXXX";
      if (::mkdtemp(pattern)) other_fs_ = pattern;
    }
  }
  ~FolderMovesFilesTest() override {
    // This folder lies outside dir_, so the scratch folder's own clean-up does not reach it.
    if (!other_fs_.empty()) fs::remove_all(other_fs_);
  }
  void SetUp() override {
    if (GetParam() && other_fs_.empty()) GTEST_SKIP() << "no /dev/shm";
    // Has the shape PlannedMoves gives without APPDATA, less the legacy places: state entries
    // alone leave the configuration folder, then everything leaves the previous one. Config and
    // Previous are both under dir_, so settings are renamed in both variants and the parameter
    // affects state entries alone.
    plan_ = {
        .config_dir = (dir_ / "config").string(),
        .state_dir = ((GetParam() ? fs::path(other_fs_) : dir_.path()) / "state").string(),
        .old_places = {{(dir_ / "config").string(), false, ""}, {Previous().string(), true, ""}}};
  }
  fs::path Config() const { return plan_.config_dir; }
  fs::path State() const { return plan_.state_dir; }
  fs::path Previous() const { return dir_ / "AppData" / "Roaming" / "quivermoss"; }
  std::vector<std::string> Move(const std::vector<std::string>& unusable = {}) {
    std::vector<std::string> lines;
    MoveToFolders(
        plan_, [&](const std::string& l) { lines.push_back(l); }, unusable);
    return lines;
  }

  testutil::TempDir dir_;
  std::string other_fs_;
  FolderMoves plan_;
};

TEST_P(FolderMovesFilesTest, StateFilesLeaveTheConfigurationFolderOnce) {
  WriteMode(Config() / "daemon.json", "{\"cloud_api_url\":\"x\"}", 0600);
  WriteMode(Config() / "daemon-state.json", "{\"user_quit\":true}", 0600);
  WriteMode(Config() / "dispatch-buffer.jsonl", "{\"event_id\":\"1\"}\n", 0600);
  WriteMode(Config() / "daemon.log", "line\n", 0600);
  WriteMode(Config() / "daemon.log.1", "older\n", 0600);
  WriteMode(Config() / "archives" / "Player_20261201T000000Z.log", "game", 0600);
  WriteMode(Config() / "notes.txt", "mine", 0644);
  fs::create_symlink("/etc/passwd", Config() / "daemon.lock");

  const std::vector<std::string> lines = Move();
  // notes.txt stays because it is no state entry and this place is not emptied whole. daemon.lock
  // is a state entry by name but a link, so it stays with a warning.
  EXPECT_EQ(Tree(Config()), (std::vector<std::string>{"daemon.json", "daemon.lock", "notes.txt"}));
  EXPECT_EQ(Tree(State()),
            (std::vector<std::string>{"archives", "archives/Player_20261201T000000Z.log",
                                      "daemon-state.json", "daemon.log", "daemon.log.1",
                                      "dispatch-buffer.jsonl"}));
  EXPECT_EQ(testutil::ReadFile(State() / "daemon-state.json"), "{\"user_quit\":true}");
  EXPECT_EQ(ModeOf(State() / "dispatch-buffer.jsonl"), 0600u);
  // The state folder did not exist; it was made as a parent of the first file moved into it, with
  // mode 0700.
  EXPECT_EQ(ModeOf(State()), 0700u);
  auto moved = [&](const fs::path& from, const fs::path& to) {
    return "[migrate] moved " + base::Quote(from.string()) + " → " + base::Quote(to.string());
  };
  // Lines follow the byte order of the names, where '-' sorts before '.', so daemon-state.json
  // precedes daemon.lock. Both variants expect the same text, as a rename and a copy log the same
  // "moved" line.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       moved(Config() / "archives" / "Player_20261201T000000Z.log",
                             State() / "archives" / "Player_20261201T000000Z.log"),
                       moved(Config() / "daemon-state.json", State() / "daemon-state.json"),
                       "[migrate] warn: " + base::Quote((Config() / "daemon.lock").string()) +
                           " is not a regular file — left in place",
                       moved(Config() / "daemon.log", State() / "daemon.log"),
                       moved(Config() / "daemon.log.1", State() / "daemon.log.1"),
                       moved(Config() / "dispatch-buffer.jsonl", State() / "dispatch-buffer.jsonl"),
                   }));
  // Moved once: the next start has nothing left but the link it will not touch.
  EXPECT_EQ(Move().size(), 1u);
}

TEST_P(FolderMovesFilesTest, ThePreviousLinuxFolderMovesWholeAndGoes) {
  WriteMode(Previous() / "daemon.json", "{\"keychain\":true,\"account_id\":\"a1\"}", 0600);
  WriteMode(Previous() / "daemon-state.json", "{\"auth_attempts\":2}", 0600);
  WriteMode(Previous() / "dispatch-buffer.jsonl", "{\"event_id\":\"e1\"}\n", 0600);
  WriteMode(Previous() / "archives" / "Player_1.log", "game", 0600);
  WriteMode(Previous() / "credentials" / "x", "c", 0600);

  Move();
  EXPECT_EQ(Tree(Config()),
            (std::vector<std::string>{"credentials", "credentials/x", "daemon.json"}));
  EXPECT_EQ(Tree(State()),
            (std::vector<std::string>{"archives", "archives/Player_1.log", "daemon-state.json",
                                      "dispatch-buffer.jsonl"}));
  EXPECT_EQ(testutil::ReadFile(State() / "dispatch-buffer.jsonl"), "{\"event_id\":\"e1\"}\n");
  // The previous folder is removed once its last entry has left. Just that one level goes, so its
  // parent remains.
  EXPECT_FALSE(fs::exists(Previous()));
  EXPECT_TRUE(fs::exists(Previous().parent_path()));
}

TEST_P(FolderMovesFilesTest, ANewerFileWinsAndAnInterruptedMoveIsFinished) {
  // The configuration folder's files are newer than the previous folder's.
  WriteMode(Config() / "daemon-state.json", "{\"auth_attempts\":1}", 0600);
  WriteMode(Previous() / "daemon-state.json", "{\"auth_attempts\":2}", 0600);
  // A move cut short after the copy was in place: both hold the same bytes.
  WriteMode(State() / "dispatch-buffer.jsonl", "{\"event_id\":\"e1\"}\n", 0600);
  WriteMode(Config() / "dispatch-buffer.jsonl", "{\"event_id\":\"e1\"}\n", 0600);
  // What the new build already wrote is never replaced.
  WriteMode(State() / "daemon.log", "new\n", 0600);
  WriteMode(Config() / "daemon.log", "old\n", 0600);
  // The live daemon's lock is the new one; an earlier one holds no data.
  WriteMode(State() / "daemon.lock", "123\n", 0600);
  WriteMode(Config() / "daemon.lock", "45\n", 0600);

  // Where a target exists, both variants end in the same decision. Within one file system the
  // rename reports EEXIST; across two, CopyFile finds the target and succeeds without copying.
  // Then the old lock is deleted unread, equal bytes delete the source, and differing bytes leave
  // it with a warning.
  const std::vector<std::string> lines = Move();
  EXPECT_EQ(testutil::ReadFile(State() / "daemon-state.json"), "{\"auth_attempts\":1}");
  EXPECT_EQ(testutil::ReadFile(Previous() / "daemon-state.json"), "{\"auth_attempts\":2}");
  EXPECT_FALSE(fs::exists(Config() / "dispatch-buffer.jsonl"));
  EXPECT_EQ(testutil::ReadFile(State() / "dispatch-buffer.jsonl"), "{\"event_id\":\"e1\"}\n");
  EXPECT_EQ(testutil::ReadFile(State() / "daemon.log"), "new\n");
  EXPECT_EQ(testutil::ReadFile(Config() / "daemon.log"), "old\n");
  EXPECT_EQ(testutil::ReadFile(State() / "daemon.lock"), "123\n");
  EXPECT_FALSE(fs::exists(Config() / "daemon.lock"));
  const std::string state_log = base::Quote((State() / "daemon.log").string());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "[migrate] warn: move " + base::Quote((Config() / "daemon.log").string()) + " → " +
                    state_log + ": " + state_log + " already holds other content — left in place"),
      lines.end())
      << testing::PrintToString(lines);
  EXPECT_TRUE(fs::exists(Previous()));  // what stayed keeps its folder
}

// A move across file systems killed at each step: copying into its
// temporary file, after the copy, after the link into place, after the
// temporary file went. The next start finishes it, loses nothing, and
// leaves no ".migrate-*.tmp" behind.
TEST_P(FolderMovesFilesTest, AMoveKilledAtAnyStepIsFinishedAndLeavesNoCopy) {
  const std::string events = "{\"event_id\":\"e1\"}\n";
  struct Row {
    std::string name;
    std::string tmp;  // what the temporary copy holds, "" for none
    bool linked;      // the copy is in place under the target's name
  };
  const Row rows[] = {
      {"while copying", events.substr(0, 5), false},
      {"after the copy", events, false},
      {"after the link", events, true},
      {"after the copy went", "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts from empty folders, since a finished move leaves its target behind and would
    // decide the next row's outcome.
    fs::remove_all(Config());
    fs::remove_all(State());
    WriteMode(Config() / "dispatch-buffer.jsonl", events, 0600);
    fs::create_directories(State());
    // Has the form CopyFile gives its temporary files, twelve characters between prefix and
    // suffix. The clean-up looks at the prefix and suffix alone, so the "live" name below
    // qualifies as well and is spared solely by its lock.
    const fs::path tmp = State() / ".migrate-0123456789ab.tmp";
    if (!r.tmp.empty()) WriteMode(tmp, r.tmp, 0600);
    if (r.linked) {
      if (r.tmp.empty()) {
        WriteMode(State() / "dispatch-buffer.jsonl", events, 0600);
      } else {
        // Gives one file two names, as the link step does. Removing the temporary name afterwards
        // does not touch the target's content.
        fs::create_hard_link(tmp, State() / "dispatch-buffer.jsonl");
      }
    }
    // A copy still being written by another start is left to it.
    const fs::path live = State() / ".migrate-live00000000.tmp";
    WriteMode(live, "half", 0600);
    // flock belongs to the open file description, so this lock conflicts with the one the clean-up
    // tries on its own descriptor even though both are in the same process. It must stay open
    // across the first Move.
    base::UniqueFd held(::open(live.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);

    Move();
    EXPECT_EQ(Tree(Config()), std::vector<std::string>{});
    EXPECT_EQ(Tree(State()),
              (std::vector<std::string>{".migrate-live00000000.tmp", "dispatch-buffer.jsonl"}));
    EXPECT_EQ(testutil::ReadFile(State() / "dispatch-buffer.jsonl"), events);
    held = base::UniqueFd();
    // There is nothing left to move, yet the target folders are still swept at the end of the
    // call, so the released copy goes now.
    Move();
    EXPECT_EQ(Tree(State()), std::vector<std::string>{"dispatch-buffer.jsonl"});
  }
}

TEST_P(FolderMovesFilesTest, FoldersThatAreLinksAreFollowed) {
  // The configuration kept with dotfiles, the state folder on another disk.
  const fs::path dotfiles = dir_ / "dotfiles" / "quivermoss";
  WriteMode(dotfiles / "daemon.json", "{}", 0600);
  WriteMode(dotfiles / "daemon-state.json", "{}", 0600);
  fs::create_directory_symlink(dotfiles, Config());
  // Placed beside the state folder so that it lies on the same file system as the variant under
  // test.
  const fs::path disk = fs::path(plan_.state_dir).parent_path() / "disk";
  fs::create_directories(disk);
  fs::create_directory_symlink(disk, State());
  Move();
  EXPECT_EQ(Tree(dotfiles), std::vector<std::string>{"daemon.json"});
  EXPECT_EQ(Tree(disk), std::vector<std::string>{"daemon-state.json"});
  // The configuration link survives because its place is not marked to be emptied whole, so
  // MoveToFolders does not try to remove it.
  EXPECT_TRUE(fs::is_symlink(Config()));
  EXPECT_TRUE(fs::is_symlink(State()));
}

TEST_P(FolderMovesFilesTest, AStateFolderThatCannotBeMadeLeavesEverything) {
  WriteMode(Config() / "daemon-state.json", "{}", 0600);
  fs::create_directories(State().parent_path());
  testutil::WriteFile(State(), "a file where the folder goes");
  const std::vector<std::string> lines = Move();
  EXPECT_TRUE(fs::exists(Config() / "daemon-state.json"));
  // Exactly one line: the move fails when the target's parent folder cannot be made, and the
  // closing sweep of a path that is no folder returns silently. Stopping here also protects the
  // lines[0] accesses below.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[migrate] warn: move " +
                                   base::Quote((Config() / "daemon-state.json").string())))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" — left in place")) << lines[0];
}

// An entry of the state folder that is not to be used (another user's
// that could not be set aside) gets nothing: the old copies stay.
TEST_P(FolderMovesFilesTest, NothingMovesIntoAnEntryNotUsed) {
  WriteMode(Config() / "archives" / "Player_20261201T000000Z.log", "game", 0600);
  WriteMode(Config() / "daemon-state.json", "{}", 0600);
  fs::create_directories(State() / "archives");
  // The entry is compared as a full path with each top-level destination, so the text must match
  // what MoveToFolders joins. A match holds back the whole archives tree with a single warning,
  // while daemon-state.json beside it still moves and gives the second line.
  const std::vector<std::string> lines = Move({(State() / "archives").string()});
  EXPECT_TRUE(fs::is_empty(State() / "archives"));
  EXPECT_EQ(testutil::ReadFile(Config() / "archives" / "Player_20261201T000000Z.log"), "game");
  EXPECT_TRUE(fs::exists(State() / "daemon-state.json"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[migrate] warn: move " + base::Quote((Config() / "archives").string()) +
                          " → " + base::Quote((State() / "archives").string()) + ": " +
                          base::Quote((State() / "archives").string()) +
                          " is not used — left in place");
}

// Bool() supplies false and true, so each case runs as "Within" and as "Across", the latter
// skipped where no folder can be made in /dev/shm.
INSTANTIATE_TEST_SUITE_P(SameAndOtherFileSystem, FolderMovesFilesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Across" : "Within"; });

}  // namespace
}  // namespace qm::migrate
