// Every listed tool of the real binary called through the official MCP TypeScript SDK client
// (tests/e2e/sdk/output_schemas.mjs), which checks each structured result against the tool's
// outputSchema whenever the negotiated revision shows one. The host programs are the fakes of
// tests/fixtures/bin, so the docker and package tools reach their success paths too.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "e2e/node_clients.h"
#include "support/luma_process.h"
#include "support/child.h"
#include "support/test_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

void put(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(MCPOutputSchemasE2E, EveryToolThroughAValidatingClient) {
  LUMA_REQUIRE_NODE_MODULE("@modelcontextprotocol/sdk", "the MCP SDK is");
  const std::string node = LUMA_NODE;
  const std::string sdk = LUMA_SDK_DIR;

  stress::LumaOptions o;
  o.apiKey = "e2e-key";
  o.fakePrograms = true;
  o.monitoringYAML = "monitoring:\n  enabled: true\n  interval_seconds: 3600\n  network:\n    enabled: true\n";
  stress::Luma luma(o);
  const std::string fake = luma.dir() + "/fake/";
  put(fake + "docker.ps.out", "abc|web|nginx|Up 1 hour|running|2025-03-01 14:05:09 +0000 UTC\n");
  put(fake + "docker.inspect_web.out", R"([{"Id":"abc","Config":{"Env":["TOKEN=secret"]}}])"
                                       "\n");
  put(fake + "docker.stats_web.out", "0.05%|12.5MiB / 1.944GiB|0.63%|1.2kB / 0B|8.19kB / 4.1kB\n");
  put(fake + "docker.inspect_old.out", "[]\n");
  put(fake + "docker.stats_old.status", "1");
  put(fake + "docker.logs_web.out", "GET / 200\n");
  luma.addProgram("uptime", "echo ' 10:00 up 3 days'\n");
  // The real du over /tmp fails while other tests create and remove files there.
  luma.addProgram("du",
                  "case \"$1 $2\" in '-sh /var/log') printf '12M\\t/var/log\\n4.0K\\t/tmp\\n' ;; "
                  "*) exec /usr/bin/du \"$@\" ;; esac\n");
  luma.addProgram("free", "echo partial; echo broken >&2; exit 3\n");
  // appstream's recorded plan upgrades another package: a refusal that carries the analysis.
  luma.addProgram("apt-get", "case \" $* \" in\n  *' --dry-run '*appstream*) LUMA_FAKE_APT_PLAN=\"" +
                                 test::fixture("apt/appstream-upgrade") +
                                 "\"; export LUMA_FAKE_APT_PLAN ;;\nesac\nexec \"" + test::fixture("bin/apt-get") +
                                 "\" \"$@\"\n");
  ASSERT_TRUE(luma.ready()) << luma.log();

  test::TempDir out;
  test::Child client({node, sdk + "/output_schemas.mjs",
                      "http://127.0.0.1:" + std::to_string(luma.port()) + "/mcp/tools", "e2e-key", out.path()},
                     {}, out.path() + "/client.err");
  auto status = client.wait(60s);
  ASSERT_TRUE(status.has_value()) << "the SDK client did not finish";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "client:\n"
      << test::readFile(out.path() + "/client.err") << "\nluma:\n"
      << luma.log();

  Result<json::value> summary = json::parse(test::readFile(out.path() + "/summary.json"));
  ASSERT_TRUE(summary.ok()) << test::readFile(out.path() + "/client.err");
  const json::value& negotiated = summary->at("negotiated");
  RecordProperty("negotiated", std::string(negotiated.as_string()));
  // Output schemas come with 2025-06-18; a server that negotiates an older revision shows none,
  // and the client then has nothing to check.
  if (negotiated != "2024-11-05" && negotiated != "2025-03-26") {
    EXPECT_EQ(summary->at("schemas"), json::value(true));
    EXPECT_GT(summary->at("validated").to_number<double>(), 0);
  } else {
    EXPECT_EQ(summary->at("schemas"), json::value(false));
  }
}

}  // namespace
}  // namespace luma
