// Alerts for Alertmanager: the document of one alert, the record of firing alerts over cycles,
// the monitoring cycle that feeds it, and the delivery to the instances of a cluster (real HTTP
// to local stubs, one of them down or never answering).
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "config/config_load.h"
#include "monitoring/alertmanager_alerts.h"
#include "monitoring/alertmanager_sink.h"
#include "monitoring/cycle.h"
#include "support/child.h"
#include "support/fake_clock.h"
#include "support/http_stub.h"
#include "support/scripted_metrics.h"
#include "support/test_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

const std::chrono::system_clock::time_point kT0{std::chrono::seconds(1'750'000'000)};  // 2025-06-15T15:06:40Z

Alert cpuAlert(std::chrono::system_clock::time_point at, double value) {
  Alert a;
  a.ServerID = "srv-1";
  a.ServerName = "web-1";
  a.Timestamp = at;
  a.Type = AlertType::ThresholdExceeded;
  a.MetricName = "cpu_usage";
  a.CurrentValue = value;
  a.Threshold = 80;
  a.Message = "CPU usage averaged 92.00% over 3 samples, exceeded threshold (80.00%)";
  return a;
}

TEST(AlertmanagerAlertTest, DocumentOfConfirmedAlerts) {
  AlertmanagerAlert cpu = alertmanagerAlert(cpuAlert(kT0, 92));
  cpu.EndsAt = kT0 + 960s;
  EXPECT_EQ(alertmanagerBody({cpu}),
            "[{\"labels\":{\"alertname\":\"threshold_exceeded\",\"instance\":\"srv-1\",\"metric\":\"cpu_usage\","
            "\"server_name\":\"web-1\",\"severity\":\"critical\"},\"annotations\":{\"current_value\":\"92.00\","
            "\"summary\":\"CPU usage averaged 92.00% over 3 samples, exceeded threshold (80.00%)\","
            "\"threshold\":\"80.00\"},\"startsAt\":\"2025-06-15T15:06:40Z\",\"endsAt\":\"2025-06-15T15:22:40Z\"}]");

  // A traffic anomaly is a warning; a host without a name has no server_name label.
  Alert net = cpuAlert(kT0, 4.5);
  net.Type = AlertType::TrafficAnomaly;
  net.MetricName = "network_traffic";
  net.ServerName = "";
  AlertmanagerAlert n = alertmanagerAlert(net);
  EXPECT_EQ(n.Labels, (std::map<std::string, std::string>{{"alertname", "traffic_anomaly"},
                                                          {"instance", "srv-1"},
                                                          {"metric", "network_traffic"},
                                                          {"severity", "warning"}}));
  EXPECT_EQ(n.Annotations.at("current_value"), "4.50");
}

TEST(FiringAlertsTest, BreachFiresWhileItHoldsThenResolvesOnce) {
  FiringAlerts firing;
  std::map<std::string, bool> holding;
  auto holds = [&](const std::string& metric) { return holding[metric]; };
  const auto valid = 960s;

  // Cycle 1: CPU confirmed.
  auto sent = firing.update({cpuAlert(kT0, 92)}, holds, kT0, valid);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].StartsAt, kT0);
  EXPECT_EQ(sent[0].EndsAt, kT0 + valid);

  // Cycle 2: no confirmation (the verification was cut short), but the sample is still above:
  // sent again as it was, valid past the next cycle.
  holding["cpu_usage"] = true;
  sent = firing.update({}, holds, kT0 + 300s, valid);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].StartsAt, kT0);
  EXPECT_EQ(sent[0].EndsAt, kT0 + 300s + valid);
  EXPECT_EQ(sent[0].Annotations.at("current_value"), "92.00");

  // Cycle 3: confirmed again with a new value and memory too: the CPU alert keeps its start.
  Alert memory = cpuAlert(kT0 + 600s, 90);
  memory.MetricName = "memory_usage";
  sent = firing.update({cpuAlert(kT0 + 600s, 97), memory}, holds, kT0 + 600s, valid);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Labels.at("metric"), "cpu_usage");
  EXPECT_EQ(sent[0].StartsAt, kT0);
  EXPECT_EQ(sent[0].Annotations.at("current_value"), "97.00");
  EXPECT_EQ(sent[1].StartsAt, kT0 + 600s);

  // Cycle 4: CPU back under its threshold, memory still above: memory fires on, CPU is sent once
  // more, resolved at the cycle's time (after the firing ones).
  holding["cpu_usage"] = false;
  holding["memory_usage"] = true;
  sent = firing.update({}, holds, kT0 + 900s, valid);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Labels.at("metric"), "memory_usage");
  EXPECT_EQ(sent[0].EndsAt, kT0 + 900s + valid);
  EXPECT_EQ(sent[1].Labels.at("metric"), "cpu_usage");
  EXPECT_EQ(sent[1].StartsAt, kT0);
  EXPECT_EQ(sent[1].EndsAt, kT0 + 900s);
  EXPECT_EQ(firing.size(), 1u);

  // Cycle 5: memory over too; cycle 6: nothing left to send.
  holding["memory_usage"] = false;
  EXPECT_EQ(firing.update({}, holds, kT0 + 1200s, valid).size(), 1u);
  EXPECT_TRUE(firing.update({}, holds, kT0 + 1500s, valid).empty());
  EXPECT_EQ(firing.size(), 0u);
}

TEST(FiringAlertsTest, TheRecordIsBounded) {
  FiringAlerts firing;
  std::vector<Alert> many;
  for (size_t i = 0; i < kMaxFiringAlerts + 5; ++i) {
    many.push_back(cpuAlert(kT0, 90));
    many.back().MetricName = "metric_" + std::to_string(i);
  }
  test::LogCapture logs;
  auto sent = firing.update(
      many, [](const std::string&) { return true; }, kT0, 60s);
  EXPECT_EQ(sent.size(), kMaxFiringAlerts);
  EXPECT_EQ(firing.size(), kMaxFiringAlerts);
  EXPECT_TRUE(logs.contains("Alertmanager: metric_16 not tracked, 16 alerts already firing"));
}

// What a sink posted, recorded by a fake POST.
struct Posts {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> list;  // url, body
  void add(const std::string& url, const std::string& body) {
    std::lock_guard lock(mu);
    list.emplace_back(url, body);
  }
  std::vector<std::pair<std::string, std::string>> get() {
    std::lock_guard lock(mu);
    return list;
  }
};

// A cycle over scripted values: the confirmed CPU breach goes to the webhook as before and to the
// sink as firing; a later quiet cycle sends it resolved, and nothing more after that.
TEST(AlertmanagerCycleTest, BreachFiresThenResolves) {
  Config config = defaultConfig();
  config.Server = {"web-1", "srv-1"};
  config.Timezone = "UTC";
  config.Monitoring.Enabled = true;
  config.Monitoring.IntervalSeconds = 300;
  config.Monitoring.Thresholds = {80, 85, 90, 20};
  test::FakeClock clock;
  test::ScriptedMetrics source;
  source.pushMemoryPercent(40);
  source.pushDiskPercent(50);
  source.pushSwapPercent(0);
  source.processes = {{2, 50.0, 10 << 20, 0.1f, std::nullopt, std::string("busy")}};
  HealthState health{clock};
  NetworkMonitor network{source, clock};
  test::HTTPStub webhook([](const test::StubRequest&) { return test::StubReply{200, ""}; });
  config.Monitoring.WebhookURL = webhook.url("/alert");
  Posts posts;
  AlertmanagerSink sink({"http://am-1:9093"}, "", 0, {}, [&](const std::string& url, const std::string& body) {
    posts.add(url, body);
    return WebhookReply{};
  });
  Monitor monitor{config, health, network, source, clock};
  monitor.setAlertmanager(&sink);
  test::LogCapture logs;

  for (double v : {90.0, 91.0, 92.0, 93.0}) source.pushCPU(v);
  ASSERT_TRUE(monitor.performMonitoring().ok());
  ASSERT_TRUE(test::eventually([&] { return posts.get().size() == 1; }, 2s));
  auto firing = json::parse(posts.get()[0].second);
  ASSERT_TRUE(firing);
  EXPECT_EQ(posts.get()[0].first, "http://am-1:9093/api/v2/alerts");
  const auto& f = firing->as_array().at(0).as_object();
  EXPECT_EQ(f.at("labels").as_object().at("metric").as_string(), "cpu_usage");
  EXPECT_EQ(f.at("startsAt").as_string(), "2025-06-15T15:06:40Z");
  EXPECT_EQ(f.at("endsAt").as_string(), "2025-06-15T15:22:40Z");  // 3 intervals and a minute ahead
  ASSERT_EQ(webhook.requests().size(), 1u);                       // the webhook has its alert, as without the sink
  EXPECT_NE(webhook.requests()[0].body.find("\"metric_name\":\"cpu_usage\""), std::string::npos);

  clock.advance(300s);
  source.cpu.clear();
  source.pushCPU(10);
  ASSERT_TRUE(monitor.performMonitoring().ok());
  ASSERT_TRUE(test::eventually([&] { return posts.get().size() == 2; }, 2s));
  auto resolved = json::parse(posts.get()[1].second);
  ASSERT_TRUE(resolved);
  const auto& r = resolved->as_array().at(0).as_object();
  EXPECT_EQ(r.at("startsAt").as_string(), "2025-06-15T15:06:40Z");
  EXPECT_EQ(r.at("endsAt").as_string(), "2025-06-15T15:12:00Z");  // the quiet cycle's sample (verification took 20 s)

  clock.advance(300s);
  ASSERT_TRUE(monitor.performMonitoring().ok());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(posts.get().size(), 2u);
  EXPECT_EQ(webhook.requests().size(), 1u);
}

// Real POSTs to three instances: one takes every batch, one refuses connections, one accepts and
// never answers. The first gets each batch at once; the others never hold it up.
TEST(AlertmanagerSinkTest, OneInstanceDownOrHungDelaysNoOther) {
  std::atomic<bool> release{false};
  test::HTTPStub good([](const test::StubRequest&) { return test::StubReply{200, ""}; });
  test::HTTPStub hung([&](const test::StubRequest&) {
    for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(10ms);
    return test::StubReply{200, ""};
  });
  HTTPLimits limits;
  limits.connectTimeout = 1s;
  limits.totalTimeout = 2s;
  RetryTiming fast;
  fast.waitScale = 0.001;
  test::LogCapture logs;
  {
    AlertmanagerSink sink({hung.url(""), "http://127.0.0.1:1", good.url("/")}, "s3cret", 3, fast,
                          alertmanagerPost("s3cret", limits));
    struct Release {  // the stub's handler ends before the sink waits for its POST
      std::atomic<bool>& flag;
      ~Release() { flag = true; }
    } releaseAtExit{release};
    auto start = std::chrono::steady_clock::now();
    sink.send("[{\"labels\":{\"alertname\":\"a\"}}]", 1);
    sink.send("[{\"labels\":{\"alertname\":\"b\"}}]", 1);
    ASSERT_TRUE(test::eventually([&] { return good.requests().size() == 2; }, 1500ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    auto got = good.requests();
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/api/v2/alerts");
    EXPECT_EQ(got[0].header("Authorization"), "Bearer s3cret");
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    EXPECT_EQ(got[1].body, "[{\"labels\":{\"alertname\":\"b\"}}]");
    EXPECT_GE(sink.pending(), 1u);  // the hung instance still holds its batches
    release = true;
  }  // the sink ends its tasks, the POST in flight included
  bool refusedRetried = false;
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    if (line.starts_with("Alertmanager http://127.0.0.1:1 attempt 1/4 failed: failed to send alerts: Post "))
      refusedRetried = true;
  }
  EXPECT_TRUE(refusedRetried);
}

TEST(AlertmanagerSinkTest, RetriesWhatMayPassOnly) {
  struct Case {
    std::vector<int> replies;  // the instance's answers in turn, the last repeating
    size_t posts;
    std::string lastLine;
  } cases[] = {
      {{503, 503, 200}, 3, "Alertmanager http://am: 2 alerts sent (attempt 3/4)"},
      {{429, 200}, 2, "Alertmanager http://am: 2 alerts sent (attempt 2/4)"},
      {{400}, 1, "Failed to send 2 alerts to Alertmanager http://am: alerts returned non-success status: 400"},
      {{500},
       4,
       "Failed to send 2 alerts to Alertmanager http://am after 4 attempts: alerts returned non-success status: 500"},
      {{200}, 1, "Alertmanager http://am: 2 alerts sent"},
  };
  for (const Case& tc : cases) {
    Posts posts;
    RetryTiming fast;
    fast.waitScale = 0.001;
    test::LogCapture logs;
    {
      AlertmanagerSink sink({"http://am"}, "", 3, fast, [&](const std::string& url, const std::string& body) {
        posts.add(url, body);
        size_t n = posts.get().size();
        int status = tc.replies[std::min(n, tc.replies.size()) - 1];
        WebhookReply reply;
        reply.httpStatus = status;
        if (status != 200) reply.status = Error(fmt::format("alerts returned non-success status: {}", status));
        return reply;
      });
      sink.send("[1,2]", 2);
      ASSERT_TRUE(test::eventually([&] { return sink.pending() == 0 && posts.get().size() == tc.posts; }, 2s))
          << tc.lastLine;
    }
    for (const auto& [url, body] : posts.get()) EXPECT_EQ(body, "[1,2]");
    ASSERT_FALSE(logs.lines().empty());
    EXPECT_EQ(logs.lines().back(), tc.lastLine);
  }
}

TEST(AlertmanagerSinkTest, QueueIsBoundedAndStopDropsIt) {
  std::atomic<bool> entered{false}, release{false};
  RetryTiming fast;
  test::LogCapture logs;
  AlertmanagerSink sink({"http://am"}, "", 0, fast, [&](const std::string&, const std::string&) {
    entered = true;
    while (!release) std::this_thread::sleep_for(5ms);
    return WebhookReply{};
  });
  // Whatever fails below, the POST in flight ends before the sink waits for it.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } releaseAtExit{release};
  sink.send("[]", 0);
  ASSERT_TRUE(test::eventually([&] { return entered.load(); }, 1s));
  for (size_t i = 0; i < kMaxQueuedBatches + 2; ++i) sink.send("[]", 0);
  EXPECT_EQ(sink.pending(), kMaxQueuedBatches + 1);  // 8 waiting, 1 in flight
  EXPECT_TRUE(logs.contains("Alertmanager http://am: dropped a batch of 0 alerts, 8 batches already waiting"));
  EXPECT_EQ(sink.dropPending(), kMaxQueuedBatches + 1);
  release = true;
  sink.send("[]", 0);  // refused after the stop
  EXPECT_TRUE(test::eventually([&] { return sink.pending() == 0; }, 1s));
}

// An instance URL's password, path token and query token never reach the log, at any attempt of
// a real POST.
TEST(AlertmanagerSinkTest, FailureLinesHideTheURLsCredentials) {
  RetryTiming fast;
  fast.waitScale = 0.001;
  test::LogCapture logs;
  {
    AlertmanagerSink sink({"http://u:pw0rd@127.0.0.1:1/path/SECRET?token=T0KEN"}, "", 1, fast);
    sink.send("[]", 1);
    ASSERT_TRUE(test::eventually([&] { return logs.lines().size() >= 2 && sink.pending() == 0; }, 5s));
  }
  std::vector<std::string> lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(
      lines.back().starts_with("Failed to send 1 alert to Alertmanager http://[REDACTED]@127.0.0.1:1/[REDACTED] "
                               "after 2 attempts: failed to send alerts: Post "
                               "\"http://[REDACTED]@127.0.0.1:1/[REDACTED]\": "))
      << lines.back();
  for (const std::string& line : lines)
    for (const char* secret : {"pw0rd", "SECRET", "T0KEN"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST(AlertmanagerSinkTest, BaseURLs) {
  EXPECT_EQ(alertmanagerAlertsURL("http://127.0.0.1:9093"), "http://127.0.0.1:9093/api/v2/alerts");
  EXPECT_EQ(alertmanagerAlertsURL("https://am.example.com/prefix/"), "https://am.example.com/prefix/api/v2/alerts");
  // The API path goes before a query.
  EXPECT_EQ(alertmanagerAlertsURL("http://h/am?token=T"), "http://h/am/api/v2/alerts?token=T");
  EXPECT_EQ(alertmanagerAlertsURL("http://h/am/SECRET/?token=T"), "http://h/am/SECRET/api/v2/alerts?token=T");
  EXPECT_EQ(alertmanagerAlertsURL("http://u:p@h:9093?x=1"), "http://u:p@h:9093/api/v2/alerts?x=1");
  for (const char* good : {"http://127.0.0.1:9093", "https://am.example.com/x"})
    EXPECT_TRUE(checkAlertmanagerURL(good));
  for (const char* bad : {"127.0.0.1:9093", "ftp://am", "http://", "http:///x", ""}) {
    Status s = checkAlertmanagerURL(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), fmt::format("\"{}\" is not an http or https URL", bad));
  }
}

}  // namespace
}  // namespace luma
