#include "mcp/mcp_server.h"

#include <optional>

#include "config/config.h"
#include "base/format.h"
#include "base/log.h"
#include "mcp/http_server.h"
#include "mcp/request_log.h"
#include "mcp/routing.h"
#include "mcp/tls.h"
#include "mcp/worker_pool.h"

namespace luma {

namespace {

enum Route { kToolRoute, kHealthRoute };

constexpr RoutePattern kRoutes[] = {
    {"/mcp/tools", kToolRoute},
    {"/mcp/tools/", kToolRoute},
    {"/mcp/health", kHealthRoute},
    {"/mcp/health/", kHealthRoute},
};

}  // namespace

MCPServer NewMCPServer(const Config& config, DeployJobManager& deployJobs, NetworkMonitor* network) {
  MCPServer server{config, config.MCP.Port, config.MCP.APIKey, config.MCP.Debug, deployJobs, network};
  // Zero when the configuration was built in code rather than loaded: the defaults stay.
  if (config.MCP.MaxConnections > 0) server.maxConnections = static_cast<size_t>(config.MCP.MaxConnections);
  if (config.MCP.IdleTimeoutSeconds > 0) server.idleTimeout = std::chrono::seconds(config.MCP.IdleTimeoutSeconds);
  if (config.MCP.MaxQueuedCalls > 0) server.maxQueuedCalls = static_cast<size_t>(config.MCP.MaxQueuedCalls);
  return server;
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
    } else {
      handleToolRequest(req, std::move(reply), runBlocking);
    }
  };
  // Requests to the tools without the key are answered at once; a flood of them must not flood
  // the log.
  auto failsAuth = [this](const ServerRequest& req) {
    return !apiKey.empty() && matchRoute(kRoutes, req.path) == kToolRoute && !authenticateRequest(req);
  };
  return loggingMiddleware(debug, std::move(routes), failsAuth, std::make_shared<UnauthorizedLogLimit>());
}

ServerReply MCPServer::serve(const ServerRequest& request) const {
  std::optional<ServerReply> out;
  httpHandler([](std::function<void()> work) {
    work();
    return true;
  })(request, [&out](ServerReply res) {
    out = std::move(res);
  });
  if (!out) {  // unreachable: every path replies
    ServerReply res;
    res.status = 500;
    return res;
  }
  return std::move(*out);
}

Result<std::unique_ptr<ServingMCPServer>> MCPServer::listen() const {
  log::print("Starting MCP server on :{}", port);
  if (tls) log::print("MCP server speaks HTTPS only; certificate: {}", escapeControl(tls->describe()));
  if (debug) {
    log::line("[MCP DEBUG] Debug logging enabled");
    log::line("[MCP DEBUG] Registered routes: /mcp/tools, /mcp/health (with and without trailing slash)");
    log::print("[MCP DEBUG] Authentication: {}", !apiKey.empty());
  }
  auto workers = std::make_unique<WorkerPool>(maxRunningCalls, maxQueuedCalls);
  WorkerPool* pool = workers.get();
  HTTPServerOptions options;
  options.maxConnections = maxConnections;
  options.idleTimeout = idleTimeout;
  options.tls = tls;
  // A client that waits for "100 Continue" learns that it lacks the key before it sends a body.
  options.withholdBody = [this](const ServerRequest& req) {
    return !apiKey.empty() && matchRoute(kRoutes, req.path) == kToolRoute && !authenticateRequest(req);
  };
  Result<std::unique_ptr<HTTPServer>> http = HTTPServer::listen(
      port, httpHandler([pool](std::function<void()> work) { return pool->submit(std::move(work)); }), options);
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

}  // namespace luma
