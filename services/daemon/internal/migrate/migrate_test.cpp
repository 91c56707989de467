#include "services/daemon/internal/migrate/migrate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "pkg/base/log.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"

namespace qm::migrate {
namespace {

namespace fs = std::filesystem;
using testutil::FailsWith;
using testutil::FailsWithPrefix;
using testutil::ScopedEnv;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void WriteMode(const fs::path& p, const std::string& content, mode_t mode) {
  fs::create_directories(p.parent_path());
  testutil::WriteFile(p, content);
  ::chmod(p.c_str(), mode);
}

// Every entry under dir, "name" or "sub/name", sorted.
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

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
  WriteMode(Legacy("brackfen") / "daemon.json", R"({"from":"brackfen"})", 0600);
  WriteMode(Legacy("brackfen") / "daemon-state.json", "{}", 0644);
  WriteMode(Legacy("brackfen") / "archives" / "Player_1.log", "log", 0640);
  WriteMode(Legacy("tarnwick-daemon") / "dispatch-buffer.jsonl", "{\"secret\":\"k1\"}\n", 0666);
  base::LogCapture log;
  RunConfigDirMigration();

  EXPECT_EQ(Tree(Target()),
            (std::vector<std::string>{"archives", "archives/Player_1.log", "daemon-state.json",
                                      "daemon.json", "dispatch-buffer.jsonl"}));
  EXPECT_EQ(testutil::ReadFile(Target() / "daemon.json"), R"({"from":"companion"})");
  // Copies are never wider than owner read and write.
  EXPECT_EQ(ModeOf(Target() / "daemon.json"), 0600u);
  EXPECT_EQ(ModeOf(Target() / "daemon-state.json"), 0600u);
  EXPECT_EQ(ModeOf(Target() / "archives" / "Player_1.log"), 0600u);
  EXPECT_EQ(ModeOf(Target() / "dispatch-buffer.jsonl"), 0600u);
  EXPECT_EQ(testutil::ReadFile(Legacy("brackfen") / "daemon.json"), R"({"from":"brackfen"})");

  const std::string a = "\"" + Legacy("tarnwick-companion").string() + "\"";
  const std::string t = "\"" + Target().string() + "\"";
  const std::vector<std::string> want = {
      "[migrate] migrating config dir " + a + " → " + t + " (copy-not-move, per-file)",
      "[migrate] copied \"daemon.json\"",
      "[migrate] migration complete: " + a + " → " + t,
      "[migrate] migrating config dir \"" + Legacy("tarnwick-daemon").string() + "\" → " + t +
          " (copy-not-move, per-file)",
      "[migrate] copied \"dispatch-buffer.jsonl\"",
      "[migrate] migration complete: \"" + Legacy("tarnwick-daemon").string() + "\" → " + t,
      "[migrate] migrating config dir \"" + Legacy("brackfen").string() + "\" → " + t +
          " (copy-not-move, per-file)",
      "[migrate] copied \"archives/Player_1.log\"",
      "[migrate] copied \"daemon-state.json\"",
      "[migrate] migration complete: \"" + Legacy("brackfen").string() + "\" → " + t,
  };
  EXPECT_EQ(log.Messages(), want);
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("k1"), std::string::npos);

  // Next start: a file removed from the target comes back, an edited one stays.
  fs::remove(Target() / "daemon-state.json");
  testutil::WriteFile(Target() / "daemon.json", "edited");
  RunConfigDirMigration();
  EXPECT_EQ(testutil::ReadFile(Target() / "daemon-state.json"), "{}");
  EXPECT_EQ(testutil::ReadFile(Target() / "daemon.json"), "edited");
}

TEST_F(MigrateTest, NothingToDoAndSkips) {
  base::LogCapture log;
  RunConfigDirMigration();
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_FALSE(fs::exists(Target()));
}

TEST_F(MigrateTest, WithoutAppdataTheXdgConfigFolderIsTheRoot) {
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
  fs::create_directory_symlink(dir_ / "outside", old / "linked-dir");
  base::LogCapture log;
  ASSERT_TRUE(MigrateConfigDir(old, Target()).has_value());
  EXPECT_EQ(Tree(Target()), std::vector<std::string>{"daemon.json"});
  EXPECT_TRUE(log.Contains("[migrate] warn: \"" + (old / "linked.json").string() +
                           "\" is not a regular file — skipping"));

  // A legacy directory that is itself a link is looked up, but its tree is
  // not entered through the link.
  fs::create_directory_symlink(dir_ / "outside", Legacy("tarnwick-daemon"));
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
  ASSERT_TRUE(MigrateConfigDir(old, Target()).has_value());
  int mkdir_warnings = 0;
  for (const std::string& m : log.Messages()) {
    if (m.starts_with("[migrate] warn: mkdir \"" + (Target() / "archives").string() + "\": ")) {
      EXPECT_TRUE(m.ends_with(" — skipping subtree")) << m;
      ++mkdir_warnings;
    }
  }
  EXPECT_EQ(mkdir_warnings, 1);
  EXPECT_EQ(Tree(Target()), (std::vector<std::string>{"archives", "z.json"}));
}

TEST_F(MigrateTest, CopyFileNeverReplacesAndLeavesNoPartialFile) {
  WriteMode(dir_ / "src.json", "new content", 0644);
  testutil::WriteFile(dir_ / "dst.json", "existing");
  EXPECT_TRUE(detail::CopyFile((dir_ / "src.json").string(), (dir_ / "dst.json").string(), 0644)
                  .has_value());
  EXPECT_EQ(testutil::ReadFile(dir_ / "dst.json"), "existing");

  ASSERT_TRUE(
      detail::CopyFile((dir_ / "src.json").string(), (dir_ / "d" / "e" / "out.json").string(), 0644)
          .has_value());
  EXPECT_EQ(testutil::ReadFile(dir_ / "d" / "e" / "out.json"), "new content");
  EXPECT_EQ(ModeOf(dir_ / "d"), 0700u);
  EXPECT_EQ(ModeOf(dir_ / "d" / "e" / "out.json"), 0600u);

  // Only regular files are copied.
  fs::create_directory(dir_ / "srcdir");
  EXPECT_THAT(detail::CopyFile((dir_ / "srcdir").string(), (dir_ / "out2.json").string(), 0600),
              FailsWithPrefix("open src: "));
  EXPECT_THAT(detail::CopyFile((dir_ / "missing").string(), (dir_ / "out3.json").string(), 0600),
              FailsWithPrefix("open src: open "));
  if (fs::exists("/proc/self/mem")) {
    // Readable to open, fails on read: the copy step's error, no partial file.
    EXPECT_THAT(detail::CopyFile("/proc/self/mem", (dir_ / "out4.json").string(), 0600),
                FailsWithPrefix("copy: read /proc/self/mem: "));
  }
  EXPECT_EQ(Tree(dir_.path()), (std::vector<std::string>{"d", "d/e", "d/e/out.json", "dst.json",
                                                         "src.json", "srcdir"}));
}

}  // namespace
}  // namespace qm::migrate
