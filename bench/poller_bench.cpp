// Log poller: delivery throughput against the reader alone, the delay from a
// write to its delivery with file events, and CPU use while the log is idle.
//
//   build/bench/poller_bench                       # all
//   build/bench/poller_bench --benchmark_filter=Idle
//
// The VsReader benchmarks alternate the two sides inside one run and report
// the median ratio, which holds steadier than separate runs on a shared
// machine.
//
// Uses the real session log of the shared fixtures; each benchmark skips
// with a message when it is absent.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/task.h"
#include "services/daemon/internal/logreader/poller.h"
#include "services/daemon/internal/logreader/reader.h"
#include "services/daemon/internal/logreader/text_responses.h"
#include "services/daemon/internal/recovery/recovery.h"

namespace qm::logreader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kBurstLines = 100;  // lines per write while appending

const fs::path kFixture = fs::path(QM_FIXTURES_DIR) / "logs" / "session-2020-07-match.log";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A scratch directory removed on destruction.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "qm-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The fixture cut into bursts of whole lines, and how many entries of it the
// poller delivers (its header rule drops most plain text).
struct Fixture {
  std::string text;
  std::vector<std::string_view> bursts;
  size_t lines = 0;
  size_t deliverable = 0;
};

const Fixture* LoadFixture() {
  static const Fixture* fixture = []() -> const Fixture* {
    if (!fs::exists(kFixture)) return nullptr;
    auto* f = new Fixture;
    f->text = ReadAll(kFixture);
    if (!f->text.empty() && f->text.back() != '\n') f->text += '\n';
    size_t start = 0, in_burst = 0;
    for (size_t at = 0; at < f->text.size(); ++at) {
      if (f->text[at] != '\n') continue;
      ++f->lines;
      if (++in_burst == kBurstLines || at + 1 == f->text.size()) {
        f->bursts.emplace_back(f->text.data() + start, at + 1 - start);
        start = at + 1;
        in_burst = 0;
      }
    }
    auto reader = NewReader(kFixture.string());
    TextResponses rule;
    while (true) {
      auto entry = (*reader)->ReadEntry();
      if (!entry || !*entry) break;
      if (rule.Deliverable(**entry)) ++f->deliverable;
    }
    return f;
  }();
  return fixture;
}

double CpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process's thread whose name begins with prefix
// (the poll task is "logreader-polle"), from its schedstat (nanoseconds), or 0.
double ThreadCpuSeconds(std::string_view prefix) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.substr(0, prefix.size()) != prefix) continue;
    std::ifstream stat(task.path() / "schedstat");
    double ns = 0;
    stat >> ns;
    return ns / 1e9;
  }
  return 0;
}

// Appends data and flushes it, so the poller sees each burst as it is written.
void Append(FILE* f, std::string_view data) {
  fwrite(data.data(), 1, data.size(), f);
  fflush(f);
}

// A poller with its task running, as the service core runs it.
struct RunningPoller {
  std::shared_ptr<Poller> poller;
  std::jthread task;
  Poller* operator->() const { return poller.get(); }
  void Stop() { task = {}; }
};

RunningPoller StartPoller(const std::string& path, bool file_events,
                          std::chrono::nanoseconds interval) {
  PollerConfig config = DefaultPollerConfig(path);
  config.use_file_events = file_events;
  config.interval = interval;
  auto made = NewPoller(config);
  if (!made) return {};
  std::shared_ptr<Poller> poller = *made;
  std::jthread task =
      base::StartTask(std::string(recovery::kTaskLogreaderPoller), {}, base::Context::Background(),
                      [poller](const base::Context& ctx) { poller->Run(ctx); });
  return {poller, std::move(task)};
}

// Baseline: the one-shot reader over the same bytes (line split and JSON decode).
void BM_ReaderAlone(benchmark::State& state) {
  const Fixture* fixture = LoadFixture();
  if (!fixture) return state.SkipWithError("shared fixture logs not found");
  size_t lines = 0;
  const double cpu_before = CpuSeconds();
  for (auto _ : state) {
    auto reader = NewReader(kFixture.string());
    while (true) {
      auto entry = (*reader)->ReadEntry();
      if (!entry || !*entry) break;
      benchmark::DoNotOptimize((*entry)->is_json);
      ++lines;
    }
  }
  const double cpu = CpuSeconds() - cpu_before;
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  // Per second of process CPU: steadier than wall time on a loaded machine.
  state.counters["lines/cpu_s"] = static_cast<double>(lines) / cpu;
  state.counters["MB/cpu_s"] =
      static_cast<double>(state.iterations() * fixture->text.size()) / 1e6 / cpu;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture->text.size()));
}
BENCHMARK(BM_ReaderAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole fixture appended in bursts of 100 lines as fast as possible while
// the service-core side takes every entry; timed from the first write to the
// last delivery. One poller follows the file across all iterations, as in
// the service (each iteration appends another copy). arg 1: file events;
// 0: timer mode at 2 ms.
void BM_PollerBurstThroughput(benchmark::State& state) {
  const Fixture* fixture = LoadFixture();
  if (!fixture) return state.SkipWithError("shared fixture logs not found");
  const bool file_events = state.range(0) == 1;
  Scratch scratch;
  const std::string path = (scratch.dir / "Player.log").string();
  FILE* out = fopen(path.c_str(), "w");
  auto poller = StartPoller(path, file_events, file_events ? std::chrono::nanoseconds(2s) : 2ms);
  auto entries = poller->Entries();
  size_t delivered_total = 0;
  double cpu = 0;
  const double task_cpu_before = ThreadCpuSeconds("logreader-polle");
  for (auto _ : state) {
    const double cpu_before = CpuSeconds();
    std::jthread writer([&] {
      for (std::string_view burst : fixture->bursts) Append(out, burst);
    });
    size_t delivered = 0;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    while (delivered < fixture->deliverable && entries->Recv(ctx)) ++delivered;
    writer.join();
    cpu += CpuSeconds() - cpu_before;
    if (delivered != fixture->deliverable) {
      state.SkipWithError(
          fmt::format("delivered {} of {}", delivered, fixture->deliverable).c_str());
      break;
    }
    delivered_total += delivered;
  }
  const double task_cpu = ThreadCpuSeconds("logreader-polle") - task_cpu_before;
  poller.Stop();
  fclose(out);
  const double bytes = static_cast<double>(state.iterations() * fixture->text.size());
  state.counters["lines/s"] = benchmark::Counter(
      static_cast<double>(fixture->lines * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["delivered/s"] =
      benchmark::Counter(static_cast<double>(delivered_total), benchmark::Counter::kIsRate);
  // Process CPU of writer, poll task and consumer together, and of the poll task alone.
  state.counters["MB/cpu_s"] = bytes / 1e6 / cpu;
  if (task_cpu > 0) state.counters["task_MB/cpu_s"] = bytes / 1e6 / task_cpu;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PollerBurstThroughput)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The two side by side: each iteration times the reader alone over the
// fixture, then one poller (file events, alive across iterations) delivering
// the same fixture appended in bursts. Alternating cancels the drift of a
// shared machine; ratio_median is poller time over reader time.
void BM_PollerVsReader(benchmark::State& state) {
  const Fixture* fixture = LoadFixture();
  if (!fixture) return state.SkipWithError("shared fixture logs not found");
  Scratch scratch;
  const std::string path = (scratch.dir / "Player.log").string();
  FILE* out = fopen(path.c_str(), "w");
  auto poller = StartPoller(path, /*file_events=*/true, 2s);
  auto entries = poller->Entries();
  std::vector<double> ratios, cpu_ratios;
  for (auto _ : state) {
    const double reader_cpu_before = ThreadCpuSeconds("poller_bench");
    const auto r0 = base::RealClock().SteadyNow();
    auto reader = NewReader(kFixture.string());
    for (auto entry = (*reader)->ReadEntry(); entry && *entry; entry = (*reader)->ReadEntry()) {
      benchmark::DoNotOptimize((*entry)->is_json);
    }
    const auto r1 = base::RealClock().SteadyNow();
    const double reader_cpu = ThreadCpuSeconds("poller_bench") - reader_cpu_before;
    const double task_cpu_before = ThreadCpuSeconds("logreader-polle");
    std::jthread writer([&] {
      for (std::string_view burst : fixture->bursts) Append(out, burst);
    });
    size_t delivered = 0;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    while (delivered < fixture->deliverable && entries->Recv(ctx)) ++delivered;
    const auto r2 = base::RealClock().SteadyNow();
    writer.join();
    if (delivered != fixture->deliverable) {
      state.SkipWithError("not everything was delivered");
      break;
    }
    ratios.push_back(std::chrono::duration<double>(r2 - r1).count() /
                     std::chrono::duration<double>(r1 - r0).count());
    cpu_ratios.push_back((ThreadCpuSeconds("logreader-polle") - task_cpu_before) / reader_cpu);
  }
  poller.Stop();
  fclose(out);
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_p90"] = ratios[std::min(ratios.size() - 1, ratios.size() * 9 / 10)];
  // CPU of the poll task over CPU of the reader, for the same bytes.
  std::sort(cpu_ratios.begin(), cpu_ratios.end());
  state.counters["task_cpu_ratio_median"] = cpu_ratios[cpu_ratios.size() / 2];
}
BENCHMARK(BM_PollerVsReader)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fixture already on disk, read whole by a history resync of a poller
// that stays alive across iterations (its resyncs run on one helper task),
// alternating with the reader alone: the poller's own reading, filtering and
// hand-off, without a writer beside it. ratio_median: resync over reader.
void BM_PollerResyncVsReader(benchmark::State& state) {
  const Fixture* fixture = LoadFixture();
  if (!fixture) return state.SkipWithError("shared fixture logs not found");
  Scratch scratch;
  const std::string path = (scratch.dir / "Player.log").string();
  {
    std::ofstream out(path, std::ios::binary);
    out << fixture->text;
  }
  auto poller = StartPoller(path, /*file_events=*/true, 2s);
  auto entries = poller->Entries();
  auto ack = base::MakeChan<std::optional<base::Error>>(1);
  auto go = base::MakeChan<int>(1);
  std::jthread helper([&] {
    while (go->Recv()) static_cast<void>(poller->ResyncFromStart(ack));
  });
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto r0 = base::RealClock().SteadyNow();
    auto reader = NewReader(path);
    for (auto entry = (*reader)->ReadEntry(); entry && *entry; entry = (*reader)->ReadEntry()) {
      benchmark::DoNotOptimize((*entry)->is_json);
    }
    const auto r1 = base::RealClock().SteadyNow();
    go->Send(1);
    size_t delivered = 0;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    while (auto e = entries->Recv(ctx)) {
      if (e->drain_complete) break;
      ++delivered;
    }
    const auto r2 = base::RealClock().SteadyNow();
    if (delivered != fixture->deliverable) {
      state.SkipWithError("not everything was delivered");
      break;
    }
    ratios.push_back(std::chrono::duration<double>(r2 - r1).count() /
                     std::chrono::duration<double>(r1 - r0).count());
  }
  go->Close();
  helper.join();
  poller.Stop();
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_p90"] = ratios[std::min(ratios.size() - 1, ratios.size() * 9 / 10)];
}
BENCHMARK(BM_PollerResyncVsReader)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// One fixture line written at a time, each once the previous one arrived:
// the delay from the write to the delivery, with file events (safety pass at
// 10 s, so every delivery here rides on an event).
void BM_PollerWriteToDelivery(benchmark::State& state) {
  const Fixture* fixture = LoadFixture();
  if (!fixture) return state.SkipWithError("shared fixture logs not found");
  // Lines the poller delivers, in the order of the log.
  std::vector<std::string> lines;
  {
    TextResponses rule;
    std::istringstream in(fixture->text);
    for (std::string line; std::getline(in, line) && lines.size() < 2000;) {
      LogEntry e;
      e.raw = line;
      ParseJSON(e);
      if (e.is_json && rule.Deliverable(e)) lines.push_back(line + "\n");
    }
  }
  Scratch scratch;
  const std::string path = (scratch.dir / "Player.log").string();
  FILE* out = fopen(path.c_str(), "w");
  auto poller = StartPoller(path, /*file_events=*/true, 2s);
  auto entries = poller->Entries();
  std::vector<double> delays_us;
  size_t next = 0;
  for (auto _ : state) {
    const std::string& line = lines[next++ % lines.size()];
    const auto written = base::RealClock().SteadyNow();
    Append(out, line);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto got = entries->Recv(ctx);
    const auto arrived = base::RealClock().SteadyNow();
    if (!got) return state.SkipWithError("a line was not delivered within 10 s");
    delays_us.push_back(std::chrono::duration<double, std::micro>(arrived - written).count());
  }
  poller.Stop();
  fclose(out);
  std::sort(delays_us.begin(), delays_us.end());
  auto pct = [&](double p) {
    return delays_us[std::min(delays_us.size() - 1, size_t(p * delays_us.size()))];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = delays_us.back();
}
BENCHMARK(BM_PollerWriteToDelivery)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// CPU time of the whole process while the poller watches an idle log for
// 10 s (after a first burst was delivered). arg 1: file events, default
// 2 s interval; 0: timer mode, default 2 s interval.
void BM_PollerIdleCpu(benchmark::State& state) {
  const Fixture* fixture = LoadFixture();
  if (!fixture) return state.SkipWithError("shared fixture logs not found");
  const bool file_events = state.range(0) == 1;
  for (auto _ : state) {
    Scratch scratch;
    const std::string path = (scratch.dir / "Player.log").string();
    FILE* out = fopen(path.c_str(), "w");
    Append(out, fixture->bursts.front());
    auto poller = StartPoller(path, file_events, 2s);
    auto entries = poller->Entries();
    Append(out, fixture->bursts[1]);
    // Everything before the sentinel has been read once it arrives.
    Append(out, "{\"idle-bench-sentinel\":1}\n");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    while (true) {
      auto e = entries->Recv(ctx);
      if (!e) return state.SkipWithError("the sentinel was not delivered");
      if (e->raw == "{\"idle-bench-sentinel\":1}") break;
    }
    const double cpu_before = CpuSeconds();
    const auto start = base::RealClock().SteadyNow();
    // Idle: the poller's only wake-ups are its own ticks.
    base::SleepFor(base::Context::Background(), 10s);
    const double cpu = CpuSeconds() - cpu_before;
    const auto elapsed = base::RealClock().SteadyNow() - start;
    const double wall = std::chrono::duration<double>(elapsed).count();
    poller.Stop();
    fclose(out);
    state.counters["cpu_ms"] = cpu * 1e3;
    state.counters["core_pct"] = 100.0 * cpu / wall;
  }
}
BENCHMARK(BM_PollerIdleCpu)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace qm::logreader

BENCHMARK_MAIN();
