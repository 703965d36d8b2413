// A tools/call's tool, found by the name its params give and run with its arguments. Used by the
// request path for plain calls and by tasks; the caller decides access first. Thread-safe.
#pragma once

#include <variant>

#include "base/json.h"
#include "mcp/catalog/tool_catalog.h"
#include "mcp/protocol/jsonrpc.h"
#include "tools/tool_outcome.h"

namespace luma {

// The tool a tools/call names, with the arguments it hands the tool: "arguments" when that is an
// object, else the params themselves.
struct NamedTool {
  const ToolDeclaration* tool;
  const json::object* arguments;
};

// The tool that `params` names, logged as "[MCP] tools/call: name=..., arguments=...";
// -32602 "Missing or invalid 'name' parameter" or -32601 "Unknown tool: NAME" otherwise.
std::variant<NamedTool, JSONRPCError> namedTool(const json::object& params);

// A tool that ran and what it returned, before its outcome is wrapped.
struct ToolRun {
  const ToolDeclaration* tool;
  ToolOutcome outcome;
};

// The named tool run with `context`, or the error of namedTool.
std::variant<ToolRun, JSONRPCError> runNamedTool(const ToolContext& context, const json::object& params);

}  // namespace luma
