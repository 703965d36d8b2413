// The live readers on the machine that runs the tests: values in range, the test process itself
// visible. Exact values are the fixture tests' job.
#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "host/metrics_source.h"
#include "support/fake_clock.h"

namespace luma::host {
namespace {

TEST(LiveSourceSmokeTest, HostValuesAreInRange) {
  test::FakeClock clock;  // measure over whatever time the reads take
  LiveOptions options;
  options.clock = &clock;
  LiveMetricsSource live(options);

  Result<std::vector<double>> cpu = live.cpuPercent(std::chrono::seconds(1));
  ASSERT_TRUE(cpu) << cpu.error().message();
  ASSERT_EQ(cpu->size(), 1u);
  EXPECT_GE((*cpu)[0], 0);
  EXPECT_LE((*cpu)[0], 100);

  Result<int> cores = live.logicalCPUCount();
  ASSERT_TRUE(cores) << cores.error().message();
  EXPECT_EQ(*cores, sysconf(_SC_NPROCESSORS_ONLN));

  Result<VirtualMemory> mem = live.virtualMemory();
  ASSERT_TRUE(mem) << mem.error().message();
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->used, mem->total);
  EXPECT_LE(mem->available, mem->total);
  EXPECT_GT(mem->usedPercent, 0);
  EXPECT_LE(mem->usedPercent, 100);

  Result<SwapMemory> swap = live.swapMemory();
  ASSERT_TRUE(swap) << swap.error().message();
  EXPECT_LE(swap->used, swap->total);
  EXPECT_LE(swap->usedPercent, 100);

  Result<DiskUsage> root = live.diskUsage("/");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_GT(root->total, 0u);
  EXPECT_LE(root->used, root->total);
  EXPECT_GE(root->usedPercent, 0);
  EXPECT_LE(root->usedPercent, 100);

  Result<std::vector<Partition>> devices = live.partitions(false);
  Result<std::vector<Partition>> all = live.partitions(true);
  ASSERT_TRUE(devices) << devices.error().message();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_GE(devices->size(), 1u);
  EXPECT_GT(all->size(), devices->size());

  Result<std::optional<NetCounters>> net = live.netTotals();
  ASSERT_TRUE(net) << net.error().message();
  EXPECT_TRUE(net->has_value());  // at least the loopback interface

  Result<HostInfo> info = live.hostInfo();
  ASSERT_TRUE(info) << info.error().message();
  char hostname[HOST_NAME_MAX + 1] = {};
  gethostname(hostname, sizeof hostname);
  EXPECT_EQ(info->hostname, hostname);
  EXPECT_GT(info->uptimeSeconds, 0u);
}

TEST(LiveSourceSmokeTest, TheTestProcessIsListed) {
  LiveMetricsSource live;
  bool found = false;
  int count = 0;
  Status scan =
      live.forEachProcess(kProcessCPUPercent | kProcessResident | kProcessMemoryPercent, [&](const ProcessSample& p) {
        ++count;
        if (p.pid != getpid()) return;
        found = true;
        EXPECT_TRUE(p.cpuPercent && *p.cpuPercent >= 0);
        EXPECT_TRUE(p.residentBytes && *p.residentBytes > 0);
        EXPECT_TRUE(p.memoryPercent && *p.memoryPercent > 0 && *p.memoryPercent < 100);
      });
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_TRUE(found);
  EXPECT_GT(count, 1);

  Result<std::string> name = live.processName(getpid());
  ASSERT_TRUE(name) << name.error().message();
  char exe[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string base = exe;
  base = base.substr(base.rfind('/') + 1);
  EXPECT_EQ(*name, base);  // "luma_unit_tests" is 15 characters: the long-name rule applies
}

}  // namespace
}  // namespace luma::host
