// The MCP runner: a stop that comes first keeps it from serving, a stop while it serves ends the
// run with success, and a failure to listen is the run's error. Posting reaches the I/O thread
// only while it serves.
#include "app/mcp_runner.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "http/http_server.h"
#include "support/test_support.h"
#include "tools/deploy_jobs.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

Config loopbackConfig(int64_t port) {
  Config config;
  config.MCP.Enabled = true;
  config.MCP.Port = port;
  config.MCP.Bind = "127.0.0.1";
  return config;
}

TEST(MCPRunner, StopFirstThenWhileServing) {
  test::LogCapture log;
  DeployJobManager jobs;
  const Config config = loopbackConfig(0);

  MCPRunner early(MCPServer::fromConfig(config, jobs));
  early.stop();
  EXPECT_TRUE(early.run().ok());
  EXPECT_FALSE(early.post([] {}));
  EXPECT_EQ(early.connectionCount(), 0u);

  MCPRunner runner(MCPServer::fromConfig(config, jobs));
  std::promise<Status> ended;
  std::thread serving([&] { ended.set_value(runner.run()); });
  std::promise<void> ran;
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!runner.post([&ran] { ran.set_value(); }) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
  runner.stop();
  std::future<Status> result = ended.get_future();
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(result.get().ok());
  serving.join();
}

TEST(MCPRunner, AFailureToListenIsTheRunsError) {
  test::LogCapture log;
  auto holder = HTTPServer::listen(ListenAddress{"127.0.0.1", 0}, [](const ServerRequest&, ReplyFunction) {});
  ASSERT_TRUE(holder.ok());
  DeployJobManager jobs;
  const Config config = loopbackConfig((*holder)->port());
  MCPRunner runner(MCPServer::fromConfig(config, jobs));
  Status run = runner.run();
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string((*holder)->port()) + ": bind: address already in use");
}

}  // namespace
}  // namespace luma
