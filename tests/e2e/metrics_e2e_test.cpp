// The metrics listener of the real binary against the real Prometheus tools: promtool accepts a
// live scrape, and a Prometheus server started here scrapes luma and answers queries about it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "config/build_info.h"
#include "support/luma_process.h"
#include "support/child.h"
#include "support/test_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

// True only if the file exists and this user may execute it, so a missing tool leads to a skip and
// not to a failed launch.
bool installed(const char* path) { return access(path, X_OK) == 0; }

// A failed request and any status but 200 both give an empty string, so polling callers can search
// the text without handling errors while a server is still starting.
std::string get(const std::string& url) {
  Result<HTTPClientResponse> reply = sharedHTTPClient().get(url);
  return reply && reply->status == 200 ? reply->body : std::string();
}

// luma with monitoring (one cycle at start), MCP and the metrics listener on free ports.
struct MeteredLuma {
  // Must stay above luma: members are initialized in declaration order, and the lambda that builds
  // luma's options reads this port.
  int metricsPort = stress::freePort();
  stress::Luma luma{[this] {
    stress::LumaOptions o;
    // With an hour between cycles, only the one at start falls within a test.
    o.monitoringYAML = "monitoring:\n  enabled: true\n  interval_seconds: 3600\n  network:\n    enabled: true\n";
    o.extraYAML = fmt::format("metrics:\n  enabled: true\n  listen: \"127.0.0.1:{}\"\n", metricsPort);
    return o;
  }()};
  std::string url() const { return fmt::format("http://127.0.0.1:{}/metrics", metricsPort); }
};

TEST(MetricsE2E, PromtoolAcceptsALiveScrape) {
  if (!installed("/usr/bin/promtool")) GTEST_SKIP() << "promtool is not installed (scripts/bootstrap test)";
  MeteredLuma m;
  ASSERT_TRUE(m.luma.ready());
  // Series of every kind: a tool call (counter and histogram), an unknown tool, HTTP codes.
  stress::Client client(m.luma.port());
  // The three requests share one client that stays open during the scrape, which is why the
  // connection gauge is expected to be 1. Each counter below is touched by a single request.
  ASSERT_TRUE(client.exchange(stress::postRequest("/mcp/tools", stress::toolCall(1, "list_commands"))));
  ASSERT_TRUE(client.exchange(stress::postRequest("/mcp/tools", stress::toolCall(2, "no_such_tool"))));
  ASSERT_TRUE(client.exchange(stress::getRequest("/nowhere")));
  std::string text;
  ASSERT_TRUE(test::eventually(
      [&] {
        // The monitoring cycle finishes in its own time, so the scrape is repeated until its CPU
        // series is there. The leading newline matches a sample line and not the "# HELP" or "#
        // TYPE" line that names the same metric.
        text = get(m.url());
        return text.find("\nluma_cpu_usage_percent ") != std::string::npos;
      },
      10s))
      << text;
  // The newline after the 1 makes the count exact; without it 10 would match as well.
  EXPECT_NE(text.find("luma_tool_calls_total{tool=\"list_commands\",outcome=\"ok\"} 1\n"), std::string::npos) << text;
  // The tool name that was called does not appear as a label: no_such_tool is counted under
  // "unknown".
  EXPECT_NE(text.find("luma_tool_calls_total{tool=\"unknown\",outcome=\"rpc_error\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("luma_tool_call_duration_seconds_count{tool=\"list_commands\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("luma_mcp_requests_total{code=\"404\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("luma_mcp_connections 1\n"), std::string::npos);
  EXPECT_NE(text.find("luma_heartbeats_total{result=\"ok\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("\nluma_network_receive_kbytes_per_second "), std::string::npos);

  test::TempDir dir;
  std::string scrape = dir.write("scrape.txt", text);
  // The scrape's path arrives as $0, so it needs no quoting inside the script. The exec makes the
  // exit status promtool's own.
  test::Child promtool({"/bin/sh", "-c", "exec /usr/bin/promtool check metrics <\"$0\" >\"$0.out\" 2>&1", scrape}, {},
                       dir.path() + "/err");
  std::optional<int> status = promtool.wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << test::readFile(scrape + ".out");
  // Both output streams go to this file, so even a remark that leaves the exit status at 0 fails
  // the test.
  EXPECT_EQ(test::readFile(scrape + ".out"), "");
}

TEST(MetricsE2E, PrometheusScrapesLuma) {
  if (!installed("/usr/bin/prometheus")) GTEST_SKIP() << "prometheus is not installed (scripts/bootstrap test)";
  MeteredLuma m;
  ASSERT_TRUE(m.luma.ready());
  test::TempDir dir;
  int port = stress::freePort();
  // Scraping every second lets data arrive early in the 60-second wait below; the default interval
  // is a whole minute.
  std::string config =
      dir.write("prometheus.yml", fmt::format("global:\n  scrape_interval: 1s\n"
                                              "scrape_configs:\n  - job_name: luma\n"
                                              "    static_configs:\n      - targets: ['127.0.0.1:{}']\n",
                                              m.metricsPort));
  test::Child prometheus(
      {"/usr/bin/prometheus", "--config.file=" + config, "--storage.tsdb.path=" + dir.path() + "/data",
       fmt::format("--web.listen-address=127.0.0.1:{}", port), "--log.level=warn"},
      {}, dir.path() + "/prometheus.log");
  // The query goes to Prometheus and not to luma, so an answer shows that a scrape was stored.
  std::string query = fmt::format("http://127.0.0.1:{}/api/v1/query?query=luma_build_info", port);
  std::string answer;
  bool scraped = test::eventually(
      [&] {
        answer = get(query);
        return answer.find("\"__name__\":\"luma_build_info\"") != std::string::npos;
      },
      60s);
  ASSERT_TRUE(scraped) << answer << "\n" << test::readFile(dir.path() + "/prometheus.log");
  EXPECT_NE(answer.find(fmt::format("\"version\":\"{}\"", build::version)), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"job\":\"luma\""), std::string::npos) << answer;
  // The scrape itself was healthy.
  std::string up = get(fmt::format("http://127.0.0.1:{}/api/v1/query?query=up%7Bjob%3D%22luma%22%7D", port));
  // A sample is written as [time, "1"], so the closing bracket ties the match to the value.
  EXPECT_NE(up.find("\"1\"]"), std::string::npos) << up;
  prometheus.signal(SIGTERM);
  EXPECT_TRUE(prometheus.wait(20s));
}

}  // namespace
}  // namespace luma
