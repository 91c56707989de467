// A real game log repeated into a large temporary file, and reading it as a
// replay does: from disk, entry by entry, long enough that set-up costs
// vanish.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "services/daemon/internal/logreader/reader.h"

namespace qm::bench {

struct RepeatedLog {
  std::string dir;      // the temporary folder, removed with this
  std::string path;     // dir + "/Player.log"
  std::string content;  // the file's bytes

  RepeatedLog() = default;
  RepeatedLog(const RepeatedLog&) = delete;
  RepeatedLog& operator=(const RepeatedLog&) = delete;
  ~RepeatedLog() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// The fixture log `name` (under logs/) repeated whole until the file holds at
// least `bytes`; made once per (name, bytes) and removed at exit. nullptr
// when the fixture is absent or the file cannot be written.
inline const RepeatedLog* LoadRepeatedLog(const std::string& name, size_t bytes) {
  static std::map<std::pair<std::string, size_t>, std::unique_ptr<RepeatedLog>> made;
  auto& slot = made[{name, bytes}];
  if (slot) return slot.get();
  std::ifstream in(std::filesystem::path(QM_FIXTURES_DIR) / "logs" / name, std::ios::binary);
  const std::string one{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (one.empty()) return nullptr;
  auto log = std::make_unique<RepeatedLog>();
  std::string pattern = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return nullptr;
  log->dir = pattern;
  log->path = log->dir + "/Player.log";
  log->content.reserve(bytes + one.size());
  while (log->content.size() < bytes) log->content += one;
  std::ofstream out(log->path, std::ios::binary);
  out << log->content;
  if (!out.flush()) return nullptr;
  slot = std::move(log);
  return slot.get();
}

// Reads path to the end with a Reader, as a replay does, handing each entry
// to f; false with the error text in *why when opening or reading fails.
template <class F>  // f(const logreader::LogEntry&)
bool ReadEntries(const std::string& path, F&& f, std::string* why) {
  auto reader = logreader::NewReader(path);
  if (!reader) {
    *why = reader.error().message();
    return false;
  }
  for (;;) {
    auto entry = (*reader)->ReadEntry();
    if (!entry) {
      *why = entry.error().message();
      return false;
    }
    if (!*entry) return true;
    f(**entry);
  }
}

}  // namespace qm::bench
