// Per-process values from /proc/<pid>/stat, /proc/<pid>/status and /proc/<pid>/cmdline: the
// parsers and the arithmetic. The scan over all processes lives in metrics_source.
//
// CPU percentage: 100 × (user + system time + aggregated block-I/O delay) over the seconds since
// the process started; an average over its whole life, not its current load, and above 100 for
// a process that uses several CPUs. Name: the Name line of status; the kernel cuts names to 15
// characters, so a name of 15 characters or more is replaced by the base name of the first
// command-line argument when that begins with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace luma::host {

// The fields of /proc/<pid>/stat that the service uses, in clock ticks or pages.
struct ProcStat {
  uint64_t utime = 0;
  uint64_t stime = 0;
  uint64_t startTicks = 0;  // start time after boot
  uint64_t vsizeBytes = 0;  // 0: no address space (a kernel thread, or a process that has ended)
  uint64_t rssPages = 0;
  uint64_t blkioTicks = 0;  // delayacct_blkio_ticks
};

// Parses /proc/<pid>/stat text. The command name in parentheses may hold blanks and
// parentheses, so fields are counted from the last ')'. Errors quote the text.
Result<ProcStat> parseProcStat(std::string_view text);

// 100 × CPU seconds / age in seconds, where age = uptime − start; 0 when the age is not positive.
double processCPUPercent(const ProcStat& stat, double uptimeSeconds, double ticksPerSecond);

// 100 × resident / total, rounded to single precision; 0 when total is 0.
float processMemoryPercent(uint64_t residentBytes, uint64_t totalBytes);

// The Name line of status text without surrounding blanks; fails when there is none.
Result<std::string_view> parseStatusName(std::string_view status);

// The process name from the status name and the command line (NUL-separated arguments): the
// short name, or for a short name of 15 characters or more the base name of the first argument
// when that begins with the short name. The result views one of the inputs.
std::string_view longProcessName(std::string_view statusName, std::string_view cmdline);

// Whether the name rule needs the command line at all.
inline bool needsCmdline(std::string_view statusName) { return statusName.size() >= 15; }

}  // namespace luma::host
