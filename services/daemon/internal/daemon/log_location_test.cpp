// Where the game's log is found on this system: its own folder, a Wine
// prefix, Steam Proton prefixes.
#include "services/daemon/internal/daemon/log_location.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/testutil/testutil.h"

namespace qm::daemon {
namespace {

namespace fs = std::filesystem;
// Repeats kGameFolder, which its unnamed namespace hides from this file; the expected paths fail
// if the two differ.
constexpr const char* kGame = "AppData/LocalLow/Wizards Of The Coast/MTGA";

// Writes a log file dated age seconds before a fixed moment.
void Log(const fs::path& p, int age) {
  // Being static, the moment is taken once per process, so two logs written with the same age get
  // exactly equal times. The tie case needs that.
  static const fs::file_time_type now = fs::file_time_type::clock::now();
  fs::create_directories(p.parent_path());
  testutil::WriteFile(p, "line\n");
  // Comes after the write, which would otherwise set the time to the present.
  fs::last_write_time(p, now - std::chrono::seconds(age));
}

TEST(LogLocation, Directories) {
  testutil::TempDir home;
  fs::create_directories(home / ".steam/steam/steamapps/compatdata/2141910/pfx");
  fs::create_directories(home / ".local/share/Steam/steamapps/compatdata/99/pfx");
  const std::string h = home.path().string();
  EXPECT_EQ(
      detail::LogDirectories(h, "", "ann"),
      (std::vector<std::string>{
          h + "/" + kGame,
          h + "/.wine/drive_c/users/ann/" + kGame,
          h + "/.wine/drive_c/users/steamuser/" + kGame,
          h + "/.steam/steam/steamapps/compatdata/2141910/pfx/drive_c/users/ann/" + kGame,
          h + "/.steam/steam/steamapps/compatdata/2141910/pfx/drive_c/users/steamuser/" + kGame,
          h + "/.local/share/Steam/steamapps/compatdata/99/pfx/drive_c/users/ann/" + kGame,
          h + "/.local/share/Steam/steamapps/compatdata/99/pfx/drive_c/users/steamuser/" + kGame,
      }));
  // $WINEPREFIX replaces ~/.wine.
  const auto with_prefix = detail::LogDirectories(h, "/opt/wine", "ann");
  // Index 0 is still the folder directly under home, so the prefix's two folders are at 1 and 2.
  EXPECT_EQ(with_prefix[1], std::string("/opt/wine/drive_c/users/ann/") + kGame);
  EXPECT_EQ(with_prefix[2], std::string("/opt/wine/drive_c/users/steamuser/") + kGame);
}

TEST(LogLocation, NewestLogWins) {
  struct Case {
    const char* name;
    // A smaller age is a newer file: 5 beats 50.
    std::vector<std::pair<std::string, int>> logs;  // path under the root, age in seconds
    std::string want;                               // "" : not found
  };
  const std::string a = "a/MTGA", b = "b/MTGA";
  const Case cases[] = {
      {"NothingAnywhere", {}, ""},
      {"PlayerLogOfTheKnownFolder", {{a + "/Player.log", 50}}, a + "/Player.log"},
      {"NewerLogInAPrefix", {{a + "/Player.log", 50}, {b + "/Player.log", 5}}, b + "/Player.log"},
      {"TieKeepsTheEarlierFolder",
       {{a + "/Player.log", 5}, {b + "/Player.log", 5}},
       a + "/Player.log"},
      {"PlayerLogBeforeANewerUTCLogOfItsFolder",
       {{a + "/Player.log", 50}, {a + "/UTC_Log - 1.log", 1}},
       a + "/Player.log"},
      {"NewestUTCLogWithoutPlayerLog",
       {{a + "/UTC_Log - old.log", 50}, {a + "/UTC_Log - new.log", 10}, {a + "/other.log", 1}},
       a + "/UTC_Log - new.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case keeps the logs of one case from being found in the next.
    testutil::TempDir root;
    for (const auto& [path, age] : c.logs) Log(root / path, age);
    // This also makes a/MTGA exist in every case, so NothingAnywhere covers both an existing
    // folder without a log and a missing one, b/MTGA.
    fs::create_directories(root / "a/MTGA/Player.log.d");  // a folder is never the log
    auto found = detail::NewestLogIn({(root / a).string(), (root / b).string()});
    if (c.want.empty()) {
      // The check must stop the test here, because error() may be read only when there is no
      // value.
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().message(), "no log files found in any MTGA log directories");
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().message();
      EXPECT_EQ(*found, (root / c.want).string());
    }
  }
}

// Runs the public entry point on a home prepared through the environment. USER is "ann" while the
// only log lies under steamuser, so the lookup succeeds only if the steamuser folder is searched
// for other users too.
TEST(LogLocation, DefaultLogPathFindsAProtonPrefix) {
  testutil::TempDir home;
  testutil::ScopedEnv env_home("HOME", home.path().string());
  // A WINEPREFIX inherited from the machine running the test would add its folders to the search,
  // and a newer log there would win.
  testutil::ScopedEnv env_prefix("WINEPREFIX", std::nullopt);
  testutil::ScopedEnv env_user("USER", "ann");
  const fs::path log = home /
                       ".local/share/Steam/steamapps/compatdata/2141910/pfx/drive_c/users/"
                       "steamuser" /
                       kGame / "Player.log";
  Log(log, 1);
  auto found = DefaultLogPath();
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, log.string());
}

}  // namespace
}  // namespace qm::daemon
