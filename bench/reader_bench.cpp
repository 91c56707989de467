// Log reading speed over real game logs: Boost.JSON's parse of each line's
// JSON part alone, a fresh monotonic arena per line (the floor), against the
// whole Reader path (read, split, ParseJSON with the finiteness check and a
// LogEntry per line). All report the file's bytes per second.
//
//   build/bench/reader_bench                           # all
//   build/bench/reader_bench --benchmark_filter=Big    # the 100 MB log only
//
// The Big benchmarks run over the match log repeated into a temporary file of
// about 100 MB (removed at exit): its game-state lines run to 54 KB, so their
// trees outgrow small arenas. faults/100MB counts the minor page faults of
// the whole process (getrusage) per 100 MB read: memory fresh from the
// system. BM_BigReaderVsBoostParse alternates the two inside one run and
// reports the median ratio, steadier than separate runs on a shared machine.
//
// Freeing a large block raises glibc's mmap and trim thresholds, so after
// this benchmark's own setup the C library keeps most freed memory and few
// faults show. To measure with the default thresholds, as a process sees
// them before such a free:
//   export GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072
//   build/bench/reader_bench --benchmark_filter=Big
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "services/daemon/internal/logreader/reader.h"

namespace {

namespace fs = std::filesystem;

const std::string kLogPath = std::string(QM_FIXTURES_DIR) + "/logs/session-2020-07-match.log";
constexpr size_t kBigBytes = 100'000'000;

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
  auto reader = qm::logreader::NewReader(path);
  if (!reader) {
    *why = reader.error().message();
    return std::nullopt;
  }
  size_t objects = 0;
  for (;;) {
    auto entry = (*reader)->ReadEntry();
    if (!entry) {
      *why = entry.error().message();
      return std::nullopt;
    }
    if (!*entry) return objects;
    objects += (*entry)->is_json;
  }
}

long MinorFaults() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// The match log repeated to about kBigBytes, on disk and in memory.
struct BigLog {
  std::string dir;
  std::string path;
  std::string content;
  std::vector<std::string_view> json_parts;
  ~BigLog() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

const BigLog* LoadBigLog() {
  static const BigLog* log = []() -> const BigLog* {
    const std::string one = ReadWhole(kLogPath);
    if (one.empty()) return nullptr;
    static BigLog big;
    std::string pattern = (fs::temp_directory_path() / "qm-reader-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return nullptr;
    big.dir = pattern;
    big.path = big.dir + "/Player.log";
    big.content.reserve(kBigBytes + one.size());
    while (big.content.size() < kBigBytes) big.content += one;
    std::ofstream(big.path, std::ios::binary) << big.content;
    big.json_parts = JsonParts(big.content);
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
  const long faults_before = MinorFaults();
  for (auto _ : state) benchmark::DoNotOptimize(BoostParseAll(big->json_parts));
  ReportFaults(state, MinorFaults() - faults_before, big->content.size());
}
BENCHMARK(BM_BigBoostParse)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BigReader(benchmark::State& state) {
  const BigLog* big = LoadBigLog();
  if (!big) return state.SkipWithError("fixture log not found");
  std::string why;
  const long faults_before = MinorFaults();
  for (auto _ : state) {
    auto objects = ReaderParseAll(big->path, &why);
    if (!objects) return state.SkipWithError(why.c_str());
    benchmark::DoNotOptimize(*objects);
  }
  ReportFaults(state, MinorFaults() - faults_before, big->content.size());
}
BENCHMARK(BM_BigReader)->Unit(benchmark::kMillisecond)->Iterations(5);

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
    auto objects = ReaderParseAll(big->path, &why);
    const auto t2 = Clock::now();
    if (!objects) return state.SkipWithError(why.c_str());
    ratios.push_back(std::chrono::duration<double>(t2 - t1) /
                     std::chrono::duration<double>(t1 - t0));
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_min"] = ratios.front();
  state.SetBytesProcessed(static_cast<int64_t>(2 * state.iterations() * big->content.size()));
}
BENCHMARK(BM_BigReaderVsBoostParse)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
