/*
 * Checks the host metrics, swap and network traffic tools, first with scripted readings and a fake
 * clock, then over JSON-RPC on the live host. The scripted tests queue readings, move the clock
 * and compare JSON text, so exact numbers can be expected. For network traffic two paths meet in
 * one NetworkMonitor: checkNetwork fills the window and keeps the deviation state, while the tool
 * call measures a current rate and judges it against that window without changing it. The live
 * tests can only check bounds, counts and shapes.
 */
#include "tools/host_metrics.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/scripted_metrics.h"
#include "support/test_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

TEST(HostMetricsToolTest, SnapshotShapeAndFailures) {
  test::ScriptedMetrics source;
  test::FakeClock clock;
  Config config;
  // Tokyo is nine hours ahead, so the fake clock's 15:06:40 UTC on the 15th is printed as 00:06:40
  // on the 16th.
  config.Timezone = "Asia/Tokyo";
  source.pushCPU(12.5);
  // Available is 6 GiB, not the 7 that total less used would give, so the output must carry the
  // source's own figure.
  host::VirtualMemory vm{8ull << 30, 1ull << 30, 6ull << 30, 12.5};
  source.memory.push(vm);
  source.partitionList.push(std::vector<host::Partition>{{"/dev/vda1", "/", "ext4"}, {"/dev/vdb", "/data", "xfs"}});
  // Disk readings are handed out in the order pushed, one for each partition: the first belongs to
  // /, the error to /data.
  source.disk.push(host::DiskUsage{100ull << 30, 25ull << 30, 75ull << 30, 25});
  source.disk.push(Error("statfs /data: input/output error"));  // the second mount is skipped

  std::string got = json::writeTrusted(collectHostMetrics(config, false, source, clock));
  EXPECT_EQ(got,
            "{\"hostname\":\"scripted\",\"uptime_seconds\":1234,\"cpu\":{\"usage_percent\":12.5,\"cores\":4},"
            "\"memory\":{\"total_bytes\":8589934592,\"used_bytes\":1073741824,\"available_bytes\":6442450944,"
            "\"used_percent\":12.5,\"total_gb\":8,\"used_gb\":1},"
            "\"disk\":[{\"mountpoint\":\"/\",\"device\":\"/dev/vda1\",\"total_bytes\":107374182400,"
            "\"used_bytes\":26843545600,\"free_bytes\":80530636800,\"used_percent\":25,\"total_gb\":100,"
            "\"used_gb\":25}],\"collected_at\":\"2025-06-16T00:06:40+09:00\"}");

  // Everything failing still succeeds, with zeros, "unknown" and [] (and UTC for a bad zone).
  test::ScriptedMetrics broken;
  config.Timezone = "Mars/Olympus";
  // In place before the call, so that it would catch a line logged for these failures; none is
  // expected.
  test::LogCapture logs;
  json::value empty = collectHostMetrics(config, true, broken, clock);
  const auto& o = empty.as_object();
  EXPECT_EQ(o.at("cpu").as_object().at("usage_percent").as_double(), 0);
  EXPECT_EQ(o.at("memory").as_object().at("total_bytes").as_uint64(), 0u);
  EXPECT_TRUE(o.at("disk").as_array().empty());
  EXPECT_EQ(o.at("collected_at").as_string(), "2025-06-15T15:06:40Z");
  EXPECT_TRUE(logs.lines().empty());
}

TEST(HostMetricsToolTest, TopSwapProcesses) {
  test::ScriptedMetrics source;
  auto run = [&](int64_t limit) { return json::writeTrusted(topSwapProcesses(limit, source).data); };
  // Without rows the list is null, not an empty array as for the disks above.
  EXPECT_EQ(run(5), "{\"count\":0,\"processes\":null}");
  source.processListError = Error("open /proc: permission denied");
  test::LogCapture logs;
  ToolOutcome failed = topSwapProcesses(5, source);
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.message.starts_with("Failed to get top swap processes: failed to get processes: "))
      << failed.message;
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].starts_with("[MCP] Failed to get top swap processes: "));
}

// Members are built in the order declared, so source and clock must stand before network, which is
// built from them. The constructor queues a zero counter reading as the starting point for later
// rates.
struct TrafficRig {
  Config config;
  test::FakeClock clock;
  test::ScriptedMetrics source;
  NetworkMonitor network{source, clock};
  TrafficRig() {
    // The last three values come back in the tool's answer as window_size, threshold and
    // duration_seconds.
    config.Monitoring.Network = {true, 12, 3, 300};
    source.pushNet(0, 0);
  }
  std::string call() {
    ToolOutcome o = networkTraffic(config, network);
    return o.ok ? json::writeTrusted(o.data) : "error: " + o.message;
  }
};

TEST(NetworkTrafficToolTest, States) {
  TrafficRig rig;
  rig.config.Monitoring.Network.Enabled = false;
  EXPECT_EQ(rig.call(), "error: Network monitoring is not enabled in config");
  rig.config.Monitoring.Network.Enabled = true;

  // Right after start: nothing measured yet.
  EXPECT_EQ(rig.call(),
            "{\"alert_config\":{\"duration_seconds\":300,\"in_alert_state\":false},"
            "\"baseline\":{\"in_kbps\":0,\"out_kbps\":0,\"sample_count\":0,\"window_size\":12},"
            "\"current\":{\"in_kbps\":0,\"out_kbps\":0},"
            "\"deviation\":{\"in_deviation\":false,\"in_multiplier\":0,\"out_deviation\":false,"
            "\"out_multiplier\":0,\"threshold\":3}}");

  // A window averaging 10 KB/s, then a second at 40 KB/s received.
  for (int i = 0; i < 3; ++i) {
    SystemMetrics s;
    s.NetworkInKBps = 10;
    s.NetworkOutKBps = 10;
    rig.network.checkNetwork(s, rig.config);
  }
  // A rate needs time to pass and a new counter total: 40 x 1024 bytes more in one second is 40
  // KB/s, four times the average of 10 and so above the threshold of 3.
  rig.clock.advance(1s);
  rig.source.netTotal.clear();
  rig.source.pushNet(40 * 1024, 0);
  std::string second = rig.call();
  EXPECT_NE(second.find("\"current\":{\"in_kbps\":40,\"out_kbps\":0}"), std::string::npos) << second;
  EXPECT_NE(second.find("\"deviation\":{\"in_deviation\":true,\"in_multiplier\":4,\"out_deviation\":false"),
            std::string::npos)
      << second;
  EXPECT_NE(second.find("\"sample_count\":3"), std::string::npos);
  // The flag above is this call's own judgement; the duration appears only once checkNetwork has
  // seen a deviation.
  EXPECT_EQ(second.find("deviation_duration"), std::string::npos);

  // During a deviation the elapsed time shows.
  SystemMetrics spike;
  spike.NetworkInKBps = 1000;
  // 1000 is above 3 x 10 with three samples in the window, so the monitor enters its deviation
  // state and keeps the time it began.
  rig.network.checkNetwork(spike, rig.config);
  rig.clock.advance(150s);
  std::string during = rig.call();
  EXPECT_TRUE(during.ends_with(",\"deviation_duration\":\"2m30s\"}")) << during;
  // This is already true after 150 s although duration_seconds is 300: it follows the deviation
  // state, not its length.
  EXPECT_NE(during.find("\"in_alert_state\":true"), std::string::npos);

  rig.source.netTotal.clear();
  rig.source.netTotal.push(Error("boom"));
  EXPECT_EQ(rig.call(), "error: Failed to get network stats: failed to get network stats: boom");
}

// The tool judges every reading against m times the window's average, even with fewer than three
// samples and with nothing received; with an average of 0 any positive rate deviates. The monitor's
// own test stays apart (NetworkTest.CycleAndToolJudgeDeviationApart).
TEST(NetworkTrafficToolTest, FlagsAreTheCurrentRateAboveMTimesTheAverage) {
  TrafficRig rig;
  (void)rig.call();  // the first reading
  uint64_t recvTotal = 0, sentTotal = 0;
  // The source reports running totals and the rate comes from their difference, so each step adds
  // to them. After 40 and then 0 KB/s received the total stays at 40960, which reads as a rate of
  // 0.
  auto rates = [&](uint64_t recvKBps, uint64_t sentKBps) {  // one second at these rates
    rig.clock.advance(1s);
    recvTotal += recvKBps * 1024;
    sentTotal += sentKBps * 1024;
    rig.source.netTotal.clear();
    rig.source.pushNet(recvTotal, sentTotal);
    return rig.call();
  };
  // The first closing brace ends the object because it holds no nested one. A body without the
  // object, such as an error, is returned whole and so shows in the failed comparison.
  auto flags = [](const std::string& body) {
    auto start = body.find("\"deviation\":{");
    return start == std::string::npos ? body : body.substr(start, body.find('}', start) - start + 1);
  };

  // Empty window: both averages 0, so any traffic deviates, also with nothing received; no
  // traffic does not.
  EXPECT_EQ(flags(rates(40, 8)),
            "\"deviation\":{\"in_deviation\":true,\"in_multiplier\":0,\"out_deviation\":true,"
            "\"out_multiplier\":0,\"threshold\":3}");
  EXPECT_EQ(flags(rates(0, 8)),
            "\"deviation\":{\"in_deviation\":false,\"in_multiplier\":0,\"out_deviation\":true,"
            "\"out_multiplier\":0,\"threshold\":3}");
  EXPECT_EQ(flags(rates(0, 0)),
            "\"deviation\":{\"in_deviation\":false,\"in_multiplier\":0,\"out_deviation\":false,"
            "\"out_multiplier\":0,\"threshold\":3}");

  // One sample of 10 KB/s received and nothing sent: judged although fewer than three samples;
  // 16 KB/s sent is above 3 x 0, 50 received is above 3 x 10.
  SystemMetrics s;
  s.NetworkInKBps = 10;
  EXPECT_FALSE(rig.network.checkNetwork(s, rig.config));
  // 50 is 5 x 10. The average sent is 0, which leaves no ratio to give, so that multiplier stays 0
  // although its flag is set; it cannot stand in for the flag.
  EXPECT_EQ(flags(rates(50, 16)),
            "\"deviation\":{\"in_deviation\":true,\"in_multiplier\":5,\"out_deviation\":true,"
            "\"out_multiplier\":0,\"threshold\":3}");
  // 30 received is at 3 x 10, not above it.
  EXPECT_EQ(flags(rates(30, 0)),
            "\"deviation\":{\"in_deviation\":false,\"in_multiplier\":3,\"out_deviation\":false,"
            "\"out_multiplier\":0,\"threshold\":3}");

  // Nothing the tool judged changed the window or the deviation state.
  NetworkBaselineSnapshot state = rig.network.snapshot();
  EXPECT_EQ(state.window.size(), 1u);
  EXPECT_FALSE(state.inDeviation);
}

}  // namespace
}  // namespace luma

// Through the JSON-RPC endpoint, against the live host.
#include "support/mcp_test_util.h"

namespace luma {
namespace {

// args is pasted in as it is and must be valid JSON. The whole reply comes back, since a caller
// may look for a result or an error.
json::value callTool(const test::TestServer& s, const std::string& name, const std::string& args) {
  auto res = s.rpc("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"" + name +
                   "\",\"arguments\":" + args + "}}");
  return test::bodyJSON(res);
}

TEST(HostMetricsToolTest, LiveHostThroughToolsCall) {
  test::TestServer s;
  size_t deviceBacked = 0;
  // "{}" must come first, as its disk count is the measure for the others. Of the other three only
  // the text "true", in small letters, adds file systems; the boolean and "True" act like no
  // argument.
  for (const char* args : {"{}", "{\"all_disks\":true}", "{\"all_disks\":\"True\"}", "{\"all_disks\":\"true\"}"}) {
    auto reply = callTool(s, "host_metrics", args);
    const auto& result = reply.as_object().at("result").as_object();
    EXPECT_FALSE(result.at("isError").as_bool()) << args;
    const auto& data = result.at("structuredContent").as_object();
    EXPECT_GT(data.at("cpu").as_object().at("cores").as_double(), 0);
    EXPECT_GT(data.at("memory").as_object().at("total_bytes").as_double(), 0);
    size_t disks = data.at("disk").as_array().size();
    if (std::string(args) == "{}") deviceBacked = disks;
    if (std::string(args) == "{\"all_disks\":\"true\"}") {
      EXPECT_GT(disks, deviceBacked);  // pseudo file systems too
    } else {
      EXPECT_EQ(disks, deviceBacked) << args;
    }
  }
}

TEST(HostMetricsToolTest, SwapLimitsAndCallOnlyTools) {
  test::TestServer s;
  for (const char* args : {"{}", "{\"limit\":2}", "{\"limit\":\"2\"}", "{\"limit\":0}", "{\"limit\":-1}"}) {
    auto reply = callTool(s, "top_swap_processes", args);
    const auto& data = reply.as_object().at("result").as_object().at("structuredContent").as_object();
    auto count = static_cast<size_t>(data.at("count").as_double());
    std::string a = args;
    // The default is 5, both forms of 2 are found by their digit, and 0 and -1 allow no rows. The
    // live host may have fewer processes in swap, so this is only an upper bound.
    size_t max = a == "{}" ? 5 : a.find('2') != std::string::npos ? 2 : 0;
    EXPECT_LE(count, max) << args;
    const auto& rows = data.at("processes");
    if (count > 0) {
      EXPECT_EQ(rows.as_array().size(), count) << args;
    } else if (max > 0) {
      EXPECT_TRUE(rows.is_null()) << args;  // no process uses swap
    }
  }
  // Reached through tools/call only.
  for (const char* method : {"top_swap_processes", "network_traffic"}) {
    // -32601 is the JSON-RPC code for an unknown method: the tool names are not methods of their
    // own.
    auto reply = test::bodyJSON(s.rpc(std::string("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"") + method + "\"}"));
    EXPECT_EQ(reply.as_object().at("error").as_object().at("code").as_double(), -32601);
  }
  // Without network monitoring the tool answers with a JSON-RPC error.
  auto reply = callTool(s, "network_traffic", "{}");
  EXPECT_EQ(reply.as_object().at("error").as_object().at("message").as_string(),
            "Network monitoring is not enabled in config");
}

}  // namespace
}  // namespace luma
