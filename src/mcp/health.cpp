#include "app/build_info.h"
#include "app/config.h"
#include "base/format.h"
#include "base/log.h"
#include "mcp/mcp_server.h"
#include "mcp/request_log.h"

namespace luma {

HttpResponse MCPServer::handleHealth(const HttpRequest& req) const {
  std::string peer = escapeControl(req.peer);
  if (debug) {
    log::line("[MCP DEBUG] Health check request:");
    log::print("  Remote: {}", peer);
    log::print("  Method: {}", escapeControl(req.method));
    log::print("  URL: {}", escapeControl(req.target));
    log::print("  Headers: {}", formatHeaders(req.headers));
  }
  if (req.method != "GET") {
    if (debug) log::print("[MCP DEBUG] Health check rejected - invalid method: {}", escapeControl(req.method));
    return sendJSONRPCError(nullptr, rpc::kInvalidRequest, "Method not allowed", 405);
  }
  log::print("[MCP] Health check from {}", peer);
  json::object doc;  // a string-keyed object: keys in sorted order
  doc["channel"] = build::channel;
  doc["commit"] = build::commit;
  doc["server"] = config.Server.Name;
  doc["service"] = "LUMA MCP Server";
  doc["status"] = "healthy";
  doc["version"] = build::version;
  std::string body = json::writeTrusted(doc);
  if (debug) log::print("[MCP DEBUG] Health response: {}", body);
  HttpResponse res;
  res.headers.set("Content-Type", "application/json");
  body.push_back('\n');
  res.body = std::move(body);
  return res;
}

}  // namespace luma
