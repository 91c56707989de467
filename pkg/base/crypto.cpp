/*
 * Wraps libsodium to produce SHA-256 digests, random bytes and version-4 UUIDs, initialising the
 * library before use.
 */
#include "pkg/base/crypto.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace qm::base {

void EnsureSodium() {
  // A static local is initialised once even when threads race here. sodium_init returns 1 if
  // already initialised, so only a negative result is fatal.
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("fatal: libsodium could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

std::string Sha256Hex(std::string_view data) {
  EnsureSodium();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // 64 digits plus the terminating NUL, which the returned string leaves out.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

std::string RandomBytes(size_t n) {
  EnsureSodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string NewUUIDv4() {
  std::string b = RandomBytes(16);
  // Keeps the low four bits and sets the version: 0xAB becomes 0x4B. Below, the variant turns 0xFF
  // into 0xBF.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int k = 0; k < 16; ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
    const auto v = static_cast<unsigned char>(b[k]);
    out += kHex[v >> 4];
    out += kHex[v & 0x0F];
  }
  return out;
}

}  // namespace qm::base
