// The audit record of every tool call: allowed, denied, failed, busy and unauthorized calls, whole
// lines under concurrency, the record's form, and reopening a rotated file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "base/strings.h"
#include "mcp/policy/access_policy.h"
#include "mcp/policy/audit_log.h"
#include "mcp/policy/request_log.h"
#include "support/child.h"
#include "support/fake_host.h"
#include "support/test_support.h"
#include "support/mcp_test_util.h"
#include "unit/mcp/policy/access_fixture.h"

namespace luma {
namespace {

using test::accessTable;
using test::callBody;
using test::key;

struct AuditCapture {
  std::vector<ToolCallRecord> records;
  std::vector<json::value> arguments;
  void attach(MCPServer& server) {
    server.toolCallObservers.push_back([this](const ToolCallRecord& r) {
      records.push_back(r);
      arguments.push_back(r.arguments ? json::value(*r.arguments) : json::value());
      records.back().arguments = nullptr;
    });
  }
};

std::vector<std::string> auditLinesOf(const test::LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& line : test::steadyAuditLines(log.lines()))
    if (line.starts_with("[AUDIT] ")) out.push_back(line);
  return out;
}

// Every tool call is recorded once it ends; one that changes the host also just before it runs;
// a request without a valid key is recorded as unauthorized.
TEST(Audit, EveryCallAllowedDeniedFailedOrBusy) {
  test::ScopedToolTable tools(accessTable());
  test::TempDir dir;
  const std::string file = dir.path() + "/audit.log";
  test::TestServer s(test::ServerOptions().key("admin").with([&](Config& c) {
    c.MCP.Keys = {key("viewer", "viewer", true)};
    c.MCP.AuditLog = file;
  }));
  AuditCapture seen;
  seen.attach(s.server());
  test::LogCapture log;
  s.rpc(callBody("look", R"({"mode":"ok","path":"/var/log"})"), {{"X-API-Key", "admin"}});
  s.rpc(callBody("change", R"({"api_key":"k","nested":{"Password":"p","list":[{"TOKEN":1}]}})"),
        {{"X-API-Key", "viewer"}});
  s.rpc(R"({"jsonrpc":"2.0","id":4,"method":"look","params":{"mode":"fail"}})", {{"Authorization", "Bearer viewer"}});
  s.rpc(callBody("no_such_tool"), {{"X-API-Key", "admin"}});
  s.rpc(callBody("change", R"({"n":1})"), {{"X-API-Key", "admin"}});
  // A runner that takes no more work: the call is refused as busy.
  Result<ServerRequest> req = makeRequest("POST", "/mcp/tools", HTTPHeaders(), callBody("look"), "[::1]:5000");
  ASSERT_TRUE(req);
  req->headers.add("X-API-Key", "admin");
  std::optional<ServerReply> busy;
  s.server().httpHandler([](std::function<void()>) { return false; })(*req,
                                                                      [&](ServerReply r) { busy = std::move(r); });
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  // Requests that are no tool call leave no record.
  s.rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {{"X-API-Key", "admin"}});
  s.rpc(callBody("look"), {{"X-API-Key", "wrong"}});

  const std::string prefix = R"([AUDIT] {"time":"T",)";
  std::vector<std::string> expected = {
      prefix +
          R"("key":"default","remote":"127.0.0.1:40000","tool":"look","arguments":{"mode":"ok","path":"/var/log"},"decision":"allowed","outcome":"ok","duration_ms":D})",
      prefix +
          R"("key":"viewer","remote":"127.0.0.1:40000","tool":"change","arguments":{"api_key":"[REDACTED]","nested":{"Password":"[REDACTED]","list":[{"TOKEN":"[REDACTED]"}]}},"decision":"denied","outcome":"rpc_error","duration_ms":D})",
      prefix +
          R"("key":"viewer","remote":"127.0.0.1:40000","tool":"look","arguments":{"mode":"fail"},"decision":"allowed","outcome":"tool_error","duration_ms":D})",
      prefix +
          R"("key":"default","remote":"127.0.0.1:40000","tool":"no_such_tool","arguments":{},"decision":"allowed","outcome":"rpc_error","duration_ms":D})",
      prefix +
          R"("key":"default","remote":"127.0.0.1:40000","tool":"change","arguments":{"n":1},"decision":"allowed","outcome":"started","duration_ms":D})",
      prefix +
          R"("key":"default","remote":"127.0.0.1:40000","tool":"change","arguments":{"n":1},"decision":"allowed","outcome":"ok","duration_ms":D})",
      prefix +
          R"("key":"default","remote":"[::1]:5000","tool":"look","arguments":{},"decision":"allowed","outcome":"busy","duration_ms":D})",
      prefix +
          R"("key":"","remote":"127.0.0.1:40000","tool":"","arguments":{},"decision":"denied","outcome":"unauthorized","duration_ms":D})",
  };
  EXPECT_EQ(auditLinesOf(log), expected);

  // The file holds the same lines, and only its owner may read it.
  std::vector<std::string> fileLines;
  const std::string written = test::readFile(file);
  for (std::string_view line : split(written, '\n'))
    if (!line.empty()) fileLines.push_back("[AUDIT] " + std::string(line));
  EXPECT_EQ(test::steadyAuditLines(fileLines), expected);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The observers get the record itself, unredacted.
  ASSERT_EQ(seen.records.size(), 8u);
  EXPECT_EQ(seen.arguments[1].at("api_key"), "k");
  EXPECT_EQ(seen.records[6].outcome, ToolCallRecord::Outcome::Busy);
  EXPECT_EQ(seen.records[1].decision, ToolCallRecord::Decision::Denied);
}

TEST(Audit, ConcurrentCallsWriteWholeLines) {
  test::ScopedToolTable tools(accessTable());
  test::TempDir dir;
  const std::string file = dir.path() + "/audit.log";
  constexpr int kThreads = 8, kCalls = 25;
  {
    test::RunningServer server(test::ServerOptions().key("admin").with([&](Config& c) {
      c.MCP.Keys = {key("viewer", "viewer", true)};
      c.MCP.AuditLog = file;
    }));
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&, t] {
        test::RawConnection conn(server.port());
        for (int i = 0; i < kCalls; ++i) {
          std::string secret = t % 2 ? "viewer" : "admin";
          conn.send(test::rawPost("/mcp/tools",
                                  callBody(i % 2 ? "change" : "look", R"({"n":")" + std::string(600, 'x') + R"("})"),
                                  "X-API-Key: " + secret + "\r\n"));
          if (!conn.read()) return;
        }
      });
    }
    for (auto& c : clients) c.join();
  }  // the tool threads have finished
  const std::string written = test::readFile(file);
  int lines = 0, denied = 0, started = 0;
  for (std::string_view line : split(written, '\n')) {
    if (line.empty()) continue;
    Result<json::value> record = json::parse(line);
    ASSERT_TRUE(record) << line;
    if (record->at("outcome") == "started") {
      ++started;
      continue;
    }
    ++lines;
    if (record->at("decision") == "denied") ++denied;
  }
  EXPECT_EQ(lines, kThreads * kCalls);
  EXPECT_EQ(denied, kThreads / 2 * (kCalls / 2));   // the viewer's calls of "change"
  EXPECT_EQ(started, kThreads / 2 * (kCalls / 2));  // the admin's, recorded before they ran too
}

// A burst of requests without the key: the first 20 of the second are recorded one by one, and
// the count of the others follows within about a second, with nothing after the burst.
TEST(Audit, UnauthorizedBurstIsRecordedAndCounted) {
  test::TempDir dir;
  const std::string file = dir.path() + "/audit.log";
  test::RunningServer server(test::ServerOptions().key("admin").with([&](Config& c) { c.MCP.AuditLog = file; }));
  test::RawConnection conn(server.port());
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(conn.send(test::rawPost("/mcp/tools", callBody("look"), "X-API-Key: wrong\r\n")));
    auto r = conn.read();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 401);
  }
  auto burst = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::eventually([&] { return test::readFile(file).find(R"("not_recorded":)") != std::string::npos; },
                               std::chrono::seconds(3)));
  EXPECT_LT(std::chrono::steady_clock::now() - burst, std::chrono::milliseconds(1500));
  int single = 0;
  long long counted = 0;
  const std::string trail = test::readFile(file);  // the lines below point into it
  for (std::string_view line : split(trail, '\n')) {
    if (line.empty()) continue;
    Result<json::value> record = json::parse(line);
    ASSERT_TRUE(record) << line;
    EXPECT_EQ(record->at("outcome"), "unauthorized");
    if (const json::value* n = record->get_object().if_contains("not_recorded")) {
      counted += n->to_number<long long>();
    } else {
      ++single;
    }
  }
  EXPECT_EQ(single + counted, 30);
  EXPECT_LE(single, 2 * kLoggedUnauthorizedPerSecond);
}

TEST(Audit, ToolErrorsAndTheRecordForm) {
  ToolCallRecord r;
  r.time = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(250);
  r.key = "ci\nx";
  r.remote = "127.0.0.1:1";
  r.tool = "execute_command";
  json::object args;
  args["command"] = std::string(1500, 'a') + "\xc2\x85";
  args["secretive"] = json::array{1, 2};
  json::value deep = "bottom";
  for (int i = 0; i < 40; ++i) deep = json::array{deep};
  args["deep"] = deep;
  r.arguments = &args;
  r.outcome = ToolCallRecord::Outcome::ToolError;
  r.duration = std::chrono::microseconds(12345);
  std::string line;
  {
    test::ScopedEnv tz("TZ", "Asia/Kolkata");
    tzset();
    line = auditLine(r);
  }
  tzset();
  EXPECT_TRUE(line.starts_with(R"({"time":"2023-11-15T03:43:20.250+05:30","key":"ci\nx","remote":"127.0.0.1:1",)"))
      << line;
  EXPECT_NE(line.find(R"("command":")" + std::string(1024, 'a') + "…(1502 bytes)\""), std::string::npos);
  EXPECT_NE(line.find(R"("secretive":"[REDACTED]")"), std::string::npos);
  EXPECT_NE(line.find("[TOO DEEP]"), std::string::npos);
  EXPECT_TRUE(line.ends_with(R"("decision":"allowed","outcome":"tool_error","duration_ms":12.345})")) << line;
  // A C1 control that JSON leaves as it is cannot end the line for a log reader.
  args["command"] =
      "a\xc2\x85"
      "b";
  EXPECT_NE(auditLine(r).find(R"("command":"a\u0085b")"), std::string::npos) << auditLine(r);

  // Through the server: an isError result is a tool error.
  test::ScopedToolTable tools(accessTable());
  test::TestServer s;
  test::LogCapture log;
  s.rpc(callBody("look", R"({"mode":"fail"})"));
  std::vector<std::string> lines = auditLinesOf(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("key":"","remote":"127.0.0.1:40000","tool":"look")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("outcome":"tool_error")"), std::string::npos) << lines[0];
}

TEST(Audit, ReopenFollowsTheRotatedPathAndFailuresAreLoggedOnceAMinute) {
  test::TempDir dir;
  const std::string file = dir.path() + "/audit.log";
  ToolCallRecord r;
  r.tool = "look";
  AuditLog audit(file);
  audit.record(r);
  ASSERT_EQ(::rename(file.c_str(), (file + ".1").c_str()), 0);
  audit.record(r);  // still into the moved file
  test::LogCapture log;
  audit.reopen();
  EXPECT_TRUE(log.contains("[AUDIT] Reopened the audit log " + file));
  audit.record(r);
  EXPECT_EQ(split(test::readFile(file + ".1"), '\n').size(), 3u);  // two lines and the end
  EXPECT_EQ(split(test::readFile(file), '\n').size(), 2u);

  // A path that cannot be opened (at start and at each of the 5 records): the calls go on, the
  // failure shows once a minute.
  auto now = std::chrono::steady_clock::time_point{};
  AuditLog broken(dir.path() + "/missing/audit.log", [&now] { return now; });
  for (int i = 0; i < 5; ++i) broken.record(r);
  now += std::chrono::seconds(61);
  broken.record(r);
  std::vector<std::string> errors;
  for (const std::string& line : log.lines())
    if (line.starts_with("[AUDIT] ERROR")) errors.push_back(line);
  const std::string failure =
      "[AUDIT] ERROR: cannot write the audit log: open " + dir.path() + "/missing/audit.log: no such file or directory";
  EXPECT_EQ(errors, (std::vector<std::string>{failure, failure + " (5 more failures not logged)"}));
  // A file made readable by others (a rotation's "create 0644") is narrowed at open and reopen;
  // a device is left as it is.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  audit.reopen();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(log.contains("[AUDIT] Set mode 0600 on the audit log " + file + " (it was 0644)"));
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  AuditLog again(file);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Only a regular file is written: a device is refused at open, and the record says so.
  AuditLog full("/dev/full");
  EXPECT_FALSE(full.record(r));
  EXPECT_TRUE(log.contains("[AUDIT] ERROR: cannot write the audit log: /dev/full is not a regular file"));
  EXPECT_TRUE(audit.record(r));
}

// A FIFO as the audit path never blocks (with or without a reader) and is never written.
TEST(Audit, AFIFOIsRefusedWithoutWaiting) {
  test::TempDir dir;
  const std::string fifo = dir.path() + "/audit.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(checkAuditLogPath(fifo).error().message(), "mcp.audit_log: " + fifo + " is not a regular file");
  EXPECT_TRUE(checkAuditLogPath(dir.path() + "/audit.log"));
  ToolCallRecord r;
  r.tool = "look";
  test::LogCapture log;
  AuditLog noReader(fifo);  // would wait for a reader if opened blocking
  EXPECT_FALSE(noReader.record(r));
  UniqueFD reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader.valid());
  AuditLog withReader(fifo);
  EXPECT_FALSE(withReader.record(r));
  char byte;
  EXPECT_LE(::read(reader.get(), &byte, 1), 0);  // nothing reached the pipe
  EXPECT_TRUE(log.contains("[AUDIT] ERROR: cannot write the audit log: " + fifo + " is not a regular file"));
}

// With mcp.audit_required, a tool that changes the host runs only once its "started" record is in
// the file; tools that only look are never refused. Without it, the audit file fails no call.
TEST(Audit, RequiredAuditRefusesHostChangesItCannotRecord) {
  test::ScopedToolTable tools(accessTable());
  test::TempDir dir;
  for (bool required : {true, false}) {
    test::TestServer s(test::ServerOptions().key("admin").with([&](Config& c) {
      c.MCP.AuditLog = dir.path() + "/missing/audit.log";
      c.MCP.AuditRequired = required;
    }));
    AuditCapture seen;
    seen.attach(s.server());
    json::value change = test::bodyJSON(s.rpc(callBody("change", R"({"n":1})"), {{"X-API-Key", "admin"}}));
    json::value look = test::bodyJSON(s.rpc(callBody("look", R"({"mode":"ok"})"), {{"X-API-Key", "admin"}}));
    EXPECT_TRUE(look.as_object().contains("result")) << required;
    std::vector<ToolCallRecord::Outcome> outcomes;
    for (const ToolCallRecord& record : seen.records) outcomes.push_back(record.outcome);
    using O = ToolCallRecord::Outcome;
    if (required) {
      EXPECT_EQ(change.at("error").at("code").as_double(), -32000);
      EXPECT_EQ(change.at("error").at("message").as_string(), kAuditRequiredMessage);
      EXPECT_EQ(outcomes, (std::vector<O>{O::Started, O::RPCError, O::OK}));
    } else {
      EXPECT_TRUE(change.as_object().contains("result")) << change;
      EXPECT_EQ(outcomes, (std::vector<O>{O::Started, O::OK, O::OK}));
    }
  }
  // With the file in place the required audit lets the call run.
  test::TestServer s(test::ServerOptions().key("admin").with([&](Config& c) {
    c.MCP.AuditLog = dir.path() + "/audit.log";
    c.MCP.AuditRequired = true;
  }));
  json::value change = test::bodyJSON(s.rpc(callBody("change", R"({"n":1})"), {{"X-API-Key", "admin"}}));
  EXPECT_TRUE(change.as_object().contains("result")) << change;
}

}  // namespace
}  // namespace luma
