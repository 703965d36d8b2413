// Who may call which tool: the keys of the MCP server with their names and limits, the switches
// that apply to every key (read-only, disabled tools), and the Origin values let through.
//
// Built once from the configuration by accessPolicyFromConfig, which refuses settings that would
// leave the operator guessing (a name or key used twice, an unknown tool name, a malformed hash);
// read-only afterwards, so every method is thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"
#include "config/config.h"
#include "http/http_message.h"
#include "mcp/catalog/tool_catalog.h"

namespace luma {

struct KeyGrant {
  std::string name;  // "default" for mcp.api_key
  SHA256Digest digest;
  bool readOnly = false;
  std::vector<std::string> tools;  // allow list; empty: every tool the other rules allow
};

struct AccessPolicy {
  std::vector<KeyGrant> keys;  // mcp.api_key first, then mcp.keys in file order
  bool readOnly = false;
  std::vector<std::string> disabledTools;
  std::vector<std::string> allowedOrigins;

  // Whether requests must carry a key (some key is configured).
  bool keyed() const { return !keys.empty(); }
  // The key that the request presents in X-API-Key or as "Authorization: Bearer <key>" (the
  // scheme in any letter case; the X-API-Key match first), or nullptr. Every configured key is
  // compared, each in constant time, so the time taken tells nothing about which key matched or
  // how much of one.
  const KeyGrant* identify(const ServerRequest& request) const;
  // Whether `key` (nullptr: a server without keys) may call `tool`.
  bool allows(const KeyGrant* key, const ToolDeclaration& tool) const;
  // Whether some tool of the active table is off for `key`.
  bool restricts(const KeyGrant* key) const;
  // Whether `origin` is one of allowedOrigins, byte for byte.
  bool originAllowed(std::string_view origin) const;
};

// Whether `origin` is a page served from this host: http or https with the host localhost,
// 127.0.0.0/8 or [::1], any port.
bool isLoopbackOrigin(std::string_view origin);
// Whether `local` (the address a connection reached, as ServerRequest::local) is a loopback
// address: only programs on this host can have made the connection.
bool isLoopbackConnection(std::string_view local);

// The message of the JSON-RPC error -32000 for a call the key may not make:
// "Tool \"install_package\" is not allowed for this API key".
std::string toolNotAllowedMessage(std::string_view tool);

// The policy of mcp.api_key, mcp.keys, mcp.read_only, mcp.disabled_tools and
// mcp.allowed_origins, with tool names checked against the active tool table. Errors name the
// entry: "mcp.keys[1] (\"ci\"): the name is already used by mcp.keys[0]",
// "mcp.keys[0] (\"ci\"): unknown tool \"nope\" in tools", "mcp.disabled_tools: unknown tool
// \"nope\"", "mcp.keys[2]: the name is empty", "mcp.keys[0] (\"ci\"): key_sha256 must be 64 hex
// digits", "mcp.bind: \"x\" is not an IP address", ...
Result<AccessPolicy> accessPolicyFromConfig(const MCPConfig& config);

}  // namespace luma
