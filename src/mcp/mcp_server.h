// The MCP server: JSON-RPC 2.0 over HTTP (HTTPS when mcp.tls is set) at /mcp/tools (and below), a
// health document at /mcp/health (and below), optional API-key authentication, and the tools of
// the catalog.
//
// MCPServer is a record built whole by its constructor (or MCPServer::fromConfig) and only read
// afterwards, so its operations may run on any number of threads at once. The endpoint and
// lifecycle operations are pure request-to-reply functions; serve() runs the whole request path
// without a socket (tests, fuzzing). Start() serves HTTP on ":port" until the listener fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "http/http_message.h"
#include "mcp/calls/call_reply.h"
#include "mcp/calls/tool_call.h"
#include "mcp/catalog/tool_catalog.h"
#include "mcp/catalog/tool_envelope.h"
#include "mcp/policy/access_policy.h"
#include "mcp/policy/tool_call_record.h"
#include "mcp/protocol/jsonrpc.h"
#include "mcp/protocol/protocol_revision.h"
#include "mcp/tasks/task_methods.h"
#include "mcp/transport_limits.h"
#include "tools/tool_outcome.h"

namespace luma {

struct Config;
class DeployJobManager;
class NetworkMonitor;
class ServingMCPServer;
class AuditLog;
class CallShares;
class TaskStore;
class RunningCalls;
class TLSCredentials;

// Runs work that may block (a tool) away from the I/O threads; false when it refuses the work
// because too much already waits (the work is then dropped unrun).
using BlockingRunner = std::function<bool(std::function<void()>)>;

// What the MCP server holds beyond the configuration, each built once by its owner: the service
// takes the access policy and the certificate pair from its start checks.
struct MCPServerInputs {
  DeployJobManager& deployJobs;
  // The monitoring's network state, read by the network_traffic tool; null when not provided.
  NetworkMonitor* network = nullptr;
  // Who may call which tool (accessPolicyFromConfig of the same configuration).
  AccessPolicy access = {};
  // HTTPS with these certificates; null: plain HTTP.
  std::shared_ptr<TLSCredentials> tls = nullptr;
  // The audit trail every tool call is written to; null: "[AUDIT] " lines on standard error only.
  std::shared_ptr<AuditLog> auditLog = nullptr;
};

struct MCPServer {
  // The server of `config` (mcp.port, mcp.api_key, mcp.bind, mcp.debug and the limits) with
  // `inputs`. The audit log and the tool-call metrics are always observers.
  MCPServer(const Config& config, MCPServerInputs inputs);
  // For callers that ran no start checks (tests, benchmarks, fuzzing): the access policy built
  // from the configuration (when the settings do not pass, every tool is refused and, with
  // mcp.enabled, "[MCP] ERROR: ...; every tool is refused" is logged), plain HTTP, and the audit
  // file of mcp.audit_log when mcp.enabled.
  static MCPServer fromConfig(const Config& config, DeployJobManager& deployJobs, NetworkMonitor* network = nullptr);

  const Config& config;
  int64_t port;
  std::string apiKey;  // empty: requests are not authenticated
  bool debug;
  DeployJobManager& deployJobs;
  // The monitoring's network state, read by the network_traffic tool; null when not provided.
  NetworkMonitor* network = nullptr;
  // Bounds of the transport and of the tool work, from the mcp settings (mcpTransportLimits).
  MCPTransportLimits limits = {};
  // The keys and what each may call, the switches for every key, and the Origins let through.
  AccessPolicy access = {};
  // Address to listen on; "": every address.
  std::string bindAddress = {};
  // Told of every tool call once it is finished or refused (see ToolCallRecord).
  std::vector<ToolCallObserver> toolCallObservers = {};
  // The audit trail, written before the observers are told; reopen() it on SIGHUP.
  std::shared_ptr<AuditLog> auditLog = {};
  // HTTPS with these certificates (mcp.tls); null: plain HTTP.
  std::shared_ptr<TLSCredentials> tls = nullptr;
  // The last results of the quick tools, kept written (shared by copies of this server).
  std::shared_ptr<RepeatedResults> repeatedResults = std::make_shared<RepeatedResults>();
  // Each key's share of the tool-call places (limits.maxCallsPerKey); shared by copies.
  std::shared_ptr<CallShares> callShares;
  // The tool calls that run as tasks (task_methods.h); shared by copies.
  std::shared_ptr<TaskStore> tasks;
  // The tool calls running now, for their cancellation and their streams' keep-alive; shared by
  // copies.
  std::shared_ptr<RunningCalls> runningCalls;
  // Writes every finished call's reply (mcp.debug adds the indented response to the log).
  CallReplies replies;

  // What the tools' handlers are given.
  ToolContext toolContext() const { return {config, deployJobs, network}; }
  // What the task methods use.
  TaskServices taskServices() const { return {tasks, callShares, replies, toolContext()}; }

  // Logs the start lines, listens on ":port" and serves until listening or serving fails;
  // returns that error (at once for a bad port or a port in use). Never returns success.
  Status start() const;
  // As start(), but returns once the socket listens; the caller runs serve(). Port 0 picks a free
  // port. This record must outlive the returned object.
  Result<std::unique_ptr<ServingMCPServer>> listen() const;

  // The whole request path: the request log around the route table. Blocking JSON-RPC work goes
  // through `runBlocking`; the reply may come on that runner's thread.
  RequestHandler httpHandler(BlockingRunner runBlocking) const;
  // The same path run to completion on the calling thread.
  ServerReply serve(const ServerRequest& request) const;

  // Endpoints. Each returns (or passes to `reply`) the whole reply.
  ServerReply handleHealth(const ServerRequest& request) const;
  void handleToolRequest(const ServerRequest& request, ReplyFunction reply, const BlockingRunner& runBlocking) const;
  // Whether the request may use the tools: some configured key matches, or there is none.
  bool authenticateRequest(const ServerRequest& request) const;
  ServerReply unauthorizedReply(const ServerRequest& request) const;
  // A JSON-RPC error reply: id (null for none), code, message, HTTP status.
  ServerReply jsonrpcErrorReply(const json::value& id, int code, std::string_view message, int httpStatus) const;

  // MCP lifecycle methods.
  // The handshake: answers the revision params.protocolVersion asks for when it is a handshake
  // revision this server speaks, else 2024-11-05 (the reply it always gave).
  json::value handleInitialize(const json::object& params) const;
  // The tools a server without keys lists and calls; with `key`, those that key may use (a call
  // of another tool is answered -32000 "Tool %q is not allowed for this API key"). Each tool as
  // `revision` describes it; a stateless revision adds how long the list may be cached, and by
  // whom (only the caller's own key when keys are configured).
  json::value handleToolsList() const;
  json::value handleToolsList(const KeyGrant* key, ProtocolRevision revision = ProtocolRevision::V2024_11_05) const;
  // server/discover of the stateless revisions: the revisions, capabilities and server name.
  json::value handleDiscover() const;
  // {"name":"LUMA MCP Server","version":"1.0.0"}
  static json::value serverInfo() { return luma::serverInfo(); }
  MethodOutcome handleToolsCall(const json::object& params) const;
  MethodOutcome handleToolsCall(const json::object& params, const KeyGrant* key) const;
  // tools/call up to the tool's own outcome, before it is framed: the tool that ran and what it
  // returned, or the error for a call that names no tool or one `key` may not use.
  std::variant<ToolRun, JSONRPCError> runToolsCall(const json::object& params, const KeyGrant* key) const;
  // The same for a caller whose access to the tool was decided already (the request path decides
  // it before a call waits for a thread).
  std::variant<ToolRun, JSONRPCError> runAllowedToolsCall(const json::object& params) const;
  // `tool`'s handler with `arguments`.
  ToolOutcome runTool(const ToolDeclaration& tool, const json::object& arguments) const;

  // Writes `record` to the audit log and hands it to every observer. Returns false when
  // mcp.audit_required is on and the audit file could not take it: a host-changing call must then
  // not run.
  bool recordToolCall(const ToolCallRecord& record) const;
};

class HTTPServer;
class WorkerPool;

// A listening MCP server. serve() blocks until stop() or a listener failure; destroy only after
// serve() has returned (or was never called). Waits for running tool calls on destruction.
class ServingMCPServer {
 public:
  ServingMCPServer(std::unique_ptr<HTTPServer> http, std::unique_ptr<WorkerPool> workers);
  ~ServingMCPServer();
  ServingMCPServer(const ServingMCPServer&) = delete;
  ServingMCPServer& operator=(const ServingMCPServer&) = delete;

  int port() const;
  Status serve();
  void stop();
  // Connections open now.
  size_t connectionCount() const;
  // Runs `fn` on the I/O thread (see HTTPServer::post).
  void post(std::function<void()> fn);

 private:
  // Declared in this order so that the workers finish (and post their replies) before the
  // HTTP layer goes away.
  std::unique_ptr<HTTPServer> http_;
  std::unique_ptr<WorkerPool> workers_;
};

}  // namespace luma
