/*
 * Builds the HTTP answers shared by the local API handlers. JSON answers, errors included, end in
 * WriteJSONText, while the 405 and the plain 404 write to the response directly. The method checks
 * answer a refusal themselves, so a handler has to return at once when they give false.
 */
#include "services/daemon/internal/localapi/answer.h"

#include <fmt/format.h>

#include "pkg/base/text.h"

namespace qm::localapi::detail {

void WriteJSONText(platform::ResponseWriter& w, bool head, int status, std::string_view json) {
  w.Headers().Set("Content-Type", "application/json");
  w.SetStatus(status);
  // The headers and status are already set, so HEAD gets those of the GET answer.
  if (head) return;
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json);
  body += '\n';
  w.Write(body);
}

void WriteJSONError(platform::ResponseWriter& w, std::string_view message, int status) {
  // The empty reason is dropped by Emit::OmitEmpty, which leaves the error key alone.
  WriteJSONText(w, false, status, base::json::Encode(ErrorAnswer{std::string(message), ""}));
}

void WriteJSONErrorWithReason(platform::ResponseWriter& w, std::string_view message,
                              std::string_view reason, int status) {
  WriteJSONText(w, false, status,
                base::json::Encode(ErrorAnswer{std::string(message), std::string(reason)}));
}

void WriteMethodNotAllowed(platform::ResponseWriter& w, std::string_view allow) {
  w.Headers().Set("Allow", std::string(allow));
  w.SetStatus(405);
}

bool RequireGet(const platform::ServerRequest& req, platform::ResponseWriter& w) {
  if (req.method == "GET" || req.method == "HEAD") return true;
  WriteMethodNotAllowed(w, "GET, HEAD");
  return false;
}

bool RequirePost(const platform::ServerRequest& req, platform::ResponseWriter& w) {
  if (req.method == "POST") return true;
  WriteMethodNotAllowed(w, "POST");
  return false;
}

void WriteNotFound(platform::ResponseWriter& w) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.SetStatus(404);
  w.Write("404 page not found\n");
}

void WriteNotWired(platform::ResponseWriter& w, std::string_view action) {
  WriteJSONError(
      w, fmt::format("{} not available \xe2\x80\x94 daemon not fully initialised", action), 503);
}

std::string RFC3339Seconds(base::TimePoint t) {
  // floor rounds towards the past, also before 1970, so 12:00:00.9 gives 12:00:00.
  return base::FormatRFC3339UTC(std::chrono::floor<std::chrono::seconds>(t));
}

int64_t SecondsSince(base::TimePoint start, const base::Clock& clock) {
  // The cast cuts towards zero: 1.9 s gives 1, and a start 1.5 s ahead of the clock gives -1.
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start).count();
}

}  // namespace qm::localapi::detail
