#include "mcp/mcp_server.h"

#include <optional>

#include "config/config.h"
#include "base/format.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/telemetry.h"
#include "mcp/policy/audit_log.h"
#include "mcp/policy/call_shares.h"
#include "http/http_server.h"
#include "mcp/policy/request_log.h"
#include "mcp/tasks/task_store.h"
#include "mcp/calls/running_calls.h"
#include "http/routing.h"
#include "http/tls.h"
#include "mcp/catalog/tool_catalog.h"
#include "http/worker_pool.h"

namespace luma {

namespace {

enum Route { kToolRoute, kHealthRoute, kOAuthRoute };

constexpr RoutePattern kRoutes[] = {
    {"/mcp/tools", kToolRoute},
    {"/mcp/tools/", kToolRoute},
    {"/mcp/health", kHealthRoute},
    {"/mcp/health/", kHealthRoute},
    // Where clients look for an OAuth server after a 401 (metadata first, then the default
    // registration, authorization and token endpoints). Still 404, but saying what to do instead.
    {"/.well-known/oauth-protected-resource", kOAuthRoute},
    {"/.well-known/oauth-protected-resource/", kOAuthRoute},
    {"/.well-known/oauth-authorization-server", kOAuthRoute},
    {"/.well-known/oauth-authorization-server/", kOAuthRoute},
    {"/.well-known/openid-configuration", kOAuthRoute},
    {"/.well-known/openid-configuration/", kOAuthRoute},
    // The same documents looked up below the endpoint's path, which clients do even when they
    // hold the key: without these a correct client's every start would log an UNAUTHORIZED line.
    {"/mcp/tools/.well-known/openid-configuration", kOAuthRoute},
    {"/mcp/tools/.well-known/oauth-authorization-server", kOAuthRoute},
    {"/register", kOAuthRoute},
    {"/authorize", kOAuthRoute},
    {"/token", kOAuthRoute},
};

ToolCallRecord unauthorizedRecord(std::string remote, long long notRecorded) {
  ToolCallRecord r;
  r.time = std::chrono::system_clock::now();
  r.remote = std::move(remote);
  r.decision = ToolCallRecord::Decision::Denied;
  r.outcome = ToolCallRecord::Outcome::Unauthorized;
  r.notRecorded = notRecorded;
  return r;
}

// Every tool call in the metrics: luma_tool_calls_total{tool,outcome} and, for calls that ran,
// luma_tool_call_duration_seconds{tool}. A name outside the catalog counts as tool "unknown", so
// that clients cannot mint label values; a denied call counts as "rpc_error", as its client sees
// it; a call dropped before it ran is not counted.
void countToolCall(const ToolCallRecord& r) {
  using Outcome = ToolCallRecord::Outcome;
  // A started call is counted when it ends; an unauthorized request is no tool call.
  if (r.outcome == Outcome::Dropped || r.outcome == Outcome::Started || r.outcome == Outcome::Unauthorized) return;
  const ToolDeclaration* tool = findTool(r.tool);
  std::string name = tool ? std::string(tool->name) : "unknown";
  telemetry::Registry& metrics = telemetry::registry();
  metrics.add(telemetry::kToolCalls, {name, std::string(toString(r.outcome))});
  bool ran = r.decision == ToolCallRecord::Decision::Allowed && r.outcome != ToolCallRecord::Outcome::Busy;
  if (ran && tool)
    metrics.observe(telemetry::kToolCallDuration, {name}, std::chrono::duration<double>(r.duration).count());
}

}  // namespace

MCPServer::MCPServer(const Config& config, MCPServerInputs inputs)
    : config(config),
      port(config.MCP.Port),
      apiKey(config.MCP.APIKey),
      debug(config.MCP.Debug),
      deployJobs(inputs.deployJobs),
      network(inputs.network),
      limits(mcpTransportLimits(config.MCP)),
      access(std::move(inputs.access)),
      bindAddress(config.MCP.Bind),
      auditLog(inputs.auditLog ? std::move(inputs.auditLog) : std::make_shared<AuditLog>(std::string())),
      tls(std::move(inputs.tls)),
      // Places are kept for the keys that are not flooding only where there are other keys.
      callShares(CallShares::make(limits.maxCallsPerKey, access.keys.size() > 1 ? limits.maxRunningCalls : 0)),
      tasks(std::make_shared<TaskStore>()),
      runningCalls(RunningCalls::make()),
      replies(config.MCP.Debug) {
  toolCallObservers.push_back(countToolCall);
}

MCPServer MCPServer::fromConfig(const Config& config, DeployJobManager& deployJobs, NetworkMonitor* network) {
  AccessPolicy access;
  if (Result<AccessPolicy> built = accessPolicyFromConfig(config.MCP)) {
    access = std::move(*built);
  } else {
    // A server that refuses every tool rather than one that grants too much.
    if (config.MCP.Enabled)
      log::print("[MCP] ERROR: {}; every tool is refused", escapeControl(built.error().message()));
    if (!config.MCP.APIKey.empty()) access.keys.push_back(KeyGrant{"default", sha256(config.MCP.APIKey), true, {}});
    for (const ToolDeclaration& tool : activeToolTable()) access.disabledTools.emplace_back(tool.name);
  }
  // The file is opened only for a server that will serve.
  auto audit = std::make_shared<AuditLog>(config.MCP.Enabled ? config.MCP.AuditLog : std::string());
  return MCPServer(config,
                   {.deployJobs = deployJobs, .network = network, .access = std::move(access), .auditLog = audit});
}

RequestHandler MCPServer::httpHandler(BlockingRunner runBlocking) const {
  RequestHandler routes = [this, runBlocking = std::move(runBlocking)](const ServerRequest& req, ReplyFunction reply) {
    if (req.bodyTooLarge) {
      reply(jsonrpcErrorReply(nullptr, rpc::kInvalidRequest, "Request body too large", 413));
      return;
    }
    std::string clean = cleanPath(req.path);
    if (clean != req.path) {
      reply(redirectResponse(clean, req.rawQuery));
      return;
    }
    std::optional<int> route = matchRoute(kRoutes, req.path);
    if (!route) {
      reply(notFoundResponse());
    } else if (*route == kHealthRoute) {
      reply(handleHealth(req));
    } else if (*route == kOAuthRoute) {
      reply(noOAuthResponse());
    } else {
      handleToolRequest(req, std::move(reply), runBlocking);
    }
  };
  // Requests to the tools without the key are answered at once; a flood of them must not flood
  // the log.
  auto failsAuth = [this](const ServerRequest& req) {
    return access.keyed() && matchRoute(kRoutes, req.path) == kToolRoute && !authenticateRequest(req);
  };
  // Each one logged is also recorded in the audit trail; those left out are counted in both.
  auto limit = std::make_shared<UnauthorizedLogLimit>(
      kLoggedUnauthorizedPerSecond, &std::chrono::steady_clock::now,
      [this](const ServerRequest& req) { recordToolCall(unauthorizedRecord(req.peer, 0)); },
      [this](long long left) {
        log::print("[MCP] {} more unauthorized requests not logged", left);
        recordToolCall(unauthorizedRecord("", left));
      });
  return loggingMiddleware(debug, std::move(routes), failsAuth, std::move(limit));
}

ServerReply MCPServer::serve(const ServerRequest& request) const {
  std::optional<ServerReply> out;
  httpHandler([](std::function<void()> work) {
    work();
    return true;
  })(request, [&out](ServerReply res) { out = std::move(res); });
  if (!out) {  // unreachable: every path replies
    ServerReply res;
    res.status = 500;
    return res;
  }
  return std::move(*out);
}

bool MCPServer::recordToolCall(const ToolCallRecord& record) const {
  bool written = auditLog->record(record);
  for (const ToolCallObserver& observer : toolCallObservers) observer(record);
  return written || !config.MCP.AuditRequired;
}

Result<std::unique_ptr<ServingMCPServer>> MCPServer::listen() const {
  if (bindAddress.empty()) {
    log::print("Starting MCP server on :{}", port);
  } else {
    log::print("Starting MCP server on {}:{}",
               bindAddress.find(':') == std::string::npos ? bindAddress : "[" + bindAddress + "]", port);
  }
  if (tls) log::print("MCP server speaks HTTPS only; certificate: {}", escapeControl(tls->describe()));
  if (debug) {
    log::line("[MCP DEBUG] Debug logging enabled");
    log::line("[MCP DEBUG] Registered routes: /mcp/tools, /mcp/health (with and without trailing slash)");
    log::print("[MCP DEBUG] Authentication: {}", access.keyed());
  }
  auto workers = std::make_unique<WorkerPool>(limits.maxRunningCalls, limits.maxQueuedCalls);
  WorkerPool* pool = workers.get();
  HTTPServerOptions options = limits.http;
  options.tls = tls;
  // A client that waits for "100 Continue" learns that it lacks the key before it sends a body.
  options.withholdBody = [this](const ServerRequest& req) {
    return access.keyed() && matchRoute(kRoutes, req.path) == kToolRoute && !authenticateRequest(req);
  };
  // At the connection cap, a connection whose requests carried a valid key is kept the longest.
  options.authenticated = [this](const ServerRequest& req) {
    return access.keyed() && access.identify(req) != nullptr;
  };
  RequestHandler handler = httpHandler([pool](std::function<void()> work) { return pool->submit(std::move(work)); });
  // A port out of range is refused by the port-only form, with its own message.
  Result<std::unique_ptr<HTTPServer>> http =
      bindAddress.empty() || port < 0 || port > 65535
          ? HTTPServer::listen(port, std::move(handler), options)
          : HTTPServer::listen(ListenAddress{bindAddress, static_cast<int>(port)}, std::move(handler), options);
  if (!http) return http.error();
  return std::make_unique<ServingMCPServer>(std::move(*http), std::move(workers));
}

Status MCPServer::start() const {
  Result<std::unique_ptr<ServingMCPServer>> serving = listen();
  if (!serving) return serving.error();
  return (*serving)->serve();
}

ServingMCPServer::ServingMCPServer(std::unique_ptr<HTTPServer> http, std::unique_ptr<WorkerPool> workers)
    : http_(std::move(http)), workers_(std::move(workers)) {}

ServingMCPServer::~ServingMCPServer() = default;

int ServingMCPServer::port() const { return http_->port(); }

Status ServingMCPServer::serve() { return http_->serve(); }

void ServingMCPServer::stop() { http_->stop(); }

size_t ServingMCPServer::connectionCount() const { return http_->connectionCount(); }

void ServingMCPServer::post(std::function<void()> fn) { http_->post(std::move(fn)); }

}  // namespace luma
