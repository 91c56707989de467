// The credential retry, the idle-degraded state, re-authentication with its
// loop-breaker, the key probe and the two reports, on a fake clock against
// a local fake cloud API and a scripted credential store.
#include "services/daemon/internal/daemon/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>

#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"
// After the test utilities it uses.
#include "services/daemon/internal/daemon/key_sync_test_support.h"
#include "services/daemon/internal/keychain/keychain.h"
#include "services/daemon/internal/pkce/pkce.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;
using testing::Denied;
using ::testing::ElementsAre;
using testing::KeySyncHarness;
using testing::NotFound;

// Checks how the daemon service gets its key, copes with a store that refuses it, and signs in
// again when the cloud does. A test scripts the credential store, builds the service through the
// harness, then moves the fake clock, clicks Try Again or asks the refresher for a token. The
// outcome is read from captured log lines, tray calls and the events the fake cloud received. The
// first answers must be scripted before Make, because construction already reads the store.
// Sign-ins run in the background, so tests call WaitForTasks before they count results.
constexpr std::string_view kDeniedText = "keyring locked: credstore: credential access denied";

// A harness whose key lives in the credential store, which first answers
// first (read by New).
void InStore(KeySyncHarness& h, std::vector<base::Result<std::string>> answers) {
  // Must run before Make, or construction reads an unscripted store. A script may be shorter than
  // the number of reads, because the tests count on the last answer repeating: a single Denied()
  // serves the read in Make, three retries and a later probe.
  h.settings.keychain = true;
  h.store->Script(std::move(answers));
}

TEST(CredentialRetry, NotFoundFailsTheRunAtOnce) {
  KeySyncHarness h;
  InStore(h, {NotFound()});
  base::LogCapture logs;
  Service& s = h.Make();
  auto run = s.Run(base::Context::Background());
  EXPECT_THAT(run, testutil::FailsWith("keychain unavailable after retries: keychain: api key not "
                                       "found — setup required"));
  EXPECT_TRUE(base::Is(run.error(), ErrSetupRequired));
  // A missing key is no passing fault, so no retry is announced, the tray is left alone and no
  // keychain error is recorded. Only a denied read starts the waiting sequence in these tests.
  EXPECT_EQ(testing::CountLogs(logs, "keychain retry"), 0);
  EXPECT_TRUE(h.tray.Calls().empty());
  EXPECT_FALSE(h.Peer().KeychainErr());
  // Make did the one read, and Run acts on that answer instead of asking the store again.
  EXPECT_EQ(h.store->Gets(), 1);
  // The next run goes on without a key, and the status says so.
  EXPECT_EQ(h.Peer().AuthStatus(), "setup_required");
}

// Follows one run through the read in Make, retries after 2, 4 and 6 s, the idle state, a failed
// periodic probe and a click that finds a key. The clock has to move 12 s before the idle state is
// reached. The run stays alive throughout, which is why it can still be stopped normally at the
// end. The second pass has no account id and must behave the same except that no report reaches
// the cloud.
TEST(CredentialRetry, ThreeDeniedReadsEnterIdleDegradedUntilTryAgain) {
  for (const bool with_account : {true, false}) {
    SCOPED_TRACE(with_account);
    KeySyncHarness h;
    if (!with_account) h.settings.account_id = "";
    InStore(h, {Denied()});
    base::LogCapture logs;
    h.Make();
    h.StartRun();
    ASSERT_TRUE(
        h.AdvanceUntil([&] { return logs.Contains("entering idle-degraded state"); }, 100ms));
    // The report has 5 s on the fake clock: let it arrive before time moves on.
    if (with_account) {
      EXPECT_TRUE(
          testutil::WaitFor([&] { return h.cloud.Events("daemon.keychain_error").size() == 1; }));
    }
    // One periodic probe after 30 s.
    ASSERT_TRUE(h.AdvanceUntil([&] { return logs.Contains("periodic credential probe"); }, 1s));
    // The probe is logged before its read finishes. Waiting for the failure line makes sure that
    // read still got Denied() and not the key scripted next.
    ASSERT_TRUE(testutil::WaitFor([&] { return logs.Contains("credential still unreadable"); }));
    // Try Again probes at once, without moving the clock.
    h.store->Script({"key-2"});
    // The click goes through the same channel the tray uses. From here on only WaitFor is used, so
    // a probe that needed the clock to move would time out.
    ASSERT_TRUE(h.tray.try_again->TrySend(Click{}));
    ASSERT_TRUE(testutil::WaitFor([&] { return logs.Contains("[daemon] started"); }));
    EXPECT_EQ(h.Peer().Token(), "key-2");
    EXPECT_FALSE(h.Peer().KeychainErr());
    EXPECT_TRUE(h.StopRun().has_value());
    h.Peer().WaitForTasks();

    // Only the retry and idle lines are kept, so the exact order can be compared without depending
    // on what else the service logs.
    std::vector<std::string> retry_lines;
    for (const std::string& m : logs.Messages()) {
      if (m.find("keychain retry") != std::string::npos ||
          m.find("idle-degraded") != std::string::npos) {
        retry_lines.push_back(m);
      }
    }
    const std::string denied(kDeniedText);
    EXPECT_THAT(
        retry_lines,
        ElementsAre(
            "[daemon] keychain retry 1/3 in 2s", "[daemon] keychain retry 1/3 failed: " + denied,
            "[daemon] keychain retry 2/3 in 4s", "[daemon] keychain retry 2/3 failed: " + denied,
            "[daemon] keychain retry 3/3 in 6s", "[daemon] keychain retry 3/3 failed: " + denied,
            "[daemon] credential access-denied after 3 retries — entering idle-degraded state (no "
            "os.Exit, ADR-081 R1)",
            "[daemon] idle-degraded: periodic credential probe",
            "[daemon] idle-degraded: credential still unreadable: " + denied,
            "[daemon] idle-degraded: TryAgain signal received — probing credential",
            "[daemon] idle-degraded: credential read succeeded — resuming normal operation"));
    const auto reports = h.cloud.Events("daemon.keychain_error");
    // One report covers the whole denied spell: neither the single retries nor the failed probe
    // adds another.
    ASSERT_EQ(reports.size(), with_account ? 1u : 0u);
    if (with_account) {
      EXPECT_EQ(reports[0].payload.text,
                R"({"error_type":"access_denied","platform":"linux","daemon_version":"dev"})");
      EXPECT_THAT(h.Messages(), ElementsAre("daemon.keychain_error type=access_denied"));
    }
    const auto flags = h.tray.Of("set_keychain_error");
    // The tray flag is raised once for the whole spell and lowered once when the key is read,
    // however many reads failed in between.
    EXPECT_THAT(flags, ElementsAre("true", "false"));
  }
}

TEST(CredentialRetry, DeniedDeniedNotFoundGivesUpWithOneOSError) {
  KeySyncHarness h;
  // The first answer goes to the read in Make, so the three retries see denied, denied and not
  // found. One retry that is not a denial is enough to end the run instead of idling.
  InStore(h, {Denied(), Denied(), Denied(), NotFound()});
  base::LogCapture logs;
  h.Make();
  h.StartRun();
  auto run = h.WaitRun();
  EXPECT_THAT(run, testutil::FailsWith(
                       "keychain unavailable after retries: keychain unavailable after 3 retries"));
  ASSERT_FALSE(run.has_value());
  // The typed error has to survive the wrapping done by Run, so that a caller can recognise it
  // without comparing text.
  EXPECT_NE(run.error().As<keychain::UnavailableAfterRetries>(), nullptr);
  h.Peer().WaitForTasks();
  const auto reports = h.cloud.Events("daemon.keychain_error");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].payload.text,
            R"({"error_type":"os_error","platform":"linux","daemon_version":"dev"})");
  EXPECT_FALSE(logs.Contains("idle-degraded"));
  // Unlike a stop during a wait, giving up lowers the tray flag again.
  EXPECT_THAT(h.tray.Of("set_keychain_error"), ElementsAre("true", "false"));
}

TEST(CredentialRetry, EmptyKeyIsAFailedAttemptThatIsNotDenied) {
  KeySyncHarness h;
  h.settings.account_id = "";
  // Retry 2 gets the empty string. Although the read itself succeeds, an empty key counts as a
  // failure, and since it is not a denial the run gives up after retry 3 even though that one is
  // denied again.
  InStore(h, {Denied(), Denied(), std::string(), Denied()});
  base::LogCapture logs;
  h.Make();
  h.StartRun();
  EXPECT_THAT(h.WaitRun(), testutil::FailsWith("keychain unavailable after retries: keychain "
                                               "unavailable after 3 retries"));
  EXPECT_TRUE(logs.Contains("[daemon] keychain retry 2/3 failed: "));
  EXPECT_EQ(h.cloud.Events("daemon.keychain_error").size(), 0u);
}

TEST(CredentialRetry, TryAgainCutsTheSecondWaitShort) {
  KeySyncHarness h;
  InStore(h, {Denied(), Denied(), Denied(), "key-3"});
  base::LogCapture logs;
  h.Make();
  h.StartRun();
  // Stops the clock inside the second wait, with most of its 4 s still to go, so that only the
  // click can end it.
  ASSERT_TRUE(h.AdvanceUntil([&] { return logs.Contains("retry 2/3 in 4s"); }, 100ms));
  const base::SteadyTime clicked_at = h.clock.SteadyNow();
  ASSERT_TRUE(h.tray.try_again->TrySend(Click{}));
  ASSERT_TRUE(testutil::WaitFor([&] { return logs.Contains("retry 2/3 failed"); }));
  EXPECT_TRUE(logs.Contains("[daemon] keychain retry 2/3 triggered by user"));
  // The clock did not move between the click and the failed attempt, so the click alone caused the
  // read.
  EXPECT_EQ(h.clock.SteadyNow(), clicked_at);
  // Attempt 3 waits its full 6 s.
  ASSERT_TRUE(testutil::WaitFor([&] { return logs.Contains("retry 3/3 in 6s"); }));
  // 5.9 s of the 6 s wait pass, then a short real sleep gives the run thread time to show an early
  // read. The click was used up by retry 2 and must not shorten this wait too.
  h.clock.Advance(5900ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(logs.Contains("retry 3/3 succeeded"));
  ASSERT_TRUE(h.AdvanceUntil([&] { return logs.Contains("retry 3/3 succeeded"); }, 100ms));
  EXPECT_GE(h.clock.SteadyNow() - clicked_at, 6s);
  // The line comes just before the key is applied.
  EXPECT_TRUE(testutil::WaitFor([&] { return h.Peer().Token() == "key-3"; }));
  EXPECT_TRUE(h.StopRun().has_value());
}

// The stop leaves the keychain status shown: clearing it would put
// "Tracking" up after the stop.
TEST(CredentialRetry, CancellingDuringAWaitReturnsAndLeavesTheTrayStatus) {
  // Covers a stop in both kinds of wait: the timed one before a retry and the open-ended one in
  // the idle state. In each, Run must return success rather than the keychain error it was waiting
  // on.
  for (const bool idle : {false, true}) {
    SCOPED_TRACE(idle);
    KeySyncHarness h;
    InStore(h, {Denied()});
    base::LogCapture logs;
    h.Make();
    h.StartRun();
    const std::string_view waiting = idle ? "entering idle-degraded" : "retry 1/3 in 2s";
    ASSERT_TRUE(h.AdvanceUntil([&] { return logs.Contains(waiting); }, 100ms));
    EXPECT_TRUE(h.StopRun().has_value());
    EXPECT_THAT(h.tray.Of("set_keychain_error"), ElementsAre("true"));
  }
}

TEST(PropagateKeychainToken, RecordsOrApplies) {
  KeySyncHarness h;
  InStore(h, {"key-1"});
  Service& s = h.Make();
  // Make has already taken key-1, so this new script decides what the next direct read returns.
  // The test calls the method without a run, which shows that one call makes one attempt with no
  // retry.
  h.store->Script({Denied()});
  EXPECT_THAT(
      s.PropagateKeychainToken(),
      testutil::FailsWith("PropagateKeychainToken: keychain read: " + std::string(kDeniedText)));
  EXPECT_TRUE(h.Peer().KeychainErr());
  EXPECT_EQ(h.Peer().AuthStatus(), "keychain_error");
  h.store->Script({std::string()});
  EXPECT_THAT(s.PropagateKeychainToken(),
              testutil::FailsWith("PropagateKeychainToken: keychain returned empty key"));
  h.store->Script({"key-9"});
  EXPECT_TRUE(s.PropagateKeychainToken().has_value());
  EXPECT_EQ(h.Peer().Token(), "key-9");
  // A good read both applies the key and clears the error recorded by the denied read.
  EXPECT_FALSE(h.Peer().KeychainErr());
}

// ---- Re-authentication ---------------------------------------------------------------

TEST(Reauth, ConcurrentRefusalsStartOneSignIn) {
  KeySyncHarness h;
  InStore(h, {"key-1"});
  Service& s = h.Make();
  // Holds the first sign-in open until all five refusals have been handled. Without it a quick
  // sign-in could finish between two of them and a second one could rightly start.
  std::latch release(1);
  std::atomic<int> sign_ins{0};
  s.WithReauthFunc([&](const base::Context&) -> base::Result<void> {
    ++sign_ins;
    release.wait();
    return {};
  });
  base::LogCapture logs;
  // The sign-in function returns no key. The service reads the new one from the store afterwards,
  // so key-2 has to be in place before the sign-in ends.
  h.store->Script({"key-2"});
  std::vector<std::thread> senders;
  std::atomic<int> reauth_required{0};
  for (int i = 0; i < 5; ++i) {
    senders.emplace_back([&] {
      auto token = h.Peer().Refresher().Refresh(base::Context::Background());
      if (!token && token.error().SameAs(dispatch::ErrReauthRequired)) ++reauth_required;
    });
  }
  // The threads are joined while the sign-in is still blocked. This works only because Refresh
  // reports that sign-in is required and returns without waiting for it; a blocking Refresh would
  // hang the test here.
  for (auto& t : senders) t.join();
  release.count_down();
  h.Peer().WaitForTasks();
  EXPECT_EQ(sign_ins.load(), 1);
  EXPECT_EQ(reauth_required.load(), 5);
  // One of the five callers starts the sign-in and the other four find it running.
  EXPECT_EQ(testing::CountLogs(logs, "PKCE already in progress — skipping duplicate attempt"), 4);
  EXPECT_EQ(testing::CountLogs(logs, "signalling the operator"), 1);
  EXPECT_EQ(h.Peer().Token(), "key-2");
  // The success cleared the operator signal once.
  EXPECT_EQ(testing::CountLogs(logs, "cloud auth recovered — operator signal cleared"), 1);
  EXPECT_THAT(h.tray.Of("set_setup_required"), ElementsAre("true", "false"));
}

TEST(Reauth, WithoutASignInEveryRefusalSignalsOnce) {
  KeySyncHarness h;
  InStore(h, {"key-1"});
  h.Make();
  base::LogCapture logs;
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(h.Peer().Refresher().Refresh(base::Context::Background()),
                testutil::FailsWith("reauth required: user interaction needed"));
  }
  // No sign-in function was installed, so each refusal fails, but only the first tells the
  // operator. The recorded error is what AuthStatus then reports.
  EXPECT_EQ(testing::CountLogs(logs, "signalling the operator"), 1);
  EXPECT_TRUE(h.Peer().KeychainErr()->SameAs(ErrReauthPKCEFlowFailed));
  EXPECT_EQ(h.Peer().AuthStatus(), "keychain_error");
}

TEST(Reauth, LoopBreakerTripsOnTheFourthRequestAndTheFifthSignsInAgain) {
  KeySyncHarness h;
  InStore(h, {"key-1"});
  Service& s = h.Make();
  std::atomic<int> sign_ins{0};
  s.WithReauthFunc([&](const base::Context&) -> base::Result<void> {
    ++sign_ins;
    return {};
  });
  base::LogCapture logs;
  std::vector<int> sign_ins_after;
  // Each round waits for its sign-in to finish; otherwise the next refusal would be skipped as a
  // duplicate and never reach the breaker's count.
  for (int request = 1; request <= 5; ++request) {
    static_cast<void>(h.Peer().Refresher().Refresh(base::Context::Background()));
    h.Peer().WaitForTasks();
    sign_ins_after.push_back(sign_ins.load());
    if (request == 4) {
      EXPECT_TRUE(h.Peer().KeychainErr()->SameAs(ErrReauthRepeated401));
      EXPECT_TRUE(h.Peer().AuthPaused());
    }
  }
  // Requests 1 to 3 each sign in, request 4 trips the breaker and leaves the total at 3, and
  // request 5 signs in again because the trip starts the count afresh.
  EXPECT_THAT(sign_ins_after, ElementsAre(1, 2, 3, 3, 4));
  EXPECT_TRUE(logs.Contains(
      "[daemon] reauth: loop-breaker tripped after 3 consecutive post-reauth 401s — surfacing "
      "re-pairing-required instead of retrying"));
  EXPECT_THAT(h.Breadcrumbs(), ElementsAre("reauth|reactive 401 re-auth triggered|info",
                                           "reauth|reactive 401 re-auth succeeded|info",
                                           "reauth|reactive 401 re-auth triggered|info",
                                           "reauth|reactive 401 re-auth succeeded|info",
                                           "reauth|reactive 401 re-auth triggered|info",
                                           "reauth|reactive 401 re-auth succeeded|info",
                                           "reauth|reauth loop-breaker tripped|warning",
                                           "reauth|reactive 401 re-auth triggered|info",
                                           "reauth|reactive 401 re-auth succeeded|info"));
}

TEST(Reauth, AFailedSignInPausesReportsAndResetsTheBreaker) {
  KeySyncHarness h;
  InStore(h, {"key-1"});
  Service& s = h.Make();
  std::atomic<int> calls{0};
  s.WithReauthFunc([&](const base::Context&) -> base::Result<void> {
    // Only the second sign-in fails. Its error is wrapped, so the reason in the report also shows
    // that the cause is found beneath the added text.
    if (++calls == 2)
      return base::Fail(base::Wrap(pkce::ErrTokenExchangeFailed, "pkce: token exchange"));
    return {};
  });
  for (int i = 0; i < 3; ++i) {
    static_cast<void>(h.Peer().Refresher().Refresh(base::Context::Background()));
    h.Peer().WaitForTasks();
  }
  EXPECT_EQ(calls.load(), 3);  // the failure reset the count: no trip on the third
  EXPECT_TRUE(h.Peer().AuthPaused());
  const auto reports = h.cloud.Events("daemon.auth_failed");
  // The two successful sign-ins around the failure send no auth_failed report.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].payload.text,
            R"({"reason":"pkce_token_exchange_failed","platform":"linux","daemon_version":"dev"})");
  EXPECT_THAT(h.Breadcrumbs(), ::testing::Contains("reauth|reactive 401 re-auth failed|error"));
}

TEST(AuthFailedReport, StatusCodeOnlyForARejectedDelivery) {
  struct Case {
    std::string name, reason;
    // 0 stands for no recorded status, in which case RecordBFFFailure is not called at all.
    int recorded_status;
    std::string payload;
  };
  const Case cases[] = {
      {"rejected", "bff_rejected", 401,
       R"({"reason":"bff_rejected","bff_status_code":401,"platform":"linux","daemon_version":"dev"})"},
      {"rejected_without_status", "bff_rejected", 0,
       R"({"reason":"bff_rejected","platform":"linux","daemon_version":"dev"})"},
      {"cancelled", "pkce_cancelled", 401,
       R"({"reason":"pkce_cancelled","platform":"linux","daemon_version":"dev"})"},
  };
  // A new harness for each case keeps a status recorded by one from showing up in the next. The
  // cancelled case records 401 and still expects no status code, because its reason is not a
  // rejected delivery.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeySyncHarness h;
    h.Make();
    if (c.recorded_status) h.Peer().RecordBFFFailure(c.recorded_status);
    h.Peer().DispatchAuthFailed(c.reason);
    const auto reports = h.cloud.Events("daemon.auth_failed");
    // The event is read straight away with no wait, so DispatchAuthFailed must have delivered it
    // by the time it returns.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].payload.text, c.payload);
    EXPECT_EQ(reports[0].sequence, 1u);  // a one-off dispatcher of its own
    EXPECT_THAT(h.Messages(), ::testing::Contains("daemon.auth_failed reason=" + c.reason));
  }
}

TEST(ClassifyPKCEError, ThroughWrappings) {
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  };
  // The cause has to be found through up to three layers of wrapping. An error that matches no
  // known cause, such as the registration failure, falls back to pkce_timeout, the same answer a
  // real deadline gets.
  const Case cases[] = {
      {"cancelled", base::Wrap(base::Wrap(base::ErrCanceled, "callback"), "pkce"),
       "pkce_cancelled"},
      {"exchange_deep",
       base::Wrap(base::Wrap(base::Wrap(pkce::ErrTokenExchangeFailed, "a"), "b"), "c"),
       "pkce_token_exchange_failed"},
      {"deadline", base::Wrap(base::ErrDeadlineExceeded, "pkce"), "pkce_timeout"},
      {"registration", base::Error("register device: BFF returned 500"), "pkce_timeout"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::ClassifyPKCEError(c.err), c.want) << c.name;
  }
}

TEST(ProbeTokenLiveness, OnlyRefusalsMeanRejected) {
  testing::KeySyncCloud cloud;
  struct Case {
    int status;
    bool alive;
  };
  // Only 401 and 403 say something about the key. A 404 or 500 is the server's trouble, and
  // treating it as a refusal would throw away a working key.
  for (const Case c :
       {Case{200, true}, Case{401, false}, Case{403, false}, Case{404, true}, Case{500, true}}) {
    cloud.Answer("/cards/sets", c.status);
    EXPECT_THAT(ProbeTokenLiveness(base::Context::Background(), cloud.URL("///"), "key-1"),
                testutil::HoldsJson(c.alive ? "true" : "false"))
        << c.status;
  }
  // The base address ends in three slashes, yet all five requests arrive at exactly /cards/sets,
  // so trailing slashes are dropped before the path is joined.
  EXPECT_EQ(cloud.Count("/cards/sets"), 5);
  // Nothing listening: the key counts as alive.
  EXPECT_THAT(ProbeTokenLiveness(base::Context::Background(), testutil::ClosedURL(), "key-1"),
              testutil::HoldsJson("true"));
}

}  // namespace
}  // namespace qm::daemon
