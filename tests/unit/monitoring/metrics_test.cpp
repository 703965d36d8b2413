// collectSystemMetrics over a scripted metrics source and a fake clock: the order of readings,
// the unit conversions, and which failures end the sample and which only warn.
#include "monitoring/metrics.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/scripted_metrics.h"
#include "support/test_support.h"

namespace luma {
namespace {

// 64 bits wide, since products such as 100 * GiB do not fit in 32 bits.
constexpr uint64_t GiB = 1ull << 30;

// Gives each test a fresh, fully readable host, so a test changes only the reading it is about.
// Config and source are read at each collect() call, so changes made between calls take effect.
struct MetricsTest : ::testing::Test {
  MetricsTest() {
    config.Server.ID = "srv-1";
    config.Server.Name = "web-01";
    config.Timezone = "UTC";
    source.cpu = std::vector<double>{37.5};
    source.memory = host::VirtualMemory{8 * GiB, 1 * GiB, 5 * GiB, 12.5};
    // The percentage is used / (used + free), 40 / 90 or about 44.4, not 40 / 100. FullSample
    // expects it unchanged, so recomputing it from used and total would fail there.
    source.disks = {{"/", host::DiskUsage{100 * GiB, 40 * GiB, 50 * GiB, 40.0 / 90 * 100}}};
    source.swap = host::SwapMemory{2 * GiB, GiB / 2, GiB + GiB / 2, 25};
  }

  // The default reader is empty, which works because network collection is off in this config and
  // the reader is then not called.
  Result<SystemMetrics> collect(const NetworkStatsReader& network = {}) {
    return collectSystemMetrics(config, network, source, clock);
  }

  Config config;
  test::ScriptedMetrics source;
  test::FakeClock clock;
  // Lines accumulate over a whole test, so later checks also cover the output of earlier collect()
  // calls.
  test::LogCapture logs;
};

TEST_F(MetricsTest, FullSample) {
  Result<SystemMetrics> m = collect();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->ServerID, "srv-1");
  EXPECT_EQ(m->ServerName, "web-01");
  EXPECT_EQ(m->Timestamp, clock.now());
  // Exactly one CPU reading, asked for over a one-second interval.
  EXPECT_EQ(source.cpuIntervals, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1)});
  EXPECT_EQ(m->CPUPercent, 37.5);
  EXPECT_EQ(m->MemoryPercent, 12.5);
  EXPECT_EQ(m->MemoryUsedGB, 1);   // 1024³ bytes
  EXPECT_EQ(m->MemoryTotalGB, 8);  // 8 × 1024³ bytes
  EXPECT_EQ(m->DiskPercent, 40.0 / 90 * 100);
  EXPECT_EQ(m->DiskUsedGB, 40);
  EXPECT_EQ(m->DiskTotalGB, 100);
  EXPECT_EQ(source.diskPaths, std::vector<std::string>{"/"});
  EXPECT_EQ(m->SwapPercent, 25);
  EXPECT_EQ(m->SwapUsedGB, 0.5);
  EXPECT_EQ(m->SwapTotalGB, 2);
  EXPECT_EQ(m->NetworkInKBps, 0);
  EXPECT_EQ(m->NetworkOutKBps, 0);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(MetricsTest, GigabytesAreThreeStepsOfOneKibibyte) {
  // 1500000000 × (1/1024)³ in three multiplications, not one division by 1024³.
  source.memory = host::VirtualMemory{1500000000, 1, 0, 0};
  Result<SystemMetrics> m = collect();
  ASSERT_TRUE(m);
  // About 1.397. The other sizes here are whole or half GiB; this one also catches lost fractional
  // digits.
  EXPECT_EQ(m->MemoryTotalGB, 1500000000.0 * 0.0009765625 * 0.0009765625 * 0.0009765625);
}

TEST_F(MetricsTest, TimeZones) {
  config.Timezone = "Asia/Tokyo";
  Result<SystemMetrics> tokyo = collect();
  ASSERT_TRUE(tokyo);
  EXPECT_TRUE(formatRFC3339(tokyo->Timestamp, tokyo->TimestampZone).ends_with("+09:00"));
  EXPECT_TRUE(logs.lines().empty());

  config.Timezone = "Mars/Olympus";
  // Two calls show that the failed zone lookup neither ends the sample nor silences the warning on
  // the next call.
  for (int cycle = 0; cycle < 2; ++cycle) {
    Result<SystemMetrics> mars = collect();
    ASSERT_TRUE(mars);
    EXPECT_TRUE(formatRFC3339(mars->Timestamp, mars->TimestampZone).ends_with("Z"));
  }
  std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);  // once per call
  EXPECT_EQ(lines[0], "Warning: Could not load timezone 'Mars/Olympus', using UTC: unknown time zone Mars/Olympus");
}

// The read counts pin the order CPU, memory, disk, swap: a failure in one of the first three
// returns at once, so later readings are not attempted. A memory failure, for example, leaves one
// memory read and no disk reads.
TEST_F(MetricsTest, FailuresThatEndTheSample) {
  struct Case {
    const char* what;
    std::function<void(test::ScriptedMetrics&)> breakIt;
    std::string error;
    int memoryReads;
    size_t diskReads;
  };
  const Case cases[] = {
      {"cpu", [](auto& s) { s.cpu = Error("open /proc/stat: permission denied"); },
       "failed to get CPU usage: open /proc/stat: permission denied", 0, 0},
      {"memory", [](auto& s) { s.memory = Error("no MemTotal line"); }, "failed to get memory stats: no MemTotal line",
       1, 0},
      {"disk", [](auto& s) { s.disks.clear(); }, "failed to get disk stats: statvfs /: no such file or directory", 1,
       1},
  };
  for (const Case& c : cases) {
    // A copy per case keeps one broken reading from leaking into the next. The fixture's source is
    // never read in this test, so the copied counters start at their initial values.
    test::ScriptedMetrics broken = source;
    c.breakIt(broken);
    Result<SystemMetrics> m = collectSystemMetrics(config, {}, broken, clock);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().message(), c.error) << c.what;
    EXPECT_EQ(broken.memoryReads, c.memoryReads) << c.what;
    EXPECT_EQ(broken.diskPaths.size(), c.diskReads) << c.what;
    EXPECT_EQ(broken.swapReads, 0) << c.what;
  }
  // Failures that end the sample are handed to the caller in the result, not logged as well.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(MetricsTest, SwapAndCPUOddities) {
  source.cpu = std::vector<double>{};  // no value: 0
  source.swap = host::SwapMemory{};    // no swap on this host
  Result<SystemMetrics> m = collect();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->CPUPercent, 0);
  EXPECT_EQ(m->SwapPercent, 0);
  EXPECT_EQ(m->SwapUsedGB, 0);
  EXPECT_EQ(m->SwapTotalGB, 0);
  EXPECT_TRUE(logs.lines().empty());

  // Unlike CPU, memory and disk, a swap failure only warns: the swap fields stay 0 and the sample
  // is still returned.
  source.swap = Error("sysinfo: operation not permitted");
  m = collect();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->SwapTotalGB, 0);
  EXPECT_EQ(m->MemoryTotalGB, 8);  // the rest of the sample is complete
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"Warning: failed to get swap stats: sysinfo: operation not permitted"});
}

TEST_F(MetricsTest, NetworkOnlyWhenEnabled) {
  int reads = 0;
  NetworkStatsReader reader = [&]() -> Result<NetworkRates> {
    ++reads;
    return NetworkRates{12.5, 3.25};
  };
  // A reader is supplied but the config has not enabled the network, so it must not be called and
  // the rates stay 0.
  Result<SystemMetrics> disabled = collect(reader);
  ASSERT_TRUE(disabled);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(disabled->NetworkInKBps, 0);

  config.Monitoring.Network.Enabled = true;
  Result<SystemMetrics> enabled = collect(reader);
  ASSERT_TRUE(enabled);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(enabled->NetworkInKBps, 12.5);
  EXPECT_EQ(enabled->NetworkOutKBps, 3.25);

  // The network is still enabled from the step above, so this reader does run. Its error costs
  // only the rates, which fall back to 0, and leaves one warning.
  Result<SystemMetrics> failing = collect([]() -> Result<NetworkRates> {
    return Error("failed to get network stats: open /proc/net/dev: no such file or directory");
  });
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->NetworkInKBps, 0);
  EXPECT_EQ(failing->CPUPercent, 37.5);
  // The prefix appears twice because the collector puts its own in front of a reader message that
  // already begins with the same words.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"Warning: failed to get network stats: failed to get network "
                                                   "stats: open /proc/net/dev: no such file or directory"});
}

}  // namespace
}  // namespace luma
