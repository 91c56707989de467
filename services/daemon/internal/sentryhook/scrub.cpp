#include "services/daemon/internal/sentryhook/scrub.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <stdexcept>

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

// Compiled once, before main runs, and shared read-only afterwards.
const Compiled& Patterns() {
  static const Compiled compiled = Compile();
  return compiled;
}
[[maybe_unused]] const Compiled& kCompiledAtStart = Patterns();

}  // namespace

std::string Scrub(std::string_view text) {
  std::string out(text);
  const re2::StringPiece redacted(kRedacted.data(), kRedacted.size());
  for (const auto& re : Patterns()) RE2::GlobalReplace(&out, *re, redacted);
  return out;
}

}  // namespace qm::sentryhook
