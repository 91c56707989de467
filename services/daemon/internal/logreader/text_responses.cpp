/*
 * Decides which log lines are passed on and pulls names out of their text. Deliverable combines
 * the other functions: the header test, the family name of JSON-like text and the user id of a
 * match header. Apart from its body_next flag nothing is remembered, so entries must be given to
 * it in file order. The helpers work on views into the caller's line, which has to outlive their
 * results.
 */
#include "services/daemon/internal/logreader/text_responses.h"

#include <algorithm>
#include <iterator>

#include "pkg/base/text.h"

namespace qm::logreader {

namespace {

constexpr std::string_view kResponseBody = "response-body";

// UndecodableEventFamily without copying the name.
std::pair<std::string_view, bool> FamilyView(std::string_view line) {
  size_t brace = line.find('{');
  if (brace == std::string_view::npos) return {{}, false};
  if (!OpensWithKey(line.substr(brace))) return {{}, false};

  // The last white-space separated word before the brace.
  std::string_view before = line.substr(0, brace);
  size_t end = before.size();
  while (end > 0 && base::IsAsciiSpace(before[end - 1])) --end;
  if (end == 0) return {kResponseBody, true};
  size_t begin = end;
  while (begin > 0 && !base::IsAsciiSpace(before[begin - 1])) --begin;
  std::string_view word = before.substr(begin, end - begin);

  // The tag goes first, then the arguments, then the arrows: "[T]<==Foo(3)" becomes "<==Foo(3)",
  // "<==Foo" and at last "Foo".
  if (size_t close = word.rfind(']'); close != std::string_view::npos)
    word.remove_prefix(close + 1);
  if (size_t open = word.find('('); open != std::string_view::npos) word = word.substr(0, open);
  size_t first = word.find_first_not_of("<=>");
  // Nothing but arrows is left, as in "<== {" followed by a key, so there is no name to report.
  if (first == std::string_view::npos) return {kResponseBody, true};
  size_t last = word.find_last_not_of("<=>");
  return {word.substr(first, last - first + 1), true};
}

}  // namespace

std::pair<std::string, bool> UndecodableEventFamily(std::string_view line) {
  auto [name, ok] = FamilyView(line);
  return {std::string(name), ok};
}

bool TextResponses::Deliverable(const LogEntry& entry) {
  // A JSON line left undecoded on purpose is still a JSON line.
  const bool json = entry.is_json || entry.tree_skipped || entry.tree_deferred;
  // Read before body_next is overwritten. After "<== DeckDeleteDeck(x)" the line "Success" passes
  // and clears the flag, so a further bare line is refused. A body that is itself a header sets
  // the flag again.
  const bool after_header = body_next;
  const bool header = !json && detail::IsTextResponseHeader(entry.raw);
  body_next = header;
  return after_header || header || json || FamilyView(entry.raw).second ||
         (entry.raw.find('{') == std::string::npos && MatchHeaderUserID(entry.raw));
}

// For example, "Match to AB-1: GreToClientEvent" loses its ending and gives "AB-1".
std::optional<std::string_view> MatchHeaderUserID(std::string_view text) {
  static constexpr std::string_view kKinds[] = {": MatchGameRoomStateChangedEvent",
                                                ": GreToClientEvent"};
  static constexpr std::string_view kTo = "Match to ";
  static constexpr size_t kMaxUserID = 64;
  // Every line is asked: most are turned away by their last letters alone.
  while (!text.empty() && base::IsAsciiSpace(text.back())) text.remove_suffix(1);
  // Both endings in kKinds finish with "Event"; a kind with another ending would be turned away
  // here.
  if (!text.ends_with("Event")) return std::nullopt;
  text = base::TrimSpace(text);
  const auto kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                                 [&](std::string_view k) { return text.ends_with(k); });
  if (kind == std::end(kKinds)) return std::nullopt;
  text.remove_suffix(kind->size());
  // The last "Match to " counts, so earlier text may hold the same words.
  const size_t to = text.rfind(kTo);
  if (to == std::string_view::npos) return std::nullopt;
  std::string_view id = text.substr(to + kTo.size());
  const bool plain = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
           c == '_';
  });
  // The empty id needs its own test, because all_of is true for an empty range.
  if (id.empty() || id.size() > kMaxUserID || !plain) return std::nullopt;
  return id;
}

std::optional<std::string_view> MatchHeaderUserID(const LogEntry& entry) {
  if (entry.is_json) return MatchHeaderUserID(std::string_view(entry.timestamp));
  std::string_view line = entry.raw;
  // Without a "{" find gives npos, and substr then keeps the whole line.
  return MatchHeaderUserID(line.substr(0, line.find('{')));
}

namespace detail {

bool IsTextResponseHeader(std::string_view line) {
  if (line.find('{') != std::string_view::npos) return false;
  std::string_view rest = base::TrimSpace(line);
  if (rest.starts_with('[')) {
    if (size_t close = rest.find(']'); close != std::string_view::npos)
      rest.remove_prefix(close + 1);
  }
  // The space is required, and since the line was trimmed, a bare "<== " with nothing after it
  // does not match.
  return rest.starts_with("<== ");
}

}  // namespace detail

}  // namespace qm::logreader
