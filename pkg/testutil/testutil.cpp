/*
 * Implements the test helpers around files, process-wide settings and waiting. The scope classes
 * save the earlier state in the constructor and put it back in the destructor, so nested scopes
 * must end in reverse order. The file helpers report no errors: a failed read gives empty content,
 * and a failed write returns quietly.
 */
#include "pkg/testutil/testutil.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace qm::testutil {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
  // buffer, and path_ can be set only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::filesystem::path> FixtureLogsDir() {
  std::filesystem::path p = std::filesystem::path(QM_FIXTURES_DIR) / "logs";
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return p;
  return std::nullopt;
}

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  // The value is copied because a later setenv may invalidate the pointer from getenv. Set leaves
  // saved_ alone, so the first zone survives repeated switches.
  if (const char* current = getenv("TZ")) saved_ = current;
  Set(tz);
}

ScopedTimeZone::~ScopedTimeZone() {
  if (saved_) {
    setenv("TZ", saved_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

void ScopedTimeZone::Set(const char* tz) {
  setenv("TZ", tz, 1);
  // The C library caches the zone, and functions such as localtime_r need not read TZ again by
  // themselves.
  tzset();
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ReadLines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Blank lines are dropped, so an index into the result is not a line number in the file.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

namespace {

// A FIFO left in p's place with no reader fails the open rather than
// hanging the test; once open, writes wait as a plain file's do.
void Write(const std::filesystem::path& p, const std::string& content, int mode_flag) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | mode_flag, 0666);
  if (fd < 0) return;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  for (size_t done = 0; done < content.size();) {
    // write may take only part of the data. If 4 of 10 bytes go out, done becomes 4 and the next
    // round offers the other 6.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

void WriteFile(const std::filesystem::path& p, const std::string& content) {
  // O_TRUNC empties the existing file rather than replacing it, so a reader that already has it
  // open sees the new content.
  Write(p, content, O_TRUNC);
}

void AppendFile(const std::filesystem::path& p, const std::string& content) {
  Write(p, content, O_APPEND);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // An empty but set variable is saved as an empty string, which keeps it distinct from an unset
  // one on restore.
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    // One last check after the deadline covers a condition that came true while this thread was
    // asleep or not scheduled.
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qm::testutil
