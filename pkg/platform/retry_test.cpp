/*
 * Checks the wait schedule, the retry loop and the mapping from HTTP answers to attempts. For the
 * loop, RetryRun calls Retry on a second thread with scripted outcomes, while the test thread
 * waits for it to sleep and then moves a FakeClock, so the scheduled seconds need not really pass.
 * The mapping is called directly, with no thread or clock.
 */
#include "pkg/platform/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "pkg/testutil/testutil.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

TEST(RetryPolicyTest, CardDataWaitsGrowFourfoldToTheCap) {
  // The waits are 250 ms, then 250 ms times 4, then 1 s times 4, which is the cap.
  EXPECT_EQ(kCardDataRetry.WaitAfter(1), 250ms);
  EXPECT_EQ(kCardDataRetry.WaitAfter(2), 1s);
  EXPECT_EQ(kCardDataRetry.WaitAfter(3), 4s);
  // WaitAfter stops multiplying once the cap is reached, so a large n cannot overflow the
  // duration.
  EXPECT_EQ(kCardDataRetry.WaitAfter(10), 4s);
}

// An attempt function whose outcomes are scripted: "ok", "retry" or "final".
class Script {
 public:
  explicit Script(std::vector<std::string> outcomes) : outcomes_(std::move(outcomes)) {}
  Attempt<std::string> operator()() {
    // The count before this call is the index of its outcome, so the first call takes outcome 0.
    const int n = calls_.fetch_add(1);
    // at() throws when the script has run out; the exception reaches the test through the future,
    // so an extra attempt cannot go unnoticed.
    const std::string& o = outcomes_.at(n);
    if (o == "ok") return std::string("entry");
    // The status carries the call's index, so the error text shows which attempt it came from.
    if (o == "retry") return Retryable(base::Errorf("BFF returned {}", 500 + n));
    return base::Fail(base::Error("BFF returned 401 (non-retryable)"));
  }
  int Calls() const { return calls_.load(); }

 private:
  std::vector<std::string> outcomes_;
  std::atomic<int> calls_{0};
};

// Runs Retry on another thread with a FakeClock.
struct RetryRun {
  base::FakeClock clock;
  Script script;
  // Declared last so that it is destroyed first: a future from std::async waits for its task,
  // which still uses clock and script.
  std::future<base::Result<std::string>> result;

  RetryRun(const base::Context& ctx, std::vector<std::string> outcomes)
      : script(std::move(outcomes)) {
    // The task holds this, so a RetryRun must stay where it was built.
    result = std::async(std::launch::async, [this, ctx] {
      return Retry<std::string>(
          ctx, kCardDataRetry, clock, [this] { return script(); },
          [](const base::Error& last) { return base::Wrap(last, "ratingsclient: u exhausted"); });
    });
  }
  // Waits until the retry sleeps, then moves the clock by exactly d.
  void AdvanceWait(base::Duration d) {
    // The sleep must have begun before the clock moves, or the time advanced would not count
    // towards it.
    ASSERT_TRUE(clock.WaitForTimers(1));
    // For a wait of 250 ms the clock first moves 249.999999 ms and the timer must still be
    // pending; the last nanosecond ends it.
    clock.Advance(d - 1ns);
    EXPECT_EQ(clock.PendingTimers(), 1u) << "woke before the full wait";
    clock.Advance(1ns);
  }
};

TEST(RetryTest, WaitsTheScheduleBetweenRetryableFailures) {
  RetryRun run(base::Context::Background(), {"retry", "retry", "retry", "retry"});
  for (auto [calls, wait] : {std::pair{1, 250ms}, {2, 1000ms}, {3, 4000ms}}) {
    ASSERT_TRUE(testutil::WaitFor([&] { return run.script.Calls() == calls; }));
    run.AdvanceWait(wait);
  }
  // The fourth failure uses up max_attempts, so Retry returns without a further wait; a fifth
  // sleep would block here, as nothing moves the clock any more.
  auto r = run.result.get();
  ASSERT_FALSE(r);
  // The last failure has index 3, hence 500 + 3.
  EXPECT_EQ(r.error().message(), "ratingsclient: u exhausted: BFF returned 503");
  EXPECT_EQ(run.script.Calls(), 4);
}

TEST(RetryTest, StopsAtSuccessOrAFailureThatMayNotBeRetried) {
  struct Case {
    const char* name;
    std::vector<std::string> outcomes;
    int want_calls;
    const char* want;  // value, or error text
  };
  const Case cases[] = {
      {"first attempt succeeds", {"ok"}, 1, "entry"},
      {"third attempt succeeds", {"retry", "retry", "ok"}, 3, "entry"},
      {"non-retryable at once", {"final"}, 1, "BFF returned 401 (non-retryable)"},
      {"non-retryable after a retry", {"retry", "final"}, 2, "BFF returned 401 (non-retryable)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetryRun run(base::Context::Background(), c.outcomes);
    // There is one wait fewer than there are attempts: three calls need the clock moved twice, by
    // 250 ms and by 1 s.
    for (int n = 1; n < c.want_calls; ++n) {
      ASSERT_TRUE(testutil::WaitFor([&] { return run.script.Calls() == n; }));
      run.AdvanceWait(kCardDataRetry.WaitAfter(n));
    }
    auto r = run.result.get();
    EXPECT_EQ(r ? *r : r.error().message(), c.want);
    EXPECT_EQ(run.script.Calls(), c.want_calls);
  }
}

TEST(RetryTest, TheContextEndsTheWaitAtOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  RetryRun run(ctx, {"retry", "retry"});
  // Cancelling only after the sleep has begun makes this test the wait and not the check before an
  // attempt. The clock never moves, so only the context can end it.
  ASSERT_TRUE(run.clock.WaitForTimers(1));
  cancel();
  auto r = run.result.get();
  ASSERT_FALSE(r);
  // Retry returns the context's own error here and does not pass it through the exhausted
  // callback.
  EXPECT_TRUE(r.error().SameAs(base::ErrCanceled)) << r.error().message();
  EXPECT_EQ(run.script.Calls(), 1);

  // An ended context makes no attempt at all.
  RetryRun ended(ctx, {"ok"});
  EXPECT_TRUE(ended.result.get().error().SameAs(base::ErrCanceled));
  EXPECT_EQ(ended.script.Calls(), 0);
}

TEST(AttemptFromStatusTest, OneLadderForEveryAnswer) {
  const base::Error refused("http: GET u: connection refused");
  struct Case {
    const char* name;
    base::Result<HttpResponse> resp;
    bool with_not_found;
    std::string want;  // the value, or the error's message
    bool retry;
  };
  auto status = [](int s) { return base::Result<HttpResponse>(HttpResponse{.status = s}); };
  const Case cases[] = {
      {"2xx decodes", status(200), false, "decoded 200", false},
      {"no answer is retried", base::Fail(refused), false, refused.message(), true},
      {"an answer over the limit is not", base::Fail(base::Wrap(ErrBodyTooLarge, "http: GET u")),
       false, "http: GET u: http: response body too large", false},
      {"5xx is retried", status(503), false, "BFF returned 503", true},
      {"4xx is final", status(401), false, "BFF returned 401 (non-retryable)", false},
      {"404 without a hook is a 4xx", status(404), false, "BFF returned 404 (non-retryable)",
       false},
      {"404 with a hook", status(404), true, "not found", false},
      {"the hook is only for 404", status(410), true, "BFF returned 410 (non-retryable)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty unless the case asks for a hook; AttemptFromStatus then treats a 404 as any
    // other 4xx.
    std::function<Attempt<std::string>(HttpResponse&)> not_found;
    if (c.with_not_found) {
      not_found = [](HttpResponse&) -> Attempt<std::string> { return std::string("not found"); };
    }
    Attempt<std::string> a = AttemptFromStatus<std::string>(
        c.resp,
        [](HttpResponse& r) -> Attempt<std::string> { return fmt::format("decoded {}", r.status); },
        not_found);
    EXPECT_EQ(a.result() ? *a.result() : a.result().error().message(), c.want);
    // Checked apart from the text, because a final failure and a retryable one both hold an error
    // in result().
    EXPECT_EQ(a.retry(), c.retry);
  }
}

}  // namespace
}  // namespace qm::platform
