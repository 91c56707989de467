// Loading the tray module: every way a module file can be unusable leaves
// the process as it was and says why in one line; the real module loads.
#include "services/daemon/internal/tray/module_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "pkg/base/log.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/tray/headless_backend.h"
#include "services/daemon/internal/tray/module.h"

namespace qm::tray {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(TrayModule, UnusableFilesFailWithTheirReason) {
  testutil::TempDir dir;
  const std::string real = testutil::ReadFile(QM_TRAY_MODULE);
  ASSERT_GT(real.size(), 4096u);
  struct Case {
    std::string name;
    std::function<std::string()> make;  // the module's path
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { return (dir / "absent.so").string(); }, "No such file or directory"},
      {"truncated inside its loaded segments",
       [&] {
         testutil::WriteFile(dir / "truncated.so", real.substr(0, 16 * 1024));
         return (dir / "truncated.so").string();
       },
       "is not a whole shared object of this machine"},
      {"not an object",
       [&] {
         testutil::WriteFile(dir / "text.so", "#!/bin/sh\n");
         return (dir / "text.so").string();
       },
       "is not a whole shared object of this machine"},
      {"of another build", [] { return std::string(QM_TRAY_MODULE_OTHER_BUILD); },
       "is of another build (another-build, this daemon " + std::string(kModuleBuild) + ")"},
      {"unreadable",
       [&] {
         testutil::WriteFile(dir / "unreadable.so", real);
         fs::permissions(dir / "unreadable.so", fs::perms::none);
         return (dir / "unreadable.so").string();
       },
       "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "unreadable" && geteuid() == 0) continue;  // root reads it anyway
    auto loaded = LoadModuleBackend(c.make());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_THAT(loaded.error().message(), ::testing::StartsWith("tray module: "));
    EXPECT_THAT(loaded.error().message(), HasSubstr(c.error));
  }
}

TEST(TrayModule, TheRealModuleLoadsAndSaysWhenNoDisplayOpens) {
  testutil::ScopedEnv display("DISPLAY", std::nullopt);
  testutil::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  auto loaded = LoadModuleBackend(QM_TRAY_MODULE);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "tray module: no display opens");
}

// The module is looked for beside the running program: for this test
// binary there is none, so a display alone gives the line and the headless
// tray, and the headless switch or no display give it without a word.
TEST(TrayModule, NewBackendFallsBackToHeadlessWithOneLine) {
  const auto path = ModulePath();
  ASSERT_TRUE(path.has_value());
  ASSERT_FALSE(fs::exists(*path));
  {
    testutil::ScopedEnv display("DISPLAY", ":4242");
    base::LogCapture logs;
    EXPECT_NE(dynamic_cast<HeadlessBackend*>(NewBackend(false).get()), nullptr);
    ASSERT_EQ(logs.Messages().size(), 1u);
    EXPECT_EQ(logs.Messages()[0], "[tray] warn: tray module: open " + *path +
                                      ": No such file or directory; running without a tray icon");
    EXPECT_NE(dynamic_cast<HeadlessBackend*>(NewBackend(true).get()), nullptr);
    EXPECT_EQ(logs.Messages().size(), 1u);
  }
  testutil::ScopedEnv display("DISPLAY", std::nullopt);
  testutil::ScopedEnv wayland("WAYLAND_DISPLAY", "");
  base::LogCapture logs;
  EXPECT_NE(dynamic_cast<HeadlessBackend*>(NewBackend(false).get()), nullptr);
  EXPECT_TRUE(logs.Messages().empty());
}

}  // namespace
}  // namespace qm::tray
