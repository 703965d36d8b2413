// The JSON-RPC endpoint: request checks, the method dispatch table and reply framing.
#include <chrono>
#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/telemetry.h"
#include "mcp/mcp_server.h"
#include "mcp/request_log.h"
#include "mcp/tool_catalog.h"

namespace luma {

namespace {

enum class MethodKind { Initialize, ToolsList, ToolsCall, Ping, Tool };

struct MethodEntry {
  MethodKind kind;
  bool blocking;  // may block: runs off the I/O threads
  const ToolDeclaration* tool = nullptr;
};

struct LifecycleMethod {
  std::string_view name;
  MethodKind kind;
  bool blocking;
};

constexpr LifecycleMethod kLifecycleMethods[] = {
    {"initialize", MethodKind::Initialize, false},
    {"tools/list", MethodKind::ToolsList, false},
    {"tools/call", MethodKind::ToolsCall, true},
    {"ping", MethodKind::Ping, false},
};

// The dispatch table: the lifecycle methods, then every built tool that may be called directly.
std::optional<MethodEntry> lookupMethod(std::string_view method) {
  for (const auto& m : kLifecycleMethods) {
    if (m.name == method) return MethodEntry{m.kind, m.blocking};
  }
  const ToolDeclaration* tool = findTool(method);
  if (tool && tool->directMethod) return MethodEntry{MethodKind::Tool, true, tool};
  return std::nullopt;
}

std::string writeForLog(const json::value& v) {
  Result<std::string> text = json::write(v);
  return text ? escapeControl(*text) : "<" + text.error().message() + ">";
}

// The line feeds of the indented form are its own (JSON escapes those inside strings); each line
// is escaped apart, for the C1 controls that JSON leaves as they are.
std::string writeIndentedForLog(const json::value& v) {
  Result<std::string> text = json::writeIndented(v);
  if (!text) return "<" + text.error().message() + ">";
  std::string out;
  bool first = true;
  for (std::string_view line : split(*text, '\n')) {
    if (!first) out += '\n';
    first = false;
    out += escapeControl(line);
  }
  return out;
}

ServerReply jsonReply(int status, std::string body) {
  ServerReply res;
  res.status = status;
  res.headers.set("Content-Type", "application/json");
  body.push_back('\n');
  res.body = std::move(body);
  return res;
}

}  // namespace

ServerReply MCPServer::jsonrpcErrorReply(const json::value& id, int code, std::string_view message,
                                         int httpStatus) const {
  JSONRPCResponse response;
  response.ID = id;
  response.Error = JSONRPCError{code, std::string(message)};
  json::value doc = toJSON(std::move(response));
  if (debug) log::print("[MCP DEBUG] Sending error (HTTP {}):\n{}", httpStatus, writeIndentedForLog(doc));
  Result<std::string> body = json::write(doc);  // only an id read from JSON reaches here: finite
  return jsonReply(httpStatus, body ? std::move(*body) : std::string());
}

namespace {

// Steps after the method has run: build, log and frame the response. A result that cannot be
// written (NaN or infinite number) is answered with an internal error instead.
ServerReply finishCall(const MCPServer& server, const JSONRPCRequest& call, const std::string& peer,
                        MethodOutcome outcome) {
  JSONRPCResponse response;
  response.ID = call.ID;
  if (auto* error = std::get_if<JSONRPCError>(&outcome)) {
    response.Error = std::move(*error);
  } else {
    response.Result = std::move(std::get<json::value>(outcome));
  }
  json::value doc = toJSON(std::move(response));
  Result<std::string> body = json::write(doc);
  if (!body) {
    log::print("[MCP] ERROR: Failed to encode response for {}: {}", peer, body.error().message());
    JSONRPCResponse internal;
    internal.ID = call.ID;
    internal.Error = JSONRPCError{rpc::kInternalError, "Internal error"};
    doc = toJSON(std::move(internal));
    body = json::writeTrusted(doc);
  }
  std::string method = escapeControl(call.Method);
  if (const json::value* error = doc.get_object().if_contains("error")) {
    log::print("[MCP] FAILED: {} failed for {} - {}", method, peer,
               escapeControl(error->get_object().at("message").get_string()));
  } else {
    log::print("[MCP] SUCCESS: {} completed for {}", method, peer);
  }
  if (server.debug) log::print("[MCP DEBUG] Sending response:\n{}", writeIndentedForLog(doc));
  return jsonReply(200, std::move(*body));
}

// The catalog tool a call runs: the direct method's own, or the one tools/call names ("unknown"
// for a name outside the catalog, so that clients cannot mint label values); "" for a method
// that runs no tool.
std::string_view calledTool(const MethodEntry& entry, const json::object& params) {
  if (entry.kind == MethodKind::Tool) return entry.tool->name;
  if (entry.kind != MethodKind::ToolsCall) return {};
  const json::value* name = params.if_contains("name");
  const ToolDeclaration* tool = name && name->is_string() ? findTool(name->get_string()) : nullptr;
  return tool ? tool->name : std::string_view("unknown");
}

// How a call ended, for the metrics: "ok", "tool_error" (the tool ran and reported a failure),
// "rpc_error" (a JSON-RPC error).
std::string_view callOutcome(const MethodOutcome& outcome) {
  if (std::holds_alternative<JSONRPCError>(outcome)) return "rpc_error";
  const json::value& result = std::get<json::value>(outcome);
  const json::value* isError = result.is_object() ? result.get_object().if_contains("isError") : nullptr;
  return isError && isError->is_bool() && isError->get_bool() ? "tool_error" : "ok";
}

// Every tool call is recorded here and nowhere else: luma_tool_calls_total{tool,outcome} and,
// for calls that ran, luma_tool_call_duration_seconds{tool}. Outcome "busy": refused unrun.
void recordToolCall(std::string_view tool, std::string_view outcome, std::optional<std::chrono::nanoseconds> ran) {
  if (tool.empty()) return;
  telemetry::Registry& r = telemetry::registry();
  r.add(telemetry::kToolCalls, {std::string(tool), std::string(outcome)});
  if (ran) r.observe(telemetry::kToolCallDuration, {std::string(tool)}, std::chrono::duration<double>(*ran).count());
}

MethodOutcome callMethod(const MCPServer& server, const MethodEntry& entry, const json::object& params) {
  switch (entry.kind) {
    case MethodKind::Initialize: return server.handleInitialize(params);
    case MethodKind::ToolsList: return server.handleToolsList();
    case MethodKind::ToolsCall: return server.handleToolsCall(params);
    case MethodKind::Ping: return json::value(json::object());
    case MethodKind::Tool: return wrapToolOutcome(entry.tool->style, entry.tool->handler(server, params));
  }
  return JSONRPCError{rpc::kInternalError, "Internal error"};
}

}  // namespace

void MCPServer::handleToolRequest(const ServerRequest& req, ReplyFunction reply,
                                  const BlockingRunner& runBlocking) const {
  std::string peer = escapeControl(req.peer);
  log::print("[MCP] Incoming request from {} ({})", peer, loggedHeader(req.headers, "User-Agent"));
  if (debug) {
    log::line("[MCP DEBUG] Tool request details:");
    log::print("  Remote: {}", peer);
    log::print("  Method: {}", escapeControl(req.method));
    log::print("  URL: {}", redactedTarget(req.target));
    log::print("  Content-Type: {}", loggedHeader(req.headers, "Content-Type"));
    log::print("  User-Agent: {}", loggedHeader(req.headers, "User-Agent"));
    log::print("  Auth Header: {}", loggedHeader(req.headers, "Authorization"));
    log::print("  X-API-Key: {}", loggedHeader(req.headers, "X-API-Key"));
    log::print("  All Headers: {}", formatHeaders(req.headers));
  }

  // Browsers send Origin; a web page must not be able to drive the host's tools.
  if (const std::string* origin = req.headers.find("Origin")) {
    log::print("[MCP] FORBIDDEN: Cross-origin request from {} (Origin: {})", peer, loggedClientText(*origin));
    reply(jsonrpcErrorReply(nullptr, rpc::kServerError, "Forbidden: cross-origin requests are not allowed", 403));
    return;
  }

  if (!apiKey.empty() && !authenticateRequest(req)) {
    if (debug) log::line("[MCP DEBUG] Authentication failed");
    reply(unauthorizedReply(req));
    return;
  }

  if (req.method != "POST") {
    log::print("[MCP] ERROR: Invalid method {} from {}", escapeControl(req.method), peer);
    if (debug) log::line("[MCP DEBUG] Rejecting non-POST request");
    reply(jsonrpcErrorReply(nullptr, rpc::kInvalidRequest, "Method not allowed", 405));
    return;
  }

  Result<JSONRPCRequest> decoded = decodeJSONRPCRequest(req.body);
  if (!decoded) {
    std::string error = escapeControl(decoded.error().message());
    log::print("[MCP] ERROR: Failed to decode request from {}: {}", peer, error);
    if (debug) log::print("[MCP DEBUG] Body decode error: {}", error);
    reply(jsonrpcErrorReply(nullptr, rpc::kParseError, "Parse error", 400));
    return;
  }
  JSONRPCRequest call = std::move(*decoded);
  if (debug) log::print("[MCP DEBUG] Parsed JSON-RPC request:\n{}", writeIndentedForLog(toJSON(call)));

  if (call.JSONRPC != "2.0") {
    log::print("[MCP] ERROR: Invalid JSON-RPC version from {}: {}", peer, escapeControl(call.JSONRPC));
    reply(jsonrpcErrorReply(call.ID, rpc::kInvalidRequest, "Invalid Request - must be JSON-RPC 2.0", 400));
    return;
  }

  log::print("[MCP] JSON-RPC Request: id={}, method={}, params={}, client={}", escapeControl(formatValue(call.ID)),
             escapeControl(call.Method), call.Params ? writeForLog(*call.Params) : "null", peer);

  if (call.Method == "notifications/initialized") {
    log::print("[MCP] Client initialized notification from {}", peer);
    ServerReply res;
    res.status = 204;
    reply(std::move(res));
    return;
  }

  std::optional<MethodEntry> entry = lookupMethod(call.Method);
  if (!entry) {
    log::print("[MCP] ERROR: Unknown method '{}' from {}", escapeControl(call.Method), peer);
    reply(finishCall(*this, call, peer, JSONRPCError{rpc::kMethodNotFound, "Method not found: " + call.Method}));
    return;
  }
  if (entry->kind == MethodKind::ToolsList && !debug) {
    // The catalog is fixed: splice its written form into the reply instead of building and
    // writing the whole tree again. Same bytes as the general path.
    if (Result<std::string> id = json::write(call.ID)) {
      log::print("[MCP] SUCCESS: {} completed for {}", escapeControl(call.Method), peer);
      const std::string& result = writtenToolsListResult();
      std::string body;
      body.reserve(40 + id->size() + result.size());
      body.append("{\"jsonrpc\":\"2.0\",\"id\":").append(*id).append(",\"result\":").append(result).append("}");
      reply(jsonReply(200, std::move(body)));
      return;
    }
  }
  if (!entry->blocking) {
    reply(finishCall(*this, call, peer, callMethod(*this, *entry, call.Params ? *call.Params : json::object())));
    return;
  }
  // Kept outside the task so that a refused task can still be answered.
  auto replyTo = std::make_shared<ReplyFunction>(std::move(reply));
  json::value id = call.ID;
  const std::string_view tool = calledTool(*entry, call.Params ? *call.Params : json::object());
  bool queued = runBlocking([this, call = std::move(call), peer, entry = *entry, replyTo, tool, gone = req.clientGone] {
    if (gone && gone->load()) {
      // Nobody would read the reply; the connection closes when the reply function goes.
      log::print("[MCP] Dropped {} from {}: the client disconnected before the call started",
                 escapeControl(call.Method), peer);
      return;
    }
    json::object params = call.Params ? *call.Params : json::object();
    auto started = std::chrono::steady_clock::now();
    MethodOutcome outcome = callMethod(*this, entry, params);
    recordToolCall(tool, callOutcome(outcome), std::chrono::steady_clock::now() - started);
    (*replyTo)(finishCall(*this, call, peer, std::move(outcome)));
  });
  if (!queued) {
    recordToolCall(tool, "busy", std::nullopt);
    ServerReply busy = jsonrpcErrorReply(id, rpc::kServerError, "Server busy: too many tool calls waiting", 503);
    busy.headers.set("Retry-After", "1");
    (*replyTo)(std::move(busy));
  }
}

}  // namespace luma
