// The JSON-RPC endpoint: request checks, the method dispatch table and reply framing.
#include <chrono>
#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "mcp/mcp_server.h"
#include "mcp/request_log.h"
#include "base/redaction.h"
#include "mcp/tool_catalog.h"
#include "mcp/tool_envelope.h"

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

// How a written response ends for the audit record.
ToolCallRecord::Outcome outcomeOf(const json::value& doc) {
  const json::object& o = doc.get_object();
  if (o.contains("error")) return ToolCallRecord::Outcome::RPCError;
  const json::value* result = o.if_contains("result");
  const json::object* r = result ? result->if_object() : nullptr;
  const json::value* isError = r ? r->if_contains("isError") : nullptr;
  if (isError && isError->is_bool() && isError->get_bool()) return ToolCallRecord::Outcome::ToolError;
  return ToolCallRecord::Outcome::OK;
}

// The tool call being served, from its arrival: reported to the server's observers once, when
// it is finished or refused.
struct ToolCallReport {
  const MCPServer* server;
  std::chrono::system_clock::time_point arrived;
  std::chrono::steady_clock::time_point started;
  std::string key;
  std::string remote;
  std::string tool;

  void report(const json::object& arguments, ToolCallRecord::Decision decision, ToolCallRecord::Outcome outcome) const {
    ToolCallRecord r;
    r.time = arrived;
    r.key = key;
    r.remote = remote;
    r.tool = tool;
    r.arguments = &arguments;
    r.decision = decision;
    r.outcome = outcome;
    r.duration = std::chrono::steady_clock::now() - started;
    server->recordToolCall(r);
  }
};

// The arguments a tools/call hands its tool: "arguments" when it is an object, else the params.
const json::object& toolArguments(const json::object& params) {
  const json::value* nested = params.if_contains("arguments");
  return nested && nested->is_object() ? nested->get_object() : params;
}

// Steps after the method has run: build, log and frame the response. A result that cannot be
// written (NaN or infinite number) is answered with an internal error instead.
ServerReply finishCall(const MCPServer& server, const JSONRPCRequest& call, const std::string& peer,
                        MethodOutcome outcome, ToolCallRecord::Outcome* recorded = nullptr) {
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
  if (recorded) *recorded = outcomeOf(doc);
  if (const json::value* error = doc.get_object().if_contains("error")) {
    log::print("[MCP] FAILED: {} failed for {} - {}", method, peer,
               escapeControl(error->get_object().at("message").get_string()));
  } else {
    log::print("[MCP] SUCCESS: {} completed for {}", method, peer);
  }
  if (server.debug) log::print("[MCP DEBUG] Sending response:\n{}", writeIndentedForLog(doc));
  return jsonReply(200, std::move(*body));
}

// The methods that never block. Tool calls (tools/call and a tool's own method) take
// answerToolCall, which decides access, writes the result in place and reports the call.
MethodOutcome callLifecycleMethod(const MCPServer& server, const MethodEntry& entry, const json::object& params,
                                  const KeyGrant* key) {
  switch (entry.kind) {
    case MethodKind::Initialize: return server.handleInitialize(params);
    case MethodKind::ToolsList: return server.handleToolsList(key);
    case MethodKind::Ping: return json::value(json::object());
    case MethodKind::ToolsCall:
    case MethodKind::Tool: break;
  }
  return JSONRPCError{rpc::kInternalError, "Internal error"};
}

// A call of a tool (tools/call or the tool's own method), run and answered. A successful result
// is written straight into the reply body, so that a large output is not copied on its way.
// `recorded` gets how the call ended, for the audit record.
ServerReply answerToolCall(const MCPServer& server, const JSONRPCRequest& call, const std::string& peer,
                           const MethodEntry& entry, const json::object& params, const KeyGrant* key,
                           ToolCallRecord::Outcome& recorded) {
  std::variant<MCPServer::ToolRun, JSONRPCError> run = JSONRPCError{rpc::kInternalError, "Internal error"};
  if (entry.kind != MethodKind::Tool) {
    run = server.runToolsCall(params, key);
  } else if (!server.access.allows(key, *entry.tool)) {
    run = JSONRPCError{rpc::kServerError, toolNotAllowedMessage(entry.tool->name)};
  } else {
    run = MCPServer::ToolRun{entry.tool, entry.tool->handler(server, params)};
  }
  if (auto* error = std::get_if<JSONRPCError>(&run)) return finishCall(server, call, peer, std::move(*error), &recorded);
  MCPServer::ToolRun& ran = std::get<MCPServer::ToolRun>(run);
  if (!server.debug) {
    std::optional<std::string> body = ran.tool->quick && server.repeatedResults
                                          ? server.repeatedResults->reply(call.ID, ran.tool->style, ran.outcome)
                                          : writeToolReply(call.ID, ran.tool->style, ran.outcome);
    if (body) {
      log::print("[MCP] SUCCESS: {} completed for {}", escapeControl(call.Method), peer);
      recorded = ToolCallRecord::Outcome::OK;  // only successful outcomes are written in place
      return jsonReply(200, std::move(*body));
    }
  }
  return finishCall(server, call, peer, wrapToolOutcome(ran.tool->style, std::move(ran.outcome)), &recorded);
}

}  // namespace

void MCPServer::handleToolRequest(const ServerRequest& req, ReplyFunction reply,
                                  const BlockingRunner& runBlocking) const {
  const auto arrived = std::chrono::system_clock::now();
  const auto started = std::chrono::steady_clock::now();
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

  // Browsers send Origin; a web page must not be able to drive the host's tools, unless the
  // operator named its origin.
  if (const std::string* origin = req.headers.find("Origin")) {
    if (!access.originAllowed(*origin)) {
      log::print("[MCP] FORBIDDEN: Cross-origin request from {} (Origin: {})", peer, loggedClientText(*origin));
      reply(jsonrpcErrorReply(nullptr, rpc::kServerError, "Forbidden: cross-origin requests are not allowed", 403));
      return;
    }
    // A named origin: the browser may read the replies, and its preflight (which carries no
    // key) is answered here.
    reply = [allowed = *origin, next = std::move(reply)](ServerReply res) {
      res.headers.set("Access-Control-Allow-Origin", allowed);
      res.headers.set("Vary", "Origin");
      next(std::move(res));
    };
    if (req.method == "OPTIONS") {
      ServerReply preflight;
      preflight.status = 204;
      preflight.headers.set("Access-Control-Allow-Methods", "POST");
      preflight.headers.set("Access-Control-Allow-Headers",
                            "Authorization, X-API-Key, Content-Type, Accept, Mcp-Session-Id, Mcp-Protocol-Version");
      preflight.headers.set("Access-Control-Max-Age", "600");
      reply(std::move(preflight));
      return;
    }
  }

  const KeyGrant* caller = access.keyed() ? access.identify(req) : nullptr;
  if (access.keyed() && !caller) {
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
  if (entry->kind == MethodKind::ToolsList && !debug && !access.restricts(caller)) {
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
    reply(finishCall(*this, call, peer, callLifecycleMethod(*this, *entry, call.Params ? *call.Params : json::object(), caller)));
    return;
  }

  // A tool call: decided here, from this request's key, so that a refused call never waits for a
  // thread and runs nothing. The request is held once and shared with the task: its params are
  // read in place, and a refused task is still reported from them.
  auto held = std::make_shared<const JSONRPCRequest>(std::move(call));
  static const json::object kNoParams;
  const json::object& params = held->Params ? *held->Params : kNoParams;
  ToolCallReport report{this, arrived, started, caller ? caller->name : std::string(), req.peer, {}};
  const ToolDeclaration* tool = entry->tool;
  if (entry->kind == MethodKind::ToolsCall) {
    const json::value* name = params.if_contains("name");
    if (name && name->is_string()) {
      report.tool = std::string(name->get_string());
      tool = findTool(name->get_string());
    }
  } else {
    report.tool = std::string(entry->tool->name);
  }
  const json::object& arguments = entry->kind == MethodKind::ToolsCall ? toolArguments(params) : params;
  if (tool && !access.allows(caller, *tool)) {
    reply(finishCall(*this, *held, peer, JSONRPCError{rpc::kServerError, toolNotAllowedMessage(report.tool)}));
    report.report(arguments, ToolCallRecord::Decision::Denied, ToolCallRecord::Outcome::RPCError);
    return;
  }
  if (tool && tool->quick) {
    ToolCallRecord::Outcome outcome = ToolCallRecord::Outcome::OK;
    reply(answerToolCall(*this, *held, peer, *entry, params, caller, outcome));
    report.report(arguments, ToolCallRecord::Decision::Allowed, outcome);
    return;
  }

  // Kept outside the task so that a refused task can still be answered.
  auto replyTo = std::make_shared<ReplyFunction>(std::move(reply));
  bool queued = runBlocking([this, held, peer, entry = *entry, caller, report, replyTo, gone = req.clientGone] {
    const JSONRPCRequest& call = *held;
    const json::object& params = call.Params ? *call.Params : kNoParams;
    const json::object& arguments = entry.kind == MethodKind::ToolsCall ? toolArguments(params) : params;
    if (gone && gone->load()) {
      // Nobody would read the reply; the connection closes when the reply function goes.
      log::print("[MCP] Dropped {} from {}: the client disconnected before the call started",
                 escapeControl(call.Method), peer);
      report.report(arguments, ToolCallRecord::Decision::Allowed, ToolCallRecord::Outcome::Dropped);
      return;
    }
    ToolCallRecord::Outcome outcome = ToolCallRecord::Outcome::OK;
    (*replyTo)(answerToolCall(*this, call, peer, entry, params, caller, outcome));
    report.report(arguments, ToolCallRecord::Decision::Allowed, outcome);
  });
  if (!queued) {
    ServerReply busy = jsonrpcErrorReply(held->ID, rpc::kServerError, "Server busy: too many tool calls waiting", 503);
    busy.headers.set("Retry-After", "1");
    (*replyTo)(std::move(busy));
    report.report(arguments, ToolCallRecord::Decision::Allowed, ToolCallRecord::Outcome::Busy);
  }
}

}  // namespace luma
