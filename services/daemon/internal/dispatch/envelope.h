// Building and encoding event envelopes.
//
// An event travels as its encoded bytes: encoded once when it is first sent
// or buffered, and never encoded again for a retry, a bisection, the ring or
// a reload. The encoding is compact JSON with "<", ">" and "&" inside
// strings written as \u003c, \u003e and \u0026, in the envelope and in the
// payload alike.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "services/contract/event.h"

namespace qm::dispatch {

namespace detail {
// The payload's JSON text: a record through base::json::Encode; RawJSON and
// generic trees are re-written compactly. Fails with "json: ..." when a
// RawJSON text does not parse.
base::Result<std::string> CompactPayload(std::string_view raw);
}  // namespace detail

// An envelope of the given type, account and session, dated clock.Now() in
// UTC, with payload encoded as its JSON value; event_id is empty and
// sequence 0 until the event is queued or sent. Fails with "marshal payload:
// ..." (and gives no envelope) when the payload does not encode. No I/O.
template <class Payload>
base::Result<contract::DaemonEvent> BuildEvent(std::string event_type, std::string account_id,
                                               std::string session_id, const Payload& payload,
                                               base::Clock& clock = base::RealClock()) {
  contract::DaemonEvent event;
  if constexpr (std::is_same_v<Payload, base::json::RawJSON>) {
    auto text = detail::CompactPayload(payload.text);
    if (!text) return base::Fail(base::Wrap(text.error(), "marshal payload"));
    event.payload.text = std::move(*text);
  } else if constexpr (std::is_same_v<Payload, base::json::value>) {
    event.payload.text = base::json::WriteValue(payload);
  } else {
    event.payload.text = base::json::Encode(payload);
  }
  event.payload_compact = true;
  event.type = std::move(event_type);
  event.account_id = std::move(account_id);
  event.session_id = std::move(session_id);
  event.occurred_at = contract::FormatOccurredAt(clock.Now());
  return event;
}

// Gives the event a random version-4 UUID when it has no id yet.
void EnsureEventID(contract::DaemonEvent& event);

// The event's wire bytes. Fails with "marshal event: json: ..." when the
// payload is not one JSON value. A payload marked compact is taken as it
// stands.
base::Result<std::string> EncodeEvent(const contract::DaemonEvent& event);

}  // namespace qm::dispatch
