// The ring file kept current while the service runs.
#include "services/daemon/internal/daemon/ring_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/testutil/testutil.h"

namespace qm::daemon {
namespace {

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

TEST_F(RingFileTest, StopEndsTheWait) {
  RingFile& file = MakeFile(path_);
  StartSaver(file);
  ExpectIdle(file);
  cancel_();
  saver_.join();
  EXPECT_EQ(file.Saves(), 0u);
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
