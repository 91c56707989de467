#include "services/daemon/internal/watchdog/watchdog.h"

#include <gtest/gtest.h>

#include "pkg/base/log.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"

namespace qm::watchdog {

using testutil::FailsWith;

static bool operator==(const CheckResult& a, const CheckResult& b) {
  return a.suppressed == b.suppressed && a.rebootstrapped == b.rebootstrapped;
}
static void PrintTo(const CheckResult& r, std::ostream* os) {
  *os << "{suppressed=" << r.suppressed << " rebootstrapped=" << r.rebootstrapped << "}";
}

namespace {

struct Calls {
  int probes = 0, reconciles = 0;
};

TEST(CheckAndReconcileTest, Outcomes) {
  testutil::TempDir dir;
  const std::string config = (dir / "daemon.json").string();
  const std::string state = (dir / "daemon-state.json").string();
  struct Row {
    std::string name;
    std::optional<std::string> state_file;
    base::Result<bool> probe;
    base::Result<void> reconcile;
    base::Result<CheckResult> want;
    Calls calls;
    std::string log;
  };
  const base::Error boom("boom");
  const Row rows[] = {
      {"user quit",
       R"({"user_quit":true})",
       true,
       {},
       CheckResult{.suppressed = true},
       {0, 0},
       "[watchdog] suppressed_user_quit=1 label=com.quivermoss.daemon — user_quit=true, no "
       "re-bootstrap"},
      {"registered", std::nullopt, true, {}, CheckResult{}, {1, 0}, ""},
      {"unreadable state counts as zero",
       "{bad",
       true,
       {},
       CheckResult{},
       {1, 0},
       "[watchdog] warn: daemon-state.json load error (daemonstate: decode"},
      {"not registered",
       R"({"user_quit":false})",
       false,
       {},
       CheckResult{.rebootstrapped = true},
       {1, 1},
       ""},
      {"probe fails",
       std::nullopt,
       base::Fail(boom),
       {},
       base::Fail(base::Error("watchdog: probe com.quivermoss.daemon: boom")),
       {1, 0},
       ""},
      {"reconcile fails",
       std::nullopt,
       false,
       base::Fail(boom),
       base::Fail(base::Error("watchdog: reconcile com.quivermoss.daemon: boom")),
       {1, 1},
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(state);
    if (r.state_file) testutil::WriteFile(state, *r.state_file);
    Calls calls;
    base::LogCapture log;
    auto got = CheckAndReconcile(
        config, "com.quivermoss.daemon", "",
        [&](const std::string& label) {
          EXPECT_EQ(label, "com.quivermoss.daemon");
          ++calls.probes;
          return r.probe;
        },
        [&](const std::string&, const std::string&) {
          ++calls.reconciles;
          return r.reconcile;
        });
    if (r.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *r.want);
    } else {
      EXPECT_THAT(got, FailsWith(r.want.error().message()));
    }
    EXPECT_EQ(calls.probes, r.calls.probes);
    EXPECT_EQ(calls.reconciles, r.calls.reconciles);
    if (!r.log.empty()) {
      EXPECT_TRUE(log.Contains(r.log));
    }
  }
}

TEST(CheckAndReconcileTest, ArgumentsCheckedFirstAndThePlatformAnswers) {
  int probes = 0;
  auto probe = [&](const std::string&) -> base::Result<bool> {
    ++probes;
    return true;
  };
  EXPECT_THAT(CheckAndReconcile("", "l", "", probe, ReconcileBootstrap),
              FailsWith("watchdog: -config is required (ADR-151 D-4b fail-closed)"));
  EXPECT_THAT(CheckAndReconcile("/c/daemon.json", "l", "", nullptr, ReconcileBootstrap),
              FailsWith("watchdog: Probe and Reconcile are required"));
  EXPECT_THAT(CheckAndReconcile("/c/daemon.json", "l", "", probe, nullptr),
              FailsWith("watchdog: Probe and Reconcile are required"));
  EXPECT_EQ(probes, 0);

  testutil::TempDir dir;
  auto got = CheckAndReconcile((dir / "daemon.json").string(), "l", "", ProbeRegistered,
                               ReconcileBootstrap);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, CheckResult{});
}

}  // namespace
}  // namespace qm::watchdog
