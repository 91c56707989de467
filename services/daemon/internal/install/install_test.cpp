/*
 * Checks the identity values that belong to a release channel, the folders chosen from the
 * environment, and the test of an executable's file name against the channel it was built for. The
 * environment tests set their variables before calling Identity, HomeDir or PreviousConfigDir,
 * because these read the environment when called. The binary tests build on one another:
 * BinaryNameChannel turns a path into a channel or nothing, VerifyBinaryIdentity compares that
 * with the expected channel, and EnforceBinaryIdentity adds the skip flag and a path resolver
 * passed as a function, so that a test can count its calls or make it fail.
 */
#include "services/daemon/internal/install/install.h"

#include <gtest/gtest.h>

#include "pkg/base/path.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"

namespace qm::install {
namespace {

using testutil::FailsWith;

using testutil::ScopedEnv;

TEST(ChannelTest, ThisBuildIsStable) { EXPECT_EQ(Channel, "stable"); }

TEST(IdentityTest, ValuesPerChannel) {
  // APPDATA and XDG_CONFIG_HOME point at different roots, so the expected paths show which of the
  // two each folder comes from: config_dir lies under /roam, the autostart file under /xdg.
  ScopedEnv appdata("APPDATA", "/roam");
  ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
  struct Row {
    // The keychain column is the expected value of three fields: launch_agent_label,
    // keychain_service and reverse_domain_id must stay equal on a channel.
    std::string channel, service, keychain, dir, display, watchdog, socket, shared;
    uint16_t port;
  };
  // Stable and staging share the helper socket and the shared data folder, while ci has its own of
  // both. Service names, config folders, labels and ports differ on all three, so that installs of
  // different channels do not collide there.
  const Row rows[] = {
      {"stable", "quivermoss-daemon", "com.quivermoss.daemon", "/roam/quivermoss", "Quivermoss",
       "com.quivermoss.watchdog", "/tmp/com.quivermoss.collection-helper.sock",
       "/usr/local/share/brackfen", 9001},
      {"staging", "quivermoss-daemon-staging", "com.quivermoss.daemon.staging",
       "/roam/quivermoss-staging", "Quivermoss (Staging)", "com.quivermoss.watchdog.staging",
       "/tmp/com.quivermoss.collection-helper.sock", "/usr/local/share/brackfen", 9011},
      {"ci", "quivermoss-daemon-ci", "com.quivermoss.daemon.ci", "/roam/quivermoss-ci",
       "Quivermoss (CI)", "com.quivermoss.watchdog.ci",
       "/tmp/com.quivermoss.collection-helper-ci.sock", "/usr/local/share/quivermoss-ci", 9021},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.channel);
    const ChannelIdentity id = Identity(r.channel);
    EXPECT_EQ(id.service_name, r.service);
    EXPECT_EQ(id.launch_agent_label, r.keychain);
    EXPECT_EQ(id.keychain_service, r.keychain);
    EXPECT_EQ(id.reverse_domain_id, r.keychain);
    EXPECT_EQ(id.config_dir, r.dir);
    EXPECT_EQ(id.credentials_dir, r.dir + "/credentials");
    EXPECT_EQ(id.display_name, r.display);
    EXPECT_EQ(id.local_api_port, r.port);
    EXPECT_EQ(id.watchdog_label, r.watchdog);
    EXPECT_EQ(id.helper_socket_path, r.socket);
    EXPECT_EQ(id.shared_data_dir, r.shared);
    EXPECT_EQ(id.reserved_path, "");
    // For staging this gives /xdg/autostart/com.quivermoss.daemon.staging.desktop.
    EXPECT_EQ(id.launch_agent_target, "/xdg/autostart/" + r.keychain + ".desktop");
    // The watchdog has a label of its own but no file of its own: its target is the same .desktop
    // file as the launch agent's.
    EXPECT_EQ(id.watchdog_target, id.launch_agent_target);
  }
  EXPECT_EQ(Identity("staging").app_bundle_path, "/Applications/Quivermoss Staging.app");
}

TEST(IdentityTest, ConfigFolderFollowsAppdataThenXdgThenHomeAtEveryCall) {
  struct Row {
    std::string name;
    // nullopt leaves a variable unset and "" sets it to nothing; the second row expects the same
    // folders from both.
    std::optional<std::string> appdata, xdg, xdg_state, home;
    std::string config_dir, autostart, state_dir, previous;
  };
  const std::string autostart = "/home/p/.config/autostart/com.quivermoss.daemon.desktop";
  // The earlier config folder is built from the home folder alone, so the XDG rows expect it
  // unchanged. With APPDATA set the expected value is empty.
  const std::string previous = "/home/p/AppData/Roaming/quivermoss";
  // Paths come out cleaned: "/x/st//" gives /x/st/quivermoss and "/roam/./x/" gives
  // /roam/x/quivermoss. With APPDATA set, config and state share one folder, while without it they
  // have separate roots.
  const Row rows[] = {
      {"home's .config and .local/state", std::nullopt, std::nullopt, std::nullopt, "/home/p",
       "/home/p/.config/quivermoss", autostart, "/home/p/.local/state/quivermoss", previous},
      {"empty variables count as unset", "", "", "", "/home/p", "/home/p/.config/quivermoss",
       autostart, "/home/p/.local/state/quivermoss", previous},
      {"XDG_CONFIG_HOME and XDG_STATE_HOME", std::nullopt, "/x/cfg/", "/x/st//", "/home/p",
       "/x/cfg/quivermoss", "/x/cfg/autostart/com.quivermoss.daemon.desktop", "/x/st/quivermoss",
       previous},
      {"relative XDG folders are ignored", std::nullopt, "cfg", "./st", "/home/p",
       "/home/p/.config/quivermoss", autostart, "/home/p/.local/state/quivermoss", previous},
      {"APPDATA wins for both, autostart stays XDG's", "/roam/./x/", "/x/cfg", "/x/st", "/home/p",
       "/roam/x/quivermoss", "/x/cfg/autostart/com.quivermoss.daemon.desktop", "/roam/x/quivermoss",
       ""},
      {"no home at all: relative folders", std::nullopt, std::nullopt, std::nullopt, "rel",
       ".config/quivermoss", "", ".local/state/quivermoss", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ScopedEnv appdata("APPDATA", r.appdata);
    ScopedEnv xdg("XDG_CONFIG_HOME", r.xdg);
    ScopedEnv xdg_state("XDG_STATE_HOME", r.xdg_state);
    ScopedEnv home("HOME", r.home);
    // A relative HOME falls back to the password database's entry.
    if (r.home == "rel" && HomeDir()) continue;
    // The "rel" row gets here only when HomeDir found no home at all, which is the case its
    // relative folders describe.
    const ChannelIdentity id = Identity("stable");
    EXPECT_EQ(id.config_dir, r.config_dir);
    EXPECT_EQ(id.launch_agent_target, r.autostart);
    EXPECT_EQ(id.state_dir, r.state_dir);
    EXPECT_EQ(PreviousConfigDir("stable"), r.previous);
    // The row without a home expects no autostart path and is left out here. In the others
    // ConfigRoot is the parent of config_dir, e.g. /home/p/.config for /home/p/.config/quivermoss.
    if (!r.autostart.empty()) {
      EXPECT_EQ(ConfigRoot(), base::PathDir(r.config_dir));
    }
  }
  // A new HOME after the loop must show in the very next call, which would fail if the folders of
  // an earlier row had been kept.
  ScopedEnv appdata("APPDATA", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv xdg_state("XDG_STATE_HOME", std::nullopt);
  ScopedEnv home("HOME", "/other");
  EXPECT_EQ(Identity("ci").config_dir, "/other/.config/quivermoss-ci");
  EXPECT_EQ(Identity("ci").state_dir, "/other/.local/state/quivermoss-ci");
  EXPECT_EQ(PreviousConfigDir("staging"), "/other/AppData/Roaming/quivermoss-staging");
  EXPECT_EQ(Identity("ci").launch_agent_target,
            "/other/.config/autostart/com.quivermoss.daemon.ci.desktop");
}

TEST(HomeDirTest, ARelativeHomeIsNotTheHome) {
  ScopedEnv relative("HOME", "some/where");
  const std::optional<std::string> home = HomeDir();
  // The password database may or may not have an entry for the user running the test, so both no
  // home and an absolute one pass. The message dereferences home only when the check fails, and
  // then it has a value.
  EXPECT_TRUE(!home || home->starts_with('/')) << *home;
  ScopedEnv absolute("HOME", "/h");
  EXPECT_EQ(HomeDir(), "/h");
}

// Suffixes reports an unknown channel by throwing base::Error, not through a Result. An exception
// of another type passes this catch and fails the test too.
TEST(SuffixesTest, UnknownChannelIsAFault) {
  try {
    (void)Suffixes("beta");
    FAIL() << "no fault";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(),
              R"(install: unknown channel "beta" — must be "stable", "staging" or "ci")");
  }
}

TEST(BinaryNameChannelTest, Names) {
  struct Row {
    std::string path;
    std::optional<std::string> want;
  };
  // The name is what follows the last slash or backslash, on whatever system the test runs. Case
  // is ignored and one ".exe" is dropped, so "quivermoss-daemon-ci.exe.exe" leaves
  // "quivermoss-daemon-ci.exe", which matches nothing. Three product names are known, and a name
  // without a suffix means stable.
  const Row rows[] = {
      {R"(C:\Program Files\Quivermoss\quivermoss-daemon.exe)", "stable"},
      {"QUIVERMOSS-DAEMON-STAGING.EXE", "staging"},
      {"/opt/q/brackfen-daemon-ci", "ci"},
      {"tarnwick-daemon.exe", "stable"},
      {"/usr/bin/quivermoss-daemon", "stable"},
      {"quivermoss-daemon (1).exe", std::nullopt},
      {"quivermoss-daemon-beta.exe", std::nullopt},
      {"quivermoss-daemon.staging.exe", std::nullopt},
      {"daemon.exe", std::nullopt},
      {".exe", std::nullopt},
      {"exe", std::nullopt},
      {"quivermoss-daemon-ci.exe.exe", std::nullopt},
      {"/quivermoss-daemon/other", std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(detail::BinaryNameChannel(r.path), r.want) << r.path;
  }
}

TEST(VerifyBinaryIdentityTest, MismatchNamesPathAndBothChannels) {
  auto stable = VerifyBinaryIdentity("stable", R"(C:\q\quivermoss-daemon-ci.exe)");
  // The message quotes the path with escapes, so a single backslash in the path appears here as
  // two, even inside the raw string.
  EXPECT_THAT(stable,
              FailsWith("install: binary identity does not match compiled-in channel: executable "
                        R"("C:\\q\\quivermoss-daemon-ci.exe" is a ci-channel binary but was )"
                        R"(built with channel "stable")"));
  ASSERT_FALSE(stable.has_value());
  // The sentinel stays findable beneath the message, so a caller can recognise a mismatch without
  // comparing text.
  EXPECT_TRUE(base::Is(stable.error(), ErrBinaryIdentityMismatch));

  EXPECT_THAT(VerifyBinaryIdentity("staging", "quivermoss-daemon.exe"),
              FailsWith("install: binary identity does not match compiled-in channel: executable "
                        R"("quivermoss-daemon.exe" is a stable-channel binary but was built with )"
                        R"(channel "staging")"));
  // A name that belongs to no channel contradicts nothing and is accepted; only a recognised name
  // of another channel is refused.
  EXPECT_TRUE(VerifyBinaryIdentity("staging", "daemon.exe").has_value());
  EXPECT_TRUE(VerifyBinaryIdentity("staging", "quivermoss-daemon-staging").has_value());
}

TEST(EnforceBinaryIdentityTest, SkipPathFailureAndVerdict) {
  int calls = 0;
  auto mismatching = [&]() -> base::Result<std::string> {
    ++calls;
    return std::string("/x/quivermoss-daemon-ci");
  };
  // With the skip flag set the resolver must not even be called, though its path would be a
  // mismatch; the count of 0 proves it.
  EXPECT_TRUE(EnforceBinaryIdentity("stable", true, mismatching).has_value());
  EXPECT_EQ(calls, 0);
  auto r = EnforceBinaryIdentity("stable", false, mismatching);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrBinaryIdentityMismatch));

  // A resolver that fails is an error, not a pass. The cause must remain beneath the added text
  // for base::Is to find it.
  const base::Error cause("readlink failed");
  auto failing = [&]() -> base::Result<std::string> { return base::Fail(cause); };
  auto f = EnforceBinaryIdentity("stable", false, failing);
  EXPECT_THAT(f, FailsWith("binary identity: cannot resolve own executable path: readlink failed"));
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(base::Is(f.error(), cause));

  // The test binary's own name is not one of the daemon's, so it runs.
  auto own = OwnExecutablePath();
  ASSERT_TRUE(own.has_value()) << own.error().message();
  EXPECT_TRUE(own->ends_with("qm_install_install_test")) << *own;
  EXPECT_TRUE(EnforceBinaryIdentity("stable", false, OwnExecutablePath).has_value());
}

}  // namespace
}  // namespace qm::install
