// Scrubbing text before it leaves the machine (crash reports, the logged
// shutdown reason, the diagnostics answer).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/api_key.h"

namespace re2 {
class RE2;
}

namespace qm::sentryhook {

// Replaces the daemon's own API key (WatchOwnKey) wherever it occurs, and
// what a cut left of its start before the cut's marker, with "[REDACTED]",
// and writes the user's home folder (install::HomeDir(), read at the first
// call) as "~" where it begins a path (detail::ShortenHome), each also
// percent-encoded or JSON-escaped, once or more (detail::WrittenForms); then
// replaces every match of twelve fixed patterns with "[REDACTED]": bearer
// tokens, sign-in service keys, crash-report addresses, API-key
// assignments, JSON web tokens, e-mail addresses, sign-in service ids,
// UUIDs, code and state parameters, secret query parameters and secret JSON
// members. The patterns run in that order, each over the previous one's
// output, so an earlier one may consume what a later one would match.
// Linear in the text's length (RE2); safe from any task. The patterns and
// the home's forms are compiled by the first call, the key's whenever the
// key has changed.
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

// One text (the home folder, the key) in every form a writer may put it
// down: each character as it is, percent-encoded with either case of hex
// digits ("%2Fhome%2f"), as a JSON "\u" escape, a blank as "+", and a
// quote, backslash or slash behind backslashes ("\/home\/", "a\"b",
// escaped once or more); each later writer may percent-encode or escape
// again what an earlier one left ("%252Fhome", "\\u0071", "%5Cu0071"), and
// characters may mix forms. With cut_prefixes, also the text's first
// characters (one or more) where a cut's marker follows them
// ("…[cut: N bytes]", base::CutForLog; its ellipsis as it is or as a "\u"
// escape): a text cut inside the key still holds the key. Compiled once
// (RE2, as bytes); matching is linear in the text searched.
class WrittenForms {
 public:
  explicit WrittenForms(std::string text, bool cut_prefixes = false);
  ~WrittenForms();
  WrittenForms(const WrittenForms&) = delete;
  WrittenForms& operator=(const WrittenForms&) = delete;

  const std::string& text() const { return text_; }
  // in with each occurrence, in any form, written as with (a cut's marker
  // stays after the start it follows); with whole_name, only where the next
  // character (decoded when escaped) does not continue a folder name (see
  // ShortenHome). Spans that overlap become one. nullopt when in holds none
  // (an empty text replaces nothing).
  std::optional<std::string> Replace(std::string_view in, std::string_view with,
                                     bool whole_name) const;

 private:
  struct Span {
    size_t at, end;
  };
  // What Replace replaces, in order: whole forms, and starts before a cut.
  std::vector<Span> WholeSpans(std::string_view text, bool whole_name) const;
  std::vector<Span> CutPrefixSpans(std::string_view text) const;

  std::string text_;
  std::unique_ptr<const re2::RE2> re_;      // null when empty or too large: then the raw form only
  std::unique_ptr<const re2::RE2> cut_re_;  // null without cut_prefixes or when too large
  size_t cut_window_ = 0;                   // bytes searched before a marker
};

// home without trailing "/", or "" when it is not absolute or is "/".
std::string HomeToMatch(std::string_view home);

// text with each occurrence of home (an absolute path; trailing "/" ignored),
// in any of its written forms, written as "~", where the next character
// does not continue a folder name (the end, "/", a blank, a quote, ":" and
// the like; not a letter, digit, ".", "_", "-" or a non-ASCII letter), so
// "/home/al" leaves "/home/alice" alone. An empty home, or "/", changes
// nothing.
std::string ShortenHome(std::string text, std::string_view home);

}  // namespace detail

}  // namespace qm::sentryhook
