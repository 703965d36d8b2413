/*
 * Guards requests by API key: one method decides whether a request passes, the other builds the
 * 401 reply. Neither calls the other, so the caller must check first.
 */
#include "base/format.h"
#include "base/log.h"
#include "mcp/mcp_server.h"
#include "mcp/policy/request_log.h"

namespace luma {

bool MCPServer::authenticateRequest(const ServerRequest& req) const {
  // When keyed() is false every request passes and identify() is not called; otherwise a null
  // result refuses the request.
  return !access.keyed() || access.identify(req) != nullptr;
}

ServerReply MCPServer::unauthorizedReply(const ServerRequest& req) const {
  log::print("[MCP] UNAUTHORIZED: Authentication failed from {}", escapeControl(req.peer));
  if (debug) {
    log::line("[MCP DEBUG] Auth failure details:");
    log::print("  X-API-Key header: {}", loggedHeader(req.headers, "X-API-Key"));
    log::print("  Authorization header: {}", loggedHeader(req.headers, "Authorization"));
    log::print("  Query params: {}", formatQueryParams(req.rawQuery));
  }
  // No ID is set, because nothing here reads one from the request body.
  JSONRPCResponse response;
  response.Error = JSONRPCError{rpc::kServerError, "Unauthorized: Invalid or missing API key"};
  json::value doc = toJSON(std::move(response));
  if (debug) log::print("[MCP DEBUG] Sending unauthorized response:\n{}", json::writeIndentedTrusted(doc));
  ServerReply res;
  res.status = 401;
  res.headers.set("Content-Type", "application/json");
  res.headers.set("WWW-Authenticate", "Bearer");
  res.body = json::writeTrusted(doc) + "\n";
  return res;
}

}  // namespace luma
