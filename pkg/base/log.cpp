/*
 * Formats log entries and console lines and sends each either to the live captures or to the real
 * streams, never to both. Log goes through one spdlog logger into RoutingSink, while PrintStdout
 * and PrintStderr go through Print; both paths end in WriteAll and, for standard error, in
 * CopyToFile. Captures register a pointer to their record in a global list that both paths check
 * first. The capture lock is released before anything is written, so a slow console does not hold
 * up the readers of a capture.
 */
#include "pkg/base/log.h"

#include <errno.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "pkg/base/log_file.h"
#include "pkg/base/text.h"

namespace qm::base {

struct LogCapture::Record {
  std::vector<std::string> messages;
  std::vector<std::string> lines;
  std::vector<std::string> stdout_lines;
  std::vector<std::string> stderr_lines;
};

namespace {

std::mutex g_capture_mu;  // guards g_captures and every Record
// Not owning: each record belongs to its LogCapture, which takes the pointer out again before the
// record is freed.
std::vector<LogCapture::Record*> g_captures;

std::mutex g_write_mu;  // one writer at a time, so partial writes never interleave

std::mutex g_file_mu;  // guards g_file, and is held through each append to it
std::shared_ptr<LogFile> g_file;

// Runs with g_file_mu held, so nothing called from Append may log through this logger; LogFile
// writes its own failures straight to standard error.
void CopyToFile(std::string_view entry) {
  std::lock_guard lock(g_file_mu);
  if (g_file) g_file->Append(entry);
}

// Loops because write may take only part of the data; the lock spans the whole loop so that
// another thread cannot get in between two parts.
void WriteAll(int fd, std::string_view data) {
  std::lock_guard lock(g_write_mu);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing console
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Hands each formatted entry to the live captures, or else to standard error.
class RoutingSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const std::string_view line(formatted.data(), formatted.size());
    {
      std::lock_guard lock(g_capture_mu);
      if (!g_captures.empty()) {
        // The formatter ends every entry with "\n", so line has at least one byte to drop.
        const std::string_view without_eol = line.substr(0, line.size() - 1);
        for (LogCapture::Record* r : g_captures) {
          r->messages.emplace_back(msg.payload.data(), msg.payload.size());
          r->lines.emplace_back(without_eol);
        }
        return;
      }
    }
    WriteAll(STDERR_FILENO, line);
    CopyToFile(line);
  }
  void flush_() override {}
};

spdlog::logger& Logger() {
  static spdlog::logger* logger = [] {
    auto sink = std::make_shared<RoutingSink>();
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local, "\n"));
    auto* l = new spdlog::logger("qm", std::move(sink));  // lives for the whole process
    // The lowest level, so that spdlog filters nothing out.
    l->set_level(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

// Replaces ASCII control characters by their escapes, so a message or key
// cannot break the line.
void AppendEscapingControls(std::string& out, std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) {
      out += c;
    } else {
      const std::string q = Quote(std::string_view(&c, 1));
      // Quote wraps its result in quotation marks, which are cut off here: a line feed gives four
      // characters, of which the middle two, a backslash and an n, are kept.
      out.append(q, 1, q.size() - 2);
    }
  }
}

// Finds out whether Quote escaped something by comparing lengths: plain text grows by exactly the
// two quotation marks. A value of a, backslash, b has 3 bytes but quotes to 6 instead of 5, so it
// needs quoting.
bool NeedsQuoting(std::string_view value, const std::string& quoted) {
  return value.empty() || quoted.size() != value.size() + 2 ||
         value.find_first_of(" =\"") != std::string_view::npos;
}

// field picks the list of the record that a capture files the line under.
void Print(int fd, std::string_view line, std::vector<std::string> LogCapture::Record::*field) {
  {
    std::lock_guard lock(g_capture_mu);
    if (!g_captures.empty()) {
      for (LogCapture::Record* r : g_captures) (r->*field).emplace_back(line);
      return;
    }
  }
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf += '\n';
  WriteAll(fd, buf);
  // Standard output is not part of the log, so only standard error lines are copied.
  if (fd == STDERR_FILENO) CopyToFile(buf);
}

}  // namespace

void Log(std::string_view message) {
  // The message is passed as a string view and not as a format string, so braces in it are written
  // as they stand.
  Logger().log(spdlog::log_clock::now(), spdlog::source_loc{}, spdlog::level::info,
               spdlog::string_view_t(message.data(), message.size()));
}

std::string FormatStructured(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  std::string out;
  AppendEscapingControls(out, msg);
  for (const auto& [key, value] : attrs) {
    out += ' ';
    AppendEscapingControls(out, key);
    out += '=';
    std::string quoted = Quote(value);
    if (NeedsQuoting(value, quoted)) {
      out += quoted;
    } else {
      out += value;
    }
  }
  return out;
}

void LogWarn(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  Log("WARN " + FormatStructured(msg, attrs));
}

void LogInfo(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  Log("INFO " + FormatStructured(msg, attrs));
}

void CopyLogTo(std::shared_ptr<LogFile> file) {
  // Waits for an append in progress, so once this returns the logger no longer writes to the
  // previous file.
  std::lock_guard lock(g_file_mu);
  g_file = std::move(file);
}

void PrintStdout(std::string_view line) {
  Print(STDOUT_FILENO, line, &LogCapture::Record::stdout_lines);
}

void PrintStderr(std::string_view line) {
  Print(STDERR_FILENO, line, &LogCapture::Record::stderr_lines);
}

LogCapture::LogCapture() : record_(std::make_unique<Record>()) {
  std::lock_guard lock(g_capture_mu);
  g_captures.push_back(record_.get());
}

LogCapture::~LogCapture() {
  {
    std::lock_guard lock(g_capture_mu);
    // Under the lock no other thread can be adding to the record, and once the pointer is gone
    // none can find it. Only then does record_ free it.
    g_captures.erase(std::find(g_captures.begin(), g_captures.end(), record_.get()));
  }
}

std::vector<std::string> LogCapture::Messages() const {
  // The copy is made before the lock is released, so other threads may go on logging meanwhile.
  std::lock_guard lock(g_capture_mu);
  return record_->messages;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(g_capture_mu);
  return record_->lines;
}

std::vector<std::string> LogCapture::StdoutLines() const {
  std::lock_guard lock(g_capture_mu);
  return record_->stdout_lines;
}

std::vector<std::string> LogCapture::StderrLines() const {
  std::lock_guard lock(g_capture_mu);
  return record_->stderr_lines;
}

// Searches the messages of log entries only, without their date and time; lines from PrintStdout
// and PrintStderr are not looked at.
bool LogCapture::Contains(std::string_view needle) const {
  std::lock_guard lock(g_capture_mu);
  return std::any_of(record_->messages.begin(), record_->messages.end(),
                     [&](const std::string& m) { return m.find(needle) != std::string::npos; });
}

}  // namespace qm::base
