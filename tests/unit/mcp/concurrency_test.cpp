// The MCP server under concurrent clients: a blocking tool holds up nothing else.
#include <atomic>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/test_support.h"
#include "support/mcp_test_util.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

// Drives a running server over raw connections to show that blocked tool calls hold up neither
// quick requests nor the calls of another key. The stub picks its behaviour from `mode`: `block`
// waits for releaseBlockedStubs, while `ok` answers at once. That state is shared by the tests, so
// those that block call resetBlockedStubs before starting the server and release the stubs before
// reading the blocked replies. The table guard is declared ahead of the server and therefore
// outlives it.
const ToolTable& blockingTable() {
  static const ToolTable table = {
      {"stub", "d", {}, true, true, ToolStyle::EnvelopeOrError, &test::stubTool},
      {"quick_stub", "d", {}, true, true, ToolStyle::EnvelopeOrError, &test::stubTool, {}, true},
  };
  return table;
}

TEST(MCPConcurrency, BlockingToolDelaysNeitherHealthNorOtherCalls) {
  test::ScopedToolTable tools(blockingTable());
  test::resetBlockedStubs();
  test::RunningServer server;

  // Two calls that block until released, on connections of their own.
  std::vector<std::unique_ptr<test::RawConnection>> blocked;
  // Nothing is read from these two yet, since their replies cannot come before the release.
  for (int i = 0; i < 2; ++i) {
    blocked.push_back(std::make_unique<test::RawConnection>(server.port()));
    blocked.back()->send(test::rawPost(
        "/mcp/tools",
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"stub","arguments":{"mode":"block"}}})"));
  }

  auto start = std::chrono::steady_clock::now();
  test::RawConnection other(server.port());
  for (int i = 0; i < 20; ++i) {
    other.send("GET /mcp/health HTTP/1.1\r\nHost: x\r\n\r\n");
    // The read has one second, so a request stuck behind the blocked calls shows up as a missing
    // reply rather than a hung test.
    auto r = other.read(false, 1s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    // Names the tool as the method itself instead of going through tools/call, so that route is
    // covered too.
    other.send(test::rawPost("/mcp/tools", R"({"jsonrpc":"2.0","id":2,"method":"stub","params":{"mode":"ok"}})"));
    auto call = other.read(false, 1s);
    ASSERT_TRUE(call) << i;
    EXPECT_EQ(call->status, 200);
  }
  // The 20 rounds make 40 requests, which share 2 seconds; small delays that pass the single reads
  // would add up here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Released only now, so the replies above all came while both calls were still held.
  test::releaseBlockedStubs();
  for (auto& c : blocked) {
    auto r = c->read(false, 2s);
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("\"released\":true"), std::string::npos) << r->body;
  }
}

TEST(MCPConcurrency, ManyClientsAtOnce) {
  test::RunningServer server;
  constexpr int kClients = 16, kRequests = 25;
  // Shared by the client threads. They count good replies and leave the assertion to the main
  // thread: 16 clients with 25 requests should reach 400.
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    clients.emplace_back([&, i] {
      test::RawConnection c(server.port());
      for (int j = 0; j < kRequests; ++j) {
        if (j % 2) {
          c.send("GET /mcp/health HTTP/1.1\r\nHost: x\r\n\r\n");
        } else {
          c.send(test::rawPost(
              "/mcp/tools", R"({"jsonrpc":"2.0","id":)" + std::to_string(i * 1000 + j) + R"(,"method":"tools/list"})"));
        }
        auto r = c.read();
        // Odd requests ask for health and need just the status. Even ones must get their own id
        // back: client 3, request 4 sends 3004. Ids do not collide, as `j` stays below 1000, and
        // the comma after the id rules out a longer number with the same beginning.
        if (r && r->status == 200 &&
            (j % 2 || r->body.starts_with("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i * 1000 + j) + ","))) {
          ++ok;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients * kRequests);
}

// Past the running calls and the queue, a call is refused at once with 503, Retry-After and the
// busy error; a queued call whose client has gone is dropped before it starts.
TEST(MCPConcurrency, FullQueueRefusesAndAbandonedCallsAreDropped) {
  test::ScopedToolTable tools(blockingTable());
  test::resetBlockedStubs();
  // Room for one running call and one waiting, so the third is the one refused.
  test::RunningServer server(test::ServerOptions().calls(1, 1));
  test::LogCapture log;
  auto call = [](int id, const char* mode) {
    return test::rawPost("/mcp/tools", R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                           R"(,"method":"tools/call","params":{"name":"stub","arguments":{"mode":")" +
                                           mode + R"("}}})");
  };
  test::RawConnection running(server.port());
  running.send(call(1, "block"));
  auto requested = [&](int id) {
    for (const auto& line : log.lines()) {
      // The comma after the id keeps id 1 from matching 10.
      if (line.starts_with("[MCP] JSON-RPC Request: id=" + std::to_string(id) + ", method=tools/call")) return true;
    }
    return false;
  };
  // The calls use separate connections and could overtake one another. Waiting for the log line of
  // each before sending the next fixes which one runs and which one waits.
  ASSERT_TRUE(test::eventually([&] { return requested(1); }, 2s));
  auto queued = std::make_unique<test::RawConnection>(server.port());
  // Taken now because the connection is gone by the time the log line with this address is
  // checked.
  std::string queuedPeer = queued->localAddress();
  queued->send(call(2, "ok"));
  ASSERT_TRUE(test::eventually([&] { return requested(2); }, 2s));
  test::RawConnection refused(server.port());
  refused.send(call(3, "ok"));
  auto busy = refused.read();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->header("Retry-After"), "1");
  EXPECT_EQ(busy->body,
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32000,\"message\":\"Server busy: too many tool calls "
            "waiting\"}}\n");
  // A quick tool needs no worker: it is answered while every worker is taken and the queue full.
  test::RawConnection quick(server.port());
  quick.send(test::rawPost(
      "/mcp/tools", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"quick_stub","arguments":{}}})"));
  auto quickReply = quick.read();
  ASSERT_TRUE(quickReply);
  EXPECT_EQ(quickReply->status, 200);
  EXPECT_NE(quickReply->body.find("\"isError\":false"), std::string::npos) << quickReply->body;

  queued.reset();  // its client leaves while call 2 waits
  // Gives the server time to notice the closed connection; released at once, the worker might
  // start call 2 first.
  std::this_thread::sleep_for(100ms);
  test::releaseBlockedStubs();
  auto first = running.read();
  ASSERT_TRUE(first);
  EXPECT_NE(first->body.find("\"released\":true"), std::string::npos) << first->body;
  EXPECT_TRUE(test::eventually(
      [&] {
        return log.contains("[MCP] Dropped tools/call from " + queuedPeer +
                            ": the client disconnected before the call started");
      },
      2s));
}

// One key that floods the server with slow calls holds at most its share of the places: its next
// call is refused as busy, while another key's call still runs at once; the places come back when
// the calls end.
TEST(MCPConcurrency, OneKeyCannotTakeEveryPlace) {
  test::ScopedToolTable tools(blockingTable());
  test::resetBlockedStubs();
  // With 4 running and 4 waiting places in all, the third `key-a` call is far from filling the
  // server, so its refusal comes from the limit of 2 per key.
  test::RunningServer server(test::ServerOptions().calls(4, 4).with([](Config& c) {
    MCPKeyConfig a, b;
    a.Name = "flood";
    a.Key = "key-a";
    b.Name = "other";
    b.Key = "key-b";
    c.MCP.Keys = {a, b};
    c.MCP.MaxCallsPerKey = 2;
  }));
  auto call = [](const char* mode, const char* key) {
    return test::rawPost(
        "/mcp/tools",
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"stub","arguments":{"mode":")") +
            mode + R"("}}})",
        std::string("X-API-Key: ") + key + "\r\n");
  };
  std::vector<std::unique_ptr<test::RawConnection>> flood;
  for (int i = 0; i < 2; ++i) {
    flood.push_back(std::make_unique<test::RawConnection>(server.port()));
    flood.back()->send(call("block", "key-a"));
  }
  // Both calls must really be blocked before the third is sent, or it might find a place still
  // open.
  ASSERT_TRUE(test::eventually([] { return test::blockedStubCount() == 2; }, 2s));
  test::RawConnection third(server.port());
  auto busy = third.exchange(call("ok", "key-a"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  test::RawConnection other(server.port());
  auto served = other.exchange(call("ok", "key-b"), 1s);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);

  test::releaseBlockedStubs();
  // Reading both replies first makes sure the calls have ended before `key-a` tries again.
  for (auto& c : flood) EXPECT_TRUE(c->read(false, 2s));
  auto again = third.exchange(call("ok", "key-a"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

}  // namespace
}  // namespace luma
