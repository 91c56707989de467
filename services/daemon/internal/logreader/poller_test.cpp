#include "services/daemon/internal/logreader/poller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/logreader/poller_detail.h"
#include "services/daemon/internal/logreader/reader.h"
#include "services/daemon/internal/recovery/recovery.h"

namespace qm::logreader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::AppendFile;
using testutil::TempDir;
using testutil::WaitFor;
using testutil::WriteFile;

enum class Mode { kTimer, kFileEvents };

std::string ModeName(const testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::kTimer ? "Timer" : "FileEvents";
}

// Runs the poller's task as its owner does; destroying the jthread ends it.
std::jthread RunPoller(const std::shared_ptr<Poller>& poller,
                       const base::Context& ctx = base::Context::Background()) {
  return base::StartTask(std::string(recovery::kTaskLogreaderPoller), {}, ctx,
                         [poller](const base::Context& c) { poller->Run(c); });
}

// A poller of log in timer mode, its passes timed by clock.
base::Result<std::shared_ptr<Poller>> NewTimerPoller(const fs::path& log,
                                                     std::chrono::nanoseconds interval,
                                                     base::FakeClock& clock) {
  PollerConfig config = DefaultPollerConfig(log.string());
  config.use_file_events = false;
  config.interval = interval;
  config.clock = &clock;
  return NewPoller(config);
}

// Opens of one path, as the kernel reports them: every pass opens the log
// once, so a test can wait for each pass or see that none came.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& path) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_OPEN), 0) << path;
  }
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // Waits up to timeout for opens; true when at least one came (all taken).
  bool Next(std::chrono::milliseconds timeout) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    alignas(inotify_event) char buf[4096];
    return ::read(fd_, buf, sizeof buf) > 0;
  }

 private:
  int fd_;
};

// Points this process's standard error at a file while it lives.
class StderrTo {
 public:
  explicit StderrTo(const fs::path& file)
      : saved_(::dup(STDERR_FILENO)), file_(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)) {
    EXPECT_GE(file_, 0) << file;
    EXPECT_EQ(::dup2(file_, STDERR_FILENO), STDERR_FILENO);
  }
  ~StderrTo() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  StderrTo(const StderrTo&) = delete;
  StderrTo& operator=(const StderrTo&) = delete;

 private:
  int saved_;
  int file_;
};

uint64_t InodeOf(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Drives one poller over a log in a fresh directory. In file-event mode the
// safety pass is far away, so every pass a test sees came from an event.
class PollerTest : public testing::TestWithParam<Mode> {
 protected:
  void SetUp() override { log_ = (dir_ / "Player.log").string(); }
  void TearDown() override { StopPoller(); }

  bool file_events() const { return GetParam() == Mode::kFileEvents; }

  PollerConfig Config(bool read_from_start, size_t buffer = 100) const {
    PollerConfig config = DefaultPollerConfig(log_);
    config.use_file_events = file_events();
    config.interval =
        file_events() ? std::chrono::nanoseconds(60s) : std::chrono::nanoseconds(10ms);
    config.read_from_start = read_from_start;
    config.buffer_size = buffer;
    return config;
  }

  // before_run changes the files between the poller's making and its task's
  // start, which its first pass sees.
  void StartPoller(const PollerConfig& config, const std::function<void()>& before_run = {}) {
    auto made = NewPoller(config);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    poller_ = *made;
    entries_ = poller_->Entries();
    if (before_run) before_run();
    task_ = RunPoller(poller_);
    Nudge();
  }

  // Ends the poll task and waits until it has returned.
  void StopPoller() { task_ = {}; }

  // File-event mode runs its first pass at the first event: give it one from
  // another file of the directory. Timer mode needs nothing.
  void Nudge() {
    if (file_events()) AppendFile(dir_ / "nudge.txt", "x");
  }

  // The next entry within the tests' patience, or nullopt (closed or timed out).
  std::optional<LogEntry> Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testutil::kPatience);
    return entries_->Recv(ctx);
  }

  // The raw lines of the next n entries, with their backlog marks.
  std::vector<std::pair<std::string, bool>> NextRaw(size_t n) {
    std::vector<std::pair<std::string, bool>> out;
    for (size_t i = 0; i < n; ++i) {
      auto e = Next();
      if (!e) {
        ADD_FAILURE() << "entry " << i << " of " << n << " did not arrive";
        break;
      }
      out.emplace_back(e->raw, e->from_backlog);
    }
    return out;
  }

  // The next entry is the marker that ends a start's backlog.
  void ExpectBacklogEnd() {
    auto e = Next();
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->drain_complete);
    EXPECT_EQ(e->drain_ack, nullptr);
    EXPECT_TRUE(e->raw.empty());
    EXPECT_FALSE(e->from_backlog);
  }

  // Nothing arrived unnoticed: the next entry is the line written now.
  void ExpectNothingBefore(const std::string& sentinel) {
    AppendFile(log_, sentinel + "\n");
    auto e = Next();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->raw, sentinel);
  }

  // Leaves the poll task blocked in the middle of a pass: with a queue of
  // one, the second of two new lines cannot be sent until the test reads.
  // The pass has read to the end of the file by then, so whatever the test
  // does to the files now is seen whole by the next pass.
  void BlockPollerOn(const std::string& first, const std::string& second) {
    AppendFile(log_, first + "\n" + second + "\n");
    ASSERT_TRUE(WaitFor([&] { return entries_->Len() == 1; }));
  }

  std::vector<std::string> Notices() const { return capture_.StdoutLines(); }

  base::LogCapture capture_;
  TempDir dir_;
  std::string log_;
  std::shared_ptr<Poller> poller_;
  base::ChanPtr<LogEntry> entries_;
  std::jthread task_;
};

INSTANTIATE_TEST_SUITE_P(Modes, PollerTest, testing::Values(Mode::kTimer, Mode::kFileEvents),
                         ModeName);

TEST_P(PollerTest, BacklogThenLiveLines) {
  WriteFile(log_,
            "[UnityCrossThreadLogger]plain noise is dropped\n"
            "{\"first\":1}\n"
            "<== DeckDeleteDeck(7)\n"
            "Success\r\n"
            "dropped again\n"
            "[Tag] {\"second\":2}\n");
  StartPoller(Config(/*read_from_start=*/true));
  auto first = Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->is_json);
  EXPECT_EQ(first->raw, "{\"first\":1}");
  EXPECT_TRUE(first->from_backlog);
  EXPECT_EQ(
      NextRaw(3),
      (std::vector<std::pair<std::string, bool>>{
          {"<== DeckDeleteDeck(7)", true}, {"Success", true}, {"[Tag] {\"second\":2}", true}}));
  ExpectBacklogEnd();

  AppendFile(log_, "{\"live\":1}\nnoise\n{\"live\":2}\n");
  EXPECT_EQ(NextRaw(2), (std::vector<std::pair<std::string, bool>>{{"{\"live\":1}", false},
                                                                   {"{\"live\":2}", false}}));

  // A line caught half-written is delivered once it is whole, not in pieces.
  AppendFile(log_, "{\"marker\":1}\n{\"partial\":");
  auto marker = Next();
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->raw, "{\"marker\":1}");
  AppendFile(log_, "true}\n");
  auto whole = Next();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->raw, "{\"partial\":true}");
  EXPECT_TRUE(whole->is_json);
  EXPECT_FALSE(whole->from_backlog);
  ExpectNothingBefore("{\"end\":1}");
  EXPECT_TRUE(Notices().empty());
}

// A line the skip says nothing keeps arrives in its place undecoded, and it
// is still a JSON line: no text response header, so the noise after it goes.
// A kept line's tree lacks the members the prune rules name.
TEST_P(PollerTest, SkippedLinesArriveUndecodedInTheirPlace) {
  WriteFile(log_, "[Tag] {\"skip\":1}\n{\"kept\":{\"a\":1,\"b\":2}}\n");
  PollerConfig config = Config(/*read_from_start=*/true);
  config.line_skip = [](std::string_view line) { return line.find("skip") != line.npos; };
  // Outlives the poller, which the fixture stops after the test's body.
  static const base::json::PruneRules prune{.paths = {{"kept", "b"}}, .root_keys = {"kept"}};
  config.line_prune = &prune;
  StartPoller(config);
  auto skipped = Next();
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->raw, "[Tag] {\"skip\":1}");
  EXPECT_TRUE(skipped->tree_skipped);
  EXPECT_FALSE(skipped->is_json);
  EXPECT_TRUE(skipped->json.is_null());
  EXPECT_EQ(skipped->timestamp, "[Tag]");
  auto kept = Next();
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->is_json);
  EXPECT_FALSE(kept->tree_skipped);
  EXPECT_EQ(base::json::WriteValue(kept->json), R"({"kept":{"a":1}})");
  ExpectBacklogEnd();

  AppendFile(log_, "<== Deck(1)\n{\"skip\":2}\nnoise\n");
  EXPECT_EQ(NextRaw(2), (std::vector<std::pair<std::string, bool>>{{"<== Deck(1)", false},
                                                                   {"{\"skip\":2}", false}}));
  ExpectNothingBefore("{\"end\":1}");
}

// With decoding left to the consumer, lines come undecoded in their place
// (the skip still applies first) and decode to what the poller would give.
TEST_P(PollerTest, DeferredLinesArriveUndecodedAndDecodeAsBefore) {
  WriteFile(log_, "[Tag] {\"skip\":1}\n[Tag] {\"kept\":{\"a\":2,\"b\":3}}\n{}\n");
  PollerConfig config = Config(/*read_from_start=*/true);
  config.line_skip = [](std::string_view line) { return line.find("skip") != line.npos; };
  config.defer_decode = true;
  StartPoller(config);
  auto skipped = Next();
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->tree_skipped);
  EXPECT_FALSE(skipped->tree_deferred);
  auto kept = Next();
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->tree_deferred);
  EXPECT_FALSE(kept->is_json);
  EXPECT_EQ(kept->timestamp, "[Tag]");
  EXPECT_TRUE(kept->from_backlog);
  LineArenaPool arenas;
  const base::json::PruneRules prune{.paths = {{"kept", "b"}}, .root_keys = {"kept"}};
  DecodeDeferred(*kept, arenas, &prune);
  EXPECT_TRUE(kept->is_json);
  EXPECT_EQ(base::json::WriteValue(kept->json), R"({"kept":{"a":2}})");
  auto empty = Next();
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->tree_deferred);
  EXPECT_TRUE(empty->is_json);
  ExpectBacklogEnd();
  ExpectNothingBefore("{\"end\":1}");
}

TEST_P(PollerTest, WithoutReadFromStartOnlyNewLines) {
  WriteFile(log_, "{\"old\":1}\n{\"old\":2}\n");
  StartPoller(Config(/*read_from_start=*/false));
  AppendFile(log_, "{\"new\":1}\n");
  EXPECT_EQ(NextRaw(1), (std::vector<std::pair<std::string, bool>>{{"{\"new\":1}", false}}));
}

// The backlog is what the file held when the poller was made: lines written
// after that are live, even when the first pass reads them with the backlog.
TEST_P(PollerTest, LinesWrittenAfterTheStartAreLiveInTheFirstPass) {
  // The last line of the backlog is unfinished: it ends past the backlog.
  WriteFile(log_, "{\"old\":1}\n{\"old\":2}\n{\"half\":");
  StartPoller(Config(/*read_from_start=*/true), [&] { AppendFile(log_, "1}\n{\"new\":1}\n"); });
  EXPECT_EQ(NextRaw(2), (std::vector<std::pair<std::string, bool>>{{"{\"old\":1}", true},
                                                                   {"{\"old\":2}", true}}));
  ExpectBacklogEnd();
  EXPECT_EQ(NextRaw(2), (std::vector<std::pair<std::string, bool>>{{"{\"half\":1}", false},
                                                                   {"{\"new\":1}", false}}));
  ExpectNothingBefore("{\"end\":1}");
}

// A start's backlog is read as the poll task starts, with no trigger: the
// game may be waiting on the player (a hand to keep) and write nothing.
TEST_P(PollerTest, TheStartsBacklogIsReadWithoutATrigger) {
  WriteFile(log_, "{\"old\":1}\n");
  auto made = NewPoller(Config(/*read_from_start=*/true));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  poller_ = *made;
  entries_ = poller_->Entries();
  task_ = RunPoller(poller_);
  EXPECT_EQ(NextRaw(1), (std::vector<std::pair<std::string, bool>>{{"{\"old\":1}", true}}));
  ExpectBacklogEnd();
}

// A daemon started before the game finds the log empty or absent: all that
// the game writes is live, and no backlog marker comes.
TEST_P(PollerTest, EmptyOrAbsentAtStartMakesEveryLineLive) {
  for (const bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "empty" : "absent");
    StopPoller();
    fs::remove(log_);
    if (exists) WriteFile(log_, "");
    StartPoller(Config(/*read_from_start=*/true));
    AppendFile(log_, "{\"a\":1}\n");
    EXPECT_EQ(NextRaw(1), (std::vector<std::pair<std::string, bool>>{{"{\"a\":1}", false}}));
    AppendFile(log_, "{\"b\":1}\n");
    EXPECT_EQ(NextRaw(1), (std::vector<std::pair<std::string, bool>>{{"{\"b\":1}", false}}));
  }
}

// A rotation before the backlog was read: the previous file's backlog lines
// come first, then the marker, then what was written after the start.
TEST_P(PollerTest, RotationEndsTheBacklog) {
  WriteFile(log_, "{\"old\":1}\n");
  StartPoller(Config(/*read_from_start=*/true), [&] {
    AppendFile(log_, "{\"tail\":1}\n");
    fs::rename(log_, dir_ / "Player-prev.log");
    WriteFile(log_, "{\"new\":1}\n");
  });
  EXPECT_EQ(NextRaw(1), (std::vector<std::pair<std::string, bool>>{{"{\"old\":1}", true}}));
  ExpectBacklogEnd();
  EXPECT_EQ(NextRaw(2), (std::vector<std::pair<std::string, bool>>{{"{\"tail\":1}", false},
                                                                   {"{\"new\":1}", false}}));
  ExpectNothingBefore("{\"end\":1}");
}

TEST_P(PollerTest, MissingFileIsReadFromItsStartOnceCreated) {
  StartPoller(Config(/*read_from_start=*/false));
  WriteFile(log_, "{\"created\":1}\n");
  EXPECT_EQ(NextRaw(1), (std::vector<std::pair<std::string, bool>>{{"{\"created\":1}", false}}));
}

TEST_P(PollerTest, RenameRotationDeliversThePreviousTailFirst) {
  WriteFile(log_, "");  // no create event of the log before the blocked pass
  StartPoller(Config(/*read_from_start=*/false, /*buffer=*/1));
  BlockPollerOn("{\"old\":1}", "{\"old\":2}");
  const int64_t offset = static_cast<int64_t>(fs::file_size(log_));
  // While the pass waits: the game writes two more lines (the last one ends
  // the file without a line feed), moves the file aside and starts a new one.
  AppendFile(log_, "{\"tail\":1}\n{\"tail\":2}");
  const int64_t old_size = static_cast<int64_t>(fs::file_size(log_));
  fs::rename(log_, dir_ / "Player-prev.log");
  WriteFile(log_, "{\"new\":1}\n");

  EXPECT_EQ(NextRaw(5), (std::vector<std::pair<std::string, bool>>{{"{\"old\":1}", false},
                                                                   {"{\"old\":2}", false},
                                                                   {"{\"tail\":1}", false},
                                                                   {"{\"tail\":2}", false},
                                                                   {"{\"new\":1}", false}}));
  std::vector<std::string> want;
  if (file_events()) {
    want.push_back("[INFO] Log file rotation detected (RENAME event): " + log_);
    want.push_back("[INFO] Log file recreated after rotation: " + log_);
  }
  want.push_back(fmt::format(
      "[INFO] Log file rotation detected (replaced=true, size {} to {} bytes)", offset, 10));
  want.push_back(fmt::format(
      "[INFO] rotated log: delivered 2 lines the previous file held past offset {} ({})", offset,
      (dir_ / "Player-prev.log").string()));
  EXPECT_EQ(Notices(), want);
  EXPECT_GT(old_size, offset);

  AppendFile(log_, "{\"new\":2}\n");
  EXPECT_EQ(NextRaw(1), (std::vector<std::pair<std::string, bool>>{{"{\"new\":2}", false}}));
}

TEST_P(PollerTest, DeletedAndRecreatedFileIsANewFile) {
  // One deliverable line: a resync of it fills the queue of one and then
  // waits to queue its marker, holding off every pass with the file closed,
  // so the deleted file's inode number is free to come back.
  const std::string old_content = "plain line\n{\"old\":1}\nplain line\n";
  WriteFile(log_, old_content);
  StartPoller(Config(/*read_from_start=*/false, /*buffer=*/1));
  auto ack = base::MakeChan<std::optional<base::Error>>(1);
  auto resync = std::async(std::launch::async, [&] { return poller_->ResyncFromStart(ack); });
  ASSERT_TRUE(WaitFor([&] { return entries_->Len() == 1; }));
  const uint64_t old_inode = InodeOf(log_);
  fs::remove(log_);
  // Longer than the old file, so only identity can tell it is another file.
  const std::string fresh = "{\"fresh\":1}\n{\"fresh\":2}\n{\"fresh\":3}\n";
  WriteFile(log_, fresh);
  RecordProperty("inode_reused", InodeOf(log_) == old_inode ? "yes" : "no");

  EXPECT_EQ(NextRaw(1), (std::vector<std::pair<std::string, bool>>{{"{\"old\":1}", true}}));
  auto marker = Next();
  ASSERT_TRUE(marker.has_value());
  EXPECT_TRUE(marker->drain_complete);
  ASSERT_TRUE(resync.get().has_value());
  EXPECT_EQ(NextRaw(3),
            (std::vector<std::pair<std::string, bool>>{
                {"{\"fresh\":1}", false}, {"{\"fresh\":2}", false}, {"{\"fresh\":3}", false}}));
  std::vector<std::string> want = {
      fmt::format("[INFO] Log file rotation detected (replaced=true, size {} to {} bytes)",
                  old_content.size(), fresh.size()),
      "[WARN] rotated log: the previous file was not found beside " + log_ +
          "; anything appended to it after the last read is lost",
  };
  if (file_events()) {
    // The event notices may come before or after the pass they started.
    want.push_back("[INFO] Log file rotation detected (REMOVE event): " + log_);
    want.push_back("[INFO] Log file recreated after rotation: " + log_);
    ASSERT_TRUE(WaitFor([&] { return Notices().size() >= want.size(); }));
  }
  std::vector<std::string> got = Notices();
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST_P(PollerTest, TruncatedInPlaceIsReadAgainFromTheStart) {
  WriteFile(log_, "");  // no create event of the log before the blocked pass
  StartPoller(Config(/*read_from_start=*/false, /*buffer=*/1));
  BlockPollerOn("{\"long-line-number\":1}", "{\"long-line-number\":2}");
  const int64_t offset = static_cast<int64_t>(fs::file_size(log_));
  const uint64_t inode = InodeOf(log_);
  WriteFile(log_, "{\"short\":1}\n");  // truncates the same file
  ASSERT_EQ(InodeOf(log_), inode);

  EXPECT_EQ(NextRaw(3),
            (std::vector<std::pair<std::string, bool>>{{"{\"long-line-number\":1}", false},
                                                       {"{\"long-line-number\":2}", false},
                                                       {"{\"short\":1}", false}}));
  EXPECT_EQ(
      Notices(),
      std::vector<std::string>{fmt::format(
          "[INFO] Log file rotation detected (replaced=false, size {} to {} bytes)", offset, 12)});
}

// Lines of the log rewritten in place: each one crosses the old read position
// at a different byte, so reading on from there would cut one in two.
std::vector<std::string> RewrittenLines(size_t n) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < n; ++i) {
    lines.push_back(
        fmt::format("{{\"rewritten\":{},\"o\":{{\"k\":\"{}\"}}}}", i, std::string(7 * i + 3, 'b')));
  }
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Writes content over the start of the file in one write, without truncating
// it: no pass can see the file shorter than before.
void Overwrite(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

std::vector<std::pair<std::string, bool>> Live(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, bool>> out;
  for (const std::string& line : lines) out.emplace_back(line, false);
  return out;
}

// Truncated and written past the old position between two passes: the size
// alone shows no truncation, only the bytes before the position do.
TEST_P(PollerTest, RewrittenPastThePositionBetweenPassesIsReadAgainFromTheStart) {
  WriteFile(log_, "");  // no create event of the log before the blocked pass
  StartPoller(Config(/*read_from_start=*/false, /*buffer=*/1));
  BlockPollerOn("{\"old\":1}", "{\"old\":2}");
  const int64_t offset = static_cast<int64_t>(fs::file_size(log_));
  const uint64_t inode = InodeOf(log_);
  const std::vector<std::string> fresh = RewrittenLines(6);
  WriteFile(log_, Joined(fresh));
  ASSERT_EQ(InodeOf(log_), inode);
  ASSERT_GT(static_cast<int64_t>(fs::file_size(log_)), offset);

  EXPECT_EQ(NextRaw(2), (std::vector<std::pair<std::string, bool>>{{"{\"old\":1}", false},
                                                                   {"{\"old\":2}", false}}));
  EXPECT_EQ(NextRaw(fresh.size()), Live(fresh));
  ExpectNothingBefore("{\"end\":1}");
  EXPECT_EQ(Notices(),
            std::vector<std::string>{fmt::format(
                "[INFO] Log file rotation detected (replaced=false, size {} to {} bytes)", offset,
                Joined(fresh).size())});
}

// The previous file of a rotation, rewritten before it was moved aside: all
// of it is new, so its lines go out from its start, before the new file's.
TEST_P(PollerTest, RotatedFileRewrittenBeforeTheMoveIsDrainedFromItsStart) {
  WriteFile(log_, "");
  StartPoller(Config(/*read_from_start=*/false, /*buffer=*/1));
  BlockPollerOn("{\"old\":1}", "{\"old\":2}");
  const std::vector<std::string> fresh = RewrittenLines(6);
  WriteFile(log_, Joined(fresh));
  const std::string prev = (dir_ / "Player-prev.log").string();
  fs::rename(log_, prev);
  WriteFile(log_, "{\"new\":1}\n");

  EXPECT_EQ(NextRaw(2), (std::vector<std::pair<std::string, bool>>{{"{\"old\":1}", false},
                                                                   {"{\"old\":2}", false}}));
  EXPECT_EQ(NextRaw(fresh.size()), Live(fresh));
  EXPECT_EQ(NextRaw(1), (std::vector<std::pair<std::string, bool>>{{"{\"new\":1}", false}}));
  const std::vector<std::string> got = Notices();
  EXPECT_NE(
      std::find(got.begin(), got.end(),
                "[INFO] rotated log: delivered 6 lines the previous file held past offset 0 (" +
                    prev + ")"),
      got.end())
      << testing::PrintToString(got);
}

// The bytes before the position are the file's own, whatever the line ends:
// lines appended after them are read on, not taken for a rewrite.
TEST_P(PollerTest, LineEndsAreKeptInTheRememberedBytes) {
  WriteFile(log_, "");
  StartPoller(Config(/*read_from_start=*/false));
  for (const char* end : {"\r\n", "\r\r\n", "\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(end)));
    AppendFile(log_, std::string("{\"a\":1}") + end + "plain" + end);
    EXPECT_EQ(NextRaw(1),
              (std::vector<std::pair<std::string, bool>>{
                  {std::string(end) == "\r\r\n" ? "{\"a\":1}\r" : "{\"a\":1}", false}}));
    ExpectNothingBefore("{\"b\":1}");
  }
  EXPECT_TRUE(Notices().empty()) << testing::PrintToString(Notices());
}

// The position taken at start-up (the end of the file) is checked the same way.
TEST_P(PollerTest, RewrittenPastTheStartUpPositionIsReadFromTheStart) {
  const std::string old_content = "{\"old\":1}\n{\"old\":2}\n";
  WriteFile(log_, old_content);
  StartPoller(Config(/*read_from_start=*/false, /*buffer=*/1));
  // Whether or not a first pass saw the old content, the rewrite is read whole.
  const std::vector<std::string> fresh = RewrittenLines(6);
  Overwrite(log_, Joined(fresh));
  EXPECT_EQ(NextRaw(fresh.size()), Live(fresh));
  ExpectNothingBefore("{\"end\":1}");
}

// The position inside an over-long line that is being skipped: a rewrite
// that reaches past it is read from its start, not from the old line's end.
TEST_P(PollerTest, RewrittenPastAPositionInsideAnOverLongLineIsReadFromTheStart) {
  WriteFile(log_, "{\"before\":1}\n{\"before\":2}\n" + std::string(kMaxLineBytes + 1, 'x'));
  StartPoller(Config(/*read_from_start=*/true, /*buffer=*/1));
  // The pass has skipped to the end of the file inside the over-long line
  // and waits to send its second line: it reads nothing more, so the
  // rewrite below is seen whole by the next pass.
  ASSERT_TRUE(WaitFor([&] { return entries_->Len() == 1; }));
  ASSERT_EQ(poller_->Errors()->Len(), 1u);
  const int64_t offset = static_cast<int64_t>(fs::file_size(log_));
  // A whole line just under the limit, then lines across the old position.
  const std::string big = "{\"big\":\"" + std::string(kMaxLineBytes - 10, 'y') + "\"}";
  std::vector<std::string> fresh = RewrittenLines(40);
  fresh.insert(fresh.begin(), big);
  Overwrite(log_, Joined(fresh));
  ASSERT_GT(static_cast<int64_t>(fs::file_size(log_)), offset);

  EXPECT_EQ(NextRaw(2), (std::vector<std::pair<std::string, bool>>{{"{\"before\":1}", true},
                                                                   {"{\"before\":2}", true}}));
  ExpectBacklogEnd();
  const auto got = NextRaw(fresh.size());
  ASSERT_EQ(got.size(), fresh.size());
  EXPECT_EQ(got.front().first.size(), big.size());
  EXPECT_EQ(std::vector(got.begin() + 1, got.end()),
            Live(std::vector(fresh.begin() + 1, fresh.end())));
  ExpectNothingBefore("{\"end\":1}");
}

// A pass that read ahead into an unfinished line, then met the rest of the
// file rewritten in place: the old bytes and the new ones together look like
// an over-long line, but the file holds a short line and one within the
// limit there, and both are delivered.
TEST_P(PollerTest, LineRewrittenDuringAPassIsNotTakenForAnOverLongOne) {
  std::vector<std::string> heads;
  for (int i = 0; i < 17; ++i) heads.push_back(fmt::format("{{\"head\":{}}}", i));
  // The unfinished line runs far past what the reader takes in one read.
  WriteFile(log_, Joined(heads) + std::string(4 << 20, 'x'));
  StartPoller(Config(/*read_from_start=*/true, /*buffer=*/1));
  // The first sixteen go out together once the seventeenth is read: the
  // pass waits to send the second, with the unfinished line's first bytes
  // read ahead.
  ASSERT_TRUE(WaitFor([&] { return entries_->Len() == 1; }));
  const std::string big = "{\"big\":\"" + std::string(kMaxLineBytes - 10, 'y') + "\"}";
  Overwrite(log_, Joined(heads) + Joined({"{\"short\":1}", big}));

  const auto got = NextRaw(heads.size() + 1);
  ASSERT_EQ(got.size(), heads.size() + 1);
  for (size_t i = 0; i < heads.size(); ++i) EXPECT_EQ(got[i].first, heads[i]);
  EXPECT_EQ(got[heads.size()], (std::pair<std::string, bool>{"{\"short\":1}", true}));
  // The long line ends past what the file held at the start.
  ExpectBacklogEnd();
  const auto last = Next();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->raw.size(), big.size());
  EXPECT_FALSE(last->from_backlog);
  EXPECT_FALSE(poller_->Errors()->TryRecv().has_value()) << "reported as over-long";
  ExpectNothingBefore("{\"end\":1}");
}

// The same in the previous file of a rotation, which is finished: its last
// line, without a line feed, is delivered whole.
TEST_P(PollerTest, RotatedFileRewrittenDuringItsDrainKeepsItsLines) {
  WriteFile(log_, "");
  StartPoller(Config(/*read_from_start=*/false, /*buffer=*/1));
  BlockPollerOn("{\"old\":1}", "{\"old\":2}");
  const std::string start = "{\"old\":1}\n{\"old\":2}\n";
  std::vector<std::string> heads;
  for (int i = 0; i < 17; ++i) heads.push_back(fmt::format("{{\"head\":{}}}", i));
  AppendFile(log_, Joined(heads) + std::string(4 << 20, 'x'));
  const std::string prev = (dir_ / "Player-prev.log").string();
  fs::rename(log_, prev);
  WriteFile(log_, "{\"new\":1}\n");
  EXPECT_EQ(NextRaw(2), (std::vector<std::pair<std::string, bool>>{{"{\"old\":1}", false},
                                                                   {"{\"old\":2}", false}}));
  // The next pass drains the previous file and waits as the live one did.
  ASSERT_TRUE(WaitFor([&] { return entries_->Len() == 1; }));
  const std::string big = "{\"big\":\"" + std::string(kMaxLineBytes - 10, 'y') + "\"}";
  Overwrite(prev, start + Joined(heads) + "{\"short\":1}\n" + big);

  const auto got = NextRaw(heads.size() + 3);
  ASSERT_EQ(got.size(), heads.size() + 3);
  for (size_t i = 0; i < heads.size(); ++i) EXPECT_EQ(got[i].first, heads[i]);
  EXPECT_EQ(got[heads.size()].first, "{\"short\":1}");
  EXPECT_EQ(got[heads.size() + 1].first.size(), big.size());
  EXPECT_EQ(got.back().first, "{\"new\":1}");
  const std::vector<std::string> notices = Notices();
  for (const std::string& notice : notices)
    EXPECT_EQ(notice.find("token too long"), std::string::npos) << notice;
}

// An emptied log is one truncation: later passes over the empty file, and
// the first lines written to it, bring no further notice.
TEST_P(PollerTest, EmptiedLogGivesOneNotice) {
  WriteFile(log_, "");
  StartPoller(Config(/*read_from_start=*/false));
  const std::string old_content = "{\"old\":1}\n{\"old\":2}\n{\"old\":3}\n";
  AppendFile(log_, old_content);
  EXPECT_EQ(NextRaw(3).size(), 3u);
  WriteFile(log_, "");
  const std::string notice = fmt::format(
      "[INFO] Log file rotation detected (replaced=false, size {} to 0 bytes)", old_content.size());
  ASSERT_TRUE(WaitFor([&] { return !Notices().empty(); }));
  // More passes over the empty file; the next line is shorter than the old content.
  Nudge();
  Nudge();
  ExpectNothingBefore("{\"n\":1}");
  EXPECT_EQ(Notices(), std::vector<std::string>{notice});
}

// Plain text never reaches the queue, where a stop used to show: a scan
// over it ends soon after the stop, long before the end of the text.
TEST(Poller, StopEndsALongScanOfPlainText) {
  TempDir dir;
  const fs::path log = dir / "Player.log";
  std::string heads;
  for (int i = 0; i < 16; ++i) heads += fmt::format("{{\"head\":{}}}\n", i);
  std::string plain(20'000'000, '\n');
  for (size_t i = 0; i < plain.size(); i += 2) plain[i] = 'x';
  WriteFile(log, heads + plain + "{\"end\":1}\n");
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  // Stopped as the last head is taken, before the plain text.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::string> taken;
  const detail::ScanOutcome outcome = detail::ScanFile(fd, ctx, [&](LogEntry&& entry) {
    taken.push_back(entry.raw);
    if (taken.size() == 16) cancel();
    return true;
  });
  ::close(fd);
  EXPECT_TRUE(outcome.stopped);
  EXPECT_EQ(outcome.delivered, 16u);
  EXPECT_EQ(taken.size(), 16u);
  EXPECT_EQ(taken.back(), "{\"head\":15}");
  EXPECT_GE(outcome.pos, static_cast<int64_t>(heads.size()));
  EXPECT_LT(outcome.pos, static_cast<int64_t>(heads.size() + plain.size() / 100))
      << "the scan went on over the plain text";
}

// The same through the poller: Stop ends a pass over plain text wherever it
// is. The heads fill the queue, so a pass that got through the plain text
// waits to queue the last line; nothing after the heads is ever queued.
TEST_P(PollerTest, StopEndsALongPassOfPlainText) {
  std::string heads;
  for (int i = 0; i < 16; ++i) heads += fmt::format("{{\"head\":{}}}\n", i);
  std::string plain(20'000'000, '\n');
  for (size_t i = 0; i < plain.size(); i += 2) plain[i] = 'x';
  WriteFile(log_, heads + plain + "{\"end\":1}\n");
  StartPoller(Config(/*read_from_start=*/true, /*buffer=*/16));
  ASSERT_TRUE(WaitFor([&] { return entries_->Len() == 16; }));
  StopPoller();
  size_t queued = 0;
  while (auto e = entries_->Recv()) {
    EXPECT_NE(e->raw, "{\"end\":1}");
    ++queued;
  }
  EXPECT_EQ(queued, 16u);
}

TEST_P(PollerTest, ResyncRereadsAsBacklogThenSendsItsMarker) {
  WriteFile(log_, "{\"a\":1}\n{\"b\":2}\n");
  StartPoller(Config(/*read_from_start=*/true));
  EXPECT_EQ(NextRaw(2),
            (std::vector<std::pair<std::string, bool>>{{"{\"a\":1}", true}, {"{\"b\":2}", true}}));
  ExpectBacklogEnd();
  AppendFile(log_, "{\"c\":3}\n");
  EXPECT_EQ(NextRaw(1), (std::vector<std::pair<std::string, bool>>{{"{\"c\":3}", false}}));

  auto ack = base::MakeChan<std::optional<base::Error>>(1);
  auto resync = poller_->ResyncFromStart(ack);
  ASSERT_TRUE(resync.has_value()) << resync.error().message();
  EXPECT_EQ(NextRaw(3), (std::vector<std::pair<std::string, bool>>{
                            {"{\"a\":1}", true}, {"{\"b\":2}", true}, {"{\"c\":3}", true}}));
  auto marker = Next();
  ASSERT_TRUE(marker.has_value());
  EXPECT_TRUE(marker->drain_complete);
  EXPECT_EQ(marker->drain_ack, ack);
  EXPECT_TRUE(marker->raw.empty());
  // Only its own marker ends a resync's backlog.
  AppendFile(log_, "{\"d\":4}\n");
  EXPECT_EQ(NextRaw(1), (std::vector<std::pair<std::string, bool>>{{"{\"d\":4}", false}}));

  // An empty file: the marker still comes, and the backlog still ends.
  WriteFile(log_, "");
  ASSERT_TRUE(poller_->ResyncFromStart(ack).has_value());
  auto empty_marker = Next();
  ASSERT_TRUE(empty_marker.has_value());
  EXPECT_TRUE(empty_marker->drain_complete);
  AppendFile(log_, "{\"e\":5}\n");
  EXPECT_EQ(NextRaw(1), (std::vector<std::pair<std::string, bool>>{{"{\"e\":5}", false}}));

  StopPoller();
  auto after_stop = poller_->ResyncFromStart(ack);
  ASSERT_FALSE(after_stop.has_value());
  EXPECT_TRUE(base::Is(after_stop.error(), base::ErrCanceled));
}

TEST_P(PollerTest, FullQueueHoldsThePollerAndStopStillReturns) {
  std::string content;
  for (int i = 0; i < 250; ++i) content += fmt::format("{{\"n\":{}}}\n", i);
  WriteFile(log_, content);
  StartPoller(Config(/*read_from_start=*/true));
  // Nobody reads: the poller fills the queue and waits, dropping nothing.
  ASSERT_TRUE(WaitFor([&] { return entries_->Len() == 100; }));
  for (int i = 0; i < 250; ++i) {
    auto e = Next();
    ASSERT_TRUE(e.has_value()) << i;
    ASSERT_EQ(e->raw, fmt::format("{{\"n\":{}}}", i));
  }
  ExpectBacklogEnd();

  // Full again, with a resync waiting behind the blocked pass.
  AppendFile(log_, content);
  ASSERT_TRUE(WaitFor([&] { return entries_->Len() == 100; }));
  auto ack = base::MakeChan<std::optional<base::Error>>(1);
  auto resync = std::async(std::launch::async, [&] { return poller_->ResyncFromStart(ack); });
  const auto start = std::chrono::steady_clock::now();
  StopPoller();
  // A poller held by the full queue would never return; the bound leaves a
  // loaded machine (or a sanitizer) time to wake and join it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(resync.wait_for(testutil::kPatience), std::future_status::ready);
  auto resync_result = resync.get();
  ASSERT_FALSE(resync_result.has_value());
  EXPECT_TRUE(base::Is(resync_result.error(), base::ErrCanceled))
      << resync_result.error().message();
  // The queue keeps what was sent, then reads as closed.
  size_t drained = 0;
  while (entries_->Recv()) ++drained;
  EXPECT_EQ(drained, 100u);
  EXPECT_TRUE(entries_->Closed());
}

TEST_P(PollerTest, OverLongLineIsSkippedAndReportedOnce) {
  StartPoller(Config(/*read_from_start=*/false));
  const std::string long_line(kMaxLineBytes + 1, 'x');
  AppendFile(log_, "{\"before\":1}\n{\"before\":2}\n" + long_line + "\n{\"after\":1}\n");
  EXPECT_EQ(NextRaw(3),
            (std::vector<std::pair<std::string, bool>>{
                {"{\"before\":1}", false}, {"{\"before\":2}", false}, {"{\"after\":1}", false}}));
  auto err = poller_->Errors()->TryRecv();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "scan file: token too long");
  EXPECT_TRUE(base::Is(*err, ErrTokenTooLong));

  // An over-long line still being written: skipped across passes up to its end.
  AppendFile(log_, long_line);
  ASSERT_TRUE(WaitFor([&] { return poller_->Errors()->Len() == 1; }));
  AppendFile(log_, "still the long line\n{\"after\":2}\n");
  EXPECT_EQ(NextRaw(1), (std::vector<std::pair<std::string, bool>>{{"{\"after\":2}", false}}));
  auto second = poller_->Errors()->TryRecv();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->message(), "scan file: token too long");
  ExpectNothingBefore("{\"end\":1}");
  EXPECT_FALSE(poller_->Errors()->TryRecv().has_value()) << "reported more than once";
}

TEST_P(PollerTest, OverLongLineInThePreviousFileIsSkippedWithAWarning) {
  WriteFile(log_, "");
  StartPoller(Config(/*read_from_start=*/false, /*buffer=*/1));
  BlockPollerOn("{\"old\":1}", "{\"old\":2}");
  const int64_t offset = static_cast<int64_t>(fs::file_size(log_));
  AppendFile(log_, "{\"tail\":1}\n" + std::string(kMaxLineBytes + 1, 'x') + "\n{\"tail\":2}\n");
  const std::string prev = (dir_ / "Player-prev.log").string();
  fs::rename(log_, prev);
  WriteFile(log_, "{\"new\":1}\n");

  EXPECT_EQ(NextRaw(5), (std::vector<std::pair<std::string, bool>>{{"{\"old\":1}", false},
                                                                   {"{\"old\":2}", false},
                                                                   {"{\"tail\":1}", false},
                                                                   {"{\"tail\":2}", false},
                                                                   {"{\"new\":1}", false}}));
  const std::vector<std::string> got = Notices();
  const std::string warning =
      "[WARN] rotated log: reading " + prev + ": token too long (kept the 1 lines read before it)";
  const std::string delivered = fmt::format(
      "[INFO] rotated log: delivered 2 lines the previous file held past offset {} ({})", offset,
      prev);
  auto warned = std::find(got.begin(), got.end(), warning);
  EXPECT_NE(warned, got.end()) << testing::PrintToString(got);
  EXPECT_EQ(std::find(warned, got.end(), delivered) - warned, 1)
      << "the warning comes just before the count";
  EXPECT_FALSE(poller_->Errors()->TryRecv().has_value()) << "reported as a live-file error";
}

TEST_P(PollerTest, DirectoryInPlaceOfTheLog) {
  fs::create_directory(log_);
  for (bool from_start : {false, true}) {
    PollerConfig config = Config(from_start);
    auto made = NewPoller(config);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message(), "initialize position: path is a directory, not a file");
  }
  fs::remove(log_);

  WriteFile(log_, "{\"a\":1}\n");
  StartPoller(Config(/*read_from_start=*/true));
  EXPECT_EQ(NextRaw(1), (std::vector<std::pair<std::string, bool>>{{"{\"a\":1}", true}}));
  ExpectBacklogEnd();
  fs::rename(log_, dir_ / "aside.log");
  fs::create_directory(log_);
  Nudge();
  ASSERT_TRUE(WaitFor([&] { return poller_->Errors()->Len() == 1; }));
  EXPECT_EQ(poller_->Errors()->TryRecv()->message(), "open file: path is a directory, not a file");
  // The poller goes on: once a file is back, it is read.
  fs::remove(log_);
  WriteFile(log_, "{\"b\":1}\n");
  EXPECT_EQ(NextRaw(1), (std::vector<std::pair<std::string, bool>>{{"{\"b\":1}", false}}));
}

TEST_P(PollerTest, HugeIntervalNeitherSpinsNorHangs) {
  // The configuration does not bound the interval; its safety multiple and
  // the ticker's next tick must not overflow the clock.
  WriteFile(log_, "");
  PollerConfig config = Config(/*read_from_start=*/false);
  config.interval = std::chrono::nanoseconds::max();
  StartPoller(config);
  AppendFile(log_, "{\"a\":1}\n");
  if (file_events()) {
    EXPECT_EQ(NextRaw(1), (std::vector<std::pair<std::string, bool>>{{"{\"a\":1}", false}}));
  } else {
    // No tick is due for decades: the line waits (an overflowed ticker fired at once).
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
    EXPECT_FALSE(entries_->Recv(ctx).has_value());
  }
  // The poller is alive: a resync reads the line, and Stop returns.
  auto ack = base::MakeChan<std::optional<base::Error>>(1);
  ASSERT_TRUE(poller_->ResyncFromStart(ack).has_value());
  EXPECT_EQ(NextRaw(1), (std::vector<std::pair<std::string, bool>>{{"{\"a\":1}", true}}));
  auto marker = Next();
  ASSERT_TRUE(marker.has_value());
  EXPECT_TRUE(marker->drain_complete);
  auto stopped = std::async(std::launch::async, [&] { StopPoller(); });
  EXPECT_EQ(stopped.wait_for(testutil::kPatience), std::future_status::ready) << "Stop hung";
}

TEST(Poller, WatcherFailureFallsBackToTimerMode) {
  TempDir dir;
  const fs::path log = dir / "later" / "Player.log";
  PollerConfig config = DefaultPollerConfig(log.string());
  config.interval = 10ms;
  auto made = NewPoller(config);
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<Poller> poller = *made;
  auto entries = poller->Entries();
  std::jthread task = RunPoller(poller);
  auto err = poller->Errors()->TryRecv();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(),
            "failed to setup file watcher, falling back to polling: watch directory: watch " +
                (dir / "later").string() + ": No such file or directory");
  fs::create_directory(dir / "later");
  WriteFile(log, "{\"a\":1}\n");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testutil::kPatience);
  auto e = entries->Recv(ctx);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->raw, "{\"a\":1}");
}

TEST(PollerErrorSeries, RepeatsAreCountedUntilAPassSucceeds) {
  detail::ErrorSeries series;
  const base::Error denied("open file: permission denied");
  const base::Error overflow("watcher error: event queue overflow");
  EXPECT_TRUE(series.Add(denied));
  EXPECT_FALSE(series.Add(denied));
  EXPECT_TRUE(series.Add(overflow)) << "another kind";
  EXPECT_FALSE(series.Add(base::Error("open file: permission denied"))) << "the kind is the text";
  using Ended = std::vector<std::pair<std::string, uint64_t>>;
  EXPECT_EQ(series.End(), (Ended{{denied.message(), 3}})) << "a kind seen once ends silently";
  EXPECT_TRUE(series.Add(denied)) << "a new series after a success";
  EXPECT_EQ(series.End(), Ended{});

  for (size_t i = 0; i < detail::ErrorSeries::kMaxKinds; ++i) {
    EXPECT_TRUE(series.Add(base::Error(fmt::format("kind {}", i))));
  }
  EXPECT_TRUE(series.Add(base::Error("one kind too many")));
  EXPECT_TRUE(series.Add(base::Error("one kind too many"))) << "beyond the cap: every time";
  EXPECT_FALSE(series.Add(base::Error("kind 0")));
}

// Ten seconds of passes every 10 ms over a directory in the log's place:
// one error, and one line with the count once a pass succeeds again.
TEST(Poller, UnreadableLogIsReportedOnceWhileItLasts) {
  TempDir dir;
  const fs::path log = dir / "Player.log";
  WriteFile(log, "");
  base::FakeClock clock;
  auto made = NewTimerPoller(log, 10ms, clock);
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<Poller> poller = *made;
  auto entries = poller->Entries();
  base::LogCapture capture;
  std::jthread task = RunPoller(poller);
  ASSERT_TRUE(clock.WaitForTimers(1));
  fs::remove(log);
  fs::create_directory(log);
  OpenWatch opens(log);
  size_t reported = 0;
  for (int pass = 0; pass < 1000; ++pass) {
    clock.Advance(10ms);
    ASSERT_TRUE(opens.Next(testutil::kPatience)) << "pass " << pass;
    while (poller->Errors()->TryRecv()) ++reported;
  }
  ASSERT_TRUE(WaitFor([&] {
    while (poller->Errors()->TryRecv()) ++reported;
    return reported > 0;
  }));
  EXPECT_EQ(reported, 1u);

  fs::remove(log);
  WriteFile(log, "{\"a\":1}\n");
  clock.Advance(10ms);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testutil::kPatience);
  auto e = entries->Recv(ctx);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->raw, "{\"a\":1}");
  const std::string cleared =
      "[logreader] poller error cleared after 1000 times: open file: path is a directory, not a "
      "file";
  ASSERT_TRUE(WaitFor([&] { return capture.Contains(cleared); }));
  const std::vector<std::string> messages = capture.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), cleared), 1);
  EXPECT_FALSE(poller->Errors()->TryRecv().has_value());
}

// The daemon's standard error kept in the game's log folder: its lines start
// no pass (each would log again when passes fail), another writer's do.
TEST(Poller, OwnLogOutputBesideTheLogStartsNoPass) {
  TempDir dir;
  const fs::path log = dir / "Player.log";
  WriteFile(log, "");
  WriteFile(dir / "daemon.err", "");
  WriteFile(dir / "other.txt", "");
  PollerConfig config = DefaultPollerConfig(log.string());
  config.interval = 1h;  // no safety pass within the test
  auto made = NewPoller(config);
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<Poller> poller = *made;
  std::jthread task = RunPoller(poller);
  OpenWatch opens(log);
  {
    StderrTo redirect(dir / "daemon.err");
    for (int i = 0; i < 20; ++i) ASSERT_EQ(::write(STDERR_FILENO, "line\n", 5), 5);
    // Time for a wrong pass to show; a right poller never makes one.
    EXPECT_FALSE(opens.Next(300ms)) << "a write to the daemon's own output started a pass";
  }
  ASSERT_EQ(::truncate((dir / "other.txt").c_str(), 1), 0);  // written without our descriptor
  EXPECT_TRUE(opens.Next(testutil::kPatience));
}

// Passes timed by a FakeClock: the interval is an hour, so nothing on the
// real clock could make them within the test's waits.
TEST(Poller, TimerModeTicksOnItsClock) {
  TempDir dir;
  const fs::path log = dir / "Player.log";
  WriteFile(log, "");
  base::FakeClock clock;
  auto made = NewTimerPoller(log, 1h, clock);
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<Poller> poller = *made;
  auto entries = poller->Entries();
  std::jthread task = RunPoller(poller);
  ASSERT_TRUE(clock.WaitForTimers(1)) << "the ticker is armed on the fake clock";
  for (const char* line : {"{\"a\":1}", "{\"b\":2}"}) {
    AppendFile(log, std::string(line) + "\n");
    clock.Advance(1h - 1ns);
    EXPECT_EQ(entries->Len(), 0u);
    clock.Advance(1ns);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testutil::kPatience);
    auto e = entries->Recv(ctx);
    ASSERT_TRUE(e.has_value()) << line;
    EXPECT_EQ(e->raw, line);
  }
}

TEST(Poller, FileEventModeSafetyPassRunsOnItsClock) {
  TempDir dir;
  const fs::path log = dir / "Player.log";
  WriteFile(log, "");
  // Written through a link in an unwatched directory: no event reaches the
  // poller, so only the safety pass can see these lines.
  fs::create_directory(dir / "elsewhere");
  const fs::path link = dir / "elsewhere" / "Player.log";
  fs::create_hard_link(log, link);
  base::FakeClock clock;
  PollerConfig config = DefaultPollerConfig(log.string());
  config.interval = 1h;
  config.clock = &clock;
  auto made = NewPoller(config);
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<Poller> poller = *made;
  auto entries = poller->Entries();
  std::jthread task = RunPoller(poller);
  // The read waits for the safety pass on the fake clock, and the pass after
  // it is armed ahead, so that arming it never wakes the real clock's timer
  // thread just after a pass.
  ASSERT_TRUE(clock.WaitForTimers(2));
  for (const char* line : {"{\"quiet\":1}", "{\"quiet\":2}", "{\"quiet\":3}"}) {
    AppendFile(link, std::string(line) + "\n");
    clock.Advance(5h - 1ns);
    EXPECT_EQ(entries->Len(), 0u);
    clock.Advance(1ns);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testutil::kPatience);
    auto e = entries->Recv(ctx);
    ASSERT_TRUE(e.has_value()) << line;
    EXPECT_EQ(e->raw, line);
    ASSERT_TRUE(clock.WaitForTimers(2)) << "the next two safety passes are armed";
  }
  task = {};
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Poller, ConfigurationAndLifecycle) {
  PollerConfig empty;
  EXPECT_EQ(NewPoller(empty).error().message(), "path cannot be empty");

  PollerConfig defaults = DefaultPollerConfig("/x/Player.log");
  EXPECT_EQ(defaults.path, "/x/Player.log");
  EXPECT_EQ(defaults.interval, 2s);
  EXPECT_EQ(defaults.buffer_size, 100u);
  EXPECT_TRUE(defaults.use_file_events);
  EXPECT_FALSE(defaults.read_from_start);
  EXPECT_FALSE(defaults.enable_metrics);

  TempDir dir;
  PollerConfig config{.path = (dir / "Player.log").string(),
                      .interval = {},
                      .buffer_size = 0,
                      .use_file_events = false,
                      .enable_metrics = true,
                      .read_from_start = false};
  auto made = NewPoller(config);
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<Poller> poller = *made;
  auto queue = poller->Entries();
  EXPECT_EQ(queue->Cap(), 100u);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread task = RunPoller(poller, ctx);
  // The task runs under its crash-guard name.
  auto task_named = [] {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      if (testutil::ReadFile(task.path() / "comm") == "logreader-polle\n") return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitFor(task_named));
  // The owner's context ends the run: the queue closes and the poller stays stopped.
  cancel();
  task.join();
  EXPECT_TRUE(queue->Closed());
  auto ack = base::MakeChan<std::optional<base::Error>>(1);
  auto resync = poller->ResyncFromStart(ack);
  ASSERT_FALSE(resync.has_value());
  EXPECT_TRUE(base::Is(resync.error(), base::ErrCanceled));
  // Not even the shared timer thread, which the task's ticker started. A
  // joined thread may linger in /proc for a moment.
  EXPECT_TRUE(WaitFor([&] { return !task_named(); })) << "a thread named for the task outlived it";
  poller->Run(base::Context::Background());  // never runs again: returns at once
}

}  // namespace
}  // namespace qm::logreader
