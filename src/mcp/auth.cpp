#include "base/format.h"
#include "base/log.h"
#include "mcp/mcp_server.h"
#include "mcp/request_log.h"

namespace luma {

namespace {

// Equal length and bytes, in a time that depends on the length only, so that a caller cannot
// find the key one character at a time by timing.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace

bool MCPServer::authenticateRequest(const ServerRequest& req) const {
  if (apiKey.empty()) return true;
  bool keyHeaderMatches = constantTimeEquals(req.headers.get("X-API-Key"), apiKey);
  std::string authorization = req.headers.get("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  bool bearerMatches = std::string_view(authorization).starts_with(kScheme) &&
                       constantTimeEquals(std::string_view(authorization).substr(kScheme.size()), apiKey);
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
