// The real game logs the benchmarks run over, loaded once and split into
// lines the way the log reader splits them.
#pragma once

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

}  // namespace qm::bench
