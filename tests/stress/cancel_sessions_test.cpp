// Cancellation among clients that look alike: two MCP clients on one key, or without keys from
// one address (a tunnel, a gateway), number their requests alike, so only the session id each
// got at initialize tells whose call a cancellation names. Client A aborts its host_logs call;
// client B's call of the same request id must run to its end and get its own result, for a plain
// JSON reply and for a streamed one.
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "e2e/node_clients.h"
#include "support/luma_process.h"

namespace luma::stress {
namespace {

using namespace std::chrono_literals;

// The audit lines of `tool` with `outcome`.
size_t audited(const std::string& log, const std::string& tool, const std::string& outcome) {
  size_t n = 0;
  for (std::string_view line : split(log, '\n')) {
    if (line.find("[AUDIT] ") != std::string_view::npos &&
        line.find("\"tool\":\"" + tool + "\"") != std::string_view::npos &&
        line.find("\"outcome\":\"" + outcome + "\"") != std::string_view::npos)
      ++n;
  }
  return n;
}

TEST(StressCancelSessions, ACancellationReachesOnlyItsOwnClientsCall) {
  LUMA_REQUIRE_NODE_MODULE("@modelcontextprotocol/client", "the MCP client 2.x is");
  const std::string node = LUMA_NODE;
  const std::string sdk = LUMA_SDK_DIR;
  struct Case {
    const char* what;
    std::string key;
    std::string mode;
  } cases[] = {
      {"one key, JSON replies", "stress-key", "plain"},
      {"one key, streamed replies", "stress-key", "streamed"},
      {"no keys, one address, JSON replies", "", "plain"},
      {"no keys, one address, streamed replies", "", "streamed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LumaOptions o;
    o.apiKey = c.key;
    o.fakePrograms = true;
    Luma luma(o);
    // Slow enough for A to cancel mid-call; the output names the unit it was asked for.
    luma.addProgram("journalctl", "sleep 3\nprintf 'journal of %s\\n' \"$*\"\n");
    ASSERT_TRUE(luma.ready()) << luma.log();

    test::TempDir out;
    test::Child client({node, sdk + "/cancel_sessions.mjs",
                        "http://127.0.0.1:" + std::to_string(luma.port()) + "/mcp/tools", c.key, c.mode},
                       {}, out.path() + "/client.err");
    auto status = client.wait(30s);
    ASSERT_TRUE(status.has_value()) << "the clients did not finish\n" << luma.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "clients:\n"
        << test::readFile(out.path() + "/client.err") << "\nluma:\n"
        << luma.log();
    EXPECT_TRUE(test::eventually([&] { return audited(luma.log(), "host_logs", "ok") == 1; }, 5s)) << luma.log();
    EXPECT_EQ(audited(luma.log(), "host_logs", "cancelled"), 1u) << luma.log();
    EXPECT_EQ(countOf(luma.log(), "1 running call(s) cancelled"), 1u) << luma.log();
    EXPECT_EQ(countOf(luma.log(), "names no session"), 0u) << luma.log();
  }
}

// A cancellation without a session id that matches the calls of two clients cannot tell whose
// call it names: it ends none, and says so; one with a session id nobody's call came with ends
// none either. Both calls then complete.
TEST(StressCancelSessions, ACancellationThatCannotTellWhoseCallItIsEndsNone) {
  LumaOptions o;
  o.apiKey = "stress-key";
  o.fakePrograms = true;
  Luma luma(o);
  luma.addProgram("journalctl", "sleep 2\nprintf 'journal of %s\\n' \"$*\"\n");
  ASSERT_TRUE(luma.ready()) << luma.log();
  const std::string declared = "X-API-Key: stress-key\r\nMCP-Protocol-Version: 2025-11-25\r\n";
  Client first(luma.port());
  Client second(luma.port());
  for (Client* c : {&first, &second})
    ASSERT_TRUE(c->send(postRequest("/mcp/tools", toolCall(1, "host_logs"), declared)));
  ASSERT_TRUE(test::eventually([&] { return luma.children().size() >= 2; }, 5s)) << luma.log();

  const std::string cancel = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})";
  Client canceller(luma.port());
  for (const std::string& session : {std::string(), std::string("Mcp-Session-Id: nobodys\r\n")}) {
    auto r = canceller.exchange(postRequest("/mcp/tools", cancel, declared + session));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
  }
  for (Client* c : {&first, &second}) {
    auto r = c->read(false, 10s);
    ASSERT_TRUE(r) << luma.log();
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("\"isError\":false"), std::string::npos) << r->body;
  }
  EXPECT_TRUE(test::eventually([&] { return audited(luma.log(), "host_logs", "ok") == 2; }, 5s)) << luma.log();
  EXPECT_EQ(countOf(luma.log(), "[MCP] Cancellation of request 1 from 127.0.0.1:"), 2u) << luma.log();
  EXPECT_EQ(countOf(luma.log(), " ignored: 2 running calls match and it names no session"), 1u) << luma.log();
  EXPECT_EQ(countOf(luma.log(), ": 0 running call(s) cancelled, reason: none"), 1u) << luma.log();
}

// The session id comes with the initialize reply of a revision that has sessions, and with no
// other reply.
TEST(StressCancelSessions, InitializeRepliesCarryASessionIdFromTheRevisionsWithSessions) {
  LumaOptions o;
  o.apiKey = "stress-key";
  Luma luma(o);
  ASSERT_TRUE(luma.ready()) << luma.log();
  struct Case {
    std::string revision;
    bool issued;
  } cases[] = {{"2024-11-05", false}, {"", false}, {"2025-06-18", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision);
    Client conn(luma.port());
    const std::string params = c.revision.empty() ? "{}" : R"({"protocolVersion":")" + c.revision + R"("})";
    auto r = conn.exchange(postRequest("/mcp/tools",
                                       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)" + params + "}",
                                       "X-API-Key: stress-key\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::optional<std::string> id = r->header("Mcp-Session-Id");
    EXPECT_EQ(id.has_value(), c.issued) << r->head;
    if (id) {
      EXPECT_EQ(id->size(), 32u) << *id;
    }
    if (!c.issued) continue;
    // Sent back with a later request, it changes nothing of the reply.
    auto pinged = conn.exchange(postRequest("/mcp/tools", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                                            "X-API-Key: stress-key\r\nMcp-Session-Id: " + *id + "\r\n"));
    ASSERT_TRUE(pinged);
    EXPECT_EQ(pinged->status, 200);
    EXPECT_EQ(pinged->body, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
    EXPECT_FALSE(pinged->header("Mcp-Session-Id").has_value());
  }
}

}  // namespace
}  // namespace luma::stress
