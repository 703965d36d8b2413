// The real binary against a real Alertmanager (the Debian package, started here on a loopback
// port) that routes to a local receiver, and the packaged Prometheus rules under promtool.
//
// The breach is one of the root file system, which the test can start and end at will: it sets
// the disk threshold between the usage it reads and the usage with a 4 GiB file of its own, made
// before luma starts and removed once the alert fires. (CPU usage on a shared build machine
// cannot be held under a threshold on demand; the CPU path through the same code is the unit
// test's.) The instance list names a closed port first: the other instance must get every alert.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/json.h"
#include "host/metrics_source.h"
#include "support/luma_process.h"
#include "support/child.h"
#include "support/http_stub.h"
#include "support/test_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

const char* const kAlertmanager = "/usr/bin/prometheus-alertmanager";
const char* const kAmtool = "/usr/bin/amtool";
const char* const kPromtool = "/usr/bin/promtool";

bool installed(const char* path) { return access(path, X_OK) == 0; }

// Runs a program to its end (at most 30 s) with its output in `out`; returns its exit status.
int run(const std::vector<std::string>& argv, const std::string& dir, std::string& out) {
  std::string file = dir + "/run.out";
  std::vector<std::string> shell = {"/bin/sh", "-c", "out=$1; shift; exec \"$@\" >\"$out\" 2>&1", "sh", file};
  shell.insert(shell.end(), argv.begin(), argv.end());
  test::Child child(shell, {}, dir + "/run.err");
  std::optional<int> status = child.wait(30s);
  out = test::readFile(file);
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// The alerts the receiver got from the engine, each notification's "alerts" in turn.
std::vector<json::object> notified(const test::HTTPStub& receiver) {
  std::vector<json::object> alerts;
  for (const test::StubRequest& r : receiver.requests()) {
    Result<json::value> doc = json::parse(r.body);
    if (!doc || !doc->is_object()) continue;
    for (const json::value& a : doc->as_object().at("alerts").as_array()) alerts.push_back(a.as_object());
  }
  return alerts;
}

bool hasStatus(const std::vector<json::object>& alerts, std::string_view status) {
  for (const json::object& a : alerts)
    if (a.at("status").as_string() == status && a.at("labels").as_object().at("metric").as_string() == "disk_usage")
      return true;
  return false;
}

TEST(AlertmanagerE2E, BreachFiresInTheEngineAndResolves) {
  if (!installed(kAlertmanager) || !installed(kAmtool))
    GTEST_SKIP() << "prometheus-alertmanager is not installed (scripts/bootstrap test)";
  test::TempDir dir;
  struct stat rootStat = {};
  struct stat dirStat = {};
  ASSERT_EQ(::stat("/", &rootStat), 0);
  ASSERT_EQ(::stat(dir.path().c_str(), &dirStat), 0);
  if (rootStat.st_dev != dirStat.st_dev)
    GTEST_SKIP() << dir.path() << " is not on the root file system: the test cannot fill it";
  Result<host::DiskUsage> before = host::liveMetrics().diskUsage("/");
  ASSERT_TRUE(before) << before.error().message();
  const uint64_t fill = uint64_t{4} << 30;
  if (before->free < 3 * fill) GTEST_SKIP() << "less than 12 GiB free on /";
  // Half the file's share of the disk above today's usage: the file crosses it, its removal
  // comes back under it, with 2 GiB of room either way for whatever else writes meanwhile.
  double threshold =
      before->usedPercent + static_cast<double>(fill / 2) / static_cast<double>(before->used + before->free) * 100;

  // The engine: one instance, no cluster, routing every alert to the receiver at once.
  test::HTTPStub receiver([](const test::StubRequest&) { return test::StubReply{200, ""}; });
  int amPort = stress::freePort();
  std::string amURL = fmt::format("http://127.0.0.1:{}", amPort);
  std::string amConfig =
      dir.write("alertmanager.yml", fmt::format("route:\n  receiver: hook\n  group_by: [alertname, instance, metric]\n"
                                                "  group_wait: 1s\n  group_interval: 1s\n  repeat_interval: 1h\n"
                                                "receivers:\n  - name: hook\n    webhook_configs:\n"
                                                "      - url: {}\n        send_resolved: true\n",
                                                receiver.url("/engine")));
  test::Child engine({kAlertmanager, "--config.file=" + amConfig, "--storage.path=" + dir.path() + "/am",
                      "--web.listen-address=127.0.0.1:" + std::to_string(amPort), "--cluster.listen-address="},
                     {}, dir.path() + "/alertmanager.log");
  ASSERT_TRUE(test::eventually(
      [&] {
        Result<HTTPClientResponse> r = sharedHTTPClient().get(amURL + "/-/ready");
        return r && r->status == 200;
      },
      20s))
      << test::readFile(dir.path() + "/alertmanager.log");

  // The breach, before luma's first cycle.
  std::string big = dir.path() + "/fill";
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(fill)), 0);
    ::close(fd);
  }

  test::HTTPStub webhook([](const test::StubRequest&) { return test::StubReply{204, ""}; });
  int closedPort = stress::freePort();
  stress::LumaOptions options;
  options.withMCP = false;
  options.monitoringYAML = fmt::format(
      "monitoring:\n  enabled: true\n  interval_seconds: 30\n  webhook_url: {}\n"
      "  thresholds:\n    cpu_percent: 101\n    memory_percent: 101\n    disk_percent: {:.4f}\n"
      "    swap_percent: 101\n  alertmanager:\n    urls: [\"http://127.0.0.1:{}\", \"{}\"]\n"
      "    bearer_token: fleet-t0ken\n",
      webhook.url("/alert"), threshold, closedPort, amURL);
  stress::Luma luma(options);
  auto lumaLog = [&] { return luma.log(); };

  // Firing: in the engine with luma's labels, at the receiver, and at the alert webhook as before.
  ASSERT_TRUE(test::eventually([&] { return hasStatus(notified(receiver), "firing"); }, 60s))
      << lumaLog() << test::readFile(dir.path() + "/alertmanager.log");
  std::string query;
  ASSERT_EQ(run({kAmtool, "alert", "query", "--alertmanager.url=" + amURL, "-o", "json", "metric=disk_usage"},
                dir.path(), query),
            0)
      << query;
  Result<json::value> listed = json::parse(query);
  ASSERT_TRUE(listed && listed->is_array() && listed->as_array().size() == 1) << query;
  const json::object& labels = listed->as_array()[0].as_object().at("labels").as_object();
  EXPECT_EQ(labels.at("alertname").as_string(), "threshold_exceeded");
  EXPECT_EQ(labels.at("instance").as_string(), "stress");
  EXPECT_EQ(labels.at("metric").as_string(), "disk_usage");
  EXPECT_EQ(labels.at("severity").as_string(), "critical");
  const json::object& annotations = listed->as_array()[0].as_object().at("annotations").as_object();
  EXPECT_TRUE(std::string(annotations.at("summary").as_string()).starts_with("Disk usage is at ")) << query;
  ASSERT_TRUE(test::eventually([&] { return !webhook.requests().empty(); }, 5s));
  EXPECT_NE(webhook.requests()[0].body.find("\"metric_name\":\"disk_usage\""), std::string::npos);

  // The breach ends: the next cycle (30 s after the first) sends it resolved.
  ASSERT_EQ(::unlink(big.c_str()), 0);
  ASSERT_TRUE(test::eventually([&] { return hasStatus(notified(receiver), "resolved"); }, 60s))
      << lumaLog() << test::readFile(dir.path() + "/alertmanager.log");
  EXPECT_EQ(run({kAmtool, "alert", "query", "--alertmanager.url=" + amURL, "-o", "json", "metric=disk_usage"},
                dir.path(), query),
            0);
  EXPECT_EQ(query, "[]\n");
  EXPECT_EQ(webhook.requests().size(), 1u);  // the webhook has one alert and nothing of the end

  luma.signal(SIGTERM);
  ASSERT_TRUE(luma.wait(10s));
  std::string log = lumaLog();
  EXPECT_NE(log.find(fmt::format("Alerts also go to Alertmanager: http://127.0.0.1:{}, {}\n", closedPort, amURL)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("Alertmanager {}: 1 alert sent\n", amURL)), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("Alertmanager http://127.0.0.1:{} attempt 1/4 failed: ", closedPort)),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("fleet-t0ken"), std::string::npos);
  engine.signal(SIGTERM);
  EXPECT_TRUE(engine.wait(10s));
}

TEST(PrometheusRulesE2E, PromtoolChecksAndTestsThePackagedRules) {
  if (!installed(kPromtool)) GTEST_SKIP() << "promtool is not installed (scripts/bootstrap test)";
  test::TempDir dir;
  const std::string rules = std::string(LUMA_FIXTURES_DIR) + "/../../packaging/prometheus/luma-rules.yml";
  std::string out;
  EXPECT_EQ(run({kPromtool, "check", "rules", rules}, dir.path(), out), 0) << out;
  EXPECT_NE(out.find("SUCCESS: 7 rules found"), std::string::npos) << out;
  // The test file names the rules relative to itself.
  EXPECT_EQ(run({kPromtool, "test", "rules", test::fixture("prometheus/luma-rules.test.yml")}, dir.path(), out), 0)
      << out;
  EXPECT_NE(out.find("SUCCESS"), std::string::npos) << out;
}

}  // namespace
}  // namespace luma
