// DaemonEvent: the envelope every event to the cloud API travels in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>

#include "pkg/base/json.h"

namespace qm::contract {

struct DaemonEvent {
  std::string type;        // one of the names in event_types.h
  std::string account_id;  // from the configuration; may be empty
  std::string event_id;    // UUIDv4 text, given at queue/send time when empty
  std::string session_id;  // this process's session id
  uint64_t sequence = 0;   // per-process counter; the first event gets 1
  // RFC 3339 UTC text ("Z", fraction without trailing zeros); build it with
  // FormatOccurredAt so every envelope writes the moment the same way.
  std::string occurred_at;
  base::json::RawJSON payload;  // the encoded payload record, embedded as a value
  // payload.text is already written as the envelope writes it (compact,
  // "<", ">" and "&" escaped): BuildEvent's and base::json::Encode's text.
  // Not sent; false makes the encoder check and rewrite the text.
  bool payload_compact = false;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{
        Field("type", &DaemonEvent::type),         Field("account_id", &DaemonEvent::account_id),
        Field("event_id", &DaemonEvent::event_id), Field("session_id", &DaemonEvent::session_id),
        Field("sequence", &DaemonEvent::sequence), Field("occurred_at", &DaemonEvent::occurred_at),
        Field("payload", &DaemonEvent::payload),
    };
  }
};

// The envelope's form of a moment: UTC, up to nine fractional digits with
// trailing zeros dropped (no decimal point at a whole second), zone "Z".
std::string FormatOccurredAt(std::chrono::system_clock::time_point t);

}  // namespace qm::contract
