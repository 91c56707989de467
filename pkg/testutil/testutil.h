// Helpers shared by tests: temporary directories, the shared log fixtures,
// and bounded waits for a condition (tests never sleep a fixed time).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::testutil {

// A fresh directory under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The shared real-log folder, or nullopt when it is absent (a fresh clone
// without it). Use with QM_SKIP_WITHOUT_FIXTURES.
std::optional<std::filesystem::path> FixtureLogsDir();

// Pins the local time zone (TZ) for its lifetime and then restores the
// previous setting, unset included. Not for tests that run threads.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  // Switches to another zone; the destructor still restores the first one.
  void Set(const char* tz);

 private:
  std::optional<std::string> saved_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);
// The file's non-empty lines, without their line feeds.
std::vector<std::string> ReadLines(const std::filesystem::path& p);
// Writing into a FIFO with no reader writes nothing and never waits.
void WriteFile(const std::filesystem::path& p, const std::string& content);
void AppendFile(const std::filesystem::path& p, const std::string& content);

// Sets (or, with nullopt, unsets) an environment variable for one scope and
// puts the old value back on destruction. Tests that use it run one at a time.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Whether this build runs under AddressSanitizer or ThreadSanitizer, which
// are many times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// How long a test waits for what must happen. Only a failing test waits it
// out, so it is generous: sanitizer builds on a loaded two-core machine run
// heavy cases ten times slower.
inline constexpr std::chrono::seconds kPatience{30};

// Polls cond every millisecond or so until it holds or timeout passes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = kPatience);

}  // namespace qm::testutil

#define QM_SKIP_WITHOUT_FIXTURES(dir_var)                                        \
  auto dir_var##_opt = ::qm::testutil::FixtureLogsDir();                         \
  if (!dir_var##_opt) GTEST_SKIP() << "shared fixture logs not found; skipping"; \
  const std::filesystem::path dir_var = *dir_var##_opt
