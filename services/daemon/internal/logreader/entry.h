// LogEntry: one physical line of the game log, its prefix and decoded JSON.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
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

namespace detail {
struct RequestDecode;  // entry.cpp
}

struct LogEntry {
  std::string raw;        // the line without its terminator ("\n", "\r\n")
  std::string timestamp;  // trimmed text before the JSON start (the whole prefix)
  // The memory of a decoded tree, which holds only a plain pointer to it (so
  // it is freed whole, never walked); null for a tree on the heap. Declared
  // before json: the tree goes first. A tree moved out of json must die
  // before the entry does.
  std::shared_ptr<boost::json::memory_resource> arena;
  base::json::value json;  // the decoded object; null unless is_json
  bool is_json = false;
  // A JSON line its reader was told no consumer keeps (LineSkip): not
  // decoded, so json is null and is_json false, but it is no undecodable
  // line; timestamp is set.
  bool tree_skipped = false;
  // A JSON line its reader left for the consumer to decode (see
  // PollerConfig::defer_decode): json stays null and is_json false until
  // DecodeDeferred; timestamp is set.
  bool tree_deferred = false;
  bool from_backlog = false;
  // Set only on a drain marker (no line): after a resync, or, without
  // drain_ack, after a start's backlog.
  bool drain_complete = false;
  DrainAckChan drain_ack;  // only on a resync's drain marker

  LogEntry() = default;
  // A copy owns its tree on the default heap: a line's arena is not safe to
  // share between tasks. It decodes its request again when asked.
  LogEntry(const LogEntry& other)
      : raw(other.raw),
        timestamp(other.timestamp),
        json(other.json, boost::json::storage_ptr()),
        is_json(other.is_json),
        tree_skipped(other.tree_skipped),
        tree_deferred(other.tree_deferred),
        from_backlog(other.from_backlog),
        drain_complete(other.drain_complete),
        drain_ack(other.drain_ack) {}
  LogEntry& operator=(const LogEntry& other) {
    if (this != &other) *this = LogEntry(other);
    return *this;
  }
  LogEntry(LogEntry&& other) noexcept;
  // Boost.JSON's move assignment deep-copies a tree that lives in another
  // arena (every line has its own), so this re-seats the tree instead.
  LogEntry& operator=(LogEntry&& other) noexcept;
  ~LogEntry();

  // The decoded object as a game-JSON view (absent unless is_json).
  base::json::Node Json() const { return is_json ? base::json::Node(json) : base::json::Node(); }

  // The top-level "request" string decoded as one JSON value: the tree, or
  // the error Parse gives for the text. nullptr when "request" is not a
  // non-empty string. Decoded on the first call and kept with the entry, so
  // classification and every parser that reads the request share one
  // decode; later edits of json are not seen. Safe from several tasks at
  // once; the result lives as long as the entry (a move takes it along).
  const base::Result<base::json::value>* RequestJSON() const;

  // RequestJSON() when it is an object, else an absent node.
  base::json::Node RequestObject() const {
    const base::Result<base::json::value>* r = RequestJSON();
    return r && *r && (*r)->is_object() ? base::json::Node(**r) : base::json::Node();
  }

  // The request itself, for readers of joins and picks: RequestJSON(), or,
  // when that is the wrapper older clients write ({"Type":...,"TransId":...,
  // "Payload":"<the request's JSON text>"}), its Payload decoded, or the
  // error "unwrap request Payload: <cause>" when that text is no JSON.
  // nullptr exactly when RequestJSON() is. Decoded with the request, once.
  const base::Result<base::json::value>* RequestBodyJSON() const;

  // RequestBodyJSON() when it is an object, else an absent node.
  base::json::Node RequestBodyObject() const {
    const base::Result<base::json::value>* r = RequestBodyJSON();
    return r && *r && (*r)->is_object() ? base::json::Node(**r) : base::json::Node();
  }

 private:
  mutable std::atomic<detail::RequestDecode*> request_{nullptr};  // owned; set once
};

// Decodes the entry's request string into record as DecodeWholeInto decodes
// the text, from the tree RequestJSON() keeps: the same result, the same
// errors. Precondition: RequestJSON() is not nullptr.
template <class T>
base::Result<void> DecodeRequestInto(const LogEntry& entry, T& record) {
  const base::Result<base::json::value>& request = *entry.RequestJSON();
  if (!request) return base::Fail(request.error());
  return base::json::DecodeValue(*request, record);
}

// As DecodeRequestInto, from RequestBodyJSON(). Precondition: RequestJSON()
// is not nullptr.
template <class T>
base::Result<void> DecodeRequestBodyInto(const LogEntry& entry, T& record) {
  const base::Result<base::json::value>& request = *entry.RequestBodyJSON();
  if (!request) return base::Fail(request.error());
  return base::json::DecodeValue(*request, record);
}

// Whether a request text names key as a JSON key: key between double quotes,
// or between escaped ones, as in the Payload text of a wrapped request
// (see LogEntry::RequestBodyJSON). A skim that needs no decode.
bool RequestTextNamesKey(std::string_view request_text, std::string_view key);

// Whether decoding the JSON text json_text could yield lower (a lower-case
// ASCII word) in any letter case: the text holds it literally, or has a \u
// escape that might spell it. Lets a reader skip decoding a request string
// that cannot hold the key it looks for.
bool MayHoldFold(std::string_view json_text, std::string_view lower);

// Whether object_text, from its "{" on, begins with a key: such a line is
// delivered whether or not it decodes (TextResponses::Deliverable), so its
// decode may wait for the consumer.
bool OpensWithKey(std::string_view object_text);

// Fills timestamp, json and is_json from raw. Never fails.
void ParseJSON(LogEntry& entry);

// A fresh entry for one line (without its terminator), ParseJSON applied.
LogEntry EntryFromLine(std::string_view line);

// Given a whole line whose text from its first "{" is an object, whether no
// consumer keeps it, so that its tree need not be built. It must answer
// false whenever in doubt.
using LineSkip = bool (*)(std::string_view line);

// As above, taking the line's text and putting its tree in an arena from
// arenas, which the entry keeps alive (see line_arena.h): what a reader
// does for each of its lines. A line skip says yes to is not decoded: the
// entry gets its timestamp and tree_skipped. With defer, a line whose object
// opens with a key (so that it is kept whether or not it decodes) is left
// for DecodeDeferred: the entry gets its timestamp and tree_deferred. The
// members prune names (base::json::PruneRules) are left out of every tree;
// null keeps them all.
LogEntry EntryFromLine(std::string line, LineArenaPool& arenas, LineSkip skip = nullptr,
                       bool defer = false, const base::json::PruneRules* prune = nullptr);

// Decodes an entry its reader deferred (tree_deferred) as EntryFromLine would
// have, its tree in an arena from arenas; any other entry is left as it is.
void DecodeDeferred(LogEntry& entry, LineArenaPool& arenas,
                    const base::json::PruneRules* prune = nullptr);

}  // namespace qm::logreader
