#include "services/daemon/internal/logreader/entry.h"

#include <boost/json/monotonic_resource.hpp>
#include <memory>

namespace qm::logreader {

namespace {

// ParseJSON with the tree in an arena of arenas, or in a fresh one when null.
void DecodeLine(LogEntry& entry, LineArenaPool* arenas) {
  const base::json::LogLineParts parts = base::json::SplitLogLine(entry.raw);
  if (parts.json.empty()) return;
  entry.timestamp.assign(parts.prefix);
  // Only an object counts; a line whose first bracket is "[" never decodes.
  if (parts.json.front() != '{') return;
  // An arena per line: reusing one with release() fails after a few large
  // documents (Boost 1.81), and the tree lives as long as the entry.
  const std::string_view text = parts.json;
  auto parsed = base::json::Parse(
      text, arenas ? arenas->NewArena(text.size())
                   : boost::json::make_shared_resource<boost::json::monotonic_resource>());
  if (parsed && parsed->is_object()) {
    // Move-construct: boost::json's move assignment deep-copies a tree into
    // the target's own (default) storage.
    std::destroy_at(&entry.json);
    std::construct_at(&entry.json, std::move(*parsed));
    entry.is_json = true;
  }
}

}  // namespace

void ParseJSON(LogEntry& entry) { DecodeLine(entry, nullptr); }

LogEntry EntryFromLine(std::string_view line) {
  LogEntry entry;
  entry.raw.assign(line);
  ParseJSON(entry);
  return entry;
}

LogEntry EntryFromLine(std::string line, LineArenaPool& arenas) {
  LogEntry entry;
  entry.raw = std::move(line);
  DecodeLine(entry, &arenas);
  return entry;
}

}  // namespace qm::logreader
