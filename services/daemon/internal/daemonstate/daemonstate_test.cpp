#include "services/daemon/internal/daemonstate/daemonstate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "pkg/base/path.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"

namespace qm::daemonstate {
namespace {

namespace fs = std::filesystem;
using testutil::FailsWith;
using testutil::FailsWithPrefix;
using testutil::HoldsJson;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A user id that is not this one (the tests run as root, which may chown).
constexpr uid_t kOtherUser = 65534;

// The state file in the place of each kind of file: only the player's own
// regular file is read, nothing blocks, and a refusal is one error.
TEST(LoadTest, OnlyThePlayersOwnRegularFileIsRead) {
  testutil::TempDir dir;
  const fs::path p = dir / "daemon-state.json";
  const std::string q = "\"" + p.string() + "\"";
  struct Row {
    std::string name;
    std::function<void()> make;
    std::string why;
  };
  const Row rows[] = {
      {"a FIFO", [&] { ::mkfifo(p.c_str(), 0600); }, " is not a regular file (a FIFO)"},
      {"a link",
       [&] {
         testutil::WriteFile(dir / "real.json", "{\"auth_paused\":true}");
         fs::create_symlink(dir / "real.json", p);
       },
       " is not a regular file (a symbolic link)"},
      {"another user's",
       [&] {
         testutil::WriteFile(p, "{\"auth_paused\":true}");
         static_cast<void>(::chown(p.c_str(), kOtherUser, kOtherUser));
       },
       " belongs to another user (uid 65534)"},
      {"others may write it",
       [&] {
         testutil::WriteFile(p, "{\"auth_paused\":true}");
         ::chmod(p.c_str(), 0666);
       },
       " may be written by group or others (mode 0666)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(p);
    r.make();
    EXPECT_THAT(Load(p.string()), FailsWith("daemonstate: open " + q + ": " + q + r.why));
  }
  // The player's own file in a folder others may write in is not read either.
  fs::remove_all(p);
  testutil::WriteFile(p, "{\"auth_paused\":true}");
  ::chmod(dir.path().c_str(), 0777);
  EXPECT_THAT(Load(p.string()),
              FailsWith("daemonstate: open " + q + ": folder \"" + dir.path().string() +
                        "\" may be written by group or others (mode 0777)"));
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_THAT(Load(p.string()),
              HoldsJson(R"({"auth_paused":true,"auth_attempts":0,"user_quit":false})"));
}

TEST(PrepareStateFolderTest, TheFolderAndItsFilesBecomeThePlayersOwn) {
  testutil::TempDir dir;
  const fs::path f = dir / "quivermoss";
  auto prepare = [&] {
    std::vector<std::string> lines;
    PrepareStateFolder(f.string(), [&](const std::string& l) { lines.push_back(l); });
    return lines;
  };
  EXPECT_TRUE(prepare().empty());
  EXPECT_EQ(ModeOf(f), 0700u);

  // Open to everyone: another user dropped an events file, and one of the
  // player's own was there while anyone could have swapped it.
  ::chmod(f.c_str(), 0777);
  testutil::WriteFile(f / "dispatch-buffer.jsonl", "{\"event_id\":\"mine\"}\n");
  ::chmod((f / "dispatch-buffer.jsonl").c_str(), 0600);
  testutil::WriteFile(f / "daemon.log", "old lines\n");
  ::chmod((f / "daemon.log").c_str(), 0644);
  testutil::WriteFile(f / "daemon-state.json", "{}");
  ::chmod((f / "daemon-state.json").c_str(), 0666);
  fs::create_directory(f / "archives");
  ::chmod((f / "archives").c_str(), 0755);
  const std::vector<std::string> lines = prepare();
  EXPECT_EQ(ModeOf(f), 0700u);
  EXPECT_EQ(ModeOf(f / "daemon.log"), 0600u);
  EXPECT_EQ(ModeOf(f / "archives"), 0700u);
  // Left for its reader to refuse: what others may have written.
  EXPECT_EQ(ModeOf(f / "daemon-state.json"), 0666u);
  EXPECT_FALSE(fs::exists(f / "dispatch-buffer.jsonl"));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(f)) {
    if (e.path().filename().string().starts_with("dispatch-buffer.jsonl.unread-"))
      aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testutil::ReadFile(aside[0]), "{\"event_id\":\"mine\"}\n");
  const auto q = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "[quivermoss-daemon] warn: undelivered events " + q(f / "dispatch-buffer.jsonl") +
                    " not read: anyone could write in its folder (mode 0777); moved aside "
                    "to " +
                    q(aside[0]) + " and kept",
                "[quivermoss-daemon] warn: state folder " + q(f) +
                    " was open to group or others (mode 0777); set to 0700",
                "[quivermoss-daemon] warn: state file " + q(f / "daemon.log") +
                    " was open to group or others (mode 0644); set to 0600",
                "[quivermoss-daemon] warn: log copies' folder " + q(f / "archives") +
                    " was open to group or others (mode 0755); set to 0700",
            }));
  EXPECT_TRUE(prepare().empty());

  // Another user's folder is left as it is, and said once.
  ::chmod(f.c_str(), 0777);
  ASSERT_EQ(::chown(f.c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(
      prepare(),
      (std::vector<std::string>{"[quivermoss-daemon] warn: state folder " + q(f) +
                                " belongs to another user (uid 65534); the undelivered events and "
                                "state in it are not read"}));
  EXPECT_EQ(ModeOf(f), 0777u);

  // A state folder that is a link (kept on another disk): the folder it
  // names is the one made the player's.
  const fs::path disk = dir / "disk";
  fs::create_directory(disk);
  ::chmod(disk.c_str(), 0777);
  fs::create_directory_symlink(disk, dir / "linked");
  PrepareStateFolder((dir / "linked").string(), [](const std::string&) {});
  EXPECT_EQ(ModeOf(disk), 0700u);
  EXPECT_TRUE(fs::is_symlink(dir / "linked"));
}

TEST(StateFilePathTest, TheStateFolderForTheChannelsConfigurationElseBesideIt) {
  struct Row {
    std::string name;
    std::optional<std::string> appdata, xdg_state;
    std::string config, want;
  };
  const Row rows[] = {
      {"APPDATA: beside the configuration", "/roam", std::nullopt, "/roam/quivermoss/daemon.json",
       "/roam/quivermoss/daemon-state.json"},
      {"the channel's configuration: the state folder", std::nullopt, std::nullopt,
       "/home/p/.config/quivermoss/daemon.json",
       "/home/p/.local/state/quivermoss/daemon-state.json"},
      {"spelled another way", std::nullopt, std::nullopt, "/home/p/.config//quivermoss/./d.json",
       "/home/p/.local/state/quivermoss/daemon-state.json"},
      {"XDG_STATE_HOME", std::nullopt, "/st", "/home/p/.config/quivermoss/daemon.json",
       "/st/quivermoss/daemon-state.json"},
      {"a relative XDG_STATE_HOME is ignored", std::nullopt, "st",
       "/home/p/.config/quivermoss/daemon.json",
       "/home/p/.local/state/quivermoss/daemon-state.json"},
      {"a configuration of its own keeps its state beside it", std::nullopt, std::nullopt,
       "/srv/qm/daemon.json", "/srv/qm/daemon-state.json"},
      {"a bare name", std::nullopt, std::nullopt, "daemon.json", "daemon-state.json"},
      {"a relative path", std::nullopt, std::nullopt, "./a//b/daemon.json",
       "a/b/daemon-state.json"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testutil::ScopedEnv appdata("APPDATA", r.appdata);
    testutil::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    testutil::ScopedEnv xdg_state("XDG_STATE_HOME", r.xdg_state);
    testutil::ScopedEnv home("HOME", "/home/p");
    EXPECT_EQ(StateFilePath(r.config), r.want);
  }
}

TEST(StateTest, SaveWritesEveryKeyButAnAbsentSnapshot) {
  testutil::TempDir dir;
  const std::string path = (dir / "sub" / "daemon-state.json").string();
  ASSERT_TRUE(Save(path, State{}).has_value());
  EXPECT_EQ(testutil::ReadFile(path),
            "{\n  \"auth_paused\": false,\n  \"auth_attempts\": 0,\n  \"user_quit\": false\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  State s;
  s.auth_paused = true;
  s.auth_attempts = 3;
  s.last_known_mastery = MasterySnapshot{};
  ASSERT_TRUE(Save(path, s).has_value());
  EXPECT_EQ(testutil::ReadFile(path),
            "{\n  \"auth_paused\": true,\n  \"auth_attempts\": 3,\n  \"last_known_mastery\": {\n"
            "    \"level\": 0,\n    \"max\": 0,\n    \"pass_type\": \"\",\n"
            "    \"current_progress\": 0\n  },\n  \"user_quit\": false\n}");
  EXPECT_THAT(Load(path), HoldsJson(R"({"auth_paused":true,"auth_attempts":3,"last_known_mastery":)"
                                    R"({"level":0,"max":0,"pass_type":"","current_progress":0},)"
                                    R"("user_quit":false})"));
}

TEST(StateTest, LoadCases) {
  testutil::TempDir dir;
  const std::string path = (dir / "daemon-state.json").string();
  const std::string q = "daemonstate: decode \"" + path + "\": ";
  struct Row {
    std::string name, content;
    testutil::ResultMatch want;
  };
  const Row rows[] = {
      {"empty object", "{}",
       HoldsJson(R"({"auth_paused":false,"auth_attempts":0,"user_quit":false})")},
      {"unknown keys and case", R"({"USER_QUIT":true,"extra":1,"last_known_mastery":null})",
       HoldsJson(R"({"auth_paused":false,"auth_attempts":0,"user_quit":true})")},
      {"snapshot", R"({"last_known_mastery":{"level":12,"max":80,"pass_type":"premium"}})",
       HoldsJson(R"({"auth_paused":false,"auth_attempts":0,"last_known_mastery":{"level":12,)"
                 R"("max":80,"pass_type":"premium","current_progress":0},"user_quit":false})")},
      {"empty file", "", FailsWithPrefix(q + "json: ")},
      {"truncated", R"({"auth_paused":tr)", FailsWithPrefix(q + "json: ")},
      {"not JSON", "auth_paused=true", FailsWithPrefix(q + "json: ")},
      {"wrong type", R"({"auth_attempts":"3"})", FailsWithPrefix(q + "json: ")},
      {"huge garbage", std::string(3 << 20, '['), FailsWithPrefix(q + "json: ")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testutil::WriteFile(path, r.content);
    EXPECT_THAT(Load(path), r.want);
  }
  EXPECT_THAT(Load((dir / "missing.json").string()),
              HoldsJson(R"({"auth_paused":false,"auth_attempts":0,"user_quit":false})"));
  fs::create_directory(dir / "d");
  EXPECT_THAT(Load((dir / "d").string()),
              FailsWith("daemonstate: open \"" + (dir / "d").string() + "\": \"" +
                        (dir / "d").string() + "\" is not a regular file (a directory)"));
  testutil::WriteFile(dir / "file", "");
  EXPECT_THAT(
      Load((dir / "file" / "x.json").string()),
      FailsWithPrefix("daemonstate: open \"" + (dir / "file" / "x.json").string() + "\": "));
}

State WithAttempts(int64_t n) {
  State s;
  s.auth_attempts = n;
  return s;
}

TEST(StateTest, FailedSavesLeaveTheOldFile) {
  testutil::TempDir dir;
  const std::string path = (dir / "daemon-state.json").string();
  ASSERT_TRUE(Save(path, WithAttempts(1)).has_value());

  // The file gives way to a directory while the update runs: the rename
  // fails, the directory stays as it was and no temporary file is left.
  auto u = Update(path, [&](State& s) {
    s.user_quit = true;
    fs::remove(path);
    fs::create_directories(fs::path(path) / "x");
  });
  EXPECT_THAT(u, FailsWithPrefix("daemonstate: rename to \"" + path + "\": rename " +
                                 (dir / ".daemon-state-").string()));
  EXPECT_TRUE(fs::is_directory(fs::path(path) / "x"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"daemon-state.json"});

  // A directory in the way of the file.
  fs::create_directories(dir / "busy" / "x");
  EXPECT_THAT(Save((dir / "busy").string(), State{}),
              FailsWithPrefix("daemonstate: rename to \"" + (dir / "busy").string() + "\": "));
  testutil::WriteFile(dir / "plain", "");
  EXPECT_THAT(Save((dir / "plain" / "s.json").string(), State{}),
              FailsWithPrefix("daemonstate: mkdir \"" + (dir / "plain").string() + "\": "));
}

TEST(StateTest, UpdatesFromSeveralTasksAreAllKept) {
  testutil::TempDir dir;
  const std::string path = (dir / "daemon-state.json").string();
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(Update(path, [](State& s) { ++s.auth_attempts; }).has_value());
      }
    });
  }
  tasks.clear();
  auto s = Load(path);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->auth_attempts, 100);

  testutil::WriteFile(path, "{broken");
  EXPECT_THAT(Update(path, [](State& st) { st.user_quit = true; }),
              FailsWithPrefix("daemonstate: decode "));
  EXPECT_EQ(testutil::ReadFile(path), "{broken");  // not replaced by a fresh state
}

}  // namespace
}  // namespace qm::daemonstate
