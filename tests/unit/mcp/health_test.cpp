// The health endpoint: the document, method checks and log lines.
#include <gtest/gtest.h>

#include "config/build_info.h"
#include "support/test_support.h"
#include "support/mcp_test_util.h"

namespace luma {
namespace {

// Checks the health reply byte for byte, its refusal of methods other than GET, and the lines it
// logs. expectedDocument puts the members in alphabetical order with a final newline, and takes
// the server name as finished JSON text, so the tests spell out the escaping themselves.
std::string expectedDocument(const std::string& serverJSON) {
  return std::string("{\"channel\":\"") + build::channel + "\",\"commit\":\"" + build::commit +
         "\",\"server\":" + serverJSON + ",\"service\":\"LUMA MCP Server\",\"status\":\"healthy\",\"version\":\"" +
         build::version + "\"}\n";
}

TEST(Health, DocumentBytes) {
  struct Case {
    const char* name;
    const char* json;
  } cases[] = {
      {"box", "\"box\""},
      {"", "\"\""},
      {"a&b<c>", "\"a\\u0026b\\u003cc\\u003e\""},
  };
  for (const auto& c : cases) {
    test::TestServer s(test::ServerOptions().key("k").serverName(c.name));
    // No authentication here, whatever the key says.
    ServerReply res = s.request("GET", "/mcp/health", {{"X-API-Key", "wrong"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(res.body, expectedDocument(c.json));
  }
}

TEST(Health, OtherMethodsGet405) {
  test::TestServer s;
  // Methods are matched by case, so `get` is refused as well, and HEAD is not treated as GET.
  for (const char* method : {"POST", "PUT", "HEAD", "get", "DELETE"}) {
    test::LogCapture log;
    ServerReply res = s.request(method, "/mcp/health");
    EXPECT_EQ(res.status, 405) << method;
    EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
    EXPECT_FALSE(res.headers.find("Allow"));
    EXPECT_EQ(res.body,
              "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Method not allowed\"}}\n");
    EXPECT_TRUE(log.contains(std::string("[MCP] Response: 405 for ") + method + " /mcp/health")) << method;
  }
}

TEST(Health, DebugLines) {
  test::TestServer s(test::ServerOptions().debugOn());
  {
    test::LogCapture log;
    // The query stays in the logged URL. Header names are logged sorted and in canonical case, so
    // `X-API-Key` appears as `X-Api-Key`, with both credentials redacted.
    s.request("GET", "/mcp/health?probe=1",
              {{"User-Agent", "probe"}, {"X-API-Key", "abc"}, {"Authorization", "Bearer xy"}});
    auto lines = log.lines();
    std::vector<std::string> want = {
        "[MCP DEBUG] Health check request:",
        "  Remote: 127.0.0.1:40000",
        "  Method: GET",
        "  URL: /mcp/health?probe=1",
        "  Headers: map[Authorization:[[REDACTED]] User-Agent:[probe] X-Api-Key:[[REDACTED]]]",
        "[MCP] Health check from 127.0.0.1:40000",
        "[MCP DEBUG] Health response: " + expectedDocument("\"box\"").substr(0, expectedDocument("\"box\"").size() - 1),
        "[MCP DEBUG] Response: 200 for GET /mcp/health",
    };
    // Guards the iterator arithmetic below, which would otherwise start before the first line.
    // Just the last eight lines are compared, so earlier ones may vary.
    ASSERT_GE(lines.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(want.size()), lines.end()), want);
  }
  {
    test::LogCapture log;
    s.request("HEAD", "/mcp/health");
    EXPECT_TRUE(log.contains("[MCP DEBUG] Health check rejected - invalid method: HEAD"));
    EXPECT_TRUE(log.contains(
        "[MCP DEBUG] Sending error (HTTP 405):\n{\n  \"jsonrpc\": \"2.0\",\n  \"id\": null,\n  \"error\": {\n"
        "    \"code\": -32600,\n    \"message\": \"Method not allowed\"\n  }\n}"));
  }
}

}  // namespace
}  // namespace luma
