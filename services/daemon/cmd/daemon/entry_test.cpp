// The entry's in-process parts: the main thread's panic guard.
#include "services/daemon/cmd/daemon/entry.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/testutil/scripted_http.h"
#include "services/daemon/internal/sentryhook/sentryhook.h"

namespace qm::cmd {
namespace {

// A fault no handler takes is reported, and the report sent, before the
// process ends; the crash-report transport writes what it sends to stderr.
TEST(PanicGuardDeathTest, FaultReachingTheEntryIsReportedBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto http = std::make_shared<testutil::ScriptedHttpClient>(
            [](const base::Context&, const platform::HttpRequest& req) {
              base::PrintStderr("crash report sent: " + req.body);
              return base::Result<platform::HttpResponse>(platform::HttpResponse{.status = 200});
            });
        if (!sentryhook::Init("http://k@127.0.0.1:1/1", "v0.7.0", "http://127.0.0.1:1/api/v1",
                              http)) {
          std::_Exit(3);
        }
        std::jthread worker = base::StartTask("crash-report", nullptr, base::Context::Background(),
                                              sentryhook::RunWorker);
        detail::ArmPanicGuard();
        try {
          throw std::runtime_error("main-thread fault");
        } catch (...) {
          std::terminate();
        }
      },
      "crash report sent: .*main-thread fault");
}

}  // namespace
}  // namespace qm::cmd
