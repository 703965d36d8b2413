// Threshold verification, network anomaly detection and the monitoring cycle, over scripted
// host values and a fake clock.
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "monitoring/cycle.h"
#include "monitoring/listings.h"
#include "monitoring/thresholds.h"
#include "support/fake_clock.h"
#include "support/http_stub.h"
#include "support/scripted_metrics.h"
#include "support/test_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

// Each test builds a rig in which the threshold check, the network detector and the monitor read
// one Config, one ScriptedMetrics and one FakeClock. A test edits the config or refills a script
// after construction, runs one step, and judges it by the alerts returned, the captured log lines
// and the fake time that passed. The rig's network detector keeps its window and deviation state
// between calls, so the order of readings within a test matters. The members are declared in
// dependency order because health, network and monitor are built from the members above them.
// NetworkRig adds network settings and feeds readings straight to the detector.
struct MonitoringRig {
  Config config;
  test::FakeClock clock;
  test::ScriptedMetrics source;
  HealthState health{clock};
  NetworkMonitor network{source, clock};
  Monitor monitor{config, health, network, source, clock};

  MonitoringRig() {
    config.Server.ID = "srv";
    config.Server.Name = "box";
    config.Timezone = "UTC";
    config.Monitoring.Enabled = true;
    // The values are the CPU, memory, disk and swap limits in that order, and the quiet values
    // below stay under each of them.
    config.Monitoring.Thresholds = {80, 85, 90, 20};
    // A quiet host unless a test says otherwise.
    source.pushCPU(10);
    source.pushMemoryPercent(40);
    source.pushDiskPercent(50);
    source.pushSwapPercent(0);
    // The two rankings differ on purpose: process 2 leads by CPU (50 against 5) and process 1 by
    // memory (100 MiB against 10 MiB), so a listing sorted by the wrong column shows up.
    source.processes = {{1, 5.0, 100 << 20, 1.5f, std::nullopt, std::string("init")},
                        {2, 50.0, 10 << 20, 0.1f, std::nullopt, std::string("busy")}};
    source.partitionList.push(std::vector<host::Partition>{{"/dev/vda1", "/", "ext4"}});
  }

  std::vector<Alert> check(const SystemMetrics& sample) {
    // The context is rebuilt for each call but refers to the rig's own network detector, so
    // readings recorded there outlive the call.
    ThresholdContext ctx{config, source, clock, network};
    return checkThresholds(sample, ctx);
  }
  // This is the reading that starts a check. It is separate from the scripts in source, which
  // supply the verification samples, so a test can let the first reading breach and the later ones
  // not.
  SystemMetrics sample(double cpu, double mem = 40, double disk = 50, double swap = 0) {
    SystemMetrics m;
    m.ServerID = "srv";
    m.ServerName = "box";
    m.Timestamp = clock.now();
    m.CPUPercent = cpu;
    m.MemoryPercent = mem;
    m.DiskPercent = disk;
    m.SwapPercent = swap;
    return m;
  }
};

// Three samples have two pauses of 10 seconds between them, hence 20 s for a full verification.
// The first sample is taken without waiting, so a sample of 80 against a limit of 80 cancels after
// 0 s.
TEST(ThresholdTest, VerificationOutcomes) {
  struct Case {
    double first;                      // the cycle's sample
    std::vector<double> verification;  // what the sampler returns, in order
    size_t alerts;
    std::chrono::seconds waited;
  } cases[] = {
      {80.0, {99, 99, 99}, 0, 0s},  // equal to the threshold: no breach
      {81, {81, 82, 83}, 1, 20s},   // confirmed
      {85, {85, 90, 79}, 0, 20s},   // cancelled by the third sample
      {85, {80, 99, 99}, 0, 0s},    // first sample at the threshold cancels at once
  };
  for (const auto& tc : cases) {
    MonitoringRig rig;
    // The quiet value of 10 has to go first, or it would be served as the first verification
    // sample and cancel the alert.
    rig.source.cpu.clear();
    for (double v : tc.verification) rig.source.pushCPU(v);
    auto start = rig.clock.steadyNow();
    test::LogCapture logs;
    auto alerts = rig.check(rig.sample(tc.first));
    EXPECT_EQ(alerts.size(), tc.alerts) << tc.first;
    EXPECT_EQ(rig.clock.steadyNow() - start, tc.waited) << tc.first;
    // A reading of exactly 80 is not above the limit, so verification is not even announced.
    if (tc.first == 80.0) {
      EXPECT_TRUE(logs.lines().empty());
    }
  }
}

TEST(ThresholdTest, ConfirmedCPUAlertDocument) {
  MonitoringRig rig;
  rig.source.cpu.clear();
  for (double v : {81.0, 82.0, 83.0}) rig.source.pushCPU(v);
  test::LogCapture logs;
  // The triggering reading of 90 appears in the log only. The alert carries the mean of the
  // verification samples, (81 + 82 + 83) / 3 = 82.
  auto alerts = rig.check(rig.sample(90));
  ASSERT_EQ(alerts.size(), 1u);
  std::string body = json::writeTrusted(toJSON(alerts[0]));
  // Comparing the whole text pins the member order and the number format as well: 82 is written
  // bare as a value but as 82.00% in the message.
  EXPECT_EQ(body,
            "{\"server_id\":\"srv\",\"server_name\":\"box\",\"timestamp\":\"2025-06-15T15:06:40Z\","
            "\"alert_type\":\"threshold_exceeded\",\"metric_name\":\"cpu_usage\",\"current_value\":82,"
            "\"threshold\":80,\"message\":\"CPU usage averaged 82.00% over 3 samples, exceeded threshold (80.00%)\","
            "\"details\":{\"top_processes\":[{\"pid\":2,\"name\":\"busy\",\"cpu_percent\":50},"
            "{\"pid\":1,\"name\":\"init\",\"cpu_percent\":5}]},\"verified\":true,\"samples\":[81,82,83]}");
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "CPU threshold breach detected: 90.00% > 80.00%",
                "[VERIFICATION] Starting verification for cpu_usage alert (taking 3 samples every 10 seconds)",
                "[VERIFICATION] cpu_usage sample 1/3: 81.00% (threshold: 80.00%)",
                "[VERIFICATION] cpu_usage sample 2/3: 82.00% (threshold: 80.00%)",
                "[VERIFICATION] cpu_usage sample 3/3: 83.00% (threshold: 80.00%)",
                "[VERIFICATION] cpu_usage alert CONFIRMED - all 3 samples exceeded threshold"}));
}

TEST(ThresholdTest, TransientCPUSpikeStopsTheWholeCheck) {
  MonitoringRig rig;
  // The network check is switched on so that the empty window at the end shows it was never
  // reached, not that it was disabled.
  rig.config.Monitoring.Network.Enabled = true;
  rig.source.cpu.clear();
  for (double v : {85.0, 90.0, 79.0}) rig.source.pushCPU(v);
  test::LogCapture logs;
  // Memory, disk and swap are at 99, above their limits of 85, 90 and 20. The empty result
  // therefore shows that a cancelled CPU verification returns from the whole check instead of
  // moving on to the next metric.
  auto s = rig.sample(85, 99, 99, 99);
  s.NetworkInKBps = 10;
  EXPECT_TRUE(rig.check(s).empty());
  auto lines = logs.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "[VERIFICATION] cpu_usage returned to normal (79.00% <= 80.00%), canceling alert");
  EXPECT_EQ(lines.back(), "CPU alert was a transient spike, not sending webhook");
  EXPECT_TRUE(rig.network.snapshot().window.empty());  // the network check was not reached
}

// A sampler error while memory is being verified costs the memory alert but not the CPU alert
// confirmed before it. The failure is reported in the log, and the caller still receives the list.
TEST(ThresholdTest, FailingSamplerKeepsEarlierAlerts) {
  MonitoringRig rig;
  rig.source.cpu.clear();
  for (double v : {81.0, 82.0, 83.0}) rig.source.pushCPU(v);
  rig.source.memory.clear();
  rig.source.pushMemoryPercent(95);
  // The script yields 95 for the first sample and the error for the second, which is why the
  // message names sample 2.
  rig.source.memory.push(Error("meminfo gone"));
  test::LogCapture logs;
  auto alerts = rig.check(rig.sample(90, 95));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].MetricName, "cpu_usage");
  EXPECT_TRUE(
      logs.contains("Failed to verify memory alert: failed to collect sample 2: failed to get memory: meminfo gone"));
}

TEST(ThresholdTest, MemoryAndDiskInOrderAndListingFailureDropsDetails) {
  MonitoringRig rig;
  rig.source.memory.clear();
  rig.source.pushMemoryPercent(90);
  rig.source.disk.clear();
  rig.source.pushDiskPercent(95);
  // Only the process listing fails. The partitions for the disk alert come from another script and
  // stay available.
  rig.source.processListError = Error("open /proc: permission denied");
  test::LogCapture logs;
  auto alerts = rig.check(rig.sample(10, 90, 95));
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].MetricName, "memory_usage");
  EXPECT_EQ(alerts[1].MetricName, "disk_usage");
  EXPECT_EQ(alerts[1].Message, "Disk usage is at 95.00%, exceeded threshold (90.00%)");
  std::string memoryJSON = json::writeTrusted(toJSON(alerts[0]));
  // When the listing fails the alert is still sent, and the details member is left out entirely
  // instead of being written empty.
  EXPECT_EQ(memoryJSON.find("details"), std::string::npos);
  EXPECT_NE(json::writeTrusted(toJSON(alerts[1])).find("\"details\":{\"partitions\":[{\"device\":\"/dev/vda1\""),
            std::string::npos);
  bool logged = false;
  // Only the prefix is compared, which leaves the wording of the wrapped error open.
  for (const auto& l : logs.lines()) logged |= l.starts_with("Failed to get top memory processes: ");
  EXPECT_TRUE(logged);
}

// With every metric breached, the processes are read once for the three rankings, and each
// alert lists what its own ranking lists on its own.
TEST(ThresholdTest, EveryBreachListsFromOneReadingOfTheProcesses) {
  MonitoringRig rig;
  rig.source.cpu.clear();
  rig.source.pushCPU(95);
  rig.source.memory.clear();
  rig.source.pushMemoryPercent(90);
  rig.source.disk.clear();
  rig.source.pushDiskPercent(95);
  rig.source.swap.clear();
  rig.source.pushSwapPercent(50);
  // The kB figures are divided by 1024: 2048 kB becomes 2 and 10 kB becomes 0.009765625. Process 3
  // is still listed as "big", so the Name line in this text does not decide the name shown.
  static const std::string swapper = "Name:\tswapper\nVmSwap:\t  2048 kB\n", small = "VmSwap:\t10 kB\n";
  rig.source.processes = {{1, 5.0, 100 << 20, 1.5f, small, std::string("init")},
                          {2, 50.0, 10 << 20, 0.1f, std::nullopt, std::string("busy")},
                          {3, 7.5, 300 << 20, 3.75f, swapper, std::string("big")}};
  auto alerts = rig.check(rig.sample(95, 90, 95, 50));
  // The alerts come in the order CPU, memory, disk, swap, and the indexes below depend on that.
  ASSERT_EQ(alerts.size(), 4u);
  // The count has to be checked before the standalone rankings below, because they read the
  // processes from the same source.
  EXPECT_EQ(rig.source.processScans, 1);

  auto listed = [](const Alert& a) { return json::writeTrusted(toJSON(a).as_object().at("details")); };
  auto alone = [&](Result<ProcessList> rows) {
    return json::writeTrusted(json::object{{"top_processes", toJSON(*rows)}});
  };
  // Sharing one reading must not change a ranking, so each alert's details are compared with what
  // the public listing function returns by itself for the same limit of 5.
  EXPECT_EQ(listed(alerts[0]), alone(getTopCPUProcesses(rig.source, 5)));
  EXPECT_EQ(listed(alerts[1]), alone(getTopMemoryProcesses(rig.source, 5)));
  EXPECT_EQ(listed(alerts[3]), alone(getTopSwapProcesses(rig.source, 5)));
  EXPECT_EQ(listed(alerts[0]),
            "{\"top_processes\":[{\"pid\":2,\"name\":\"busy\",\"cpu_percent\":50},"
            "{\"pid\":3,\"name\":\"big\",\"cpu_percent\":7.5},{\"pid\":1,\"name\":\"init\",\"cpu_percent\":5}]}");
  // Process 2 has no swap text and is missing from this list, although it leads the CPU ranking.
  EXPECT_EQ(listed(alerts[3]),
            "{\"top_processes\":[{\"pid\":3,\"name\":\"big\",\"memory_mb\":2},"
            "{\"pid\":1,\"name\":\"init\",\"memory_mb\":0.009765625}]}");
}

TEST(ThresholdTest, NegativeThresholdAlwaysBreaches) {
  MonitoringRig rig;
  // Usage cannot fall below 0, so 0 > -1 holds on every reading.
  rig.config.Monitoring.Thresholds.SwapPercent = -1;
  auto alerts = rig.check(rig.sample(10, 40, 50, 0));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].MetricName, "swap_usage");
  // Verification still runs in full. The one scripted swap value of 0 is served for all three
  // samples, because the last value of a script repeats.
  EXPECT_EQ(alerts[0].Samples, (std::vector<double>{0, 0, 0}));
}

// --- network ---------------------------------------------------------------------------------

struct NetworkRig : MonitoringRig {
  NetworkRig() {
    // The window holds 12 readings, a reading deviates above 3 times the average, and a deviation
    // must last 300 seconds before it alerts.
    config.Monitoring.Network = {true, 12, 3, 300};
    source.netInterfaces.push(std::vector<host::NetCounters>{{"lo", 1, 1}, {"eth0", 2, 2}});
  }
  // Runs one network judgement without the threshold checks. It does not move the clock, so a test
  // must advance the time itself between readings.
  std::optional<Alert> judge(double in, double out) {
    SystemMetrics s = sample(10);
    s.NetworkInKBps = in;
    s.NetworkOutKBps = out;
    return network.checkNetwork(s, config);
  }
};

// The cycle's test and the network_traffic tool's flag share the ratio but not the decision: the
// tool compares with m times the average, so an average of 0 lets any positive reading deviate.
TEST(NetworkTest, CycleAndToolJudgeDeviationApart) {
  struct Case {
    double current, average, threshold, multiplier;
    bool cycleDeviates, toolDeviates;
  } cases[] = {
      {40, 10, 3, 4, true, true},  {30, 10, 3, 3, false, false},  // at the threshold is not above it
      {1, 10, 0, 0.1, true, true}, {0, 10, -1, 0, true, true},
      {5, 0, 3, 0, false, true},  // no baseline: no measure for the cycle, above 3 x 0 for the tool
      {0, 0, 3, 0, false, false},  {5, 0, -1, 0, false, true},
  };
  for (const auto& tc : cases) {
    // The multiplier is current / average, for example 40 / 10 = 4, and it is reported as 0 when
    // the average is 0. In the last row that 0 is above the threshold of -1, yet the cycle must
    // not deviate, so a missing baseline has to be ruled out separately from the comparison.
    Deviation cycle = judgeDeviation(tc.current, tc.average, tc.threshold);
    Deviation tool = compareWithMultipleOfAverage(tc.current, tc.average, tc.threshold);
    EXPECT_DOUBLE_EQ(cycle.multiplier, tc.multiplier) << tc.current << "/" << tc.average;
    EXPECT_DOUBLE_EQ(tool.multiplier, tc.multiplier) << tc.current << "/" << tc.average;
    EXPECT_EQ(cycle.deviating, tc.cycleDeviates) << tc.current << "/" << tc.average << " > " << tc.threshold;
    EXPECT_EQ(tool.deviating, tc.toolDeviates) << tc.current << " > " << tc.threshold << " x " << tc.average;
  }
}

TEST(NetworkTest, CollectRates) {
  NetworkRig rig;
  rig.source.pushNet(1000, 5000);
  auto first = rig.network.collectNetworkStats();
  ASSERT_TRUE(first.ok());
  // A rate needs two readings. The first call has nothing to subtract from and reports 0 in both
  // directions.
  EXPECT_EQ(first->InKBps, 0);
  EXPECT_EQ(first->OutKBps, 0);
  rig.clock.advance(2s);
  rig.source.netTotal.clear();
  // 20480 more bytes received over 2 seconds is 20480 / 1024 / 2 = 10 KB/s. Sent drops from 5000
  // to 4000, as after a counter reset, and must give 0, not a negative or wrapped rate.
  rig.source.pushNet(1000 + 20480, 4000);  // sent counter went down
  auto second = rig.network.collectNetworkStats();
  EXPECT_EQ(second->InKBps, 10);
  EXPECT_EQ(second->OutKBps, 0);
  rig.source.netTotal.clear();
  // A successful read that finds no interface is an error with its own text, distinct from a
  // failed read, whose cause is appended to the message.
  rig.source.netTotal.push(std::optional<host::NetCounters>());
  EXPECT_EQ(rig.network.collectNetworkStats().error().message(), "no network interface found");
  rig.source.netTotal.clear();
  rig.source.netTotal.push(Error("open /proc/net/dev: gone"));
  EXPECT_EQ(rig.network.collectNetworkStats().error().message(),
            "failed to get network stats: open /proc/net/dev: gone");
}

TEST(NetworkTest, DeviationStartsAndAlertsAfterDuration) {
  NetworkRig rig;
  test::LogCapture logs;
  EXPECT_FALSE(rig.judge(10, 10));
  EXPECT_FALSE(rig.judge(10, 10));
  EXPECT_FALSE(rig.judge(10, 10));
  // The current reading is part of its own average: (10 + 10 + 10 + 100) / 4 = 32.5, and 100 /
  // 32.5 is about 3.08. One direction above the multiplier is enough, since sent traffic stays at
  // 1.00.
  EXPECT_FALSE(rig.judge(100, 10));  // avg in 32.5, deviation ≈3.08 > 3: starts
  EXPECT_TRUE(logs.contains(
      "Network traffic deviation started - In: 3.08X baseline (32.50 KB/s), Out: 1.00X baseline (10.00 KB/s)"));
  rig.clock.advance(150s);
  // The start time survives this reading too, as the duration reported further down counts from
  // the first deviating cycle.
  EXPECT_FALSE(rig.judge(0, 50));  // received 0: not judged, not ended
  EXPECT_FALSE(rig.judge(500, 40));
  // 150 + 151 = 301 seconds since the start, just past the limit of 300, which is logged as 5m1s.
  rig.clock.advance(151s);
  auto alert = rig.judge(4000, 4000);
  ASSERT_TRUE(alert);
  EXPECT_TRUE(logs.contains("Network traffic deviation persisted for 5m1s (threshold: 5m0s) - sending alert"));
  EXPECT_EQ(alert->Type, AlertType::TrafficAnomaly);
  EXPECT_EQ(alert->Threshold, 3);
  std::string body = json::writeTrusted(toJSON(*alert));
  EXPECT_NE(body.find("\"alert_type\":\"traffic_anomaly\",\"metric_name\":\"network_traffic\""), std::string::npos)
      << body;
  EXPECT_NE(body.find("\"duration\":\"5m1s\",\"interfaces\":[\"lo\",\"eth0\"]}"), std::string::npos) << body;
  // A traffic alert comes from a lasting deviation and not from three verification samples, so
  // that member is omitted.
  EXPECT_EQ(body.find("samples"), std::string::npos);
  EXPECT_TRUE(alert->Message.starts_with("Network traffic anomaly: In="));
  EXPECT_TRUE(alert->Message.ends_with(" KB/s) for 5m1s"));
  // The state was reset: the next deviating cycle starts a new deviation.
  EXPECT_FALSE(rig.judge(9000, 9000));
  // The clock has not moved since the alert. Had the old start time been kept, the same 301
  // seconds would have raised a second alert at once.
  EXPECT_TRUE(rig.network.snapshot().inDeviation);
}

TEST(NetworkTest, LargerDeviationIsTheValueAndNegativeDurationAlertsAtOnce) {
  NetworkRig rig;
  // The elapsed time of 0 is already past a limit of -1, so the cycle that starts the deviation
  // also alerts.
  rig.config.Monitoring.Network.DurationSeconds = -1;
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(rig.judge(1, 1));
  // Window of 12: in 12×4.4/15.4 ≈ 3.43, out 12×11/22 = 6.
  auto alert = rig.judge(4.4, 11);
  ASSERT_TRUE(alert);
  // The value is a multiple of the baseline, not a rate in KB/s. Of the two directions the larger
  // multiple is reported, here sent traffic.
  EXPECT_DOUBLE_EQ(alert->CurrentValue, 6.0);
  EXPECT_NE(alert->Message.find(" for 0s"), std::string::npos);
}

TEST(NetworkTest, NothingJudgedBelowThreeSamples) {
  NetworkRig rig;
  rig.config.Monitoring.Network.BaselineWindow = 2;
  test::LogCapture logs;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(rig.judge(i == 4 ? 1e9 : 1, 1));
  EXPECT_TRUE(logs.lines().empty());
  // Readings are still recorded when none is judged, and the oldest are dropped, so five cycles
  // leave two in the window.
  EXPECT_EQ(rig.network.snapshot().window.size(), 2u);
}

TEST(NetworkTest, DeviationEndingEarly) {
  NetworkRig rig;
  test::LogCapture logs;
  for (int i = 0; i < 3; ++i) rig.judge(10, 10);
  rig.judge(100, 10);
  rig.clock.advance(61s);
  // The average is now (10 + 10 + 10 + 100 + 10) / 5 = 28, so 10 is well below it. The deviation
  // ends after 61 of the 300 seconds, without an alert.
  EXPECT_FALSE(rig.judge(10, 10));
  EXPECT_TRUE(logs.contains("Network traffic returned to normal after 1m1s"));
  EXPECT_FALSE(rig.network.snapshot().inDeviation);
}

// --- the cycle ---------------------------------------------------------------------------------

TEST(MonitoringCycleTest, DisabledDoesNothing) {
  MonitoringRig rig;
  rig.config.Monitoring.Enabled = false;
  test::LogCapture logs;
  // A disabled cycle counts as success, and it stops before the first metric is read, as the call
  // count below shows.
  EXPECT_TRUE(rig.monitor.performMonitoring().ok());
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(rig.source.cpuCalls, 0);
}

TEST(MonitoringCycleTest, QuietCycle) {
  MonitoringRig rig;
  rig.config.Monitoring.Network.Enabled = true;
  // The cycle collects network counters when the network check is enabled, so the script needs a
  // reading.
  rig.source.pushNet(100, 100);
  test::LogCapture logs;
  ASSERT_TRUE(rig.monitor.performMonitoring().ok());
  // The exact list also shows that no health line is written while the status stays OK.
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"Collecting system metrics for server: box (ID: srv)",
                                      "CPU: 10.00%, Memory: 40.00% (3.20/8.00 GB), Disk: 50.00% (50.00/100.00 GB), "
                                      "Swap: 0.00% (0.00/2.00 GB)",
                                      "All metrics within thresholds"}));
  EXPECT_EQ(rig.health.current(), HealthStatus::OK);
}

TEST(MonitoringCycleTest, AlertsArePostedInOrder) {
  struct Case {
    int status;  // 0: unreachable; -1: no webhook URL
    std::string resultLine;
  } cases[] = {
      {204, "Webhook sent successfully for {} alert"},
      {404, "Failed to send webhook for {}: webhook returned non-success status: 404"},
      {500, "Failed to send webhook for {}: webhook returned non-success status: 500"},
      {0, "Failed to send webhook for {}: failed to send webhook: Post \"http://127.0.0.1:1/[REDACTED]\": "},
      {-1, "No webhook URL configured, alert not sent"},
  };
  for (const auto& tc : cases) {
    MonitoringRig rig;
    test::HTTPStub receiver([&](const test::StubRequest&) { return test::StubReply{tc.status, ""}; });
    // Both special rows bypass the stub: one has an empty URL, the other a local port where the
    // post is expected to fail.
    rig.config.Monitoring.WebhookURL = tc.status == -1  ? ""
                                       : tc.status == 0 ? "http://127.0.0.1:1/alert"
                                                        : receiver.url("/alert");
    rig.source.cpu.clear();
    // The cycle itself takes 90 as its reading and verification takes the other three, so the
    // message below says (91 + 92 + 93) / 3 = 92.
    for (double v : {90.0, 91.0, 92.0, 93.0}) rig.source.pushCPU(v);
    rig.source.memory.clear();
    rig.source.pushMemoryPercent(90);
    test::LogCapture logs;
    // A failed delivery is logged and does not fail the cycle. The health status follows the
    // alerts, not whether they could be sent.
    ASSERT_TRUE(rig.monitor.performMonitoring().ok());
    EXPECT_EQ(rig.health.current(), HealthStatus::ALARM);
    std::vector<std::string> tail;
    for (const auto& l : logs.lines())
      if (l.starts_with("ALERT: ") || l.starts_with("Webhook") || l.starts_with("Failed to send") ||
          l.starts_with("No webhook") || l.starts_with("[HEALTH]"))
        tail.push_back(l);
    // One health line plus an alert line and a result line for each of two alerts makes five.
    // Breach and verification lines are filtered out above.
    ASSERT_EQ(tail.size(), 5u) << tc.status;
    EXPECT_EQ(tail[0], "[HEALTH] Status changed to ALARM");
    EXPECT_EQ(tail[1], "ALERT: CPU usage averaged 92.00% over 3 samples, exceeded threshold (80.00%)");
    auto expect = [&](const std::string& line, const char* metric) {
      std::string want = tc.resultLine;
      // The row without a URL has no placeholder, so the replacement must be conditional.
      if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, metric);
      // Only the start is compared, because the unreachable row goes on with an error text that
      // depends on the system.
      EXPECT_TRUE(line.starts_with(want)) << line;
    };
    expect(tail[2], "cpu_usage");
    EXPECT_EQ(tail[3], "ALERT: Memory usage averaged 90.00% over 3 samples, exceeded threshold (85.00%)");
    expect(tail[4], "memory_usage");
    if (tc.status > 0) {
      auto posts = receiver.requests();
      // There is exactly one post per alert, also for the 404 and 500 rows, so a refused alert is
      // not sent again within the cycle.
      ASSERT_EQ(posts.size(), 2u);
      EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
      EXPECT_TRUE(posts[0].body.starts_with("{\"server_id\":\"srv\""));
      EXPECT_NE(posts[1].body.find("\"metric_name\":\"memory_usage\""), std::string::npos);
    }
  }
}

TEST(MonitoringCycleTest, FailedSamplingLeavesHealthAlone) {
  MonitoringRig rig;
  rig.source.cpu.clear();
  rig.source.cpu.push(Error("stat unreadable"));
  // The status is set to ALARM first because OK is where a fresh rig stands. A failed cycle that
  // wrongly counted as "no alerts" would turn it back to OK.
  rig.health.updateHealthStatus(true);
  Status s = rig.monitor.performMonitoring();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "failed to collect metrics: failed to get CPU usage: stat unreadable");
  EXPECT_EQ(rig.health.current(), HealthStatus::ALARM);
}

TEST(MonitoringConcurrency, OverlappingCyclesAndHeartbeatReads) {
  MonitoringRig rig;
  rig.config.Monitoring.Network.Enabled = true;
  rig.config.Monitoring.Network.BaselineWindow = 5;
  rig.config.Monitoring.Network.DeviationMultiplier = 3;
  rig.source.pushNet(1, 1);
  rig.source.cpu.clear();
  // With CPU held at 95 every cycle confirms an alert, so the final status is ALARM however the
  // threads interleave.
  rig.source.pushCPU(95);
  test::LogCapture logs;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // Four threads run five rounds each over the same monitor and detector, while the main
      // thread reads the health status. The results are discarded because the overlap itself is
      // the subject, which a thread sanitizer run can check for data races.
      for (int j = 0; j < 5; ++j) {
        (void)rig.monitor.performMonitoring();
        (void)rig.network.collectNetworkStats();
        (void)rig.network.snapshot();
      }
    });
  for (int i = 0; i < 200; ++i) (void)rig.health.current();
  // The threads use the rig by reference, so they must finish before the last read and before the
  // rig is destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(rig.health.current(), HealthStatus::ALARM);
}

}  // namespace
}  // namespace luma
