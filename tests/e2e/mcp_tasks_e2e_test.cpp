// An install that takes longer than any request may wait, fetched through a task by the 2.x
// client package (tests/e2e/sdk/tasks.mjs) at each revision that has tasks, against the real,
// keyed service with a fake apt-get whose install takes LUMA_E2E_TASK_INSTALL_SECONDS (default
// 8; the client's requests time out after 3 s, so no request can have waited for it). Another
// key cannot see the task; the audit trail holds the install as it holds a plain one.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "stress/stress_support.h"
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
  const std::string node = LUMA_NODE;
  if (node.empty() || node.ends_with("NOTFOUND"))
    GTEST_SKIP() << "node is not installed (scripts/bootstrap installs it)";
  const std::string sdk = LUMA_SDK_DIR;
  ASSERT_TRUE(std::filesystem::exists(sdk + "/node_modules/@modelcontextprotocol/client"))
      << "the MCP clients are not installed under " << sdk << ": run scripts/bootstrap";

  test::TempDir work;
  const std::string audit = work.path() + "/audit.log";
  stress::LumaOptions options;
  options.apiKey = "e2e-owner-key";
  options.fakePrograms = true;
  options.mcpYAML = "  keys:\n    - name: other\n      key: e2e-other-key\n  audit_log: " + audit + "\n";
  stress::Luma luma(options);
  const int seconds = installSeconds();
  // The real install (not the dry run) takes its time; everything else is the shared fake's.
  luma.addProgram("apt-get",
                  "for a in \"$@\"; do case \"$a\" in --dry-run | -s | --simulate) exec " + test::fixture("bin/apt-get") +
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

INSTANTIATE_TEST_SUITE_P(Revisions, MCPTasksE2E, ::testing::Values("2025-11-25", "2026-07-28"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return "at_" + name;
                         });

}  // namespace
}  // namespace luma
