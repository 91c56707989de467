// The answer writers every local API handler uses, so that every answer has
// one form: "Content-Type" "application/json", the status, and (except for
// HEAD) one JSON document with "<", ">" and "&" written as \u003c, \u003e and
// \u0026, followed by a line feed.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "pkg/base/clock.h"
#include "pkg/base/json.h"
#include "pkg/platform/http_server.h"

namespace qm::localapi::detail {

// The failure answer: {"error": ...} and, where the web app tells failures
// apart, "reason".
struct ErrorAnswer {
  std::string error;
  std::string reason;
  static constexpr auto JsonFields() {
    using base::json::Emit;
    using base::json::Field;
    return std::tuple{Field("error", &ErrorAnswer::error),
                      Field("reason", &ErrorAnswer::reason, Emit::OmitEmpty)};
  }
};

// The two-key answers of the actions and the uninstall.
struct StatusMessage {
  std::string status;
  std::string message;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("status", &StatusMessage::status),
                      Field("message", &StatusMessage::message)};
  }
};

// Writes the header and status; the document follows unless the request is
// HEAD.
void WriteJSONText(platform::ResponseWriter& w, bool head, int status, std::string_view json);

template <class T>
void WriteJSON(platform::ResponseWriter& w, const platform::ServerRequest& req, int status,
               const T& value) {
  if (req.method == "HEAD") return WriteJSONText(w, true, status, {});
  WriteJSONText(w, false, status, base::json::Encode(value));
}

// {"error": message}, whatever the method.
void WriteJSONError(platform::ResponseWriter& w, std::string_view message, int status);
// {"error": message, "reason": reason}, whatever the method.
void WriteJSONErrorWithReason(platform::ResponseWriter& w, std::string_view message,
                              std::string_view reason, int status);

// 405 with "Allow" set to allow and no body.
void WriteMethodNotAllowed(platform::ResponseWriter& w, std::string_view allow);

// True for GET and HEAD; otherwise answers 405 "Allow: GET, HEAD" and
// returns false.
bool RequireGet(const platform::ServerRequest& req, platform::ResponseWriter& w);
// True for POST; otherwise answers 405 "Allow: POST" and returns false.
bool RequirePost(const platform::ServerRequest& req, platform::ResponseWriter& w);

// The plain-text 404 of an unknown path.
void WriteNotFound(platform::ResponseWriter& w);

// 503 {"error": "<action> not available — daemon not fully initialised"}: the
// service core has not wired the action yet.
void WriteNotWired(platform::ResponseWriter& w, std::string_view action);

// Decodes the request body's first JSON value into record; on a failure
// (no body, one over the limit, not JSON, a wrong type) answers 400
// {"error": "invalid request body"} and returns false.
template <class T>
bool ReadJSONBody(const platform::ServerRequest& req, platform::ResponseWriter& w, T& record) {
  auto body = req.Body();
  if (body && base::json::DecodeInto(*body, record)) return true;
  WriteJSONError(w, "invalid request body", 400);
  return false;
}

// t in UTC as RFC 3339 with whole seconds: "2026-01-01T00:00:00Z".
std::string RFC3339Seconds(base::TimePoint t);
// Whole seconds from start to the clock's now, truncated.
int64_t SecondsSince(base::TimePoint start, const base::Clock& clock);

}  // namespace qm::localapi::detail
