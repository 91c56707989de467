// minisign public keys and signatures, verified with libsodium.
//
// A public key is 56 base64 characters: "Ed", an 8-byte key id and a 32-byte
// Ed25519 key. Its file (minisign -G) puts an "untrusted comment:" line above
// it; ParseMinisignPublicKey takes either form.
//
// A signature file (minisign -S) has four lines:
//   untrusted comment: <free text, not covered by anything>
//   base64 of: algorithm (2 bytes), key id (8), Ed25519 signature (64)
//   trusted comment: <text>
//   base64 of: Ed25519 signature (64) over the signature bytes + the trusted comment
// The algorithm is "ED" (the signature covers the BLAKE2b-512 hash of the
// file; minisign's default) or "Ed" (it covers the file itself; minisign -l).
// Line endings may be "\n" or "\r\n".
//
//   auto key = platform::ParseMinisignPublicKey(key_text);
//   auto sig = platform::ParseMinisignSignature(sig_text);
//   if (key && sig) ok = platform::VerifyMinisign(*key, file_bytes, *sig);
//
// Errors read "minisign: <reason>". Everything here is pure and safe from any task.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace qm::platform {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for the raw "Ed"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The key in text (the base64 line, alone or below its untrusted comment
// line, white space around it ignored). Fails when the text is no such key
// or its algorithm is not "Ed".
base::Result<MinisignPublicKey> ParseMinisignPublicKey(std::string_view text);

// The signature file's content. Fails when a line is missing, a comment line
// lacks its prefix, a base64 line does not decode to the right length, or
// the algorithm is neither "ED" nor "Ed".
base::Result<MinisignSignature> ParseMinisignSignature(std::string_view text);

// Succeeds when sig names key's id, its signature holds for message under
// its algorithm, and the global signature holds for the signature and the
// trusted comment. Fails with "minisign: signature key id <hex> is not the
// public key's <hex>", "minisign: signature does not match the message" or
// "minisign: trusted comment signature does not match".
base::Result<void> VerifyMinisign(const MinisignPublicKey& key, std::string_view message,
                                  const MinisignSignature& sig);

// The key id as minisign prints it: 16 upper-case hex digits.
std::string MinisignKeyIdHex(const std::array<uint8_t, 8>& key_id);

}  // namespace qm::platform
