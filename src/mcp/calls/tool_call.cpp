/*
 * Looks up a requested tool by name in the active table and calls its handler; a failed lookup
 * passes through as a JSON-RPC error and no handler runs.
 */
#include "mcp/calls/tool_call.h"

#include <string>

#include "base/log.h"
#include "mcp/policy/request_log.h"

namespace luma {

std::variant<NamedTool, JSONRPCError> namedTool(const json::object& params) {
  const json::value* name = params.if_contains("name");
  if (!name || !name->is_string()) {
    return JSONRPCError{rpc::kInvalidParams, "Missing or invalid 'name' parameter"};
  }
  const json::value* nested = params.if_contains("arguments");
  // Without an arguments object the tool gets params whole, so {"name": "top_directories",
  // "limit": 3} still supplies limit, with name beside it.
  const json::object& arguments = nested && nested->is_object() ? nested->get_object() : params;
  std::string_view toolName = name->get_string();
  log::print("[MCP] tools/call: name={}, arguments={}", loggedClientText(toolName),
             loggedJSON(json::value(arguments), LoggedForm::Natural));
  const ToolDeclaration* tool = findTool(toolName);
  if (!tool) return JSONRPCError{rpc::kMethodNotFound, "Unknown tool: " + std::string(toolName)};
  // Both pointers are borrowed: arguments points into params, which must outlive the result.
  return NamedTool{tool, &arguments};
}

std::variant<ToolRun, JSONRPCError> runNamedTool(const ToolContext& context, const json::object& params) {
  std::variant<NamedTool, JSONRPCError> named = namedTool(params);
  if (auto* error = std::get_if<JSONRPCError>(&named)) return std::move(*error);
  const NamedTool& call = std::get<NamedTool>(named);
  return ToolRun{call.tool, call.tool->handler(context, *call.arguments)};
}

}  // namespace luma
