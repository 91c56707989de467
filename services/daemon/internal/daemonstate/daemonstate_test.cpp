/*
 * Drives the daemon's state functions against real files in temporary folders and checks the exact
 * errors, warnings, modes and names left on disk. Load, Save and Update work on one JSON state
 * file; PrepareStateFolder checks the whole folder at a start, hands its warnings to a callback
 * and returns the paths that must not be used. Most cases are table rows whose maker puts an entry
 * in place before the call under test. SetAside and ModeOf then look at the disk itself, so a
 * result is not judged by its message alone. Rows that must give a file to another user or group
 * run where the process may chown, and are otherwise reported as skipped at the end.
 */
#include "services/daemon/internal/daemonstate/daemonstate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "pkg/base/path.h"
#include "pkg/testutil/other_user.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"

namespace qm::daemonstate {
namespace {

namespace fs = std::filesystem;
using testutil::FailsWith;
using testutil::FailsWithPrefix;
using testutil::HoldsJson;

// lstat looks at the entry itself, so for a symbolic link this is the link's own mode and not its
// target's. If the entry is missing, the check fails without stopping the test, and the zeroed
// struct makes the result 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A user id that is not this one, and what a refusal says of it.
const uid_t kOtherUser = testutil::OtherUid();
// Starts with a space because it is appended straight after a quoted path. It reads kOtherUser,
// which must stay above it: within one file, globals are initialised in the order they are
// declared.
const std::string kHis = " belongs to another user (uid " + std::to_string(kOtherUser) + ")";
// Worded to follow "needs ", as in the skip message at the end of
// WhatWasSetAsideIsNamedUntilRemoved.
constexpr char kNeedsChown[] = "root, to chown to another user or group";

// The names an earlier start set aside in dir.
std::vector<fs::path> SetAside(const fs::path& dir) {
  // The order of the result is whatever the directory iterator gives, so callers check that there
  // is exactly one entry before they use the first.
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Matches the marker anywhere in the name, whatever stands before it. A file such as
    // "notes.unread-1" therefore counts here too, although PrepareStateFolder does not count it.
    if (e.path().filename().string().find(".unread-") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

// The state file in the place of each kind of file: only the player's own
// regular file is read, nothing blocks, and a refusal is one error; what
// fails in the player's folder is set aside, so that the next reader finds
// nothing to say again.
TEST(LoadTest, OnlyThePlayersOwnRegularFileIsRead) {
  testutil::TempDir dir;
  const fs::path p = dir / "daemon-state.json";
  const std::string q = "\"" + p.string() + "\"";
  // make puts the entry at p, and why is the error text between "daemonstate: " and whatever
  // follows it. needs_root marks a row that has to chown.
  struct Row {
    std::string name;
    std::function<void()> make;
    std::string why;
    bool needs_root = false;
  };
  const Row rows[] = {
      {"a FIFO", [&] { ::mkfifo(p.c_str(), 0600); },
       "open " + q + ": " + q + " is not a regular file (a FIFO)"},
      {"a link",
       [&] {
         // The link leads to a valid file of the player's own, so the link itself is the one thing
         // left to refuse. Had it been followed, auth_paused would come back true.
         testutil::WriteFile(dir / "real.json", "{\"auth_paused\":true}");
         fs::create_symlink(dir / "real.json", p);
       },
       "open " + q + ": " + q + " is not a regular file (a symbolic link)"},
      {"another user's",
       [&] {
         testutil::WriteFile(p, "{\"auth_paused\":true}");
         // An ASSERT inside a lambda leaves the lambda and not the test, so after a failed chown
         // the row still runs on and its later checks may fail as well.
         ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
       },
       "open " + q + ": " + q + kHis, true},
      {"others may write it",
       [&] {
         // The content is valid JSON, so the refusal must come from the mode. chmod sets 0666
         // explicitly because the umask would take bits away from a mode given at creation.
         testutil::WriteFile(p, "{\"auth_paused\":true}");
         ::chmod(p.c_str(), 0666);
       },
       "open " + q + ": " + q + " may be written by group or others (mode 0666)"},
      {"the player's, not JSON", [&] { testutil::WriteFile(p, "{\"auth_paused\":"); },
       "decode " + q + ": json: "},
  };
  testutil::LeftOutRows left_out(kNeedsChown);
  for (const Row& r : rows) {
    if (r.needs_root && left_out.Skip(r.name)) continue;
    SCOPED_TRACE(r.name);
    // Clears what the previous row's Load set aside, so that the count of one below belongs to
    // this row. p itself needs no cleaning, since that Load moved it away.
    for (const fs::path& old : SetAside(dir.path())) fs::remove(old);
    r.make();
    auto loaded = Load(p.string());
    // Compared as a prefix because the tail holds a name chosen at run time and, for bad JSON, the
    // parser's own words. The tail is checked below, once the name is known from the disk.
    EXPECT_THAT(loaded, FailsWithPrefix("daemonstate: " + r.why));
    const std::vector<fs::path> aside = SetAside(dir.path());
    // Must be fatal: the lines below index aside[0].
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].string().starts_with(p.string() + ".unread-"));
    EXPECT_TRUE(loaded.error().message().ends_with("; set aside as \"" + aside[0].string() + "\""))
        << loaded.error().message();
    // With the bad entry moved away, p no longer exists, and a missing state file loads as the
    // defaults and not as an error.
    EXPECT_THAT(Load(p.string()),
                HoldsJson(R"({"auth_paused":false,"auth_attempts":0,"user_quit":false})"));
  }
  // The player's own file in a folder others may write in is not read, and
  // not his to move either.
  testutil::WriteFile(p, "{\"auth_paused\":true}");
  ::chmod(dir.path().c_str(), 0777);
  // FailsWith takes the whole message, so this also shows that no "; set aside as" tail was added.
  EXPECT_THAT(Load(p.string()),
              FailsWith("daemonstate: open " + q + ": folder \"" + dir.path().string() +
                        "\" may be written by group or others (mode 0777)"));
  ::chmod(dir.path().c_str(), 0700);
  // Once the folder is 0700 again the same file loads with auth_paused true, which proves that the
  // refused Load left it in its place.
  EXPECT_THAT(Load(p.string()),
              HoldsJson(R"({"auth_paused":true,"auth_attempts":0,"user_quit":false})"));
  // Comes last so that the rows which can run are checked first. A failure recorded earlier still
  // makes the test fail and not count as skipped.
  if (left_out.Any()) GTEST_SKIP() << left_out.Reason();
}

// What a start finds in its state folder, open to everyone before it: the
// player's own entries are kept (closed to others), everything else the
// daemon keeps there is set aside with one line, and the folder is his.
TEST(PrepareStateFolderTest, WhatIsNotThePlayersAloneIsSetAside) {
  const gid_t kOtherGroup = testutil::OtherGid();
  testutil::TempDir dir;
  const fs::path f = dir / "quivermoss";
  // Lies outside the state folder and is what most of the link rows point to. Its text is compared
  // after each row, to show that nothing was written through a link.
  const fs::path victim = dir / "victim.txt";
  const auto q = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  // why doubles as the switch between the two outcomes: empty means the entry stays, anything else
  // is the text expected right after the quoted path. closed asks for a second warning line about
  // the entry itself.
  struct Row {
    std::string name;
    std::string entry;
    std::function<void(const fs::path&)> make;
    std::string why;  // "": kept
    mode_t mode;      // kept: its mode after, and whether it was closed to others
    bool closed = false;
    bool needs_root = false;
  };
  // Returns a maker for the given mode. The mode is captured by value because the row calls the
  // maker long after file() has returned.
  auto file = [](mode_t mode) {
    return [mode](const fs::path& p) {
      testutil::WriteFile(p, "{}");
      ::chmod(p.c_str(), mode);
    };
  };
  // The file is both another user's and writable by all, yet the rows that use it expect kHis
  // alone: the owner is the reason reported, not the mode.
  auto others = [](const fs::path& p) {
    testutil::WriteFile(p, "{}");
    ::chmod(p.c_str(), 0666);
    ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
  };
  // The trailing values are mode, closed and needs_root. In a refused row the mode is a filler
  // that is not compared: "kHis, 0, false, true" means set aside, and needs chown to set up.
  const Row rows[] = {
      {"the player's ring", "dispatch-buffer.jsonl", file(0600), "", 0600},
      {"the player's log, readable by all", "daemon.log", file(0644), "", 0600, true},
      {"the player's copies' folder", "archives",
       [](const fs::path& p) { fs::create_directory(p), ::chmod(p.c_str(), 0755); }, "", 0700,
       true},
      {"the player's link to his ring: the reload's", "dispatch-buffer.jsonl",
       [&](const fs::path& p) { fs::create_symlink(victim, p); }, "", 0777},
      {"another user's ring", "dispatch-buffer.jsonl", others, kHis, 0, false, true},
      {"another user's log, open to all", "daemon.log", others, kHis, 0, false, true},
      {"the player's ring, others may write it", "dispatch-buffer.jsonl", file(0666),
       " may be written by group or others (mode 0666)", 0},
      {"the player's ring, a group of others may write it", "dispatch-buffer.jsonl",
       [&](const fs::path& p) {
         // Only the group changes here; the owner stays the player. The entry is refused for the
         // write bit that 0660 gives to a group that is not his.
         file(0660)(p);
         ASSERT_EQ(::chown(p.c_str(), ::geteuid(), kOtherGroup), 0);
       },
       " may be written by group or others (mode 0660)", 0, false, true},
      {"a second name of the player's file", "daemon.log.1",
       [&](const fs::path& p) { fs::create_hard_link(victim, p); }, " has 2 links", 0},
      {"another user's link as the ring", "dispatch-buffer.jsonl",
       [&](const fs::path& p) {
         // The player's own link under this name is kept by an earlier row, so the owner makes the
         // difference, even though the reason given is the kind of file. lchown is needed: chown
         // would follow the link and give away the victim file instead.
         fs::create_symlink(victim, p);
         ASSERT_EQ(::lchown(p.c_str(), kOtherUser, kOtherUser), 0);
       },
       " is not a regular file (a symbolic link)", 0, false, true},
      {"the player's link as the state file", "daemon-state.json",
       [&](const fs::path& p) { fs::create_symlink(victim, p); },
       " is not a regular file (a symbolic link)", 0},
      {"a FIFO as the log", "daemon.log", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); },
       " is not a regular file (a FIFO)", 0},
      {"another user's copies' folder", "archives",
       [](const fs::path& p) {
         fs::create_directory(p);
         ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
       },
       kHis, 0, false, true},
      {"the player's copies' folder, open to all", "archives",
       [](const fs::path& p) { fs::create_directory(p), ::chmod(p.c_str(), 0777); },
       " may be written by group or others (mode 0777)", 0},
      {"a file as the copies' folder", "archives", file(0600), " is not a folder (a regular file)",
       0},
      {"a link to a folder as the copies' folder", "archives",
       [&](const fs::path& p) { fs::create_directory_symlink(dir.path(), p); },
       " is not a folder (a symbolic link)", 0},
  };
  testutil::LeftOutRows left_out(kNeedsChown);
  for (const Row& r : rows) {
    if (r.needs_root && left_out.Skip(r.name)) continue;
    SCOPED_TRACE(r.name);
    // Starts each row from nothing, including what the last row had set aside. remove_all deletes
    // links without following them, so the victim file and the folder a link row points to
    // survive.
    fs::remove_all(f);
    testutil::WriteFile(victim, "the player's own\n");
    // The mode is set by a separate chmod because the umask would narrow it at creation. It is
    // 0777 in each row, so the first warning is the one about the folder.
    fs::create_directory(f);
    ::chmod(f.c_str(), 0777);
    const fs::path p = f / r.entry;
    r.make(p);
    std::vector<std::string> lines;
    PrepareStateFolder(f.string(), [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(ModeOf(f), 0700u);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[quivermoss-daemon] warn: state folder " + q(f) +
                            " was open to group or others (mode 0777); set to 0700");
    const std::vector<fs::path> aside = SetAside(f);
    if (r.why.empty()) {
      EXPECT_TRUE(aside.empty());
      // For the kept link this is the mode of the link itself, 0777 on Linux, which is why that
      // row expects 0777 and not a closed mode.
      EXPECT_EQ(ModeOf(p), r.mode);
      if (r.closed) {
        const std::string what = r.entry == "archives" ? "log copies' folder " : "state file ";
        // Fatal, since lines[1] is read next. The two lines are the folder's and the entry's; an
        // entry that was already closed adds none, so the other branch expects one.
        ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
        EXPECT_TRUE(lines[1].starts_with("[quivermoss-daemon] warn: " + what + q(p) +
                                         " was open to group or others"))
            << lines[1];
      } else {
        EXPECT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
      }
    } else {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(aside[0].parent_path(), f);
      EXPECT_TRUE(aside[0].filename().string().starts_with(r.entry + ".unread-"));
      // symlink_status looks at the entry and not at its target, so a link still standing at p
      // would count whatever it points to.
      EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
      // lines[0] was checked above and is reused, so comparing the whole list shows that exactly
      // one line followed it. For the 0666 ring that line is the quoted path, " may be written by
      // group or others (mode 0666)", the quoted new name and the promise of a fresh one.
      EXPECT_EQ(lines,
                (std::vector<std::string>{lines[0], "[quivermoss-daemon] warn: " + q(p) + r.why +
                                                        "; set aside as " + q(aside[0]) +
                                                        ", and the daemon makes its own"}));
    }
    EXPECT_EQ(testutil::ReadFile(victim), "the player's own\n");
  }
  if (left_out.Any()) GTEST_SKIP() << left_out.Reason();
}

// An entry that is not the player's alone and cannot be set aside (here
// immutable) is named with what the start does without it, and returned so
// that nothing is written into it or through it.
TEST(PrepareStateFolderTest, WhatCannotBeSetAsideIsNotUsed) {
  // Each row chowns and pins its entry, so without that right there is nothing left to run.
  if (!testutil::CanActAsOtherUser()) GTEST_SKIP() << "needs root to own and pin another's entry";
  testutil::TempDir dir;
  const fs::path f = dir / "quivermoss";
  const auto q = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  struct Row {
    std::string entry;
    bool folder;
    std::string unused;
  };
  const Row rows[] = {
      {"archives", true, "no log copies are made"},
      {"daemon.log", false, "the log goes to standard error only"},
      {"daemon.log.1", false, "the log goes to standard error only"},
      {"dispatch-buffer.jsonl", false, "it is not read"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.entry);
    fs::remove_all(f);
    // The folder is the player's and 0700, so it earns no warning of its own and the list below
    // can hold exactly one line.
    fs::create_directory(f);
    ::chmod(f.c_str(), 0700);
    const fs::path p = f / r.entry;
    // Both arms of a conditional must be void if one is, and create_directory returns a bool,
    // hence the cast.
    r.folder ? static_cast<void>(fs::create_directory(p)) : testutil::WriteFile(p, "his");
    // Must come before the pin: an immutable entry cannot change its owner, not even for root.
    ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
    // Lives until the end of the row, so it is gone before the next row's remove_all and before
    // the temporary folder is cleaned up.
    testutil::Immutable pinned(p);
    if (!pinned.Ok()) GTEST_SKIP() << "this file system keeps no immutable entries";
    std::vector<std::string> lines;
    const std::vector<std::string> unusable =
        PrepareStateFolder(f.string(), [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(unusable, std::vector<std::string>{p.string()});
    // The path appears twice, quoted as the subject and bare inside the rename error. Root is
    // refused too, because the immutable flag blocks a rename whatever the caller's rights.
    EXPECT_EQ(lines, std::vector<std::string>{"[quivermoss-daemon] warn: " + q(p) + kHis +
                                              "; could not be set aside (rename " + p.string() +
                                              ": Operation not permitted), so " + r.unused});
    EXPECT_TRUE(SetAside(f).empty());
  }
}

// What was set aside is named at every start until the player removes it;
// another user's state folder is left as it is, and said once.
TEST(PrepareStateFolderTest, WhatWasSetAsideIsNamedUntilRemoved) {
  testutil::TempDir dir;
  const fs::path f = dir / "quivermoss";
  const auto q = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  // Stands for one start of the daemon. Each call collects into a fresh list, so a result holds
  // the warnings of that start alone.
  auto prepare = [&] {
    std::vector<std::string> lines;
    PrepareStateFolder(f.string(), [&](const std::string& l) { lines.push_back(l); });
    return lines;
  };
  // The folder does not exist yet. The first start makes it with mode 0700 and has nothing to say.
  EXPECT_TRUE(prepare().empty());
  EXPECT_EQ(ModeOf(f), 0700u);
  ::mkfifo((f / "daemon.log").c_str(), 0600);
  ASSERT_EQ(prepare().size(), 1u);
  // Taken before "notes.unread-1" is written, since SetAside would match that name as well.
  const std::vector<fs::path> aside = SetAside(f);
  ASSERT_EQ(aside.size(), 1u);
  // Names that only look alike are the player's business.
  testutil::WriteFile(f / "notes.unread-1", "");
  // Two starts in a row must say the same, which shows that naming an entry neither moves it nor
  // marks it as already reported.
  for (int start = 0; start < 2; ++start) {
    EXPECT_EQ(
        prepare(),
        (std::vector<std::string>{"[quivermoss-daemon] warn: " + q(aside[0]) +
                                  " was set aside at an earlier start and is not used; remove it "
                                  "once it is of no more use"}));
  }
  // However many there are, from a bad entry made again before each start
  // or names planted by the thousand: one line, with the oldest and newest.
  for (const char* name :
       {"archives.unread-20261201T000000Z-0badf00d", "daemon.log.unread-20991217T130501Z-2",
        "dispatch-buffer.jsonl.unread-20250101T000000Z", "daemon.log.1.unread-20991217T130501Z-3",
        "daemon-state.json.unread-20261130T235959Z-ffffffff"}) {
    testutil::WriteFile(f / name, "");
  }
  // Six is the set-aside FIFO plus the five names just written; "notes.unread-1" is left out
  // because no entry of the daemon's stands before the marker. Age goes by the time in the name,
  // not by the entry's name: 20250101 is oldest, although "archives" sorts first. Two names share
  // 20991217T130501Z, and there the suffix decides, so "-3" is newer than "-2".
  EXPECT_EQ(prepare(),
            (std::vector<std::string>{
                "[quivermoss-daemon] warn: 6 entries were set aside at earlier starts and are not "
                "used, the oldest " +
                q(f / "dispatch-buffer.jsonl.unread-20250101T000000Z") + ", the newest " +
                q(f / "daemon.log.1.unread-20991217T130501Z-3") +
                "; remove them once they are of no more use"}))
      << aside[0];
  for (const auto& e : fs::directory_iterator(f)) {
    if (e.path().filename().string().find(".unread-") != std::string::npos) fs::remove(e.path());
  }
  // Nothing is remembered outside the folder: with the entries gone, the next start is silent.
  EXPECT_TRUE(prepare().empty());

  // A state folder that is a link (kept on another disk): the folder it
  // names is the one made the player's.
  const fs::path disk = dir / "disk";
  fs::create_directory(disk);
  ::chmod(disk.c_str(), 0777);
  fs::create_directory_symlink(disk, dir / "linked");
  PrepareStateFolder((dir / "linked").string(), [](const std::string&) {});
  // The mode is read from the target by its own path, since ModeOf on the link would give the
  // link's mode.
  EXPECT_EQ(ModeOf(disk), 0700u);
  // The link must survive, and not be replaced by a real folder in its place.
  EXPECT_TRUE(fs::is_symlink(dir / "linked"));

  if (!testutil::CanActAsOtherUser()) GTEST_SKIP() << "needs " << kNeedsChown;
  ::chmod(f.c_str(), 0777);
  ASSERT_EQ(::chown(f.c_str(), kOtherUser, kOtherUser), 0);
  testutil::WriteFile(f / "daemon.log", "");
  // A single line, about the folder: its open mode and the file in it are not mentioned. The
  // checks below show that neither was touched.
  EXPECT_EQ(prepare(),
            (std::vector<std::string>{"[quivermoss-daemon] warn: state folder " + q(f) + kHis +
                                      "; the undelivered events and "
                                      "state in it are not read"}));
  EXPECT_EQ(ModeOf(f), 0777u);
  EXPECT_TRUE(SetAside(f).empty());
}

TEST(StateFilePathTest, TheStateFolderForTheChannelsConfigurationElseBesideIt) {
  // An empty optional stands for a variable that is not set.
  struct Row {
    std::string name;
    std::optional<std::string> appdata, xdg_state;
    std::string config, want;
  };
  // The folder of the configuration decides, once its path is normalised.
  // "/home/p/.config//quivermoss/./d.json" lies in /home/p/.config/quivermoss, so its state goes
  // to the state folder although the file is not called daemon.json. "/srv/qm/daemon.json" lies
  // elsewhere and keeps its state beside it. The result is normalised too: "./a//b/daemon.json"
  // gives "a/b/daemon-state.json".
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
    // All four variables are fixed in each row, so the result does not depend on the environment
    // the tests are run from.
    testutil::ScopedEnv appdata("APPDATA", r.appdata);
    testutil::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    testutil::ScopedEnv xdg_state("XDG_STATE_HOME", r.xdg_state);
    testutil::ScopedEnv home("HOME", "/home/p");
    EXPECT_EQ(StateFilePath(r.config), r.want);
  }
}

TEST(StateTest, SaveWritesEveryKeyButAnAbsentSnapshot) {
  testutil::TempDir dir;
  // "sub" does not exist, so Save has to create it; the mode checks below cover both the file and
  // this folder.
  const std::string path = (dir / "sub" / "daemon-state.json").string();
  ASSERT_TRUE(Save(path, State{}).has_value());
  // Compared byte for byte: this fixes the order of the keys, the indent of two spaces and the
  // missing newline at the end.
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
  // A snapshot that is present but all zeros is still written. What leaves the key out is an empty
  // optional, not empty values.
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
  // Keys match whatever their case, unknown keys are ignored, a null snapshot counts as absent,
  // and a field missing from a snapshot becomes 0. The last row nests 3 << 20, or 3145728, open
  // brackets: it must end in an ordinary error and not exhaust the stack.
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
    // Written anew for each row, because a Load that fails on its content moves the file away.
    testutil::WriteFile(path, r.content);
    EXPECT_THAT(Load(path), r.want);
  }
  EXPECT_THAT(Load((dir / "missing.json").string()),
              HoldsJson(R"({"auth_paused":false,"auth_attempts":0,"user_quit":false})"));
  fs::create_directory(dir / "d");
  EXPECT_THAT(Load((dir / "d").string()),
              FailsWithPrefix("daemonstate: open \"" + (dir / "d").string() + "\": \"" +
                              (dir / "d").string() + "\" is not a regular file (a directory)"));
  // A regular file stands where a folder should be, so the open fails for another reason than a
  // missing file. That must be an error and not be taken for a first start with defaults.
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
    // The callback runs after the old state was read and before the new one is renamed into place,
    // so swapping the file for a directory here makes that last step fail.
    s.user_quit = true;
    fs::remove(path);
    fs::create_directories(fs::path(path) / "x");
  });
  EXPECT_THAT(u, FailsWithPrefix("daemonstate: rename to \"" + path + "\": rename " +
                                 (dir / ".daemon-state-").string()));
  EXPECT_TRUE(fs::is_directory(fs::path(path) / "x"));
  // Listing the whole folder, and not just looking for one name, is what shows that the temporary
  // file was removed, since its full name is not known here.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"daemon-state.json"});

  // A directory in the way of the file.
  fs::create_directories(dir / "busy" / "x");
  EXPECT_THAT(Save((dir / "busy").string(), State{}),
              FailsWithPrefix("daemonstate: rename to \"" + (dir / "busy").string() + "\": "));
  // With a plain file as the parent, Save already fails at making the folder, so the error speaks
  // of mkdir and not of rename.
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
        // Each call is a full read, change and write of the file. If two tasks could read the same
        // count, one increment would be lost and the total would fall below 4 * 25 = 100.
        EXPECT_TRUE(Update(path, [](State& s) { ++s.auth_attempts; }).has_value());
      }
    });
  }
  // Destroying a jthread joins it, so all updates are done before the file is read.
  tasks.clear();
  auto s = Load(path);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->auth_attempts, 100);

  testutil::WriteFile(path, "{broken");
  // The read fails first, so the change is not applied and nothing is saved over the broken file.
  EXPECT_THAT(Update(path, [](State& st) { st.user_quit = true; }),
              FailsWithPrefix("daemonstate: decode "));
  // Not replaced by a fresh state: kept aside.
  EXPECT_FALSE(fs::exists(path));
  const std::vector<fs::path> aside = SetAside(dir.path());
  ASSERT_EQ(aside.size(), 1u);
  // The content is kept to the byte, so the player can still recover it by hand.
  EXPECT_EQ(testutil::ReadFile(aside[0]), "{broken");
}

}  // namespace
}  // namespace qm::daemonstate
