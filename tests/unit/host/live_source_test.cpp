// LiveMetricsSource against fixture trees of kernel files (tests/fixtures/proc/<snapshot>):
// a Debian VM with LVM, a bind mount, an NFS share and docker; a Raspberry Pi booted with
// /dev/root and no swap; a container that cannot read process 1's mounts; and files that break.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/metrics_source.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

namespace luma::host {
namespace {

constexpr uint64_t KiB = 1024;

LiveOptions fixtureOptions(const std::string& snapshot) {
  LiveOptions options;
  options.root = test::fixture("proc/" + snapshot);
  options.pageSize = 4096;
  options.clockTicksPerSecond = 100;
  return options;
}

std::vector<std::string> describe(const std::vector<Partition>& partitions) {
  std::vector<std::string> out;
  for (const Partition& p : partitions) out.push_back(p.device + " " + p.mountpoint + " " + p.fstype);
  return out;
}

TEST(LiveSourceFixtureTest, MemoryAndSwap) {
  LiveMetricsSource vm(fixtureOptions("debian-vm"));
  Result<VirtualMemory> mem = vm.virtualMemory();
  ASSERT_TRUE(mem) << mem.error().message();
  EXPECT_EQ(mem->total, 8ull << 30);  // 8388608 kB
  // total − free − buffers − cached − SReclaimable, in kB: 8388608 − 524288 − 262144 − 3145728 − 524288
  EXPECT_EQ(mem->used, 3932160 * KiB);
  EXPECT_DOUBLE_EQ(mem->usedPercent, 3932160.0 / 8388608 * 100);
  EXPECT_EQ(mem->available, 4718592 * KiB);

  Result<SwapMemory> swap = vm.swapMemory();
  ASSERT_TRUE(swap) << swap.error().message();
  EXPECT_EQ(swap->total, 2097152 * KiB);
  EXPECT_EQ(swap->used, 524288 * KiB);
  EXPECT_DOUBLE_EQ(swap->usedPercent, 25);

  LiveMetricsSource pi(fixtureOptions("raspberry-pi"));
  Result<SwapMemory> noSwap = pi.swapMemory();
  ASSERT_TRUE(noSwap) << noSwap.error().message();
  EXPECT_EQ(noSwap->total, 0u);
  EXPECT_EQ(noSwap->used, 0u);
  EXPECT_EQ(noSwap->usedPercent, 0);
}

TEST(LiveSourceFixtureTest, CPUPercentFromTwoReadingsOfProcStat) {
  test::TempDir dir;
  dir.write("proc/stat", "cpu  1000 0 500 8000 500 0 0 0 0 0\ncpu0 1000 0 500 8000 500 0 0 0 0 0\n");
  // The kernel's counters one second later: 100 ticks busy (60 user, 20 system, 20 irq), 300
  // idle or waiting.
  struct LaterClock : test::FakeClock {
    explicit LaterClock(const test::TempDir& dir) : dir(dir) {}
    void sleepFor(std::chrono::nanoseconds d) override {
      slept.push_back(d);
      dir.write("proc/stat", "cpu  1060 0 520 8250 550 20 0 0 0 0\ncpu0 1060 0 520 8250 550 20 0 0 0 0\n");
    }
    const test::TempDir& dir;
    std::vector<std::chrono::nanoseconds> slept;
  } clock(dir);
  LiveOptions options;
  options.root = dir.path();
  options.clock = &clock;
  LiveMetricsSource source(options);
  Result<std::vector<double>> cpu = source.cpuPercent(std::chrono::seconds(1));
  ASSERT_TRUE(cpu) << cpu.error().message();
  ASSERT_EQ(cpu->size(), 1u);
  EXPECT_DOUBLE_EQ((*cpu)[0], 25);
  EXPECT_EQ(clock.slept, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1)});
}

TEST(LiveSourceFixtureTest, CPUCountHostInfoAndNetwork) {
  LiveMetricsSource vm(fixtureOptions("debian-vm"));
  Result<int> cores = vm.logicalCPUCount();
  ASSERT_TRUE(cores);
  EXPECT_EQ(*cores, 4);

  Result<HostInfo> info = vm.hostInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->hostname, "web-01");
  EXPECT_EQ(info->uptimeSeconds, 10000u);

  Result<std::vector<NetCounters>> interfaces = vm.netPerInterface();
  ASSERT_TRUE(interfaces) << interfaces.error().message();
  std::map<std::string, std::pair<uint64_t, uint64_t>> byName;
  for (const NetCounters& c : *interfaces) byName[c.name] = {c.bytesRecv, c.bytesSent};
  EXPECT_EQ(byName, (std::map<std::string, std::pair<uint64_t, uint64_t>>{
                        {"lo", {84123456, 84123456}},
                        {"eth0", {18446744073709551000ull, 9876543210}},
                        {"docker0", {1234567, 7654321}},
                        {"veth3f2a1b0", {345678, 456789}},
                        {"wg0", {55555555, 66666666}},
                    }));

  Result<std::optional<NetCounters>> total = LiveMetricsSource(fixtureOptions("raspberry-pi")).netTotals();
  ASSERT_TRUE(total) << total.error().message();
  ASSERT_TRUE(total->has_value());
  EXPECT_EQ((*total)->bytesRecv, 12345u + 9876543);  // loopback included
  EXPECT_EQ((*total)->bytesSent, 12345u + 1234567);
}

TEST(LiveSourceFixtureTest, NoInterfaceGivesNoTotal) {
  test::TempDir dir;
  dir.write("proc/net/dev",
            "Inter-|   Receive                                                |  Transmit\n"
            " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
            "drop fifo colls carrier compressed\n");
  LiveOptions options;
  options.root = dir.path();
  Result<std::optional<NetCounters>> total = LiveMetricsSource(options).netTotals();
  ASSERT_TRUE(total) << total.error().message();
  EXPECT_FALSE(total->has_value());
}

TEST(LiveSourceFixtureTest, PartitionsWithoutPseudoFileSystems) {
  struct Case {
    const char* snapshot;
    bool all;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // LVM links resolved; the bind mount of /home's device gives a second row; tmpfs, overlay,
      // NFS, autofs, cgroup and the rest are dropped; the blank in the USB label is decoded.
      {"debian-vm",
       false,
       {"/dev/dm-0 / ext4", "/dev/sda1 /boot ext4", "/dev/sda15 /boot/efi vfat", "/dev/dm-1 /home ext4",
        "/dev/dm-1 /srv/data ext4", "/dev/sdb1 /mnt/usb disk vfat"}},
      // /dev/root resolved through /sys/dev/block/179:2.
      {"raspberry-pi", false, {"/dev/mmcblk0p2 / ext4", "/dev/mmcblk0p1 /boot/firmware vfat"}},
      // Process 1's mounts unreadable: the reading process's own; a mapper link missing from the
      // tree stays as it is.
      {"container",
       false,
       {"/dev/mapper/vg0-root /etc/resolv.conf ext4", "/dev/mapper/vg0-root /etc/hostname ext4",
        "/dev/mapper/vg0-root /etc/hosts ext4"}},
      {"raspberry-pi",
       true,
       {"/dev/mmcblk0p2 / ext4", "devtmpfs /dev devtmpfs", "proc /proc proc", "sysfs /sys sysfs",
        "/dev/mmcblk0p1 /boot/firmware vfat", "tmpfs /run tmpfs"}},
  };
  for (const Case& c : cases) {
    Result<std::vector<Partition>> parts = LiveMetricsSource(fixtureOptions(c.snapshot)).partitions(c.all);
    ASSERT_TRUE(parts) << c.snapshot << ": " << parts.error().message();
    EXPECT_EQ(describe(*parts), c.want) << c.snapshot << (c.all ? " (all)" : "");
  }
  Result<std::vector<Partition>> all = LiveMetricsSource(fixtureOptions("debian-vm")).partitions(true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 18u);
}

TEST(LiveSourceFixtureTest, DeviceNoneIsDroppedEvenForADeviceType) {
  test::TempDir dir;
  dir.write("proc/1/mountinfo",
            "30 1 0:40 / /a rw - ext4 none rw\n"
            "31 1 8:2 / /b rw - ext4 /dev/sda2 rw\n");
  dir.write("proc/filesystems", "nodev\ttmpfs\n\text4\n");
  LiveOptions options;
  options.root = dir.path();
  Result<std::vector<Partition>> parts = LiveMetricsSource(options).partitions(false);
  ASSERT_TRUE(parts) << parts.error().message();
  EXPECT_EQ(describe(*parts), std::vector<std::string>{"/dev/sda2 /b ext4"});
}

TEST(LiveSourceFixtureTest, BrokenFilesNameTheFileAndQuoteTheLine) {
  LiveMetricsSource broken(fixtureOptions("broken"));
  const std::string root = test::fixture("proc/broken");
  struct Case {
    const char* what;
    std::string error;
    std::string want;
  };
  auto err = [](const auto& r) { return r ? std::string("(no error)") : r.error().message(); };
  const Case cases[] = {
      {"cpu", err(broken.cpuPercent(std::chrono::seconds(1))),
       "parse " + root + "/proc/stat: cpu line has fewer than 4 counters: \"cpu  100 200 300\""},
      {"memory", err(broken.virtualMemory()),
       "parse " + root + "/proc/meminfo: meminfo value is not a number: \"MemFree:    lots kB\""},
      {"swap", err(broken.swapMemory()),
       "parse " + root + "/proc/meminfo: meminfo value is not a number: \"MemFree:    lots kB\""},
      {"host", err(broken.hostInfo()), "parse " + root + "/proc/uptime: uptime does not hold two numbers: \"soon\""},
      {"partitions", err(broken.partitions(false)),
       "parse " + root +
           "/proc/1/mountinfo: malformed mountinfo line: "
           "\"36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 ext3 /dev/root rw\""},
      {"net", err(broken.netTotals()),
       "parse " + root + "/proc/net/dev: net/dev line does not hold 16 counters: \"  eth0: 1234 5 0 0\""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.want) << c.what;

  LiveOptions missing;
  missing.root = root + "/nowhere";
  EXPECT_EQ(err(LiveMetricsSource(missing).virtualMemory()),
            "open " + root + "/nowhere/proc/meminfo: no such file or directory");
  Status scan = LiveMetricsSource(missing).forEachProcess(kProcessCPUPercent, [](const ProcessSample&) {});
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().message(), "open " + root + "/nowhere/proc: no such file or directory");
}

TEST(LiveSourceFixtureTest, ProcessScanReadsEachProcessAndSkipsNothingItself) {
  LiveMetricsSource vm(fixtureOptions("debian-vm"));
  struct Seen {
    std::optional<double> cpu;
    std::optional<uint64_t> resident;
    std::optional<float> memory;
    bool hasStatus;
  };
  std::map<int, Seen> seen;
  Status scan = vm.forEachProcess(kProcessCPUPercent | kProcessResident | kProcessMemoryPercent | kProcessSwapStatus,
                                  [&](const ProcessSample& p) {
                                    seen[p.pid] = {p.cpuPercent, p.residentBytes, p.memoryPercent,
                                                   p.status.has_value() && p.status->starts_with("Name:")};
                                  });
  ASSERT_TRUE(scan) << scan.error().message();
  std::vector<int> pids;
  for (const auto& [pid, s] : seen) pids.push_back(pid);
  EXPECT_EQ(pids, (std::vector<int>{1, 2, 412, 733, 901, 902, 903, 904, 1200, 1201, 1500}));

  // postgres: (300000 + 60000 + 90000 blkio) ticks = 4500 s over 10000 − 1000 s of life.
  EXPECT_DOUBLE_EQ(*seen[901].cpu, 50);
  EXPECT_EQ(*seen[901].resident, 524288 * KiB);
  EXPECT_EQ(*seen[901].memory, 6.25f);
  EXPECT_TRUE(seen[901].hasStatus);
  // Started 0.01 s before the uptime reading with no CPU time: 0.
  EXPECT_EQ(*seen[1500].cpu, 0);
  // A kernel thread has no resident memory but is still a process.
  EXPECT_EQ(*seen[2].resident, 0u);
  // 904 ended between the listing and the reading: visited with nothing readable.
  EXPECT_FALSE(seen[904].cpu || seen[904].resident || seen[904].memory || seen[904].hasStatus);
}

// Status, the costly file, is read only where a process can have swap use: the host must have
// swap in use (a single page is enough), and with stat read anyway a process must have an
// address space. When the swap use cannot be read, status is read for every process.
TEST(LiveSourceFixtureTest, SwapStatusOnlyWhereSwapCanBe) {
  const std::string user = "10 (redis) S 1 10 10 0 -1 4194560 0 0 0 0 5 5 0 0 20 0 1 0 100 8388608 512" +
                           std::string(" 0 0 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  const std::string kernelThread =
      "2 (kthreadd) S 0 2 2 0 -1 2129984 0 0 0 0 0 12 0 0 20 0 1 0 5 0 0 18446744073709551615 0 0 0 0 0 0 0 "
      "2147483647 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  struct Case {
    const char* what;
    std::optional<std::string> meminfo;  // none: the file is missing
    unsigned fields;
    std::vector<int> withStatus;  // of processes 2 and 10
  };
  const std::string withSwap = "MemTotal: 1048576 kB\nSwapTotal: 1048576 kB\nSwapFree: 1048572 kB\n";
  const std::string swapUnused = "MemTotal: 1048576 kB\nSwapTotal: 1048576 kB\nSwapFree: 1048576 kB\n";
  const std::string noSwap = "MemTotal: 1048576 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n";
  const unsigned withStat = kProcessCPUPercent | kProcessSwapStatus;
  // Longer than the first read's room (a host with thousands of CPUs has long masks): read whole.
  const std::string userStatus = "Name:\tredis\nCpus_allowed:\t" + std::string(9000, 'f') + "\nVmSwap:\t4 kB\n";
  const Case cases[] = {
      {"one page of swap used, stat read", withSwap, withStat, {10}},
      {"one page of swap used, status only", withSwap, kProcessSwapStatus, {2, 10}},
      {"swap unused", swapUnused, withStat, {}},
      {"swap unused, status only", swapUnused, kProcessSwapStatus, {}},
      {"no swap", noSwap, kProcessResident | kProcessSwapStatus, {}},
      {"swap use unreadable", std::nullopt, kProcessSwapStatus, {2, 10}},
      {"status not asked for", withSwap, kProcessCPUPercent, {}},
  };
  for (const Case& c : cases) {
    test::TempDir tree;
    tree.write("proc/uptime", "1000.00 9000.00\n");
    tree.write("proc/2/stat", kernelThread);
    tree.write("proc/2/status", "Name:\tkthreadd\nUmask:\t0000\n");
    tree.write("proc/10/stat", user);
    tree.write("proc/10/status", userStatus);
    if (c.meminfo) tree.write("proc/meminfo", *c.meminfo);
    LiveOptions options = fixtureOptions("debian-vm");
    options.root = tree.path();
    std::vector<int> withStatus;
    Status scan = LiveMetricsSource(options).forEachProcess(c.fields, [&](const ProcessSample& p) {
      if (p.status) {
        if (p.pid == 10) {
          EXPECT_EQ(*p.status, userStatus) << c.what;
        }
        withStatus.push_back(p.pid);
      }
    });
    ASSERT_TRUE(scan) << c.what << ": " << scan.error().message();
    std::sort(withStatus.begin(), withStatus.end());
    EXPECT_EQ(withStatus, c.withStatus) << c.what;
  }
}

TEST(LiveSourceFixtureTest, ProcessNames) {
  LiveMetricsSource vm(fixtureOptions("debian-vm"));
  struct Case {
    int pid;
    std::string want;  // or the start of the error
    bool ok;
  };
  const std::string procDir = test::fixture("proc/debian-vm") + "/proc/";
  const Case cases[] = {
      {901, "postgres", true},
      {412, "systemd-journald", true},  // 15 characters, command line begins with it
      {733, "unattended-upgr", true},   // 15 characters, command line is python3
      {2, "kthreadd", true},
      {903, "open " + procDir + "903/cmdline: no such file or directory", false},
      {904, "open " + procDir + "904/status: no such file or directory", false},
  };
  for (const Case& c : cases) {
    Result<std::string> name = vm.processName(c.pid);
    EXPECT_EQ(name.ok(), c.ok) << c.pid;
    EXPECT_EQ(name ? *name : name.error().message(), c.want) << c.pid;
  }
}

}  // namespace
}  // namespace luma::host
