#include "services/daemon/internal/sentryhook/scrub.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <mutex>
#include <stdexcept>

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

std::string PercentByte(unsigned char b) {
  return "%" + HexDigitClass(b >> 4) + HexDigitClass(b & 15);
}

// "\u" and four hex digits, a surrogate pair beyond the first plane.
std::string JsonUnicode(uint32_t cp) {
  const auto unit = [](uint32_t u) {
    std::string out = LiteralByte('\\') + LiteralByte('u');
    for (int shift = 12; shift >= 0; shift -= 4) out += HexDigitClass((u >> shift) & 15);
    return out;
  };
  if (cp < 0x10000) return unit(cp);
  cp -= 0x10000;
  return unit(0xD800 + (cp >> 10)) + unit(0xDC00 + (cp & 0x3FF));
}

// The pattern of text as writers put it down: each character as it is,
// percent-encoded (either case of the hex digits), as a JSON "\u" escape,
// "+" for a blank (a form), and a quote, backslash or slash behind one or
// more backslashes (JSON, escaped once or more). Characters may mix forms,
// as writers that encode different sets of characters do.
std::string FormsPattern(std::string_view text) {
  std::string re;
  for (size_t at = 0; at < text.size();) {
    const base::Utf8Rune rune = base::DecodeUtf8(text, at);
    // A lone byte that is no character has no "\u" form.
    const bool character = rune.width != 0;
    const size_t n = character ? rune.width : 1;
    const uint32_t cp = character ? rune.code_point : static_cast<unsigned char>(text[at]);
    std::string literal, percent;
    for (size_t i = 0; i < n; ++i) {
      const auto b = static_cast<unsigned char>(text[at + i]);
      literal += LiteralByte(b);
      percent += PercentByte(b);
    }
    // The longer forms first: the first alternative that lets the whole
    // match succeed wins, and at the text's end "%25" must not end at "%".
    re += "(?:" + percent;
    if (character) re += "|" + JsonUnicode(cp);
    if (cp == '"' || cp == '/') re += "|" + LiteralByte('\\') + "+" + literal;
    re += "|" + literal + (cp == '\\' ? "+" : "");
    if (cp == ' ') re += "|" + LiteralByte('+');
    re += ")";
    at += n;
  }
  return re;
}

// The byte the text stands for at at, a percent or "\u" escape decoded
// (0x80 for any escaped character beyond ASCII); -1 at the end.
int DecodedAt(std::string_view text, size_t at) {
  if (at >= text.size()) return -1;
  if (text[at] == '%' && at + 2 < text.size()) {
    const int hi = HexValue(text[at + 1]), lo = HexValue(text[at + 2]);
    if (hi >= 0 && lo >= 0) return hi * 16 + lo;
  }
  if (text[at] == '\\' && at + 5 < text.size() && text[at + 1] == 'u') {
    int v = 0;
    for (size_t i = 2; i < 6; ++i) {
      const int d = HexValue(text[at + i]);
      if (d < 0) return '\\';
      v = v * 16 + d;
    }
    return v < 0x80 ? v : 0x80;
  }
  return static_cast<unsigned char>(text[at]);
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
    g_own_key_forms = std::make_shared<const detail::WrittenForms>(key);
  }
  return g_own_key_forms;
}

// The key first: a pattern could take a labelled key's first characters and
// leave the rest.
std::string WithoutOwnKeyAndHome(std::string text) {
  if (const auto key = OwnKeyForms()) text = key->Replace(std::move(text), kRedacted, false);
  return HomeForms().Replace(std::move(text), "~", true);
}

}  // namespace

namespace detail {

WrittenForms::WrittenForms(std::string text) : text_(std::move(text)) {
  if (text_.empty()) return;
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);  // bytes, whatever the text holds
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);  // a key of a few KB makes a large pattern
  auto re = std::make_unique<const RE2>(FormsPattern(text_), options);
  if (re->ok()) re_ = std::move(re);
}

WrittenForms::~WrittenForms() = default;

std::string WrittenForms::Replace(std::string text, std::string_view with, bool whole_name) const {
  if (text_.empty()) return text;
  if (!re_) {
    // Too large to compile: at least the text as it is.
    std::string out;
    size_t copied = 0;
    for (size_t at = text.find(text_); at != std::string::npos; at = text.find(text_, at + 1)) {
      if (at < copied) continue;
      if (whole_name && ContinuesName(DecodedAt(text, at + text_.size()))) continue;
      out.append(text, copied, at - copied);
      out += with;
      copied = at + text_.size();
    }
    if (copied == 0) return text;
    out.append(text, copied);
    return out;
  }
  const re2::StringPiece all(text);
  re2::StringPiece match;
  std::string out;
  size_t copied = 0;
  for (size_t from = 0;
       from <= text.size() && re_->Match(all, from, text.size(), RE2::UNANCHORED, &match, 1);) {
    const size_t at = static_cast<size_t>(match.data() - text.data());
    const size_t end = at + match.size();
    if (whole_name && ContinuesName(DecodedAt(text, end))) {
      from = at + 1;
      continue;
    }
    out.append(text, copied, at - copied);
    out += with;
    copied = from = end;
  }
  if (copied == 0) return text;
  out.append(text, copied);
  return out;
}

std::string HomeToMatch(std::string_view home) {
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  if (home.empty() || home.front() != '/') return "";
  return std::string(home);
}

std::string ShortenHome(std::string text, std::string_view home) {
  return WrittenForms(HomeToMatch(home)).Replace(std::move(text), "~", true);
}

}  // namespace detail

void WatchOwnKey(std::weak_ptr<const platform::ApiKey> key) {
  std::lock_guard lock(g_own_key_mu);
  g_own_key = std::move(key);
}

std::string ScrubPath(std::string_view path) { return WithoutOwnKeyAndHome(std::string(path)); }

std::string Scrub(std::string_view text) {
  std::string out = WithoutOwnKeyAndHome(std::string(text));
  const re2::StringPiece redacted(kRedacted.data(), kRedacted.size());
  for (const auto& re : Patterns()) RE2::GlobalReplace(&out, *re, redacted);
  return out;
}

}  // namespace qm::sentryhook
