// Hashing and randomness on libsodium.
//
// All functions are safe from any task; the library is initialised on first
// use. Randomness comes from the operating system's generator and does not
// fail (a machine without one ends the process at first use).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::base {

// Initialises libsodium once per process (callers of libsodium outside this
// file call it first).
void EnsureSodium();

// The SHA-256 of data as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

// n cryptographically random bytes (the string holds raw bytes, not text).
std::string RandomBytes(size_t n);

// A random version-4 UUID: 36 lower-case characters, "xxxxxxxx-xxxx-4xxx-
// Nxxx-xxxxxxxxxxxx" with N one of 8, 9, a, b.
std::string NewUUIDv4();

}  // namespace qm::base
