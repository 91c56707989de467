// LogEntry: one physical line of the game log, its prefix and decoded JSON.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/chan.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "services/daemon/internal/logreader/line_arena.h"

namespace qm::logreader {

// The queue a resync's caller waits on: the consumer of the drain marker
// sends exactly one result (an empty optional for success).
using DrainAckChan = base::ChanPtr<std::optional<base::Error>>;

struct LogEntry {
  std::string raw;         // the line without its terminator ("\n", "\r\n")
  std::string timestamp;   // trimmed text before the JSON start (the whole prefix)
  base::json::value json;  // the decoded object; null unless is_json
  bool is_json = false;
  bool from_backlog = false;
  bool drain_complete = false;  // set only on a resync's drain marker (no line)
  DrainAckChan drain_ack;       // only on the drain marker

  LogEntry() = default;
  // A copy owns its tree on the default heap: a line's arena is not safe to
  // share between tasks.
  LogEntry(const LogEntry& other)
      : raw(other.raw),
        timestamp(other.timestamp),
        json(other.json, boost::json::storage_ptr()),
        is_json(other.is_json),
        from_backlog(other.from_backlog),
        drain_complete(other.drain_complete),
        drain_ack(other.drain_ack) {}
  LogEntry& operator=(const LogEntry& other) {
    if (this != &other) *this = LogEntry(other);
    return *this;
  }
  LogEntry(LogEntry&&) noexcept = default;
  // Boost.JSON's move assignment deep-copies a tree that lives in another
  // arena (every line has its own), so re-seat the tree instead.
  LogEntry& operator=(LogEntry&& other) noexcept {
    if (this == &other) return *this;
    raw = std::move(other.raw);
    timestamp = std::move(other.timestamp);
    json.~value();
    new (&json) base::json::value(std::move(other.json));
    is_json = other.is_json;
    from_backlog = other.from_backlog;
    drain_complete = other.drain_complete;
    drain_ack = std::move(other.drain_ack);
    return *this;
  }

  // The decoded object as a game-JSON view (absent unless is_json).
  base::json::Node Json() const { return is_json ? base::json::Node(json) : base::json::Node(); }
};

// Fills timestamp, json and is_json from raw. Never fails.
void ParseJSON(LogEntry& entry);

// A fresh entry for one line (without its terminator), ParseJSON applied.
LogEntry EntryFromLine(std::string_view line);

// As above, taking the line's text and putting its tree in an arena from
// arenas, which the entry keeps alive (see line_arena.h): what a reader
// does for each of its lines.
LogEntry EntryFromLine(std::string line, LineArenaPool& arenas);

}  // namespace qm::logreader
