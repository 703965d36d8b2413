// The metrics text: families and their order, label escaping, the histogram's cumulative
// buckets, the listener's replies, and listen addresses.
#include "metrics/metrics_endpoint.h"

#include <atomic>
#include <type_traits>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/telemetry.h"
#include "config/build_info.h"
#include "monitoring/health_status.h"

namespace luma {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A bump compiles only with its family's number of label values and operation.
template <class F, class L>
concept Addable = requires(telemetry::Registry& r, const F& f, L l) {
  r.add(f, std::move(l));
};
static_assert(Addable<telemetry::Counter<2>, telemetry::Labels<2>>);
static_assert(!Addable<telemetry::Counter<2>, telemetry::Labels<1>>);
static_assert(!Addable<telemetry::Gauge<0>, telemetry::Labels<0>>);
static_assert(std::is_constructible_v<telemetry::Labels<2>, const char*, std::string>);
static_assert(!std::is_constructible_v<telemetry::Labels<2>, const char*>);
static_assert(!std::is_constructible_v<telemetry::Labels<1>, const char*, const char*>);

TEST(MetricsText, WritesWhatTheServiceHolds) {
  telemetry::Registry registry;
  HealthState health;
  health.updateHealthStatus(true);  // ALARM
  MetricsSources sources;
  sources.startTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'250));
  sources.health = &health;
  sources.mcpConnections = [] { return size_t{3}; };
  sources.registry = &registry;

  // Before any event: the heartbeat series exist at 0, the sample is absent.
  std::string fresh = renderMetrics(sources);
  EXPECT_TRUE(contains(fresh, "luma_heartbeats_total{result=\"ok\"} 0\n")) << fresh;
  EXPECT_TRUE(contains(fresh, "luma_heartbeat_last_success_timestamp_seconds 0\n"));
  EXPECT_FALSE(contains(fresh, "luma_cpu_usage_percent"));

  registry.add(telemetry::kHeartbeats, {"ok"});
  registry.add(telemetry::kHeartbeats, {"ok"});
  registry.add(telemetry::kAlerts, {"cpu", "sent"});
  registry.add(telemetry::kToolCalls, {"say \"hi\"\\\n", "ok"});  // escaping, whatever the source
  registry.set(telemetry::kCPUUsage, {}, 12.5);
  registry.observe(telemetry::kToolCallDuration, {"get_metrics"}, 0.003);
  registry.observe(telemetry::kToolCallDuration, {"get_metrics"}, 0.2);
  registry.observe(telemetry::kToolCallDuration, {"get_metrics"}, 1000);
  std::string text = renderMetrics(sources);

  const std::string expected[] = {
      fmt::format("# TYPE luma_build_info gauge\nluma_build_info{{version=\"{}\",commit=\"{}\",channel=\"{}\"}} 1\n",
                  build::version, build::commit, build::channel),
      "luma_start_time_seconds 1700000000.25\n",
      "luma_health_status{status=\"OK\"} 0\nluma_health_status{status=\"ALARM\"} 1\n"
      "luma_health_status{status=\"RECOVERY\"} 0\n",
      "# TYPE luma_mcp_connections gauge\nluma_mcp_connections 3\n",
      "# TYPE luma_heartbeats_total counter\nluma_heartbeats_total{result=\"error\"} 0\n"
      "luma_heartbeats_total{result=\"ok\"} 2\n",
      "luma_alerts_total{metric=\"cpu\",result=\"sent\"} 1\n",
      "luma_tool_calls_total{tool=\"say \\\"hi\\\"\\\\\\n\",outcome=\"ok\"} 1\n",
      "# TYPE luma_tool_call_duration_seconds histogram\n",
      "luma_tool_call_duration_seconds_bucket{tool=\"get_metrics\",le=\"0.005\"} 1\n",
      "luma_tool_call_duration_seconds_bucket{tool=\"get_metrics\",le=\"0.1\"} 1\n",
      "luma_tool_call_duration_seconds_bucket{tool=\"get_metrics\",le=\"0.25\"} 2\n",
      "luma_tool_call_duration_seconds_bucket{tool=\"get_metrics\",le=\"300\"} 2\n",
      "luma_tool_call_duration_seconds_bucket{tool=\"get_metrics\",le=\"+Inf\"} 3\n"
      "luma_tool_call_duration_seconds_sum{tool=\"get_metrics\"} 1000.203\n"
      "luma_tool_call_duration_seconds_count{tool=\"get_metrics\"} 3\n",
      "# TYPE luma_cpu_usage_percent gauge\nluma_cpu_usage_percent 12.5\n",
  };
  size_t at = 0;
  for (const std::string& part : expected) {
    size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order:\n" << part << "\nin:\n" << text;
    at = found + part.size();
  }
  // Every line is a comment or a sample: no blank or stray lines.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(start, end - start);
    EXPECT_TRUE(line.starts_with("# HELP luma_") || line.starts_with("# TYPE luma_") || line.starts_with("luma_"))
        << line;
    start = end + 1;
  }
}

// The text walks the family list: with every source present, each family the endpoint writes
// itself is there, and the families come in the list's order.
TEST(MetricsText, FollowsTheFamilyList) {
  telemetry::Registry registry;
  HealthState health;
  MetricsSources sources;
  sources.health = &health;
  sources.mcpConnections = [] { return size_t{0}; };
  sources.registry = &registry;
  registry.set(telemetry::kLastSample, {}, 1);
  std::string text = renderMetrics(sources);
  size_t at = 0;
  for (const telemetry::FamilyInfo& f : telemetry::kFamilies) {
    size_t found = text.find("# HELP " + std::string(f.name) + " ");
    if (f.source == telemetry::Source::Endpoint || f.name == telemetry::kLastSample.name) {
      ASSERT_NE(found, std::string::npos) << f.name << "\n" << text;
    }
    if (found == std::string::npos) continue;
    EXPECT_GE(found, at) << f.name << " out of order";
    at = found;
  }
}

TEST(MetricsText, EscapesLabelValues) {
  EXPECT_EQ(escapeLabelValue("plain"), "plain");
  EXPECT_EQ(escapeLabelValue("a\"b\\c\nd\te"), "a\\\"b\\\\c\\nd\te");
}

TEST(MetricsListener, AnswersOnlyGetOfMetrics) {
  telemetry::Registry registry;
  MetricsSources sources;
  sources.registry = &registry;
  struct Case {
    std::string method, target;
    int status;
    std::string contentType;
  } cases[] = {
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"GET", "/metrics?x=1", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"HEAD", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"POST", "/metrics", 405, "text/plain; charset=utf-8"},
      {"GET", "/", 404, "text/plain; charset=utf-8"},
      {"GET", "/metrics/", 404, "text/plain; charset=utf-8"},
      {"GET", "/mcp/health", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& tc : cases) {
    Result<ServerRequest> req = makeRequest(tc.method, tc.target, {}, "");
    ASSERT_TRUE(req.ok());
    ServerReply res = metricsReply(*req, sources);
    EXPECT_EQ(res.status, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(res.headers.get("Content-Type"), tc.contentType) << tc.target;
    if (tc.status == 405) {
      EXPECT_EQ(res.headers.get("Allow"), "GET, HEAD");
    }
    if (tc.status == 200) {
      EXPECT_TRUE(res.body.starts_with("# HELP luma_build_info ")) << res.body;
    }
  }
}

TEST(ListenAddress, Parses) {
  struct Case {
    std::string text, host;
    int port;
    std::string error;
  } cases[] = {
      {"127.0.0.1:9877", "127.0.0.1", 9877, ""},
      {":9877", "", 9877, ""},
      {"[::1]:80", "::1", 80, ""},
      {"[::]:0", "::", 0, ""},
      {"localhost:9877", "127.0.0.1", 9877, ""},
      {"127.0.0.1", "", 0, "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "", 0, "address 127.0.0.1:: invalid port"},
      {"127.0.0.1:65536", "", 0, "address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:99999999999", "", 0, "address 127.0.0.1:99999999999: invalid port"},
      {"127.0.0.1:-1", "", 0, "address 127.0.0.1:-1: invalid port"},
      {"::1:80", "", 0, "address ::1:80: too many colons in address"},
      {"[::1:80", "", 0, "address [::1:80: missing ']' in address"},
      {"example.com:80", "", 0, "address example.com:80: host is not an IP address"},
      {"", "", 0, "address : missing port in address"},
  };
  for (const auto& tc : cases) {
    Result<ListenAddress> a = parseListenAddress(tc.text);
    if (!tc.error.empty()) {
      ASSERT_FALSE(a.ok()) << tc.text;
      EXPECT_EQ(a.error().message(), tc.error);
      continue;
    }
    ASSERT_TRUE(a.ok()) << tc.text << ": " << a.error().message();
    EXPECT_EQ(a->host, tc.host) << tc.text;
    EXPECT_EQ(a->port, tc.port) << tc.text;
  }
}

// The listener binds the address it is given, and only that one.
TEST(MetricsListener, ServesOnLoopbackOnly) {
  telemetry::Registry registry;
  MetricsSources sources;
  sources.registry = &registry;
  Result<std::unique_ptr<HTTPServer>> server = listenMetrics({"127.0.0.1", 0}, sources);
  ASSERT_TRUE(server.ok()) << server.error().message();
  std::thread serving([&] { (void)(*server)->serve(); });
  int port = (*server)->port();
  Result<HTTPClientResponse> reply = sharedHTTPClient().get(fmt::format("http://127.0.0.1:{}/metrics", port));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->body.starts_with("# HELP luma_build_info")) << reply->body;
  // A second listener on the same address fails with the address in the error.
  Result<std::unique_ptr<HTTPServer>> again = listenMetrics({"127.0.0.1", port}, sources);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", port));
  (*server)->stop();
  serving.join();
}

// Bumps from many threads while scrapes read: every bump counted, every scrape well formed.
TEST(MetricsConcurrency, BumpsWhileScraped) {
  telemetry::Registry registry;
  MetricsSources sources;
  sources.registry = &registry;
  std::atomic<bool> stop{false};
  std::thread scraper([&] {
    while (!stop) {
      std::string text = renderMetrics(sources);
      ASSERT_TRUE(text.ends_with("\n"));
    }
  });
  std::vector<std::thread> bumpers;
  for (int t = 0; t < 4; ++t) {
    bumpers.emplace_back([&registry, t] {
      for (int i = 0; i < 2000; ++i) {
        registry.add(telemetry::kMCPRequests, {std::to_string(200 + i % 3)});
        registry.observe(telemetry::kToolCallDuration, {"tool" + std::to_string(t)}, 0.001 * i);
        registry.set(telemetry::kCPUUsage, {}, i);
      }
    });
  }
  for (auto& b : bumpers) b.join();
  stop = true;
  scraper.join();
  double total = 0;
  for (const auto& s : registry.samples(telemetry::kMCPRequests)) total += s.value;
  EXPECT_EQ(total, 8000);
  for (const auto& h : registry.histogram(telemetry::kToolCallDuration)) EXPECT_EQ(h.count, 2000u);
}

}  // namespace
}  // namespace luma
