// The JSON-RPC endpoint: request reading, the error table, ids, notifications and dispatch.
#include <gtest/gtest.h>

#include "mcp/protocol/jsonrpc.h"
#include "mcp/calls/call_stream.h"
#include "support/test_support.h"
#include "support/mcp_test_util.h"

namespace luma {
namespace {

// Gives the whole expected reply, closing newline included, because the tests compare bodies byte
// for byte. `id` is pasted in as raw JSON: a string id must bring its own quotes ("\"abc\"") and
// an absent one is passed as null. `message` is not escaped either, so it must hold nothing that
// JSON would have to escape.
std::string errorBody(const std::string& id, int code, const std::string& message) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" +
         message + "\"}}\n";
}

// The rows differ in how a call can reach them. "network_traffic", with false as its fifth field,
// answers through tools/call but not as a method of its own; "not_built" has no handler and is
// unknown by both routes. "failing", called with mode "fail", ends in a JSON-RPC error, which
// ErrorTable and LogLines count on.
const ToolTable& stubTable() {
  // Built on the first call and kept for the rest of the run, so the reference handed out outlives
  // each test that installs it.
  static const ToolTable table = {
      {"list_containers", "d", {}, true, true, ToolStyle::Envelope, &test::stubTool},
      {"network_traffic", "d", {}, true, false, ToolStyle::EnvelopeOrError, &test::stubTool},
      {"failing", "d", {}, true, true, ToolStyle::EnvelopeOrError, &test::stubTool},
      {"not_built", "d", {}, true, true, ToolStyle::Envelope, nullptr},
  };
  return table;
}

// Three groups of refusals are pinned here. A body that cannot be read as a request gets 400 and a
// null id, a method other than POST gets 405, and once the version is accepted the errors travel
// with status 200. The id is echoed as soon as the request could be decoded: version "1.0" with id
// "abc" is refused with 400, yet its reply carries "abc".
TEST(JSONRPC, ErrorTable) {
  test::TestServer s;
  test::ScopedToolTable tools(stubTable());
  struct Case {
    const char* label;
    // The HTTP method, not the JSON-RPC one inside `body`. Case matters: "post" is refused with
    // 405 just as GET is.
    const char* method;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"empty body", "POST", "", 400, errorBody("null", -32700, "Parse error")},
      {"malformed", "POST", "{\"jsonrpc\":", 400, errorBody("null", -32700, "Parse error")},
      {"batch", "POST", R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])", 400,
       errorBody("null", -32700, "Parse error")},
      {"text", "POST", R"("hello")", 400, errorBody("null", -32700, "Parse error")},
      {"numeric jsonrpc", "POST", R"({"jsonrpc":2,"id":1,"method":"ping"})", 400,
       errorBody("null", -32700, "Parse error")},
      {"params list", "POST", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[1]})", 400,
       errorBody("null", -32700, "Parse error")},
      {"numeric method", "POST", R"({"jsonrpc":"2.0","id":1,"method":7})", 400,
       errorBody("null", -32700, "Parse error")},
      {"GET", "GET", "", 405, errorBody("null", -32600, "Method not allowed")},
      {"lowercase post", "post", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 405,
       errorBody("null", -32600, "Method not allowed")},
      {"null body", "POST", "null", 400, errorBody("null", -32600, "Invalid Request - must be JSON-RPC 2.0")},
      {"version 1.0", "POST", R"({"jsonrpc":"1.0","id":"abc","method":"tools/list"})", 400,
       errorBody("\"abc\"", -32600, "Invalid Request - must be JSON-RPC 2.0")},
      {"version missing", "POST", R"({"id":3,"method":"tools/list"})", 400,
       errorBody("3", -32600, "Invalid Request - must be JSON-RPC 2.0")},
      {"unknown method", "POST", R"({"jsonrpc":"2.0","id":4,"method":"nope"})", 200,
       errorBody("4", -32601, "Method not found: nope")},
      {"capital Initialize", "POST", R"({"jsonrpc":"2.0","id":4,"method":"Initialize"})", 200,
       errorBody("4", -32601, "Method not found: Initialize")},
      {"other notification", "POST", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", 200,
       errorBody("null", -32601, "Method not found: notifications/cancelled")},
      {"call-only tool directly", "POST", R"({"jsonrpc":"2.0","id":6,"method":"network_traffic"})", 200,
       errorBody("6", -32601, "Method not found: network_traffic")},
      {"tool not built directly", "POST", R"({"jsonrpc":"2.0","id":6,"method":"not_built"})", 200,
       errorBody("6", -32601, "Method not found: not_built")},
      {"unknown tool", "POST", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"Top_Directories"}})",
       200, errorBody("7", -32601, "Unknown tool: Top_Directories")},
      {"empty tool name", "POST", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":""}})", 200,
       errorBody("7", -32601, "Unknown tool: ")},
      {"tool not built", "POST", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"not_built"}})", 200,
       errorBody("7", -32601, "Unknown tool: not_built")},
      {"no name", "POST", R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{}})", 200,
       errorBody("8", -32602, "Missing or invalid 'name' parameter")},
      {"no params", "POST", R"({"jsonrpc":"2.0","id":8,"method":"tools/call"})", 200,
       errorBody("8", -32602, "Missing or invalid 'name' parameter")},
      {"null name", "POST", R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":null}})", 200,
       errorBody("8", -32602, "Missing or invalid 'name' parameter")},
      {"numeric name", "POST", R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":5}})", 200,
       errorBody("8", -32602, "Missing or invalid 'name' parameter")},
      {"tool failure", "POST",
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"failing","arguments":{"mode":"fail"}}})", 200,
       errorBody("9", -32000, "stub failed")},
      {"ping", "POST", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"},
  };
  // The same server answers the cases one after another, so a refused request must not disturb the
  // next. The checks are EXPECTs, so one wrong row does not hide the rest, and the label tells
  // which row it was.
  for (const auto& c : cases) {
    ServerReply res = s.request(c.method, "/mcp/tools", {}, c.body);
    EXPECT_EQ(res.status, c.status) << c.label;
    EXPECT_EQ(res.body, c.reply) << c.label;
    // Refusals with 400 and 405 must be marked as JSON too, since a client parses their bodies for
    // the error.
    EXPECT_EQ(res.headers.get("Content-Type"), "application/json") << c.label;
  }
}

TEST(JSONRPC, IdsRoundTrip) {
  test::TestServer s;
  // The long integers sit on the edges where precision is lost: 9007199254740993 is 2^53 + 1 and
  // would come back from a double as 9007199254740992. The others include the ends of the signed
  // and unsigned 64-bit ranges.
  struct Case {
    const char* sent;  // the "id" member as sent, or nullptr for none
    const char* echoed;
  } cases[] = {
      {"0", "0"},
      {"\"\"", "\"\""},
      {"-1", "-1"},
      {"-42.5", "-42.5"},
      {"7.0", "7"},
      {"1.5", "1.5"},
      {"\"abc\"", "\"abc\""},
      {"null", "null"},
      {nullptr, "null"},
      {"1e21", "1e+21"},
      {"[1,2]", "[1,2]"},
      {"{\"b\":1,\"a\":2}", "{\"a\":2,\"b\":1}"},
      {"\"<&>\"", "\"\\u003c\\u0026\\u003e\""},
      // Integers beyond 2^53, which a double rounds, come back digit for digit.
      {"9007199254740993", "9007199254740993"},
      {"-9007199254740993", "-9007199254740993"},
      {"9007199254740992", "9007199254740992"},
      {"12345678901234567891", "12345678901234567891"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"\"9007199254740993\"", "\"9007199254740993\""},
  };
  for (const auto& c : cases) {
    // For nullptr the comma goes together with the member, so the request stays valid JSON; the
    // text "null" still sends an explicit "id":null.
    std::string id = c.sent ? std::string(",\"id\":") + c.sent : "";
    ServerReply res = s.rpc("{\"jsonrpc\":\"2.0\"" + id + ",\"method\":\"ping\"}");
    EXPECT_EQ(res.status, 200) << (c.sent ? c.sent : "none");
    EXPECT_EQ(res.body, std::string("{\"jsonrpc\":\"2.0\",\"id\":") + c.echoed + ",\"result\":{}}\n")
        << (c.sent ? c.sent : "none");
  }
}

// Only the id is kept exact; the params of the same request still read as doubles.
TEST(JSONRPC, ExactIDLeavesTheRestAlone) {
  // The id is spelled "ID" on purpose: the exact reading has to find it under the same case-blind
  // matching as the other members. The same number stands in the params to show the difference
  // within one request.
  Result<JSONRPCRequest> req = decodeJSONRPCRequest(
      R"({"jsonrpc":"2.0","ID":12345678901234567891,"method":"m","params":{"n":12345678901234567891}})");
  ASSERT_TRUE(req.ok());
  // Compared as text, because a comparison of doubles would hide the loss: the nearest double to
  // this id is 12345678901234567168.
  EXPECT_EQ(json::writeTrusted(req->ID), "12345678901234567891");
  EXPECT_TRUE(req->Params->at("n").is_double());
}

// A progress token is repeated in every progress notification: an integer beyond 2^53 comes
// back digit for digit, as an id does; the rest of the params still read as doubles.
TEST(JSONRPC, ProgressTokensAreKeptExactly) {
  // Each token is sent beside a large "n" in the same params, so one decode shows both the exact
  // token and the rounded neighbour.
  struct Case {
    const char* sent;
    const char* echoed;
  } cases[] = {
      {"18446744073709551615", "18446744073709551615"},
      {"9007199254740993", "9007199254740993"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"7", "7"},
      {"1e21", "1e+21"},
      {"\"t\"", "\"t\""},
  };
  for (const auto& c : cases) {
    Result<JSONRPCRequest> req =
        decodeJSONRPCRequest(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)") +
                             R"("params":{"n":12345678901234567891,"_meta":{"progressToken":)" + c.sent + "}}}");
    // Has to stop the test, since the lines below dereference the result.
    ASSERT_TRUE(req.ok()) << c.sent;
    EXPECT_TRUE(req->Params->at("n").is_double()) << c.sent;
    // Refers into req->Params, so it is valid only as long as this round's `req`.
    const json::value& token = req->Params->at("_meta").at("progressToken");
    // The token is checked in the finished notification, since the digits written there are what a
    // client matches against the token it sent.
    EXPECT_EQ(progressNotification(token, 1, "m"),
              std::string(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)") +
                  c.echoed + R"(,"progress":1,"message":"m"}})")
        << c.sent;
  }
}

// Each body bends one reading rule and must still arrive as a working ping. The ids differ from
// case to case, so a reply also proves that its own id was read, for example from "ID" in the
// second case.
TEST(JSONRPC, ReadingRules) {
  test::TestServer s;
  struct Case {
    const char* label;
    std::string body;
    std::string reply;
  } cases[] = {
      {"trailing data ignored", R"({"jsonrpc":"2.0","id":1,"method":"ping"} trailing {garbage)",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"},
      {"keys without regard to case", R"({"JSONRPC":"2.0","ID":2,"Method":"ping"})",
       "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n"},
      {"exact spelling wins", R"({"Method":"nope","method":"ping","jsonrpc":"2.0","id":3})",
       "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n"},
      {"later duplicate wins", R"({"jsonrpc":"2.0","id":4,"method":"nope","method":"ping"})",
       "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n"},
      {"unknown members ignored", R"({"jsonrpc":"2.0","id":5,"method":"ping","extra":[1]})",
       "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n"},
      {"null params", R"({"jsonrpc":"2.0","id":6,"method":"ping","params":null})",
       "{\"jsonrpc\":\"2.0\",\"id\":6,\"result\":{}}\n"},
  };
  for (const auto& c : cases) {
    ServerReply res = s.rpc(c.body);
    EXPECT_EQ(res.status, 200) << c.label;
    // The status alone would not show a wrongly chosen member: had "nope" won over "ping", the
    // reply would still be 200, but with a -32601 error in its body.
    EXPECT_EQ(res.body, c.reply) << c.label;
  }
}

// This notification gets an empty 204 even when it carries an id. Other notifications have no such
// exception: ErrorTable expects "notifications/cancelled" to be an unknown method.
TEST(JSONRPC, InitializedNotification) {
  test::TestServer s;
  for (const char* body : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})"}) {
    // A fresh capture for each body, so the line found below cannot come from the round before.
    test::LogCapture log;
    ServerReply res = s.rpc(body);
    EXPECT_EQ(res.status, 204) << body;
    EXPECT_EQ(res.body, "") << body;
    // The header must be absent, not merely empty, as there is no body to describe.
    EXPECT_FALSE(res.headers.find("Content-Type")) << body;
    EXPECT_TRUE(log.contains("[MCP] Client initialized notification from 127.0.0.1:40000"));
  }
}

// In a direct call the params themselves are the tool's arguments, where tools/call nests them
// under "arguments". Both requests use id 1 so that the two replies can be compared whole.
TEST(JSONRPC, DirectToolCallMatchesToolsCall) {
  test::TestServer s;
  test::ScopedToolTable tools(stubTable());
  ServerReply direct = s.rpc(R"({"jsonrpc":"2.0","id":1,"method":"list_containers","params":{"all":"true"}})");
  ServerReply viaCall = s.rpc(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_containers","arguments":{"all":"true"}}})");
  EXPECT_EQ(direct.status, 200);
  EXPECT_EQ(direct.body, viaCall.body);
  // Equal bodies could also be two equal errors; this shows that the arguments reached the tool.
  // The string "true" stays a string and is not turned into a boolean.
  EXPECT_NE(direct.body.find("\"structuredContent\":{\"all\":\"true\"}"), std::string::npos) << direct.body;
  // Reached through tools/call only.
  ServerReply traffic = s.rpc(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"network_traffic"}})");
  // The request has no "arguments" member at all, and the tool still runs.
  EXPECT_NE(traffic.body.find("\"isError\":false"), std::string::npos) << traffic.body;
}

TEST(JSONRPC, LogLines) {
  test::TestServer s;
  test::ScopedToolTable tools(stubTable());
  struct Case {
    std::string body;
    std::vector<std::string> lines;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7.0,"method":"tools/list","params":{"b":[1,"x"],"a":null}})",
       {"[MCP CONN] POST /mcp/tools from 127.0.0.1:40000", "[MCP] Incoming request from 127.0.0.1:40000 ()",
        "[MCP] JSON-RPC Request: id=7, method=tools/list, params={\"a\":null,\"b\":[1,\"x\"]}, client=127.0.0.1:40000",
        "[MCP] SUCCESS: tools/list completed for 127.0.0.1:40000"}},
      {R"({"jsonrpc":"2.0","id":"x\ny","method":"bad\u0007"})",
       {"[MCP CONN] POST /mcp/tools from 127.0.0.1:40000", "[MCP] Incoming request from 127.0.0.1:40000 ()",
        "[MCP] JSON-RPC Request: id=x\\ny, method=bad\\x07, params=null, client=127.0.0.1:40000",
        "[MCP] ERROR: Unknown method 'bad\\x07' from 127.0.0.1:40000",
        "[MCP] FAILED: bad\\x07 failed for 127.0.0.1:40000 - Method not found: bad\\x07"}},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"failing","arguments":{"mode":"fail"}}})",
       {"[MCP CONN] POST /mcp/tools from 127.0.0.1:40000", "[MCP] Incoming request from 127.0.0.1:40000 ()",
        "[MCP] JSON-RPC Request: id=1, method=tools/call, "
        "params={\"arguments\":{\"mode\":\"fail\"},\"name\":\"failing\"}, "
        "client=127.0.0.1:40000",
        "[MCP] tools/call: name=failing, arguments=map[mode:fail]",
        "[MCP] FAILED: tools/call failed for 127.0.0.1:40000 - stub failed",
        R"([AUDIT] {"time":"T","key":"","remote":"127.0.0.1:40000","tool":"failing","arguments":{"mode":"fail"},)"
        R"("decision":"allowed","outcome":"rpc_error","duration_ms":D})"}},
      {R"({"jsonrpc":"1.0","id":1})",
       {"[MCP CONN] POST /mcp/tools from 127.0.0.1:40000", "[MCP] Incoming request from 127.0.0.1:40000 ()",
        "[MCP] ERROR: Invalid JSON-RPC version from 127.0.0.1:40000: 1.0", "[MCP] Response: 400 for POST /mcp/tools"}},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    s.rpc(c.body);
    // An audit record's time and duration change with every run, so they are compared as the fixed
    // marks T and D. Of these cases only the tools/call one leaves such a record.
    EXPECT_EQ(test::steadyAuditLines(log.lines()), c.lines) << c.body;
  }
  test::LogCapture log;
  // The User-Agent fills the parentheses that stay empty in the cases above, where no such header
  // is sent.
  s.request("GET", "/mcp/tools", {{"User-Agent", "probe/1"}});
  EXPECT_TRUE(log.contains("[MCP] Incoming request from 127.0.0.1:40000 (probe/1)"));
  EXPECT_TRUE(log.contains("[MCP] ERROR: Invalid method GET from 127.0.0.1:40000"));
  EXPECT_TRUE(log.contains("[MCP] Response: 405 for GET /mcp/tools"));
}

// Looks for each entry by itself, so other lines may stand between them. Headers the request lacks
// are still listed, with an empty value, and each JSON dump is a single entry with newlines
// inside.
TEST(JSONRPC, DebugLines) {
  test::TestServer s(test::ServerOptions().debugOn());
  test::LogCapture log;
  // The params are sent as an empty object, yet the expected dump of the request has no "params"
  // member.
  s.rpc(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{}})", {{"Content-Type", "application/json"}});
  for (const char* line :
       {"[MCP DEBUG] Tool request details:", "  Remote: 127.0.0.1:40000", "  Method: POST", "  URL: /mcp/tools",
        "  Content-Type: application/json",
        "  User-Agent: ", "  Auth Header: ", "  X-API-Key: ", "  All Headers: map[Content-Type:[application/json]]",
        "[MCP DEBUG] Parsed JSON-RPC request:\n{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 1,\n  \"method\": \"ping\"\n}",
        "[MCP DEBUG] Sending response:\n{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 1,\n  \"result\": {}\n}"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
}

// Calls the decoder without a server, which separates what decoding refuses from what the endpoint
// refuses later.
TEST(JSONRPC, Decode) {
  Result<JSONRPCRequest> r = decodeJSONRPCRequest(R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"n":2}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->JSONRPC, "2.0");
  EXPECT_EQ(r->Method, "m");
  ASSERT_TRUE(r->Params.has_value());
  EXPECT_TRUE(r->Params->at("n").is_double());  // numbers are held as doubles
  // A small id is held as a double like any other number; the exact form matters for integers that
  // a double would round.
  EXPECT_TRUE(r->ID.is_double());
  // A null body decodes without error into an empty request. It is the empty version that the
  // endpoint then refuses, so ErrorTable expects "Invalid Request" for it and not "Parse error".
  Result<JSONRPCRequest> empty = decodeJSONRPCRequest("null");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->JSONRPC, "");
  EXPECT_FALSE(empty->Params.has_value());
  // An array already fails here, which is why a batch is answered with a parse error and a null
  // id.
  EXPECT_EQ(decodeJSONRPCRequest("[]").error().message(),
            "json: cannot unmarshal array into value of type JSONRPCRequest");
}

}  // namespace
}  // namespace luma
