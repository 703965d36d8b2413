// The container and deploy tools as the MCP server reaches them.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/mcp_test_util.h"

namespace luma {
namespace {

// Unlisted deploy tools by tools/call and by method name; an inspection tool in its envelope.
TEST(ContainerCatalog, ToolsReachableThroughTheServer) {
  test::LogCapture log;
  test::TestServer s;
  ServerReply viaCall = s.rpc(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"deployment_status","arguments":{"job_id":"x"}}})");
  EXPECT_EQ(viaCall.body, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"job \"x\" not found"}})"
                          "\n");
  ServerReply direct = s.rpc(R"({"jsonrpc":"2.0","id":2,"method":"deploy_container","params":{"image":" x"}})");
  EXPECT_EQ(direct.body,
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"image contains disallowed characters"}})"
            "\n");
  ServerReply logs = s.rpc(R"({"jsonrpc":"2.0","id":3,"method":"container_logs","params":{"container":"-f"}})");
  EXPECT_EQ(logs.body, R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"Invalid container name or ID: \"-f\"",)"
                       R"("type":"text"}],"isError":true}})"
                       "\n");
}

}  // namespace
}  // namespace luma
