// Attacks on the MCP server as a client would try them: getting past the API key, driving it
// from a web page, forging log lines, smuggling control characters, oversized and deeply nested
// bodies, and invalid UTF-8. Each goes through the whole request path (and the socket where the
// HTTP parser matters).
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "support/test_support.h"
#include "support/mcp_test_util.h"

namespace luma {
namespace {

using test::TestServer;

const std::string kKey = "k3y-Secret";
const std::string kCall = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"stub","arguments":{}}})";

const ToolTable& stubTable() {
  static const ToolTable table = {
      {"stub", "d", {}, true, true, ToolStyle::Envelope, &test::stubTool},
  };
  return table;
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::decodeRune(s, i);
    if (r.code == utf8::kReplacement && s.substr(i, 3) != "\xEF\xBF\xBD") return false;
    i += r.width;
  }
  return true;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Valid UTF-8 throughout, without C1 controls or the Unicode line and paragraph separators.
bool cleanForLog(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::decodeRune(s, i);
    if (r.code == utf8::kReplacement && r.width == 1) return false;
    if ((r.code >= 0x80 && r.code <= 0x9f) || r.code == 0x2028 || r.code == 0x2029) return false;
    i += r.width;
  }
  return true;
}

TEST(Security, NoWayPastTheAPIKey) {
  test::ScopedToolTable tools(stubTable());
  TestServer s(test::ServerOptions().key(kKey));
  struct Case {
    const char* label;
    std::vector<HTTPHeader> headers;
    std::string target = "/mcp/tools";
    std::string body = kCall;
  } cases[] = {
      {"no credential", {}},
      {"empty key header", {{"X-API-Key", ""}}},
      {"key with a blank after", {{"X-API-Key", kKey + " "}}},
      {"key with a NUL after", {{"X-API-Key", kKey + std::string(1, '\0')}}},
      {"prefix of the key", {{"X-API-Key", kKey.substr(0, 5)}}},
      {"key in another letter case", {{"X-API-Key", "K3Y-SECRET"}}},
      {"wrong key first, right key repeated", {{"X-API-Key", "nope"}, {"X-API-Key", kKey}}},
      {"wrong bearer first, right bearer repeated",
       {{"Authorization", "Bearer nope"}, {"Authorization", "Bearer " + kKey}}},
      // The scheme word may come in any letter case; the key may not.
      {"bearer in lower case, key in lower case", {{"Authorization", "bearer " + asciiLower(kKey)}}},
      {"bearer in upper case, key cut short", {{"Authorization", "BEARER " + kKey.substr(1)}}},
      {"bearer without blank", {{"Authorization", "Bearer" + kKey}}},
      {"bearer with a tab", {{"Authorization", "Bearer\t" + kKey}}},
      {"bearer with two blanks", {{"Authorization", "Bearer  " + kKey}}},
      {"another scheme", {{"Authorization", "Basic " + kKey}}},
      {"bare key as authorization", {{"Authorization", kKey}}},
      {"key in a look-alike header", {{"X-API-Key2", kKey}, {"API-Key", kKey}, {"X-Api_Key", kKey}}},
      {"key in the query", {}, "/mcp/tools?api_key=" + kKey + "&key=" + kKey + "&token=" + kKey},
      {"key in the body",
       {},
       "/mcp/tools",
       R"({"jsonrpc":"2.0","id":1,"api_key":")" + kKey +
           R"(","method":"tools/call","params":{"name":"stub",)"
           R"("api_key":")" +
           kKey + R"(","arguments":{"api_key":")" + kKey + R"("}}})"},
      {"direct method", {}, "/mcp/tools", R"({"jsonrpc":"2.0","id":1,"method":"stub","params":{}})"},
      {"path variant", {}, "/mcp/tools/anything/../call"},
  };
  for (const auto& tc : cases) {
    test::LogCapture log;
    ServerReply res = s.request("POST", tc.target, tc.headers, tc.body);
    // Anything but a 401 (or a redirect to the cleaned path, which asks again) is a way in.
    EXPECT_TRUE(res.status == 401 || res.status == 301) << tc.label << ": " << res.status << " " << res.body;
    EXPECT_EQ(res.body.find("structuredContent"), std::string::npos) << tc.label;
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << tc.label << ": " << line;
  }
  // The same header forms over a socket, where the HTTP parser splits the fields.
  test::RunningServer running(test::ServerOptions().key(kKey));
  {
    for (const std::string& headers :
         {"X-API-Key: nope\r\nX-API-Key: " + kKey + "\r\n", "X-API-Key: nope, " + kKey + "\r\n",
          "Authorization: Bearer nope\r\nAuthorization: Bearer " + kKey + "\r\n", "X-API-Key : " + kKey + "\r\n"}) {
      test::RawConnection c(running.port());
      c.send(test::rawPost("/mcp/tools", kCall, headers));
      auto r = c.read();
      ASSERT_TRUE(r) << headers;
      EXPECT_TRUE(r->status == 401 || r->status == 400) << headers << r->status;
    }
    for (const std::string& headers :
         {"x-api-key: " + kKey + "\r\n", "X-API-KEY:" + kKey + "  \r\n", "authorization: Bearer " + kKey + "\r\n"}) {
      test::RawConnection c(running.port());
      c.send(test::rawPost("/mcp/tools", kCall, headers));
      auto r = c.read();
      ASSERT_TRUE(r) << headers;
      EXPECT_EQ(r->status, 200) << headers;
    }
  }
}

TEST(Security, NoToolCallFromAWebPage) {
  test::LogCapture quiet;
  test::ScopedToolTable tools(stubTable());
  for (const std::string& key : {std::string(), kKey}) {
    TestServer s(test::ServerOptions().key(key));
    for (std::string origin : {"https://evil.example", "null", "", "http://localhost:3000"}) {
      ServerReply res = s.request("POST", "/mcp/tools", {{"Origin", origin}, {"X-API-Key", kKey}}, kCall);
      EXPECT_EQ(res.status, 403) << origin;
      EXPECT_EQ(res.body.find("structuredContent"), std::string::npos);
    }
    // A preflight is no way around it either.
    EXPECT_EQ(s.request("OPTIONS", "/mcp/tools", {{"Origin", "https://evil.example"}}).status, 403);
  }
}

// Client text of every kind lands in log lines escaped: no request can start a line of its own.
TEST(Security, ClientTextCannotForgeLogLines) {
  test::ScopedToolTable tools(stubTable());
  const std::string forged = "2024/01/01 00:00:00 [MCP] SUCCESS: forged";
  const std::string encodedForged = "2024/01/01%2000:00:00%20[MCP]%20SUCCESS:%20forged";
  for (bool debug : {false, true}) {
    TestServer s(test::ServerOptions().key(kKey).debugOn(debug));
    test::LogCapture log;
    s.request("GET", "/mcp/health%0A" + encodedForged);
    s.request("GET", "/nowhere%0D%0A" + encodedForged + "?q=%0A" + encodedForged);
    s.request("POST", "/mcp/tools?x=%0A" + encodedForged, {{"X-API-Key", "bad\n" + forged}}, kCall);
    s.request("POST", "/mcp/tools", {{"X-API-Key", kKey}, {"User-Agent", "ua\r\n" + forged}},
              R"({"jsonrpc":"2.0","id":"1\n)" + forged + R"(","method":"tools/list\n)" + forged + R"("})");
    s.request("POST", "/mcp/tools", {{"X-API-Key", kKey}},
              R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"stub\u0000\n)" + forged +
                  R"(","arguments":{"x":"\u001b[2J\n)" + forged + R"("}}})");
    s.request("POST", "/mcp/tools", {{"X-API-Key", kKey}},
              R"({"jsonrpc":"2.0\n)" + forged + R"(","id":3,"method":"ping"})");
    s.request("POST", "/mcp/tools", {{"X-API-Key", kKey}}, "{\"jsonrpc\":\"2.0\",\x01\n" + forged);
    s.request("POST", "/mcp/tools", {{"Origin", "x\n" + forged}}, kCall, "127.0.0.1:1\n" + forged);
    s.request("G\nET", "/mcp/tools", {{"X-API-Key", kKey}});
    ASSERT_FALSE(log.lines().empty());
    for (const auto& entry : log.lines()) {
      // Debug mode writes indented JSON documents over several lines, in which JSON escapes
      // every control character; every other entry is one line.
      std::string_view e = entry;
      if (debug) {
        for (size_t nl; (nl = e.find('\n')) != std::string_view::npos;) {
          std::string_view line = e.substr(0, nl);
          EXPECT_FALSE(hasControl(line)) << entry;
          EXPECT_FALSE(e.substr(nl + 1).starts_with("2024/")) << entry;
          e.remove_prefix(nl + 1);
        }
      }
      EXPECT_FALSE(hasControl(e)) << entry;
      EXPECT_FALSE(e.starts_with(forged)) << entry;
    }
  }
}

TEST(Security, ControlCharactersInMethodAndToolNamesFindNothing) {
  test::LogCapture quiet;
  test::ScopedToolTable tools(stubTable());
  TestServer s;
  for (const std::string& name : {std::string("stub\n"), std::string("stub\0", 5), std::string("\x1bstub"),
                                  std::string("stub\r"), std::string("st\tub"), std::string("stub\x7f")}) {
    json::object call{{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "tools/call"},
                      {"params", json::object{{"name", name}, {"arguments", json::object()}}}};
    json::value reply = test::bodyJSON(s.rpc(json::writeTrusted(call)));
    EXPECT_TRUE(reply.as_object().contains("error")) << json::writeTrusted(reply);
    json::object direct{{"jsonrpc", "2.0"}, {"id", 1}, {"method", name}};
    json::value directReply = test::bodyJSON(s.rpc(json::writeTrusted(direct)));
    ASSERT_TRUE(directReply.as_object().contains("error"));
    EXPECT_EQ(directReply.at("error").at("code").as_double(), -32601);
  }
}

TEST(Security, OversizedAndDeeplyNestedBodies) {
  test::LogCapture quiet;
  test::ScopedToolTable tools(stubTable());
  test::RunningServer running;
  // Just over the 1 MiB limit: refused without reading, the connection closed.
  {
    test::RawConnection c(running.port());
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")" + std::string(1 << 20, 'a') + "\"}";
    c.send(test::rawPost("/mcp/tools", body));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(c.closedByServer());
  }
  // A declared length far beyond the limit is refused before any of it is sent.
  {
    test::RawConnection c(running.port());
    c.send("POST /mcp/tools HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  // 100 000 levels of lists and objects, bare and inside the parameters: a parse error, and the
  // server goes on serving.
  for (const std::string& body :
       {std::string(100000, '[') + std::string(100000, ']'),
        [] {
          std::string b;
          for (int i = 0; i < 100000; ++i) b += "{\"a\":";
          return b + "1" + std::string(100000, '}');
        }(),
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"stub","arguments":{"x":)" +
            std::string(100000, '[') + std::string(100000, ']') + "}}}",
        std::string(100000, '[')}) {
    test::RawConnection c(running.port());
    c.send(test::rawPost("/mcp/tools", body));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error\"}}\n");
  }
  test::RawConnection after(running.port());
  after.send("GET /mcp/health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = after.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Invalid UTF-8 in every text the server reads: the reply is still valid UTF-8 JSON (bad bytes as
// U+FFFD) and the log stays readable.
TEST(Security, InvalidUTF8InEveryText) {
  test::ScopedToolTable tools(stubTable());
  TestServer s(test::ServerOptions().key(kKey));
  const std::string bad = "\xff\xfe\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82";
  struct Case {
    const char* label;
    std::string target;
    std::vector<HTTPHeader> headers;
    std::string body;
  } cases[] = {
      {"id", "/mcp/tools", {}, R"({"jsonrpc":"2.0","id":")" + bad + R"(","method":"ping"})"},
      {"method", "/mcp/tools", {}, R"({"jsonrpc":"2.0","id":1,"method":")" + bad + R"("})"},
      {"version", "/mcp/tools", {}, R"({"jsonrpc":")" + bad + R"(","id":1,"method":"ping"})"},
      {"tool name",
       "/mcp/tools",
       {},
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + bad + R"("}})"},
      {"argument",
       "/mcp/tools",
       {},
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"stub","arguments":{")" + bad + R"(":")" +
           bad + R"("}}})"},
      {"bare bytes", "/mcp/tools", {}, bad},
      {"headers", "/mcp/tools", {{"User-Agent", bad}, {bad, bad}}, kCall},
      {"path and query", "/mcp/tools%FF%FE?" + bad + "=%FF", {}, kCall},
      {"health path", "/mcp/health/%FF", {}, ""},
  };
  for (const auto& tc : cases) {
    test::LogCapture log;
    std::vector<HTTPHeader> headers = tc.headers;
    headers.push_back({"X-API-Key", kKey});
    ServerReply res = s.request("POST", tc.target, headers, tc.body);
    EXPECT_TRUE(validUTF8(res.body)) << tc.label << ": " << res.body;
    for (const auto& h : res.headers.fields()) EXPECT_TRUE(validUTF8(h.value)) << tc.label << ": " << h.name;
    if (res.headers.get("Content-Type") == "application/json") {
      EXPECT_TRUE(json::parse(res.body).ok()) << tc.label;
    }
    for (const auto& line : log.lines()) {
      EXPECT_FALSE(hasControl(line)) << tc.label << ": " << line;
      EXPECT_TRUE(cleanForLog(line)) << tc.label << ": " << line;  // bad bytes as \xNN
    }
  }
}

// C1 controls (NEL ends a line for some log readers, CSI starts terminal sequences) and the
// Unicode line separators, from a client, reach the log escaped; in debug mode too.
TEST(Security, UnicodeLineBreaksAndC1ControlsInTheLog) {
  test::ScopedToolTable tools(stubTable());
  const std::string breaks =
      "a\xc2\x85"
      "b\xc2\x9b[2J\xe2\x80\xa8"
      "c\xe2\x80\xa9"
      "d\xff";
  for (bool debug : {false, true}) {
    TestServer s(test::ServerOptions().key(kKey).debugOn(debug));
    test::LogCapture log;
    s.request("POST", "/mcp/tools", {{"X-API-Key", kKey}, {"User-Agent", breaks}},
              R"({"jsonrpc":"2.0","id":")" + breaks +
                  R"(","method":"tools/call","params":{"name":"stub","arguments":{"x":")" + breaks + R"("}}})");
    s.request("POST", "/mcp/tools", {{"X-API-Key", kKey}}, R"({"jsonrpc":"2.0","id":1,"method":")" + breaks + R"("})");
    ASSERT_FALSE(log.lines().empty());
    bool sawEscape = false;
    for (const auto& entry : log.lines()) {
      EXPECT_TRUE(cleanForLog(entry)) << debug << ": " << entry;
      sawEscape = sawEscape || entry.find(R"(a\u0085b\u009b[2J)") != std::string::npos;
    }
    EXPECT_TRUE(sawEscape);
  }
}

// A JSON-RPC id beyond 2^53 comes back as sent, through the whole request path.
TEST(Security, LargeIdsComeBackExactly) {
  test::LogCapture quiet;
  test::ScopedToolTable tools(stubTable());
  TestServer s;
  for (const std::string id : {"9007199254740993", "18446744073709551615", "-9223372036854775807"}) {
    for (const std::string& method : {std::string(R"("ping")"), std::string(R"("tools/call","params":{"name":"stub"})"),
                                      std::string(R"("tools/list")")}) {
      ServerReply res = s.rpc(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":)" + method + "}");
      EXPECT_TRUE(res.body.starts_with(R"({"jsonrpc":"2.0","id":)" + id + ",")) << res.body.substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace luma
