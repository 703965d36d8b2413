// Mcp-Session-Id: handed out at initialize to the handshake revisions that have sessions, read
// back from a request within its bounds, and never a reason to serve a request differently.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/protocol/session_id.h"
#include "support/mcp_test_util.h"

namespace luma {
namespace {

TEST(SessionId, ARequestsIdIsBoundedVisibleASCII) {
  struct Case {
    const char* what;
    std::optional<std::string> header;
    std::string want;
  } cases[] = {
      {"none", std::nullopt, ""},
      {"empty", "", ""},
      {"hex", "0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
      {"any visible ASCII", "a-B_c.9~!/=", "a-B_c.9~!/="},
      {"at the bound", std::string(kMaxSessionIdBytes, 'x'), std::string(kMaxSessionIdBytes, 'x')},
      {"past the bound", std::string(kMaxSessionIdBytes + 1, 'x'), ""},
      {"inner space", "a b", ""},
      {"control character",
       "a\x01"
       "b",
       ""},
      {"non-ASCII", "caf\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    HTTPHeaders headers;
    if (c.header) headers.add("mcp-session-id", *c.header);
    EXPECT_EQ(requestSessionId(headers), c.want) << c.what;
  }
}

std::string initializeBody(const std::string& revision) {
  return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{)" +
         (revision.empty() ? std::string() : R"("protocolVersion":")" + revision + R"(",)") +
         R"("capabilities":{},"clientInfo":{"name":"c","version":"1"}}})";
}

TEST(SessionId, InitializeHandsOneOutFromTheRevisionsWithSessions) {
  test::TestServer s;
  struct Case {
    std::string requested;
    bool issued;
  } cases[] = {
      {"", false},          {"2024-11-05", false}, {"2025-03-26", true}, {"2025-06-18", true},
      {"2025-11-25", true}, {"2026-07-28", false}, {"2099-01-01", true}, {"2024-01-01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    std::set<std::string> ids;
    for (int i = 0; i < 2; ++i) {
      ServerReply res = s.rpc(initializeBody(c.requested));
      EXPECT_EQ(res.status, 200);
      const std::string* id = res.headers.find("Mcp-Session-Id");
      ASSERT_EQ(id != nullptr, c.issued);
      if (!id) continue;
      EXPECT_EQ(id->size(), 32u);
      EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
      ids.insert(*id);
    }
    if (c.issued) {
      EXPECT_EQ(ids.size(), 2u) << "each initialize gets an id of its own";
    }
  }
}

// A session id is never required nor checked: whatever a request carries (an id this server
// never issued, one past the bound), it is answered exactly as without one, and so is the
// DELETE a client sends when it closes its session.
TEST(SessionId, ARequestIsServedTheSameWhateverItCarries) {
  test::TestServer s;
  const std::vector<std::vector<HTTPHeader>> carried = {
      {{"Mcp-Session-Id", "never-issued"}},
      {{"Mcp-Session-Id", std::string(4096, 'x')}},
      {{"Mcp-Session-Id", "0123456789abcdef0123456789abcdef"}, {"MCP-Protocol-Version", "2025-06-18"}},
  };
  struct Request {
    std::string method;
    std::string body;
  } requests[] = {
      {"POST", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
      {"POST", R"({"jsonrpc":"2.0","id":2,"method":"ping"})"},
      {"POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {"DELETE", ""},
  };
  for (const auto& r : requests) {
    for (const auto& headers : carried) {
      SCOPED_TRACE(r.method + " " + r.body + " with " + headers[0].value.substr(0, 20));
      const std::vector<HTTPHeader> without(headers.begin() + 1, headers.end());
      ServerReply plain = s.request(r.method, "/mcp/tools", without, r.body);
      ServerReply res = s.request(r.method, "/mcp/tools", headers, r.body);
      EXPECT_EQ(res.status, plain.status);
      EXPECT_EQ(res.body, plain.body);
      EXPECT_EQ(res.headers.find("Mcp-Session-Id"), nullptr);
    }
  }
  EXPECT_EQ(s.request("DELETE", "/mcp/tools", {{"Mcp-Session-Id", "never-issued"}}).status, 405);
}

}  // namespace
}  // namespace luma
