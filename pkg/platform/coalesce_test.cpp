/*
 * Tests the two groups that let concurrent Do calls for an equal key share one run of a fetch. The
 * typed tests hold both groups to common behaviour, and the later ones pin down whose context or
 * time limit ends the fetch in each. HeldFetch keeps a fetch open while Call starts callers on
 * other threads. A test then polls Callers, Runs or InFlight until the group has reached the
 * wanted state, and only after that releases, cancels or moves the clock, so the outcome does not
 * hang on thread scheduling.
 */
#include "pkg/platform/coalesce.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/testutil/testutil.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;
using testutil::WaitFor;

// A fetch that counts its runs and holds its answer until released.
class HeldFetch {
 public:
  // The background context in released_ is a placeholder; the constructor body replaces it with
  // the context that release_ ends, so the two members must be assigned as a pair.
  explicit HeldFetch(std::string answer) : answer_(std::move(answer)) {
    std::tie(released_, release_) = base::WithCancel(base::Context::Background());
  }
  ~HeldFetch() { Release(); }

  // The fetch function: waits for Release or the end of its context.
  base::Result<std::string> operator()(const base::Context& ctx) {
    // Counted before the wait, so Runs() == 1 tells a test that the fetch has started and may
    // still be held.
    runs_.fetch_add(1);
    // A child of ctx that a release cancels too: one Wait then covers both ways out.
    auto [either, cancel] = base::WithCancel(ctx);
    base::Context::Registration on_release = released_.AfterCancel(cancel);
    either.Wait();
    // Asks ctx and not either, because either has ended in both cases. A release alone gives the
    // answer; an ended ctx gives its error, even if the release came as well.
    if (auto err = ctx.Err()) return base::Fail(*err);
    return answer_;
  }
  void Release() { release_(); }
  int Runs() const { return runs_.load(); }

 private:
  std::string answer_;
  std::atomic<int> runs_{0};
  base::Context released_ = base::Context::Background();
  base::CancelFunc release_;
};

// Starts a Do on another thread.
template <class Group>
std::future<base::Result<std::string>> Call(Group& group, const base::Context& ctx, std::string key,
                                            HeldFetch& fetch) {
  // The async policy is needed: a deferred call would not start until get(), and the tests wait
  // for callers to show up before that. The group and the fetch are captured by reference and must
  // outlive the future; ctx and key are the thread's own.
  return std::async(std::launch::async, [&group, ctx, key = std::move(key), &fetch] {
    // Wrapped in a lambda because HeldFetch holds an atomic and cannot be copied; all callers
    // count on the same object.
    return group.Do(ctx, key, [&fetch](const base::Context& c) { return fetch(c); });
  });
}

template <class Group>
class CoalesceTest : public testing::Test {
 protected:
  // Built anew for each test, so no flight carries over from one test to the next.
  Group group_;
};

using Groups =
    testing::Types<CallerGroup<std::string, std::string>, TaskGroup<std::string, std::string>>;
TYPED_TEST_SUITE(CoalesceTest, Groups);

TYPED_TEST(CoalesceTest, ConcurrentCallersOfOneKeyShareOneFetch) {
  HeldFetch fetch("entry");
  HeldFetch other("other entry");
  constexpr int kCallers = 16;
  std::vector<std::future<base::Result<std::string>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    // Keys differ in nothing but their origin: one flight.
    calls.push_back(Call(this->group_, base::Context::Background(), "m21", fetch));
  }
  auto other_call = Call(this->group_, base::Context::Background(), "znr", other);
  // All 16 must have joined before the release. A caller arriving after the flight ended would
  // start a second fetch and break the count of one below.
  ASSERT_TRUE(WaitFor([&] { return this->group_.Callers("m21") == kCallers; }));
  // Another key runs beside it.
  other.Release();
  // Returns while "m21" is still held, which shows that one key's fetch does not block another's.
  auto other_result = other_call.get();
  ASSERT_TRUE(other_result);
  EXPECT_EQ(*other_result, "other entry");

  fetch.Release();
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "entry");
  }
  // Sixteen calls for "m21" made one run, and the single call for "znr" made its own.
  EXPECT_EQ(fetch.Runs(), 1);
  EXPECT_EQ(other.Runs(), 1);
  // Nothing is kept: the next call fetches again.
  ASSERT_TRUE(WaitFor([&] { return this->group_.InFlight() == 0; }));
  HeldFetch again("fresh");
  // Released in advance, so this fetch answers without being held.
  again.Release();
  auto r = Call(this->group_, base::Context::Background(), "m21", again).get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "fresh");
}

TYPED_TEST(CoalesceTest, ACallerLeavesWhenItsOwnContextEnds) {
  HeldFetch fetch("entry");
  auto first = Call(this->group_, base::Context::Background(), "k", fetch);
  // The fetch must be running for the first caller before the others join. In the caller group the
  // first caller's context governs the fetch, so a leaver that came first would end it for
  // everyone.
  ASSERT_TRUE(WaitFor([&] { return fetch.Runs() == 1; }));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto leaver = Call(this->group_, ctx, "k", fetch);
  auto stayer = Call(this->group_, base::Context::Background(), "k", fetch);
  ASSERT_TRUE(WaitFor([&] { return this->group_.Callers("k") == 3; }));
  cancel();
  auto left = leaver.get();  // returns while the fetch is still held
  ASSERT_FALSE(left);
  EXPECT_TRUE(base::Is(left.error(), base::ErrCanceled));
  fetch.Release();
  // value_or turns an error into a plain mismatch, so a failed call is reported without reading a
  // missing value.
  EXPECT_EQ(first.get().value_or("failed"), "entry");
  EXPECT_EQ(stayer.get().value_or("failed"), "entry");
  EXPECT_EQ(fetch.Runs(), 1);
}

TYPED_TEST(CoalesceTest, AThrowingFetchFailsItsCallersAndFreesTheKey) {
  base::LogCapture logs;  // the crash guard's line for the task group
  std::atomic<bool> entered{false};
  // Holds the throw back until the second caller has joined, so that one fault has two callers to
  // reach.
  auto [gate, open] = base::WithCancel(base::Context::Background());
  auto throwing = [&](const base::Context&) -> base::Result<std::string> {
    entered = true;
    gate.Wait();
    throw std::runtime_error("boom");
  };
  // Both ways the fault can reach the first caller, as an exception or as an error, end up as a
  // failed result, so one assertion serves both groups.
  auto first = std::async(std::launch::async, [&] {
    try {
      return this->group_.Do(base::Context::Background(), "k", throwing);
    } catch (const std::runtime_error&) {
      // The caller group's first caller gets the exception itself.
      return base::Result<std::string>(base::Fail(base::Error("thrown to the caller")));
    }
  });
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  // No try block here: a caller that joined must get an error result in either group. An exception
  // would come out of second.get() and fail the test.
  auto second = std::async(std::launch::async, [&] {
    return this->group_.Do(base::Context::Background(), "k", throwing);
  });
  ASSERT_TRUE(WaitFor([&] { return this->group_.Callers("k") == 2; }));
  open();
  auto r2 = second.get();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "coalesce: fetch of a key failed with a fault");
  ASSERT_FALSE(first.get());
  // The same key must run this new function; a failed flight left in the group would keep the key
  // from recovering.
  auto next = this->group_.Do(
      base::Context::Background(), "k",
      [](const base::Context&) -> base::Result<std::string> { return std::string("recovered"); });
  EXPECT_EQ(next.value_or("failed"), "recovered");
}

TEST(CallerGroupTest, TheFirstCallersContextEndsTheSharedFetch) {
  CallerGroup<std::string, std::string> group;
  HeldFetch fetch("entry");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto first = Call(group, ctx, "k", fetch);
  // Makes sure the cancellable call owns the flight before the other one joins it.
  ASSERT_TRUE(WaitFor([&] { return fetch.Runs() == 1; }));
  auto joined = Call(group, base::Context::Background(), "k", fetch);
  ASSERT_TRUE(WaitFor([&] { return group.Callers("k") == 2; }));
  cancel();
  // The joined caller's own context never ends, yet it receives the cancellation too, because it
  // shares the result of a fetch run under the first caller's context.
  for (auto* f : {&first, &joined}) {
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  }
  EXPECT_EQ(fetch.Runs(), 1);
}

TEST(TaskGroupTest, TheFetchGoesOnAndFillsTheCacheWhenEveryCallerLeft) {
  TaskGroup<std::string, std::string> group;
  HeldFetch fetch("entry");
  std::mutex mu;
  std::string cache;
  // The store happens inside the fetch and not in a caller, so the value is kept even with nobody
  // left to receive it. The lock is needed because the fetch and the polling test run on different
  // threads.
  auto fetch_and_store = [&](const base::Context& c) -> base::Result<std::string> {
    auto r = fetch(c);
    if (r) {
      std::lock_guard lock(mu);
      cache = *r;
    }
    return r;
  };
  std::vector<std::future<base::Result<std::string>>> calls;
  std::vector<base::CancelFunc> cancels;
  for (int i = 0; i < 3; ++i) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancels.push_back(cancel);
    calls.push_back(std::async(std::launch::async, [&group, ctx, &fetch_and_store] {
      return group.Do(ctx, "set", fetch_and_store);
    }));
  }
  ASSERT_TRUE(WaitFor([&] { return group.Callers("set") == 3; }));
  for (auto& cancel : cancels) cancel();
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  }
  // All three callers have returned with ErrCanceled, but their one flight is still running.
  EXPECT_EQ(group.InFlight(), 1u);
  fetch.Release();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return cache == "entry";
  }));
  // Waited for separately: the cache is filled inside the fetch, shortly before the flight leaves
  // the group.
  EXPECT_TRUE(WaitFor([&] { return group.InFlight() == 0; }));
  EXPECT_EQ(fetch.Runs(), 1);
}

TEST(TaskGroupTest, TheFetchHasItsOwnTimeLimitOnTheGroupsClock) {
  base::FakeClock clock;
  TaskGroup<std::string, std::string> group({.work_timeout = 50s, .clock = &clock});
  HeldFetch fetch("entry");
  // The caller's own context never ends: the group's limit does.
  auto call = Call(group, base::Context::Background(), "k", fetch);
  // The fetch has to start before the clock moves. Started at 0 its limit falls at 50 s; started
  // after the first advance it would fall at 99 s.
  ASSERT_TRUE(WaitFor([&] { return fetch.Runs() == 1; }));
  clock.Advance(49s);
  // A zero wait only looks: at 49 s of 50 the call must still be pending. The next second reaches
  // the limit exactly.
  EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
  clock.Advance(1s);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
}

TEST(TaskGroupTest, AFaultIsReportedAndDestroyingTheGroupEndsRunningFetches) {
  base::LogCapture logs;
  std::mutex mu;
  std::vector<std::string> reports;
  // Declared outside the block so that it outlives the group, whose running fetch refers to it.
  HeldFetch held("never");
  {
    TaskGroup<std::string, std::string> group(
        {.task_name = "cards-fetch", .report = [&](const base::Error& e) {
           std::lock_guard lock(mu);
           reports.push_back(e.message());
         }});
    auto r = group.Do(base::Context::Background(), "bad",
                      [](const base::Context&) -> base::Result<std::string> {
                        throw std::runtime_error("decoder blew up");
                      });
    ASSERT_FALSE(r);
    // Do may return its error before the report arrives, so the report is polled for under its
    // lock.
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(mu);
      return !reports.empty();
    }));
    EXPECT_EQ(reports, std::vector<std::string>{"decoder blew up"});

    // Left running (its caller gone); the group's end must end it.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before the call, so Do returns at once with an error, while the fetch it started
    // goes on without a caller.
    cancel();
    auto left = group.Do(ctx, "slow", [&held](const base::Context& c) { return held(c); });
    ASSERT_FALSE(left);
    // The fetch must be running before the block ends, or the group's destructor would have
    // nothing to stop. No one releases held, so the test gets past the block through the end of
    // the fetch's context.
    ASSERT_TRUE(WaitFor([&] { return held.Runs() == 1; }));
  }  // joins the fetch, which sees its context end
  EXPECT_EQ(held.Runs(), 1);
}

}  // namespace
}  // namespace qm::platform
