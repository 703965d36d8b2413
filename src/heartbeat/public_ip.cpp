/*
 * Asks the echo service for the host's public address and checks the answer in stages: transport,
 * HTTP status, JSON shape, then the address text itself. A missing, null or empty address is a
 * success with an empty string, so callers must be ready for one.
 */
#include "heartbeat/public_ip.h"

#include <arpa/inet.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"

namespace luma {

namespace {

// A textual IPv4 (dotted quad, no leading zeros) or IPv6 address (no zone), nothing else.
bool isIPAddress(const std::string& text) {
  // Sized for the larger family: inet_pton writes 4 bytes for IPv4 and 16 for IPv6. Only the
  // verdict is used, the bytes are dropped.
  unsigned char buffer[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace

std::string publicIPServiceURL() {
  const char* url = std::getenv("LUMA_PUBLIC_IP_URL");
  if (url && *url) return url;
  return "https://api.ipify.org?format=json";
}

Result<std::string> getPublicIP(const HTTPLimits& limits) {
  Result<HTTPClientResponse> reply = sharedHTTPClient().get(publicIPServiceURL(), limits);
  if (!reply) {
    // An oversized reply means that the service did answer, so it is worded as a read failure and
    // not as a failed request.
    if (reply.error().kind() == ErrorKind::TooLarge) return wrap("failed to read response", reply.error());
    return wrap("failed to get public IP", reply.error());
  }
  if (reply->status != 200) return Error(fmt::format("IP service returned status: {}", reply->status));

  Result<json::value> doc = json::parse(reply->body);
  if (!doc) return wrap("failed to parse IP response", doc.error());
  if (doc->is_null()) return std::string();
  if (!doc->is_object())
    return wrap("failed to parse IP response", Error("json: cannot unmarshal non-object into IPResponse"));
  const json::value* ip = json::field(doc->as_object(), "ip");
  if (!ip || ip->is_null()) return std::string();
  if (!ip->is_string())
    return wrap("failed to parse IP response", Error("json: cannot unmarshal non-string into IPResponse.ip"));
  // The address lands in URLs, heartbeats and log lines: anything but an address is refused.
  std::string address(ip->as_string());
  // inet_pton stops at the first NUL of c_str(), so without the find an address followed by a NUL
  // and more bytes would pass.
  if (!address.empty() && (address.find('\0') != std::string::npos || !isIPAddress(address))) {
    return Error(fmt::format("invalid IP address in response: {}", quote(address)));
  }
  return address;
}

}  // namespace luma
