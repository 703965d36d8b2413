/*
 * Turns /proc/stat text into CPU counters, a CPU count and a busy percentage. The counters are
 * cumulative, so a caller takes two readings some time apart and hands them to busyPercent, older
 * first. The parsers work on text alone; the readers load the file into the caller's buffer and
 * add its path to parse errors.
 */
#include "host/cpu.h"

#include <array>

#include "base/strings.h"
#include "host/proc_file.h"

namespace luma::host {

Result<CPUTimes> parseCPUTimes(std::string_view procStat) {
  size_t pos = 0;
  std::string_view line;
  while (nextLine(procStat, pos, line)) {
    std::array<std::string_view, 9> f;
    size_t n = fields(line, kBlanks, f.data(), f.size());
    // The exact match passes over the per-CPU lines such as "cpu0".
    if (n == 0 || f[0] != "cpu") continue;
    if (n < 5) return badLine("cpu line has fewer than 4 counters", line);
    CPUTimes t;
    std::array<uint64_t*, 8> slots = {&t.user, &t.nice, &t.system, &t.idle, &t.iowait, &t.irq, &t.softirq, &t.steal};
    // Counters the line lacks stay 0: "cpu 10 0 5 85" fills user to idle and leaves iowait to
    // steal untouched.
    for (size_t i = 1; i < n && i <= slots.size(); ++i) {
      if (!parseU64(f[i], *slots[i - 1])) return badLine("cpu counter is not a number", line);
    }
    return t;
  }
  return Error("no cpu line");
}

Result<int> parseLogicalCPUCount(std::string_view procStat) {
  int count = 0;
  size_t pos = 0;
  std::string_view line;
  while (nextLine(procStat, pos, line)) {
    // Needs a digit after "cpu", which leaves out the aggregate line; the size check comes first
    // so that line[3] exists.
    if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') ++count;
  }
  if (count == 0) return Error("no per-CPU lines");
  return count;
}

double busyPercent(const CPUTimes& before, const CPUTimes& after) {
  uint64_t total0 = before.total();
  uint64_t total1 = after.total();
  // The differences are unsigned and would wrap to huge values if a counter went back. Total 1000
  // to 1200 with busy 300 to 350 gives 50 / 200, 25 percent.
  if (total1 <= total0) return 0;
  uint64_t busy0 = before.busy();
  uint64_t busy1 = after.busy();
  if (busy1 <= busy0) return 0;
  double percent = static_cast<double>(busy1 - busy0) / static_cast<double>(total1 - total0) * 100;
  // Busy can outgrow the total when I/O wait goes back: busy +50 and I/O wait -10 make 50 / 40,
  // cut from 125 to 100.
  return percent > 100 ? 100 : percent;
}

Result<CPUTimes> readCPUTimes(std::string_view root, std::string& buffer) {
  KernelPath path(root, "/proc/stat");
  if (Status s = readFileInto(path, buffer); !s) return s.error();
  Result<CPUTimes> times = parseCPUTimes(buffer);
  if (!times) return wrap("parse " + path.str(), times.error());
  return times;
}

Result<int> readLogicalCPUCount(std::string_view root, std::string& buffer) {
  KernelPath path(root, "/proc/stat");
  if (Status s = readFileInto(path, buffer); !s) return s.error();
  Result<int> count = parseLogicalCPUCount(buffer);
  if (!count) return wrap("parse " + path.str(), count.error());
  return count;
}

}  // namespace luma::host
