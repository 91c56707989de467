#include "services/daemon/internal/sentryhook/scrub.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "pkg/base/text.h"
#include "services/daemon/internal/install/install.h"

namespace qm::sentryhook {
namespace {

// The order is part of the behaviour: a bearer token that is also a JSON web
// token must be taken whole by the first pattern.
constexpr std::array<std::string_view, 12> kPatterns = {
    R"re((?i)Bearer\s+[A-Za-z0-9._\-+/=]+)re",
    R"re(pk_(?:live|test)_[A-Za-z0-9_\-]+)re",
    R"re(sk_(?:live|test)_[A-Za-z0-9_\-]+)re",
    R"re(https?://[0-9a-f]+@[a-z0-9.\-]*sentry\.io/[0-9]+)re",
    R"re((?i)api[_\-]?key["':=\s]+["']?[A-Za-z0-9_\-]{8,}["']?)re",
    R"re(eyJ[A-Za-z0-9_\-]+\.eyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+)re",
    R"re([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})re",
    R"re(\b(?:user|sess|org)_[A-Za-z0-9]{10,})re",
    R"re((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)re",
    R"re((?i)(?:^|[?&\s])(?:code|state)=[^&\s"']+)re",
    R"re((?i)\b(?:access_token|refresh_token|id_token|token|client_secret|code_verifier|password|secret)=[^&\s"']+)re",
    R"re((?i)"(?:access_token|refresh_token|id_token|code|code_verifier|client_secret|error_description)"\s*:\s*"[^"]*")re",
};

using Compiled = std::array<std::unique_ptr<const RE2>, kPatterns.size()>;

Compiled Compile() {
  Compiled out;
  for (size_t i = 0; i < kPatterns.size(); ++i) {
    auto re = std::make_unique<const RE2>(kPatterns[i]);
    // A pattern that does not compile is a broken build: stop at once.
    if (!re->ok())
      throw std::logic_error("scrub pattern " + std::to_string(i) + ": " + re->error());
    out[i] = std::move(re);
  }
  return out;
}

// Compiled by the first Scrub and shared read-only afterwards: a start that
// never scrubs (-version, most runs) never pays for them.
const Compiled& Patterns() {
  static const Compiled compiled = Compile();
  return compiled;
}

// Shorter keys are no real keys: replacing them would mangle ordinary words.
constexpr size_t kMinOwnKeyBytes = 8;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One hex digit of an escape, in either case: "[aA]" for a.
std::string HexDigitClass(unsigned v) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  if (v < 10) return std::string(1, kLower[v]);
  return std::string("[") + kLower[v] + kUpper[v] + "]";
}

std::string LiteralByte(unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("\\x") + kHex[b >> 4] + kHex[b & 15];
}

// A percent sign as writers leave it: itself percent-encoded by each writer
// after the first ("%25", "%2525").
constexpr std::string_view kPercent = "%(?:25)*";
// One or more backslashes, each as it is or percent-encoded ("%5C",
// "%255C"): a JSON escape's backslash, escaped again by each later writer.
constexpr std::string_view kBackslashes = R"re((?:\x5c|%(?:25)*5[cC])+)re";

std::string PercentByte(unsigned char b) {
  return std::string(kPercent) + HexDigitClass(b >> 4) + HexDigitClass(b & 15);
}

// "\u" and four hex digits, a surrogate pair beyond the first plane.
std::string JsonUnicode(uint32_t cp) {
  const auto unit = [](uint32_t u) {
    std::string out = std::string(kBackslashes) + LiteralByte('u');
    for (int shift = 12; shift >= 0; shift -= 4) out += HexDigitClass((u >> shift) & 15);
    return out;
  };
  if (cp < 0x10000) return unit(cp);
  cp -= 0x10000;
  return unit(0xD800 + (cp >> 10)) + unit(0xDC00 + (cp & 0x3FF));
}

// The pattern of one character as writers put it down: as a JSON "\u"
// escape, a quote or slash behind backslashes (JSON, escaped once or more),
// percent-encoded (either case of the hex digits, and the percent sign
// encoded again by later writers), as it is, and "+" for a blank (a form);
// the backslashes of an escape may be escaped or percent-encoded again. A
// lone byte that is no character (cp < 0) has no "\u" form.
std::string CharacterPattern(std::string_view bytes, int64_t cp) {
  std::string literal, percent;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    literal += LiteralByte(b);
    percent += PercentByte(b);
  }
  const std::string backslashes(kBackslashes);
  // The longer forms first: the first alternative that lets the whole
  // match succeed wins, so at the text's end "%5Cu0025" must not end at
  // "%5C" or "%25" at "%".
  std::string re = "(?:";
  if (cp >= 0) re += JsonUnicode(static_cast<uint32_t>(cp)) + "|";
  if (cp == '"' || cp == '/') re += backslashes + "(?:" + percent + "|" + literal + ")|";
  if (cp == '\\') {
    re += backslashes;  // its percent forms too
  } else {
    re += percent + "|" + literal;
  }
  if (cp == ' ') re += "|" + PercentByte('+') + "|" + LiteralByte('+');
  return re + ")";
}

// The characters of text, each with its bytes; a byte that is no UTF-8
// character stands alone.
template <class F>  // f(std::string_view bytes, int64_t code_point or -1)
void EachCharacter(std::string_view text, F&& f) {
  for (size_t at = 0; at < text.size();) {
    const base::Utf8Rune rune = base::DecodeUtf8(text, at);
    const size_t n = rune.width != 0 ? rune.width : 1;
    f(text.substr(at, n), rune.width != 0 ? static_cast<int64_t>(rune.code_point) : -1);
    at += n;
  }
}

// The pattern of text as writers put it down, character by character;
// characters may mix forms, as writers that encode different sets of
// characters do.
std::string FormsPattern(std::string_view text) {
  std::string re;
  EachCharacter(text,
                [&](std::string_view bytes, int64_t cp) { re += CharacterPattern(bytes, cp); });
  return re;
}

// How a cut text's marker ("…[cut: N bytes]", base::CutForLog) begins: the
// ellipsis as it is or as a JSON "\u" escape.
constexpr std::string_view kCutMarker =
    R"re((?:\xe2\x80\xa6|(?:\x5c|%(?:25)*5[cC])+u2026)\[cut: )re";
constexpr std::string_view kCutMarkerEnd = "[cut: ";
// How far before a marker the key's start is looked for, per character: a
// character written with four writers' escapes ("%255C%255Cu0071") fits.
constexpr size_t kMaxWrittenCharacterBytes = 32;

// The first characters of text, at least one, in their written forms, with
// what a cut may leave of the next one's escape, then the cut's marker:
// c1(?:c2(?:c3)?)? nested, so the pattern grows with the text, not its
// square.
std::string CutPrefixPattern(std::string_view text) {
  std::string re;
  size_t open = 0;
  EachCharacter(text, [&](std::string_view bytes, int64_t cp) {
    if (!re.empty()) {
      re += "(?:";
      ++open;
    }
    re += CharacterPattern(bytes, cp);
  });
  for (; open > 0; --open) re += ")?";
  const std::string partial_escape = "(?:" + std::string(kBackslashes) +
                                     "(?:u[0-9a-fA-F]{0,3})?|(?:" + std::string(kBackslashes) +
                                     ")?" + std::string(kPercent) + "[0-9a-fA-F]?)?";
  return re + partial_escape + std::string(kCutMarker);
}

// Escapes and backslashes nested deeper than this are not decoded to find
// the next character: a run without end must not make a match's check cost
// its length.
constexpr size_t kMaxEscapeDepth = 32;

// The end of a percent escape at at ("%41", "%2541"), its byte in *value;
// 0 when none starts there. The percent sign's own encodings are taken
// greedily, as long as two hex digits follow.
size_t PercentEnd(std::string_view text, size_t at, int* value) {
  if (at >= text.size() || text[at] != '%') return 0;
  size_t p = at + 1, depth = 0;
  while (depth < kMaxEscapeDepth && p + 1 < text.size() && text[p] == '2' && text[p + 1] == '5') {
    p += 2;
    ++depth;
  }
  for (;; p -= 2) {
    if (p + 1 < text.size() && HexValue(text[p]) >= 0 && HexValue(text[p + 1]) >= 0) {
      *value = HexValue(text[p]) * 16 + HexValue(text[p + 1]);
      return p + 2;
    }
    if (p == at + 1) return 0;
  }
}

// The end of a run of backslashes at at, each as it is or percent-encoded;
// at itself when none starts there.
size_t BackslashesEnd(std::string_view text, size_t at) {
  for (size_t depth = 0; depth < kMaxEscapeDepth && at < text.size(); ++depth) {
    int value = -1;
    if (text[at] == '\\') {
      ++at;
    } else if (const size_t end = PercentEnd(text, at, &value); end != 0 && value == '\\') {
      at = end;
    } else {
      break;
    }
  }
  return at;
}

// The byte the text stands for at at, a percent or "\u" escape decoded,
// however often escaped again (0x80 for any escaped character beyond
// ASCII); -1 at the end.
int DecodedAt(std::string_view text, size_t at) {
  if (at >= text.size()) return -1;
  if (const size_t run = BackslashesEnd(text, at); run != at) {
    if (run + 4 < text.size() && text[run] == 'u') {
      int v = 0;
      for (size_t i = run + 1; i < run + 5; ++i) {
        const int d = HexValue(text[i]);
        if (d < 0) return '\\';
        v = v * 16 + d;
      }
      return v < 0x80 ? v : 0x80;
    }
    return '\\';
  }
  if (int value = -1; PercentEnd(text, at, &value) != 0) return value;
  return static_cast<unsigned char>(text[at]);
}

// Where the cut marker that ends a match of CutPrefixPattern over
// [at, end) begins: back over "[cut: ", then the ellipsis, or "u2026" and
// the one backslash (as it is or percent-encoded) nearest it.
size_t CutMarkerStart(std::string_view text, size_t at, size_t end) {
  size_t p = end - kCutMarkerEnd.size();
  if (p >= at + 3 && text.substr(p - 3, 3) == "\xe2\x80\xa6") return p - 3;
  p -= 5;  // "u2026"
  if (p > at && text[p - 1] == '\\') return p - 1;
  // "%5C", "%255C", ...
  if (p >= at + 3 && (text[p - 1] == 'C' || text[p - 1] == 'c') && text[p - 2] == '5') {
    size_t q = p - 2;
    while (q >= at + 3 && text[q - 1] == '5' && text[q - 2] == '2') q -= 2;
    if (q > at && text[q - 1] == '%') return q - 1;
  }
  return p;
}

bool ContinuesName(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c >= 0x80;
}

// The home folder does not change while the program runs.
const detail::WrittenForms& HomeForms() {
  static const detail::WrittenForms forms(detail::HomeToMatch(install::HomeDir().value_or("")));
  return forms;
}

std::mutex g_own_key_mu;
std::weak_ptr<const platform::ApiKey> g_own_key;  // guarded by g_own_key_mu
// The forms of the key last seen, remade only when the key changes.
std::shared_ptr<const detail::WrittenForms> g_own_key_forms;  // guarded by g_own_key_mu

std::shared_ptr<const detail::WrittenForms> OwnKeyForms() {
  std::lock_guard lock(g_own_key_mu);
  const auto holder = g_own_key.lock();
  const std::string key = holder ? holder->Get() : std::string();
  if (key.size() < kMinOwnKeyBytes) return nullptr;
  if (!g_own_key_forms || g_own_key_forms->text() != key) {
    g_own_key_forms = std::make_shared<const detail::WrittenForms>(key, true);
  }
  return g_own_key_forms;
}

// The key first: a pattern could take a labelled key's first characters and
// leave the rest. The text is copied only when it is changed.
std::string WithoutOwnKeyAndHome(std::string_view text) {
  std::optional<std::string> out;
  if (const auto key = OwnKeyForms()) out = key->Replace(text, kRedacted, false);
  if (auto home = HomeForms().Replace(out ? std::string_view(*out) : text, "~", true)) {
    return std::move(*home);
  }
  return out ? std::move(*out) : std::string(text);
}

}  // namespace

namespace detail {

WrittenForms::WrittenForms(std::string text, bool cut_prefixes) : text_(std::move(text)) {
  if (text_.empty()) return;
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);  // bytes, whatever the text holds
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);  // a key of a few KB makes a large pattern
  if (auto re = std::make_unique<const RE2>(FormsPattern(text_), options); re->ok()) {
    re_ = std::move(re);
  }
  if (!cut_prefixes) return;
  // A pattern of its own, run only just before each marker: beside the
  // whole forms it would make every search several times slower.
  if (auto re = std::make_unique<const RE2>(CutPrefixPattern(text_), options); re->ok()) {
    cut_re_ = std::move(re);
  }
  size_t characters = 0;
  EachCharacter(text_, [&](std::string_view, int64_t) { ++characters; });
  cut_window_ = (characters + 1) * kMaxWrittenCharacterBytes;
}

WrittenForms::~WrittenForms() = default;

std::optional<std::string> WrittenForms::Replace(std::string_view text, std::string_view with,
                                                 bool whole_name) const {
  if (text_.empty()) return std::nullopt;
  const std::vector<Span> whole = WholeSpans(text, whole_name);
  const std::vector<Span> cut = cut_re_ ? CutPrefixSpans(text) : std::vector<Span>{};
  if (whole.empty() && cut.empty()) return std::nullopt;
  // The two lists merged by their starts; spans that overlap are replaced
  // as one. One copy of the text: a large one costs more than the search.
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t i = 0, j = 0; i < whole.size() || j < cut.size();) {
    const bool take_whole = j == cut.size() || (i < whole.size() && whole[i].at <= cut[j].at);
    const Span span = take_whole ? whole[i++] : cut[j++];
    if (span.at < copied) {
      copied = std::max(copied, span.end);
      continue;
    }
    out.append(text.substr(copied, span.at - copied));
    out += with;
    copied = span.end;
  }
  out.append(text.substr(copied));
  return out;
}

std::vector<WrittenForms::Span> WrittenForms::WholeSpans(std::string_view text,
                                                         bool whole_name) const {
  std::vector<Span> spans;
  if (!re_) {
    // Too large to compile: at least the text as it is.
    for (size_t at = text.find(text_); at != std::string::npos; at = text.find(text_, at + 1)) {
      if (!spans.empty() && at < spans.back().end) continue;
      if (whole_name && ContinuesName(DecodedAt(text, at + text_.size()))) continue;
      spans.push_back({at, at + text_.size()});
    }
    return spans;
  }
  const re2::StringPiece all(text);
  re2::StringPiece match;
  for (size_t from = 0;
       from <= text.size() && re_->Match(all, from, text.size(), RE2::UNANCHORED, &match, 1);) {
    const size_t at = static_cast<size_t>(match.data() - text.data());
    const size_t end = at + match.size();
    if (whole_name && ContinuesName(DecodedAt(text, end))) {
      from = at + 1;
      continue;
    }
    spans.push_back({at, end});
    from = end;
  }
  return spans;
}

std::vector<WrittenForms::Span> WrittenForms::CutPrefixSpans(std::string_view text) const {
  std::vector<Span> spans;
  const re2::StringPiece all(text);
  // Each marker is searched back to the one before it at most, so the
  // windows never overlap and the whole stays linear.
  size_t searched = 0;
  for (size_t p = text.find(kCutMarkerEnd); p != std::string::npos;
       p = text.find(kCutMarkerEnd, p + 1)) {
    const size_t end = p + kCutMarkerEnd.size();
    const size_t from = std::max(searched, p > cut_window_ ? p - cut_window_ : 0);
    searched = end;
    re2::StringPiece match;
    if (!cut_re_->Match(all, from, end, RE2::UNANCHORED, &match, 1)) continue;
    const size_t at = static_cast<size_t>(match.data() - text.data());
    // The marker itself stays.
    if (const size_t marker = CutMarkerStart(text, at, end); marker > at) {
      spans.push_back({at, marker});
    }
  }
  return spans;
}

std::string HomeToMatch(std::string_view home) {
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  if (home.empty() || home.front() != '/') return "";
  return std::string(home);
}

std::string ShortenHome(std::string text, std::string_view home) {
  auto shortened = WrittenForms(HomeToMatch(home)).Replace(text, "~", true);
  return shortened ? std::move(*shortened) : text;
}

}  // namespace detail

void WatchOwnKey(std::weak_ptr<const platform::ApiKey> key) {
  std::lock_guard lock(g_own_key_mu);
  g_own_key = std::move(key);
}

std::string ScrubPath(std::string_view path) { return WithoutOwnKeyAndHome(path); }

std::string Scrub(std::string_view text) {
  std::string out = WithoutOwnKeyAndHome(text);
  const re2::StringPiece redacted(kRedacted.data(), kRedacted.size());
  for (const auto& re : Patterns()) RE2::GlobalReplace(&out, *re, redacted);
  return out;
}

}  // namespace qm::sentryhook
