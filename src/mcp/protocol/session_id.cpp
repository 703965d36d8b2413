/*
 * Creates session ids from 16 random bytes written as 32 hex digits, and reads the id a client
 * sends back, treating an unacceptable one as absent.
 */
#include "mcp/protocol/session_id.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace luma {

std::string newSessionId() {
  std::array<unsigned char, 16> bytes{};
  // When the random source fails the id is empty, so callers must check for that.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xf]);
  }
  return id;
}

std::string_view requestSessionId(const HTTPHeaders& headers) {
  const std::string* value = headers.find(kSessionIdHeader);
  if (!value || value->empty() || value->size() > kMaxSessionIdBytes) return {};
  bool visible = std::all_of(value->begin(), value->end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
  // The view points into `headers` and must not outlive it.
  return visible ? std::string_view(*value) : std::string_view();
}

}  // namespace luma
