#include "base/sha256.h"

#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace luma {

namespace {

// The SHA-256 implementation of OpenSSL's default provider, fetched once: a digest by name
// (EVP_sha256()) would look it up again on every call.
const EVP_MD* sha256Method() {
  static const EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

}  // namespace

SHA256Digest sha256(std::string_view data) {
  SHA256Digest digest;
  unsigned int size = 0;
  const EVP_MD* method = sha256Method();
  // Fails only without memory or without the default provider. A digest left unset could make
  // two different secrets compare equal, so there is no going on.
  if (method == nullptr || EVP_Digest(data.data(), data.size(), digest.data(), &size, method, nullptr) != 1 ||
      size != digest.size()) {
    std::abort();
  }
  return digest;
}

bool constantTimeEquals(const SHA256Digest& a, const SHA256Digest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace luma
