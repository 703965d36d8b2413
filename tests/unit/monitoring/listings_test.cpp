// The process rankings and the partition listing: against the Debian VM fixture tree through the
// live readers, and against a scripted metrics source for the cases a tree cannot show.
#include "monitoring/listings.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/scripted_metrics.h"
#include "support/test_support.h"

namespace luma {
namespace {

host::LiveMetricsSource debianVm() {
  host::LiveOptions options;
  options.root = test::fixture("proc/debian-vm");
  options.pageSize = 4096;
  options.clockTicksPerSecond = 100;
  return host::LiveMetricsSource(options);
}

// "pid name value" per row, for whole-list comparisons.
std::vector<std::string> rowsOf(const ProcessList& rows, double ProcessInfo::*value) {
  std::vector<std::string> out;
  if (!rows) return {"null"};
  for (const ProcessInfo& r : *rows) {
    out.push_back(fmt::format("{} {} {}", r.PID, r.Name, r.*value));
  }
  return out;
}

std::vector<std::string> keysOf(const boost::json::value& v) {
  std::vector<std::string> keys;
  for (const auto& member : v.as_object()) keys.emplace_back(member.key());
  return keys;
}

TEST(ListingsTest, RankingsOfTheFixtureHost) {
  auto vm = debianVm();
  Result<ProcessList> cpu = getTopCPUProcesses(vm, 2);
  ASSERT_TRUE(cpu) << cpu.error().message();
  ASSERT_EQ(cpu->value().size(), 2u);
  EXPECT_EQ(rowsOf(*cpu, &ProcessInfo::CPUPercent)[0], "901 postgres 50");
  // The two nginx workers tie at 10 %: either may come second.
  EXPECT_TRUE(cpu->value()[1].PID == 1200 || cpu->value()[1].PID == 1201);
  EXPECT_EQ(cpu->value()[1].CPUPercent, 10);

  Result<ProcessList> memory = getTopMemoryProcesses(vm, 3);
  ASSERT_TRUE(memory) << memory.error().message();
  EXPECT_EQ(rowsOf(*memory, &ProcessInfo::MemoryMB),
            (std::vector<std::string>{"901 postgres 512", "412 systemd-journald 64", "733 unattended-upgr 24"}));
  EXPECT_EQ(memory->value()[0].MemoryPercent, 6.25);
  EXPECT_EQ(memory->value()[1].MemoryPercent, static_cast<double>(static_cast<float>(65536.0 / 8388608 * 100)));

  // Kernel thread 2 (no VmSwap line), 902 (VmSwap without a number), 1 and 1500 (0 kB) and the
  // ended 904 are left out; 903's command line is unreadable, so its name is unknown.
  Result<ProcessList> swap = getTopSwapProcesses(vm, 10);
  ASSERT_TRUE(swap) << swap.error().message();
  std::vector<std::string> swapRows = rowsOf(*swap, &ProcessInfo::MemoryMB);
  ASSERT_EQ(swapRows.size(), 6u);
  std::sort(swapRows.begin() + 3, swapRows.begin() + 5);  // the tied nginx workers
  EXPECT_EQ(swapRows, (std::vector<std::string>{"733 unattended-upgr 4", "901 postgres 2", "903 unknown 0.5",
                                                "1200 nginx 0.25", "1201 nginx 0.25", "412 systemd-journald 0.125"}));
}

// The cycle's one reading for all three rankings reads stat and status together, and so skips
// status for kernel thread 2; each ranking must still be exactly the ranking read alone.
TEST(ListingsTest, OneReadingGivesTheRankingsReadAlone) {
  auto vm = debianVm();
  Result<ProcessRankings> all = rankProcesses(vm, kRankByCPU | kRankByMemory | kRankBySwap, 10);
  ASSERT_TRUE(all) << all.error().message();
  using Ranking = Result<ProcessList> (*)(host::MetricsSource&, int64_t);
  struct Case {
    const char* what;
    const ProcessList& rows;
    Ranking alone;
  };
  const Case cases[] = {{"cpu", all->cpu, &getTopCPUProcesses},
                        {"memory", all->memory, &getTopMemoryProcesses},
                        {"swap", all->swap, &getTopSwapProcesses}};
  for (const Case& c : cases) {
    Result<ProcessList> alone = (*c.alone)(vm, 10);
    ASSERT_TRUE(alone && alone->has_value() && c.rows.has_value()) << c.what;
    // The values row by row in order; whole rows (with pid and name) as a set, since the tied
    // nginx workers may come in either order.
    ASSERT_EQ(c.rows->size(), (*alone)->size()) << c.what;
    for (size_t i = 0; i < c.rows->size(); ++i) {
      const ProcessInfo& a = (*c.rows)[i];
      const ProcessInfo& b = (**alone)[i];
      EXPECT_EQ(std::tie(a.CPUPercent, a.MemoryMB, a.MemoryPercent),
                std::tie(b.CPUPercent, b.MemoryMB, b.MemoryPercent))
          << c.what << " row " << i;
    }
    std::multiset<std::string> got, want;
    for (const ProcessInfo& r : *c.rows) got.insert(boost::json::serialize(toJSON(r)));
    for (const ProcessInfo& r : **alone) want.insert(boost::json::serialize(toJSON(r)));
    EXPECT_EQ(got, want) << c.what;
  }
}

TEST(ListingsTest, LimitKeepsTheHighestRows) {
  auto vm = debianVm();
  struct Case {
    int64_t limit;
    size_t cpuRows;   // 10 readable processes; 904 ended
    size_t swapRows;  // 6 processes use swap
  };
  const Case cases[] = {{0, 0, 0}, {-3, 0, 0}, {1, 1, 1}, {5, 5, 5}, {100, 10, 6}};
  for (const Case& c : cases) {
    Result<ProcessList> cpu = getTopCPUProcesses(vm, c.limit);
    Result<ProcessList> swap = getTopSwapProcesses(vm, c.limit);
    ASSERT_TRUE(cpu && swap) << c.limit;
    // Rows were found, so even limit 0 gives a list ([]), not null.
    ASSERT_TRUE(cpu->has_value() && swap->has_value()) << c.limit;
    EXPECT_EQ((*cpu)->size(), c.cpuRows) << c.limit;
    EXPECT_EQ((*swap)->size(), c.swapRows) << c.limit;
    if (!(*cpu)->empty()) {
      EXPECT_EQ((*cpu)->front().PID, 901) << c.limit;
    }
    EXPECT_TRUE(std::is_sorted((*cpu)->begin(), (*cpu)->end(), [](const auto& a, const auto& b) {
      return a.CPUPercent > b.CPUPercent;
    })) << c.limit;
  }
}

TEST(ListingsTest, ScriptedRowsAndFailures) {
  test::ScriptedMetrics source;
  auto process = [](int pid, std::optional<double> cpu, std::optional<uint64_t> rss, std::optional<float> mem,
                    Result<std::string> name) {
    test::ScriptedMetrics::Process p;
    p.pid = pid;
    p.cpuPercent = cpu;
    p.residentBytes = rss;
    p.memoryPercent = mem;
    p.name = std::move(name);
    return p;
  };
  source.processes = {
      process(10, 0.0, 3u << 20, std::nullopt, std::string("idle")),       // memory % unreadable
      process(11, std::nullopt, std::nullopt, 1.5f, std::string("gone")),  // ended: no values
      process(12, 150.0, 1u << 20, 0.5f, Error("no such process")),        // name unreadable
  };
  Result<ProcessList> cpu = getTopCPUProcesses(source, 5);
  ASSERT_TRUE(cpu);
  EXPECT_EQ(rowsOf(*cpu, &ProcessInfo::CPUPercent), (std::vector<std::string>{"12 unknown 150", "10 idle 0"}));
  Result<ProcessList> memory = getTopMemoryProcesses(source, 5);
  ASSERT_TRUE(memory);
  EXPECT_EQ(rowsOf(*memory, &ProcessInfo::MemoryMB), (std::vector<std::string>{"10 idle 3", "12 unknown 1"}));
  EXPECT_EQ(memory->value()[0].MemoryPercent, 0);
  EXPECT_EQ(memory->value()[1].MemoryPercent, 0.5);

  // Names are read for the rows kept only.
  source.nameLookups = 0;
  ASSERT_TRUE(getTopMemoryProcesses(source, 1));
  EXPECT_EQ(source.nameLookups, 1);

  // No process uses swap: no list at all.
  Result<ProcessList> swap = getTopSwapProcesses(source, 5);
  ASSERT_TRUE(swap);
  EXPECT_FALSE(swap->has_value());
  EXPECT_TRUE(toJSON(*swap).is_null());

  source.processListError = Error("open /proc: permission denied");
  using Ranking = Result<ProcessList> (*)(host::MetricsSource&, int64_t);
  const Ranking rankings[] = {&getTopCPUProcesses, &getTopMemoryProcesses, &getTopSwapProcesses};
  for (Ranking ranking : rankings) {
    Result<ProcessList> failed = (*ranking)(source, 5);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "failed to get processes: open /proc: permission denied");
  }
}

TEST(ListingsTest, VmSwapLine) {
  struct Case {
    std::string status;
    int64_t kb;
  };
  const Case cases[] = {
      {"Name:\tpostgres\nVmRSS:\t 100 kB\nVmSwap:\t    2048 kB\n", 2048},
      {"Name:\tkthreadd\nThreads:\t1\n", 0},     // kernel thread
      {"VmSwap:\n", 0},                          // no number
      {"VmSwap:\t lots kB\n", 0},                // not a number
      {"VmSwap:\t12 kB\nVmSwap:\t99 kB\n", 12},  // first line counts
      {"vmswap:\t12 kB\n", 0},                   // case-sensitive
      {"VmSwap:7 kB\n", 0},                      // "VmSwap:7" is one field
      {"Name:\tx\n VmSwap:\t7 kB\n", 0},         // must begin the line
      {"VmSwap:\t-5 kB", -5},                    // negative: left out later
      {"VmSwap:\t8", 8},                         // no unit, no line feed
  };
  for (const Case& c : cases) EXPECT_EQ(parseVmSwapKb(c.status), c.kb) << c.status;

  test::ScriptedMetrics source;
  test::ScriptedMetrics::Process p;
  p.pid = 7;
  p.status = "Name:\tredis-server\nVmSwap:\t    2048 kB\n";
  p.name = std::string("redis-server");
  test::ScriptedMetrics::Process negative;
  negative.pid = 8;
  negative.status = "VmSwap:\t-5 kB\n";
  source.processes = {p, negative};
  Result<ProcessList> swap = getTopSwapProcesses(source, 5);
  ASSERT_TRUE(swap);
  EXPECT_EQ(rowsOf(*swap, &ProcessInfo::MemoryMB), std::vector<std::string>{"7 redis-server 2"});
}

TEST(ListingsTest, PartitionsSkipUnreadableMounts) {
  test::ScriptedMetrics source;
  source.partitionList = std::vector<host::Partition>{
      {"/dev/dm-1", "/home", "ext4"}, {"/dev/sdc1", "/mnt/stale", "ext4"}, {"/dev/dm-1", "/srv/data", "ext4"}};
  host::DiskUsage home{100ull << 30, 25ull << 30, 70ull << 30, 25.0 / 95 * 100};
  source.disks = {{"/home", home}, {"/srv/data", home}};
  Result<PartitionList> parts = getAllPartitions(source);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_TRUE(parts->has_value());
  ASSERT_EQ((*parts)->size(), 2u);  // same device twice; the stale mount silently left out
  const PartitionInfo& first = (**parts)[0];
  EXPECT_EQ(first.Device, "/dev/dm-1");
  EXPECT_EQ(first.Mountpoint, "/home");
  EXPECT_EQ(first.FSType, "ext4");
  EXPECT_EQ(first.Total, 100);
  EXPECT_EQ(first.Used, 25);
  EXPECT_EQ(first.Free, 70);
  EXPECT_EQ(first.UsedPercent, 25.0 / 95 * 100);
  EXPECT_EQ((**parts)[1].Mountpoint, "/srv/data");
  EXPECT_EQ(source.diskPaths, (std::vector<std::string>{"/home", "/mnt/stale", "/srv/data"}));

  source.disks.clear();
  Result<PartitionList> none = getAllPartitions(source);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  source.partitionList = Error("open /proc/self/mountinfo: permission denied");
  Result<PartitionList> failed = getAllPartitions(source);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to get partitions: open /proc/self/mountinfo: permission denied");
}

TEST(ListingsTest, JSONKeysInFieldOrderWithOmissions) {
  struct Case {
    ProcessInfo row;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {{4, "nginx", 12.5, 0, 0}, {"pid", "name", "cpu_percent"}},
      {{4, "nginx", 0, 0, 0}, {"pid", "name"}},  // 0 % CPU: no cpu_percent key
      {{4, "nginx", 0, 64, 0.75}, {"pid", "name", "memory_mb", "memory_percent"}},
      {{4, "nginx", 0, 2, 0}, {"pid", "name", "memory_mb"}},  // a swap row
  };
  for (const Case& c : cases) EXPECT_EQ(keysOf(toJSON(c.row)), c.keys);
  boost::json::value row = toJSON(ProcessInfo{4, "nginx", 0, 64, 0.75});
  EXPECT_EQ(row.at("pid").as_int64(), 4);
  EXPECT_EQ(row.at("name").as_string(), "nginx");
  EXPECT_EQ(row.at("memory_percent").as_double(), 0.75);

  boost::json::value part = toJSON(PartitionInfo{"/dev/sda1", "/boot", "ext4", 0, 0, 0, 0});
  EXPECT_EQ(keysOf(part), (std::vector<std::string>{"device", "mountpoint", "fstype", "total_gb", "used_gb", "free_gb",
                                                    "used_percent"}));
  EXPECT_EQ(part.at("used_percent").as_double(), 0);

  EXPECT_TRUE(toJSON(ProcessList()).is_null());
  EXPECT_TRUE(toJSON(ProcessList(std::vector<ProcessInfo>{})).as_array().empty());
  EXPECT_TRUE(toJSON(PartitionList()).is_null());
}

TEST(ListingsLiveTest, TheLiveHost) {
  Result<ProcessList> memory = getTopMemoryProcesses(1 << 20);
  ASSERT_TRUE(memory) << memory.error().message();
  ASSERT_TRUE(memory->has_value());
  std::set<int> pids;
  for (const ProcessInfo& p : **memory) pids.insert(p.PID);
  EXPECT_TRUE(pids.count(getpid()));
  Result<PartitionList> parts = getAllPartitions();
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_TRUE(parts->has_value());
  EXPECT_GE((*parts)->size(), 1u);
}

}  // namespace
}  // namespace luma

namespace luma {
namespace {

// One shared source, rankings from several threads at once: each call must use its own buffer.
TEST(ListingsConcurrencyTest, SharedSourceFromSeveralThreads) {
  host::LiveOptions options;
  options.root = test::fixture("proc/debian-vm");
  options.pageSize = 4096;
  options.clockTicksPerSecond = 100;
  host::LiveMetricsSource shared(options);
  auto snapshot = [&] {
    std::vector<std::string> out;
    for (const auto& r : rowsOf(*getTopCPUProcesses(shared, 1), &ProcessInfo::CPUPercent)) out.push_back(r);
    for (const auto& r : rowsOf(*getTopMemoryProcesses(shared, 10), &ProcessInfo::MemoryMB)) out.push_back(r);
    for (const auto& r : rowsOf(*getTopSwapProcesses(shared, 2), &ProcessInfo::MemoryMB)) out.push_back(r);
    std::sort(out.begin(), out.end());  // tied rows may come in any order
    return out;
  };
  const std::vector<std::string> want = snapshot();
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (snapshot() != want) ++mismatches;
        if (!getTopCPUProcesses(5) || !getAllPartitions()) ++mismatches;  // the live host too
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace luma
