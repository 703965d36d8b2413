// The kernel-file parsers on inline text: the odd but valid forms, and broken lines that must be
// refused with the line quoted.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "host/cpu.h"
#include "host/disk.h"
#include "host/host_info.h"
#include "host/memory.h"
#include "host/mounts.h"
#include "host/net.h"
#include "host/processes.h"

namespace luma::host {
namespace {

// Reduces parser results with different value types to one string so they fit a single table. A
// success becomes "(no error)", so input accepted by mistake shows up as a plain mismatch and
// error() is not called on a success.
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? "(no error)" : r.error().message();
}

TEST(HostParsersTest, BrokenInputIsRefusedWithTheLineQuoted) {
  struct Case {
    const char* what;
    // Erases each parser's own result type. The view passed in points into the row's text, which
    // outlives the call.
    std::function<std::string(std::string_view)> parse;
    std::string text;
    std::string error;
  };
  // Starts with three fields (number, name, state), and the loop adds 38 more. It must be complete
  // before the table is built, because the row copies it into both its text and its expected
  // error.
  std::string stat42 = "7 (x) S";
  for (int i = 0; i < 38; ++i) stat42 += " 1";  // 41 fields: one short
  const Case cases[] = {
      {"cpu line too short", [](auto t) { return errorOf(parseCPUTimes(t)); }, "cpu  1 2 3\n",
       R"(cpu line has fewer than 4 counters: "cpu  1 2 3")"},
      {"cpu counter not a number", [](auto t) { return errorOf(parseCPUTimes(t)); }, "cpu  1 2 x 4 5\n",
       R"(cpu counter is not a number: "cpu  1 2 x 4 5")"},
      {"no cpu line", [](auto t) { return errorOf(parseCPUTimes(t)); }, "intr 1 2\n", "no cpu line"},
      {"no per-cpu lines", [](auto t) { return errorOf(parseLogicalCPUCount(t)); }, "cpu  1 2 3 4\n",
       "no per-CPU lines"},
      {"meminfo value", [](auto t) { return errorOf(parseMemInfo(t)); }, "MemTotal: 10 kB\nMemFree: lots kB\n",
       R"(meminfo value is not a number: "MemFree: lots kB")"},
      {"meminfo unit", [](auto t) { return errorOf(parseMemInfo(t)); }, "MemTotal: 10 MB\n",
       R"(malformed meminfo line: "MemTotal: 10 MB")"},
      {"meminfo without total", [](auto t) { return errorOf(parseMemInfo(t)); }, "MemFree: 10 kB\n",
       "no MemTotal line"},
      {"mountinfo without separator", [](auto t) { return errorOf(parseMountInfo(t)); },
       "36 35 98:0 /mnt1 /mnt/parent rw master:1 ext3 /dev/root rw\n",
       R"(malformed mountinfo line: "36 35 98:0 /mnt1 /mnt/parent rw master:1 ext3 /dev/root rw")"},
      {"mountinfo without source", [](auto t) { return errorOf(parseMountInfo(t)); }, "36 35 98:0 / / rw - ext3\n",
       R"(malformed mountinfo line: "36 35 98:0 / / rw - ext3")"},
      {"filesystems",
       [](auto t) {
         // This parser yields only a Status, so success is mapped to the same marker as in
         // errorOf.
         Status s = checkFilesystems(t);
         return s ? std::string("(no error)") : s.error().message();
       },
       "nodev\tproc\nweird\text4\n", R"(malformed filesystems line: "weird\text4")"},
      {"net/dev short", [](auto t) { return errorOf(parseNetDev(t)); }, "h1\nh2\n  eth0: 1 2 3\n",
       R"(net/dev line does not hold 16 counters: "  eth0: 1 2 3")"},
      {"net/dev no name", [](auto t) { return errorOf(parseNetDev(t)); },
       "h1\nh2\n 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",
       R"(net/dev line without interface name: " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16")"},
      {"net/dev counter", [](auto t) { return errorOf(parseNetDev(t)); },
       "h1\nh2\nlo: -1 0 0 0 0 0 0 0 5 0 0 0 0 0 0 0\n",
       R"(net/dev counter is not a number: "lo: -1 0 0 0 0 0 0 0 5 0 0 0 0 0 0 0")"},
      {"uptime", [](auto t) { return errorOf(parseUptime(t)); }, "soon later\n",
       R"(uptime is not a number: "soon later")"},
      {"stat short", [](auto t) { return errorOf(parseProcStat(t)); }, stat42,
       "stat holds fewer than 42 fields: \"" + stat42 + "\""},
      {"stat no name", [](auto t) { return errorOf(parseProcStat(t)); }, "7 x S 1",
       R"(stat without command name: "7 x S 1")"},
      {"status no name", [](auto t) { return errorOf(parseStatusName(t)); }, "Umask:\t0022\n",
       "status without Name line"},
  };
  // The whole message is compared, so the quoted line must come without its newline but with its
  // leading blanks and tabs intact. EXPECT lets the remaining rows run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(c.parse(c.text), c.error) << c.what;
}

// The name here is "a) b (c)". Counting starts after the last parenthesis, so R is field 3, 250 is
// field 14 and 33 is field 42. Counting from the first one would take "b" as the state and shift
// the numbers by two, and utime would read 0.
TEST(HostParsersTest, ProcStatCountsFieldsFromTheLastParenthesis) {
  // A command name may hold blanks and parentheses.
  std::string text =
      "4242 (a) b (c)) R 1 4242 4242 0 -1 4194560 10 0 0 0 "
      "250 150 0 0 20 0 1 0 12345 1000 77 18446744073709551615 1 2 3 0 0 0 0 0 0 "
      "0 0 0 17 0 0 0 33 0 0 0 0 0 0 0 0 0 0\n";
  Result<ProcStat> stat = parseProcStat(text);
  ASSERT_TRUE(stat) << stat.error().message();
  EXPECT_EQ(stat->utime, 250u);
  EXPECT_EQ(stat->stime, 150u);
  EXPECT_EQ(stat->startTicks, 12345u);
  EXPECT_EQ(stat->vsizeBytes, 1000u);
  EXPECT_EQ(stat->rssPages, 77u);
  // Field 42 is the last one read; the ten numbers after it are ignored.
  EXPECT_EQ(stat->blkioTicks, 33u);
}

// The percentage is (utime + stime + blkioTicks) / ticks per second, divided by uptime minus start
// time. Here (300 + 100 + 100) / 100 gives 5 s. Without the block I/O ticks the first check would
// give 40.
TEST(HostParsersTest, ProcessCPUPercentIsALifetimeAverage) {
  ProcStat stat;
  stat.utime = 300;
  stat.stime = 100;
  stat.blkioTicks = 100;
  stat.startTicks = 1000;                                     // started at 10 s
  EXPECT_DOUBLE_EQ(processCPUPercent(stat, 20, 100), 50);     // 5 s of CPU over 10 s of life
  // The age is 12.5 - 10 = 2.5 s, and 5 / 2.5 is 200%, with no clamp to 100.
  EXPECT_DOUBLE_EQ(processCPUPercent(stat, 12.5, 100), 200);  // several CPUs: above 100
  // A zero age must not reach the division, which would give infinity.
  EXPECT_EQ(processCPUPercent(stat, 10, 100), 0);             // no age yet
  // An age of -1 s would otherwise come out as -500%.
  EXPECT_EQ(processCPUPercent(stat, 9, 100), 0);              // clock behind the start
}

// The result is rounded to float. Widening it again does not give back the double 100.0 / 3, which
// the second check relies on. A total of zero gives 0 instead of a division by zero.
TEST(HostParsersTest, MemoryPercentCarriesSinglePrecision) {
  float p = processMemoryPercent(1, 3);
  EXPECT_EQ(p, static_cast<float>(100.0 / 3));
  EXPECT_NE(static_cast<double>(p), 100.0 / 3);
  EXPECT_EQ(processMemoryPercent(5, 0), 0);
}

// Linux cuts the name in the status file to 15 bytes, so a name of that length may be incomplete.
// It is then replaced by the base name of the first argument, but only if that continues the short
// name: "python3" does not continue "unattended-upgr", so the short name stays.
TEST(HostParsersTest, LongNamesComeFromTheCommandLine) {
  using namespace std::string_literals;
  struct Case {
    std::string status;
    // Arguments are separated by NUL bytes. The rows need the s suffix, since a string built from
    // a plain literal would end at the first NUL.
    std::string cmdline;
    std::string want;
  };
  const Case cases[] = {
      {"sshd", "/usr/sbin/sshd\0-D\0"s, "sshd"},  // short: command line not used
      {"systemd-journal", "/lib/systemd/systemd-journald\0"s, "systemd-journald"},
      {"unattended-upgr", "/usr/bin/python3\0/usr/bin/unattended-upgrade\0"s, "unattended-upgr"},
      {"systemd-journal", ""s, "systemd-journal"},  // kernel thread or zombie: no arguments
      {"chrome_crashpad", "chrome_crashpad_handler"s, "chrome_crashpad_handler"},  // no NUL at all
      {"abcdefghijklmno", "/opt/x/abcdefghijklmnop/\0"s, "abcdefghijklmnop"},      // trailing slash
      {"abcdefghijklmno", "\0abcdefghijklmnop\0"s, "abcdefghijklmno"},             // empty first arg
  };
  for (const Case& c : cases) {
    EXPECT_EQ(longProcessName(c.status, c.cmdline), c.want) << c.status << " / " << c.cmdline;
  }
  // The boundary is exact: 14 bytes cannot have been cut, 15 may have been.
  EXPECT_FALSE(needsCmdline("fourteen-chars"));
  EXPECT_TRUE(needsCmdline("fifteen-chars-x"));
}

TEST(HostParsersTest, StatusNameIsTrimmed) {
  // Blanks and tabs go from both ends, and the name stops at its newline. The literal lives for
  // the whole program, so the returned view stays valid for the check below.
  Result<std::string_view> name = parseStatusName("Name:\t  kworker/0:1-events  \nUmask:\t0022\n");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "kworker/0:1-events");
}

TEST(HostParsersTest, MountInfoDecodesEscapesAndKeepsOptionalFields) {
  // The doubled backslashes give the parser \040 and \134, octal for 32 (a blank) and 92 (a
  // backslash). The first line has two optional fields and the second has none, so the file system
  // type can only be found from the "-" separator.
  Result<std::vector<MountEntry>> entries = parseMountInfo(
      "72 28 8:17 / /mnt/usb\\040disk\\134x rw shared:37 master:2 - vfat /dev/sdb1 rw\n"
      "73 28 0:50 / /mnt/n rw - fuse.sshfs user@host:/a\\040b rw\n");
  ASSERT_TRUE(entries) << entries.error().message();
  // The entries are indexed below, so a wrong count has to end the test here.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].partition.mountpoint, "/mnt/usb disk\\x");
  EXPECT_EQ((*entries)[0].partition.fstype, "vfat");
  EXPECT_EQ((*entries)[0].partition.device, "/dev/sdb1");
  EXPECT_EQ((*entries)[0].devNumber, "8:17");
  // Escapes are decoded in the source as well as in the mount point.
  EXPECT_EQ((*entries)[1].partition.device, "user@host:/a b");
}

TEST(HostParsersTest, CPUBusyPercentBetweenReadings) {
  CPUTimes a{100, 0, 100, 700, 100, 0, 0, 0};   // total 1000, busy 200
  CPUTimes b{250, 0, 150, 1000, 100, 0, 0, 0};  // total 1500, busy 400
  // Busy time grew by 200 and total time by 500, which gives 40%. The fourth and fifth counters
  // are part of the total but not of the busy time.
  EXPECT_DOUBLE_EQ(busyPercent(a, b), 40);
  EXPECT_EQ(busyPercent(a, a), 0);  // no time passed
  // Both differences are negative here, and -200 / -500 would also give a plausible 40, so the
  // direction has to be checked before dividing.
  EXPECT_EQ(busyPercent(b, a), 0);  // counters went back
  CPUTimes idleOnly = a;
  idleOnly.idle += 500;
  EXPECT_EQ(busyPercent(a, idleOnly), 0);
}

TEST(HostParsersTest, MemoryArithmetic) {
  struct Case {
    const char* what;
    MemInfo info;
    uint64_t used;
    double percent;
    uint64_t available;
  };
  constexpr uint64_t GiB = 1ull << 30;
  // In the first row 8 - 1 - 0.5 - 2 - 0.5 leaves 4 GiB used. In the second, the cache parts add
  // up to 4 GiB but only 3 are not free; the unsigned subtraction would wrap, so used is total
  // minus free. Without a MemAvailable line the value is derived from the other counters, and a
  // zero total gives 0 percent.
  const Case cases[] = {
      {"cache and reclaimable slab are not used",
       {8 * GiB, 1 * GiB, 3 * GiB, true, GiB / 2, 2 * GiB, GiB / 2, 0, 0},
       4 * GiB,
       50,
       3 * GiB},
      {"cache above total - free falls back",
       {4 * GiB, 1 * GiB, 2 * GiB, true, GiB, 2 * GiB, GiB, 0, 0},
       3 * GiB,
       75,
       2 * GiB},
      {"no MemAvailable line", {8 * GiB, 2 * GiB, 0, false, GiB, GiB, 0, 0, 0}, 4 * GiB, 50, 4 * GiB},
      {"nothing known", {0, 0, 0, false, 0, 0, 0, 0, 0}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    VirtualMemory vm = virtualMemoryFrom(c.info);
    EXPECT_EQ(vm.total, c.info.memTotal) << c.what;
    EXPECT_EQ(vm.used, c.used) << c.what;
    EXPECT_DOUBLE_EQ(vm.usedPercent, c.percent) << c.what;
    EXPECT_EQ(vm.available, c.available) << c.what;
  }
  SwapMemory none = swapFrom(0, 0);
  EXPECT_EQ(none.usedPercent, 0);
  // The arguments are total and free: 4096 - 3072 = 1024 used, a quarter of the total.
  SwapMemory quarter = swapFrom(4096, 3072);
  EXPECT_EQ(quarter.used, 1024u);
  EXPECT_DOUBLE_EQ(quarter.usedPercent, 25);
}

TEST(HostParsersTest, DiskUsageFromStatvfs) {
  // The struct keyword is needed because statvfs is also the name of a function.
  struct statvfs st {};
  st.f_frsize = 4096;
  // Counting in this unit would make every size 256 times too large.
  st.f_bsize = 1 << 20;  // preferred I/O size, not the unit of the counts
  st.f_blocks = 1000;
  st.f_bfree = 300;
  st.f_bavail = 200;  // 100 blocks reserved for root
  // Used space is f_blocks - f_bfree, or 700 blocks, while free space is f_bavail, the 200 that
  // ordinary users can get. The percentage therefore divides by 900, not 1000, and gives about
  // 77.8 instead of 70.
  DiskUsage u = diskUsageFrom(st);
  EXPECT_EQ(u.total, 4096u * 1000);
  EXPECT_EQ(u.used, 4096u * 700);
  EXPECT_EQ(u.free, 4096u * 200);
  EXPECT_DOUBLE_EQ(u.usedPercent, 700.0 / 900 * 100);  // used / (used + available)
  // With all counts zero the divisor is zero too, and the percentage must still be 0.
  struct statvfs empty {};
  EXPECT_EQ(diskUsageFrom(empty).usedPercent, 0);
}

}  // namespace
}  // namespace luma::host
