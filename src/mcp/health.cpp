/*
 * Answers health checks with a small JSON document naming the server and its build. The handler
 * logs the request, turns away methods other than GET, then copies the calling thread's cached
 * text into the reply. "healthy" is a constant: nothing is probed, so it shows only that requests
 * are being answered.
 */
#include "config/build_info.h"
#include "config/config.h"
#include "base/format.h"
#include "base/log.h"
#include "mcp/mcp_server.h"
#include "mcp/policy/request_log.h"
#include "base/redaction.h"

namespace luma {

namespace {

// The health document, compact. It depends only on the server name and the build, so each
// thread keeps the last one it wrote.
const std::string& healthDocument(const std::string& serverName) {
  // Being per thread, the cache needs no lock. The returned reference holds only until this thread
  // asks for another name, so callers copy the text.
  thread_local std::string name;
  thread_local std::string written;
  if (written.empty() || name != serverName) {
    json::object doc;  // a string-keyed object: keys in sorted order
    doc["channel"] = build::channel;
    doc["commit"] = build::commit;
    doc["server"] = serverName;
    doc["service"] = "LUMA MCP Server";
    doc["status"] = "healthy";
    doc["version"] = build::version;
    written = json::writeTrusted(doc);
    name = serverName;
  }
  return written;
}

}  // namespace

ServerReply MCPServer::handleHealth(const ServerRequest& req) const {
  // Escaped because a line feed in it would start a new log line.
  std::string peer = escapeControl(req.peer);
  if (debug) {
    log::line("[MCP DEBUG] Health check request:");
    log::print("  Remote: {}", peer);
    log::print("  Method: {}", escapeControl(req.method));
    log::print("  URL: {}", redactedTarget(req.target));
    log::print("  Headers: {}", formatHeaders(req.headers));
  }
  if (req.method != "GET") {
    if (debug) log::print("[MCP DEBUG] Health check rejected - invalid method: {}", escapeControl(req.method));
    // The id is null because no JSON-RPC request was read.
    return jsonrpcErrorReply(nullptr, rpc::kInvalidRequest, "Method not allowed", 405);
  }
  log::print("[MCP] Health check from {}", peer);
  const std::string& body = healthDocument(config.Server.Name);
  if (debug) log::print("[MCP DEBUG] Health response: {}", body);
  ServerReply res;
  res.headers.set("Content-Type", "application/json");
  res.body.reserve(body.size() + 1);
  res.body.append(body).push_back('\n');
  return res;
}

}  // namespace luma
