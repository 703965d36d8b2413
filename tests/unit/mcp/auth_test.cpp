// API-key authentication of the JSON-RPC endpoint.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/mcp_test_util.h"

namespace luma {
namespace {

// Each test starts its own server, with the key s3cret or with none, sends it requests and checks
// what comes back. The tests cover which credentials are accepted, what a server without a key
// does, where the key check stands among the other checks, and what a refusal leaves in the log.
// The body sent is the same valid list call, so the status depends on path, method and headers.
const std::string kList = R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})";
// Compared byte for byte, so the newline at the end belongs to the expected body.
const std::string kUnauthorized =
    "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32000,\"message\":\"Unauthorized: Invalid or missing API "
    "key\"}}\n";

// Either header alone is enough: a wrong X-API-Key does not spoil a correct Bearer key. The key
// must match in case and length, so s3cre and s3crett both fail, and a key in the query string
// does not count.
TEST(Auth, Matrix) {
  test::TestServer keyed(test::ServerOptions().key("s3cret"));
  struct Case {
    std::vector<HTTPHeader> headers;
    const char* target;
    bool accepted;
  } cases[] = {
      {{}, "/mcp/tools", false},
      {{{"X-API-Key", "s3cret"}}, "/mcp/tools", true},
      {{{"x-api-key", "s3cret"}}, "/mcp/tools", true},
      {{{"Authorization", "Bearer s3cret"}}, "/mcp/tools", true},
      {{{"authorization", "Bearer s3cret"}}, "/mcp/tools/list", true},
      {{{"Authorization", "bearer s3cret"}}, "/mcp/tools", true},  // the scheme word in any case
      {{{"Authorization", "BEARER s3cret"}}, "/mcp/tools", true},
      {{{"Authorization", "bearer S3CRET"}}, "/mcp/tools", false},  // the key exactly
      {{{"Authorization", "Basic s3cret"}}, "/mcp/tools", false},
      {{{"Authorization", "Bearer  s3cret"}}, "/mcp/tools", false},
      {{{"Authorization", "s3cret"}}, "/mcp/tools", false},
      {{{"X-API-Key", "S3CRET"}}, "/mcp/tools", false},
      {{{"X-API-Key", "s3cre"}}, "/mcp/tools", false},
      {{{"X-API-Key", "s3crett"}}, "/mcp/tools", false},
      {{{"Authorization", "Bearer S3CRET"}}, "/mcp/tools", false},
      {{{"Authorization", "Bearer s3cretx"}}, "/mcp/tools", false},
      {{{"X-API-Key", "wrong"}, {"Authorization", "Bearer s3cret"}}, "/mcp/tools", true},
      {{{"X-API-Key", "wrong"}, {"X-API-Key", "s3cret"}}, "/mcp/tools", false},  // first value only
      {{}, "/mcp/tools?api_key=s3cret&key=s3cret", false},
  };
  for (const auto& c : cases) {
    ServerReply res = keyed.request("POST", c.target, c.headers, kList);
    // Only the first header's value is shown, so both rows that start with "wrong" get the same
    // label. The empty check keeps headers[0] from being read on rows without headers.
    std::string label = std::string(c.target) + " " + (c.headers.empty() ? "" : c.headers[0].value);
    if (c.accepted) {
      EXPECT_EQ(res.status, 200) << label;
    } else {
      EXPECT_EQ(res.status, 401) << label;
      EXPECT_EQ(res.body, kUnauthorized) << label;  // id null although the body holds 5
      EXPECT_EQ(res.headers.get("WWW-Authenticate"), "Bearer") << label;
      EXPECT_EQ(res.headers.get("Content-Type"), "application/json") << label;
    }
  }
}

// With no key set, a credential that is sent anyway must not cause a refusal.
TEST(Auth, EmptyKeyServesEveryone) {
  test::TestServer open;
  for (const auto& headers :
       std::vector<std::vector<HTTPHeader>>{{}, {{"X-API-Key", "anything"}}, {{"Authorization", "Bearer x"}}}) {
    EXPECT_EQ(open.rpc(kList, headers).status, 200);
  }
}

// The three statuses pin the order: path, then key, then method. A keyless GET on a known path
// gives 401, and the 405 shows only once the key is right.
TEST(Auth, CheckedBeforeTheMethod) {
  test::TestServer keyed(test::ServerOptions().key("s3cret"));
  EXPECT_EQ(keyed.request("GET", "/mcp/tools").status, 401);
  EXPECT_EQ(keyed.request("GET", "/mcp/tools", {{"X-API-Key", "s3cret"}}).status, 405);
  EXPECT_EQ(keyed.request("GET", "/nope").status, 404);  // unmatched paths are not authenticated
}

TEST(Auth, LogLinesMaskCredentials) {
  test::TestServer keyed(test::ServerOptions().key("s3cret").debugOn());
  test::LogCapture log;
  keyed.request("POST", "/mcp/tools?token=abc", {{"X-API-Key", "guess"}, {"Authorization", "Bearer guess2"}}, kList);
  // The masks keep the length of the secret: five stars for "guess", six for "guess2". The header
  // map lists Authorization first and spells X-Api-Key its own way, unlike the request.
  for (const char* line :
       {"[MCP] UNAUTHORIZED: Authentication failed from 127.0.0.1:40000", "[MCP DEBUG] Authentication failed",
        "[MCP DEBUG] Auth failure details:", "  X-API-Key header: *****", "  Authorization header: Bearer ******",
        "  Query params: map[token:[[REDACTED]]]", "  Auth Header: Bearer ******", "  X-API-Key: *****",
        "  URL: /mcp/tools?token=[REDACTED]", "  All Headers: map[Authorization:[[REDACTED]] X-Api-Key:[[REDACTED]]]",
        "[MCP] Response: 401 for POST /mcp/tools"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
  EXPECT_TRUE(log.contains(
      "[MCP DEBUG] Sending unauthorized response:\n{\n  \"jsonrpc\": \"2.0\",\n  \"id\": null,\n  \"error\": {\n"
      "    \"code\": -32000,\n    \"message\": \"Unauthorized: Invalid or missing API key\"\n  }\n}"));
  // "guess2" contains "guess", so this one search catches a leak of either credential on any
  // captured line.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("guess"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace luma
