/*
 * Checks detached minisign signatures in two stages: the parsers turn text into fixed-size key and
 * signature structs, then VerifyMinisign does the cryptography on those structs. Parsing checks
 * only shape, so a parsed signature proves nothing until it has been verified. Both parsers rely
 * on DecodeExact to reject wrong lengths, which is why they can copy fields at fixed offsets
 * without further bounds checks. No state is kept between calls.
 */
#include "pkg/platform/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "pkg/base/crypto.h"
#include "pkg/base/text.h"

namespace qm::platform {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Decodes standard padded base64 that must give exactly out.size() bytes.
template <size_t N>
bool DecodeExact(std::string_view b64, std::array<uint8_t, N>& out) {
  base::EnsureSodium();
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // Given an end pointer, libsodium reports where decoding stopped instead of failing on leftover
  // characters, so trailing text is caught here. Input that is too long already fails in the call;
  // too short leaves len below N.
  return len == N && end == b64.data() + b64.size();
}

// The text's lines without their "\n" or "\r\n" ending.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

base::Error Invalid(std::string_view what) { return base::Errorf("minisign: {}", what); }

}  // namespace

std::string MinisignKeyIdHex(const std::array<uint8_t, 8>& key_id) {
  // minisign stores the id little-endian and prints it as a number.
  std::string out;
  // The test decrements before the body runs, so i goes from 7 to 0 without wrapping: bytes 01 02
  // ... 08 print as "0807060504030201".
  for (size_t i = key_id.size(); i-- > 0;) out += fmt::format("{:02X}", key_id[i]);
  return out;
}

base::Result<MinisignPublicKey> ParseMinisignPublicKey(std::string_view text) {
  std::string_view b64 = base::TrimSpace(text);
  if (b64.starts_with("untrusted comment:")) {
    const size_t nl = b64.find('\n');
    // A comment line with nothing below it leaves an empty view, which DecodeExact rejects.
    b64 = nl == std::string_view::npos ? std::string_view() : base::TrimSpace(b64.substr(nl + 1));
  }
  // 2 algorithm bytes + 8 id bytes + 32 key bytes = 42, so the id starts at 2 and the key at 10.
  std::array<uint8_t, 42> raw{};
  if (!DecodeExact(b64, raw)) return base::Fail(Invalid("public key is not 56 base64 characters"));
  if (raw[0] != 'E' || raw[1] != 'd') {
    return base::Fail(Invalid("public key algorithm is not Ed25519"));
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), raw.data() + 10, key.key.size());
  return key;
}

base::Result<MinisignSignature> ParseMinisignSignature(std::string_view text) {
  const auto lines = SplitLines(text);
  // Lines after the fourth are ignored.
  if (lines.size() < 4) return base::Fail(Invalid("signature file has fewer than four lines"));
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return base::Fail(Invalid("signature file does not begin with an untrusted comment"));
  }
  // 2 + 8 + 64 = 74 bytes, which padded base64 writes as 100 characters.
  std::array<uint8_t, 74> raw{};
  if (!DecodeExact(base::TrimSpace(lines[1]), raw)) {
    return base::Fail(Invalid("signature line is not 100 base64 characters"));
  }
  MinisignSignature sig;
  if (raw[0] == 'E' && raw[1] == 'D') {
    sig.prehashed = true;
  } else if (raw[0] == 'E' && raw[1] == 'd') {
    sig.prehashed = false;
  } else {
    return base::Fail(Invalid("signature algorithm is neither ED nor Ed"));
  }
  std::memcpy(sig.key_id.data(), raw.data() + 2, sig.key_id.size());
  std::memcpy(sig.signature.data(), raw.data() + 10, sig.signature.size());
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return base::Fail(Invalid("third line is not a trusted comment"));
  }
  // Not trimmed, unlike the base64 lines: the global signature covers this text, so dropping even
  // a trailing space would make it fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (!DecodeExact(base::TrimSpace(lines[3]), sig.global_signature)) {
    return base::Fail(Invalid("global signature line is not 88 base64 characters"));
  }
  return sig;
}

base::Result<void> VerifyMinisign(const MinisignPublicKey& key, std::string_view message,
                                  const MinisignSignature& sig) {
  base::EnsureSodium();
  if (sig.key_id != key.key_id) {
    return base::Fail(base::Errorf("minisign: signature key id {} is not the public key's {}",
                                   MinisignKeyIdHex(sig.key_id), MinisignKeyIdHex(key.key_id)));
  }
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  int verified;
  if (sig.prehashed) {
    // The signature covers all 64 bytes of the unkeyed hash, so the length must stay at the
    // maximum.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, msg, message.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data());
  } else {
    verified =
        crypto_sign_verify_detached(sig.signature.data(), msg, message.size(), key.key.data());
  }
  if (verified != 0) return base::Fail(Invalid("signature does not match the message"));

  // The signature bytes come first, then the comment without its prefix: "release v1.2.3" gives 64
  // + 14 = 78 signed bytes.
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return base::Fail(Invalid("trusted comment signature does not match"));
  }
  return {};
}

}  // namespace qm::platform
