// The real game logs the benchmarks run over, loaded once and split into
// lines the way the log reader splits them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace qm::bench {

inline const char* const kFixtureLogs[] = {"session-2020-07-match.log", "draft-2021-12-premier.log",
                                           "draft-2022-07-bot.log"};

struct FixtureLog {
  std::string data;
  std::vector<std::string_view> lines;  // views into data, terminators removed
};

// The log kFixtureLogs[index]; empty when the fixture folder is absent.
inline const FixtureLog& LoadFixtureLog(int index) {
  static FixtureLog logs[std::size(kFixtureLogs)];
  FixtureLog& log = logs[index];
  if (log.data.empty()) {
    std::ifstream in(std::filesystem::path(QM_FIXTURES_DIR) / "logs" / kFixtureLogs[index],
                     std::ios::binary);
    log.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::string_view rest = log.data;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      log.lines.push_back(line);
    }
  }
  return log;
}

// The game-rules-engine lines of the 2020 session (kFixtureLogs[0]): the
// lines one game's window is made of. Empty without the fixtures.
inline const std::vector<std::string>& GreGameLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (std::string_view line : LoadFixtureLog(0).lines) {
      if (line.find("greToClientEvent") != std::string_view::npos) out.emplace_back(line);
    }
    return out;
  }();
  return lines;
}

// The bytes of lines, for throughput.
inline int64_t TotalBytes(const std::vector<std::string>& lines) {
  int64_t n = 0;
  for (const std::string& l : lines) n += static_cast<int64_t>(l.size());
  return n;
}

}  // namespace qm::bench
