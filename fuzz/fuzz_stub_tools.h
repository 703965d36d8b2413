// The tool catalog with every handler replaced by a stub that echoes its arguments (or fails when
// they hold "fail"), for the targets that run the MCP request path without touching the host.
#pragma once

#include "base/json.h"
#include "mcp/catalog/tool_catalog.h"

namespace luma::fuzzing {

// Set whenever a stub runs; the target clears it before each request.
inline thread_local bool stubToolRan = false;

inline ToolOutcome stubTool(const ToolContext&, const json::object& arguments) {
  stubToolRan = true;
  if (arguments.contains("fail")) return toolFailure("stub failed", json::value(arguments));
  return toolSuccess(json::value(arguments));
}

// The built-in catalog, every row with the stub as its handler.
inline const ToolTable& stubToolTable() {
  static const ToolTable table = [] {
    ToolTable t = builtinToolTable();
    for (auto& row : t) row.handler = &stubTool;
    return t;
  }();
  return table;
}

}  // namespace luma::fuzzing
