/*
 * Turns docker's ports listing into a JSON list of mappings and URLs. The handler checks the
 * engine first, then asks the lookup it was given for an address, runs the docker command and
 * hands the parsed rows with that address to buildEndpoints. A failed lookup only changes the host
 * part of the URLs, while a failed docker run ends the call.
 */
#include "tools/endpoints.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "heartbeat/public_ip.h"

namespace luma {

namespace {

bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

json::value toJSON(const EndpointInfo& e) {
  json::object o;
  o["container"] = e.Container;
  o["ports"] = json::stringArray(e.Ports);
  o["urls"] = json::stringArray(e.URLs);
  return o;
}

Result<std::string> lookupPublicAddress() {
  HTTPLimits limits;
  limits.connectTimeout = kPublicIPLookupTimeout;
  limits.totalTimeout = kPublicIPLookupTimeout;
  return getPublicIP(limits);
}

std::vector<EndpointInfo> buildEndpoints(const std::vector<ContainerPorts>& listing, std::string_view serverAddress) {
  std::vector<EndpointInfo> endpoints;
  for (const ContainerPorts& row : listing) {
    EndpointInfo endpoint{row.Name, {}, {}};
    for (const PortBinding& b : parseAnyAddressBindings(row.Ports)) {
      std::string port = fmt::format("{}->{}/{}", b.HostPort, b.ContainerPort, b.Protocol);
      if (contains(endpoint.Ports, port)) continue;
      endpoint.Ports.push_back(std::move(port));
      if (b.Protocol != "tcp") continue;
      std::string url = fmt::format("http://{}:{}", serverAddress, b.HostPort);
      // Different mappings may share a host port: "8080->80/tcp" and "8080->81/tcp" are two ports
      // but one URL, so this list needs its own check.
      if (!contains(endpoint.URLs, url)) endpoint.URLs.push_back(std::move(url));
    }
    if (!endpoint.Ports.empty()) endpoints.push_back(std::move(endpoint));
  }
  return endpoints;
}

ToolOutcome handleListEndpoints(const json::object& /*arguments*/, const PublicAddressLookup& lookup) {
  if (!isDockerRunning()) return toolFailure(std::string(kDockerNotRunningMessage));

  std::string serverAddress = "localhost";
  Result<std::string> ip = lookup();
  if (ip) {
    serverAddress = *ip;
  } else {
    log::print("[MCP] Warning: Could not get public IP, using localhost: {}", escapeControl(ip.error().message()));
  }

  process::RunResult run = runDocker(dockerPortsCommand(), process::Capture::Stdout);
  if (!run.ok()) return toolFailure(fmt::format("Failed to list containers: {}", run.error->message()));

  json::array endpoints;
  for (const EndpointInfo& e : buildEndpoints(parsePortsListing(run.output), serverAddress)) {
    endpoints.push_back(toJSON(e));
  }
  // Read before the array is moved into data, after which its size no longer tells the count.
  size_t count = endpoints.size();
  json::object data;  // sorted keys
  data["count"] = count;
  data["endpoints"] = std::move(endpoints);
  data["server_ip"] = serverAddress;
  return toolSuccess(std::move(data));
}

}  // namespace luma
