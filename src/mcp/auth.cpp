#include "base/format.h"
#include "base/log.h"
#include "base/sha256.h"
#include "mcp/mcp_server.h"
#include "mcp/request_log.h"

namespace luma {

namespace {

// Whether the presented text is the key. Both are hashed first and the fixed-size digests
// compared in constant time, so the time taken tells neither the key's bytes nor its length.
bool isKey(std::string_view presented, const SHA256Digest& key) { return constantTimeEquals(sha256(presented), key); }

}  // namespace

bool MCPServer::authenticateRequest(const ServerRequest& req) const {
  if (apiKey.empty()) return true;
  SHA256Digest key = sha256(apiKey);
  bool keyHeaderMatches = isKey(req.headers.get("X-API-Key"), key);
  std::string authorization = req.headers.get("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  bool bearerMatches = std::string_view(authorization).starts_with(kScheme) &&
                       isKey(std::string_view(authorization).substr(kScheme.size()), key);
  return keyHeaderMatches || bearerMatches;
}

ServerReply MCPServer::unauthorizedReply(const ServerRequest& req) const {
  log::print("[MCP] UNAUTHORIZED: Authentication failed from {}", escapeControl(req.peer));
  if (debug) {
    log::line("[MCP DEBUG] Auth failure details:");
    log::print("  X-API-Key header: {}", loggedHeader(req.headers, "X-API-Key"));
    log::print("  Authorization header: {}", loggedHeader(req.headers, "Authorization"));
    log::print("  Query params: {}", formatQueryParams(req.rawQuery));
  }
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
