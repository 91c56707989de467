/*
 * Exercises the launch-agent check from two sides. The first tests drive CheckAndReconcile with
 * canned probe and reconcile functions, so only its decisions, error prefixes, call counts and log
 * lines are under test. The AutostartEntryTest cases then use real files in a temporary folder:
 * what the probe answers, what the writer writes or refuses, and how the two agree with each
 * other. Most tests are tables of rows whose expected value is a base::Result, holding either the
 * answer or the exact error text. One test starts a copy of this very test binary as a child,
 * because a replaced program file can only be shown by a running process.
 */
#include "services/daemon/internal/watchdog/watchdog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "pkg/base/env.h"
#include "pkg/base/log.h"
#include "pkg/base/text.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/install/install.h"

namespace qm::watchdog {

using testutil::FailsWith;

// Declared in the namespace of CheckResult and not in the unnamed one below, because gtest's
// templates find it by argument-dependent lookup, which ignores the unnamed namespace's implicit
// using-directive.
static bool operator==(const CheckResult& a, const CheckResult& b) {
  return a.suppressed == b.suppressed && a.rebootstrapped == b.rebootstrapped;
}
// gtest calls this for a failed EXPECT_EQ; without it the message would show the struct as raw
// bytes.
static void PrintTo(const CheckResult& r, std::ostream* os) {
  *os << "{suppressed=" << r.suppressed << " rebootstrapped=" << r.rebootstrapped << "}";
}

namespace {

// How often each callback ran. A row holds one as its expectation and the loop fills a fresh one.
struct Calls {
  int probes = 0, reconciles = 0;
};

// An executable file at path, standing in for the daemon's program.
std::string MakeProgram(const std::filesystem::path& path) {
  // The parent may be there already, as when the memo test puts its program back; that is no error
  // here.
  std::filesystem::create_directories(path.parent_path());
  // Content alone is not enough: the "its program not runnable" row of ProbeAnswers counts a plain
  // file as no program, hence the execute bits set after the write.
  testutil::WriteFile(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

// Each row fixes the state file and what the two callbacks answer, then checks the result together
// with the call counts. The counts matter because a result alone cannot show that a suppressed
// check left the probe uncalled.
TEST(CheckAndReconcileTest, Outcomes) {
  testutil::TempDir dir;
  // Only the path is used: the file itself is not created here. The check is expected to find
  // daemon-state.json in the same folder.
  const std::string config = (dir / "daemon.json").string();
  const std::string state = (dir / "daemon-state.json").string();
  struct Row {
    std::string name;
    // nullopt leaves the state file absent, which must behave like user_quit false and not like an
    // error.
    std::optional<std::string> state_file;
    base::Result<bool> probe;
    base::Result<void> reconcile;
    base::Result<CheckResult> want;
    Calls calls;
    // A piece of the expected log text; empty means the log is not checked, not that it must be
    // empty.
    std::string log;
  };
  // Shared by both failing rows, so the wanted messages show the prefix that each step puts before
  // the same cause.
  const base::Error boom("boom");
  const Row rows[] = {
      {"user quit",
       R"({"user_quit":true})",
       true,
       {},
       CheckResult{.suppressed = true},
       {0, 0},
       "[watchdog] suppressed_user_quit=1 label=com.quivermoss.daemon — user_quit=true, no "
       "re-bootstrap"},
      {"registered", std::nullopt, true, {}, CheckResult{}, {1, 0}, ""},
      {"unreadable state counts as zero",
       "{bad",
       true,
       {},
       CheckResult{},
       {1, 0},
       "[watchdog] warn: daemon-state.json load error (daemonstate: decode"},
      {"not registered",
       R"({"user_quit":false})",
       false,
       {},
       CheckResult{.rebootstrapped = true},
       {1, 1},
       ""},
      {"probe fails",
       std::nullopt,
       base::Fail(boom),
       {},
       base::Fail(base::Error("watchdog: probe com.quivermoss.daemon: boom")),
       {1, 0},
       ""},
      {"reconcile fails",
       std::nullopt,
       false,
       base::Fail(boom),
       base::Fail(base::Error("watchdog: reconcile com.quivermoss.daemon: boom")),
       {1, 1},
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Clears what the row before left; otherwise "{bad" would still be there for a row that wants
    // no state file. Removing a missing file is fine.
    std::filesystem::remove(state);
    if (r.state_file) testutil::WriteFile(state, *r.state_file);
    Calls calls;
    // Must exist before the call, since it is there to catch the lines logged during it.
    base::LogCapture log;
    auto got = CheckAndReconcile(
        config, "com.quivermoss.daemon", "",
        [&](const std::string& label) {
          EXPECT_EQ(label, "com.quivermoss.daemon");
          ++calls.probes;
          return r.probe;
        },
        [&](const std::string&, const std::string&) {
          ++calls.reconciles;
          return r.reconcile;
        });
    // A row wants either a value or an error. ASSERT stops before *got is read when the call
    // failed.
    if (r.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *r.want);
    } else {
      EXPECT_THAT(got, FailsWith(r.want.error().message()));
    }
    EXPECT_EQ(calls.probes, r.calls.probes);
    EXPECT_EQ(calls.reconciles, r.calls.reconciles);
    if (!r.log.empty()) {
      EXPECT_TRUE(log.Contains(r.log));
    }
  }
}

// The platform reconcile is passed in, but the bad argument must end the call before it or the
// probe is reached.
TEST(CheckAndReconcileTest, ArgumentsCheckedFirstAndThePlatformAnswers) {
  int probes = 0;
  auto probe = [&](const std::string&) -> base::Result<bool> {
    ++probes;
    return true;
  };
  EXPECT_THAT(CheckAndReconcile("", "l", "", probe, ReconcileBootstrap),
              FailsWith("watchdog: -config is required (ADR-151 D-4b fail-closed)"));
  EXPECT_THAT(CheckAndReconcile("/c/daemon.json", "l", "", nullptr, ReconcileBootstrap),
              FailsWith("watchdog: Probe and Reconcile are required"));
  EXPECT_THAT(CheckAndReconcile("/c/daemon.json", "l", "", probe, nullptr),
              FailsWith("watchdog: Probe and Reconcile are required"));
  // One count over all three calls, including the two in which the probe itself was valid.
  EXPECT_EQ(probes, 0);
}

// ---- The autostart entry ---------------------------------------------------------

// got holds want (and no error).
::testing::AssertionResult Answers(const base::Result<bool>& got, bool want) {
  // The failure comes first, since a failed result has no value to compare. Reporting it apart
  // keeps "failed" from being mistaken for "answered false".
  if (!got) return ::testing::AssertionFailure() << "failed: " << got.error().message();
  if (*got != want) return ::testing::AssertionFailure() << "answered " << *got;
  return ::testing::AssertionSuccess();
}

// The answers fall into three kinds: not registered (nothing there, or its program gone),
// registered, and a failure for whatever is there but is no desktop entry. The third must not read
// as false, because false leads to a reconcile.
TEST(AutostartEntryTest, ProbeAnswers) {
  testutil::TempDir dir;
  const std::string path = (dir / "e.desktop").string();
  const std::string quoted = "\"" + path + "\"";
  // The blank in "My Games" makes the quotes in Exec necessary; the program in "bin" has none and
  // can be named unquoted.
  const std::string program = MakeProgram(dir / "My Games" / "quivermoss-daemon");
  const std::string bare = MakeProgram(dir / "bin" / "quivermoss-daemon");
  const std::string missing = (dir / "gone" / "quivermoss-daemon").string();
  const std::string plain = (dir / "plain").string();
  // Exists but gets no execute bit, so it tells "there" from "can be run".
  testutil::WriteFile(plain, "");
  struct Row {
    std::string name;
    std::function<void()> make;
    base::Result<bool> want;
  };
  auto write = [&](const std::string& text) {
    // text is captured by copy because the returned function runs later, in the loop, when the
    // parameter is long gone; path outlives the rows and can be held by reference.
    return [&, text] { testutil::WriteFile(path, text); };
  };
  // In the "huge" row the first line with its line end is 16 bytes, so 200000 more give the 200016
  // of the message, well over the 65536 of kMaxAutostartEntry. "Another group first" fails
  // although a [Desktop Entry] line follows: that group has to be the first.
  const Row rows[] = {
      {"absent", [] {}, false},
      {"ours", write("[Desktop Entry]\nType=Application\nExec=x\n"), true},
      {"comments first", write("# mine\n\n  [Desktop Entry]\nName=x\n"), true},
      {"turned off by Hidden", write("[Desktop Entry]\nHidden=true\n"), true},
      {"turned off for GNOME", write("[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n"), true},
      {"its program there, quoted with a blank",
       write("[Desktop Entry]\nExec=\"" + program + "\" \"-config\" \"/c/daemon.json\"\n"), true},
      {"its program there, unquoted", write("[Desktop Entry]\nExec = " + bare + " -x\n"), true},
      {"its program gone", write("[Desktop Entry]\nExec=\"" + missing + "\"\n"), false},
      {"an earlier build's deleted program",
       write("[Desktop Entry]\nExec=\"" + program + " (deleted)\"\n"), false},
      {"its program not runnable", write("[Desktop Entry]\nExec=" + plain + "\n"), false},
      {"its program gone, turned off",
       write("[Desktop Entry]\nExec=" + missing + "\nHidden=true\n"), true},
      {"another group's Exec does not count",
       write("[Desktop Entry]\nExec=" + bare + "\n[Desktop Action x]\nExec=" + missing + "\n"),
       true},
      {"not a desktop entry", write("#!/bin/sh\necho hi\n"),
       base::Fail(base::Error("autostart entry " + quoted +
                              " is not a desktop entry (no [Desktop Entry] group)"))},
      {"another group first", write("[Other]\n[Desktop Entry]\n"),
       base::Fail(base::Error("autostart entry " + quoted +
                              " is not a desktop entry (no [Desktop Entry] group)"))},
      {"empty", write(""),
       base::Fail(base::Error("autostart entry " + quoted +
                              " is not a desktop entry (no [Desktop Entry] group)"))},
      {"huge", write("[Desktop Entry]\n" + std::string(200000, '#')),
       base::Fail(base::Error("autostart entry " + quoted +
                              " is too large (200016 bytes) to be a desktop entry"))},
      {"a link", [&] { std::filesystem::create_symlink(dir / "elsewhere", path); },
       base::Fail(
           base::Error("autostart entry " + quoted + " is not a regular file (a symbolic link)"))},
      {"a directory", [&] { std::filesystem::create_directory(path); },
       base::Fail(
           base::Error("autostart entry " + quoted + " is not a regular file (a directory)"))},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       base::Fail(base::Error("autostart entry " + quoted + " is not a regular file (a FIFO)"))},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Rows leave a file, a link, a directory or a FIFO behind, so this has to clear any kind. For
    // a link it removes the link, not what it points to.
    std::filesystem::remove_all(path);
    r.make();
    auto got = detail::ProbeAutostartEntry(path);
    if (r.want) {
      EXPECT_TRUE(Answers(got, *r.want));
    } else {
      EXPECT_THAT(got, FailsWith(r.want.error().message()));
    }
  }
  // Root can read a file whatever its mode, so the denied open can only be shown for another user.
  if (::geteuid() != 0) {
    std::filesystem::remove_all(path);
    testutil::WriteFile(path, "[Desktop Entry]\n");
    ::chmod(path.c_str(), 0);
    EXPECT_THAT(detail::ProbeAutostartEntry(path),
                FailsWith("open " + path + ": Permission denied"));
  }
}

// Follows one entry through a series of changes with a single memo. The count of files read shows
// whether an answer came from the memo, which the answer alone would not.
TEST(AutostartEntryTest, AMemoReadsAnEntryAgainOnlyOnceItMayHaveChanged) {
  testutil::TempDir dir;
  const std::string path = (dir / "com.quivermoss.daemon.desktop").string();
  const std::string quoted = base::Quote(path);
  // Renaming a new file over the entry changes its inode, unlike a rewrite in place, so both ways
  // of changing an entry are covered.
  auto replace = [&](const std::string& text) {
    testutil::WriteFile(dir / "next", text);
    std::filesystem::rename(dir / "next", path);
  };
  struct Row {
    std::string name;
    std::function<void()> change;
    base::Result<bool> want;
    // Counted from the start of the test, so an unchanged number means this row opened nothing.
    int files_read;  // in total, after this row
  };
  const base::Error not_desktop("autostart entry " + quoted +
                                " is not a desktop entry (no [Desktop Entry] group)");
  const std::string program = MakeProgram(dir / "bin" / "quivermoss-daemon");
  // The order matters, as each row starts from what the last one left. The failure at 2 forgets
  // the memo, so the next row reads again and makes 3 though nothing changed. The chmod makes 5
  // because it moves the change time, even with the text untouched. "Removed" stays at 5, as there
  // is nothing to open, and "back" makes 6. The last two rows stay at 6: the program is looked up
  // at every probe, but the entry is not read again.
  const Row rows[] = {
      {"first look", [&] { testutil::WriteFile(path, "[Desktop Entry]\n"); }, true, 1},
      {"unchanged", [] {}, true, 1},
      {"unchanged again", [] {}, true, 1},
      {"rewritten in place", [&] { testutil::WriteFile(path, "[Other]\n"); },
       base::Fail(not_desktop), 2},
      {"after a failure, read again", [] {}, base::Fail(not_desktop), 3},
      {"replaced by rename", [&] { replace("[Desktop Entry]\nHidden=true\n"); }, true, 4},
      {"unchanged after the rename", [] {}, true, 4},
      {"permissions changed", [&] { ::chmod(path.c_str(), 0600); }, true, 5},
      {"removed", [&] { std::filesystem::remove(path); }, false, 5},
      {"back", [&] { replace("[Desktop Entry]\nExec=" + program + "\n"); }, true, 6},
      {"its program removed: looked up, not read again", [&] { std::filesystem::remove(program); },
       false, 6},
      {"its program back", [&] { MakeProgram(program); }, true, 6},
  };
  // One memo for all rows; a fresh one for each would force a read every time and prove nothing.
  detail::ProbeMemo memo;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.change();
    auto got = detail::ProbeAutostartEntry(path, &memo);
    if (r.want) {
      EXPECT_TRUE(Answers(got, *r.want));
    } else {
      EXPECT_THAT(got, FailsWith(r.want.error().message()));
    }
    EXPECT_EQ(memo.files_read, r.files_read);
  }
}

// Checks the escaping against literal text and then reads it back, so an error made alike in
// writing and reading would still show.
TEST(AutostartEntryTest, TheEntryStartsThisExecutableQuotedAsTheRulesSay) {
  struct Row {
    std::string exe, exec;
  };
  // Two layers of escapes add up. Inside the quotes a double quote becomes \", and the string
  // rules then double that backslash, giving \\". A single backslash becomes two and then four. A
  // percent sign is doubled because Exec uses it for field codes. Tab and line end need only the
  // string layer, so they come out as \t and \n.
  const Row rows[] = {
      {"/opt/qm/quivermoss-daemon", R"(Exec="/opt/qm/quivermoss-daemon")"},
      {"/home/p/My Games/bin/quivermoss-daemon",
       R"(Exec="/home/p/My Games/bin/quivermoss-daemon")"},
      {R"(/a"b/$x/`y`/100%/c\d)", R"(Exec="/a\\"b/\\$x/\\`y\\`/100%%/c\\\\d")"},
      {"/a\tb\nc", R"(Exec="/a\tb\nc")"},
      {"/home/p/Jeux vidéo/quivermoss-daemon", R"(Exec="/home/p/Jeux vidéo/quivermoss-daemon")"},
      {"/home/p/it's (mine);~#/quivermoss-daemon",
       R"(Exec="/home/p/it's (mine);~#/quivermoss-daemon")"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.exe);
    auto text = detail::AutostartEntryText("Quivermoss", r.exe);
    ASSERT_TRUE(text.has_value());
    // Compares the whole file, so a key added, dropped or moved in AutostartEntryText has to be
    // changed here too.
    EXPECT_EQ(*text, "[Desktop Entry]\nType=Application\nName=Quivermoss\n" + r.exec +
                         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    // What the check reads back is the program written.
    EXPECT_EQ(detail::ReadEntryFacts(*text).program, r.exe);
  }
  // The file name has both a blank and a dollar sign: it must stay one argument and still be
  // escaped like the program.
  auto with_config = detail::AutostartEntryText("Q", "/opt/qm/quivermoss-daemon",
                                                {"-config", "/home/p/my $config/daemon.json"});
  ASSERT_TRUE(with_config.has_value());
  // The line ends on both sides pin the whole Exec line, so nothing can follow the last argument.
  EXPECT_NE(with_config->find("\nExec=\"/opt/qm/quivermoss-daemon\" \"-config\" \"/home/p/my "
                              "\\\\$config/daemon.json\"\n"),
            std::string::npos)
      << *with_config;
  // The three refusals are "=" in the program, a byte that is not UTF-8, and a control character
  // in an argument. The message says whether the program or an argument was at fault and shows odd
  // bytes escaped.
  EXPECT_THAT(detail::AutostartEntryText("Q", "/a=b/daemon"),
              FailsWith("executable path \"/a=b/daemon\" cannot be an autostart Exec key"));
  EXPECT_THAT(detail::AutostartEntryText("Q", "/a\xff/daemon"),
              FailsWith("executable path \"/a\\xff/daemon\" cannot be an autostart Exec key"));
  EXPECT_THAT(detail::AutostartEntryText("Q", "/a/daemon", {"-config", "/c\x01/daemon.json"}),
              FailsWith("argument \"/c\\x01/daemon.json\" cannot be an autostart Exec key"));
}

// Goes through a first write, then entries that must be refused, then one that may be replaced.
// The refusals also compare the file's content, as an error returned after a write would be too
// late.
TEST(AutostartEntryTest, WrittenWholeOnceAndNeverOverAnything) {
  testutil::TempDir dir;
  // Neither "cfg" nor "autostart" exists yet, so the first write has to create both.
  const std::filesystem::path path = dir / "cfg" / "autostart" / "com.quivermoss.daemon.desktop";
  const std::string program = MakeProgram(dir / "x" / "quivermoss-daemon");
  ASSERT_TRUE(detail::WriteAutostartEntry(path.string(), "Quivermoss", program).has_value());
  EXPECT_EQ(testutil::ReadFile(path),
            "[Desktop Entry]\nType=Application\nName=Quivermoss\n"
            "Exec=\"" +
                program + "\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  using std::filesystem::perms;
  // Exactly 0644: masking with perms::all and comparing for equality also catches a bit too many.
  EXPECT_EQ(std::filesystem::status(path).permissions() & perms::all,
            perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  EXPECT_TRUE(Answers(detail::ProbeAutostartEntry(path.string()), true));
  // A single name in the folder shows that the atomic write left no temporary file beside the
  // entry.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);

  // Left alone: what the player turned off, and what starts a program that
  // is there; a link is never written through.
  const std::string missing = (dir / "old" / "quivermoss-daemon").string();
  // The second entry names a missing program, which alone would allow a rewrite; being turned off
  // wins. The last is no desktop entry at all, and is refused like the others.
  for (const std::string& kept :
       {std::string("[Desktop Entry]\nHidden=true\n"),
        "[Desktop Entry]\nExec=" + missing + "\nX-GNOME-Autostart-enabled=false\n",
        "[Desktop Entry]\nExec=" + program + " -v\n", std::string("#!/bin/sh\n")}) {
    SCOPED_TRACE(kept);
    testutil::WriteFile(path, kept);
    EXPECT_THAT(detail::WriteAutostartEntry(path.string(), "Quivermoss", program),
                FailsWith("autostart entry \"" + path.string() + "\" exists; left alone"));
    EXPECT_EQ(testutil::ReadFile(path), kept);
  }
  std::filesystem::remove(path);
  std::filesystem::create_symlink(dir / "elsewhere", path);
  EXPECT_THAT(detail::WriteAutostartEntry(path.string(), "Quivermoss", program),
              FailsWith("autostart entry \"" + path.string() + "\" exists; left alone"));
  // The link points at nothing, so a write that followed it would have created this file.
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  // The link has to go before the next WriteFile, which could otherwise write through it.
  std::filesystem::remove(path);

  // Rewritten, with one line: an entry whose program is gone.
  testutil::WriteFile(path, "[Desktop Entry]\nExec=\"" + program + " (deleted)\"\n");
  base::LogCapture logs;
  ASSERT_TRUE(
      detail::WriteAutostartEntry(path.string(), "Quivermoss", program, {"-config", "/c/d.json"})
          .has_value());
  // Read back without " (deleted)": the entry now names the file that is really there.
  EXPECT_EQ(detail::ReadEntryFacts(testutil::ReadFile(path)).program, program);
  EXPECT_TRUE(Answers(detail::ProbeAutostartEntry(path.string()), true));
  EXPECT_TRUE(logs.Contains("[watchdog] autostart entry \"" + path.string() + "\" started \"" +
                            program + " (deleted)\", which is not there; rewritten to start \"" +
                            program + "\""));
  // An empty path is how a missing home directory arrives here, and it gets its own message
  // instead of a failed open.
  EXPECT_THAT(detail::WriteAutostartEntry("", "Q", "/x"),
              FailsWith("no autostart folder: no home directory"));
}

// A daemon started with its own configuration file: an entry that would
// start it without that file counts as missing and is rewritten, unless
// the player turned it off.
TEST(AutostartEntryTest, AnEntryWithoutTheConfigurationIsRewrittenUnlessTurnedOff) {
  testutil::TempDir dir;
  const std::string program = MakeProgram(dir / "bin" / "quivermoss-daemon");
  const std::string entry = (dir / "autostart" / "q.desktop").string();
  std::filesystem::create_directories(dir / "autostart");
  // The blank in the file name would split it in two if the quoting or the reading went wrong.
  const std::vector<std::string> args = {"-config", "/c/my daemon.json"};
  struct Row {
    std::string name, exec;
    bool turned_off;
    // What the probe must answer when args are required; it also decides whether the write below
    // must refuse or replace.
    bool registered;
  };
  // The "=" form passes one word where args has two and still counts as the same file. The last
  // row lacks the file too, but is turned off and so stays registered.
  const Row rows[] = {
      {"written by an earlier build, without -config", "\"" + program + "\"", false, false},
      {"another file", "\"" + program + "\" \"-config\" \"/c/other.json\"", false, false},
      {"the same file", "\"" + program + "\" \"-config\" \"/c/my daemon.json\"", false, true},
      {"spelled with two dashes and =", "\"" + program + "\" \"--config=/c/my daemon.json\"", false,
       true},
      {"turned off, without -config", "\"" + program + "\"", true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string text = "[Desktop Entry]\nExec=" + r.exec + "\n" +
                             (r.turned_off ? "X-GNOME-Autostart-enabled=false\n" : "");
    testutil::WriteFile(entry, text);
    // The first probe passes no memo, so the entry is read afresh each time, also after the write
    // below.
    EXPECT_TRUE(Answers(detail::ProbeAutostartEntry(entry, nullptr, args), r.registered));
    // Without a configuration of its own, any entry of the program will do.
    EXPECT_TRUE(Answers(detail::ProbeAutostartEntry(entry), true));
    base::LogCapture logs;
    auto written = detail::WriteAutostartEntry(entry, "Quivermoss", program, args);
    // The writer and the probe must agree: what the probe calls registered is refused, and the
    // text stays as it was, byte for byte.
    if (r.registered) {
      EXPECT_FALSE(written.has_value());
      EXPECT_EQ(testutil::ReadFile(entry), text);
      continue;
    }
    ASSERT_TRUE(written.has_value()) << written.error().message();
    // The rewritten entry must satisfy the probe that rejected the old one, or every later check
    // would rewrite it again.
    EXPECT_TRUE(Answers(detail::ProbeAutostartEntry(entry, nullptr, args), true));
    EXPECT_EQ(detail::ReadEntryFacts(testutil::ReadFile(entry)).args, args);
    EXPECT_TRUE(logs.Contains("[watchdog] autostart entry " + base::Quote(entry) +
                              " started the daemon without -config \"/c/my daemon.json\"; "
                              "rewritten to pass it"))
        << testing::PrintToString(logs.Messages());
  }
}

// A link text ending in " (deleted)" has two readings: the mark for a file that was replaced or
// removed, or a file whose name really ends so. The identity of the running file tells them apart.
TEST(AutostartEntryTest, TheProgramNamedIsTheFileThereNeverOneMarkedDeleted) {
  testutil::TempDir dir;
  const std::string program = MakeProgram(dir / "bin" / "quivermoss-daemon");
  struct stat running {};
  // A real file with the marker in its name; its device and inode are taken so that the last row
  // can present it as the running one.
  const std::string odd = MakeProgram(dir / "bin" / "odd (deleted)");
  ASSERT_EQ(::stat(odd.c_str(), &running), 0);
  const detail::RunningFile odd_running{.dev = running.st_dev, .ino = running.st_ino};
  struct Row {
    std::string name, link;
    detail::RunningFile running;
    base::Result<std::string> want;
  };
  const std::string gone = (dir / "gone" / "quivermoss-daemon").string();
  // An empty identity, device 0 and inode 0, stands for a running file that is no longer at the
  // path in the link. "Replaced" then yields the path without the marker because a file is there;
  // "removed" fails because none is.
  const Row rows[] = {
      {"as it runs", program, {}, program},
      {"replaced while it runs", program + " (deleted)", {}, program},
      {"removed while it runs",
       gone + " (deleted)",
       {},
       base::Fail(base::Error("the daemon's program file " + base::Quote(gone) +
                              " is gone; nothing to start at login"))},
      {"a file really named so", odd, odd_running, odd},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = detail::EntryProgram(r.link, r.running);
    if (r.want) {
      EXPECT_EQ(got.value_or("(failed)"), *r.want);
    } else {
      EXPECT_THAT(got, FailsWith(r.want.error().message()));
    }
  }
}

// Run as a child by the test below: replaces its own program file, as a
// rebuild or an update does, then writes its autostart entry.
TEST(AutostartEntryTest, ChildReplacesItsProgramThenReconciles) {
  const std::string target = base::Getenv("QM_WATCHDOG_CHILD_ENTRY");
  // The variable is set only in the forked child, so an ordinary run of the suite skips this and
  // does not replace its own binary.
  if (target.empty()) GTEST_SKIP() << "run by ReplacedProgramFileGivesAValidEntry";
  // Read before the swap, while the link still gives the plain path; afterwards it carries the
  // marker.
  const std::string self = install::OwnExecutablePath().value();
  // A running program's file cannot be opened for writing on Linux, so the copy gets a new name
  // and the rename puts it in place. The process goes on running from the old, now unlinked file.
  std::filesystem::copy_file(self, self + ".new");
  std::filesystem::rename(self + ".new", self);
  // Makes sure the case really arose; without the marker the reconcile below would pass without
  // testing anything.
  ASSERT_TRUE(install::OwnExecutablePath().value().ends_with(" (deleted)"));
  auto done = ReconcileBootstrapWith({"-config", "/c/daemon.json"})("label", target);
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

TEST(AutostartEntryTest, ReplacedProgramFileGivesAValidEntry) {
  testutil::TempDir dir;
  const std::filesystem::path program = dir / "My Games" / "quivermoss-daemon";
  std::filesystem::create_directories(program.parent_path());
  // The child replaces the file it runs from, so it is given a copy, not the test binary itself.
  // copy_file carries the mode over, which keeps the copy executable.
  std::filesystem::copy_file(install::OwnExecutablePath().value(), program);
  const std::string entry = (dir / "autostart" / "com.quivermoss.daemon.desktop").string();
  // What the earlier check wrote once the earlier build's file was replaced.
  testutil::WriteFile(entry, "[Desktop Entry]\nExec=\"" + program.string() + " (deleted)\"\n");
  // The starting point must count as not registered, or the child's reconcile would refuse to
  // touch the entry.
  ASSERT_TRUE(Answers(detail::ProbeAutostartEntry(entry), false));

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child only sets the variable and becomes the copied program. If exec fails, _exit leaves
  // at once without running destructors, so the parent's temporary folder is not removed from
  // here; 127 then fails the status check below.
  if (pid == 0) {
    ::setenv("QM_WATCHDOG_CHILD_ENTRY", entry.c_str(), 1);
    ::execl(program.c_str(), program.c_str(),
            "--gtest_filter=AutostartEntryTest.ChildReplacesItsProgramThenReconciles",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  // Waiting comes before reading the entry, which the child may still be writing.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Exit status 0 is not proof enough, since a skipped child test ends with it too; the text shows
  // that the entry was rewritten.
  const std::string text = testutil::ReadFile(entry);
  EXPECT_NE(text.find("\nExec=\"" + program.string() + "\" \"-config\" \"/c/daemon.json\"\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(Answers(detail::ProbeAutostartEntry(entry), true));
}

// Runs the public functions against the entry path of the compiled-in channel, with the
// configuration folder moved into a temporary one.
TEST(AutostartEntryTest, ThePlatformOperationsUseTheChannelsEntry) {
  testutil::TempDir dir;
  // Set before Identity is asked, so that the target it gives lies under the temporary folder and
  // not in the real configuration of whoever runs the tests.
  testutil::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "cfg").string());
  const install::ChannelIdentity id = install::Identity(install::Channel);
  for (const std::string& label : {id.launch_agent_label, id.watchdog_label}) {
    SCOPED_TRACE(label);
    // Both labels lead to the same entry, so without this the second round would find the one
    // written in the first and not start from false.
    std::filesystem::remove_all(dir / "cfg");
    EXPECT_TRUE(Answers(ProbeRegistered(label), false));
    ASSERT_TRUE(ReconcileBootstrap(label, id.launch_agent_target).has_value());
    EXPECT_TRUE(Answers(ProbeRegistered(label), true));
    // The line end straight after the closing quote shows that ReconcileBootstrap passes no
    // arguments.
    EXPECT_NE(testutil::ReadFile(id.launch_agent_target)
                  .find("Exec=\"" + install::OwnExecutablePath().value() + "\"\n"),
              std::string::npos);
  }
  // An unknown label is an error, not false: false would ask for an entry to be written for it.
  EXPECT_THAT(ProbeRegistered("com.example.other"),
              FailsWith("no autostart entry is known for label com.example.other"));
}

}  // namespace
}  // namespace qm::watchdog
