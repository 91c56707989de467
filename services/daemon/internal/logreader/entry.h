// LogEntry: one physical line of the game log, its prefix and decoded JSON.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/chan.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace qm::logreader {

// The queue a resync's caller waits on: the consumer of the drain marker
// sends exactly one result (an empty optional for success).
using DrainAckChan = base::ChanPtr<std::optional<base::Error>>;

struct LogEntry {
  std::string raw;        // the line without its terminator ("\n", "\r\n")
  std::string timestamp;  // trimmed text before the JSON start (the whole prefix)
  base::json::value json; // the decoded object; null unless is_json
  bool is_json = false;
  bool from_backlog = false;
  bool drain_complete = false;  // set only on a resync's drain marker (no line)
  DrainAckChan drain_ack;       // only on the drain marker

  // The decoded object as a game-JSON view (absent unless is_json).
  base::json::Node Json() const { return is_json ? base::json::Node(json) : base::json::Node(); }
};

// Fills timestamp, json and is_json from raw. Never fails.
void parseJSON(LogEntry& entry);

}  // namespace qm::logreader
