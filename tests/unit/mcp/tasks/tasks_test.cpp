// Tool calls that run as tasks through the whole request path: what each revision is shown,
// the task methods, their owners, cancellation and the audit trail. The tool work is queued on a
// runner the test drives, so a task is seen before, while and after its tool runs.
#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "mcp/tasks/task_store.h"
#include "support/child.h"
#include "support/test_support.h"
#include "support/mcp_test_util.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

// Stubs under the names of tools that run as tasks (and one quick tool that does not).
const ToolTable& taskTable() {
  constexpr ToolEffects kInstalls{.changesHost = true, .destructive = false, .idempotent = true, .openWorld = true};
  static const ToolTable table = {
      {.name = "host_logs", .description = "d", .handler = &test::stubTool, .runsLong = true},
      {.name = "install_package",
       .description = "d",
       .style = ToolStyle::EnvelopeWithFailureData,
       .handler = &test::stubTool,
       .effects = kInstalls,
       .runsLong = true},
      {.name = "list_commands",
       .description = "d",
       .style = ToolStyle::EnvelopeOrError,
       .handler = &test::stubTool,
       .quick = true},
  };
  return table;
}

MCPKeyConfig key(std::string name) {
  MCPKeyConfig k;
  k.Name = name;
  k.Key = name + "-secret";
  return k;
}

// The server with the keys "alice" and "bob" (and what `more` sets), whose tool work waits in
// `queue` until run.
class TaskServer {
 public:
  explicit TaskServer(std::function<void(Config&)> more = {})
      : tools_(taskTable()), server_(test::ServerOptions().with([more](Config& c) {
          c.MCP.Keys = {key("alice"), key("bob")};
          if (more) more(c);
        })) {
    server_.server().toolCallObservers.push_back([this](const ToolCallRecord& r) {
      std::lock_guard lock(mu_);
      records_.push_back(r.key + " " + r.tool + " " + std::string(toString(r.outcome)));
    });
  }

  // Sends `body` as `who`, declaring `revision` ("" : nothing); the reply, if it came yet.
  std::optional<ServerReply> send(const std::string& body, const std::string& who, const std::string& revision,
                                  std::function<void(ServerReply)> late = nullptr) {
    HTTPHeaders headers;
    headers.add("X-API-Key", who + "-secret");
    if (!revision.empty()) headers.add("MCP-Protocol-Version", revision);
    if (revision == "2026-07-28") {
      json::value doc = *json::parse(body);
      std::string method(doc.at("method").as_string());
      headers.add("Mcp-Method", method);
      if (method == "tools/call") headers.add("Mcp-Name", std::string(doc.at("params").at("name").as_string()));
    }
    Result<ServerRequest> req = makeRequest("POST", "/mcp/tools", std::move(headers), body, "127.0.0.1:40000");
    EXPECT_TRUE(req);
    auto out = std::make_shared<std::optional<ServerReply>>();
    server_.server().httpHandler([this](std::function<void()> work) {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(work));
      return true;
    })(*req, [out, late](ServerReply r) {
      if (late) return late(std::move(r));
      *out = std::move(r);
    });
    return *out;
  }
  // The reply to `body`; a plain tool call's once its queued work has run.
  json::value call(const std::string& body, const std::string& who, const std::string& revision) {
    auto r = std::make_shared<std::optional<ServerReply>>();
    send(body, who, revision, [r](ServerReply reply) { *r = std::move(reply); });
    if (!*r) runQueued();
    EXPECT_TRUE(*r) << body;
    return *r ? test::bodyJSON(**r) : json::value();
  }
  // Runs the queued tool work on this thread (or on threads of its own, which the caller joins).
  void runQueued() {
    for (auto& work : takeQueued()) work();
  }
  std::deque<std::function<void()>> takeQueued() {
    std::lock_guard lock(mu_);
    return std::exchange(queue_, {});
  }
  std::vector<std::string> records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  MCPServer& server() { return server_.server(); }

 private:
  test::ScopedToolTable tools_;
  test::TestServer server_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::string> records_;
};

const std::string kExtension =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":)"
    R"({"name":"t","version":"1"},"io.modelcontextprotocol/clientCapabilities":{"extensions":)"
    R"({"io.modelcontextprotocol/tasks":{}}}})";
const std::string kNoExtension =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":)"
    R"({"name":"t","version":"1"},"io.modelcontextprotocol/clientCapabilities":{}})";

std::string rpc(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":5,"method":")" + method + R"(","params":{)" + params + "}}";
}
std::string taskCall(const std::string& tool, const std::string& mode, const std::string& extra) {
  return rpc("tools/call", R"("name":")" + tool + R"(","arguments":{"mode":")" + mode + R"("})" + extra);
}
std::string taskParams(const std::string& id, const std::string& extra = "") {
  return R"("taskId":")" + id + "\"" + extra;
}
std::string text(const json::value& v) { return json::writeTrusted(v); }
// `written` read as JSON: compared as values, so that the order of members does not count.
json::value J(const std::string& written) { return *json::parse(written); }
const json::value& errorCode(const json::value& reply) { return reply.at("error").at("code"); }

TEST(Tasks, OnlyTheRevisionsWithTasksSeeThem) {
  TaskServer s;
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")";
  EXPECT_EQ(s.call(init + R"(2025-11-25"}})", "alice", "").at("result").at("capabilities"),
            J(R"({"tools":{},"tasks":{"list":{},"cancel":{},"requests":{"tools":{"call":{}}}}})"));
  EXPECT_EQ(text(s.call(init + R"(2025-06-18"}})", "alice", "").at("result").at("capabilities")), R"({"tools":{}})");
  // Without keys every caller is one owner: no list that would show one the others' tasks.
  test::ScopedToolTable tools(taskTable());
  test::TestServer open;
  EXPECT_EQ(test::bodyJSON(open.rpc(init + R"(2025-11-25"}})")).at("result").at("capabilities"),
            J(R"({"tools":{},"tasks":{"cancel":{},"requests":{"tools":{"call":{}}}}})"));
  EXPECT_EQ(s.call(rpc("server/discover", kNoExtension), "alice", "2026-07-28").at("result").at("capabilities"),
            J(R"({"tools":{},"extensions":{"io.modelcontextprotocol/tasks":{}}})"));

  // tools/list: 2025-11-25 names the tools that run as tasks; no other revision says anything.
  for (const char* revision : {"", "2025-06-18", "2025-11-25"}) {
    json::value list = s.call(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "alice", revision);
    for (const json::value& tool : list.at("result").at("tools").as_array()) {
      const bool long_ = tool.at("name") != json::value("list_commands");
      const json::value* execution = tool.as_object().if_contains("execution");
      if (std::string(revision) == "2025-11-25" && long_) {
        ASSERT_TRUE(execution) << revision;
        EXPECT_EQ(text(*execution), R"({"taskSupport":"optional"})");
      } else {
        EXPECT_FALSE(execution) << revision << " " << text(tool);
      }
    }
  }

  // Elsewhere the methods do not exist, and a task member is not looked at.
  for (const char* revision : {"", "2025-06-18"}) {
    std::optional<ServerReply> r = s.send(rpc("tasks/get", taskParams("x")), "alice", revision);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body,
              "{\"jsonrpc\":\"2.0\",\"id\":5,\"error\":{\"code\":-32601,\"message\":\"Method not found: "
              "tasks/get\"}}\n");
    EXPECT_FALSE(s.send(taskCall("host_logs", "ok", R"(,"task":{})"), "alice", revision)) << "runs as a plain call";
    s.runQueued();
  }
  std::optional<ServerReply> removed =
      s.send(rpc("tasks/result", taskParams("x", "," + kExtension)), "alice", "2026-07-28");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 404);
  EXPECT_EQ(text(errorCode(test::bodyJSON(*removed))), "-32601");
}

TEST(Tasks, ACallRunsAsATaskWhoseOutcomeItsOwnerFetches) {
  TaskServer s;
  json::value created = s.call(taskCall("host_logs", "ok", R"(,"task":{"ttl":60000})"), "alice", "2025-11-25");
  const json::object& task = created.at("result").at("task").as_object();
  const std::string id(task.at("taskId").as_string());
  EXPECT_EQ(task.at("status"), json::value("working"));
  EXPECT_EQ(text(task.at("ttl")), "60000");
  EXPECT_EQ(text(task.at("pollInterval")), "2000");
  EXPECT_TRUE(task.contains("createdAt") && task.contains("lastUpdatedAt"));
  EXPECT_EQ(s.call(rpc("tasks/get", taskParams(id)), "alice", "2025-11-25").at("result").at("status"),
            json::value("working"));

  s.runQueued();
  EXPECT_EQ(s.call(rpc("tasks/get", taskParams(id)), "alice", "2025-11-25").at("result").at("status"),
            json::value("completed"));
  // Exactly the plain call's result, naming its task.
  json::value plain = s.call(taskCall("host_logs", "ok", ""), "alice", "2025-11-25");
  json::value fetched = s.call(rpc("tasks/result", taskParams(id)), "alice", "2025-11-25");
  json::object& result = fetched.at("result").as_object();
  EXPECT_EQ(result.at("_meta"), J(R"({"io.modelcontextprotocol/related-task":{"taskId":")" + id + "\"}}"));
  result.erase("_meta");
  EXPECT_EQ(json::value(result), plain.at("result"));
  json::value listed = s.call(rpc("tasks/list", ""), "alice", "2025-11-25");
  ASSERT_EQ(listed.at("result").at("tasks").as_array().size(), 1u);
  EXPECT_EQ(listed.at("result").at("tasks").at(0).at("taskId"), json::value(id));

  // To another key the id is unknown, whatever it asks.
  for (const char* method : {"tasks/get", "tasks/result", "tasks/cancel"}) {
    json::value refused = s.call(rpc(method, taskParams(id)), "bob", "2025-11-25");
    EXPECT_EQ(text(refused.at("error")), R"({"code":-32602,"message":"Failed to retrieve task: Task not found"})")
        << method;
  }
  EXPECT_EQ(text(s.call(rpc("tasks/list", ""), "bob", "2025-11-25").at("result")), R"({"tasks":[]})");
  EXPECT_EQ(text(s.call(rpc("tasks/list", R"("cursor":"x")"), "alice", "2025-11-25").at("error").at("code")), "-32602");
  // A server without keys tells no callers apart: it neither announces nor answers tasks/list.
  TaskServer keyless([](Config& c) { c.MCP.Keys.clear(); });
  EXPECT_EQ(text(keyless.call(rpc("tasks/list", ""), "alice", "2025-11-25").at("error").at("code")), "-32601");

  // A tool's failure fails the task, and tasks/result gives the failure as the call would have.
  json::value failing = s.call(taskCall("host_logs", "fail", R"(,"task":{})"), "alice", "2025-11-25");
  const std::string failed(failing.at("result").at("task").at("taskId").as_string());
  s.runQueued();
  json::value state = s.call(rpc("tasks/get", taskParams(failed)), "alice", "2025-11-25");
  EXPECT_EQ(state.at("result").at("status"), json::value("failed"));
  EXPECT_EQ(state.at("result").at("statusMessage"), json::value("The tool reported an error"));
  EXPECT_EQ(s.call(rpc("tasks/result", taskParams(failed)), "alice", "2025-11-25").at("result").at("isError"),
            json::value(true));
  EXPECT_EQ(text(s.call(rpc("tasks/cancel", taskParams(failed)), "alice", "2025-11-25").at("error")),
            R"({"code":-32602,"message":"Cannot cancel task: already in terminal status 'failed'"})");

  // A quick tool does not run as a task; a call without a task id is refused.
  EXPECT_EQ(text(errorCode(s.call(taskCall("list_commands", "ok", R"(,"task":{})"), "alice", "2025-11-25"))), "-32601");
  EXPECT_EQ(text(errorCode(s.call(rpc("tasks/get", R"("taskId":7)"), "alice", "2025-11-25"))), "-32602");

  // The audit trail holds each task's call as it holds a plain one.
  EXPECT_EQ(s.records(), (std::vector<std::string>{"alice host_logs ok", "alice host_logs ok",
                                                   "alice host_logs tool_error", "alice list_commands rpc_error"}));
}

// A task that waits for a thread and is cancelled never runs; a host-changing one that has begun
// to change the host is not cut short: 2025-11-25 shows it cancelled and tasks/result waits for
// its outcome, later revisions show it ending as its run does.
TEST(Tasks, CancellationStopsWhatHasNotBegunAndNoInstall) {
  TaskServer s;
  test::resetBlockedStubs();
  json::value queued = s.call(taskCall("host_logs", "ok", R"(,"task":{})"), "alice", "2025-11-25");
  const std::string never(queued.at("result").at("task").at("taskId").as_string());
  json::value cancelled = s.call(rpc("tasks/cancel", taskParams(never)), "alice", "2025-11-25");
  EXPECT_EQ(cancelled.at("result").at("status"), json::value("cancelled"));
  s.runQueued();
  EXPECT_EQ(text(s.call(rpc("tasks/result", taskParams(never)), "alice", "2025-11-25").at("error")),
            R"({"code":-32000,"message":"Cancelled before the tool started"})");

  json::value install = s.call(taskCall("install_package", "changing", R"(,"task":{})"), "alice", "2025-11-25");
  const std::string id(install.at("result").at("task").at("taskId").as_string());
  std::thread worker([work = s.takeQueued()] {
    for (auto& w : work) w();
  });
  for (int i = 0; i < 500 && test::blockedStubCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(test::blockedStubCount(), 1);
  json::value after = s.call(rpc("tasks/cancel", taskParams(id)), "alice", "2025-11-25");
  EXPECT_EQ(after.at("result").at("status"), json::value("cancelled"));
  EXPECT_NE(std::string(after.at("result").at("statusMessage").as_string()).find("not cut short"), std::string::npos);
  json::value modern = s.call(rpc("tasks/get", taskParams(id, "," + kExtension)), "alice", "2026-07-28");
  EXPECT_EQ(modern.at("result").at("status"), json::value("working"));

  std::promise<ServerReply> waited;
  EXPECT_FALSE(s.send(rpc("tasks/result", taskParams(id)), "alice", "2025-11-25",
                      [&](ServerReply r) { waited.set_value(std::move(r)); }));
  test::releaseBlockedStubs();
  worker.join();
  std::future<ServerReply> fetched = waited.get_future();
  ASSERT_EQ(fetched.wait_for(5s), std::future_status::ready);
  json::value result = test::bodyJSON(fetched.get());
  EXPECT_EQ(result.at("result").at("isError"), json::value(false)) << text(result);
  EXPECT_EQ(s.call(rpc("tasks/get", taskParams(id)), "alice", "2025-11-25").at("result").at("status"),
            json::value("cancelled"));
  modern = s.call(rpc("tasks/get", taskParams(id, "," + kExtension)), "alice", "2026-07-28");
  EXPECT_EQ(modern.at("result").at("status"), json::value("completed"));
  EXPECT_EQ(s.records(), (std::vector<std::string>{"alice host_logs cancelled", "alice install_package started",
                                                   "alice install_package ok"}));

  // Work that the pool drops unrun, as it stops, still ends its task: nobody waits for ever.
  json::value dropped = s.call(taskCall("host_logs", "ok", R"(,"task":{})"), "alice", "2025-11-25");
  const std::string lost(dropped.at("result").at("task").at("taskId").as_string());
  s.takeQueued();
  EXPECT_EQ(text(s.call(rpc("tasks/result", taskParams(lost)), "alice", "2025-11-25").at("error")),
            R"({"code":-32000,"message":"The server stopped before the tool ran"})");
}

// A host-changing task cancelled while it still only reads (an install refreshing its package
// lists) is stopped before it changes the host: every revision shows it cancelled, its message
// says so, and it is recorded as cancelled.
TEST(Tasks, CancelledBeforeItChangesTheHostIsCutShort) {
  TaskServer s;
  test::resetBlockedStubs();
  json::value install = s.call(taskCall("install_package", "block", R"(,"task":{})"), "alice", "2025-11-25");
  const std::string id(install.at("result").at("task").at("taskId").as_string());
  std::thread worker([work = s.takeQueued()] {
    for (auto& w : work) w();
  });
  for (int i = 0; i < 500 && test::blockedStubCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(test::blockedStubCount(), 1);
  json::value cancelled = s.call(rpc("tasks/cancel", taskParams(id)), "alice", "2025-11-25");
  EXPECT_EQ(cancelled.at("result").at("status"), json::value("cancelled"));
  EXPECT_EQ(cancelled.at("result").at("statusMessage"),
            json::value("Cancelled by request; the tool was stopped before it changed the host"));
  json::value modern = s.call(rpc("tasks/get", taskParams(id, "," + kExtension)), "alice", "2026-07-28");
  EXPECT_EQ(modern.at("result").at("status"), json::value("cancelled"));
  test::releaseBlockedStubs();
  worker.join();
  modern = s.call(rpc("tasks/get", taskParams(id, "," + kExtension)), "alice", "2026-07-28");
  EXPECT_EQ(modern.at("result").at("status"), json::value("cancelled"));
  EXPECT_EQ(s.records(),
            (std::vector<std::string>{"alice install_package started", "alice install_package cancelled"}));
}

// With mcp.audit_required, an install whose "started" record cannot reach the audit file never
// runs: its task fails with the refusal.
TEST(Tasks, RequiredAuditRefusesAnInstallItCannotRecord) {
  test::TempDir dir;
  TaskServer s([&dir](Config& c) {
    c.MCP.AuditLog = dir.path() + "/missing/audit.log";
    c.MCP.AuditRequired = true;
  });
  json::value created = s.call(taskCall("install_package", "ok", R"(,"task":{})"), "alice", "2025-11-25");
  const std::string id(created.at("result").at("task").at("taskId").as_string());
  s.runQueued();
  EXPECT_EQ(s.call(rpc("tasks/get", taskParams(id)), "alice", "2025-11-25").at("result").at("status"),
            json::value("failed"));
  EXPECT_EQ(text(s.call(rpc("tasks/result", taskParams(id)), "alice", "2025-11-25").at("error")),
            R"({"code":-32000,"message":"Audit record could not be written; mcp.audit_required refuses tools that )"
            R"(change the host"})");
  EXPECT_EQ(s.records(),
            (std::vector<std::string>{"alice install_package started", "alice install_package rpc_error"}));
}

TEST(Tasks, TheExtensionOfTheStatelessRevision) {
  TaskServer s;
  // Every call here is shown as a task, however quick: the grace has its own test below.
  TaskLimits shownAtOnce;
  shownAtOnce.answerGrace = 0ms;
  s.server().tasks = std::make_shared<TaskStore>(systemClock(), shownAtOnce);
  const std::string revision = "2026-07-28";
  const std::string serverInfo =
      R"({"io.modelcontextprotocol/serverInfo":{"name":"LUMA MCP Server","version":"1.0.0"}})";
  json::value created = s.call(taskCall("host_logs", "ok", "," + kExtension), "alice", revision);
  const json::object& task = created.at("result").as_object();
  EXPECT_EQ(task.at("resultType"), json::value("task"));
  EXPECT_EQ(task.at("status"), json::value("working"));
  EXPECT_EQ(text(task.at("ttlMs")), "3600000");
  EXPECT_EQ(text(task.at("pollIntervalMs")), "2000");
  EXPECT_EQ(task.at("_meta"), J(serverInfo));
  const std::string id(task.at("taskId").as_string());
  s.runQueued();
  json::value got = s.call(rpc("tasks/get", taskParams(id, "," + kExtension)), "alice", revision);
  EXPECT_EQ(got.at("result").at("resultType"), json::value("complete"));
  EXPECT_EQ(got.at("result").at("status"), json::value("completed"));
  EXPECT_EQ(got.at("result").at("result").at("isError"), json::value(false));
  EXPECT_EQ(text(errorCode(s.call(rpc("tasks/get", taskParams(id, "," + kExtension)), "bob", revision))), "-32602");
  // Nothing waits for input: an update is acknowledged for the owner only.
  const std::string update = taskParams(id, R"(,"inputResponses":{"x":{}},)" + kExtension);
  EXPECT_EQ(s.call(rpc("tasks/update", update), "alice", revision).at("result").at("resultType"),
            json::value("complete"));
  EXPECT_EQ(text(errorCode(s.call(rpc("tasks/update", update), "bob", revision))), "-32602");

  // A tool's failure is a completed task there; cancelling an ended task is acknowledged.
  json::value failing = s.call(taskCall("host_logs", "fail", "," + kExtension), "alice", revision);
  const std::string failed(failing.at("result").at("taskId").as_string());
  s.runQueued();
  got = s.call(rpc("tasks/get", taskParams(failed, "," + kExtension)), "alice", revision);
  EXPECT_EQ(got.at("result").at("status"), json::value("completed"));
  EXPECT_EQ(got.at("result").at("result").at("isError"), json::value(true));
  EXPECT_EQ(s.call(rpc("tasks/cancel", taskParams(failed, "," + kExtension)), "alice", revision).at("result"),
            J(R"({"resultType":"complete","_meta":)" + serverInfo + "}"));

  // Without the extension: a plain call, and no task methods.
  std::optional<ServerReply> plain = s.send(taskCall("host_logs", "ok", "," + kNoExtension), "alice", revision);
  EXPECT_FALSE(plain);
  s.runQueued();
  json::value refused = s.call(rpc("tasks/get", taskParams(id, "," + kNoExtension)), "alice", revision);
  EXPECT_EQ(refused.at("error"),
            J(R"({"code":-32021,"message":"Missing required client capability","data":{"requiredCapabilities":)"
              R"({"extensions":{"io.modelcontextprotocol/tasks":{}}}}})"));
  // A quick tool is answered at once, as the server's choice.
  EXPECT_EQ(s.call(taskCall("list_commands", "ok", "," + kExtension), "alice", revision).at("result").at("resultType"),
            json::value("complete"));
}

// In the extension a call that ends within the grace is answered with its result, as the plain
// call would be, and leaves no task behind (nor pushes one of its owner's tasks out); a call
// still running when the grace has passed is answered with its task.
TEST(Tasks, TheExtensionAnswersACallThatEndsWithinTheGraceWithItsResult) {
  TaskServer s;
  TaskLimits limits;
  limits.answerGrace = 300ms;
  limits.waiterWatchEvery = 20ms;
  limits.maxFinished = 1;
  s.server().tasks = std::make_shared<TaskStore>(systemClock(), limits);
  TaskStore& store = *s.server().tasks;
  const std::string revision = "2026-07-28";

  test::resetBlockedStubs();
  std::promise<ServerReply> replied;
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.send(taskCall("host_logs", "block", "," + kExtension), "alice", revision,
                      [&](ServerReply r) { replied.set_value(std::move(r)); }));
  std::thread worker([work = s.takeQueued()] {
    for (auto& w : work) w();
  });
  std::future<ServerReply> slow = replied.get_future();
  ASSERT_EQ(slow.wait_for(5s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
  json::value task = test::bodyJSON(slow.get());
  EXPECT_EQ(task.at("result").at("resultType"), json::value("task")) << text(task);
  EXPECT_EQ(task.at("result").at("status"), json::value("working"));
  const std::string id(task.at("result").at("taskId").as_string());
  test::releaseBlockedStubs();
  worker.join();
  EXPECT_EQ(s.call(rpc("tasks/get", taskParams(id, "," + kExtension)), "alice", revision).at("result").at("status"),
            json::value("completed"));

  // Quick calls: the same reply as without the extension, whether the tool succeeds or reports
  // an error.
  for (const char* mode : {"ok", "fail"}) {
    json::value direct = s.call(taskCall("host_logs", mode, "," + kExtension), "alice", revision);
    json::value plain = s.call(taskCall("host_logs", mode, "," + kNoExtension), "alice", revision);
    EXPECT_EQ(direct.at("result").at("resultType"), json::value("complete")) << mode;
    EXPECT_EQ(direct, plain) << mode;
  }
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.inFlight(), 0u);
  EXPECT_EQ(store.waiting("alice"), 0u);
  // The one task kept (at most one finished per key here) is still the slow call's.
  EXPECT_EQ(s.call(rpc("tasks/get", taskParams(id, "," + kExtension)), "alice", revision).at("result").at("status"),
            json::value("completed"));
  EXPECT_EQ(s.records(), (std::vector<std::string>{"alice host_logs ok", "alice host_logs ok", "alice host_logs ok",
                                                   "alice host_logs tool_error", "alice host_logs tool_error"}));
}

// A reply that writes a stored outcome holds its bytes until it is sent: past 64 MiB in flight
// for one key, its tasks/result is the busy reply, while another key's replies still go.
TEST(Tasks, RepliesInFlightAreBoundedPerKeyInBytes) {
  TaskServer s;
  const std::string big(4 << 20, 'x');
  auto bigTask = [&](const std::string& who) {
    json::value created =
        s.call(rpc("tools/call", R"("name":"host_logs","arguments":{"mode":"ok","text":")" + big + R"("},"task":{})"),
               who, "2025-11-25");
    s.runQueued();
    return std::string(created.at("result").at("task").at("taskId").as_string());
  };
  const std::string mine = bigTask("alice"), theirs = bigTask("bob");
  auto fetch = [&](const std::string& who, const std::string& id) {
    std::optional<ServerReply> r = s.send(rpc("tasks/result", taskParams(id)), who, "2025-11-25");
    EXPECT_TRUE(r);
    return r ? std::move(*r) : ServerReply{};
  };
  std::vector<ServerReply> sending;  // replies not yet sent: each holds its outcome
  while (sending.size() < 40) {
    ServerReply r = fetch("alice", mine);
    if (r.status != 200) {
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(test::bodyJSON(r).at("error").at("message"),
                json::value("Server busy: too many task results are being sent"));
      break;
    }
    EXPECT_TRUE(r.source);
    sending.push_back(std::move(r));
  }
  // Each holds a little over 4 MiB (its text, and the data it was written from).
  EXPECT_GE(sending.size(), 7u);
  EXPECT_LT(sending.size(), 16u);
  EXPECT_EQ(fetch("bob", theirs).status, 200);
  sending.pop_back();
  EXPECT_EQ(fetch("alice", mine).status, 200);
}

// Clients that create tasks and wait for their results at once, on a listening server: each gets
// its own task's outcome, from the worker that ends it, and no other key's.
TEST(TasksConcurrency, ManyClientsRunAndFetchTasksAtOnce) {
  test::ScopedToolTable tools(taskTable());
  test::RunningServer server(test::ServerOptions().with([](Config& c) { c.MCP.Keys = {key("alice"), key("bob")}; }));
  constexpr int kClients = 8, kTasks = 10;
  std::atomic<int> fetched{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, who = std::string(i % 2 ? "alice" : "bob")] {
      const std::string other = who == "alice" ? "bob" : "alice";
      test::RawConnection c(server.port());
      auto post = [&](const std::string& as, const std::string& body) {
        auto r = c.exchange(
            test::rawPost("/mcp/tools", body, "X-API-Key: " + as + "-secret\r\nMCP-Protocol-Version: 2025-11-25\r\n"),
            5s);
        return r ? *json::parse(r->body) : json::value();
      };
      for (int j = 0; j < kTasks; ++j) {
        json::value created = post(who, taskCall("host_logs", "ok", R"(,"task":{})"));
        const json::value* task = created.is_object() ? created.at("result").as_object().if_contains("task") : nullptr;
        if (!task) continue;
        const std::string id(task->at("taskId").as_string());
        json::value result = post(who, rpc("tasks/result", taskParams(id)));
        if (result.at("result").at("_meta").at("io.modelcontextprotocol/related-task").at("taskId") == json::value(id))
          ++fetched;
        EXPECT_TRUE(post(other, rpc("tasks/result", taskParams(id))).as_object().contains("error"));
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(fetched.load(), kClients * kTasks);
}

// Requests waiting for tasks hold connections: one key's are bounded across its tasks (so they
// leave room under a small connection cap: health still answers), and a client that closes its
// connection gives its place back within a second, while the task runs on.
TEST(TasksConcurrency, WaitersAreBoundedPerKeyAndLeaveWithTheirClients) {
  test::ScopedToolTable tools(taskTable());
  test::resetBlockedStubs();
  // A small connection cap, which the key's waiters must not fill.
  test::RunningServer server(test::ServerOptions().with([](Config& c) {
    c.MCP.Keys = {key("alice")};
    c.MCP.MaxConnections = 24;
  }));
  const std::string headers = "X-API-Key: alice-secret\r\nMCP-Protocol-Version: 2025-11-25\r\n";
  std::vector<std::string> ids;
  test::RawConnection c(server.port());
  for (int i = 0; i < 2; ++i) {
    auto r = c.exchange(test::rawPost("/mcp/tools", taskCall("host_logs", "block", R"(,"task":{})"), headers), 5s);
    ASSERT_TRUE(r);
    ids.emplace_back(json::parse(r->body)->at("result").at("task").at("taskId").as_string());
  }
  auto waitFor = [&](const std::string& id) {
    auto w = std::make_unique<test::RawConnection>(server.port());
    EXPECT_TRUE(w->send(test::rawPost("/mcp/tools", rpc("tasks/result", taskParams(id)), headers)));
    return w;
  };
  // 8 per task, 16 for the key: the next is refused at once.
  std::vector<std::unique_ptr<test::RawConnection>> waiters;
  for (int i = 0; i < 16; ++i) waiters.push_back(waitFor(ids[i % 2]));
  ASSERT_TRUE(test::eventually([&] { return test::blockedStubCount() == 2; }, 2s));
  for (auto& w : waiters) EXPECT_FALSE(w->read(false, 10ms));
  bool refused = test::eventually(
      [&] {
        auto r = waitFor(ids[0])->read(false, 500ms);
        return r && r->status == 503 &&
               r->body.find("Server busy: too many requests wait for this task") != std::string::npos;
      },
      2s);
  EXPECT_TRUE(refused);
  test::RawConnection probe(server.port());
  auto health = probe.exchange("GET /mcp/health HTTP/1.1\r\nHost: h\r\n\r\n", 2s);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  const auto closed = std::chrono::steady_clock::now();
  waiters.clear();
  // The first request the key's waiters admit again: one not answered at once.
  std::unique_ptr<test::RawConnection> waiting;
  auto admitted = closed;
  EXPECT_TRUE(test::eventually(
      [&] {
        admitted = std::chrono::steady_clock::now();
        waiting = waitFor(ids[1]);
        return !waiting->read(false, 300ms);
      },
      3s));
  EXPECT_LT(admitted - closed, 1s);

  test::releaseBlockedStubs();
  auto r = waiting->read(false, 2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)->at("result").at("_meta").at("io.modelcontextprotocol/related-task").at("taskId"),
            json::value(ids[1]));
}

}  // namespace
}  // namespace luma
