// Log reading speed over a real game log: Boost.JSON's parse of each line's
// JSON part alone (the floor), against the whole Reader path (read, split,
// ParseJSON with the finiteness check and a LogEntry per line). Both report
// the file's bytes per second.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "services/daemon/internal/logreader/reader.h"

namespace {

const std::string kLogPath = std::string(QM_FIXTURES_DIR) + "/logs/session-2020-07-match.log";

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_BoostParsePerLine(benchmark::State& state) {
  const std::string content = ReadWhole(kLogPath);
  if (content.empty()) {
    state.SkipWithError("fixture log not found");
    return;
  }
  std::vector<std::string_view> json_parts;
  std::string_view rest = content;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (size_t brace = line.find('{'); brace != std::string_view::npos) {
      json_parts.push_back(line.substr(brace));
    }
  }
  boost::json::parse_options opt;
  opt.max_depth = qm::base::json::kMaxDepth;
  opt.allow_invalid_utf8 = true;
  for (auto _ : state) {
    size_t objects = 0;
    for (std::string_view part : json_parts) {
      boost::json::error_code ec;
      boost::json::value v = boost::json::parse(
          part, ec, boost::json::make_shared_resource<boost::json::monotonic_resource>(), opt);
      objects += !ec && v.is_object();
    }
    benchmark::DoNotOptimize(objects);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_BoostParsePerLine)->Unit(benchmark::kMillisecond);

void BM_ReaderParseJSON(benchmark::State& state) {
  const size_t size = ReadWhole(kLogPath).size();
  if (size == 0) {
    state.SkipWithError("fixture log not found");
    return;
  }
  for (auto _ : state) {
    auto reader = qm::logreader::NewReader(kLogPath);
    if (!reader) {
      state.SkipWithError(reader.error().message().c_str());
      return;
    }
    size_t objects = 0;
    for (;;) {
      auto entry = (*reader)->ReadEntry();
      if (!entry) break;
      objects += entry->is_json;
    }
    benchmark::DoNotOptimize(objects);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReaderParseJSON)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
