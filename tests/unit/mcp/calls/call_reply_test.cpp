// The one writer of a finished call's reply: a result that carries a large held value gives the
// same bytes as the result built whole, written in pieces from where the value is held.
#include "mcp/calls/call_reply.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "mcp/catalog/tool_envelope.h"

namespace luma {
namespace {

std::string drain(BodySource& source) {
  std::string body;
  while (source.pull(body, 65536, [] {}) == BodySource::Pull::Ready) {
  }
  return body;
}

std::string bodyOf(ServerReply& reply) { return reply.source ? drain(*reply.source) : reply.body; }

// A tool's result holding a text of `size` bytes with escapes in it.
std::shared_ptr<const json::object> heldResult(size_t size) {
  std::string text;
  while (text.size() < size) text += "line \"<1>\" caf\xc3\xa9 \xe2\x80\xa8\n";
  text.resize(size);
  auto result = std::make_shared<json::object>();
  (*result)["content"] = json::array{json::object{{"type", "text"}, {"text", text}}};
  (*result)["isError"] = false;
  return result;
}

TEST(CallReplies, AHeldResultIsWrittenInPiecesWithTheBytesOfTheWholeResult) {
  struct Case {
    const char* name;
    size_t size;
    std::string_view slot;  // where the held members go
    ProtocolRevision revision;
    json::value id;
    bool inPieces;
  };
  const std::string marker = "\x01luma:held-members\x01";
  const Case cases[] = {
      {"small result, own _meta", 100, "", ProtocolRevision::V2025_11_25, 7, false},
      {"large result, own _meta", 2 * kStreamedResultFrom, "", ProtocolRevision::V2025_11_25, 7, true},
      {"large result in a member, stateless", 2 * kStreamedResultFrom, "result", ProtocolRevision::V2026_07_28, "a",
       true},
      {"large result at the length from which it streams", kStreamedResultFrom, "result", ProtocolRevision::V2026_07_28,
       1, true},
      {"an id that spells the marker", 2 * kStreamedResultFrom, "", ProtocolRevision::V2025_11_25, json::value(marker),
       true},
  };
  const CallReplies replies(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const json::object> held = heldResult(c.size);
    JSONRPCRequest call;
    call.ID = c.id;
    call.Method = "tasks/result";
    // The result around the held members: a _meta of its own, or a task with an empty "result".
    json::object result;
    if (c.slot.empty()) {
      result["_meta"] = json::object{{"io.modelcontextprotocol/related-task", json::object{{"taskId", "t1"}}}};
    } else {
      result["taskId"] = "t1";
      result["status"] = "completed";
      result["result"] = json::object();
    }
    json::object whole = result;
    json::object& target = c.slot.empty() ? whole : whole["result"].as_object();
    json::object joined = *held;
    for (auto& member : target) joined[member.key()] = member.value();
    target = std::move(joined);

    ServerReply expected = replies.finished(call, "peer", json::value(whole), c.revision);
    ServerReply got =
        replies.finishedHolding(call, "peer", result, c.slot, HeldValue{held, held.get()}, c.revision, {});
    EXPECT_EQ(got.source != nullptr, c.inPieces);
    if (got.source) {
      EXPECT_EQ(got.source->size(), bodyOf(expected).size());
    }
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(bodyOf(got) == bodyOf(expected));
    EXPECT_EQ(got.headers.find("Content-Type") ? *got.headers.find("Content-Type") : "", "application/json");
  }
}

TEST(CallReplies, BusyAndErrorReplies) {
  const CallReplies replies(false);
  ServerReply busy = replies.busy(json::value(4));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(*busy.headers.find("Retry-After"), "1");
  EXPECT_EQ(busy.body,
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"Server busy: too many tool calls waiting"}})"
            "\n");
  EXPECT_EQ(statelessResultMembers(), R"(,"resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":)"
                                      R"({"name":"LUMA MCP Server","version":"1.0.0"}})");
}

}  // namespace
}  // namespace luma
