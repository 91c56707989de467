// The ring file kept current while the service runs.
#include "services/daemon/internal/daemon/ring_file.h"

#include <gtest/gtest.h>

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
  void StartSaver(RingFile& file) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    saver_ = base::StartTask("ring-saver", nullptr, ctx,
                             [&file](const base::Context& c) { file.Run(c); });
    ASSERT_TRUE(clock_.WaitForTimers(1));
  }
  // One check of the saver, and time for it to finish.
  void Check(RingFile& file) {
    const uint64_t saves = file.Saves();
    clock_.Advance(kRingSaveDelay);
    // The saver is waiting again once its timer is re-armed.
    ASSERT_TRUE(testutil::WaitFor([&] { return clock_.PendingTimers() == 1; }));
    static_cast<void>(saves);
  }
  void TearDown() override {
    cancel_();
    if (saver_.joinable()) saver_.join();
  }

  testutil::TempDir dir_;
  base::FakeClock clock_;
  dispatch::RingBuffer ring_{10};
  base::CancelFunc cancel_ = [] {};
  std::jthread saver_;
};

TEST_F(RingFileTest, SavedWithinFiveSecondsOfAChangeAndOnceWhenEmpty) {
  const std::string path = (dir_ / "dispatch-buffer.jsonl").string();
  RingFile file(ring_, path, clock_);
  StartSaver(file);
  Check(file);
  EXPECT_EQ(file.Saves(), 0u);  // empty from the start: nothing to write
  ring_.Enqueue(Event(1));
  Check(file);
  EXPECT_EQ(Lines(path), (std::vector<std::string>{Event(1)}));
  ring_.Enqueue(Event(2));
  Check(file);
  EXPECT_EQ(Lines(path).size(), 2u);
  static_cast<void>(ring_.Drain());
  Check(file);
  EXPECT_FALSE(std::filesystem::exists(path));
  const uint64_t saves = file.Saves();
  Check(file);
  Check(file);
  EXPECT_EQ(file.Saves(), saves);  // empty and saved so: no more writes
}

TEST_F(RingFileTest, FileOfThePreviousRunGoesOnceItsEventsAreDelivered) {
  const std::string path = (dir_ / "dispatch-buffer.jsonl").string();
  testutil::WriteFile(path, Event(1) + "\n" + Event(2) + "\n" + Event(3) + "\n");
  ASSERT_EQ(ring_.LoadFrom(path).enqueued, 3);
  RingFile file(ring_, path, clock_);
  StartSaver(file);
  static_cast<void>(ring_.Drain());  // delivered before the first check
  Check(file);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(file.Saves(), 1u);
}

TEST_F(RingFileTest, FailureLoggedOncePerSeriesAndRetried) {
  testutil::WriteFile(dir_ / "blocked", "a file where the folder should be");
  const std::string path = (dir_ / "blocked" / "dispatch-buffer.jsonl").string();
  base::LogCapture logs;
  RingFile file(ring_, path, clock_);
  StartSaver(file);
  ring_.Enqueue(Event(1));
  Check(file);
  Check(file);
  Check(file);
  const auto count = [&] {
    int n = 0;
    for (const std::string& m : logs.Messages())
      n += m.starts_with("[daemon] warn: save undelivered events to ");
    return n;
  };
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(file.LastSaveFailed());
  std::filesystem::remove(dir_ / "blocked");
  Check(file);
  EXPECT_FALSE(file.LastSaveFailed());
  EXPECT_EQ(Lines(path).size(), 1u);
  // A new series is logged again.
  std::filesystem::remove_all(dir_ / "blocked");
  testutil::WriteFile(dir_ / "blocked", "again");
  ring_.Enqueue(Event(2));
  Check(file);
  EXPECT_EQ(count(), 2);
}

TEST_F(RingFileTest, ProbeTellsChangesApart) {
  const std::string path = (dir_ / "dispatch-buffer.jsonl").string();
  std::atomic<uint64_t> version{1};
  RingFile file(ring_, path, clock_, [&] { return version.load(); });
  StartSaver(file);
  ring_.Enqueue(Event(1));
  Check(file);
  EXPECT_EQ(file.Saves(), 1u);
  Check(file);
  EXPECT_EQ(file.Saves(), 1u);  // no change, no write
  version.store(2);
  Check(file);
  EXPECT_EQ(file.Saves(), 2u);
}

TEST(RingFilePersist, StopSaveLogsItsFailure) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "blocked", "x");
  dispatch::RingBuffer ring(10);
  ring.Enqueue(Event(1));
  base::LogCapture logs;
  RingFile none(ring, "", base::RealClock());
  none.Persist();
  EXPECT_EQ(none.Saves(), 0u);
  RingFile file(ring, (dir / "blocked" / "dispatch-buffer.jsonl").string(), base::RealClock());
  file.Persist();
  EXPECT_TRUE(logs.Contains("[daemon] warn: persist undelivered events to \"" +
                            (dir / "blocked" / "dispatch-buffer.jsonl").string() + "\": "));
}

}  // namespace
}  // namespace qm::daemon
