#include "services/daemon/internal/sentryhook/scrub.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <mutex>
#include <stdexcept>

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

// The home folder does not change while the program runs.
const std::string& Home() {
  static const std::string home = install::HomeDir().value_or("");
  return home;
}

// Shorter keys are no real keys: replacing them would mangle ordinary words.
constexpr size_t kMinOwnKeyBytes = 8;

std::mutex g_own_key_mu;
std::weak_ptr<const platform::ApiKey> g_own_key;  // guarded by g_own_key_mu

std::string OwnKey() {
  std::lock_guard lock(g_own_key_mu);
  const auto holder = g_own_key.lock();
  return holder ? holder->Get() : std::string();
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The key first: a pattern could take a labelled key's first characters and
// leave the rest.
std::string WithoutOwnKeyAndHome(std::string text) {
  if (const std::string key = OwnKey(); key.size() >= kMinOwnKeyBytes) {
    ReplaceAll(text, key, kRedacted);
  }
  return detail::ShortenHome(std::move(text), Home());
}

bool ContinuesName(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
         u == '_' || u == '-' || u >= 0x80;
}

}  // namespace

namespace detail {

std::string ShortenHome(std::string text, std::string_view home) {
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  if (home.empty() || home.front() != '/') return text;
  std::string out;
  size_t copied = 0;
  for (size_t at = text.find(home); at != std::string::npos; at = text.find(home, at)) {
    const size_t end = at + home.size();
    if (end < text.size() && ContinuesName(text[end])) {
      ++at;
      continue;
    }
    out.append(text, copied, at - copied);
    out += '~';
    copied = at = end;
  }
  if (copied == 0) return text;
  out.append(text, copied);
  return out;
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
