// The first run in a real browser: the built daemon with a fresh HOME and
// APPDATA against the development cloud (tools/devcloud), headless Chromium
// standing in for the player's browser wherever the daemon opens one (an
// xdg-open first on PATH that runs it). Chromium follows the development
// sign-in to the loopback callback and lands on the success page, the key
// is then in the keyring, and the development web app's page reads the
// local API through fetch from an allowed origin and gets nothing from one
// that is not allowed. What a page shows is read from Chromium's --dump-dom.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/testutil/keyring.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/cmd/daemon/build_info.h"
#include "services/daemon/cmd/daemon/process_harness_test.h"
#include "services/daemon/internal/install/install.h"
#include "services/daemon/internal/keychain/keychain.h"

namespace qm::cmd {
namespace {

namespace fs = std::filesystem;
using testing::Daemon;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Outcome;
using testing::PortFree;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The origin the development web app page reads from (its script names it).
constexpr int kPagePort = 9001;
// An X display nobody serves: OpenBrowser runs, the tray falls back to headless.
constexpr char kUnusableDisplay[] = "DISPLAY=:65432";
// A loopback address whose origin the local API does not allow.
constexpr char kForeignHost[] = "127.0.0.2";

std::optional<fs::path> OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / program;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Chromium's command line for one page, its DOM to standard output once the
// page has loaded (and, with a virtual time budget, run its fetches).
std::vector<std::string> ChromiumArgs(const std::string& profile, bool wait_for_scripts) {
  std::vector<std::string> args{"--headless",
                                "--disable-gpu",
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--password-store=basic",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--disable-dev-shm-usage",
                                "--user-data-dir=" + profile};
  // Chromium's own sandbox refuses to run as root.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  if (wait_for_scripts) args.push_back("--virtual-time-budget=10000");
  args.push_back("--dump-dom");
  return args;
}

// The program and arguments of one bounded Chromium run: timeout ends it
// (and what it started) after 60 s, so a page that never loads cannot hold
// the test. Chromium gets neither the unusable display nor the test's
// session bus (its keyring holds the daemon's key).
struct Browser {
  fs::path env, timeout, chromium;

  std::vector<std::string> Command(const std::string& profile, bool wait_for_scripts) const {
    std::vector<std::string> cmd{
        env.string(),     "-u", "DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS",
        timeout.string(), "-k", "5",       "60", chromium.string()};
    for (auto& a : ChromiumArgs(profile, wait_for_scripts)) cmd.push_back(std::move(a));
    return cmd;
  }
};

// The browser the daemon opens: each address becomes page-XXXXXX.html (the
// DOM, renamed into place once Chromium has ended) beside its .url file.
void WriteXdgOpen(const fs::path& bin, const fs::path& pages, const Browser& browser) {
  std::string cmd;
  for (const std::string& a : browser.Command("PROFILE", false)) {
    cmd +=
        (a == "--user-data-dir=PROFILE" ? "--user-data-dir=\"$out.profile\"" : ShellQuote(a)) + " ";
  }
  fs::create_directories(bin);
  testutil::WriteFile(bin / "xdg-open",
                      "#!/bin/sh\n"
                      "out=$(mktemp " +
                          ShellQuote((pages / "page-XXXXXX").string()) +
                          ") || exit 1\n"
                          "printf '%s\\n' \"$1\" > \"$out.url\"\n" +
                          cmd +
                          "\"$1\" > \"$out.part\" 2> \"$out.err\" &\n"
                          "echo $! > \"$out.pid\"\n"
                          "wait $!\n"
                          "mv \"$out.part\" \"$out.html\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
}

// The DOM of the first finished page whose address contains needle.
std::optional<std::string> PageOpened(const fs::path& pages, const std::string& needle) {
  for (const auto& entry : fs::directory_iterator(pages)) {
    const fs::path p = entry.path();
    if (p.extension() != ".html") continue;
    fs::path url = p;
    url.replace_extension(".url");
    if (testutil::ReadFile(url).find(needle) != std::string::npos) return testutil::ReadFile(p);
  }
  return std::nullopt;
}

// Ends the browsers the daemon started that are still running.
void KillOpenedBrowsers(const fs::path& pages) {
  for (const auto& entry : fs::directory_iterator(pages)) {
    if (entry.path().extension() != ".pid") continue;
    fs::path html = entry.path();
    html.replace_extension(".html");
    if (fs::exists(html)) continue;
    const int pid = std::atoi(testutil::ReadFile(entry.path()).c_str());
    if (pid > 0) ::kill(pid, SIGTERM);
  }
}

// The text of the page's <pre id="..."> element.
std::string Shown(const std::string& dom, const std::string& id) {
  std::string text;
  RE2::PartialMatch(dom, "<pre id=\"" + id + "\">([^<]*)</pre>", &text);
  return text;
}

TEST(FirstRunBrowser, SignInLandsOnSuccessAndTheWebAppPageReadsTheLocalAPI) {
  const std::optional<fs::path> chromium = OnPath("chromium");
  ASSERT_TRUE(chromium) << "chromium is not installed (scripts/bootstrap installs it)";
  const std::optional<fs::path> env = OnPath("env"), timeout = OnPath("timeout");
  ASSERT_TRUE(env && timeout) << "coreutils' env and timeout are not on PATH";
  const Browser chrome{*env, *timeout, *chromium};

  // The daemon sends the browser to the build's setup and success pages; a
  // development build has them on the development cloud's port.
  int cloud_port = 0;
  if (!RE2::FullMatch(std::string(kSignInSuccessURL), R"(http://127\.0\.0\.1:(\d+)/auth/success)",
                      &cloud_port)) {
    GTEST_SKIP() << "not a development build: the success page is " << kSignInSuccessURL;
  }
  const std::string cloud = "http://127.0.0.1:" + std::to_string(cloud_port);
  ASSERT_EQ(std::string(kSetupURL), cloud + "/setup");
  const install::ChannelIdentity id = install::Identity(install::Channel);
  if (id.local_api_port != kPagePort) {
    GTEST_SKIP() << "the development page reads port " << kPagePort << ", this channel serves "
                 << id.local_api_port;
  }
  // Both ports are fixed; another daemon or development cloud may hold them
  // for a while.
  if (!testutil::WaitFor([&] { return PortFree(kPagePort) && PortFree(cloud_port); }, 30s)) {
    GTEST_SKIP() << "port " << (PortFree(kPagePort) ? cloud_port : kPagePort) << " is taken";
  }

  Daemon devcloud(QM_DEVCLOUD_EXE);
  devcloud.Start({"--port", std::to_string(cloud_port), "--daemon-version", std::string(kVersion),
                  "--second-origin", std::string(kForeignHost) + ":0"});
  const fs::path cloud_out = devcloud.dir / "stdout";
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return testutil::ReadFile(cloud_out).find("listening on") != std::string::npos; }, 60s))
      << testutil::ReadFile(devcloud.dir / "stderr");
  int foreign_port = 0;
  ASSERT_TRUE(RE2::PartialMatch(
      testutil::ReadFile(cloud_out),
      "web app page also on http://" + RE2::QuoteMeta(kForeignHost) + R"(:(\d+)/)", &foreign_port));

  auto open = [&](Daemon& run, const std::string& url) {
    std::vector<std::string> cmd = chrome.Command((run.dir / "profile").string(), true);
    cmd.push_back(url);
    run.Start({cmd.begin() + 1, cmd.end()});
  };
  // No daemon yet: the page says that nothing answers, not that something
  // refused.
  {
    Daemon nobody_run(*env);
    open(nobody_run, cloud + "/");
    const Outcome nobody = nobody_run.Wait(90s);
    EXPECT_EQ(nobody.code, 0) << nobody.err;
    for (const char* element : {"health", "status"}) {
      EXPECT_THAT(Shown(nobody.out, element),
                  HasSubstr(": no answer: the daemon is not answering ("))
          << nobody.out;
    }
  }

  testutil::TempDir browser;
  const fs::path pages = browser / "pages";
  fs::create_directories(pages);
  WriteXdgOpen(browser / "bin", pages, chrome);
  struct EndBrowsers {
    fs::path pages;
    ~EndBrowsers() { KillOpenedBrowsers(pages); }
  } end_browsers{pages};

  Daemon d;
  const fs::path log = d.dir / "Player.log";
  testutil::WriteFile(log, "");
  d.Env(kUnusableDisplay);
  d.Env("BRACKFEN_DAEMON_HEADLESS=");
  const char* path = std::getenv("PATH");
  d.Env("PATH=" + (browser / "bin").string() + ":" + (path ? path : ""));
  d.Env("CLERK_FRONTEND_API=" + cloud);
  d.Env("CLERK_OAUTH_CLIENT_ID=devcloud");
  d.Env("BRACKFEN_DAEMON_CLOUD_API_URL=" + cloud + "/api/v1");
  d.Env("BRACKFEN_DAEMON_LOG_PATH=" + log.string());
  d.Start({});

  // The sign-in: Chromium goes to the development sign-in, which sends it
  // back to the daemon's callback, which sends it on to the success page.
  std::optional<std::string> signed_in;
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return (signed_in = PageOpened(pages, cloud + "/oauth/authorize?")).has_value(); },
      90s));
  ASSERT_TRUE(testutil::WaitFor([&] { return d.StderrHas("[daemon] started"); }, 60s))
      << testutil::ReadFile(d.dir / "stderr");
  ASSERT_TRUE(signed_in) << testutil::ReadFile(d.dir / "stderr");
  EXPECT_THAT(*signed_in, HasSubstr("<title>Signed in</title>"));
  std::optional<std::string> setup;
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return (setup = PageOpened(pages, std::string(kSetupURL))).has_value(); }, 60s));
  if (setup) {
    EXPECT_THAT(*setup, HasSubstr("<title>Set up Quivermoss</title>"));
  }

  auto key = keychain::GetForService(base::Context::Background(), id.keychain_service);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_TRUE(key->starts_with("dev-key-"));  // the development cloud's, never printed
  const std::string saved = testutil::ReadFile(d.ConfigPath());
  EXPECT_THAT(saved, HasSubstr(R"("keychain": true)"));
  EXPECT_THAT(saved, HasSubstr(R"("account_id": "dev-account")"));

  // Chromium on the development web app's page and on the same page from an
  // origin the local API refuses, both at once (each run takes seconds).
  Daemon allowed_run(*env), foreign_run(*env);
  open(allowed_run, cloud + "/");
  open(foreign_run,
       "http://" + std::string(kForeignHost) + ":" + std::to_string(foreign_port) + "/");
  const Outcome allowed = allowed_run.Wait(90s);
  const Outcome foreign = foreign_run.Wait(90s);

  d.Signal(SIGTERM);
  const Outcome o = d.Wait(60s);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("[tarnwick-daemon] First run: opening " + std::string(kSetupURL) +
                               " in your browser..."));
  EXPECT_THAT(o.out, Not(HasSubstr("Open this URL to authenticate")));  // the browser was opened
  EXPECT_THAT(o.err, HasSubstr("[tray] headless: the daemon runs without a tray icon"));
  EXPECT_THAT(o.err, HasSubstr("[tray] status: ● Tracking"));
  EXPECT_THAT(o.err, HasSubstr("[daemon] stopped reason=sigterm"));
  EXPECT_THAT(o.err, Not(HasSubstr("unrecognised skew_action")));
  const std::string after_stop =
      o.err.substr(std::min(o.err.find("[daemon] stopped reason=sigterm"), o.err.size()));
  EXPECT_THAT(after_stop, Not(HasSubstr("[tray] status: \u25CF Tracking")))
      << "the status line claims tracking after the stop";
  EXPECT_TRUE(o.err.find(*key) == std::string::npos && o.out.find(*key) == std::string::npos);
  static_cast<void>(keychain::DeleteForService(base::Context::Background(), id.keychain_service));
  if (o.err.find("did not start") != std::string::npos) {
    GTEST_SKIP() << "another process took port " << kPagePort << " during the test";
  }

  EXPECT_EQ(allowed.code, 0) << allowed.err;
  const std::string health = Shown(allowed.out, "health");
  EXPECT_THAT(health, StartsWith("/health: {")) << allowed.out;
  EXPECT_THAT(health, HasSubstr(R"("status":"ok")"));
  EXPECT_THAT(health, HasSubstr(R"("account_id":"dev-account")"));
  EXPECT_THAT(health, HasSubstr(R"("auth_status":"authenticated")"));
  const std::string status = Shown(allowed.out, "status");
  EXPECT_THAT(status, StartsWith("/api/v1/system/status: {")) << allowed.out;
  EXPECT_THAT(status, HasSubstr(R"("mode":"live")"));
  EXPECT_THAT(status, HasSubstr(R"("port":9001)"));

  EXPECT_EQ(foreign.code, 0) << foreign.err;
  for (const char* element : {"health", "status"}) {
    const std::string shown = Shown(foreign.out, element);
    EXPECT_THAT(shown, HasSubstr(": blocked (the daemon answered; ")) << foreign.out;
    EXPECT_THAT(shown, Not(HasSubstr("{")));
  }
}

}  // namespace
}  // namespace qm::cmd

int main(int argc, char** argv) { return qm::testutil::KeyringTestMain(argc, argv); }
