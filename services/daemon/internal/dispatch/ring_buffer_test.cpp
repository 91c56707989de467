/*
 * Tests the ring buffer both as a bounded queue and as a line-based file that outlives the
 * process, and then the rule that decides whether an event may be emitted. Events go in through
 * Enqueue or LoadFrom and come out through Drain, or through BeginDrain and EndDrain, which keep
 * taken events in the saved file until they are settled. The file tests compare exact bytes, so
 * they rely on EventLine giving the same text for the same number. Failed saves are provoked with
 * a substituted rename, a directory as the target and a file-size limit, and after them both the
 * old file and the ring are checked.
 */
#include "services/daemon/internal/dispatch/ring_buffer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/text.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"

namespace qm::dispatch {

// Reaches the save's rename, to stop a save part way.
struct RingBufferTestAccess {
  // The substitute follows rename(2): it gets the source and target paths, and reports failure by
  // returning -1 with errno set.
  static base::Result<void> SaveWith(const RingBuffer& ring, const std::string& path,
                                     std::function<int(const char*, const char*)> rename) {
    return ring.SaveWith(path, {}, std::move(rename));
  }
};

namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

std::string EventLine(int n, std::string type = "draft.pick") {
  contract::DaemonEvent e;
  e.type = std::move(type);
  e.account_id = "acct";
  e.event_id = "00000000-0000-4000-8000-" + fmt::format("{:012d}", n);
  e.session_id = "live-s";
  e.sequence = static_cast<uint64_t>(n);
  e.occurred_at = "2026-12-15T05:39:02.5Z";
  e.payload.text = fmt::format(R"({{"n":{},"note":"a\u003cb"}})", n);
  return base::json::Encode(e);
}

// Leaves out the refusal count and time, so a comparison made through this helper says nothing
// about them. The refusal test compares whole BufferedEvent values instead.
std::vector<std::string> Bytes(const std::vector<BufferedEvent>& events) {
  std::vector<std::string> out;
  for (const BufferedEvent& e : events) out.push_back(e.bytes);
  return out;
}

// Directory iteration has no defined order, so the names are sorted before they are compared with
// a fixed list.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RingBuffer, FullRingDropsTheOldestAndCountsIt) {
  RingBuffer ring(1000);
  // One more event than the ring holds: "1" is pushed out, which leaves "2" to "1001".
  for (int i = 1; i <= 1001; ++i) ring.Enqueue(std::to_string(i));
  EXPECT_EQ(ring.Dropped(), 1);
  std::vector<std::string> items = Bytes(ring.Drain());
  ASSERT_EQ(items.size(), 1000u);
  EXPECT_EQ(items.front(), "2");
  EXPECT_EQ(items.back(), "1001");
  EXPECT_TRUE(ring.Drain().empty());
  // The count covers the ring's whole life, so draining does not reset it.
  EXPECT_EQ(ring.Dropped(), 1);

  RingBuffer tiny(0);  // held at one entry
  tiny.Enqueue("a");
  tiny.Enqueue("b");
  EXPECT_EQ(Bytes(tiny.Drain()), std::vector<std::string>{"b"});
}

TEST(RingBuffer, SaveAndLoadRoundTripByteForByte) {
  TempDir dir;
  // The "state" directory does not exist yet, so the save has to create it.
  const std::string path = dir / "state" / "dispatch-buffer.jsonl";
  RingBuffer ring(1000);
  const std::vector<std::string> lines = {EventLine(1), EventLine(2), EventLine(3)};
  for (const auto& l : lines) ring.Enqueue(l);

  ASSERT_TRUE(ring.SaveTo(path).has_value());
  const std::string want = lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n";
  EXPECT_EQ(ReadFile(path), want);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask cuts off the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ring.Len(), 3u) << "saving leaves the ring as it was";

  RingBuffer loaded(1000);
  auto r = loaded.LoadFrom(path);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.enqueued, 3u);
  EXPECT_EQ(r.skipped, 0u);
  EXPECT_EQ(ReadFile(path), want) << "loading leaves the file as it was";
  // Saved before the drain below, which would empty the ring and leave nothing to write.
  ASSERT_TRUE(loaded.SaveTo(dir / "again.jsonl").has_value());
  EXPECT_EQ(ReadFile(dir / "again.jsonl"), want);
  EXPECT_EQ(Bytes(loaded.Drain()), lines) << "stored ids and sequence numbers come back unchanged";

  // Saving again overwrites, and leaves no temporary file behind.
  ring.Drain();
  // One line now replaces three, so leftovers of the longer file would show up in the comparison.
  ring.Enqueue(lines[2]);
  ASSERT_TRUE(ring.SaveTo(path).has_value());
  EXPECT_EQ(ReadFile(path), lines[2] + "\n");
  EXPECT_EQ(Names(dir / "state"), std::vector<std::string>{"dispatch-buffer.jsonl"});
}

TEST(RingBuffer, EntryWithLineBreaksIsCompactedAndMalformedOneSkipped) {
  TempDir dir;
  const std::string path = dir / "dispatch-buffer.jsonl";
  RingBuffer ring(10);
  ring.Enqueue("{\n  \"type\": \"a\",\r\n  \"payload\": {\"x\": \"<&>\"}\n}");
  // An unterminated string cannot be compacted. It costs this one entry and a log message, while
  // the save still succeeds and writes the entry after it.
  ring.Enqueue("{\"broken\n");
  ring.Enqueue(EventLine(7));
  base::LogCapture logs;
  ASSERT_TRUE(ring.SaveTo(path).has_value());
  EXPECT_EQ(ReadFile(path), R"({"type":"a","payload":{"x":"\u003c\u0026\u003e"}})"
                            "\n" +
                                EventLine(7) + "\n");
  ASSERT_EQ(logs.Messages().size(), 1u);
  EXPECT_TRUE(
      logs.Messages()[0].starts_with("[dispatch] buffer save: skipping malformed item: json: "))
      << logs.Messages()[0];
}

// An empty ring is represented by having no file, so events that were already delivered are not
// loaded again at the next start.
TEST(RingBuffer, SavingAnEmptyRingRemovesTheFile) {
  TempDir dir;
  const std::string path = dir / "dispatch-buffer.jsonl";
  RingBuffer ring(10);
  EXPECT_TRUE(ring.SaveTo(path).has_value()) << "no file is no error";
  WriteFile(path, EventLine(1) + "\n");
  EXPECT_TRUE(ring.SaveTo(path).has_value());
  EXPECT_FALSE(fs::exists(path));

  // A path that cannot be removed.
  fs::create_directories(dir / "full" / "inside");
  // The directory has something in it, so removing it fails and the error has to reach the caller.
  EXPECT_THAT(ring.SaveTo(dir / "full"),
              testutil::FailsWithPrefix("dispatch buffer: remove \"" + (dir / "full").string() +
                                        "\": remove "));
}

TEST(RingBuffer, EventsTakenByADrainStayInTheFileUntilItSettles) {
  TempDir dir;
  const std::string path = dir / "dispatch-buffer.jsonl";
  const auto lines = [&] { return testutil::ReadLines(path); };
  RingBuffer ring(10);
  ring.Enqueue(EventLine(1));
  ring.Enqueue(EventLine(2));
  // BeginDrain moves the events from the queue to the in-flight set, so Len falls to 0 while
  // InFlight rises to 2.
  RingBuffer::DrainTaken taken = ring.BeginDrain();
  EXPECT_EQ(Bytes(*taken.events), (std::vector<std::string>{EventLine(1), EventLine(2)}));
  EXPECT_EQ(ring.Len(), 0u);
  EXPECT_EQ(ring.InFlight(), 2u);
  ring.Enqueue(EventLine(3));
  ASSERT_TRUE(ring.SaveTo(path).has_value());
  // Events in flight are written ahead of those queued later, which keeps the original order: 1
  // and 2 are still out with the drain, 3 is waiting.
  EXPECT_EQ(lines(), (std::vector<std::string>{EventLine(1), EventLine(2), EventLine(3)}));

  // Settled with one undelivered: every event is saved once.
  ring.EndDrain(taken.id, {BufferedEvent{.bytes = EventLine(2)}});
  EXPECT_EQ(ring.InFlight(), 0u);
  ASSERT_TRUE(ring.SaveTo(path).has_value());
  // The undelivered event goes back behind what was queued meanwhile, so 2 now follows 3. Event 1
  // was delivered and is gone.
  EXPECT_EQ(lines(), (std::vector<std::string>{EventLine(3), EventLine(2)}));

  // Two drains at once; settled with everything delivered, the file goes.
  RingBuffer::DrainTaken first = ring.BeginDrain();
  ring.Enqueue(EventLine(4));
  RingBuffer::DrainTaken second = ring.BeginDrain();
  ASSERT_TRUE(ring.SaveTo(path).has_value());
  // The two in-flight batches are written in the order they were taken: 3 and 2 from the first,
  // then 4 from the second.
  EXPECT_EQ(lines(), (std::vector<std::string>{EventLine(3), EventLine(2), EventLine(4)}));
  // Settled in the opposite order to the taking. The id tells EndDrain which batch is meant, so
  // overlapping drains may finish in either order.
  ring.EndDrain(second.id, {});
  ring.EndDrain(first.id, {});
  ASSERT_TRUE(ring.SaveTo(path).has_value());
  EXPECT_FALSE(fs::exists(path));
}

TEST(RingBuffer, ChangesMoveWithWhatASaveWouldWrite) {
  TempDir dir;
  const std::string path = dir / "dispatch-buffer.jsonl";
  // Input for the load step further down.
  WriteFile(path, EventLine(9) + "\n");
  RingBuffer ring(2);
  // Shared by the steps, because a drain begun in one step is settled in the next.
  RingBuffer::DrainTaken taken;
  struct Step {
    const char* name;
    std::function<void()> run;
    bool changes;
  };
  // The steps run in order on one ring and build on each other, so moving one changes what the
  // later ones start from. For example, the third puts back event 1, which then fills one of the
  // two places when 2 and 3 are enqueued, and 3 pushes it out.
  const std::vector<Step> steps = {
      {"an enqueue", [&] { ring.Enqueue(EventLine(1)); }, true},
      {"a drain taking the queue: written where it was", [&] { taken = ring.BeginDrain(); }, false},
      {"settled with one put back", [&] { ring.EndDrain(taken.id, {{.bytes = EventLine(1)}}); },
       true},
      {"an enqueue that pushes out the oldest",
       [&] {
         ring.Enqueue(EventLine(2));
         ring.Enqueue(EventLine(3));
       },
       true},
      {"settled with everything delivered",
       [&] {
         // Taking the queue does not move the counter, as the second step shows, so the change
         // expected here comes from settling the batch with nothing put back.
         taken = ring.BeginDrain();
         ring.EndDrain(taken.id, {});
       },
       true},
      {"a drain of an empty ring settled", [&] { ring.EndDrain(ring.BeginDrain().id, {}); }, false},
      {"a plain drain of an empty ring", [&] { static_cast<void>(ring.Drain()); }, false},
      {"a load", [&] { static_cast<void>(ring.LoadFrom(path)); }, true},
      {"a plain drain", [&] { static_cast<void>(ring.Drain()); }, true},
      {"a save", [&] { ASSERT_TRUE(ring.SaveTo(path).has_value()); }, false},
  };
  for (const Step& step : steps) {
    const uint64_t before = ring.Changes();
    step.run();
    // Checks just whether the counter moved, since a step with several operations may advance it
    // by more than one.
    EXPECT_EQ(ring.Changes() != before, step.changes) << step.name;
  }
}

TEST(RingBuffer, WaitForChangeEndsOnAChangeOrWithItsContext) {
  RingBuffer ring(10);
  const base::Context background = base::Context::Background();
  // Moved already: at once.
  ring.Enqueue(EventLine(1));
  // The caller passes the last count it saw. The enqueue has already moved the counter past 0, so
  // the wait returns the present count without blocking.
  EXPECT_EQ(ring.WaitForChange(0, background), ring.Changes());
  // Woken by a change on another task.
  const uint64_t seen = ring.Changes();
  // This may run before or during the wait below. Both orders work, because the wait compares
  // against a count read before the thread started, so a change that comes early is not lost.
  std::jthread change([&] { ring.Enqueue(EventLine(2)); });
  EXPECT_EQ(ring.WaitForChange(seen, background), seen + 1);
  change.join();
  // Ended by its context, with nothing changed.
  auto [ctx, cancel] = base::WithCancel(background);
  std::jthread stop([cancel] { cancel(); });
  // No value means the context ended the wait, which tells it apart from a change.
  EXPECT_EQ(ring.WaitForChange(ring.Changes(), ctx), std::nullopt);
}

TEST(RingBuffer, SaveStoppedPartWayLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string path = dir / "dispatch-buffer.jsonl";
  const std::string old = EventLine(1) + "\n" + EventLine(2) + "\n";
  WriteFile(path, old);
  RingBuffer ring(10);
  // Seven events, 3 to 9, none of them in the old file, so a count of 2 or 7 after a load tells
  // which version was read.
  for (int i = 3; i <= 9; ++i) ring.Enqueue(EventLine(i));

  // A kill after the temporary file was written and before the rename
  // leaves that file behind (kept here under a name of the same pattern),
  // and only the rename ever touches the target.
  const fs::path left = dir / "dispatch-buffer.jsonl.tmp-killed0000";
  // Stands in for the rename at the moment when the temporary file is complete and the target
  // still untouched. The file is copied because the failed save removes its own temporary file,
  // whereas a killed process would leave it behind.
  auto crashed = RingBufferTestAccess::SaveWith(ring, path, [&](const char* from, const char*) {
    EXPECT_TRUE(std::string_view(from).starts_with(path + ".tmp-")) << from;
    fs::copy_file(from, left);
    // Set after the copy, since the copy's own system calls may change errno. The save turns this
    // value into the end of its error message.
    errno = EIO;
    return -1;
  });
  EXPECT_THAT(crashed,
              testutil::FailsWithPrefix("dispatch buffer: rename: rename " + path + ".tmp-"));
  EXPECT_TRUE(crashed.error().message().ends_with(": Input/output error"));
  // The save's own temporary file is gone and just the copy made above remains beside the target.
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"dispatch-buffer.jsonl", left.filename().string()}));
  EXPECT_EQ(ReadFile(path), old);
  RingBuffer reloaded(10);
  EXPECT_EQ(reloaded.LoadFrom(path).enqueued, 2u);
  EXPECT_EQ(ring.Len(), 7u) << "a failed save leaves the ring as it was";

  // A real rename failure: the target is a directory.
  fs::create_directories(dir / "busy" / "inside");
  // A regular file cannot be renamed over a directory, so this reaches the same error path without
  // the substitute.
  EXPECT_THAT(ring.SaveTo(dir / "busy"), testutil::FailsWithPrefix("dispatch buffer: rename: "));

  // A real write failure: a file-size limit makes write() fail part way.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Just the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again afterwards.
  struct rlimit small = saved;
  small.rlim_cur = 100;
  // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, write() returns an error that the save can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The limit holds for the whole process, so nothing but the save runs under it, and both the
  // limit and the handler are put back before the result is checked.
  auto failed = ring.SaveTo(path);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_THAT(failed, testutil::FailsWithPrefix("dispatch buffer: write: write "));
  EXPECT_EQ(ReadFile(path), old);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"busy", "dispatch-buffer.jsonl"}))
      << "the next save removed what the killed one left";
  // The ring still holds all seven events after three failed saves, so an ordinary save can now
  // write them.
  ASSERT_TRUE(ring.SaveTo(path).has_value());
  RingBuffer reread(10);
  EXPECT_EQ(reread.LoadFrom(path).enqueued, 7u);
}

TEST(RingBuffer, RefusalsTravelThroughTheFileBesideTheEvent) {
  TempDir dir;
  const std::string path = dir / "dispatch-buffer.jsonl";
  const base::TimePoint at = *base::ParseRFC3339("2026-12-15T05:39:02.25Z");
  RingBuffer ring(10);
  ring.Enqueue(EventLine(1));
  // An event already refused once carries its count and the time of the first refusal, and both
  // must survive a restart.
  ring.Enqueue(BufferedEvent{.bytes = EventLine(2), .refusals = 1, .first_refused = at});
  ASSERT_TRUE(ring.SaveTo(path).has_value());
  // The event is embedded as a JSON string rather than as a nested object, so its exact bytes can
  // be recovered. An event with no refusals is written as a plain line, as event 1 shows.
  std::string quoted = base::json::Encode(EventLine(2));
  EXPECT_EQ(ReadFile(path), EventLine(1) + "\n" +
                                R"({"refusals":1,"first_refused_at":"2026-12-15T05:39:02.25Z",)"
                                R"("event":)" +
                                quoted + "}\n");

  RingBuffer loaded(10);
  auto r = loaded.LoadFrom(path);
  EXPECT_EQ(r.enqueued, 2u);
  EXPECT_EQ(loaded.Drain(), (std::vector<BufferedEvent>{
                                {.bytes = EventLine(1)},
                                {.bytes = EventLine(2), .refusals = 1, .first_refused = at}}))
      << "the event's own bytes come back, with the count and the time";

  // A refused line whose event is no event is skipped like any other.
  WriteFile(path, R"({"refusals":1,"first_refused_at":"x","event":"{\"type\":\"\"}"})"
                  "\n" +
                      EventLine(3) + "\n");
  base::LogCapture logs;
  r = loaded.LoadFrom(path);
  EXPECT_EQ(r.enqueued, 1u);
  EXPECT_EQ(r.skipped, 1u);
  // The message names the empty type, so the line was unwrapped and judged by the event inside it.
  EXPECT_TRUE(logs.Contains("[dispatch] buffer load: skipping un-emittable event type=\"\""));
}

TEST(RingBuffer, LoadSkipsWhatItCannotUseAndKeepsTheRest) {
  const std::string good1 = EventLine(1), good2 = EventLine(2), good3 = EventLine(3);
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> want;
    size_t skipped;
    // The expected start of each log message, in order. The rest of a message may hold the
    // parser's own wording.
    std::vector<std::string> logs;
  };
  // Blank lines are passed over without being counted as skipped, while a line that has content
  // but gives no usable event is counted and logged. A last line without a line feed is still
  // read, so a cut one fails in parsing and a whole one loads.
  const std::vector<Case> cases = {
      {"torn last line",
       good1 + "\n" + good2 + "\n" + good3.substr(0, good3.size() / 2),
       {good1, good2},
       1,
       {"[dispatch] buffer load: skipping unparseable line: json: "}},
      {"junk lines between good ones",
       "not json\n" + good1 + "\n[1,2]\n{\"type\":5}\n" + good2 + "\n\x01\xff\n",
       {good1, good2},
       4,
       {"[dispatch] buffer load: skipping unparseable line: ",
        "[dispatch] buffer load: skipping unparseable line: ",
        "[dispatch] buffer load: skipping unparseable line: ",
        "[dispatch] buffer load: skipping unparseable line: "}},
      {"crlf, blank lines and white space",
       "\r\n  " + good1 + "  \r\n\n\t\n" + good2 + "\r\n",
       {good1, good2},
       0,
       {}},
      {"un-emittable events",
       R"({"type":"","payload":{}})"
       "\n"
       R"({"type":"a","payload":null})"
       "\n"
       R"({"type":"b"})"
       "\n" +
           good1 + "\n",
       {good1},
       3,
       {"[dispatch] buffer load: skipping un-emittable event type=\"\"",
        "[dispatch] buffer load: skipping un-emittable event type=\"a\"",
        "[dispatch] buffer load: skipping un-emittable event type=\"b\""}},
      {"no line feed at the end", good1, {good1}, 0, {}},
      {"empty file", "", {}, 0, {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "b.jsonl", c.file);
    RingBuffer ring(1000);
    base::LogCapture logs;
    auto r = ring.LoadFrom(dir / "b.jsonl");
    // Unusable lines are counted in the result and are not an error of the load.
    EXPECT_FALSE(r.error.has_value()) << c.name;
    EXPECT_EQ(r.enqueued, c.want.size()) << c.name;
    EXPECT_EQ(r.skipped, c.skipped) << c.name;
    EXPECT_EQ(Bytes(ring.Drain()), c.want) << c.name;
    const auto messages = logs.Messages();
    // Has to stop the test on a mismatch, because the loop below indexes the expected list by the
    // position of the actual message.
    ASSERT_EQ(messages.size(), c.logs.size()) << c.name;
    for (size_t i = 0; i < messages.size(); ++i) {
      EXPECT_TRUE(messages[i].starts_with(c.logs[i])) << c.name << ": " << messages[i];
    }
  }
}

TEST(RingBuffer, LoadOfMoreLinesThanTheRingKeepsTheNewest) {
  TempDir dir;
  std::string file;
  for (int i = 1; i <= 5000; ++i) file += EventLine(i) + "\n";
  WriteFile(dir / "b.jsonl", file);
  RingBuffer ring(1000);
  // Queued before the load, so it is the oldest entry and the first to be pushed out.
  ring.Enqueue(EventLine(0));
  auto r = ring.LoadFrom(dir / "b.jsonl");
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.enqueued, 5000u);
  // In all 5001 events pass through 1000 places, so 4001 are dropped: event 0 and then 1 to 4000.
  // The load still counts all 5000 lines as enqueued, including those pushed out later.
  EXPECT_EQ(ring.Dropped(), 4001);
  auto items = Bytes(ring.Drain());
  ASSERT_EQ(items.size(), 1000u);
  EXPECT_EQ(items.front(), EventLine(4001));
  EXPECT_EQ(items.back(), EventLine(5000));
}

TEST(RingBuffer, LoadSkipsALineOverTheBoundAndGoesOn) {
  TempDir dir;
  const std::string good1 = EventLine(1), good2 = EventLine(2), good3 = EventLine(3);
  // A line of exactly the bound with its line feed still loads.
  std::string at_bound = R"({"type":"big","payload":")";
  // Fills the payload so that the line comes to the bound less one byte: the 1 leaves room for the
  // line feed and the 2 for the closing quote and brace.
  at_bound += std::string(kMaxBufferLineBytes - 1 - at_bound.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_bound.size() + 1, kMaxBufferLineBytes);
  // One byte longer, so with its line feed it passes the bound by one.
  const std::string over = at_bound + "x";
  // Six lines, of which four load. A long line stands in the middle, to show that reading picks up
  // again at the next line, and another at the very end.
  WriteFile(dir / "b.jsonl",
            good1 + "\n" + at_bound + "\n" + over + "\r\n" + good2 + "\n" + good3 + "\n" + over);
  RingBuffer ring(10);
  base::LogCapture logs;
  auto r = ring.LoadFrom(dir / "b.jsonl");
  EXPECT_FALSE(r.error.has_value()) << r.error->message();
  EXPECT_EQ(r.enqueued, 4u);
  EXPECT_EQ(r.skipped, 2u) << "each line over the bound, the last one without its line feed too";
  auto items = Bytes(ring.Drain());
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], good1);
  EXPECT_EQ(items[1].size(), at_bound.size());
  EXPECT_EQ(items[2], good2);
  EXPECT_EQ(items[3], good3);
  EXPECT_EQ(logs.Messages(),
            std::vector<std::string>(
                2, "[dispatch] buffer load: skipping unparseable line: token too long"));
}

TEST(RingBuffer, LoadOfAMissingFileIsNothing) {
  TempDir dir;
  RingBuffer ring(10);
  auto r = ring.LoadFrom(dir / "none.jsonl");
  // A missing file is the normal state after an empty ring was saved, so it counts as nothing to
  // load.
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.enqueued, 0u);

  ::chmod(dir.path().c_str(), 0700);
  WriteFile(dir / "locked.jsonl", EventLine(1) + "\n");
  ::chmod((dir / "locked.jsonl").c_str(), 0);
  // Root may read a file whatever its mode, so the refusal can be provoked just for other users.
  if (::geteuid() != 0) {
    auto denied = ring.LoadFrom(dir / "locked.jsonl");
    ASSERT_TRUE(denied.error.has_value());
    EXPECT_TRUE(denied.error->message().starts_with("dispatch buffer: open \""));
  }
}

TEST(Emittable, NeedsATypeAndAPayload) {
  struct Case {
    const char* type;
    const char* payload;
    bool want;
  };
  // The payload is judged by its text with surrounding white space ignored: empty or exactly null
  // is refused, while [] and 0 count as content. It is not parsed here, so "nullx" passes.
  const Case cases[] = {
      {"a", "{}", true},    {"a", "[]", true},       {"a", " 0 ", true},
      {"", "{}", false},    {"a", "", false},        {"a", " \n\t", false},
      {"a", "null", false}, {"a", " null\n", false}, {"a", "nullx", true},
  };
  for (const Case& c : cases) {
    contract::DaemonEvent e;
    e.type = c.type;
    e.payload.text = c.payload;
    EXPECT_EQ(detail::Emittable(e), c.want) << c.type << " / " << base::Quote(c.payload);
  }
}

}  // namespace
}  // namespace qm::dispatch
