#include "heartbeat/public_ip.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/json.h"

namespace luma {

std::string publicIPServiceURL() {
  const char* url = std::getenv("LUMA_PUBLIC_IP_URL");
  if (url && *url) return url;
  return "https://api.ipify.org?format=json";
}

Result<std::string> getPublicIP(const HTTPLimits& limits) {
  Result<HTTPClientResponse> reply = sharedHTTPClient().get(publicIPServiceURL(), limits);
  if (!reply) {
    if (reply.error().kind() == ErrorKind::TooLarge)
      return wrap("failed to read response", reply.error());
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
  return std::string(ip->as_string());
}

}  // namespace luma
