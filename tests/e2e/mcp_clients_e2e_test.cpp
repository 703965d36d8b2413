// The common MCP clients against the real, keyed service (tests/e2e/sdk/clients.mjs): the set-ups
// of docs/clients.md as written, among them the stdio bridge mcp-remote (pinned in tests/e2e/sdk)
// driven by the SDK's stdio client; a tool slower than the bridge's time-out, before and after the
// page's advice; the https:// entry through a TLS reverse proxy with an internal CA; and the bridge
// without a key, which must give up at once with a message that says how to send the key rather
// than wait for a browser sign-in.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e/node_clients.h"
#include "support/luma_process.h"
#include "support/child.h"
#include "support/test_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

// Processes whose command line holds both texts (the bridge for one URL).
std::vector<pid_t> processesWith(const std::string& a, const std::string& b) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::stringstream text;
    text << in.rdbuf();
    std::string cmdline = text.str();
    if (cmdline.find(a) != std::string::npos && cmdline.find(b) != std::string::npos) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

class MCPClientsE2E : public ::testing::TestWithParam<const char*> {};

TEST_P(MCPClientsE2E, AgainstTheKeyedService) {
  LUMA_REQUIRE_NODE_MODULE("mcp-remote/dist/proxy.js", "mcp-remote is");
  const std::string node = LUMA_NODE;
  const std::string sdk = LUMA_SDK_DIR;

  const std::string mode = GetParam();
  stress::LumaOptions options;
  options.apiKey = "e2e-clients-key";
  options.fakePrograms = mode == "slow_tool";
  stress::Luma luma(options);
  if (options.fakePrograms) luma.addProgram("uptime", "sleep 3\necho ' 12:00:00 up 1 day'\n");
  ASSERT_TRUE(luma.ready()) << luma.log();
  test::TempDir work;
  const std::string url = "http://127.0.0.1:" + std::to_string(luma.port()) + "/mcp/tools";

  {
    test::Child client({node, sdk + "/clients.mjs", mode, url, "e2e-clients-key", work.path()}, {},
                       work.path() + "/client.err");
    auto status = client.wait(90s);
    ASSERT_TRUE(status.has_value()) << "the clients did not finish:\n" << test::readFile(work.path() + "/client.err");
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 77) GTEST_SKIP() << test::readFile(work.path() + "/client.err");
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "clients:\n"
        << test::readFile(work.path() + "/client.err") << "\nluma:\n"
        << luma.log();
  }
  // No bridge outlives its client (a killed client's bridge ends when its standard input closes).
  EXPECT_TRUE(test::eventually([&] { return processesWith("mcp-remote", url).empty(); }, 5s))
      << "bridge processes left: " << processesWith("mcp-remote", url).size();

  std::string log = luma.log();
  if (mode == "snippets" || mode == "https") {
    EXPECT_EQ(stress::countOf(log, "UNAUTHORIZED"), 0u) << log;
    EXPECT_EQ(stress::countOf(log, "FORBIDDEN"), 0u) << "a client sent Origin:\n" << log;
    EXPECT_NE(log.find("client info: map[name:luma-e2e-clients (via mcp-remote 0.15.1) version:1.0.0]"),
              std::string::npos)
        << log;
  } else if (mode == "slow_tool") {
    // The call the bridge gave up on only reads: it is cancelled once the bridge closes its
    // connection (and still answered); the two others complete.
    EXPECT_EQ(stress::countOf(log, "[MCP] SUCCESS: tools/call completed"), 3u) << log;
    EXPECT_EQ(
        stress::countOf(
            log,
            R"("tool":"execute_command","arguments":{"command":"uptime"},"decision":"allowed","outcome":"cancelled")"),
        1u)
        << log;
  } else {
    // One refused start, the discovery probes and one registration attempt; no sign-in, no loop.
    EXPECT_GE(stress::countOf(log, "UNAUTHORIZED"), 1u) << log;
    EXPECT_LE(stress::countOf(log, "UNAUTHORIZED"), 4u) << log;
    EXPECT_LE(stress::countOf(log, "[MCP CONN] POST /register"), 1u) << log;
    EXPECT_EQ(log.find("/authorize"), std::string::npos) << log;
    EXPECT_EQ(log.find("/token"), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, MCPClientsE2E,
                         ::testing::Values("snippets", "slow_tool", "https", "bridge_without_key"));

}  // namespace
}  // namespace luma
