// Host CPU time counters from /proc/stat: the cumulative times of all CPUs together, the
// utilisation between two readings, and the number of logical CPUs online.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace luma::host {

// Cumulative time of all CPUs in clock ticks, by category. Guest time is already part of user
// time, so it is not kept separately.
struct CPUTimes {
  uint64_t user = 0;
  uint64_t nice = 0;
  uint64_t system = 0;
  uint64_t idle = 0;
  uint64_t iowait = 0;
  uint64_t irq = 0;
  uint64_t softirq = 0;
  uint64_t steal = 0;

  uint64_t total() const { return user + nice + system + idle + iowait + irq + softirq + steal; }
  // Everything but idle and I/O wait.
  uint64_t busy() const { return total() - idle - iowait; }
};

// The aggregate "cpu" line of /proc/stat text. Fails when the line is missing or holds fewer
// than four counters or a counter that is not a number.
Result<CPUTimes> parseCPUTimes(std::string_view procStat);

// The number of "cpuN" lines of /proc/stat text (one per online logical CPU); fails when there
// is none.
Result<int> parseLogicalCPUCount(std::string_view procStat);

// Busy share between two readings, 0 to 100; 0 when no time passed or the counters went back.
double busyPercent(const CPUTimes& before, const CPUTimes& after);

// Readers of <root>/proc/stat; `buffer` is reused.
Result<CPUTimes> readCPUTimes(std::string_view root, std::string& buffer);
Result<int> readLogicalCPUCount(std::string_view root, std::string& buffer);

}  // namespace luma::host
