// The Mcp-Session-Id this server hands a client at initialize, and the one a request carries.
//
// The id only tells one client's requests apart from another's on the same key or address, so
// that a cancellation reaches only its own client's call: nothing is stored for it, a request
// is never refused for a missing or unknown id, and a session is never ended (a DELETE of one
// is answered as any non-POST request). Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/http_message.h"

namespace luma {

inline constexpr std::string_view kSessionIdHeader = "Mcp-Session-Id";
// The longest id a request may carry; a longer one is taken as none.
inline constexpr size_t kMaxSessionIdBytes = 128;

// A new id: 16 random bytes from the system's CSPRNG, as 32 lowercase hex digits; "" when the
// generator fails (the client then goes without one).
std::string newSessionId();

// The session id the request carries, or "" for none: a header of more than kMaxSessionIdBytes
// or with a character outside visible ASCII (0x21..0x7E) counts as none.
std::string_view requestSessionId(const HTTPHeaders& headers);

}  // namespace luma
