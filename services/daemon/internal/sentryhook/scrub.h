// Scrubbing text before it leaves the machine (crash reports, the logged
// shutdown reason, the diagnostics answer).
#pragma once

#include <string>
#include <string_view>

namespace qm::sentryhook {

// Writes the user's home folder (install::HomeDir(), read once at start) as
// "~" where it begins a path (see detail::ShortenHome), then replaces every
// match of twelve fixed patterns with "[REDACTED]": bearer tokens, sign-in
// service keys, crash-report addresses, API-key assignments, JSON web
// tokens, e-mail addresses, sign-in service ids, UUIDs, code and state
// parameters, secret query parameters and secret JSON members. The patterns
// run in that order, each over the previous one's output, so an earlier one
// may consume what a later one would match. Linear in the text's length
// (RE2); safe from any task.
std::string Scrub(std::string_view text);

// The replacement text.
inline constexpr std::string_view kRedacted = "[REDACTED]";

namespace detail {

// text with each occurrence of home (an absolute path; trailing "/" ignored)
// written as "~", where the next byte does not continue a folder name (the
// end, "/", a blank, a quote, ":" and the like; not a letter, digit, ".",
// "_", "-" or a byte of a non-ASCII letter), so "/home/al" leaves
// "/home/alice" alone. An empty home, or "/", changes nothing.
std::string ShortenHome(std::string text, std::string_view home);

}  // namespace detail

}  // namespace qm::sentryhook
