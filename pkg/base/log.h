// The process-wide logger and the two line-atomic console writers.
//
// Every log entry goes to standard error as one write:
//   "2026/12/15 05:39:02 <message>\n"   (local date and time)
// A message may span several lines (the crash guard's stack); it is still one
// entry and one write, so entries from different tasks never interleave.
// All functions here are safe to call from any task and never throw (only
// Logf's formatting can, on allocation failure).
//
// Tests observe output with LogCapture instead of reading the real streams.
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::base {

// Writes one log entry with this message, as given (no escaping).
void Log(std::string_view message);

// Writes one log entry from a fmt format string: Logf("[daemon] stop: {}", reason).
template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// One key=value attribute of a structured entry.
using LogAttr = std::pair<std::string_view, std::string>;

// Structured entries: "<date> <time> WARN <msg> key=value key2=value2".
// A value is written bare unless it is empty or contains a space, '=', '"',
// or anything Quote would escape (a control character, a backslash, invalid
// UTF-8, a non-printable code point); then it is written as Quote(value).
// In msg and in keys every ASCII control character is replaced by its Quote
// escape (a line feed becomes the two characters \n), so no input can start
// a forged log line.
void LogWarn(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
void LogInfo(std::string_view msg, std::initializer_list<LogAttr> attrs = {});

// The text after the level word that LogWarn/LogInfo would write.
std::string FormatStructured(std::string_view msg, std::initializer_list<LogAttr> attrs);

// Writes line plus "\n" to standard output in one write (console notices
// such as "[INFO] Log file recreated after rotation: ...").
void PrintStdout(std::string_view line);

// Writes line plus "\n" to standard error in one write, without the log
// prefix ("error: ..." before exiting).
void PrintStderr(std::string_view line);

// While alive, records what the functions above write instead of writing it
// to the real streams. Captures may nest or overlap (one per test is usual);
// each live capture records everything. Lines are recorded without their
// trailing "\n".
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Log entries: messages only, and the full lines with date and time.
  std::vector<std::string> Messages() const;
  std::vector<std::string> Lines() const;
  // Lines given to PrintStdout and PrintStderr.
  std::vector<std::string> StdoutLines() const;
  std::vector<std::string> StderrLines() const;

  // Whether some log message contains needle.
  bool Contains(std::string_view needle) const;

  struct Record;  // implementation detail

 private:
  std::unique_ptr<Record> record_;
};

}  // namespace qm::base
