// The MCP lifecycle methods: initialize, server/discover, tools/list and tools/call.
#include <array>

#include "base/format.h"
#include "base/log.h"
#include "mcp/calls/tool_call.h"
#include "mcp/mcp_server.h"
#include "mcp/policy/request_log.h"
#include "mcp/tasks/task_methods.h"
#include "mcp/catalog/tool_catalog.h"

namespace luma {

namespace {

// How long a client may keep the tool list and the discovery result: both are fixed while the
// service runs, and a configuration change restarts it.
constexpr int64_t kCacheMillis = 300000;

// What the server offers in `revision`; `keyed`: callers are told apart by their keys.
json::value capabilities(ProtocolRevision revision, bool keyed) {
  json::object capabilities;
  capabilities["tools"] = json::object();
  addTaskCapabilities(capabilities, revision, keyed);
  return capabilities;
}

json::value initializeResult(ProtocolRevision revision, bool keyed) {
  json::object result;  // a string-keyed object: keys in sorted order
  result["capabilities"] = capabilities(revision, keyed);
  result["protocolVersion"] = revisionName(revision);
  result["serverInfo"] = serverInfo();
  return result;
}

// ttlMs and cacheScope of a cacheable stateless result: with keys configured, what one key is
// shown must not be handed to another by a shared cache.
void addCacheHints(json::value& result, bool keyed) {
  json::object& o = result.as_object();
  o["ttlMs"] = kCacheMillis;
  o["cacheScope"] = keyed ? "private" : "public";
}

}  // namespace

json::value MCPServer::handleInitialize(const json::object& params) const {
  const json::value* clientInfo = params.if_contains("clientInfo");
  log::print("[MCP] Initialize handshake - client info: {}",
             clientInfo ? loggedJSON(*clientInfo, LoggedForm::Natural) : "<nil>");
  static const auto results = [] {
    std::array<std::array<json::value, 2>, kProtocolRevisions.size()> all;
    for (size_t i = 0; i < all.size(); ++i) {
      for (bool keyed : {false, true}) all[i][keyed] = initializeResult(kProtocolRevisions[i], keyed);
    }
    return all;
  }();
  const json::value* requested = params.if_contains("protocolVersion");
  ProtocolRevision revision =
      requested && requested->is_string() ? negotiatedRevision(requested->get_string()) : ProtocolRevision::V2024_11_05;
  return results[static_cast<size_t>(revision)][access.keyed()];
}

json::value MCPServer::handleDiscover() const {
  json::array versions;
  for (ProtocolRevision r : kProtocolRevisions)
    if (isStateless(r)) versions.emplace_back(revisionName(r));
  json::object result;
  result["supportedVersions"] = std::move(versions);
  result["capabilities"] = capabilities(ProtocolRevision::V2026_07_28, access.keyed());
  json::value out = std::move(result);
  addCacheHints(out, access.keyed());
  return out;
}

json::value MCPServer::handleToolsList() const { return handleToolsList(nullptr); }

json::value MCPServer::handleToolsList(const KeyGrant* key, ProtocolRevision revision) const {
  json::value result;
  const ToolTable& table = activeToolTable();
  if (access.restricts(key)) {
    result = toolsListResult(
        table, [this, key](const ToolDeclaration& tool) { return access.allows(key, tool); }, revision);
  } else if (&table == &builtinToolTable()) {
    // The catalog never changes: each revision's list is built once.
    static const auto builtin = [] {
      std::array<json::value, kProtocolRevisions.size()> lists;
      for (size_t i = 0; i < lists.size(); ++i) lists[i] = toolsListResult(builtinToolTable(), kProtocolRevisions[i]);
      return lists;
    }();
    result = builtin[static_cast<size_t>(revision)];
  } else {
    result = toolsListResult(table, revision);
  }
  if (isStateless(revision)) addCacheHints(result, access.keyed());
  return result;
}

ToolOutcome MCPServer::runTool(const ToolDeclaration& tool, const json::object& arguments) const {
  return tool.handler(toolContext(), arguments);
}

std::variant<ToolRun, JSONRPCError> MCPServer::runAllowedToolsCall(const json::object& params) const {
  return runNamedTool(toolContext(), params);
}

std::variant<ToolRun, JSONRPCError> MCPServer::runToolsCall(const json::object& params, const KeyGrant* key) const {
  std::variant<NamedTool, JSONRPCError> named = namedTool(params);
  if (auto* error = std::get_if<JSONRPCError>(&named)) return std::move(*error);
  const NamedTool& call = std::get<NamedTool>(named);
  if (!access.allows(key, *call.tool)) return JSONRPCError{rpc::kServerError, toolNotAllowedMessage(call.tool->name)};
  return ToolRun{call.tool, runTool(*call.tool, *call.arguments)};
}

MethodOutcome MCPServer::handleToolsCall(const json::object& params) const { return handleToolsCall(params, nullptr); }

MethodOutcome MCPServer::handleToolsCall(const json::object& params, const KeyGrant* key) const {
  std::variant<ToolRun, JSONRPCError> run = runToolsCall(params, key);
  if (auto* error = std::get_if<JSONRPCError>(&run)) return std::move(*error);
  ToolRun& ran = std::get<ToolRun>(run);
  return wrapToolOutcome(ran.tool->style, std::move(ran.outcome));
}

}  // namespace luma
