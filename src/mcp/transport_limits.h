// The bounds of the MCP port, built once from the mcp settings: the transport's connection cap and
// idle time-out, and how many tool calls may run and wait.
#pragma once

#include <cstddef>

#include "config/config.h"
#include "config/config_load.h"
#include "http/http_server.h"

namespace luma {

// Tool calls that may run at the same time; more wait their turn. Tools block on host programs
// (up to minutes for a package install), so this is well above the expected number of clients.
inline constexpr size_t kMaxRunningToolCalls = 64;

struct MCPTransportLimits {
  // mcp.max_connections and mcp.idle_timeout_seconds; the other fields keep HTTPServerOptions'
  // own values (the MCP server adds its TLS and its early refusal of bodies).
  HTTPServerOptions http;
  size_t maxRunningCalls = kMaxRunningToolCalls;
  size_t maxQueuedCalls = 0;  // mcp.max_queued_calls
  size_t maxCallsPerKey = 0;  // mcp.max_calls_per_key
};

// The limits of `mcp` as loadConfig leaves them (each at least 1: the table's defaults apply
// whether MCP is on or not). A Config built in code starts from defaultConfig().
MCPTransportLimits mcpTransportLimits(const MCPConfig& mcp);

}  // namespace luma
