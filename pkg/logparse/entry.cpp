#include "pkg/logparse/entry.h"

#include <boost/json/monotonic_resource.hpp>
#include <utility>

namespace qm::logparse {

LogEntry ParseLine(std::string line) {
  LogEntry entry;
  entry.raw = std::move(line);
  const base::json::LogLineParts parts = base::json::SplitLogLine(entry.raw);
  if (parts.json.empty()) return entry;
  entry.timestamp.assign(parts.prefix);
  if (parts.json.front() != '{') return entry;
  // A fresh arena per line: twice as fast as the default heap, and freed
  // whole with the tree (one arena must not be reused across documents).
  // A tree takes about three times its text: one first block holds it.
  auto parsed = base::json::Parse(
      parts.json,
      boost::json::make_shared_resource<boost::json::monotonic_resource>(4 * parts.json.size()));
  if (!parsed || !parsed->is_object()) return entry;
  entry.json = std::make_shared<const base::json::value>(std::move(*parsed));
  entry.is_json = true;
  return entry;
}

}  // namespace qm::logparse
