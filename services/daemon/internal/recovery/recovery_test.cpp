/*
 * Checks the crash guard by throwing faults of many kinds through it and comparing the captured
 * log with the errors handed to the report function. Most tests call the guard directly on their
 * own thread; one starts real tasks and joins them through std::jthread before reading the
 * results. The stack text varies, so log entries are compared only up to where it begins.
 */
#include "services/daemon/internal/recovery/recovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/testutil/testutil.h"

namespace qm::recovery {
namespace {

// One shared object, because errors are matched by identity: another base::Error with the same
// text is a different error, as a test below relies on.
const base::Error ErrBodyFailed("body failed");

// Collects what the guard reports, from any thread.
class Reports {
 public:
  // The function keeps a pointer to this object, so the Reports must outlive every task it is
  // given to.
  ReportFunc Func() {
    return [this](const base::Error& err) {
      std::lock_guard lock(mu_);
      errors_.push_back(err);
    };
  }
  // Returns a copy made under the lock, so a test can poll it while a task is still reporting.
  std::vector<base::Error> Errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<base::Error> errors_;
};

// Ends just after "stack:", the last part of an entry whose text is fixed.
std::string PanicPrefix(std::string_view name, std::string_view err) {
  return fmt::format("[daemon] goroutine panic name={} err={}\nstack:\n", name, err);
}

TEST(RecoverGoroutineTest, FaultIsLoggedOnceWithItsTextAndReported) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string want_err;
  };
  const Case cases[] = {
      {"plain text", [] { throw "index out of range [5] with length 3"; },
       "index out of range [5] with length 3"},
      {"std::string", [] { throw std::string("nil map"); }, "nil map"},
      {"std::exception", [] { throw std::out_of_range("vector::at"); }, "vector::at"},
      {"error value", [] { throw base::Error("decode failed"); }, "decode failed"},
      {"integer", [] { throw 42; }, "42"},
      {"floating-point number", [] { throw 3.5; }, "3.5"},
      {"bool", [] { throw true; }, "true"},
      {"value without a text form", [] { throw std::vector<int>{1}; }, "unknown fault"},
  };
  for (const Case& c : cases) {
    base::LogCapture capture;
    Reports reports;
    RecoverGoroutine(kTaskGRESweep, reports.Func(), c.body);

    const auto messages = capture.Messages();
    // Stops the test here when nothing was logged, since messages[0] is read next.
    ASSERT_EQ(messages.size(), 1u) << c.name;
    const std::string prefix = PanicPrefix("gre-sweep", c.want_err);
    EXPECT_EQ(messages[0].substr(0, prefix.size()), prefix) << c.name;
    // Anything beyond the prefix is the stack, so a longer entry proves that one was written.
    EXPECT_GT(messages[0].size(), prefix.size()) << c.name << ": the stack is missing";
    EXPECT_EQ(capture.Lines().size(), 1u) << "one entry, however many lines";

    const auto errors = reports.Errors();
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(errors[0].message(), c.want_err) << c.name;
  }
}

TEST(RecoverGoroutineTest, ThrownErrorIsReportedAsThatVeryError) {
  base::LogCapture capture;
  Reports reports;
  RecoverGoroutine(kTaskReauth, reports.Func(), [] { throw ErrBodyFailed; });
  RecoverGoroutine(kTaskReauth, reports.Func(),
                   [] { throw base::Wrap(ErrBodyFailed, "reauth: exchange"); });

  const auto errors = reports.Errors();
  ASSERT_EQ(errors.size(), 2u);
  // The bare error arrives as the same object's identity, while the wrapped one is a new error in
  // which base::Is still finds the original.
  EXPECT_TRUE(errors[0].SameAs(ErrBodyFailed));
  EXPECT_TRUE(base::Is(errors[1], ErrBodyFailed));
  EXPECT_EQ(errors[1].message(), "reauth: exchange: body failed");
  // Equal text is not enough to match.
  EXPECT_FALSE(base::Is(errors[1], base::Error("body failed")));
  EXPECT_TRUE(capture.Contains(PanicPrefix("reauth", "reauth: exchange: body failed")));
}

TEST(RecoverGoroutineTest, NormalReturnLogsAndReportsNothing) {
  base::LogCapture capture;
  Reports reports;
  bool ran = false;
  RecoverGoroutine(kTaskBatchBuffer, reports.Func(), [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(capture.Messages().empty());
  EXPECT_TRUE(reports.Errors().empty());
}

TEST(RecoverGoroutineTest, WithoutReportFunctionTheLineIsStillWritten) {
  base::LogCapture capture;
  // nullptr makes an empty report function. Calling it would itself be a fault and add a second
  // log entry, so the single message shows that it is skipped.
  RecoverGoroutine(kTaskTrayLoop, nullptr, [] { throw "tray fault"; });
  ASSERT_EQ(capture.Messages().size(), 1u);
  EXPECT_TRUE(capture.Contains(PanicPrefix("tray-loop", "tray fault")));
}

// A crash-report client that itself fails must not take the process down.
TEST(RecoverGoroutineTest, FaultOfTheReportFunctionIsLoggedNotPropagated) {
  base::LogCapture capture;
  // Returns a string, as a capture that yields an event id would, so CaptureFn is needed to turn
  // it into a ReportFunc.
  auto failing = [](const base::Error&) -> std::string {
    throw std::runtime_error("sentry transport closed");
  };
  RecoverGoroutine(kTaskDaemonRun, CaptureFn(failing), [] { throw "run fault"; });
  const auto messages = capture.Messages();
  // The fault is logged before the report function runs, so it is on record even when reporting
  // fails; the second entry tells of that failure.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].starts_with(PanicPrefix("daemon-run", "run fault")));
  EXPECT_EQ(messages[1],
            "[daemon] crash report failed name=daemon-run err=sentry transport closed");
}

TEST(RecoverGoroutineTest, ProcessGoesOnAndTheTaskIsNotRestarted) {
  base::LogCapture capture;
  Reports reports;
  std::atomic<int> runs{0};
  {
    std::jthread task =
        base::StartTask(std::string(kTaskLogreaderPoller), reports.Func(), [&](std::stop_token) {
          ++runs;
          throw std::runtime_error("poller fault");
        });
    // Waits for the report while the task object still exists, so the fault is handled without the
    // stop request that the jthread's destructor makes.
    ASSERT_TRUE(testutil::WaitFor([&] { return reports.Errors().size() == 1; }));
  }  // joins: the task ended on its own
  // Read after the join, when a restarted body would have raised the count to 2 or more.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(reports.Errors()[0].message(), "poller fault");
  EXPECT_TRUE(capture.Contains(PanicPrefix("logreader-poller", "poller fault")));

  // Other tasks keep working after the fault.
  std::atomic<bool> later_ran{false};
  {
    std::jthread later =
        base::StartTask("later", nullptr, [&](std::stop_token) { later_ran = true; });
  }
  // The jthread's destructor has joined the task by now, so its write is certain to be visible.
  EXPECT_TRUE(later_ran.load());
  EXPECT_EQ(runs.load(), 1);
}

TEST(CaptureFnTest, CallsTheCaptureWithTheErrorAndDropsItsResult) {
  std::vector<std::string> seen;
  ReportFunc returns_id = CaptureFn([&](const base::Error& e) -> std::string {
    seen.push_back("id:" + e.message());
    return "event-id";
  });
  // A capture that returns nothing is accepted as well.
  ReportFunc returns_nothing =
      CaptureFn([&](const base::Error& e) { seen.push_back(e.message()); });
  returns_id(base::Error("a"));
  returns_nothing(base::Error("b"));
  EXPECT_EQ(seen, (std::vector<std::string>{"id:a", "b"}));

  // The capture receives the very error the guard caught.
  bool identical = false;
  // The assignment's value is returned as the capture's result, which CaptureFn drops; only the
  // flag set on the way matters.
  RecoverGoroutine(kTaskLocalAPIServe, CaptureFn([&](const base::Error& e) {
                     return identical = e.SameAs(ErrBodyFailed);
                   }),
                   [] { throw ErrBodyFailed; });
  EXPECT_TRUE(identical);
}

TEST(TaskNamesTest, AreTheEightDistinctGuardedTasks) {
  // As a set the order of the array does not matter, but a name added to kTaskNames must be added
  // here too or the comparison fails.
  const std::set<std::string_view> names(std::begin(kTaskNames), std::end(kTaskNames));
  EXPECT_EQ(names, (std::set<std::string_view>{"logreader-poller", "gre-sweep", "batch-buffer",
                                               "localapi-serve", "reauth", "tray-loop",
                                               "tray-uninstall", "daemon-run"}));
}

}  // namespace
}  // namespace qm::recovery
