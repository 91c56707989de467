// CPU of the whole replay road against the log reader alone, over the 2020
// session repeated to 100 MB: each run is a fresh process (this program with
// a flag), Reader alone and Service::Replay in turn, paired; the figures are
// each child's user + system CPU seconds, as wait4 reports them, with the
// median of each and of the pairs' ratios. The fake cloud that accepts every
// event runs in this (the parent) process, so its cost is not counted.
//
//   build/bench/replay_cpu_bench [pairs]          # default 7 pairs
//   build/bench/replay_cpu_bench --read <path>    # one child: Reader alone
//   build/bench/replay_cpu_bench --replay <path> <cloud-url>
//
// Not a benchmark of Google Benchmark: it times whole processes.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/repeated_log.h"
#include "bench/replay_service.h"
#include "pkg/base/log.h"
#include "pkg/testutil/fake_http.h"

extern char** environ;

namespace {

using namespace qm;

constexpr size_t kDayOfLog = size_t{100} << 20;

int ReadOnce(const std::string& path) {
  size_t entries = 0;
  std::string why;
  if (!bench::ReadEntries(
          path, [&](const logreader::LogEntry& e) { entries += e.is_json; }, &why)) {
    std::fprintf(stderr, "read: %s\n", why.c_str());
    return 1;
  }
  return entries > 0 ? 0 : 1;
}

int ReplayOnce(const std::string& path, const std::string& cloud_url) {
  base::LogCapture quiet;
  testutil::TempDir dir;
  std::unique_ptr<config::Config> cfg;
  std::unique_ptr<daemon::Service> service = bench::NewReplayService(dir, path, cloud_url, cfg);
  service->Replay(base::Context::Background(), false);
  return service->Undelivered() == 0 ? 0 : 2;
}

// A child's user + system CPU seconds; nullopt when it failed.
std::optional<double> ChildCPU(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--read" && argc == 3) return ReadOnce(argv[2]);
  if (mode == "--replay" && argc == 4) return ReplayOnce(argv[2], argv[3]);
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

  const bench::RepeatedLog* log = bench::LoadRepeatedLog("session-2020-07-match.log", kDayOfLog);
  if (log == nullptr) {
    std::fprintf(stderr, "fixture log not found\n");
    return 1;
  }
  testutil::FakeHttpServer cloud;
  std::atomic<int64_t> received = 0;
  cloud.server().Post("/ingest/events", [&](const httplib::Request&, httplib::Response& res) {
    ++received;
    res.set_content("{}", "application/json");
  });
  cloud.Start();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<double> read, replay, ratio;
  for (int i = 0; i <= pairs; ++i) {  // the first pair warms the caches and is not counted
    auto r = ChildCPU({self, "--read", log->path});
    auto p = ChildCPU({self, "--replay", log->path, cloud.URL()});
    if (!r || !p) {
      std::fprintf(stderr, "a child failed\n");
      return 1;
    }
    if (i == 0) continue;
    read.push_back(*r);
    replay.push_back(*p);
    ratio.push_back(*p / *r);
    std::printf("pair %d: reader %.3f s, replay %.3f s, ratio %.2f\n", i, *r, *p, *p / *r);
  }
  std::printf(
      "file %.1f MiB, %d pairs, %lld requests a replay: reader median %.3f s CPU, replay median "
      "%.3f s CPU, ratio median %.2f (min %.2f, max %.2f)\n",
      static_cast<double>(log->content.size()) / (1 << 20), pairs,
      static_cast<long long>(received.load() / (pairs + 1)), Median(read), Median(replay),
      Median(ratio), *std::min_element(ratio.begin(), ratio.end()),
      *std::max_element(ratio.begin(), ratio.end()));
  return 0;
}
