// Scrubbing text before it leaves the machine (crash reports, the logged
// shutdown reason, the diagnostics answer).
#pragma once

#include <string>
#include <string_view>

namespace qm::sentryhook {

// Replaces every match of twelve fixed patterns with "[REDACTED]": bearer
// tokens, sign-in service keys, crash-report addresses, API-key assignments,
// JSON web tokens, e-mail addresses, sign-in service ids, UUIDs, code and
// state parameters, secret query parameters and secret JSON members. The
// patterns run in that order, each over the previous one's output, so an
// earlier one may consume what a later one would match. Linear in the
// text's length (RE2); safe from any task.
std::string Scrub(std::string_view text);

// The replacement text.
inline constexpr std::string_view kRedacted = "[REDACTED]";

}  // namespace qm::sentryhook
