#include "services/daemon/internal/dispatch/ring_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "pkg/base/json.h"
#include "pkg/base/line_reader.h"
#include "pkg/base/log.h"
#include "pkg/base/os_error.h"
#include "pkg/base/text.h"

namespace qm::dispatch {
namespace {

// The step of a failed atomic write as the buffer's errors name it; the
// helper's errors begin with the system call they come from.
std::string_view SaveStep(const base::Error& err) {
  const std::string& msg = err.message();
  const std::string_view op = std::string_view(msg).substr(0, msg.find(' '));
  if (op == "mkdir") return "mkdir";
  if (op == "write") return "write";
  if (op == "fsync") return "sync";
  if (op == "close") return "close";
  if (op == "rename") return "rename";
  return "create temp";
}

}  // namespace

namespace detail {

bool Emittable(const contract::DaemonEvent& event) {
  if (event.type.empty()) return false;
  const std::string_view payload = base::TrimSpace(event.payload.text);
  return !payload.empty() && payload != "null";
}

}  // namespace detail

RingBuffer::RingBuffer(size_t capacity) : cap_(capacity < 1 ? 1 : capacity) {}

void RingBuffer::Enqueue(std::string_view bytes) {
  std::string copy(bytes);
  std::lock_guard lock(mu_);
  if (items_.size() >= cap_) {
    items_.pop_front();
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  items_.push_back(std::move(copy));
}

std::vector<std::string> RingBuffer::Drain() {
  std::deque<std::string> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(items_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

size_t RingBuffer::Len() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

base::Result<void> RingBuffer::SaveTo(const std::string& path) const {
  return SaveWith(path, [](const std::string& p, std::string_view data,
                           const base::AtomicWriteOptions& options) {
    return base::AtomicWriteFile(p, data, options);
  });
}

base::Result<void> RingBuffer::SaveWith(const std::string& path, const WriteFileFn& write) const {
  std::deque<std::string> items;
  {
    std::lock_guard lock(mu_);
    items = items_;
  }
  if (items.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::Wrapf(base::PathError("remove", path, errno),
                                    "dispatch buffer: remove {}", base::Quote(path)));
    }
    return {};
  }

  std::string data;
  size_t total = 0;
  for (const std::string& item : items) total += item.size() + 1;
  data.reserve(total);
  for (const std::string& item : items) {
    if (item.find_first_of("\r\n") == std::string::npos) {
      data += item;
    } else {
      // A line break inside an entry would split it into two lines.
      auto tree = base::json::Parse(item);
      if (!tree) {
        base::Logf("[dispatch] buffer save: skipping malformed item: {}", tree.error().message());
        continue;
      }
      data += base::json::WriteValue(*tree);
    }
    data += '\n';
  }

  const std::string base_name = std::filesystem::path(path).filename().string();
  auto written =
      write(path, data, {.temp_pattern = base_name + ".tmp-*", .mode = 0600, .fsync = true});
  if (!written) {
    return base::Fail(
        base::Wrapf(written.error(), "dispatch buffer: {}", SaveStep(written.error())));
  }
  return {};
}

RingBuffer::LoadResult RingBuffer::LoadFrom(const std::string& path) {
  LoadResult result;
  auto file = base::OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (!file) {
    if (!base::IsNotExist(file.error())) {
      result.error = base::Wrapf(file.error(), "dispatch buffer: open {}", base::Quote(path));
    }
    return result;
  }
  // The limit counts the line without its line feed.
  base::LineReader lines(file->Get(), kMaxBufferLineBytes - 1);
  for (;;) {
    auto line = lines.Next();
    if (!line) {
      result.error = base::Wrapf(line.error(), "dispatch buffer: read {}", base::Quote(path));
      return result;
    }
    if (!*line) break;
    const std::string_view text = base::TrimSpace(**line);
    if (text.empty()) continue;
    auto event = base::json::DecodeWhole<contract::DaemonEvent>(text);
    if (!event) {
      base::Logf("[dispatch] buffer load: skipping unparseable line: {}", event.error().message());
      ++result.skipped;
      continue;
    }
    if (!detail::Emittable(*event)) {
      base::Logf("[dispatch] buffer load: skipping un-emittable event type={}",
                 base::Quote(event->type));
      ++result.skipped;
      continue;
    }
    Enqueue(text);
    ++result.enqueued;
  }
  return result;
}

}  // namespace qm::dispatch
