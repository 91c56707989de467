// The game-rules-engine lines of the real 2020 session log (the shared
// fixture folder's logs/), decoded, for tests that replay its game.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/base/json.h"

namespace qm::mulligan {

// Every line of the log that is one JSON object carrying greToClientEvent,
// in file order; empty when the file cannot be read.
inline std::vector<base::json::value> FixtureSessionGreLines(
    const std::filesystem::path& logs_dir) {
  std::vector<base::json::value> lines;
  std::ifstream in(logs_dir / "session-2020-07-match.log", std::ios::binary);
  for (std::string text; std::getline(in, text);) {
    if (text.empty() || text[0] != '{' || text.find("greToClientEvent") == std::string::npos)
      continue;
    if (auto v = base::json::Parse(text)) lines.push_back(std::move(*v));
  }
  return lines;
}

}  // namespace qm::mulligan
