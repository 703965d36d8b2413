// A tool result holding a long string is written into the reply as the reply is sent: over the
// real transport its bytes are those of the whole-body writer, just below the length from which
// it streams, at it and far above it, for the handshake and the stateless revisions.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "mcp/protocol/protocol_revision.h"
#include "mcp/catalog/tool_envelope.h"
#include "support/raw_http.h"
#include "support/mcp_test_util.h"

namespace luma {
namespace {

std::atomic<size_t> gLogBytes{0};

// Text of `size` bytes where every kind of escape, multi-byte and broken character falls on
// every offset (a piece can cut anywhere), ending inside a character.
std::string trickyText(size_t size) {
  static const std::string unit =
      "web-1 app[12]: \"GET\" <a&b>\t\\ caf\xc3\xa9 \xe2\x80\xa8\xff\x01 \xf0\x9f\x98\x80\n";
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  text.resize(size);
  return text;
}

json::value logsData() {
  json::object data;
  data["lines"] = 50;
  data["logs"] = trickyText(gLogBytes.load());
  data["unit"] = "nginx<1>";
  return data;
}

ToolOutcome bigLogs(const ToolContext&, const json::object&) { return toolSuccess(logsData()); }

const ToolTable& bigTable() {
  static const ToolTable table = {{"big_logs", "d", {}, true, true, ToolStyle::Envelope, &bigLogs}};
  return table;
}

// The reply the whole-body writer makes for the same result: the response tree written at once,
// with the members a stateless result adds.
std::string wholeReply(bool stateless) {
  MethodOutcome outcome = wrapToolOutcome(ToolStyle::Envelope, toolSuccess(logsData()));
  json::value& result = std::get<json::value>(outcome);
  if (stateless) {
    result.as_object()["resultType"] = "complete";
    result.as_object()["_meta"] = json::object{{kMetaServerInfo, MCPServer::serverInfo()}};
  }
  JSONRPCResponse response;
  response.ID = 3.0;
  response.Result = std::move(result);
  return json::writeTrusted(toJSON(std::move(response))) + "\n";
}

TEST(StreamedToolReply, BytesOnTheWireAreThoseOfTheWholeBody) {
  test::ScopedToolTable tools(bigTable());
  test::RunningServer server;
  const std::string call = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"big_logs")";
  const std::string statelessCall = call + R"(,"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                                           R"("io.modelcontextprotocol/clientInfo":{"name":"t","version":"1"},)"
                                           R"("io.modelcontextprotocol/clientCapabilities":{}}}})";
  const std::string statelessHeaders =
      "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: big_logs\r\n";
  test::RawConnection c(server.port());
  for (size_t size : {kStreamedResultFrom - 1, kStreamedResultFrom, kStreamedResultFrom + 1, 4 * kStreamedResultFrom}) {
    gLogBytes = size;
    // Which path the reply takes: pieces from the length on, a body built whole below it.
    ToolOutcome outcome = toolSuccess(logsData());
    EXPECT_EQ(streamToolReply(json::value(3.0), ToolStyle::Envelope, outcome, "") != nullptr,
              size >= kStreamedResultFrom);
    for (bool stateless : {false, true}) {
      ASSERT_TRUE(c.send(stateless ? test::rawPost("/mcp/tools", statelessCall, statelessHeaders)
                                   : test::rawPost("/mcp/tools", call + "}}")));
      auto r = c.read(false, std::chrono::seconds(10));
      ASSERT_TRUE(r) << size;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->header("Content-Type"), "application/json");
      EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
      const std::string expected = wholeReply(stateless);
      EXPECT_EQ(r->body.size(), expected.size()) << size << (stateless ? " stateless" : "");
      EXPECT_TRUE(r->body == expected) << size << (stateless ? " stateless" : "");
    }
  }
}

// A task's stored outcome is written from where the task holds it: over the real transport,
// tasks/result gives the bytes the whole-body writer gives for the same result, with its length.
TEST(StreamedToolReply, TaskResultIsWrittenFromTheHeldOutcome) {
  static const ToolTable table = {
      {.name = "big_logs", .description = "d", .style = ToolStyle::Envelope, .handler = &bigLogs, .runsLong = true}};
  test::ScopedToolTable tools(table);
  test::RunningServer server;
  gLogBytes = 4 << 20;
  const std::string headers = "MCP-Protocol-Version: 2025-11-25\r\n";
  test::RawConnection c(server.port());
  auto created = c.exchange(
      test::rawPost("/mcp/tools",
                    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"big_logs","task":{}}})",
                    headers),
      std::chrono::seconds(5));
  ASSERT_TRUE(created);
  const std::string id(json::parse(created->body)->at("result").at("task").at("taskId").as_string());
  ASSERT_TRUE(c.send(test::rawPost(
      "/mcp/tools", R"({"jsonrpc":"2.0","id":3,"method":"tasks/result","params":{"taskId":")" + id + R"("}})",
      headers)));
  auto r = c.read(false, std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
  // The whole-body writer's reply: the result, then the task named in its _meta.
  MethodOutcome outcome = wrapToolOutcome(ToolStyle::Envelope, toolSuccess(logsData()));
  json::object& result = std::get<json::value>(outcome).as_object();
  result["_meta"] = json::object{{"io.modelcontextprotocol/related-task", json::object{{"taskId", id}}}};
  JSONRPCResponse response;
  response.ID = 3.0;
  response.Result = std::move(std::get<json::value>(outcome));
  const std::string expected = json::writeTrusted(toJSON(std::move(response))) + "\n";
  EXPECT_EQ(r->body.size(), expected.size());
  EXPECT_TRUE(r->body == expected);
}

// Without a socket the same bytes come out, and a result that cannot be written is not streamed.
TEST(StreamedToolReply, SourceGivesTheWholeBodyAndRefusesWhatCannotBeWritten) {
  gLogBytes = 3 * kStreamedResultFrom;
  ToolOutcome outcome = toolSuccess(logsData());
  auto source = streamToolReply(json::value(3.0), ToolStyle::Envelope, outcome, "", "data: ", "\n\n");
  ASSERT_TRUE(source);
  EXPECT_TRUE(outcome.data.is_null());  // taken, not copied
  const std::optional<size_t> size = source->size();
  std::string body;
  while (source->pull(body, 65536, [] {}) == BodySource::Pull::Ready) {
  }
  EXPECT_EQ(size, body.size());
  const std::string whole = wholeReply(false);
  EXPECT_TRUE(body == "data: " + whole.substr(0, whole.size() - 1) + "\n\n");

  json::object bad = logsData().as_object();
  bad["value"] = std::nan("");
  ToolOutcome nan = toolSuccess(bad);
  EXPECT_EQ(streamToolReply(json::value(3.0), ToolStyle::Envelope, nan, ""), nullptr);
  EXPECT_EQ(nan.data.as_object().at("logs").as_string().size(), 3 * kStreamedResultFrom);  // given back
  ToolOutcome failed = toolFailure("no", logsData());
  EXPECT_EQ(streamToolReply(json::value(3.0), ToolStyle::EnvelopeWithFailureData, failed, ""), nullptr);
  ToolOutcome plain = toolSuccess(logsData());
  EXPECT_EQ(streamToolReply(json::value(3.0), ToolStyle::Plain, plain, ""), nullptr);
}

}  // namespace
}  // namespace luma
