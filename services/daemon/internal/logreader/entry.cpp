#include "services/daemon/internal/logreader/entry.h"

#include <memory>

#include <boost/json/monotonic_resource.hpp>

#include "pkg/base/text.h"

namespace qm::logreader {

void ParseJSON(LogEntry& entry) {
  std::string_view raw = entry.raw;
  size_t start = raw.find('{');
  if (start == std::string_view::npos) start = raw.find('[');
  if (start == std::string_view::npos) return;
  if (start > 0) entry.timestamp = std::string(base::TrimSpace(raw.substr(0, start)));
  // Only an object counts; a line whose first bracket is "[" never decodes.
  if (raw[start] != '{') return;
  // A fresh arena per line: reusing one with release() fails after a few
  // large documents (Boost 1.81), and the tree lives as long as the entry.
  auto parsed = base::json::Parse(
      raw.substr(start), boost::json::make_shared_resource<boost::json::monotonic_resource>());
  if (parsed && parsed->is_object()) {
    // Move-construct: boost::json's move assignment deep-copies a tree into
    // the target's own (default) storage.
    std::destroy_at(&entry.json);
    std::construct_at(&entry.json, std::move(*parsed));
    entry.is_json = true;
  }
}

LogEntry EntryFromLine(std::string_view line) {
  LogEntry entry;
  entry.raw.assign(line);
  ParseJSON(entry);
  return entry;
}

}  // namespace qm::logreader
