#include "pkg/logparse/entry.h"

#include <utility>

#include "pkg/base/line_arena.h"

namespace qm::logparse {

namespace {

// Free blocks kept for the next window: a whole game's lines (the 2020
// game's 131 lines take 9.5 MiB of blocks), so a flush does not take its
// memory fresh from the system, and page-fault it in, every time.
constexpr size_t kWindowArenaKeepBytes = 16 << 20;

// One pool for every caller: a window's trees die together, and the next
// window's lines take their blocks.
base::LineArenaPool& Arenas() {
  static base::LineArenaPool pool(kWindowArenaKeepBytes);
  return pool;
}

}  // namespace

LogEntry ParseLine(std::string line) {
  LogEntry entry;
  entry.raw = std::move(line);
  const base::json::LogLineParts parts = base::json::SplitLogLine(entry.raw);
  if (parts.json.empty()) return entry;
  entry.timestamp.assign(parts.prefix);
  if (parts.json.front() != '{') return entry;
  auto parsed = base::json::ParseLogLine(parts.json, Arenas().NewArena(parts.json.size()));
  if (!parsed || !parsed->is_object()) return entry;
  entry.json = std::make_shared<const base::json::value>(std::move(*parsed));
  entry.is_json = true;
  return entry;
}

}  // namespace qm::logparse
