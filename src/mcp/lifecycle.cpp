// The MCP lifecycle methods: initialize, tools/list and tools/call.
#include "base/format.h"
#include "base/log.h"
#include "mcp/mcp_server.h"
#include "mcp/tool_catalog.h"

namespace luma {

namespace {

json::value initializeResult() {
  json::object serverInfo;
  serverInfo["name"] = "LUMA MCP Server";
  serverInfo["version"] = "1.0.0";
  json::object capabilities;
  capabilities["tools"] = json::object();
  json::object result;  // a string-keyed object: keys in sorted order
  result["capabilities"] = std::move(capabilities);
  result["protocolVersion"] = "2024-11-05";
  result["serverInfo"] = std::move(serverInfo);
  return result;
}

}  // namespace

json::value MCPServer::handleInitialize(const json::object& params) const {
  const json::value* clientInfo = params.if_contains("clientInfo");
  log::print("[MCP] Initialize handshake - client info: {}",
             clientInfo ? escapeControl(formatValue(*clientInfo)) : "<nil>");
  static const json::value result = initializeResult();
  return result;
}

json::value MCPServer::handleToolsList() const {
  const ToolTable& table = activeToolTable();
  if (&table != &builtinToolTable()) return toolsListResult(table);
  static const json::value builtin = toolsListResult(builtinToolTable());
  return builtin;
}

json::value MCPServer::handleToolsList(const KeyGrant* key) const {
  if (!access.restricts(key)) return handleToolsList();
  return toolsListResult(activeToolTable(), [this, key](const ToolDeclaration& tool) { return access.allows(key, tool); });
}

std::variant<MCPServer::ToolRun, JSONRPCError> MCPServer::runToolsCall(const json::object& params,
                                                                       const KeyGrant* key) const {
  const json::value* name = params.if_contains("name");
  if (!name || !name->is_string()) {
    return JSONRPCError{rpc::kInvalidParams, "Missing or invalid 'name' parameter"};
  }
  const json::value* nested = params.if_contains("arguments");
  const json::object& arguments = nested && nested->is_object() ? nested->get_object() : params;
  std::string_view toolName = name->get_string();
  log::print("[MCP] tools/call: name={}, arguments={}", escapeControl(toolName),
             escapeControl(formatValue(arguments)));
  const ToolDeclaration* tool = findTool(toolName);
  if (!tool) return JSONRPCError{rpc::kMethodNotFound, "Unknown tool: " + std::string(toolName)};
  if (!access.allows(key, *tool)) return JSONRPCError{rpc::kServerError, toolNotAllowedMessage(toolName)};
  return ToolRun{tool, tool->handler(*this, arguments)};
}

MethodOutcome MCPServer::handleToolsCall(const json::object& params) const { return handleToolsCall(params, nullptr); }

MethodOutcome MCPServer::handleToolsCall(const json::object& params, const KeyGrant* key) const {
  std::variant<ToolRun, JSONRPCError> run = runToolsCall(params, key);
  if (auto* error = std::get_if<JSONRPCError>(&run)) return std::move(*error);
  ToolRun& ran = std::get<ToolRun>(run);
  return wrapToolOutcome(ran.tool->style, std::move(ran.outcome));
}

}  // namespace luma
