/*
 * Runs DirWatcher against real temporary directories and the kernel's own event queue. WatchDir
 * sets up a watcher, and AwaitEvent reads until a wanted event turns up, optionally collecting
 * what it passed on the way. The tests cover the mapping of file operations to events, refused
 * watches, recovery from an overflowed queue, and the ways a blocked Read can be ended, with the
 * reader's CPU time as proof that it really slept.
 */
#include "pkg/platform/dir_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/os_error.h"
#include "pkg/testutil/testutil.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::TempDir;
using testutil::WriteFile;

// A failed setup is recorded by the expectations but not stopped here, since a function that
// returns a value cannot use ASSERT.
std::unique_ptr<DirWatcher> WatchDir(const fs::path& dir) {
  auto w = DirWatcher::Create();
  EXPECT_TRUE(w.has_value());
  auto added = (*w)->Watch(dir.string());
  EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().message());
  return std::move(*w);
}

// Reads until an event on path carrying op arrives, or 5 s pass.
bool AwaitEvent(DirWatcher& w, const std::string& path, WatchOp op,
                std::vector<WatchEvent>* seen = nullptr) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  while (!ctx.Done()) {
    auto got = w.Read(ctx);
    // Any read error ends the wait as a failure, an overflow included.
    if (!got) return false;
    for (const WatchEvent& ev : *got) {
      // Recorded before the match is tested, so the wanted event is itself the last entry in seen.
      // Events behind it in the same batch are discarded.
      if (seen) seen->push_back(ev);
      if (ev.path == path && ev.Has(op)) return true;
    }
  }
  return false;
}

// Measures the calling thread alone, so it must be called on the thread of interest. User and
// system time are added: 1 s and 500000 us in one and 1 s in the other make 2.5.
double ThreadCpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

TEST(DirWatcher, ReportsEachOperationWithTheJoinedPath) {
  TempDir dir;
  const std::string d = dir.path().string();
  // Both files exist before the watch starts, so their creation sends no events and the renames
  // below start from a quiet queue.
  WriteFile(dir / "existing.log", "x");
  WriteFile(dir / "outside", "x");
  auto w = WatchDir(dir.path());

  // The cases build on one another and must keep their order: "write", "attribute" and "remove"
  // act on the new.log that "create" made.
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string path;
    WatchOp op;
  } cases[] = {
      {"create", [&] { WriteFile(dir / "new.log", ""); }, d + "/new.log", kWatchCreate},
      {"write", [&] { testutil::AppendFile(dir / "new.log", "line\n"); }, d + "/new.log",
       kWatchWrite},
      {"attribute", [&] { fs::permissions(dir / "new.log", fs::perms::owner_read); },
       d + "/new.log", kWatchAttrib},
      {"rename away", [&] { fs::rename(dir / "existing.log", dir / "moved.log"); },
       d + "/existing.log", kWatchRename},
      {"rename in counts as create", [&] { fs::rename(dir / "outside", dir / "in.log"); },
       d + "/in.log", kWatchCreate},
      {"remove", [&] { fs::remove(dir / "new.log"); }, d + "/new.log", kWatchRemove},
  };
  for (const Case& c : cases) {
    c.act();
    // Fresh for each case; events taken while waiting for one case are not offered to the next.
    std::vector<WatchEvent> seen;
    EXPECT_TRUE(AwaitEvent(*w, c.path, c.op, &seen)) << c.name;
  }
}

TEST(DirWatcher, OnlyTheWatchedDirectory) {
  TempDir dir;
  fs::create_directory(dir / "watched");
  fs::create_directory(dir / "other");
  auto w = WatchDir(dir / "watched");
  WriteFile(dir / "other" / "a.log", "x");
  fs::create_directory(dir / "watched" / "sub");
  WriteFile(dir / "watched" / "sub" / "deep.log", "x");
  // Written last as an end mark. Events come in kernel order, so once the marker's creation is
  // seen, anything the earlier writes had caused would be in seen already.
  WriteFile(dir / "watched" / "marker", "x");
  std::vector<WatchEvent> seen;
  ASSERT_TRUE(AwaitEvent(*w, (dir / "watched" / "marker").string(), kWatchCreate, &seen));
  for (const WatchEvent& ev : seen) {
    EXPECT_NE(ev.path, (dir / "other" / "a.log").string());
    // Creating sub is itself an event of the watched directory, but the file inside it must not
    // show up, since watches do not reach into subdirectories.
    EXPECT_EQ(ev.path.find("deep.log"), std::string::npos) << ev.path;
  }
}

TEST(DirWatcher, WatchFailures) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  auto w = DirWatcher::Create();
  ASSERT_TRUE(w.has_value());
  auto missing = (*w)->Watch((dir / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(),
            "watch " + (dir / "missing").string() + ": No such file or directory");
  auto file = (*w)->Watch((dir / "file").string());
  ASSERT_FALSE(file.has_value());
  ASSERT_NE(file.error().As<base::Errno>(), nullptr);
  // An existing path that is not a directory is told apart from a missing one by its errno.
  EXPECT_EQ(file.error().As<base::Errno>()->value, ENOTDIR);
  EXPECT_FALSE(base::IsNotExist(file.error()));
}

TEST(DirWatcher, QueueOverflowIsReportedAndWatchingGoesOn) {
  TempDir dir;
  auto w = WatchDir(dir.path());
  // Nobody reads until the kernel's queue is full.
  long max_queued = 16384;
  if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(f, "%ld", &max_queued) != 1) max_queued = 16384;
    std::fclose(f);
  }
  if (max_queued > 1'000'000) GTEST_SKIP() << "inotify queue too large to overflow quickly";
  // The kernel merges an event identical to the one queued last, so the
  // writes alternate between two files.
  int fds[2] = {::open((dir / "a.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600),
                ::open((dir / "b.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
  ASSERT_GE(fds[0], 0);
  ASSERT_GE(fds[1], 0);
  // One hundred writes more than the queue holds: with a limit of 16384 that is 16484 events,
  // alternating between a.log and b.log.
  for (long i = 0; i < max_queued + 100; ++i) ASSERT_EQ(::write(fds[i % 2], "x", 1), 1);
  ::close(fds[0]);
  ::close(fds[1]);

  bool overflow = false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testutil::kPatience);
  // Read hands out decoded events before it reports the loss, so several successful reads come
  // before the error.
  while (!overflow && !ctx.Done()) {
    auto got = w->Read(ctx);
    if (!got) {
      ASSERT_TRUE(base::Is(got.error(), ErrWatchOverflow)) << got.error().message();
      overflow = true;
    }
  }
  EXPECT_TRUE(overflow);
  // The overflow must not have ended the watch: a file created afterwards is still reported.
  WriteFile(dir / "after.log", "x");
  EXPECT_TRUE(AwaitEvent(*w, (dir / "after.log").string(), kWatchCreate));
}

TEST(DirWatcher, BlockedReadEndsOnCloseCancelOrDeadlineWithoutSpinning) {
  TempDir dir;
  enum class End { kClose, kCancel, kFakeDeadline };
  struct Case {
    const char* name;
    End end;
  } cases[] = {
      {"close", End::kClose},
      {"cancel", End::kCancel},
      {"deadline on a fake clock", End::kFakeDeadline},
  };
  for (const Case& c : cases) {
    auto w = WatchDir(dir.path());
    base::FakeClock clock;
    auto [ctx, cancel] = c.end == End::kFakeDeadline
                             ? base::WithTimeout(base::Context::Background(), 1s, clock)
                             : base::WithCancel(base::Context::Background());
    std::promise<double> cpu;
    std::promise<base::Result<std::vector<WatchEvent>>> result;
    std::atomic<bool> reading{false};
    // ctx is copied into the thread, while the watcher and the promises are shared by reference
    // and have to last until the join.
    std::thread reader([&, ctx = ctx] {
      // Both CPU readings are taken on the reader thread, one on each side of the Read.
      double before = ThreadCpuSeconds();
      reading = true;
      result.set_value(w->Read(ctx));
      cpu.set_value(ThreadCpuSeconds() - before);
    });
    ASSERT_TRUE(testutil::WaitFor([&] { return reading.load(); }));
    auto res_future = result.get_future();
    // The reader stays blocked while nothing happens, also 1 ns before the deadline.
    if (c.end == End::kFakeDeadline) clock.Advance(1s - 1ns);
    // Waits 200 ms of real time even with the fake clock, which gives a spinning reader time to
    // use up CPU and be caught below.
    EXPECT_EQ(res_future.wait_for(200ms), std::future_status::timeout) << c.name;
    auto woke_at = std::chrono::steady_clock::now();
    switch (c.end) {
      case End::kClose:
        w->Close();
        break;
      case End::kCancel:
        cancel();
        break;
      case End::kFakeDeadline:
        // The last nanosecond completes the 1 s deadline: 999999999 ns had passed before.
        clock.Advance(1ns);
        break;
    }
    // The wait has no timeout of its own: a missed wake-up never returns. The
    // bound leaves a loaded machine (or a sanitizer) time to schedule the reader.
    ASSERT_EQ(res_future.wait_for(testutil::kPatience), std::future_status::ready) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - woke_at, 2s) << c.name;
    reader.join();
    auto res = res_future.get();
    if (c.end == End::kClose) {
      ASSERT_FALSE(res.has_value());
      EXPECT_TRUE(base::Is(res.error(), ErrWatcherClosed));
    } else {
      // Cancellation and a deadline end Read with success and no events; closing is the case that
      // gives an error.
      ASSERT_TRUE(res.has_value());
      EXPECT_TRUE(res->empty());
    }
    // Over at least 200 ms of waiting, a busy loop would use far more than 0.05 s of CPU, while a
    // sleeping poll uses almost none.
    EXPECT_LT(cpu.get_future().get(), 0.05) << c.name << ": the blocked read used CPU";
  }

  auto w = WatchDir(dir.path());
  auto start = std::chrono::steady_clock::now();
  // The same deadline path on the real clock: Read must return empty, and not before the 50 ms are
  // over.
  auto [short_ctx, cancel_short] = base::WithTimeout(base::Context::Background(), 50ms);
  auto got = w->Read(short_ctx);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  w->Close();
  auto after = w->Read(base::Context::Background());
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(base::Is(after.error(), ErrWatcherClosed));
  // A closed watcher refuses new directories as well as reads.
  EXPECT_FALSE(w->Watch(dir.path().string()).has_value());
}

TEST(DirWatcher, OpsString) {
  EXPECT_EQ(WatchOpsString(kWatchRename), "RENAME");
  EXPECT_EQ(WatchOpsString(kWatchRemove), "REMOVE");
  // The names follow the table's order, with a separator only between them: bits 1, 2 and 16 give
  // three names and two bars.
  EXPECT_EQ(WatchOpsString(kWatchCreate | kWatchWrite | kWatchAttrib), "CREATE|WRITE|ATTRIB");
}

}  // namespace
}  // namespace qm::platform
