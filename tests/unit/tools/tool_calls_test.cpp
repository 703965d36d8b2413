// The host tools reached through the MCP server: through tools/call and by direct method name,
// with the wrapper style of each tool.
#include <gtest/gtest.h>

#include "config/config.h"
#include "http/http_message.h"
#include "mcp/mcp_server.h"
#include "support/fake_host.h"
#include "tools/deploy_jobs.h"

namespace luma {
namespace {

using test::FakeCall;
using test::FakeHost;

// Drives the host tools through the whole server path: a request is built as HTTP, served by the
// MCP server, and its JSON reply is parsed and checked. The same tool can be reached through
// tools/call or by its own method name, and the tests compare the results. Replies come in three
// shapes: an envelope with content, structuredContent and isError, a plain result object, or a
// JSON-RPC error. Programs and services are scripted on the fake host, so a reply or program must
// be set up before the request that uses it.
class HostToolCalls : public ::testing::Test {
 protected:
  // POSTs one JSON-RPC request to /mcp/tools and returns the reply's JSON body.
  // Parsed objects have their keys sorted and every number as a double; lastBody keeps the text.
  json::value rpc(const std::string& method, const std::string& params) {
    // Both arguments are spliced in unescaped, so params must already be valid JSON text.
    std::string body = R"({"jsonrpc":"2.0","id":7,"method":")" + method + R"(","params":)" + params + "}";
    HTTPHeaders headers;
    headers.add("Host", "localhost:3000");
    headers.add("Content-Type", "application/json");
    Result<ServerRequest> request = makeRequest("POST", "/mcp/tools", headers, body);
    EXPECT_TRUE(request.ok());
    ServerReply response = server.serve(*request);
    // JSON-RPC errors also travel with HTTP status 200, so this holds for the failing calls too.
    EXPECT_EQ(response.status, 200) << response.body;
    lastBody = response.body;
    Result<json::value> parsed = json::parse(response.body);
    EXPECT_TRUE(parsed.ok()) << response.body;
    return parsed ? *parsed : json::value();
  }
  json::value call(const std::string& tool, const std::string& arguments) {
    return rpc("tools/call", R"({"name":")" + tool + R"(","arguments":)" + arguments + "}");
  }

  // The text block of an envelope, parsed.
  static json::value textBlock(const json::value& result) {
    // The text field is a string holding serialized JSON, hence a second parse. If that fails, the
    // marker string makes comparisons with an object fail.
    Result<json::value> parsed = json::parse(result.at("content").at(0).at("text").as_string());
    return parsed ? *parsed : json::value("<not JSON>");
  }

  std::string lastBody;
  FakeHost host;
  test::LogCapture log;
  Config config;
  DeployJobManager jobs;
  // Declared last because members are initialized in declaration order and this initializer uses
  // config and jobs.
  MCPServer server = MCPServer::fromConfig(config, jobs);
};

TEST_F(HostToolCalls, ExecuteCommandStyles) {
  host.addProgram("uptime", "echo ' 10:00 up 3 days'\n");
  json::value ran = call("execute_command", R"({"command":"uptime"})");
  const json::object& result = ran.at("result").as_object();
  EXPECT_EQ(result.at("isError"), false);
  EXPECT_EQ(result.at("structuredContent").at("stdout"), " 10:00 up 3 days\n");
  EXPECT_EQ(textBlock(result), result.at("structuredContent"));
  // Key order can only be checked in the raw text, since parsing sorts the keys.
  EXPECT_NE(lastBody.find(R"("structuredContent":{"command":"uptime","accepted":true,"stdout":)"), std::string::npos)
      << lastBody;

  // Refused: an error-marked envelope carrying the refused result.
  json::value refused = call("execute_command", R"({"command":"rm"})");
  EXPECT_EQ(refused.at("result").at("isError"), true);
  EXPECT_NE(lastBody.find(
                R"("structuredContent":{"command":"rm","accepted":false,"reason":"Command 'rm' is not in whitelist"})"),
            std::string::npos)
      << lastBody;
  EXPECT_EQ(textBlock(refused.at("result")), refused.at("result").at("structuredContent"));

  // No command: a JSON-RPC error, by direct method name too.
  for (json::value reply : {call("execute_command", "{}"), rpc("execute_command", R"({"command":5})")}) {
    EXPECT_FALSE(reply.as_object().contains("result"));
    EXPECT_EQ(reply.at("error").at("code"), -32000.0);
    EXPECT_EQ(reply.at("error").at("message"), "Missing required parameter: 'command'");
  }
}

TEST_F(HostToolCalls, ListCommandsByCallAndByMethod) {
  for (json::value reply : {call("list_commands", "{}"), rpc("list_commands", "{}")}) {
    const json::object& result = reply.at("result").as_object();
    EXPECT_EQ(result.at("isError"), false);
    EXPECT_EQ(result.at("structuredContent").at("count"), 14.0);
    std::string text(result.at("content").at(0).at("text").as_string());
    // The text block is indented with two spaces, unlike the compact structuredContent.
    EXPECT_TRUE(text.starts_with("{\n  \"commands\": [\n")) << text.substr(0, 40);
  }
}

TEST_F(HostToolCalls, PlainDiskToolsAndEnvelopedLogs) {
  test::TempDir logs;
  logs.write("a.log", std::string(8192, 'x'));
  // The path goes through the JSON writer so that it is quoted and escaped before being spliced
  // into params.
  json::value sizes = rpc("log_file_sizes", R"({"path":)" + json::writeTrusted(json::value(logs.path())) + "}");
  const json::object& plain = sizes.at("result").as_object();
  // This tool's result has no envelope: count sits directly under result.
  EXPECT_EQ(plain.at("count"), 1.0);
  EXPECT_EQ(plain.at("path"), json::value(logs.path()));
  EXPECT_EQ(plain.at("log_files").at(0).at("path"), json::value(logs.path() + "/a.log"));

  host.reply("docker.down", "");
  json::value usage = call("docker_disk_usage", "{}");
  // The failure arrives as a JSON-RPC error, not as an envelope with isError set as for a refused
  // command.
  EXPECT_EQ(usage.at("error").at("message"),
            "Docker engine is not running. Please start the Docker daemon (dockerd) and try again.");

  json::value journal = call("host_logs", R"({"lines":5,"grep":"a b"})");
  const json::object& result = journal.at("result").as_object();
  EXPECT_EQ(result.at("isError"), false);
  EXPECT_EQ(result.at("structuredContent").at("lines"), 5.0);
  // The pattern stays one argument despite its space, and the number 5 is passed as "5". back()
  // reads the latest host call, so nothing else may run after the request.
  EXPECT_EQ(host.calls().back(), (FakeCall{"journalctl", {"-n", "5", "--no-pager", "--grep", "a b"}}));
}

}  // namespace
}  // namespace luma
