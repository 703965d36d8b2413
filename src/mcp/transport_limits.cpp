#include "mcp/transport_limits.h"

#include <algorithm>
#include <chrono>

namespace luma {

MCPTransportLimits mcpTransportLimits(const MCPConfig& mcp) {
  MCPTransportLimits limits;
  limits.http.maxConnections = static_cast<size_t>(mcp.MaxConnections);
  // One address may hold at most half of the connections, so that it cannot take every slot
  // (a local reverse proxy still gets the other clients' share, which it serves).
  limits.http.maxConnectionsPerPeer = std::max<size_t>(1, limits.http.maxConnections / 2);
  limits.http.idleTimeout = std::chrono::seconds(mcp.IdleTimeoutSeconds);
  limits.maxQueuedCalls = static_cast<size_t>(mcp.MaxQueuedCalls);
  limits.maxCallsPerKey = static_cast<size_t>(mcp.MaxCallsPerKey);
  return limits;
}

}  // namespace luma
