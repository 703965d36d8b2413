// initialize, tools/list against its golden file, tools/call, and the wrapper styles.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <fstream>

#include <gtest/gtest.h>

#include "mcp/catalog/tool_envelope.h"
#include "support/test_support.h"
#include "support/mcp_test_util.h"

namespace luma {
namespace {

// Sends JSON-RPC requests to a test server and compares the reply bytes and log lines, from
// initialize and tools/list to tools/call and the refusals of cross-origin and oversized requests.
// The call tests swap in this table, whose rows run the same stub under different names and
// styles, so that differences between replies come from the wrapper. Two tests work without a
// server and hold writeToolReply and RepeatedResults to the bytes of the path they stand in for.
// Member order and escaping are therefore part of what is checked.
const ToolTable& styleTable() {
  static const ToolTable table = {
      {"envelope", "d", {}, true, true, ToolStyle::Envelope, &test::stubTool},
      {"envelope_data", "d", {}, true, true, ToolStyle::EnvelopeWithFailureData, &test::stubTool},
      {"envelope_or_error", "d", {}, true, true, ToolStyle::EnvelopeOrError, &test::stubTool},
      {"command", "d", {}, true, true, ToolStyle::Command, &test::stubTool},
      {"plain", "d", {}, true, true, ToolStyle::Plain, &test::stubTool},
      {"log_file_sizes", "d", {}, true, true, ToolStyle::Plain, &test::stubTool},
      {"deploy_container", "", {}, false, true, ToolStyle::EnvelopeOrError, &test::stubTool},
  };
  return table;
}

// Both parts are pasted in unescaped: `tool` has to be a plain name and `argumentsJSON` a complete
// JSON value.
std::string callBody(const std::string& tool, const std::string& argumentsJSON) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" +
         argumentsJSON + "}}";
}

TEST(Lifecycle, InitializeResult) {
  test::TestServer s;
  const std::string want =
      "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"capabilities\":{\"tools\":{}},\"protocolVersion\":\"2024-11-05\","
      "\"serverInfo\":{\"name\":\"LUMA MCP Server\",\"version\":\"1.0.0\"}}}\n";
  // The reply is the same for all four cases: the requested version 2024-01-01 is answered with
  // 2024-11-05, not echoed. What varies is the logged client info, which is `<nil>` when absent,
  // `map[...]` for an object and the bare text for a string.
  struct Case {
    std::string params;
    std::string logged;
  } cases[] = {
      {"", "<nil>"},
      {",\"params\":{}", "<nil>"},
      {R"(,"params":{"protocolVersion":"2024-01-01","capabilities":{"x":1},"clientInfo":{"name":"c","version":"2"}})",
       "map[name:c version:2]"},
      {R"(,"params":{"clientInfo":"text"})", "text"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    ServerReply res = s.rpc(R"({"jsonrpc":"2.0","id":0,"method":"initialize")" + c.params + "}");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, want) << c.params;
    EXPECT_TRUE(log.contains("[MCP] Initialize handshake - client info: " + c.logged)) << c.params;
  }
}

TEST(Lifecycle, ToolsListMatchesGoldenFile) {
  test::TestServer s;
  ServerReply res = s.rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"ignored":true}})");
  ASSERT_EQ(res.status, 200);
  std::string golden = test::fixture("golden/tools_list.json");
  // Only the first character is looked at, so an empty value leaves the file alone. The file is
  // rewritten before the comparison below, which then passes whatever the reply was.
  if (const char* update = std::getenv("LUMA_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(golden, std::ios::binary) << res.body;
  }
  EXPECT_EQ(res.body, test::readFile(golden)) << "regenerate with LUMA_UPDATE_GOLDEN=1 after checking the diff";
  // Debug mode builds the reply the general way: the same bytes.
  test::TestServer debugServer(test::ServerOptions().debugOn());
  EXPECT_EQ(debugServer.rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").body, res.body);

  json::value v = test::bodyJSON(res);
  const json::array& tools = v.at("result").at("tools").as_array();
  std::vector<std::string> names;
  for (const auto& t : tools) names.emplace_back(t.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"list_containers", "container_status", "container_logs", "host_metrics",
                                             "host_logs", "install_package", "list_endpoints", "top_directories",
                                             "docker_disk_usage", "log_file_sizes", "top_swap_processes",
                                             "network_traffic", "execute_command", "list_commands"}));
  // Defaults keep the JSON type they were declared with: a number for `lines`, but the string
  // "false" for `all`.
  EXPECT_EQ(json::writeTrusted(tools[2].at("inputSchema").at("properties").at("lines").at("default")), "50");
  EXPECT_EQ(tools[0].at("inputSchema").at("properties").at("all").at("default"), json::value("false"));
  // Index 6 is `list_endpoints`, which takes no arguments: `properties` is still present, as an
  // empty object, while `required` is left out altogether.
  EXPECT_TRUE(tools[6].at("inputSchema").at("properties").as_object().empty());
  EXPECT_FALSE(tools[6].at("inputSchema").as_object().contains("required"));
}

TEST(Lifecycle, ToolsCallArgumentPlacement) {
  test::TestServer s;
  test::ScopedToolTable tools(styleTable());
  // An object under `arguments` is what the tool receives. If the member is missing, or is an
  // array, null or a string, the whole params object is passed on instead, `name` included. So
  // `limit` beside `name` reaches the tool along with the name.
  struct Case {
    const char* params;
    const char* structured;  // what the tool received as its arguments
  } cases[] = {
      {R"({"name":"log_file_sizes","arguments":{"limit":3}})", R"({"limit":3})"},
      {R"({"name":"log_file_sizes","limit":3})", R"({"limit":3,"name":"log_file_sizes"})"},
      {R"({"name":"log_file_sizes","arguments":[1],"limit":3})",
       R"({"arguments":[1],"limit":3,"name":"log_file_sizes"})"},
      {R"({"name":"log_file_sizes","arguments":null})", R"({"arguments":null,"name":"log_file_sizes"})"},
      {R"({"name":"log_file_sizes","arguments":"x"})", R"({"arguments":"x","name":"log_file_sizes"})"},
  };
  for (const auto& c : cases) {
    ServerReply res = s.rpc(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)") + c.params + "}");
    json::value result = test::bodyJSON(res).at("result");
    // Plain style: the tool's data is the result, plus "content".
    json::object data;
    // The stub returns its arguments as its data, so what remains without `content` is what it was
    // given. Members come back sorted, which is why `limit` stands before `name` in the expected
    // text.
    for (const auto& m : result.as_object()) {
      if (m.key() != "content") data[m.key()] = m.value();
    }
    EXPECT_EQ(json::writeTrusted(data), c.structured) << c.params;
  }
  // Unlisted tools can still be called.
  ServerReply deploy = s.rpc(callBody("deploy_container", "{}"));
  EXPECT_NE(deploy.body.find("\"isError\":false"), std::string::npos) << deploy.body;
}

TEST(Lifecycle, WrapperStyles) {
  test::TestServer s;
  test::ScopedToolTable tools(styleTable());
  const std::string okEnvelope =
      R"({"content":[{"text":"{\n  \"mode\": \"ok\",\n  \"x\": \"\\u003c\"\n}","type":"text"}],"isError":false,)"
      R"("structuredContent":{"mode":"ok","x":"\u003c"}})";
  const std::string failEnvelope = R"({"content":[{"text":"stub failed","type":"text"}],"isError":true})";
  // Here the members stay in the order command, accepted, reason instead of being sorted, in the
  // text as well as in the structured copy.
  const std::string refused =
      R"({"content":[{"text":"{\n  \"command\": \"rm\",\n  \"accepted\": false,\n  \"reason\": \"nope\"\n}","type":"text"}],)"
      R"("isError":true,"structuredContent":{"command":"rm","accepted":false,"reason":"nope"}})";
  auto result = [](const std::string& r) { return "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":" + r + "}\n"; };
  auto error = [](const std::string& m) {
    return "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,\"message\":\"" + m + "\"}}\n";
  };
  // `fail_data` is the mode that tells the styles apart: `envelope` drops the data,
  // `envelope_data` carries it as `structuredContent`, and `envelope_or_error` turns the failure
  // into a JSON-RPC error. `command` has it both ways: a refusal stays a result with `isError`
  // set, while a plain failure becomes an error.
  struct Case {
    const char* tool;
    const char* arguments;
    std::string reply;
  } cases[] = {
      {"envelope", R"({"mode":"ok","x":"<"})", result(okEnvelope)},
      {"envelope", R"({"mode":"fail"})", result(failEnvelope)},
      {"envelope", R"({"mode":"fail_data"})", result(failEnvelope)},
      {"envelope_data", R"({"mode":"ok","x":"<"})", result(okEnvelope)},
      {"envelope_data", R"({"mode":"fail"})", result(failEnvelope)},
      {"envelope_data", R"({"mode":"fail_data"})",
       result(
           R"({"content":[{"text":"stub failed","type":"text"}],"isError":true,"structuredContent":{"reason":"x"}})")},
      {"envelope_or_error", R"({"mode":"ok","x":"<"})", result(okEnvelope)},
      {"envelope_or_error", R"({"mode":"fail_data"})", error("stub failed")},
      {"command", R"({"mode":"ok","x":"<"})", result(okEnvelope)},
      {"command", R"({"mode":"refused"})", result(refused)},
      {"command", R"({"mode":"fail"})", error("stub failed")},
      {"plain", R"({"mode":"ok","x":"<"})",
       result(
           R"({"content":[{"text":"{\n  \"mode\": \"ok\",\n  \"x\": \"\\u003c\"\n}","type":"text"}],"mode":"ok","x":"\u003c"})")},
      {"plain", R"({"b":1,"mode":"ok"})",
       result(R"({"b":1,"content":[{"text":"{\n  \"b\": 1,\n  \"mode\": \"ok\"\n}","type":"text"}],"mode":"ok"})")},
      {"plain", R"({"mode":"fail"})", error("stub failed")},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    ServerReply res = s.rpc(callBody(c.tool, c.arguments));
    EXPECT_EQ(res.status, 200) << c.tool << " " << c.arguments;
    EXPECT_EQ(res.body, c.reply) << c.tool << " " << c.arguments;
    // A failure inside the envelope is still a successful call.
    bool rpcError = c.reply.find("\"error\"") != std::string::npos;
    // The search for "error" includes its quotes and so does not match `isError`. That is why
    // `envelope` with `fail` is expected to log SUCCESS, while `plain` with `fail` is not.
    EXPECT_EQ(log.contains("[MCP] SUCCESS: tools/call completed for 127.0.0.1:40000"), !rpcError) << c.tool;
  }
}

// The reply written in place is the general path's reply, byte for byte, and lets the data go.
TEST(Lifecycle, ToolReplyWrittenInPlaceMatchesTheGeneralPath) {
  // Chosen to strain the string writer: a quote, a newline, a byte that is not valid UTF-8, angle
  // brackets and the line separator U+2028, next to a fraction, a null and an empty object.
  const json::value data = json::object{
      {"logs", "line \"1\"\n\xff <tag> \xe2\x80\xa8"}, {"n", json::array{1, 2.5, nullptr}}, {"o", json::object{}}};
  // The ids cover a string that needs escaping, a null, and the largest unsigned 64-bit number,
  // which a signed integer could not hold.
  const json::value ids[] = {1, "a\"b", nullptr, std::uint64_t{18446744073709551615u}};
  for (ToolStyle style :
       {ToolStyle::Envelope, ToolStyle::EnvelopeWithFailureData, ToolStyle::EnvelopeOrError, ToolStyle::Command}) {
    for (const json::value& id : ids) {
      // The reference goes the long way round: wrap the outcome, put it in a response object,
      // convert that to JSON and write it.
      JSONRPCResponse response;
      response.ID = id;
      response.Result = std::get<json::value>(wrapToolOutcome(style, toolSuccess(data)));
      // A separate outcome, because writeToolReply empties the one it is given.
      ToolOutcome outcome = toolSuccess(data);
      std::optional<std::string> body = writeToolReply(id, style, outcome);
      ASSERT_TRUE(body.has_value());
      EXPECT_EQ(*body, json::writeTrusted(toJSON(std::move(response))));
      // After a reply has been written the data is gone, so a caller must not read it from the
      // outcome again.
      EXPECT_TRUE(outcome.data.is_null());
    }
  }
  // Failures, the plain style and unwritable data are left to the general path, untouched.
  ToolOutcome failed = toolFailure("no", data);
  ToolOutcome plain = toolSuccess(data);
  // NaN has no JSON form, so this outcome cannot be written. The refusal has to leave the data in
  // place, because the general path still needs it.
  ToolOutcome nan = toolSuccess(json::array{std::nan("")});
  EXPECT_FALSE(writeToolReply(1, ToolStyle::EnvelopeWithFailureData, failed).has_value());
  EXPECT_FALSE(writeToolReply(1, ToolStyle::Plain, plain).has_value());
  EXPECT_FALSE(writeToolReply(1, ToolStyle::Envelope, nan).has_value());
  EXPECT_EQ(failed.data, data);
  EXPECT_EQ(plain.data, data);
  // Only the kind is checked, as NaN does not compare equal to itself and == would fail even on
  // untouched data.
  EXPECT_TRUE(nan.data.is_array());
}

// A kept result is spliced in only for data written to the same bytes: repeats, more results than
// are kept, and data that == calls equal but is written apart (0 and -0, members in another order)
// all give writeToolReply's body.
TEST(Lifecycle, RepeatedResultsMatchTheGeneralPath) {
  RepeatedResults kept;
  const json::value variants[] = {
      json::object{{"n", 0.0}},         json::object{{"n", -0.0}},      json::object{{"a", 1}, {"b", 2}},
      json::object{{"b", 2}, {"a", 1}}, json::object{{"logs", "x\n<"}}, nullptr,
  };
  // The first round meets the 6 variants under 2 styles, 12 combinations; the later rounds bring
  // the same ones back, so a result kept for the wrong bytes would show up as a differing body.
  for (int round = 0; round < 3; ++round) {
    for (ToolStyle style : {ToolStyle::Envelope, ToolStyle::Command}) {
      for (const json::value& data : variants) {
        // Two outcomes with the same data, since both writers clear what they are given and a
        // shared one would reach the second writer as null.
        ToolOutcome outcome = toolSuccess(data);
        ToolOutcome reference = toolSuccess(data);
        // Both sides are optionals, so two refusals would also compare equal. The null check that
        // follows shows that a reply was really written, except for the variant that is null from
        // the start.
        EXPECT_EQ(kept.reply("i", style, outcome), writeToolReply("i", style, reference)) << json::writeTrusted(data);
        EXPECT_TRUE(outcome.data.is_null());
      }
    }
  }
  ToolOutcome failed = toolFailure("no", json::object{{"n", 0.0}});
  ToolOutcome plain = toolSuccess(json::object{{"n", 0.0}});
  // These are declined just as writeToolReply declines them, and the failure's data is still there
  // for the general path.
  EXPECT_FALSE(kept.reply(1, ToolStyle::EnvelopeOrError, failed).has_value());
  EXPECT_FALSE(kept.reply(1, ToolStyle::Plain, plain).has_value());
  EXPECT_FALSE(failed.data.is_null());
}

TEST(Lifecycle, UnwritableResultBecomesInternalError) {
  test::TestServer s;
  test::ScopedToolTable tools(styleTable());
  // One enveloped style and the plain one, since they build their results differently but must end
  // in the same error.
  for (const char* tool : {"envelope", "plain"}) {
    test::LogCapture log;
    ServerReply res = s.rpc(R"({"jsonrpc":"2.0","id":"n1","method":"tools/call","params":{"name":")" +
                            std::string(tool) + R"(","arguments":{"mode":"nan"}}})");
    // The call still answers with status 200; the error is in the body, and it keeps the request's
    // own string id instead of falling back to null.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body,
              "{\"jsonrpc\":\"2.0\",\"id\":\"n1\",\"error\":{\"code\":-32603,\"message\":\"Internal error\"}}\n");
    EXPECT_TRUE(log.contains("[MCP] FAILED: tools/call failed for 127.0.0.1:40000 - Internal error"));
  }
}

TEST(Hardening, CrossOriginRequestsRefusedBeforeAuthentication) {
  const std::string forbidden =
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32000,\"message\":\"Forbidden: cross-origin requests "
      "are not allowed\"}}\n";
  // With `k` configured the request below carries no key, yet the answer is 403 with the
  // cross-origin message. This shows that the origin is checked before the key.
  for (const char* key : {"", "k"}) {
    test::TestServer s(test::ServerOptions().key(key));
    for (const char* target : {"/mcp/tools", "/mcp/tools/x"}) {
      test::LogCapture log;
      ServerReply res =
          s.request("POST", target, {{"Origin", "http://evil.example"}}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
      EXPECT_EQ(res.status, 403) << target;
      EXPECT_EQ(res.body, forbidden);
      EXPECT_TRUE(log.contains(std::string("[MCP] Response: 403 for POST ") + target));
    }
    // Health does not care.
    EXPECT_EQ(s.request("GET", "/mcp/health", {{"Origin", "http://evil.example"}}).status, 200);
  }
}

// A key's request cannot flood the log: each logged value is cut at 1 KiB, and an argument named
// like a credential is redacted in the log lines as in the audit record.
TEST(Hardening, RequestLinesAreBoundedAndRedacted) {
  test::ScopedToolTable tools(styleTable());
  test::TestServer s(test::ServerOptions().key("k"));
  // The sizes are far over the limit for one value: 1 << 20 is 1,048,576 characters and 500 << 10
  // is 512,000. The first case also hides credentials at two depths, one of them under a
  // capitalised name.
  struct Case {
    const char* label;
    std::string body;
  } cases[] = {
      {"a 1 MB argument and a password",
       callBody("envelope", R"({"text":")" + std::string(1 << 20, 'x') +
                                R"(","api_key":"hunter2","nested":{"Password":"hunter3"}})")},
      {"a 500 KB method name", R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(500 << 10, 'm') + R"("})"},
      {"a 500 KB id", R"({"jsonrpc":"2.0","id":")" + std::string(500 << 10, 'i') + R"(","method":"ping"})"},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    s.rpc(c.body, {{"X-API-Key", "k"}});
    size_t bytes = 0;
    for (const std::string& line : log.lines()) bytes += line.size();
    // 12u << 10 is 12,288 bytes for all the lines of a request together. At about 1 KiB for a cut
    // value, this also limits how many lines may repeat it.
    EXPECT_LT(bytes, 12u << 10) << c.label;
    for (const std::string& line : log.lines()) {
      // Audit lines count towards the size above but are left out of this search, which is about
      // the request lines.
      if (line.starts_with("[AUDIT]")) continue;
      // `hunter` is the common start of both passwords, so one search covers the outer and the
      // nested one. The message is cut to 300 characters to keep a failure readable.
      EXPECT_EQ(line.find("hunter"), std::string::npos) << c.label << ": " << line.substr(0, 300);
    }
  }
  // A redacted value is written as the audit record writes it: members in sorted order.
  test::LogCapture log;
  s.rpc(callBody("envelope", R"({"mode":"ok","token":"t0k3n"})"), {{"X-API-Key", "k"}});
  EXPECT_TRUE(log.contains(
      R"([MCP] JSON-RPC Request: id=1, method=tools/call, params={"arguments":{"mode":"ok","token":"[REDACTED]"},"name":"envelope"}, client=127.0.0.1:40000)"))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains("[MCP] tools/call: name=envelope, arguments=map[mode:ok token:[REDACTED]]"))
      << ::testing::PrintToString(log.lines());
}

TEST(Hardening, OversizedBodyGets413) {
  test::TestServer s;
  HTTPHeaders h;
  h.add("Host", "x");
  // Built by hand because the test needs to set the flag itself. The body is empty, so the 413
  // comes from `bodyTooLarge` and not from a length measured here.
  Result<ServerRequest> req = makeRequest("POST", "/mcp/tools", h, "");
  // An ASSERT, because `req` is dereferenced on the next line.
  ASSERT_TRUE(req.ok());
  req->bodyTooLarge = true;
  test::LogCapture log;
  ServerReply res = s.server().serve(*req);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body,
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Request body too large\"}}\n");
  EXPECT_TRUE(log.contains("[MCP] Response: 413 for POST /mcp/tools"));
}

}  // namespace
}  // namespace luma
