// The host's public IP address, from an echo service that answers {"ip": "..."}.
// The address is https://api.ipify.org?format=json unless LUMA_PUBLIC_IP_URL (a full URL) is set
// and not empty. Stateless and thread-safe.
#pragma once

#include <string>

#include "base/error.h"
#include "base/http_client.h"

namespace luma {

// The echo service's URL in force.
std::string publicIPServiceURL();

// The `ip` text of the reply, unchanged (empty when the key is missing, null or empty); any
// other text must be an IPv4 or IPv6 address.
// Errors: "failed to get public IP: ...", "IP service returned status: N",
// "failed to read response: ...", "failed to parse IP response: ...",
// "invalid IP address in response: %q".
Result<std::string> getPublicIP(const HTTPLimits& limits = {});

}  // namespace luma
