// Scrubbing text before it leaves the machine (crash reports, the logged
// shutdown reason, the diagnostics answer).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/platform/api_key.h"

namespace qm::sentryhook {

// Replaces the daemon's own API key (WatchOwnKey) wherever it occurs with
// "[REDACTED]", writes the user's home folder (install::HomeDir(), read at
// the first call) as "~" where it begins a path (see detail::ShortenHome),
// then replaces every
// match of twelve fixed patterns with "[REDACTED]": bearer tokens, sign-in
// service keys, crash-report addresses, API-key assignments, JSON web
// tokens, e-mail addresses, sign-in service ids, UUIDs, code and state
// parameters, secret query parameters and secret JSON members. The patterns
// run in that order, each over the previous one's output, so an earlier one
// may consume what a later one would match. Linear in the text's length
// (RE2); safe from any task. The patterns are compiled by the first call.
std::string Scrub(std::string_view text);

// Scrub and ScrubPath replace the key that key holds at the time of each
// call, labelled or not: the daemon's own key, which no pattern knows. The
// latest holder given wins; one that has been destroyed, an empty key and
// a key under 8 bytes replace nothing. The service gives its holder when it
// is built.
void WatchOwnKey(std::weak_ptr<const platform::ApiKey> key);

// A path (a module's) as it may leave the machine: the own key replaced and
// the home folder written as "~"; the patterns are not applied.
std::string ScrubPath(std::string_view path);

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
