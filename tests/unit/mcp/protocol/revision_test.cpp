// The protocol revisions of the tools endpoint: what initialize answers, the MCP-Protocol-Version
// header, and the stateless requests (server/discover, their headers, their result members and
// refusals).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/protocol/request_revision.h"
#include "support/test_support.h"
#include "support/mcp_test_util.h"

namespace luma {
namespace {

// Sends JSON-RPC requests to a test server and compares status, body and error code with what each
// protocol revision calls for. The handshake revisions are named in initialize or in a version
// header alone, while the stateless one states its version twice, in the header and in the _meta
// of the body. Two helpers build those two halves, with this text as the default _meta, and the
// refusal test bends one half or the other. The last test needs no server: it calls the header
// decoder directly.
const std::string kMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"t","version":"1"},"io.modelcontextprotocol/clientCapabilities":{}})";

// Splices text, not JSON values: params and meta are bare members without outer braces, and the
// comma between them is written only when params is non-empty. With "name":"nope" as params, the
// body holds {"name":"nope","_meta":{...}}. The id is fixed at 7, which the expected replies below
// rely on.
std::string statelessBody(const std::string& method, const std::string& params = "", const std::string& meta = kMeta) {
  return R"({"jsonrpc":"2.0","id":7,"method":")" + method + R"(","params":{)" + params + (params.empty() ? "" : ",") +
         meta + "}}";
}

// The version header is fixed at 2026-07-28, so pairing these headers with a body whose _meta
// names another version yields a mismatch. Without a name no Mcp-Name field is added at all, which
// is how the case of the missing header is made.
std::vector<HTTPHeader> statelessHeaders(const std::string& method, const std::string& name = "") {
  std::vector<HTTPHeader> h = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", method}};
  if (!name.empty()) h.push_back({"Mcp-Name", name});
  return h;
}

TEST(Revisions, InitializeAnswersTheRequestedHandshakeRevision) {
  test::TestServer s;
  // Builds the whole expected body, trailing newline included, so the comparison also pins the
  // member order and the spacing of the reply.
  auto reply = [](const std::string& version) {
    // The revision with tasks also offers them (a server without keys lists none).
    const std::string tasks =
        version == "2025-11-25" ? R"(,"tasks":{"cancel":{},"requests":{"tools":{"call":{}}}})" : "";
    return "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"capabilities\":{\"tools\":{}" + tasks +
           "},\"protocolVersion\":\"" + version +
           "\",\"serverInfo\":{\"name\":\"LUMA MCP Server\",\"version\":\"1.0.0\"}}}\n";
  };
  // A later date is accepted only once it is a well-formed one. As plain text "2027-13-01" and
  // "latest" both sort after "2025-11-25", so a bare string comparison would answer them with the
  // newest handshake revision instead of 2024-11-05. The row 2025-11-24, one day before a known
  // revision, shows that an unknown older date is not rounded to a neighbour.
  struct Case {
    std::string requested;
    std::string answered;
  } cases[] = {
      {"2024-11-05", "2024-11-05"},
      {"2025-03-26", "2025-03-26"},
      {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"},
      // A newer client's date, unknown here: the newest revision opened with a handshake.
      {"2026-01-15", "2025-11-25"},
      {"2027-03-30", "2025-11-25"},
      {"2099-01-01", "2025-11-25"},
      // Not opened with a handshake, unknown and older, or no date: the reply the server has
      // always given.
      {"2026-07-28", "2024-11-05"},
      {"2025-11-24", "2024-11-05"},
      {"2024-01-01", "2024-11-05"},
      {"", "2024-11-05"},
      {"2027-13-01", "2024-11-05"},
      {"2027-03-32", "2024-11-05"},
      {"2027-3-30", "2024-11-05"},
      {"2027-03-30x", "2024-11-05"},
      {"2027/03/30", "2024-11-05"},
      {"latest", "2024-11-05"},
  };
  for (const auto& c : cases) {
    ServerReply res = s.rpc(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
                            c.requested + R"(","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})");
    // An unknown revision is no error: the server answers with one it does have and leaves the
    // client to decide.
    EXPECT_EQ(res.status, 200) << c.requested;
    EXPECT_EQ(res.body, reply(c.answered)) << c.requested;
  }
  // A version that is a number, not a string, takes the same fallback as an unreadable date and is
  // not refused as a bad parameter.
  EXPECT_EQ(s.rpc(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":7}})").body,
            reply("2024-11-05"));
}

TEST(Revisions, ProtocolVersionHeaderOfTheHandshakeRevisions) {
  test::TestServer s;
  // The reply carries the request's id, so the id 1 here has to agree with the golden file and
  // with the error bodies spelled out below.
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string golden = test::readFile(test::fixture("golden/tools_list.json"));
  // Declaring nothing, or 2024-11-05, gives the bytes of the golden file.
  EXPECT_EQ(s.rpc(list).body, golden);
  EXPECT_EQ(s.rpc(list, {{"MCP-Protocol-Version", "2024-11-05"}}).body, golden);
  // These revisions are held to the number of tools, not to the golden bytes. The 14 has to follow
  // when a tool is added or removed, here and in the stateless list.
  for (const char* version : {"2025-03-26", "2025-06-18", "2025-11-25"}) {
    ServerReply res = s.rpc(list, {{"MCP-Protocol-Version", version}});
    EXPECT_EQ(res.status, 200) << version;
    EXPECT_EQ(test::bodyJSON(res).at("result").at("tools").as_array().size(), 14u) << version;
    EXPECT_EQ(s.rpc(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", {{"MCP-Protocol-Version", version}}).status, 200);
  }
  // The value is compared exactly as sent. "2025-11-25 " with its trailing space is refused
  // although the trimmed text is supported, and the message repeats the space, so two spaces stand
  // before the bracket.
  for (const char* version : {"1999-01-01", "", "2025-11-25 "}) {
    ServerReply res = s.rpc(list, {{"MCP-Protocol-Version", version}});
    EXPECT_EQ(res.status, 400) << version;
    EXPECT_EQ(res.body,
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,\"message\":\"Bad Request: "
              "Unsupported protocol version: " +
                  std::string(version) + " (supported versions: 2025-11-25, 2025-06-18, 2025-03-26, 2024-11-05)\"}}\n");
  }
  // Two version fields declare no one version, even when they agree.
  for (const char* second : {"2025-11-25", "2025-06-18"}) {
    // The second field is spelled in lower case, so fields have to be counted without regard to
    // case. A lookup that stopped at the first match would serve the request when both agree.
    ServerReply res = s.rpc(list, {{"MCP-Protocol-Version", "2025-11-25"}, {"mcp-protocol-version", second}});
    EXPECT_EQ(res.status, 400) << second;
    EXPECT_EQ(res.body,
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,\"message\":\"Bad Request: "
              "more than one MCP-Protocol-Version header\"}}\n")
        << second;
  }
  // The stateless revision in the header alone: its _meta is missing.
  ServerReply res = s.rpc(list, {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}});
  EXPECT_EQ(res.status, 400);
  // The header alone already selects the stateless rules, so the refusal is -32602 for the body
  // and not the -32000 of an unsupported header. Writing the code back as text avoids depending on
  // which number type the parser chose.
  EXPECT_EQ(json::writeTrusted(test::bodyJSON(res).at("error").at("code")), "-32602");
}

TEST(Revisions, StatelessRequestsAreServedWithoutHandshake) {
  test::TestServer s;
  // Serves both as text inside an expected body and as JSON to parse, so it must keep the compact
  // spacing the server writes.
  const std::string serverInfo =
      R"({"io.modelcontextprotocol/serverInfo":{"name":"LUMA MCP Server","version":"1.0.0"}})";

  ServerReply discover = s.rpc(statelessBody("server/discover"), statelessHeaders("server/discover"));
  EXPECT_EQ(discover.status, 200);
  // Only the stateless revision is listed, although the same server also answers the handshake
  // ones. Those are negotiated through initialize.
  EXPECT_EQ(discover.body,
            R"({"jsonrpc":"2.0","id":7,"result":{"supportedVersions":["2026-07-28"],"capabilities":{"tools":{},)"
            R"("extensions":{"io.modelcontextprotocol/tasks":{}}},)"
            R"("ttlMs":300000,"cacheScope":"public","resultType":"complete","_meta":)" +
                serverInfo + "}}\n");

  json::value list = test::bodyJSON(s.rpc(statelessBody("tools/list"), statelessHeaders("tools/list")));
  const json::object& listed = list.at("result").as_object();
  EXPECT_EQ(listed.at("tools").as_array().size(), 14u);
  EXPECT_EQ(listed.at("resultType"), json::value("complete"));
  EXPECT_EQ(json::writeTrusted(listed.at("ttlMs")), "300000");
  EXPECT_EQ(listed.at("cacheScope"), json::value("public"));
  EXPECT_EQ(json::writeTrusted(listed.at("_meta")), serverInfo);

  // A tool call: the result of the undeclared call, with the members of a stateless result; the
  // reply written in place (and the repeated one) matches the one built as a tree (debug).
  const std::string callParams = R"("name":"list_commands","arguments":{})";
  // The reference call sends no version header and no _meta, but uses the same tool and id, so its
  // result differs from the stateless one only by the members added next.
  json::value plain =
      test::bodyJSON(s.rpc(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{)" + callParams + "}}"));
  json::object want = plain.at("result").as_object();
  want["resultType"] = "complete";
  want["_meta"] = json::parse(serverInfo).value();
  test::TestServer debugServer(test::ServerOptions().debugOn());
  // The first server is asked twice on purpose, so that the second pass covers the repeated reply.
  // The expected members are sorted by key before comparing, since resultType and _meta were added
  // after the others.
  for (const test::TestServer* server : {&s, &s, &debugServer}) {
    ServerReply res =
        server->rpc(statelessBody("tools/call", callParams), statelessHeaders("tools/call", "list_commands"));
    EXPECT_EQ(res.status, 200);
    json::value got = test::bodyJSON(res);
    EXPECT_TRUE(json::identical(got.at("result"), json::value(json::sortedByKey(want)))) << res.body;
  }

  // With keys, the list is the caller's own.
  test::TestServer keyed(test::ServerOptions().key("k"));
  std::vector<HTTPHeader> h = statelessHeaders("tools/list");
  h.push_back({"X-API-Key", "k"});
  // The server without keys said "public" above. Here the list depends on the key, and a shared
  // cache must not hand one caller's list to another.
  EXPECT_EQ(test::bodyJSON(keyed.rpc(statelessBody("tools/list"), h)).at("result").at("cacheScope"),
            json::value("private"));
}

TEST(Revisions, StatelessRefusals) {
  test::TestServer s;
  const std::string call = statelessBody("tools/call", R"("name":"list_commands")");
  // Names no client capabilities either, yet its rows expect version errors. Together with the row
  // lacking only those, this fixes the order of the checks: header against body (-32020), then the
  // version (-32022), then the capabilities (-32602).
  const std::string meta2099 = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01"})";
  // Header and _meta agree on a revision the server knows, but one that needs a handshake. Naming
  // it in _meta is refused, while the same header without _meta is served in the test above.
  const std::string meta2025 = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25"})";
  const std::string noCapabilities = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";
  struct Case {
    const char* label;
    std::string body;
    std::vector<HTTPHeader> headers;
    int status;
    // Zero stands for a reply without an error member. Otherwise the code is independent of the
    // status: an unknown tool is an error inside a 200, whereas a method the stateless revision
    // lacks gives 404.
    int code;
  } cases[] = {
      {"unknown version",
       statelessBody("tools/list", "", meta2099),
       {{"MCP-Protocol-Version", "2099-01-01"}, {"Mcp-Method", "tools/list"}},
       400,
       -32022},
      {"handshake version in _meta",
       statelessBody("tools/list", "", meta2025),
       {{"MCP-Protocol-Version", "2025-11-25"}, {"Mcp-Method", "tools/list"}},
       400,
       -32022},
      // Header and body disagree: that comes first, whatever the version.
      {"unknown version, other header", statelessBody("tools/list", "", meta2099), statelessHeaders("tools/list"), 400,
       -32020},
      {"no client capabilities", statelessBody("tools/list", "", noCapabilities), statelessHeaders("tools/list"), 400,
       -32602},
      {"no version header", statelessBody("tools/list"), {{"Mcp-Method", "tools/list"}}, 400, -32020},
      {"two version headers",
       statelessBody("tools/list"),
       {{"MCP-Protocol-Version", "2026-07-28"}, {"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}},
       400,
       -32020},
      {"other version header",
       statelessBody("tools/list"),
       {{"MCP-Protocol-Version", "2025-11-25"}, {"Mcp-Method", "tools/list"}},
       400,
       -32020},
      {"no Mcp-Method", statelessBody("tools/list"), {{"MCP-Protocol-Version", "2026-07-28"}}, 400, -32020},
      {"other Mcp-Method", statelessBody("tools/list"), statelessHeaders("tools/call"), 400, -32020},
      {"Mcp-Method in other case", statelessBody("tools/list"), statelessHeaders("Tools/List"), 400, -32020},
      {"no Mcp-Name", call, statelessHeaders("tools/call"), 400, -32020},
      {"other Mcp-Name", call, statelessHeaders("tools/call", "host_metrics"), 400, -32020},
      {"malformed base64 Mcp-Name", call, statelessHeaders("tools/call", "=?base64?bGlzd?="), 400, -32020},
      {"base64 Mcp-Name", call, statelessHeaders("tools/call", "=?base64?bGlzdF9jb21tYW5kcw==?="), 200, 0},
      {"unknown tool", statelessBody("tools/call", R"("name":"nope")"), statelessHeaders("tools/call", "nope"), 200,
       -32602},
      // Methods the stateless revision does not have, and one it has that the others do not.
      {"ping", statelessBody("ping"), statelessHeaders("ping"), 404, -32601},
      {"initialize", statelessBody("initialize"), statelessHeaders("initialize"), 404, -32601},
      {"undeclared discover", R"({"jsonrpc":"2.0","id":7,"method":"server/discover"})", {}, 200, -32601},
  };
  for (const auto& c : cases) {
    ServerReply res = s.rpc(c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << c.label;
    json::value v = test::bodyJSON(res);
    // A null pointer means the reply has no error member, which is what the zero-code row wants.
    const json::value* error = v.as_object().if_contains("error");
    if (c.code == 0) {
      EXPECT_EQ(error, nullptr) << c.label << ": " << res.body;
      continue;
    }
    // Has to be an assertion that stops the test, because the next check dereferences the pointer.
    ASSERT_NE(error, nullptr) << c.label;
    EXPECT_EQ(json::writeTrusted(error->at("code")), std::to_string(c.code)) << c.label << ": " << res.body;
    // The id comes back even when only a header is at fault, so the body must have been parsed
    // before the refusal is written.
    EXPECT_EQ(v.at("id"), json::value(7.0)) << c.label;
  }
  ServerReply unsupported = s.rpc(statelessBody("tools/list", "", meta2099),
                                  {{"MCP-Protocol-Version", "2099-01-01"}, {"Mcp-Method", "tools/list"}});
  // The data member lets a client pick another version without parsing the message: what it asked
  // for, and what it may ask for in stateless form.
  EXPECT_EQ(unsupported.body,
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32022,\"message\":\"Unsupported protocol version: "
            "2099-01-01\",\"data\":{\"supported\":[\"2026-07-28\"],\"requested\":\"2099-01-01\"}}}\n");
}

TEST(Revisions, HeaderTextDecoding) {
  // Text without the =?base64?...?= wrapper passes through unchanged.
  EXPECT_EQ(decodeHeaderText("list_commands"), "list_commands");
  EXPECT_EQ(decodeHeaderText("=?base64?SGVsbG8sIOS4lueVjA==?="), "Hello, \xe4\xb8\x96\xe7\x95\x8c");
  // Wrapping keeps the outer spaces, which a plain header value could lose to trimming.
  EXPECT_EQ(decodeHeaderText("=?base64?IHBhZGRlZCA=?="), " padded ");
  EXPECT_EQ(decodeHeaderText(std::string("=?base64?") + "?="), "");  // two literals: no trigraph
  for (const char* bad :
       {"=?base64?abc?=", "=?base64?ab=c?=", "=?base64?a===?=", "=?base64?ab!d?=", "=?base64?=abc?="}) {
    // Each text breaks one rule: three characters are no full group of four, data follows padding,
    // three pads leave six bits and so no whole byte, "!" is outside the alphabet, and padding
    // comes first. The result is nullopt, not the raw text, so a caller can tell failure from a
    // decoded value.
    EXPECT_EQ(decodeHeaderText(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace luma
