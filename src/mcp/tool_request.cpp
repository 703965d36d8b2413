// The JSON-RPC endpoint: the request path as named steps (ToolRequestPath), the method dispatch
// table and reply framing.
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/redaction.h"
#include "mcp/calls/call_reply.h"
#include "mcp/calls/running_calls.h"
#include "mcp/calls/tool_call_run.h"
#include "mcp/catalog/tool_catalog.h"
#include "mcp/catalog/tool_envelope.h"
#include "mcp/mcp_server.h"
#include "mcp/policy/audit_log.h"
#include "mcp/policy/call_shares.h"
#include "mcp/policy/request_log.h"
#include "mcp/protocol/request_revision.h"
#include "mcp/protocol/session_id.h"
#include "mcp/tasks/task_methods.h"

namespace luma {

namespace {

enum class MethodKind { Initialize, ToolsList, ToolsCall, Ping, Discover, Tool, Task };

// Which requests may call a lifecycle method: the handshake revisions (and requests that declare
// nothing) or the stateless ones.
enum class Era { Handshake, Stateless, Both };

struct MethodEntry {
  MethodKind kind;
  bool blocking;  // may block: runs off the I/O threads
  const ToolDeclaration* tool = nullptr;
  TaskMethod taskMethod = TaskMethod::Get;  // MethodKind::Task
};

struct LifecycleMethod {
  std::string_view name;
  MethodKind kind;
  bool blocking;
  Era era;
};

constexpr LifecycleMethod kLifecycleMethods[] = {
    {"initialize", MethodKind::Initialize, false, Era::Handshake},
    {"tools/list", MethodKind::ToolsList, false, Era::Both},
    {"tools/call", MethodKind::ToolsCall, true, Era::Both},
    {"ping", MethodKind::Ping, false, Era::Handshake},
    {"server/discover", MethodKind::Discover, false, Era::Stateless},
};

// The dispatch table of `revision`: its lifecycle methods, the task methods (`keyed`: callers
// are told apart), then every built tool that may be called directly.
std::optional<MethodEntry> lookupMethod(std::string_view method, ProtocolRevision revision, bool keyed) {
  const Era era = isStateless(revision) ? Era::Stateless : Era::Handshake;
  for (const auto& m : kLifecycleMethods) {
    if (m.name == method) {
      if (m.era != Era::Both && m.era != era) return std::nullopt;
      return MethodEntry{m.kind, m.blocking};
    }
  }
  // Answered off the I/O path: tasks/result may wait for its task.
  if (std::optional<TaskMethod> task = taskMethodOf(method, revision, keyed))
    return MethodEntry{MethodKind::Task, true, nullptr, *task};
  const ToolDeclaration* tool = findTool(method);
  if (tool && tool->directMethod) return MethodEntry{MethodKind::Tool, true, tool};
  return std::nullopt;
}

}  // namespace

ServerReply MCPServer::jsonrpcErrorReply(const json::value& id, int code, std::string_view message,
                                         int httpStatus) const {
  return replies.error(id, code, message, httpStatus);
}

namespace {

// The tool call being served, from its arrival: reported to the server's observers once it is
// finished or refused (and, for a tool that changes the host, also just before it runs).
struct ToolCallReport {
  const MCPServer* server;
  std::chrono::system_clock::time_point arrived;
  std::chrono::steady_clock::time_point started;
  std::string key;
  std::string remote;
  std::string tool;

  // False when the audit trail must hold the record and could not take it (mcp.audit_required).
  bool report(const json::object& arguments, ToolCallRecord::Decision decision, ToolCallRecord::Outcome outcome) const {
    ToolCallRecord r;
    r.time = arrived;
    r.key = key;
    r.remote = remote;
    r.tool = tool;
    r.arguments = &arguments;
    r.decision = decision;
    r.outcome = outcome;
    r.duration = std::chrono::steady_clock::now() - started;
    return server->recordToolCall(r);
  }
};

// The arguments a call hands its tool: for tools/call "arguments" when it is an object, else the
// params.
const json::object& argumentsOf(const MethodEntry& entry, const json::object& params) {
  if (entry.kind != MethodKind::ToolsCall) return params;
  const json::value* nested = params.if_contains("arguments");
  return nested && nested->is_object() ? nested->get_object() : params;
}

// The methods that never block. Tool calls (tools/call and a tool's own method) take
// answerToolCall, which decides access, writes the result in place and reports the call.
MethodOutcome callLifecycleMethod(const MCPServer& server, const MethodEntry& entry, const json::object& params,
                                  const KeyGrant* key, ProtocolRevision revision) {
  switch (entry.kind) {
    case MethodKind::Initialize:
      return server.handleInitialize(params);
    case MethodKind::ToolsList:
      return server.handleToolsList(key, revision);
    case MethodKind::Ping:
      return json::value(json::object());
    case MethodKind::Discover:
      return server.handleDiscover();
    case MethodKind::ToolsCall:
    case MethodKind::Tool:
    case MethodKind::Task:
      break;
  }
  return JSONRPCError{rpc::kInternalError, "Internal error"};
}

// Whether the reply to initialize hands out a session id: when the revision its result names
// has sessions.
bool opensSession(const MethodOutcome& initialized) {
  const json::value* result = std::get_if<json::value>(&initialized);
  const json::value* named =
      result && result->is_object() ? result->get_object().if_contains("protocolVersion") : nullptr;
  std::optional<ProtocolRevision> revision =
      named && named->is_string() ? parseProtocolRevision(named->get_string()) : std::nullopt;
  return revision && issuesSessionIds(*revision);
}

// A call of a tool (tools/call or the tool's own method) that its caller may make, run and
// answered. A successful result is written straight into the reply body, so that a large output
// is not copied on its way. `recorded` gets how the call ended, for the audit record.
ServerReply answerToolCall(const MCPServer& server, const JSONRPCRequest& call, const std::string& peer,
                           const MethodEntry& entry, ProtocolRevision revision, ToolCallRecord::Outcome& recorded) {
  const json::object& params = paramsOf(call);
  std::variant<ToolRun, JSONRPCError> run = entry.kind == MethodKind::Tool
                                                ? ToolRun{entry.tool, server.runTool(*entry.tool, params)}
                                                : server.runAllowedToolsCall(params);
  if (auto* error = std::get_if<JSONRPCError>(&run)) {
    return server.replies.finished(call, peer, std::move(*error), revision, {.recorded = &recorded});
  }
  ToolRun& ran = std::get<ToolRun>(run);
  if (!server.debug) {
    const std::string_view members = isStateless(revision) ? statelessResultMembers() : std::string_view();
    if (auto source = streamToolReply(call.ID, ran.tool->style, ran.outcome, members)) {
      recorded = ToolCallRecord::Outcome::OK;
      ServerReply res = jsonReply(200, {});
      res.source = std::move(source);
      return server.replies.written(call, peer, std::move(res));
    }
    std::optional<std::string> body = ran.tool->quick && server.repeatedResults
                                          ? server.repeatedResults->reply(call.ID, ran.tool->style, ran.outcome)
                                          : writeToolReply(call.ID, ran.tool->style, ran.outcome);
    if (body) {
      // Written as {"jsonrpc":"2.0","id":...,"result":{...}}: a stateless result's members go last.
      if (isStateless(revision) && body->ends_with("}}") && !body->ends_with("{}}"))
        body->insert(body->size() - 2, statelessResultMembers());
      recorded = ToolCallRecord::Outcome::OK;  // only successful outcomes are written in place
      return server.replies.written(call, peer, jsonReply(200, std::move(*body)));
    }
  }
  return server.replies.finished(call, peer, wrapToolOutcome(ran.tool->style, std::move(ran.outcome)), revision,
                                 {.recorded = &recorded});
}

// The request path of the tools endpoint, one step after the other: arrival (the one place that
// logs the request's details), admit origin, authenticate, decode, resolve the protocol
// revision, then a lifecycle method is answered or a tool call scheduled. Each step returns the reply that ends the
// request, or nothing (or the value the next step needs) to go on.
using Answer = std::optional<ServerReply>;
template <class T>
using Step = std::variant<T, ServerReply>;

class ToolRequestPath {
 public:
  ToolRequestPath(const MCPServer& server, const ServerRequest& req)
      : server_(server),
        req_(req),
        peer_(escapeControl(req.peer)),
        arrived_(std::chrono::system_clock::now()),
        started_(std::chrono::steady_clock::now()) {}

  void logArrival() const;
  // Browsers send Origin; a web page must not be able to drive the host's tools, unless the
  // operator named its origin or it is a page of this host reached over loopback. For an
  // admitted origin `reply` is wrapped to let the browser read the replies, and its preflight
  // (which carries no key) is answered here.
  Answer admitOrigin(ReplyFunction& reply) const;
  Answer authenticate();
  // The POST body as a JSON-RPC 2.0 request.
  Step<JSONRPCRequest> decode() const;
  // The revision the request declares (in its headers and _meta), which every later step
  // answers in; a declaration this server cannot serve is refused here.
  Answer resolveRevision(const JSONRPCRequest& call);
  // Answers a notification, an unknown method and the methods that never block; a tool call
  // goes on with its dispatch entry.
  Step<MethodEntry> dispatchLifecycle(const JSONRPCRequest& call) const;
  // A tool call: decided here, from this request's key, so that a refused call never waits for
  // a thread and runs nothing; a quick tool runs at once, the others on `runBlocking`.
  void scheduleToolCall(JSONRPCRequest call, const MethodEntry& entry, ReplyFunction reply,
                        const BlockingRunner& runBlocking) const;

 private:
  // notifications/cancelled: cancels the caller's running call of that request id, if any.
  ServerReply cancelCall(const JSONRPCRequest& call) const;
  ServerReply toolsListReply(const JSONRPCRequest& call, const std::string& id) const;
  ToolCallReport reportFor(const MethodEntry& entry, const json::object& params, const ToolDeclaration*& tool) const;

  const MCPServer& server_;
  const ServerRequest& req_;
  const std::string peer_;
  const std::chrono::system_clock::time_point arrived_;
  const std::chrono::steady_clock::time_point started_;
  const KeyGrant* caller_ = nullptr;
  RequestRevision revision_;
};

void ToolRequestPath::logArrival() const {
  log::print("[MCP] Incoming request from {} ({})", peer_, loggedHeader(req_.headers, "User-Agent"));
  if (!server_.debug) return;
  log::line("[MCP DEBUG] Tool request details:");
  log::print("  Remote: {}", peer_);
  log::print("  Method: {}", escapeControl(req_.method));
  log::print("  URL: {}", redactedTarget(req_.target));
  log::print("  Content-Type: {}", loggedHeader(req_.headers, "Content-Type"));
  log::print("  User-Agent: {}", loggedHeader(req_.headers, "User-Agent"));
  log::print("  Auth Header: {}", loggedHeader(req_.headers, "Authorization"));
  log::print("  X-API-Key: {}", loggedHeader(req_.headers, "X-API-Key"));
  log::print("  All Headers: {}", formatHeaders(req_.headers));
}

Answer ToolRequestPath::admitOrigin(ReplyFunction& reply) const {
  const std::string* origin = req_.headers.find("Origin");
  if (!origin) return std::nullopt;
  // A page from this host, on a connection to a loopback address, is the operator's own; a
  // rebinding attack shows the attacker's origin instead.
  bool local = isLoopbackOrigin(*origin) && isLoopbackConnection(req_.local);
  if (!local && !server_.access.originAllowed(*origin)) {
    log::print("[MCP] FORBIDDEN: Cross-origin request from {} (Origin: {})", peer_, loggedClientText(*origin));
    return server_.jsonrpcErrorReply(nullptr, rpc::kServerError, "Forbidden: cross-origin requests are not allowed",
                                     403);
  }
  reply = [allowed = *origin, next = std::move(reply)](ServerReply res) {
    res.headers.set("Access-Control-Allow-Origin", allowed);
    res.headers.set("Vary", "Origin");
    next(std::move(res));
  };
  if (req_.method != "OPTIONS") return std::nullopt;
  ServerReply preflight;
  preflight.status = 204;
  preflight.headers.set("Access-Control-Allow-Methods", "POST");
  preflight.headers.set("Access-Control-Allow-Headers",
                        "Authorization, X-API-Key, Content-Type, Accept, Mcp-Session-Id, Mcp-Protocol-Version, "
                        "Mcp-Method, Mcp-Name");
  preflight.headers.set("Access-Control-Max-Age", "600");
  return preflight;
}

Answer ToolRequestPath::authenticate() {
  if (!server_.access.keyed()) return std::nullopt;
  caller_ = server_.access.identify(req_);
  if (caller_) return std::nullopt;
  if (server_.debug) log::line("[MCP DEBUG] Authentication failed");
  return server_.unauthorizedReply(req_);
}

Step<JSONRPCRequest> ToolRequestPath::decode() const {
  if (req_.method != "POST") {
    log::print("[MCP] ERROR: Invalid method {} from {}", escapeControl(req_.method), peer_);
    if (server_.debug) log::line("[MCP DEBUG] Rejecting non-POST request");
    return server_.jsonrpcErrorReply(nullptr, rpc::kInvalidRequest, "Method not allowed", 405);
  }
  Result<JSONRPCRequest> decoded = decodeJSONRPCRequest(req_.body);
  if (!decoded) {
    std::string error = escapeControl(decoded.error().message());
    log::print("[MCP] ERROR: Failed to decode request from {}: {}", peer_, error);
    if (server_.debug) log::print("[MCP DEBUG] Body decode error: {}", error);
    return server_.jsonrpcErrorReply(nullptr, rpc::kParseError, "Parse error", 400);
  }
  JSONRPCRequest& call = *decoded;
  if (server_.debug) log::print("[MCP DEBUG] Parsed JSON-RPC request:\n{}", writeIndentedForLog(toJSON(call)));
  if (call.JSONRPC != "2.0") {
    log::print("[MCP] ERROR: Invalid JSON-RPC version from {}: {}", peer_, loggedClientText(call.JSONRPC));
    return server_.jsonrpcErrorReply(call.ID, rpc::kInvalidRequest, "Invalid Request - must be JSON-RPC 2.0", 400);
  }
  // Each value cut and credentials redacted: the params were never logged whole by design, and a
  // key's request must not be able to flood the log.
  log::print("[MCP] JSON-RPC Request: id={}, method={}, params={}, client={}", loggedJSON(call.ID, LoggedForm::Natural),
             loggedClientText(call.Method), call.Params ? loggedJSON(*call.Params, LoggedForm::JSON) : "null", peer_);
  return std::move(call);
}

Answer ToolRequestPath::resolveRevision(const JSONRPCRequest& call) {
  std::variant<RequestRevision, RevisionRefusal> resolved = resolveRequestRevision(req_.headers, call);
  if (auto* revision = std::get_if<RequestRevision>(&resolved)) {
    revision_ = *revision;
    return std::nullopt;
  }
  RevisionRefusal& refused = std::get<RevisionRefusal>(resolved);
  log::print("[MCP] ERROR: Refused {} from {}: {}", loggedClientText(call.Method), peer_,
             loggedClientText(refused.error.Message, kLoggedValueBytes));
  return server_.replies.error(call.ID, std::move(refused.error), refused.httpStatus);
}

Step<MethodEntry> ToolRequestPath::dispatchLifecycle(const JSONRPCRequest& call) const {
  if (call.Method == "notifications/initialized") {
    log::print("[MCP] Client initialized notification from {}", peer_);
    ServerReply res;
    res.status = 204;
    return res;
  }
  const ProtocolRevision revision = revision_.revision;
  if (call.Method == "notifications/cancelled" && actsOnCancellation(revision)) return cancelCall(call);
  std::optional<MethodEntry> entry = lookupMethod(call.Method, revision, server_.access.keyed());
  if (!entry) {
    log::print("[MCP] ERROR: Unknown method '{}' from {}", loggedClientText(call.Method), peer_);
    // A stateless revision tells an unknown method apart from a missing endpoint by HTTP status.
    return server_.replies.finished(call, peer_, JSONRPCError{rpc::kMethodNotFound, "Method not found: " + call.Method},
                                    revision, {.httpStatus = isStateless(revision) ? 404 : 200});
  }
  if (entry->kind == MethodKind::ToolsList && !isStateless(revision) && !server_.debug &&
      !server_.access.restricts(caller_)) {
    if (Result<std::string> id = json::write(call.ID)) return toolsListReply(call, *id);
  }
  if (entry->blocking) return *entry;
  MethodOutcome outcome = callLifecycleMethod(server_, *entry, paramsOf(call), caller_, revision);
  // The session id the client sends from now on: what tells its cancellations apart.
  const bool withSession = entry->kind == MethodKind::Initialize && opensSession(outcome);
  ServerReply res = server_.replies.finished(call, peer_, std::move(outcome), revision);
  if (withSession) {
    if (std::string id = newSessionId(); !id.empty()) res.headers.set(kSessionIdHeader, std::move(id));
  }
  return res;
}

ServerReply ToolRequestPath::cancelCall(const JSONRPCRequest& call) const {
  const json::value* id = call.Params ? call.Params->if_contains("requestId") : nullptr;
  RunningCalls::Cancelled ended;
  if (id) {
    ended = server_.runningCalls->cancel(callScope(server_.access.keyed(), caller_ ? caller_->name : "", req_.peer),
                                         requestSessionId(req_.headers), *id);
  }
  if (ended.ambiguous > 0) {
    log::print("[MCP] Cancellation of request {} from {} ignored: {} running calls match and it names no session",
               loggedJSON(*id, LoggedForm::Natural), peer_, ended.ambiguous);
  } else {
    const json::value* reason = call.Params ? call.Params->if_contains("reason") : nullptr;
    log::print("[MCP] Cancellation of request {} from {}: {} running call(s) cancelled, reason: {}",
               id ? loggedJSON(*id, LoggedForm::Natural) : "none", peer_, ended.cancelled,
               reason && reason->is_string() ? loggedClientText(reason->get_string(), kLoggedValueBytes) : "none");
  }
  ServerReply accepted;
  accepted.status = 202;
  return accepted;
}

// The catalog is fixed: its written form is spliced into the reply instead of building and
// writing the whole tree again. Same bytes as the general path.
ServerReply ToolRequestPath::toolsListReply(const JSONRPCRequest& call, const std::string& id) const {
  const std::string& result = writtenToolsListResult(revision_.revision);
  std::string body;
  body.reserve(40 + id.size() + result.size());
  body.append("{\"jsonrpc\":\"2.0\",\"id\":").append(id).append(",\"result\":").append(result).append("}");
  return server_.replies.written(call, peer_, jsonReply(200, std::move(body)));
}

// The report of a tool call, and the tool it names (null: none, or one outside the catalog).
ToolCallReport ToolRequestPath::reportFor(const MethodEntry& entry, const json::object& params,
                                          const ToolDeclaration*& tool) const {
  ToolCallReport report{&server_, arrived_, started_, caller_ ? caller_->name : std::string(), req_.peer, {}};
  tool = entry.tool;
  if (entry.kind != MethodKind::ToolsCall) {
    report.tool = std::string(entry.tool->name);
    return report;
  }
  const json::value* name = params.if_contains("name");
  if (name && name->is_string()) {
    report.tool = std::string(name->get_string());
    tool = findTool(name->get_string());
  }
  return report;
}

// A tool call waiting for a worker: all the worker needs to run it, answer it and record it.
struct QueuedToolCall {
  const MCPServer& server;
  std::shared_ptr<const JSONRPCRequest> held;
  std::string peer;
  MethodEntry entry;
  ProtocolRevision revision;
  ToolCallReport report;
  std::shared_ptr<ReplyFunction> replyTo;
  std::shared_ptr<const std::atomic<bool>> gone;
  const ToolDeclaration* tool;
  // The key's place among the calls in the server, given back when this is done.
  std::shared_ptr<CallShares::Lease> place;
  // The progress token of a call to answer on an event stream (none: one JSON reply).
  std::optional<json::value> sse;
  // The session id the call came with ("" for none).
  std::string session;

  void operator()() const {
    const json::object& arguments = argumentsOf(entry, paramsOf(*held));
    if (gone && gone->load()) {
      // Nobody would read the reply; the connection closes when the reply function goes.
      log::print("[MCP] Dropped {} from {}: the client disconnected before the call started",
                 loggedClientText(held->Method), peer);
      report.report(arguments, ToolCallRecord::Decision::Allowed, ToolCallRecord::Outcome::Dropped);
      return;
    }
    // A call that changes the host leaves a trace before it runs, so that one cut short (the
    // service killed mid-install) is still in the trail.
    const bool changesHost = tool && tool->effects.changesHost;
    if (changesHost && !report.report(arguments, ToolCallRecord::Decision::Allowed, ToolCallRecord::Outcome::Started)) {
      // mcp.audit_required: no host change without its trace in the audit file.
      (*replyTo)(server.replies.finished(
          *held, peer, JSONRPCError{rpc::kServerError, std::string(kAuditRequiredMessage)}, revision));
      report.report(arguments, ToolCallRecord::Decision::Allowed, ToolCallRecord::Outcome::RPCError);
      return;
    }
    ToolCallRun run(*server.runningCalls, callScope(server.access.keyed(), report.key, report.remote), *held, sse, gone,
                    *replyTo, report.tool, session);
    ToolCallRecord::Outcome outcome = ToolCallRecord::Outcome::OK;
    run.answer(answerToolCall(server, *held, peer, entry, revision, outcome));
    report.report(arguments, ToolCallRecord::Decision::Allowed,
                  recordedOutcome(outcome, run.cancelled(), run.hostChangeBegun()));
  }
};

void ToolRequestPath::scheduleToolCall(JSONRPCRequest call, const MethodEntry& entry, ReplyFunction reply,
                                       const BlockingRunner& runBlocking) const {
  if (entry.kind == MethodKind::Task) {
    return answerTaskMethod(server_.taskServices(), call, entry.taskMethod, peer_, caller_, revision_.revision,
                            req_.clientGone, std::move(reply));
  }
  // The request is held once and shared with the task: its params are read in place, and a
  // refused task is still reported from them.
  auto held = std::make_shared<const JSONRPCRequest>(std::move(call));
  const ToolDeclaration* tool = nullptr;
  ToolCallReport report = reportFor(entry, paramsOf(*held), tool);
  const json::object& arguments = argumentsOf(entry, paramsOf(*held));
  if (tool && !server_.access.allows(caller_, *tool)) {
    reply(server_.replies.finished(*held, peer_, JSONRPCError{rpc::kServerError, toolNotAllowedMessage(report.tool)},
                                   revision_.revision));
    report.report(arguments, ToolCallRecord::Decision::Denied, ToolCallRecord::Outcome::RPCError);
    return;
  }
  if (std::optional<TaskWish> wish =
          entry.kind == MethodKind::ToolsCall ? taskWishOf(paramsOf(*held), revision_.revision) : std::nullopt) {
    auto record = [report, held, entry](ToolCallRecord::Outcome outcome) {
      return report.report(argumentsOf(entry, paramsOf(*held)), ToolCallRecord::Decision::Allowed, outcome);
    };
    if (startToolTask({server_.taskServices(), held, peer_, caller_, revision_.revision, record}, tool, *wish, reply,
                      runBlocking))
      return;
  }
  if (tool && tool->quick) {
    ToolCallRecord::Outcome outcome = ToolCallRecord::Outcome::OK;
    reply(answerToolCall(server_, *held, peer_, entry, revision_.revision, outcome));
    report.report(arguments, ToolCallRecord::Decision::Allowed, outcome);
    return;
  }
  // Kept outside the task so that a refused task can still be answered.
  auto replyTo = std::make_shared<ReplyFunction>(std::move(reply));
  // The key's place among the calls in the server, given back when the call is done or refused.
  std::shared_ptr<CallShares::Lease> place = server_.callShares->acquire(report.key);
  std::optional<json::value> sse = streamedProgressToken(req_.headers, *held, revision_);
  bool queued = place && runBlocking(QueuedToolCall{server_, held, peer_, entry, revision_.revision, report, replyTo,
                                                    req_.clientGone, tool, place, sse,
                                                    std::string(requestSessionId(req_.headers))});
  if (!queued) {
    (*replyTo)(server_.replies.busy(held->ID));
    report.report(arguments, ToolCallRecord::Decision::Allowed, ToolCallRecord::Outcome::Busy);
  }
}

}  // namespace

void MCPServer::handleToolRequest(const ServerRequest& req, ReplyFunction reply,
                                  const BlockingRunner& runBlocking) const {
  ToolRequestPath path(*this, req);
  path.logArrival();
  if (Answer done = path.admitOrigin(reply)) return reply(std::move(*done));
  if (Answer done = path.authenticate()) return reply(std::move(*done));
  Step<JSONRPCRequest> decoded = path.decode();
  if (auto* done = std::get_if<ServerReply>(&decoded)) return reply(std::move(*done));
  JSONRPCRequest& call = std::get<JSONRPCRequest>(decoded);
  if (Answer done = path.resolveRevision(call)) return reply(std::move(*done));
  Step<MethodEntry> entry = path.dispatchLifecycle(call);
  if (auto* done = std::get_if<ServerReply>(&entry)) return reply(std::move(*done));
  path.scheduleToolCall(std::move(call), std::get<MethodEntry>(entry), std::move(reply), runBlocking);
}

}  // namespace luma
