// Helpers for the MCP server tests: a server over a test configuration, requests without a
// socket, a table of stub tools, and a raw HTTP/1.1 connection for socket-level checks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "base/json.h"
#include "http/http_message.h"
#include "mcp/mcp_server.h"
#include "mcp/catalog/tool_catalog.h"
#include "tools/deploy_jobs.h"
#include "support/raw_http.h"

namespace luma::test {

struct ServerOptions {
  std::string apiKey;
  bool debug = false;
  std::string name = "box";
  int64_t port = 0;
  size_t runningCalls = 64;
  size_t queuedCalls = 256;

  ServerOptions& key(std::string k) {
    apiKey = std::move(k);
    return *this;
  }
  ServerOptions& debugOn(bool on = true) {
    debug = on;
    return *this;
  }
  ServerOptions& serverName(std::string n) {
    name = std::move(n);
    return *this;
  }
  ServerOptions& onPort(int64_t p) {
    port = p;
    return *this;
  }
  ServerOptions& calls(size_t running, size_t queued) {
    runningCalls = running;
    queuedCalls = queued;
    return *this;
  }
  // Further settings of the test configuration (keys, read_only, allowed_origins, ...).
  std::function<void(Config&)> edit;
  ServerOptions& with(std::function<void(Config&)> f) {
    edit = std::move(f);
    return *this;
  }
};

// An MCPServer over its own Config and job registry.
class TestServer {
 public:
  explicit TestServer(const ServerOptions& options = {});
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const MCPServer& server() const { return server_; }
  MCPServer& server() { return server_; }
  // One request through the whole path, without a socket; a body given in pieces is gathered
  // into `body`.
  ServerReply request(const std::string& method, const std::string& target, const std::vector<HTTPHeader>& headers = {},
                      const std::string& body = "", const std::string& peer = "127.0.0.1:40000") const;
  // POST /mcp/tools with `body`.
  ServerReply rpc(const std::string& body, const std::vector<HTTPHeader>& headers = {}) const;

 private:
  Config config_;
  DeployJobManager jobs_;
  MCPServer server_;
};

// `lines` with the time and duration_ms of every audit line replaced by "T" and D, so that whole
// lines can be compared.
std::vector<std::string> steadyAuditLines(std::vector<std::string> lines);

// The reply body as JSON (the trailing line feed removed); fails the test when it is not JSON.
json::value bodyJSON(const ServerReply& res);

// Serves `table` instead of the built-in tools while alive.
class ScopedToolTable {
 public:
  explicit ScopedToolTable(const ToolTable& table) { setToolTableForTesting(&table); }
  ~ScopedToolTable() { setToolTableForTesting(nullptr); }
};

// Stub tool: its outcome is chosen by the argument "mode":
//   "ok" (default)  success with the arguments object as data
//   "fail"          failure, message "stub failed", no data
//   "fail_data"     failure, message "stub failed", data {"reason":"x"}
//   "refused"       failure, no message, data {"command":"rm","accepted":false,"reason":"nope"}
//   "nan"           success with data {"value": NaN}
//   "block"         waits until releaseBlockedStubs() is called, then succeeds
//   "changing"      begins to change the host (beginCurrentHostChange), then as "block"; a call
//                   cancelled before that fails at once with "stub cancelled"
ToolOutcome stubTool(const ToolContext& context, const json::object& arguments);
void releaseBlockedStubs();
void resetBlockedStubs();
// Stubs waiting in "block" mode right now.
int blockedStubCount();

// An MCPServer listening on a free loopback port, served on a thread of its own.
class RunningServer {
 public:
  explicit RunningServer(const ServerOptions& options = {});
  ~RunningServer();
  int port() const { return serving_->port(); }

 private:
  TestServer server_;
  std::unique_ptr<ServingMCPServer> serving_;
  std::thread thread_;
};

}  // namespace luma::test
