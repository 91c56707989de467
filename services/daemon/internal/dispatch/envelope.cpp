#include "services/daemon/internal/dispatch/envelope.h"

#include "pkg/base/crypto.h"

namespace qm::dispatch {

namespace detail {
base::Result<std::string> CompactPayload(std::string_view raw) {
  auto tree = base::json::Parse(raw);
  if (!tree) return base::Fail(tree.error());
  return base::json::WriteValue(*tree);
}
}  // namespace detail

void EnsureEventID(contract::DaemonEvent& event) {
  if (event.event_id.empty()) event.event_id = base::NewUUIDv4();
}

base::Result<std::string> EncodeEvent(const contract::DaemonEvent& event) {
  if (event.payload.text.empty() || event.payload_compact) return base::json::Encode(event);
  // Re-written from its tree, so the payload is checked, compact and escaped
  // like the envelope around it.
  auto payload = detail::CompactPayload(event.payload.text);
  if (!payload) return base::Fail(base::Wrap(payload.error(), "marshal event"));
  if (*payload == event.payload.text) return base::json::Encode(event);
  contract::DaemonEvent copy = event;
  copy.payload.text = std::move(*payload);
  return base::json::Encode(copy);
}

}  // namespace qm::dispatch
