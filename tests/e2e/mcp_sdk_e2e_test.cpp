// The real luma binary with its MCP server on, driven by the official MCP TypeScript SDK client
// (tests/e2e/sdk, installed by scripts/bootstrap).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "e2e/node_clients.h"
#include "support/child.h"
#include "support/http_stub.h"
#include "support/raw_http.h"
#include "support/test_support.h"
#include "support/tls_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

// A port that nothing listens on right now (on every address).
int freePort() {
  // Binds to port 0, so that the kernel picks a port, and reads the choice back before closing the
  // socket.
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin6_port);
}

// The parameter is the client's key mode, with "tls:" in front when the run goes over HTTPS.
class MCPSDKE2E : public ::testing::TestWithParam<const char*> {};

TEST_P(MCPSDKE2E, RealClientAgainstTheRunningService) {
  LUMA_REQUIRE_NODE_MODULE("@modelcontextprotocol/sdk", "the MCP SDK is");
  const std::string node = LUMA_NODE;
  const std::string sdk = LUMA_SDK_DIR;

  // "tls:MODE": the same over HTTPS, the client trusting the test authority through
  // NODE_EXTRA_CA_CERTS.
  std::string mode = GetParam();
  const bool tls = mode.starts_with("tls:");
  // Drops the four characters of "tls:", so "tls:none" becomes "none" and meets the same checks
  // below as the plain mode.
  if (tls) mode = mode.substr(4);
  // Filled only for TLS runs. It is declared before the service and the clients, so it outlives
  // the processes that are given its file paths.
  std::optional<test::TestPKI> pki;
  std::string tlsConfig;
  if (tls) {
    pki.emplace();
    test::TestPKI::Pair pair = pki->issue("server", "51");
    // The two leading spaces make this part of the mcp mapping, so it has to follow directly after
    // the audit_log line in the configuration. It stays empty without TLS.
    tlsConfig = "  tls:\n    cert_file: " + pair.cert + "\n    key_file: " + pair.key + "\n";
  }

  test::TempDir dir;
  // Stands in for the public address lookup, so the run needs no outside network; the second stub
  // takes the heartbeats.
  test::HTTPStub echo([](const test::StubRequest&) { return test::StubReply{200, "{\"ip\":\"192.0.2.1\"}"}; });
  test::HTTPStub receiver([](const test::StubRequest&) { return test::StubReply{204, ""}; });
  int port = freePort();
  const std::string audit = dir.path() + "/audit.log";
  std::string config =
      dir.write("config.yaml", "server:\n  id: e2e\n  name: box\nheartbeat_webhook_url: " + receiver.url("/hb") +
                                   "\ninterval_seconds: 60\nmcp:\n  enabled: true\n  port: " + std::to_string(port) +
                                   "\n  api_key: e2e-key\n  keys:\n    - name: assistant\n      key: e2e-ro-key\n"
                                   "      read_only: true\n  audit_log: " +
                                   audit + "\n" + tlsConfig);
  test::Child luma({LUMA_BINARY, "-config", config}, {"LUMA_PUBLIC_IP_URL=" + echo.url("/?format=json")},
                   dir.path() + "/luma.err");
  // A plain TCP connection is enough to show that the listener is up, so the same probe serves the
  // TLS runs.
  ASSERT_TRUE(test::eventually([&] { return test::RawConnection(port).connected(); }, 5s))
      << test::readFile(dir.path() + "/luma.err");

  std::string scheme = tls ? "https" : "http";
  std::vector<std::string> clientEnv;
  if (tls) clientEnv.push_back("NODE_EXTRA_CA_CERTS=" + pki->caFile());
  // A lambda because the read_only mode runs the client twice. An ASSERT in here leaves only the
  // lambda; the test is marked failed but goes on.
  auto runClient = [&] {
    // Only read_only gets the restricted key. The other modes, "none" included, are given the full
    // one, and the mode argument tells the script which case it is in.
    test::Child client({node, sdk + "/client.mjs", scheme + "://127.0.0.1:" + std::to_string(port) + "/mcp/tools", mode,
                        mode == std::string("read_only") ? "e2e-ro-key" : "e2e-key"},
                       clientEnv, dir.path() + "/client.err");
    auto status = client.wait(20s);
    ASSERT_TRUE(status.has_value()) << "the SDK client did not finish";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "client:\n"
        << test::readFile(dir.path() + "/client.err") << "\nluma:\n"
        << test::readFile(dir.path() + "/luma.err");
  };
  runClient();
  if (mode == std::string("read_only")) {
    // The refused call is in the audit file under the key's name; after logrotate's move and
    // SIGHUP the next calls go to a new file at the same path.
    const std::string denied = R"("key":"assistant","remote":"127.0.0.1:)";
    EXPECT_NE(test::readFile(audit).find(denied), std::string::npos) << test::readFile(audit);
    EXPECT_NE(
        test::readFile(audit).find(R"("tool":"install_package","arguments":{"package":"htop"},"decision":"denied")"),
        std::string::npos);
    // A rename does not disturb an open file: the service would go on writing to the moved one
    // until it opens the path again.
    ASSERT_EQ(::rename(audit.c_str(), (audit + ".1").c_str()), 0);
    luma.signal(SIGHUP);
    // The signal is handled at some later moment, so the log line is awaited before the next
    // calls; without the wait their records could still land in the moved file.
    ASSERT_TRUE(test::eventually(
        [&] { return test::readFile(dir.path() + "/luma.err").find("[AUDIT] Reopened") != std::string::npos; }, 5s));
    runClient();
    // The old file is no longer at this path, so a record found here was written after the
    // reopening.
    EXPECT_NE(test::readFile(audit).find(denied), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(audit.c_str(), &st), 0);
    // The mask leaves the permission bits alone; 0600 lets only the owner read and write the new
    // file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // The service is stopped before its log is read, so that lines written during shutdown are in it
  // too.
  luma.signal(SIGTERM);
  ASSERT_TRUE(luma.wait(5s).has_value());
  std::string log = test::readFile(dir.path() + "/luma.err");
  if (mode == std::string("none")) {
    EXPECT_NE(log.find("[MCP] UNAUTHORIZED: Authentication failed from 127.0.0.1:"), std::string::npos) << log;
  } else {
    EXPECT_NE(log.find("[MCP] Initialize handshake - client info: map[name:luma-e2e version:1.0.0]"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[MCP] Client initialized notification from 127.0.0.1:"), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(KeyModes, MCPSDKE2E,
                         ::testing::Values("x_api_key", "bearer", "read_only", "none", "tls:bearer", "tls:none"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Test names may not hold a colon, so "tls:bearer" becomes
                           // "tls_bearer".
                           std::string name = info.param;
                           if (name.starts_with("tls:")) name = "tls_" + name.substr(4);
                           return name;
                         });

// Access settings that would leave the operator guessing stop the start, naming the entry.
TEST(MCPAccessSettings, RefusedAtStart) {
  test::TempDir dir;
  // The second key mixes the tool host_metrics with "reboot". Entries count from zero, so the
  // message expected below says mcp.keys[1] for "b" and names only the tool that was refused.
  std::string config =
      dir.write("config.yaml",
                "server:\n  id: e2e\nheartbeat_webhook_url: http://127.0.0.1:9/hb\nmcp:\n  enabled: true\n"
                "  port: " +
                    std::to_string(freePort()) +
                    "\n  keys:\n    - name: a\n      key: k1\n"
                    "    - name: b\n      key: k2\n      tools: [host_metrics, reboot]\n");
  test::Child luma({LUMA_BINARY, "-config", config}, {}, dir.path() + "/luma.err");
  // The process has to end by itself: if it started serving instead, this wait would run out and
  // the status would be empty.
  auto status = luma.wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_NE(test::readFile(dir.path() + "/luma.err")
                .find("Failed to load configuration: mcp.keys[1] (\"b\"): unknown tool \"reboot\" in tools\n"),
            std::string::npos)
      << test::readFile(dir.path() + "/luma.err");
}

}  // namespace
}  // namespace luma
