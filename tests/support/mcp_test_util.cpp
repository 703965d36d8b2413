/*
 * Serves MCP requests for tests in two ways: in process, where a request is built, served and its
 * reply body gathered in one call, or through a listening socket with a thread behind it. Both
 * start from a Config assembled out of ServerOptions. The stub tool's blocking modes share one
 * process-wide flag and waiting count under a single mutex. A test that uses them clears the flag,
 * starts its calls, waits for the count to rise, then releases.
 */
#include "support/mcp_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "base/call_control.h"
#include "base/strings.h"
#include "config/config_load.h"

namespace luma::test {

TestServer::TestServer(const ServerOptions& options)
    : config_([&] {
        Config c;
        c.MCP = defaultConfig().MCP;  // the limits a loaded file has
        c.Server.Name = options.name;
        c.Server.ID = "test";
        c.MCP.Enabled = true;
        c.MCP.Port = options.port;
        c.MCP.APIKey = options.apiKey;
        c.MCP.Debug = options.debug;
        // Runs last, so an edit can override any of the settings above.
        if (options.edit) options.edit(c);
        return c;
      }()),
      server_(MCPServer::fromConfig(config_, jobs_)) {
  server_.limits.maxRunningCalls = options.runningCalls;
  server_.limits.maxQueuedCalls = options.queuedCalls;
}

ServerReply TestServer::request(const std::string& method, const std::string& target,
                                const std::vector<HTTPHeader>& headers, const std::string& body,
                                const std::string& peer) const {
  HTTPHeaders h;
  for (const auto& f : headers) h.add(f.name, f.value);
  // Added only when the caller gave no Host, so a test can send one of its own.
  if (!h.find("Host")) h.add("Host", "localhost:3000");
  Result<ServerRequest> req = makeRequest(method, target, std::move(h), body, peer);
  EXPECT_TRUE(req.ok()) << target;
  if (!req) return ServerReply{};
  ServerReply res = server_.serve(*req);
  if (res.source) {  // a body given in pieces is gathered, as the transport would send it
    std::optional<size_t> size = res.source->size();
    res.body.clear();
    for (;;) {
      // Each pull may add up to 65536 bytes. The wake-up callback does nothing, so a Pending
      // source could never resume this loop; it is reported as a failure instead.
      BodySource::Pull got = res.source->pull(res.body, 64 << 10, [] {});
      if (got == BodySource::Pull::End) break;
      if (got == BodySource::Pull::Pending) {
        ADD_FAILURE() << "the reply body waits for more after the request was served";
        break;
      }
    }
    // An unknown size is compared with the gathered length itself and so passes; an announced one
    // must match exactly.
    EXPECT_EQ(size.value_or(res.body.size()), res.body.size());
    res.source.reset();
  }
  return res;
}

ServerReply TestServer::rpc(const std::string& body, const std::vector<HTTPHeader>& headers) const {
  return request("POST", "/mcp/tools", headers, body);
}

std::vector<std::string> steadyAuditLines(std::vector<std::string> lines) {
  // The number pattern also takes exponents, so "duration_ms":1.5e-05 becomes "duration_ms":D.
  static const std::regex time(R"("time":"[^"]*")"), duration(R"("duration_ms":[0-9.e+-]+)");
  for (std::string& line : lines) {
    if (!line.starts_with("[AUDIT] {")) continue;
    line = std::regex_replace(line, time, R"("time":"T")");
    line = std::regex_replace(line, duration, R"("duration_ms":D)");
  }
  return lines;
}

json::value bodyJSON(const ServerReply& res) {
  EXPECT_TRUE(res.body.ends_with("\n")) << res.body;
  Result<json::value> v = json::parse(res.body);
  EXPECT_TRUE(v.ok()) << res.body;
  // EXPECT does not stop the test, so a body that fails to parse yields a null value here.
  return v ? *v : json::value();
}

namespace {

std::mutex stubMutex;
std::condition_variable stubReleased;
bool stubsReleased = false;
int stubsWaiting = 0;

}  // namespace

void releaseBlockedStubs() {
  std::lock_guard lock(stubMutex);
  // The flag stays set: stubs that block later pass straight through until resetBlockedStubs().
  stubsReleased = true;
  stubReleased.notify_all();
}

int blockedStubCount() {
  std::lock_guard lock(stubMutex);
  return stubsWaiting;
}

void resetBlockedStubs() {
  std::lock_guard lock(stubMutex);
  stubsReleased = false;
}

ToolOutcome stubTool(const ToolContext&, const json::object& arguments) {
  std::string mode = getStringParam(arguments, "mode", "ok");
  if (mode == "fail") return toolFailure("stub failed");
  if (mode == "fail_data") return toolFailure("stub failed", json::object{{"reason", "x"}});
  if (mode == "refused") {
    json::object result;
    result["command"] = "rm";
    result["accepted"] = false;
    result["reason"] = "nope";
    return toolFailure("", std::move(result));
  }
  if (mode == "nan") return toolSuccess(json::object{{"value", std::nan("")}});
  // Only "changing" reaches beginCurrentHostChange(), and it does so before it counts as waiting.
  if (mode == "changing" && !beginCurrentHostChange()) return toolFailure("stub cancelled");
  if (mode == "block" || mode == "changing") {
    std::unique_lock lock(stubMutex);
    ++stubsWaiting;
    // The wait gives up the mutex only once the stub is counted, so a release made after seeing
    // the count reaches it. Five seconds bound the wait.
    stubReleased.wait_for(lock, std::chrono::seconds(5), [] { return stubsReleased; });
    --stubsWaiting;
    return toolSuccess(json::object{{"released", true}});
  }
  return toolSuccess(arguments);
}

RunningServer::RunningServer(const ServerOptions& options) : server_(options) {
  // Listening comes before the thread starts, so port() is usable as soon as the constructor
  // returns.
  Result<std::unique_ptr<ServingMCPServer>> serving = server_.server().listen();
  if (!serving) throw std::runtime_error(serving.error().message());
  serving_ = std::move(*serving);
  thread_ = std::thread([this] { (void)serving_->serve(); });
}

RunningServer::~RunningServer() {
  // stop() must precede join(), which waits for serve() to return; the thread uses serving_ until
  // then.
  serving_->stop();
  thread_.join();
}

}  // namespace luma::test
