#include "mcp/transport_limits.h"

#include <chrono>

namespace luma {

MCPTransportLimits mcpTransportLimits(const MCPConfig& mcp) {
  MCPTransportLimits limits;
  limits.http.maxConnections = static_cast<size_t>(mcp.MaxConnections);
  limits.http.idleTimeout = std::chrono::seconds(mcp.IdleTimeoutSeconds);
  limits.maxQueuedCalls = static_cast<size_t>(mcp.MaxQueuedCalls);
  return limits;
}

}  // namespace luma
