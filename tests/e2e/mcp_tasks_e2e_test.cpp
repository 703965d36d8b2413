// An install that takes longer than any request may wait, fetched through a task by the 2.x
// client package (tests/e2e/sdk/tasks.mjs) at each revision that has tasks, against the real,
// keyed service with a fake apt-get whose install takes LUMA_E2E_TASK_INSTALL_SECONDS (default
// 8; the client's requests time out after 3 s, so no request can have waited for it). Another
// key cannot see the task; the audit trail holds the install as it holds a plain one.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "e2e/node_clients.h"
#include "support/luma_process.h"
#include "support/child.h"
#include "support/test_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

class MCPTasksE2E : public ::testing::TestWithParam<const char*> {};

int installSeconds() {
  const char* set = std::getenv("LUMA_E2E_TASK_INSTALL_SECONDS");
  int seconds = set ? std::atoi(set) : 0;
  return seconds > 0 ? seconds : 8;
}

TEST_P(MCPTasksE2E, AnInstallThroughATask) {
  LUMA_REQUIRE_NODE_MODULE("@modelcontextprotocol/client", "the MCP clients are");
  const std::string node = LUMA_NODE;
  const std::string sdk = LUMA_SDK_DIR;

  test::TempDir work;
  const std::string audit = work.path() + "/audit.log";
  stress::LumaOptions options;
  options.apiKey = "e2e-owner-key";
  options.fakePrograms = true;
  options.mcpYAML = "  keys:\n    - name: other\n      key: e2e-other-key\n  audit_log: " + audit + "\n";
  stress::Luma luma(options);
  const int seconds = installSeconds();
  // The real install (not the dry run) takes its time; everything else is the shared fake's.
  luma.addProgram("apt-get", "for a in \"$@\"; do case \"$a\" in --dry-run | -s | --simulate) exec " +
                                 test::fixture("bin/apt-get") +
                                 " \"$@\" ;; esac; done\n[ \"${1:-}\" = install ] && sleep " + std::to_string(seconds) +
                                 "\nexec " + test::fixture("bin/apt-get") + " \"$@\"\n");
  ASSERT_TRUE(luma.ready()) << luma.log();
  const std::string url = "http://127.0.0.1:" + std::to_string(luma.port()) + "/mcp/tools";

  test::Child client({node, sdk + "/tasks.mjs", url, options.apiKey, "e2e-other-key", GetParam()}, {},
                     work.path() + "/client.out");
  auto status = client.wait(std::chrono::seconds(seconds + 60));
  ASSERT_TRUE(status.has_value()) << "the client did not finish:\n" << test::readFile(work.path() + "/client.out");
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 77) GTEST_SKIP() << test::readFile(work.path() + "/client.out");
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "client:\n"
      << test::readFile(work.path() + "/client.out") << "\nluma:\n"
      << luma.log();

  // The install is in the trail under its key: before it ran, and with its outcome; the task
  // methods are no tool calls, so the other key left no record.
  std::vector<std::string> installs;
  const std::string trail = test::readFile(audit);
  for (std::string_view line : split(trail, '\n')) {
    if (line.find(R"("tool":"install_package")") == std::string_view::npos) continue;
    EXPECT_NE(line.find(R"("key":"default")"), std::string_view::npos) << line;
    EXPECT_NE(line.find(R"("dry_run":"false")"), std::string_view::npos) << line;
    size_t outcome = line.find(R"("outcome":")");
    ASSERT_NE(outcome, std::string_view::npos) << line;
    installs.emplace_back(line.substr(outcome + 11, line.find('"', outcome + 11) - outcome - 11));
  }
  EXPECT_EQ(installs, (std::vector<std::string>{"started", "ok"})) << trail;
  EXPECT_EQ(trail.find(R"("key":"other")"), std::string::npos) << trail;
}

// tasks/cancel of a read-only tool's task ends its programs at once (the fake du sleeps for a
// minute) in each revision, and the task ends cancelled.
TEST(MCPTaskCancelE2E, ACancelledTaskLeavesNoProgramBehind) {
  stress::LumaOptions options;
  options.apiKey = "e2e-key";
  options.fakePrograms = true;
  stress::Luma luma(options);
  // du leaves its program's pid where the test finds it, and waits for it.
  const std::string pidFile = luma.dir() + "/sleep.pid";
  luma.addProgram("du",
                  "sleep 60 &\necho $! > " + pidFile + ".part && mv " + pidFile + ".part " + pidFile + "\nwait\n");
  // Whether process `pid` is still there (a zombie waiting for its reaper is not).
  auto alive = [](const std::string& pid) {
    std::string stat = test::readFile("/proc/" + pid + "/stat");
    size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
  };
  ASSERT_TRUE(luma.ready()) << luma.log();
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":)"
      R"({"name":"t","version":"1"},"io.modelcontextprotocol/clientCapabilities":{"extensions":)"
      R"({"io.modelcontextprotocol/tasks":{}}}})";
  for (const std::string revision : {"2025-11-25", "2026-07-28"}) {
    SCOPED_TRACE(revision);
    const bool modern = revision == "2026-07-28";
    stress::Client c(luma.port());
    auto post = [&](const std::string& method, const std::string& params) {
      std::string headers = "X-API-Key: e2e-key\r\nMCP-Protocol-Version: " + revision + "\r\n";
      if (modern)
        headers += "Mcp-Method: " + method + "\r\n" + (method == "tools/call" ? "Mcp-Name: top_directories\r\n" : "");
      std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":{)" + params +
                         (modern ? "," + meta : "") + "}}";
      auto r = c.exchange(stress::postRequest("/mcp/tools", body, headers), 5s);
      EXPECT_TRUE(r && r->status == 200) << body << "\n" << (r ? r->body : "no reply");
      Result<json::value> doc = r ? json::parse(r->body) : Result<json::value>(json::value());
      return doc ? *doc : json::value();
    };
    // Gone before the call: in the extension the task is shown only once the call has run a while.
    ::unlink(pidFile.c_str());
    json::value created =
        post("tools/call", std::string(R"("name":"top_directories","arguments":{})") + (modern ? "" : R"(,"task":{})"));
    const json::value& task = modern ? created.at("result") : created.at("result").at("task");
    const std::string id(task.at("taskId").as_string());
    ASSERT_TRUE(test::eventually([&] { return !test::readFile(pidFile).empty(); }, 5s)) << "du never started";
    const std::string pid(trim(test::readFile(pidFile), kASCIISpace));
    ASSERT_TRUE(alive(pid));
    const auto cancelled = std::chrono::steady_clock::now();
    json::value answer = post("tasks/cancel", R"("taskId":")" + id + "\"");
    if (!modern) {
      EXPECT_EQ(answer.at("result").at("status"), json::value("cancelled")) << answer;
    }
    // Gone at SIGTERM, well within the grace before SIGKILL.
    EXPECT_TRUE(test::eventually([&] { return !alive(pid) && luma.children().empty(); }, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);
    EXPECT_TRUE(test::eventually(
        [&] {
          return post("tasks/get", R"("taskId":")" + id + "\"").at("result").at("status") == json::value("cancelled");
        },
        2s));
  }
}

INSTANTIATE_TEST_SUITE_P(Revisions, MCPTasksE2E, ::testing::Values("2025-11-25", "2026-07-28"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return "at_" + name;
                         });

}  // namespace
}  // namespace luma
