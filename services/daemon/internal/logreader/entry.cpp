#include "services/daemon/internal/logreader/entry.h"

#include <boost/json/monotonic_resource.hpp>
#include <memory>
#include <new>
#include <optional>

#include "pkg/base/text.h"

namespace qm::logreader {

namespace detail {

// One request string's tree and the arena it lives in. The first block is
// inline: a request text is usually a few hundred bytes, so most trees cost
// this one allocation.
struct RequestDecode {
  explicit RequestDecode(std::string_view text) : parsed(base::json::Parse(text, &arena)) {
    Unwrap();
  }

  // The wrapper of older clients: a "TransId" beside a "Payload" text.
  void Unwrap() {
    if (!parsed || !parsed->is_object()) return;
    const base::json::object& wrapper = parsed->get_object();
    const base::json::value* payload = wrapper.if_contains("Payload");
    if (!wrapper.contains("TransId") || payload == nullptr || !payload->is_string()) return;
    auto inner = base::json::Parse(payload->get_string(), &arena);
    if (!inner) {
      unwrapped.emplace(base::Fail(base::Wrap(inner.error(), "unwrap request Payload")));
    } else {
      unwrapped.emplace(std::move(inner));
    }
  }

  unsigned char first_block[2048];
  boost::json::monotonic_resource arena{first_block, sizeof first_block};
  base::Result<base::json::value> parsed;                    // destroyed before the arena
  std::optional<base::Result<base::json::value>> unwrapped;  // likewise
};

}  // namespace detail

namespace {

// Decodes text (the JSON of entry.raw, an object's text) into entry, the
// tree in an arena of arenas, or in a fresh one when null.
void DecodeObject(LogEntry& entry, std::string_view text, LineArenaPool* arenas,
                  const base::json::PruneRules* prune) {
  // An arena per line: reusing one with release() fails after a few large
  // documents (Boost 1.81), and the tree lives as long as the entry.
  base::OwnedArena arena;
  if (arenas) {
    arena = arenas->NewOwnedArena(text.size());
  } else {
    auto fresh = std::make_shared<boost::json::monotonic_resource>();
    arena.storage = boost::json::storage_ptr(fresh.get());
    arena.owner = std::move(fresh);
  }
  auto parsed = base::json::ParseLogLine(text, arena.storage, prune);
  if (parsed && parsed->is_object()) {
    // Move-construct: boost::json's move assignment deep-copies a tree into
    // the target's own (default) storage. The old tree goes before its arena.
    std::destroy_at(&entry.json);
    std::construct_at(&entry.json, std::move(*parsed));
    entry.arena = std::move(arena.owner);
    entry.is_json = true;
  }
}

// ParseJSON with the tree in an arena of arenas, or in a fresh one when null;
// a line skip says yes to is left undecoded, and so, with defer, is a line
// OpensWithKey.
void DecodeLine(LogEntry& entry, LineArenaPool* arenas, LineSkip skip, bool defer,
                const base::json::PruneRules* prune) {
  const base::json::LogLineParts parts = base::json::SplitLogLine(entry.raw);
  if (parts.json.empty()) return;
  entry.timestamp.assign(parts.prefix);
  // Only an object counts; a line whose first bracket is "[" never decodes.
  if (parts.json.front() != '{') return;
  if (skip && skip(entry.raw)) {
    entry.tree_skipped = true;
    return;
  }
  if (defer && OpensWithKey(parts.json)) {
    entry.tree_deferred = true;
    return;
  }
  DecodeObject(entry, parts.json, arenas, prune);
}

// The moved-from entry's json is left null on the heap: it must not point
// into the arena that went with the tree.
void ResetToHeap(base::json::value& json) {
  std::destroy_at(&json);
  std::construct_at(&json);
}

}  // namespace

LogEntry::LogEntry(LogEntry&& other) noexcept
    : raw(std::move(other.raw)),
      timestamp(std::move(other.timestamp)),
      arena(std::move(other.arena)),
      json(std::move(other.json)),
      is_json(other.is_json),
      tree_skipped(other.tree_skipped),
      tree_deferred(other.tree_deferred),
      from_backlog(other.from_backlog),
      drain_complete(other.drain_complete),
      drain_ack(std::move(other.drain_ack)),
      request_(other.request_.exchange(nullptr, std::memory_order_acq_rel)) {
  ResetToHeap(other.json);
}

LogEntry& LogEntry::operator=(LogEntry&& other) noexcept {
  if (this == &other) return *this;
  raw = std::move(other.raw);
  timestamp = std::move(other.timestamp);
  // The old tree goes before its arena.
  json.~value();
  new (&json) base::json::value(std::move(other.json));
  ResetToHeap(other.json);
  arena = std::move(other.arena);
  is_json = other.is_json;
  tree_skipped = other.tree_skipped;
  tree_deferred = other.tree_deferred;
  from_backlog = other.from_backlog;
  drain_complete = other.drain_complete;
  drain_ack = std::move(other.drain_ack);
  delete request_.exchange(other.request_.exchange(nullptr, std::memory_order_acq_rel),
                           std::memory_order_acq_rel);
  return *this;
}

LogEntry::~LogEntry() { delete request_.load(std::memory_order_acquire); }

const base::Result<base::json::value>* LogEntry::RequestJSON() const {
  if (detail::RequestDecode* done = request_.load(std::memory_order_acquire)) return &done->parsed;
  const std::string_view text = Json()["request"].Str();
  if (text.empty()) return nullptr;
  auto fresh = std::make_unique<detail::RequestDecode>(text);
  detail::RequestDecode* first = nullptr;
  // Two tasks may decode at once: the first to publish wins, the other's
  // tree is dropped.
  if (!request_.compare_exchange_strong(first, fresh.get(), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
    return &first->parsed;
  }
  return &fresh.release()->parsed;
}

const base::Result<base::json::value>* LogEntry::RequestBodyJSON() const {
  const base::Result<base::json::value>* request = RequestJSON();
  if (request == nullptr) return nullptr;
  const detail::RequestDecode* done = request_.load(std::memory_order_acquire);
  return done->unwrapped ? &*done->unwrapped : request;
}

bool RequestTextNamesKey(std::string_view text, std::string_view key) {
  for (size_t at = text.find(key, 1); at != std::string_view::npos; at = text.find(key, at + 1)) {
    const size_t end = at + key.size();
    if (end >= text.size() || text[at - 1] != '"') continue;
    if (text[end] == '"') return true;
    if (at >= 2 && text[at - 2] == '\\' && end + 1 < text.size() && text[end] == '\\' &&
        text[end + 1] == '"') {
      return true;
    }
  }
  return false;
}

bool OpensWithKey(std::string_view object_text) {
  const size_t key = object_text.find_first_not_of(" \t\r\n", 1);
  return key != std::string_view::npos && object_text[key] == '"';
}

bool MayHoldFold(std::string_view json_text, std::string_view lower) {
  if (lower.empty() || base::json::HasUnicodeEscape(json_text)) return true;
  // Hop between occurrences of one letter of the word (memchr is fast), in
  // either case, and compare the word around it. The letter is the first
  // that is not a hex digit: request texts are dense with hex ids.
  size_t anchor = 0;
  while (anchor + 1 < lower.size() && lower[anchor] >= 'a' && lower[anchor] <= 'f') ++anchor;
  const char letter = lower[anchor];
  const bool has_upper = letter >= 'a' && letter <= 'z';
  for (char c : {letter, static_cast<char>(has_upper ? letter - 'a' + 'A' : letter)}) {
    for (size_t at = json_text.find(c, anchor); at != std::string_view::npos;
         at = json_text.find(c, at + 1)) {
      if (base::EqualFoldAscii(json_text.substr(at - anchor, lower.size()), lower)) return true;
    }
    if (!has_upper) break;
  }
  return false;
}

void ParseJSON(LogEntry& entry) { DecodeLine(entry, nullptr, nullptr, false, nullptr); }

LogEntry EntryFromLine(std::string_view line) {
  LogEntry entry;
  entry.raw.assign(line);
  ParseJSON(entry);
  return entry;
}

LogEntry EntryFromLine(std::string line, LineArenaPool& arenas, LineSkip skip, bool defer,
                       const base::json::PruneRules* prune) {
  LogEntry entry;
  entry.raw = std::move(line);
  DecodeLine(entry, &arenas, skip, defer, prune);
  return entry;
}

void DecodeDeferred(LogEntry& entry, LineArenaPool& arenas, const base::json::PruneRules* prune) {
  if (!entry.tree_deferred) return;
  entry.tree_deferred = false;
  DecodeObject(entry, base::json::SplitLogLine(entry.raw).json, &arenas, prune);
}

}  // namespace qm::logreader
