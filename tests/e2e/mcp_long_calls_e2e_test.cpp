// Long tool calls against the real binary: an install that outlasts the official SDK client's
// 60 s request time-out finishes for that client through progress notifications, and a call
// that its client cancels or walks away from leaves no host program behind. The host programs
// are the fakes of tests/fixtures/bin and the test's own.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "e2e/node_clients.h"
#include "support/luma_process.h"
#include "support/child.h"
#include "support/test_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

// Whether the process runs: it exists and is not a zombie that waits for the init process (to
// which it passed when its parent ended) to reap it.
bool alive(pid_t pid) {
  std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The pid a fake program wrote to `path` once it started, or -1 when none within 10 s.
pid_t startedPID(const std::string& path) {
  pid_t pid = -1;
  test::eventually(
      [&] {
        std::string text = test::readFile(path);
        if (text.empty() || text.back() != '\n') return false;
        pid = std::stoi(text);
        return true;
      },
      10s);
  return pid;
}

// A fake host program that writes its pid to `pidFile`, then waits for a long time.
std::string waitingProgram(const std::string& pidFile) { return "echo $$ > '" + pidFile + "'\nexec sleep 300\n"; }

// Whether an audit line of the log records `tool` with `outcome`.
bool auditSays(const std::string& log, const std::string& tool, const std::string& outcome) {
  for (std::string_view line : split(log, '\n')) {
    if (line.find("[AUDIT] ") != std::string_view::npos &&
        line.find("\"tool\":\"" + tool + "\"") != std::string_view::npos &&
        line.find("\"outcome\":\"" + outcome + "\"") != std::string_view::npos)
      return true;
  }
  return false;
}

std::string keyHeader(const std::string& key) { return "X-API-Key: " + key + "\r\n"; }

// The key and a revision that has cancellation (a request that declares none keeps its old answer).
std::string declared(const std::string& key) { return keyHeader(key) + "MCP-Protocol-Version: 2025-11-25\r\n"; }

std::string cancellation(int id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(id) +
         R"(,"reason":"user stopped it"}})";
}

TEST(MCPCancellationE2E, ACancelledCommandLeavesNoProcessAndOnlyItsKeyCancels) {
  stress::LumaOptions o;
  o.fakePrograms = true;
  o.mcpYAML = "  keys:\n    - name: alice\n      key: alice-key\n    - name: bob\n      key: bob-key\n";
  stress::Luma luma(o);
  const std::string pidFile = luma.dir() + "/uptime.pid";
  luma.addProgram("uptime", waitingProgram(pidFile));
  ASSERT_TRUE(luma.ready()) << luma.log();

  stress::Client call(luma.port());
  ASSERT_TRUE(call.send(stress::postRequest(
      "/mcp/tools", stress::toolCall(5, "execute_command", R"({"command":"uptime"})"), keyHeader("alice-key"))));
  pid_t pid = startedPID(pidFile);
  ASSERT_GT(pid, 0) << luma.log();

  // Another key's cancellation of the same request id, and alice's of another id, reach nothing.
  struct Cancel {
    std::string key;
    int id;
  } strays[] = {{"bob-key", 5}, {"alice-key", 6}};
  for (const Cancel& c : strays) {
    stress::Client other(luma.port());
    auto r = other.exchange(stress::postRequest("/mcp/tools", cancellation(c.id), declared(c.key)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
    EXPECT_EQ(r->body, "");
  }
  // A request that declares no revision gets the answer it always got, and cancels nothing.
  {
    stress::Client legacy(luma.port());
    auto r = legacy.exchange(stress::postRequest("/mcp/tools", cancellation(5), keyHeader("alice-key")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find(R"("code":-32601,"message":"Method not found: notifications/cancelled")"), std::string::npos)
        << r->body;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(alive(pid)) << "a cancellation of another key or request ended the command";

  stress::Client owner(luma.port());
  auto start = std::chrono::steady_clock::now();
  auto r = owner.exchange(stress::postRequest("/mcp/tools", cancellation(5), declared("alice-key")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  // The group is gone within the grace (SIGTERM now, SIGKILL after 2 s).
  EXPECT_TRUE(test::eventually([&] { return !alive(pid); }, 2500ms)) << "the command's process is still there";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  auto answered = call.read(false, 5s);
  ASSERT_TRUE(answered) << luma.log();
  EXPECT_EQ(answered->status, 200);
  EXPECT_TRUE(test::eventually([&] { return auditSays(luma.log(), "execute_command", "cancelled"); }, 2s))
      << luma.log();
  EXPECT_NE(luma.log().find("[MCP] Cancellation of request 5 from 127.0.0.1:"), std::string::npos);
}

// Closing the connection cancels the call, whether it waits for one JSON reply or reads the
// call's event stream (where closing the stream is how a client cancels).
TEST(MCPCancellationE2E, AClientThatLeavesDuringTopDirectoriesLeavesNoDu) {
  stress::LumaOptions o;
  o.fakePrograms = true;
  stress::Luma luma(o);
  const std::string pidFile = luma.dir() + "/du.pid";
  luma.addProgram("du", waitingProgram(pidFile));
  ASSERT_TRUE(luma.ready()) << luma.log();

  struct Case {
    const char* label;
    std::string body;
    std::string headers;
  } cases[] = {
      {"one JSON reply", stress::toolCall(1, "top_directories"), ""},
      {"event stream",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"top_directories","arguments":{},)"
       R"("_meta":{"progressToken":"t"}}})",
       "Accept: application/json, text/event-stream\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(pidFile);
    pid_t pid = -1;
    {
      stress::Client call(luma.port());
      ASSERT_TRUE(call.send(stress::postRequest("/mcp/tools", c.body, c.headers)));
      pid = startedPID(pidFile);
      ASSERT_GT(pid, 0) << luma.log();
    }  // the client closes its connection mid-call
    // Ended at once: well within the grace of a SIGTERM.
    EXPECT_TRUE(test::eventually([&] { return !alive(pid); }, 2s)) << "du is still there\n" << luma.log();
  }
  EXPECT_TRUE(test::eventually(
      [&] {
        return stress::countOf(
                   luma.log(),
                   R"("tool":"top_directories","arguments":{},"decision":"allowed","outcome":"cancelled")") == 2;
      },
      2s))
      << luma.log();
}

// Host-changing work is never cut short: an install whose client leaves mid-install (or cancels
// it) runs to its end, and the audit record tells its real outcome.
TEST(MCPCancellationE2E, AnInstallWhoseClientLeavesRunsToItsEnd) {
  stress::LumaOptions o;
  o.fakePrograms = true;
  o.env = {"LUMA_FAKE_APT_INSTALL_SECONDS=2"};
  stress::Luma luma(o);
  ASSERT_TRUE(luma.ready()) << luma.log();
  {
    stress::Client call(luma.port());
    ASSERT_TRUE(call.send(
        stress::postRequest("/mcp/tools",
                            R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"install_package",)"
                            R"("arguments":{"package":"htop","dry_run":"false"},"_meta":{"progressToken":9}}})",
                            "Accept: application/json, text/event-stream\r\n")));
    // The real install has started (its arguments hold --no-upgrade; the dry run's do not).
    ASSERT_TRUE(test::eventually(
        [&] { return test::readFile(luma.fakeLog()).find("--no-upgrade") != std::string::npos; }, 10s));
    stress::Client other(luma.port());
    auto r = other.exchange(stress::postRequest("/mcp/tools", cancellation(9), "MCP-Protocol-Version: 2025-11-25\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
  }  // and the client leaves
  EXPECT_TRUE(test::eventually([&] { return auditSays(luma.log(), "install_package", "ok"); }, 10s)) << luma.log();
  EXPECT_FALSE(auditSays(luma.log(), "install_package", "cancelled")) << luma.log();
}

// 150 s of installing, well past the client's 60 s request time-out: the official SDK client
// with resetTimeoutOnProgress still gets the install's result. The only slow test: its own
// ctest time-out.
TEST(MCPSlowInstallE2E, SDKClientGetsTheResultThroughProgress) {
  LUMA_REQUIRE_NODE_MODULE("@modelcontextprotocol/sdk", "the MCP SDK is");
  const std::string node = LUMA_NODE;
  const std::string sdk = LUMA_SDK_DIR;

  stress::LumaOptions o;
  o.apiKey = "e2e-key";
  o.fakePrograms = true;
  o.env = {"LUMA_FAKE_APT_INSTALL_SECONDS=150"};
  stress::Luma luma(o);
  ASSERT_TRUE(luma.ready()) << luma.log();

  test::TempDir out;
  test::Child client({node, sdk + "/long_calls.mjs", "http://127.0.0.1:" + std::to_string(luma.port()) + "/mcp/tools",
                      "e2e-key", "curl"},
                     {}, out.path() + "/client.err");
  auto status = client.wait(200s);
  ASSERT_TRUE(status.has_value()) << "the SDK client did not finish";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "client:\n"
      << test::readFile(out.path() + "/client.err") << "\nluma:\n"
      << luma.log();
  EXPECT_TRUE(auditSays(luma.log(), "install_package", "ok")) << luma.log();
}

}  // namespace
}  // namespace luma
