// The ring file kept current while the service runs.
#include "services/daemon/internal/daemon/ring_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/base/text.h"
#include "pkg/testutil/other_user.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/daemonstate/daemonstate.h"

namespace qm::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Event(int n) {
  return fmt::format(
      R"({{"type":"deck.updated","account_id":"a","event_id":"e-{}","session_id":"s","sequence":{},"occurred_at":"2026-01-01T00:00:00Z","payload":{{}}}})",
      n, n);
}

class RingFileTest : public ::testing::Test {
 protected:
  // The file, owned here so that it outlives the saver's task.
  RingFile& MakeFile(const std::string& path) {
    file_ = std::make_unique<RingFile>(ring_, path, clock_);
    return *file_;
  }
  void StartSaver(RingFile& file) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    saver_ = base::StartTask("ring-saver", nullptr, ctx,
                             [&file](const base::Context& c) { file.Run(c); });
  }
  // The saver waits for the ring with no timer armed.
  void ExpectIdle(const RingFile& file) {
    ASSERT_TRUE(testutil::WaitFor([&] { return file.Waiting(); }));
    EXPECT_EQ(clock_.PendingTimers(), 0u);
  }
  // A change is pending: the saver's delay runs out and it settles again,
  // back to waiting for the ring, or (after a failed save) for its retry.
  void Settle(const RingFile& file, bool retry = false) {
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(kRingSaveDelay);
    if (retry) {
      ASSERT_TRUE(clock_.WaitForTimers(1));
    } else {
      ExpectIdle(file);
    }
  }
  // Time passes with nothing to do: no save, no timer.
  void Quiet(const RingFile& file) {
    const uint64_t saves = file.Saves();
    for (int i = 0; i < 12; ++i) clock_.Advance(5min);
    ExpectIdle(file);
    EXPECT_EQ(file.Saves(), saves);
  }
  void TearDown() override {
    cancel_();
    if (saver_.joinable()) saver_.join();
  }

  testutil::TempDir dir_;
  const std::string path_ = (dir_ / "dispatch-buffer.jsonl").string();
  base::FakeClock clock_;
  dispatch::RingBuffer ring_{10};
  std::unique_ptr<RingFile> file_;
  base::CancelFunc cancel_ = [] {};
  std::jthread saver_;
};

TEST_F(RingFileTest, ChangeSavedWithinTheDelayAndNothingWrittenWhileUnchanged) {
  RingFile& file = MakeFile(path_);
  StartSaver(file);
  ExpectIdle(file);
  Quiet(file);  // empty from the start: nothing to write
  EXPECT_FALSE(std::filesystem::exists(path_));

  ring_.Enqueue(Event(1));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(kRingSaveDelay - 1ms);
  EXPECT_FALSE(std::filesystem::exists(path_));
  clock_.Advance(1ms);
  ExpectIdle(file);
  EXPECT_EQ(Lines(path_), (std::vector<std::string>{Event(1)}));
  EXPECT_EQ(file.Saves(), 1u);

  // A ring that holds events and does not change is not written again.
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  Quiet(file);
  struct stat after {};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // Changes close together share one save.
  ring_.Enqueue(Event(2));
  ring_.Enqueue(Event(3));
  Settle(file);
  EXPECT_EQ(Lines(path_), (std::vector<std::string>{Event(1), Event(2), Event(3)}));
  EXPECT_EQ(file.Saves(), 2u);

  static_cast<void>(ring_.Drain());
  Settle(file);
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(file.Saves(), 3u);
  Quiet(file);
}

TEST_F(RingFileTest, EventsTakenByADrainKeepTheFileUntilItSettles) {
  RingFile& file = MakeFile(path_);
  StartSaver(file);
  ring_.Enqueue(Event(1));
  ring_.Enqueue(Event(2));
  Settle(file);
  ASSERT_EQ(file.Saves(), 1u);

  // Taken by a drain: still undelivered, still in the file as it is.
  dispatch::RingBuffer::DrainTaken taken = ring_.BeginDrain();
  Quiet(file);
  EXPECT_EQ(Lines(path_), (std::vector<std::string>{Event(1), Event(2)}));

  // Queued while the drain is out: saved behind what it took.
  ring_.Enqueue(Event(3));
  Settle(file);
  EXPECT_EQ(Lines(path_), (std::vector<std::string>{Event(1), Event(2), Event(3)}));

  // Settled with one undelivered.
  ring_.EndDrain(taken.id, {dispatch::BufferedEvent{.bytes = Event(2)}});
  Settle(file);
  EXPECT_EQ(Lines(path_), (std::vector<std::string>{Event(3), Event(2)}));

  // Everything delivered: the file goes.
  taken = ring_.BeginDrain();
  ring_.EndDrain(taken.id, {});
  Settle(file);
  EXPECT_FALSE(std::filesystem::exists(path_));
  Quiet(file);
}

TEST_F(RingFileTest, FileOfThePreviousRunGoesOnceItsEventsAreDelivered) {
  testutil::WriteFile(path_, Event(1) + "\n" + Event(2) + "\n" + Event(3) + "\n");
  RingFile& file = MakeFile(path_);
  ASSERT_EQ(ring_.LoadFrom(path_).enqueued, 3);
  StartSaver(file);
  static_cast<void>(ring_.Drain());  // delivered before the first check
  Settle(file);
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(file.Saves(), 1u);
  Quiet(file);
}

TEST_F(RingFileTest, FileOfThePreviousRunWithNothingUsableGoesToo) {
  testutil::WriteFile(path_, "not an event\n");
  RingFile& file = MakeFile(path_);
  ASSERT_EQ(ring_.LoadFrom(path_).enqueued, 0);
  StartSaver(file);
  Settle(file);
  EXPECT_FALSE(std::filesystem::exists(path_));
  Quiet(file);
}

// What the batch buffer holds is written beside the ring's own, each event
// once when it moves into the ring between the two reads, and the file goes
// when both are empty.
TEST_F(RingFileTest, EventsWaitingElsewhereAreWrittenBesideTheRing) {
  RingFile& file = MakeFile(path_);
  std::mutex mu;
  std::vector<std::string> pending;
  file.SetPending([&] {
    std::lock_guard lock(mu);
    return pending;
  });
  StartSaver(file);
  ExpectIdle(file);
  {
    std::lock_guard lock(mu);
    pending = {Event(1), Event(2)};
  }
  ring_.NoteOutsideChange();
  Settle(file);
  EXPECT_EQ(Lines(path_), (std::vector<std::string>{Event(1), Event(2)}));

  ring_.Enqueue(Event(1));  // taken by a send, still in the batch buffer's copy
  Settle(file);
  EXPECT_EQ(Lines(path_), (std::vector<std::string>{Event(1), Event(2)}));

  {
    std::lock_guard lock(mu);
    pending.clear();
  }
  static_cast<void>(ring_.Drain());
  Settle(file);
  EXPECT_FALSE(std::filesystem::exists(path_));
  Quiet(file);
}

TEST_F(RingFileTest, FailureLoggedOncePerSeriesAndRetried) {
  testutil::WriteFile(dir_ / "blocked", "a file where the folder should be");
  const std::string path = (dir_ / "blocked" / "dispatch-buffer.jsonl").string();
  base::LogCapture logs;
  RingFile& file = MakeFile(path);
  StartSaver(file);
  ring_.Enqueue(Event(1));
  // Retried without a further change.
  Settle(file, /*retry=*/true);
  Settle(file, /*retry=*/true);
  Settle(file, /*retry=*/true);
  const auto count = [&] {
    int n = 0;
    for (const std::string& m : logs.Messages())
      n += m.starts_with("[daemon] warn: save undelivered events to ");
    return n;
  };
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(file.Saves(), 3u);
  EXPECT_TRUE(file.LastSaveFailed());
  std::filesystem::remove(dir_ / "blocked");
  Settle(file);
  EXPECT_FALSE(file.LastSaveFailed());
  EXPECT_EQ(Lines(path).size(), 1u);
  Quiet(file);
  // A new series is logged again.
  std::filesystem::remove_all(dir_ / "blocked");
  testutil::WriteFile(dir_ / "blocked", "again");
  ring_.Enqueue(Event(2));
  Settle(file, /*retry=*/true);
  EXPECT_EQ(count(), 2);
}

// An event held for its send and delivered within the delay leaves the
// ring as the file has it: its timer is stopped before it fires, so the
// saver never wakes (the idle daemon's heartbeat-time sends).
TEST_F(RingFileTest, ASendDeliveredWithinTheDelayWakesNothing) {
  RingFile& file = MakeFile(path_);
  StartSaver(file);
  ExpectIdle(file);
  for (int i = 0; i < 3; ++i) {
    const uint64_t id = ring_.Hold({dispatch::BufferedEvent{.bytes = Event(i)}});
    EXPECT_EQ(clock_.PendingTimers(), 1u);
    clock_.Advance(kRingSaveDelay / 2);
    ring_.EndDrain(id, {});
    EXPECT_EQ(clock_.PendingTimers(), 0u);
  }
  Quiet(file);
  EXPECT_EQ(file.Saves(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path_));
  // One not delivered within the delay is saved, and goes once delivered.
  const uint64_t slow = ring_.Hold({dispatch::BufferedEvent{.bytes = Event(9)}});
  Settle(file);
  EXPECT_EQ(Lines(path_), (std::vector<std::string>{Event(9)}));
  ring_.EndDrain(slow, {});
  Settle(file);
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(file.Saves(), 2u);
}

TEST_F(RingFileTest, StopEndsTheWait) {
  RingFile& file = MakeFile(path_);
  StartSaver(file);
  ExpectIdle(file);
  cancel_();
  saver_.join();
  EXPECT_EQ(file.Saves(), 0u);
}

// What a start does with each kind of file in the ring file's place: only
// the player's own file, in a folder nobody else writes in, is read (his
// own link to one is read through and made a file); one line says why
// anything else is not; a file of the player's that cannot be trusted is
// moved aside and kept, never overwritten.
TEST(ReloadRingFileTest, OnlyThePlayersOwnFileIsReadTheRestSaysWhy) {
  const uid_t kOther = testutil::OtherUid();
  const std::string his = " belongs to another user (uid " + std::to_string(kOther) + ")";
  testutil::TempDir dir;
  const fs::path folder = dir / "state";
  const fs::path p = folder / "dispatch-buffer.jsonl";
  const std::string q = base::Quote(p.string());
  const std::string two = Event(1) + "\n" + Event(2) + "\n";
  struct Row {
    std::string name;
    std::function<void()> make;
    size_t loaded;
    std::string line;  // the one warning, "" for none; "*" ends a prefix
    bool aside;        // moved aside, holding two
    bool needs_root = false;
  };
  const std::string warn = "[daemon] warn: reload undelivered events from " + q + ": ";
  const std::string open = "dispatch buffer: open " + q + ": " + q;
  const Row rows[] = {
      {"the player's file", [&] { testutil::WriteFile(p, two); }, 2, "", false},
      {"half written", [&] { testutil::WriteFile(p, two + Event(3).substr(0, 30)); }, 2,
       "[dispatch] buffer load: skipping unparseable line: *", false},
      {"empty", [&] { testutil::WriteFile(p, ""); }, 0, "", false},
      {"a FIFO", [&] { ::mkfifo(p.c_str(), 0600); }, 0,
       warn + open + " is not a regular file (a FIFO)", false},
      {"a folder", [&] { fs::create_directory(p); }, 0,
       warn + open + " is not a regular file (a directory)", false},
      {"the player's link to his file",
       [&] {
         testutil::WriteFile(dir / "elsewhere", two);
         fs::create_symlink(dir / "elsewhere", p);
       },
       2,
       "[daemon] undelivered events read through the link " + q + "; it is now a file of its own",
       false},
      {"the player's link to another user's file",
       [&] {
         testutil::WriteFile(dir / "elsewhere", two);
         ASSERT_EQ(::chown((dir / "elsewhere").c_str(), kOther, kOther), 0);
         fs::create_symlink(dir / "elsewhere", p);
       },
       0, warn + open + his + "; moved aside to *", true, true},
      {"the player's link to nothing", [&] { fs::create_symlink(dir / "elsewhere", p); }, 0, "",
       false},
      {"another user's link",
       [&] {
         testutil::WriteFile(dir / "elsewhere", two);
         fs::create_symlink(dir / "elsewhere", p);
         ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0);
       },
       0, warn + open + " is not a regular file (a symbolic link)", false, true},
      {"the player's, with a second name",
       [&] {
         testutil::WriteFile(dir / "elsewhere", two);
         fs::create_hard_link(dir / "elsewhere", p);
       },
       0, warn + open + " has 2 links; moved aside to *", true},
      {"another user's",
       [&] {
         testutil::WriteFile(p, two);
         ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
       },
       0, warn + open + his, false, true},
      {"the player's, others may write it",
       [&] {
         testutil::WriteFile(p, two);
         ::chmod(p.c_str(), 0666);
       },
       0, warn + open + " may be written by group or others (mode 0666); moved aside to *", true},
      {"the player's, in a folder others may write in",
       [&] {
         testutil::WriteFile(p, two);
         ::chmod(folder.c_str(), 0777);
       },
       0,
       warn + "folder " + base::Quote(folder.string()) +
           " may be written by group or others (mode 0777); moved aside to *",
       true},
      {"another user's, in a folder others may write in",
       [&] {
         testutil::WriteFile(p, two);
         ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
         ::chmod(folder.c_str(), 0777);
       },
       0,
       warn + "folder " + base::Quote(folder.string()) +
           " may be written by group or others (mode 0777)",
       false, true},
  };
  testutil::LeftOutRows left_out("root, to chown to another user");
  for (const Row& r : rows) {
    if (r.needs_root && left_out.Skip(r.name)) continue;
    SCOPED_TRACE(r.name);
    fs::remove_all(folder);
    fs::remove_all(dir / "elsewhere");
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    r.make();
    dispatch::RingBuffer ring(10);
    base::LogCapture logs;
    EXPECT_EQ(ReloadRingFile(ring, p.string()), r.loaded);
    EXPECT_EQ(ring.Len(), r.loaded);
    const std::vector<std::string> lines = logs.Messages();
    if (r.line.empty()) {
      EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
    } else {
      ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
      if (r.line.ends_with('*')) {
        EXPECT_TRUE(lines[0].starts_with(r.line.substr(0, r.line.size() - 1))) << lines[0];
      } else {
        EXPECT_EQ(lines[0], r.line);
      }
    }
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename().string().starts_with("dispatch-buffer.jsonl.unread-"))
        aside.push_back(e.path());
    }
    if (r.aside) {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(testutil::ReadFile(aside[0]), two);
      EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
      EXPECT_THAT(lines[0], ::testing::EndsWith(base::Quote(aside[0].string()) + " and kept"));
    } else {
      EXPECT_TRUE(aside.empty());
    }
    // What was read is in a file of its own; what a link led to is as it was.
    if (r.loaded > 0) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
    }
    if (fs::exists(dir / "elsewhere")) {
      EXPECT_EQ(testutil::ReadFile(dir / "elsewhere"), two);
    }
  }
  if (left_out.Any()) GTEST_SKIP() << left_out.Reason();
}

// Another user swaps his own events file in for the ring, over and over,
// while a start makes the folder the player's and reloads the ring: none
// of his events is ever read, whichever step he hits.
TEST(ReloadRingFileTest, EventsSwappedInDuringTheStartAreNeverRead) {
  if (!testutil::CanActAsOtherUser()) GTEST_SKIP() << "needs root to act as a second user";
  testutil::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path folder = dir / "state";
  const fs::path p = folder / "dispatch-buffer.jsonl";
  const std::string his = R"({"type":"deck.updated","event_id":"his","payload":{"x":1}})"
                          "\n";
  int his_read = 0;
  for (int start = 0; start < 200; ++start) {
    fs::remove_all(folder);
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0777);
    testutil::WriteFile(p, Event(1) + "\n");
    testutil::OtherUserTask planter([&](const std::function<void()>& ready) {
      const std::string mine = (folder / ".his").string();
      bool told = false;
      for (;;) {
        const int fd = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
          static_cast<void>(::write(fd, his.data(), his.size()));
          ::close(fd);
        }
        // Once he has had his first go, whatever came of it.
        static_cast<void>(::rename(mine.c_str(), p.c_str()));
        if (!told) ready();
        told = true;
      }
      return 0;
    });
    ASSERT_TRUE(planter.Ready());
    base::LogCapture logs;
    daemonstate::PrepareStateFolder(folder.string(), [](const std::string&) {});
    dispatch::RingBuffer ring(10);
    ReloadRingFile(ring, p.string());
    for (const auto& e : ring.Drain()) his_read += e.bytes.find("\"his\"") != std::string::npos;
  }
  EXPECT_EQ(his_read, 0);
}

// A file the player cannot read (mode 0000, as a user root is not): moved
// aside and kept, and the first save writes a new file beside it.
TEST(ReloadRingFileTest, AnUnreadableFileIsMovedAsideNotOverwritten) {
  testutil::TempDir dir;
  const fs::path folder = dir / "state";
  fs::create_directory(folder);
  const fs::path p = folder / "dispatch-buffer.jsonl";
  testutil::WriteFile(p, Event(1) + "\n");
  ::chmod(p.c_str(), 0000);
  ::chmod(dir.path().c_str(), 0755);
  const auto start = [&] {
    dispatch::RingBuffer ring(10);
    if (ReloadRingFile(ring, p.string()) != 0) return 3;
    ring.Enqueue(Event(2));
    return ring.SaveTo(p.string()) ? 0 : 4;
  };
  // Root reads any file: the start runs as a user whose files these are.
  if (testutil::CanActAsOtherUser()) {
    ASSERT_EQ(::chown(folder.c_str(), testutil::OtherUid(), testutil::OtherGid()), 0);
    ASSERT_EQ(::chown(p.c_str(), testutil::OtherUid(), testutil::OtherGid()), 0);
    ASSERT_EQ(testutil::AsOtherUser(start), 0);
  } else {
    ASSERT_EQ(start(), 0);
  }
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path() != p) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].filename().string().starts_with("dispatch-buffer.jsonl.unread-"));
  // Kept as it was: mode 0000, which a plain user running the test opens
  // only once he has set it readable again.
  struct stat st {};
  ASSERT_EQ(::stat(aside[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
  ASSERT_EQ(::chmod(aside[0].c_str(), 0600), 0);
  EXPECT_EQ(testutil::ReadFile(aside[0]), Event(1) + "\n");
  EXPECT_EQ(Lines(p.string()), (std::vector<std::string>{Event(2)}));
}

// Read-only and full file systems cannot keep the file; a working one can.
TEST(ProbeKeepableTest, SaysWhyTheFileCannotBeKept) {
  testutil::TempDir dir;
  EXPECT_TRUE(ProbeKeepable((dir / "new" / "dispatch-buffer.jsonl").string()).has_value());
  EXPECT_TRUE(fs::is_directory(dir / "new"));
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir / "new"), {}).size(), 0u);
  struct Row {
    std::string name;
    unsigned long flags;
    std::string opts;
    std::string cause;
  };
  const Row rows[] = {
      {"read-only", MS_RDONLY, "size=64k", "Read-only file system"},
      {"full", 0, "size=4k", "No space left on device"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path m = dir / r.name;
    fs::create_directory(m);
    if (::mount("tmpfs", m.c_str(), "tmpfs", 0, r.opts.c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    }
    struct Unmount {
      fs::path dir;
      ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{m};
    if (r.flags == 0) {
      testutil::WriteFile(m / "filler", std::string(4096, 'x'));
    } else {
      ASSERT_EQ(::mount(nullptr, m.c_str(), nullptr, MS_REMOUNT | r.flags, r.opts.c_str()), 0);
    }
    auto probe = ProbeKeepable((m / "dispatch-buffer.jsonl").string());
    ASSERT_FALSE(probe.has_value());
    EXPECT_THAT(probe.error().message(), ::testing::HasSubstr(r.cause));
  }
}

TEST(RingFilePersist, StopSaveLogsItsFailure) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "blocked", "x");
  dispatch::RingBuffer ring(10);
  ring.Enqueue(Event(1));
  base::LogCapture logs;
  RingFile none(ring, "", base::RealClock());
  EXPECT_EQ(none.Persist(), std::nullopt);
  EXPECT_EQ(none.Saves(), 0u);
  RingFile saved(ring, (dir / "dispatch-buffer.jsonl").string(), base::RealClock());
  EXPECT_EQ(saved.Persist(), std::nullopt);
  RingFile file(ring, (dir / "blocked" / "dispatch-buffer.jsonl").string(), base::RealClock());
  file.SetPending([] { return std::vector<std::string>{Event(2)}; });
  EXPECT_EQ(file.Persist(), std::optional<size_t>(2)) << "the ring's event and the pending one";
  EXPECT_TRUE(logs.Contains("[daemon] warn: persist undelivered events to \"" +
                            (dir / "blocked" / "dispatch-buffer.jsonl").string() + "\": "));
}

}  // namespace
}  // namespace qm::daemon
