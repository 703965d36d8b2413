// The real binary with a CPU threshold of -1: every sample breaches, so the first cycle verifies
// (two real 10-second waits), posts an alert, and the next heartbeat reports ALARM.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/child.h"
#include "support/http_stub.h"
#include "support/test_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

// Heartbeats and alerts go to separate stubs, so the test can wait for an alert first and then
// look at the beats that follow it.
TEST(MonitoringE2E, ConfirmedAlertReachesReceiverAndHeartbeatTurnsAlarm) {
  test::TempDir dir;
  test::HTTPStub echo([](const test::StubRequest&) { return test::StubReply{200, "{\"ip\":\"192.0.2.1\"}"}; });
  test::HTTPStub beats([](const test::StubRequest&) { return test::StubReply{204, ""}; });
  test::HTTPStub alerts([](const test::StubRequest&) { return test::StubReply{204, ""}; });
  // CPU usage is never below 0, so -1 is always exceeded, while the other limits sit at 100
  // percent. Heartbeats come every second, but the next monitoring cycle is an hour away, so the
  // alert comes from the first.
  std::string config =
      dir.write("config.yaml", "server:\n  id: e2e\nheartbeat_webhook_url: " + beats.url("/hb") +
                                   "\ninterval_seconds: 1\ntimezone: Asia/Tokyo\nmonitoring:\n  enabled: true\n"
                                   "  interval_seconds: 3600\n  webhook_url: " +
                                   alerts.url("/alert") +
                                   "\n  thresholds:\n    cpu_percent: -1\n    memory_percent: 100\n"
                                   "    disk_percent: 100\n    swap_percent: 100\n");
  test::Child luma({LUMA_BINARY, "-config", config}, {"LUMA_PUBLIC_IP_URL=" + echo.url("/?format=json")},
                   dir.path() + "/err");

  // The two 10-second waits take 20 seconds; the rest of the 45 is room for a slow machine.
  ASSERT_TRUE(test::eventually([&] { return !alerts.requests().empty(); }, 45s)) << test::readFile(dir.path() + "/err");
  auto doc = json::parse(alerts.requests()[0].body);
  ASSERT_TRUE(doc.ok());
  const auto& alert = doc->as_object();
  EXPECT_EQ(alert.at("metric_name").as_string(), "cpu_usage");
  EXPECT_EQ(alert.at("threshold").as_double(), -1);
  // The first sample and one after each of the two waits make three.
  EXPECT_EQ(alert.at("samples").as_array().size(), 3u);
  // Tokyo keeps UTC+9 all year, so the offset does not depend on the date of the run.
  EXPECT_TRUE(std::string(alert.at("timestamp").as_string()).ends_with("+09:00"));
  const auto& top = alert.at("details").as_object().at("top_processes").as_array();
  EXPECT_GE(top.size(), 1u);
  EXPECT_LE(top.size(), 5u);

  // Beats already received may date from before the alert, so the count is taken now and only a
  // later one is checked.
  size_t seen = beats.requests().size();
  ASSERT_TRUE(test::eventually([&] { return beats.requests().size() > seen; }, 5s));
  EXPECT_NE(beats.requests().back().body.find("\"health_status\":\"ALARM\""), std::string::npos);

  EXPECT_TRUE(test::stopsCleanly(luma, 5s));
  std::string log = test::readFile(dir.path() + "/err");
  EXPECT_NE(log.find("Monitoring enabled with 3600 second interval\n"), std::string::npos);
  EXPECT_NE(log.find("Webhook sent successfully for cpu_usage alert\n"), std::string::npos);
}

}  // namespace
}  // namespace luma
