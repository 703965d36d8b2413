// The service's MCP server and its one listening copy. run() listens and serves on the calling
// thread until stop(); stop() may come from any thread, before or during run(), and then run()
// returns success without listening (or once serving has ended). The listening copy is reached
// only under the runner's lock, so the metrics (connections open) and the watchdog (a task posted
// to the I/O thread) may ask at any time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "mcp/mcp_server.h"

namespace luma {

class MCPRunner {
 public:
  explicit MCPRunner(MCPServer server) : server_(std::move(server)) {}
  MCPRunner(const MCPRunner&) = delete;
  MCPRunner& operator=(const MCPRunner&) = delete;

  // Listens and serves until stop() or a failure. Returns the error of listening or serving, or
  // success when stop() ended it. Call once.
  Status run();
  void stop();

  // Connections open now; 0 while not listening.
  size_t connectionCount() const;
  // Runs `fn` on the I/O thread; false (and `fn` dropped) while not listening.
  bool post(std::function<void()> fn);

  const MCPServer& server() const { return server_; }

 private:
  const MCPServer server_;
  mutable std::mutex mu_;
  std::unique_ptr<ServingMCPServer> serving_;
  bool stopping_ = false;
};

}  // namespace luma
