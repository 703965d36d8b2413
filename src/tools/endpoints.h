// The list_endpoints tool: running containers that publish ports on all host addresses, with
// their port mappings and the HTTP URLs to try them at.
//
// The server address is the host's public IP, looked up for at most 5 s; when the lookup fails
// the tool logs "[MCP] Warning: Could not get public IP, using localhost: <error>" and uses
// "localhost". Stateless and thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tools/docker_cli.h"
#include "tools/tool_outcome.h"

namespace luma {

struct EndpointInfo {
  std::string Container;
  std::vector<std::string> Ports;  // "HOST->CONTAINER/PROTO", distinct
  std::vector<std::string> URLs;   // "http://ADDRESS:HOST" for tcp ports, distinct
};
json::value toJSON(const EndpointInfo& e);  // {"container","ports","urls"}; lists never null

inline constexpr std::chrono::milliseconds kPublicIPLookupTimeout{5'000};

// The host's public address (getPublicIP bounded by kPublicIPLookupTimeout).
Result<std::string> lookupPublicAddress();
using PublicAddressLookup = std::function<Result<std::string>()>;

// The containers of a ports listing that publish at least one port on the any-address, in
// listing order; the IPv4 and IPv6 binding of one mapping give one entry.
std::vector<EndpointInfo> buildEndpoints(const std::vector<ContainerPorts>& listing, std::string_view serverAddress);

// {"count": n, "endpoints": [EndpointInfo...], "server_ip": address}. Fails with the engine
// message or "Failed to list containers: <run error>".
ToolOutcome handleListEndpoints(const json::object& arguments, const PublicAddressLookup& lookup = lookupPublicAddress);

}  // namespace luma
