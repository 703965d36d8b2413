// SHA-256 (FIPS 180-4) of a text, and a comparison of two digests in constant time, both by
// OpenSSL (EVP and CRYPTO_memcmp).
//
// Used where two secrets must be compared without the time telling anything about them: hashing
// both first makes the compared texts fixed-size, so neither the length nor the bytes of the
// secret show. Pure and thread-safe. sha256() ends the process (abort) in the one case where
// OpenSSL cannot hash: without memory or without its default provider.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace luma {

using SHA256Digest = std::array<uint8_t, 32>;

SHA256Digest sha256(std::string_view data);

// Whether the two digests are equal, reading every byte of both whatever they hold.
bool constantTimeEquals(const SHA256Digest& a, const SHA256Digest& b);

}  // namespace luma
