// LogEntry: one line of a game's window of game-rules-engine lines, split
// into its prefix and its decoded JSON object.
//
// The library's own entry, smaller than the log reader's (no backlog or
// drain fields): callers hold windows of raw lines and turn each into an
// entry with ParseLine.
//
//   std::vector<logparse::LogEntry> entries;
//   for (std::string& line : window) {
//     logparse::LogEntry e = logparse::ParseLine(std::move(line));
//     if (e.is_json) entries.push_back(std::move(e));
//   }
#pragma once

#include <memory>
#include <string>

#include "pkg/base/json.h"

namespace qm::logparse {

struct GRELine;  // message.h

struct LogEntry {
  std::string raw;        // the line as passed in
  std::string timestamp;  // trimmed text before the JSON; empty when the JSON starts the line
  // The decoded object, shared and never changed after ParseLine: copies of
  // an entry share one tree, which any number of tasks may read at once, and
  // which keeps its own memory alive. Null unless is_json.
  std::shared_ptr<const base::json::value> json;
  bool is_json = false;  // the text from the split point on decoded as one JSON object
  // The line already read into its game's model (ReadGRELine), or null.
  // When set, every derivation of message.h and plays.h reads it instead of
  // json, which may then be null (is_json stays true).
  std::shared_ptr<GRELine> model;

  // The decoded object as a game-JSON view (absent unless is_json).
  base::json::Node Json() const {
    return is_json ? base::json::Node(json.get()) : base::json::Node();
  }
};

// A new entry with raw = line: the line is split at its first "{" (else its
// first "[") and the rest decoded as one JSON object. Never fails: a line
// without "{" and "[" gives an empty timestamp and is_json false; a line
// whose rest is invalid JSON, has text after the value or is not an object
// (a list) gives is_json false with the prefix kept as timestamp.
//
// The tree lives in an arena whose first block comes from one pool shared by
// every caller (base/line_arena.h): blocks of trees already destroyed serve
// later lines, on any task, and up to 16 MiB of them wait for the next
// window. Nothing else is kept between calls.
LogEntry ParseLine(std::string line);

}  // namespace qm::logparse
