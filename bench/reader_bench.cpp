// Log reading speed over real game logs: Boost.JSON's parse of each line's
// JSON part alone, a fresh monotonic arena per line (the floor), against the
// whole Reader path (read, split, ParseJSON with the finiteness check and a
// LogEntry per line). All report the file's bytes per second.
//
//   build/bench/reader_bench                           # all
//   build/bench/reader_bench --benchmark_filter=Big    # the 100 MB log only
//
// BM_GREHeavyReader reads a log of game-rules-engine lines only, most of them
// lines that nothing reads, with and without the router's line skip.
//
// The Big benchmarks run over the match log repeated into a temporary file of
// about 100 MB (removed at exit): its game-state lines run to 54 KB, so their
// trees outgrow small arenas. BM_BigReaderVsBoostParse alternates the two
// inside one run and reports the median ratio, steadier than separate runs on
// a shared machine.
//
// Page faults (faults/100MB: minor faults per 100 MB read, memory fresh from
// the system) depend on the C library's memory thresholds. glibc raises its
// mmap and trim thresholds when a large block is freed, and this benchmark's
// set-up frees several, so the in-process figures of BM_BigBoostParse and
// BM_BigReader (labelled "thresholds raised by set-up") are of a process that
// keeps most freed memory. BM_BigReaderFreshProcess reads the same file in a
// new process (this program run with kReadFlag) and counts that process's
// faults, less those of one that reads an empty file: the figure a daemon
// reading the log sees, with the thresholds as they start.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/repeated_log.h"
#include "services/daemon/internal/daemon/entry_routing.h"

extern char** environ;

namespace {

using qm::bench::ReadEntries;
using qm::bench::RepeatedLog;
using qm::logreader::LogEntry;

constexpr const char* kLogName = "session-2020-07-match.log";
const std::string kLogPath = std::string(QM_FIXTURES_DIR) + "/logs/" + kLogName;
constexpr size_t kBigBytes = 100'000'000;

// `reader_bench <kReadFlag> <path>` reads path with a Reader and exits: the
// child of BM_BigReaderFreshProcess.
constexpr std::string_view kReadFlag = "--read-in-this-process";

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The JSON part of every line that has one, as ParseJSON finds it.
std::vector<std::string_view> JsonParts(std::string_view content) {
  std::vector<std::string_view> parts;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (size_t brace = line.find('{'); brace != std::string_view::npos) {
      parts.push_back(line.substr(brace));
    }
  }
  return parts;
}

size_t BoostParseAll(const std::vector<std::string_view>& parts) {
  boost::json::parse_options opt;
  opt.max_depth = qm::base::json::kMaxDepth;
  opt.allow_invalid_utf8 = true;
  size_t objects = 0;
  for (std::string_view part : parts) {
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(
        part, ec, boost::json::make_shared_resource<boost::json::monotonic_resource>(), opt);
    objects += !ec && v.is_object();
  }
  return objects;
}

// Reads path to the end with a Reader; the JSON entries seen, or nullopt
// with the error text in *why.
std::optional<size_t> ReaderParseAll(const std::string& path, std::string* why) {
  size_t objects = 0;
  if (!ReadEntries(
          path, [&objects](const LogEntry& e) { objects += e.is_json; }, why)) {
    return std::nullopt;
  }
  return objects;
}

long MinorFaults() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// The match log repeated to about kBigBytes, and the JSON parts of its lines.
struct BigLog {
  const RepeatedLog* file = nullptr;
  std::vector<std::string_view> json_parts;
  std::string empty_path;  // an empty log beside it
};

const BigLog* LoadBigLog() {
  static const BigLog* log = []() -> const BigLog* {
    static BigLog big;
    big.file = qm::bench::LoadRepeatedLog(kLogName, kBigBytes);
    if (big.file == nullptr) return nullptr;
    big.json_parts = JsonParts(big.file->content);
    big.empty_path = big.file->dir + "/Empty.log";
    if (!std::ofstream(big.empty_path, std::ios::binary)) return nullptr;
    return &big;
  }();
  return log;
}

void ReportFaults(benchmark::State& state, long faults, size_t bytes_per_iteration) {
  const double bytes =
      static_cast<double>(state.iterations()) * static_cast<double>(bytes_per_iteration);
  state.counters["faults/100MB"] = static_cast<double>(faults) * 100e6 / bytes;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Runs this program with kReadFlag on path; its minor faults and wall time,
// or nullopt when it could not be run or failed.
struct ChildRun {
  long faults = 0;
  double seconds = 0;
};
std::optional<ChildRun> ReadInFreshProcess(const std::string& path) {
  std::string self = "/proc/self/exe";
  std::string flag(kReadFlag);
  std::string file = path;
  char* argv[] = {self.data(), flag.data(), file.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return std::nullopt;
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return ChildRun{ru.ru_minflt,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

void BM_BoostParsePerLine(benchmark::State& state) {
  const std::string content = ReadWhole(kLogPath);
  if (content.empty()) return state.SkipWithError("fixture log not found");
  const std::vector<std::string_view> parts = JsonParts(content);
  for (auto _ : state) benchmark::DoNotOptimize(BoostParseAll(parts));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_BoostParsePerLine)->Unit(benchmark::kMillisecond);

void BM_ReaderParseJSON(benchmark::State& state) {
  const size_t size = ReadWhole(kLogPath).size();
  if (size == 0) return state.SkipWithError("fixture log not found");
  std::string why;
  for (auto _ : state) {
    auto objects = ReaderParseAll(kLogPath, &why);
    if (!objects) return state.SkipWithError(why.c_str());
    benchmark::DoNotOptimize(*objects);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReaderParseJSON)->Unit(benchmark::kMillisecond);

void BM_BigBoostParse(benchmark::State& state) {
  const BigLog* big = LoadBigLog();
  if (!big) return state.SkipWithError("fixture log not found");
  state.SetLabel("thresholds raised by set-up");
  const long faults_before = MinorFaults();
  for (auto _ : state) benchmark::DoNotOptimize(BoostParseAll(big->json_parts));
  ReportFaults(state, MinorFaults() - faults_before, big->file->content.size());
}
BENCHMARK(BM_BigBoostParse)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BigReader(benchmark::State& state) {
  const BigLog* big = LoadBigLog();
  if (!big) return state.SkipWithError("fixture log not found");
  state.SetLabel("thresholds raised by set-up");
  std::string why;
  const long faults_before = MinorFaults();
  for (auto _ : state) {
    auto objects = ReaderParseAll(big->file->path, &why);
    if (!objects) return state.SkipWithError(why.c_str());
    benchmark::DoNotOptimize(*objects);
  }
  ReportFaults(state, MinorFaults() - faults_before, big->file->content.size());
}
BENCHMARK(BM_BigReader)->Unit(benchmark::kMillisecond)->Iterations(5);

// A GRE-heavy log made of the match log's game-rules-engine lines: each copy
// holds all 131 of them and its 12 lines that nothing reads 24 times more,
// so that about 30% of the GRE lines are kept (as over 40 games of a modern
// log), repeated to about kBigBytes.
struct GREHeavyLog {
  std::string dir;
  std::string path;
  size_t bytes = 0;
  size_t lines = 0;
  size_t unkept = 0;
  size_t unkept_bytes = 0;
  ~GREHeavyLog() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

const GREHeavyLog* LoadGREHeavyLog() {
  static const GREHeavyLog* log = []() -> const GREHeavyLog* {
    static GREHeavyLog heavy;
    const std::string content = ReadWhole(kLogPath);
    if (content.empty()) return nullptr;
    std::string copy;
    size_t lines = 0, unkept = 0, unkept_bytes = 0;
    std::string_view rest = content;
    while (!rest.empty()) {
      const size_t nl = std::min(rest.find('\n'), rest.size());
      const std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(std::min(nl + 1, rest.size()));
      if (line.find("\"greToClientEvent\"") == std::string_view::npos) continue;
      const bool skip = qm::daemon::UnkeptGRELine(line);
      for (int i = 0; i < (skip ? 25 : 1); ++i) {
        copy.append(line).push_back('\n');
        ++lines;
        unkept += skip;
        unkept_bytes += skip ? line.size() + 1 : 0;
      }
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return nullptr;
    heavy.dir = pattern;
    heavy.path = heavy.dir + "/Player.log";
    std::ofstream out(heavy.path, std::ios::binary);
    const size_t copies = kBigBytes / copy.size() + 1;
    for (size_t i = 0; i < copies; ++i) out << copy;
    if (!out.flush()) return nullptr;
    heavy.bytes = copies * copy.size();
    heavy.lines = copies * lines;
    heavy.unkept = copies * unkept;
    heavy.unkept_bytes = copies * unkept_bytes;
    return &heavy;
  }();
  return log;
}

// Reads the GRE-heavy log with a Reader, every line decoded (0) or with the
// router's line skip (1), as the replay reads it.
void BM_GREHeavyReader(benchmark::State& state) {
  const GREHeavyLog* log = LoadGREHeavyLog();
  if (!log) return state.SkipWithError("fixture log not found");
  const bool skip = state.range(0) != 0;
  for (auto _ : state) {
    auto reader = qm::logreader::NewReader(log->path);
    if (!reader) return state.SkipWithError(reader.error().message().c_str());
    if (skip) (*reader)->SetLineSkip(&qm::daemon::UnkeptGRELine);
    size_t trees = 0;
    for (;;) {
      auto entry = (*reader)->ReadEntry();
      if (!entry) return state.SkipWithError(entry.error().message().c_str());
      if (!*entry) break;
      trees += (*entry)->is_json;
    }
    benchmark::DoNotOptimize(trees);
  }
  state.counters["unkept_lines_%"] = 100.0 * static_cast<double>(log->unkept) / log->lines;
  state.counters["unkept_bytes_%"] = 100.0 * static_cast<double>(log->unkept_bytes) / log->bytes;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log->bytes));
}
BENCHMARK(BM_GREHeavyReader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// The time is the reading process's less the empty one's.
void BM_BigReaderFreshProcess(benchmark::State& state) {
  const BigLog* big = LoadBigLog();
  if (!big) return state.SkipWithError("fixture log not found");
  state.SetLabel("fresh process, default thresholds");
  long faults = 0;
  for (auto _ : state) {
    auto empty = ReadInFreshProcess(big->empty_path);
    auto full = ReadInFreshProcess(big->file->path);
    if (!empty || !full) return state.SkipWithError("the reading process failed");
    faults += full->faults - empty->faults;
    state.SetIterationTime(std::max(full->seconds - empty->seconds, 0.0));
  }
  ReportFaults(state, faults, big->file->content.size());
}
BENCHMARK(BM_BigReaderFreshProcess)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

// ratio_median: Reader time over bare-parse time, the two alternating.
void BM_BigReaderVsBoostParse(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const BigLog* big = LoadBigLog();
  if (!big) return state.SkipWithError("fixture log not found");
  std::string why;
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(BoostParseAll(big->json_parts));
    const auto t1 = Clock::now();
    auto objects = ReaderParseAll(big->file->path, &why);
    const auto t2 = Clock::now();
    if (!objects) return state.SkipWithError(why.c_str());
    ratios.push_back(std::chrono::duration<double>(t2 - t1) /
                     std::chrono::duration<double>(t1 - t0));
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_min"] = ratios.front();
  state.SetBytesProcessed(static_cast<int64_t>(2 * state.iterations() * big->file->content.size()));
}
BENCHMARK(BM_BigReaderVsBoostParse)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && argv[1] == kReadFlag) {
    std::string why;
    if (ReaderParseAll(argv[2], &why)) return 0;
    std::fprintf(stderr, "read %s: %s\n", argv[2], why.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
