// Process and partition listings: who is behind a breach. The three rankings order the host's
// processes by lifetime CPU percentage, resident memory or swap use, highest first, and keep at
// most `limit` rows (a negative limit counts as 0); rows with equal values come in no defined
// order. getAllPartitions lists the usage of every device-backed mount in mount order.
//
// A listing that finds no row returns no list (std::nullopt, written as JSON null); a listing
// that finds rows but keeps none (limit 0) returns an empty list ([]). A process or mount that
// cannot be read is left out; only an unreadable process or mount list fails the call, with
// "failed to get processes: ..." or "failed to get partitions: ...". The listings keep no state
// and may run at the same time from several threads.
//
// Each function has a form that reads the live host and one that takes the metrics source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "host/metrics_source.h"

namespace luma {

struct ProcessInfo {
  int32_t PID = 0;
  std::string Name;          // "unknown" when it cannot be read
  double CPUPercent = 0;     // CPU ranking only
  double MemoryMB = 0;       // resident memory (memory ranking) or swap use (swap ranking)
  double MemoryPercent = 0;  // memory ranking only
};

struct PartitionInfo {
  std::string Device;
  std::string Mountpoint;
  std::string FSType;
  double Total = 0;  // GB
  double Used = 0;   // GB
  double Free = 0;   // GB available to unprivileged users
  double UsedPercent = 0;
};

using ProcessList = std::optional<std::vector<ProcessInfo>>;
using PartitionList = std::optional<std::vector<PartitionInfo>>;

// JSON objects in field order: pid, name, then cpu_percent, memory_mb and memory_percent each
// only when not 0; device, mountpoint, fstype, total_gb, used_gb, free_gb, used_percent always.
boost::json::value toJSON(const ProcessInfo& row);
boost::json::value toJSON(const PartitionInfo& row);
// A list of rows, or null for no list.
boost::json::value toJSON(const ProcessList& rows);
boost::json::value toJSON(const PartitionList& rows);

Result<ProcessList> getTopCPUProcesses(int64_t limit);
Result<ProcessList> getTopMemoryProcesses(int64_t limit);
// Swap use is the first "VmSwap:" line of /proc/<pid>/status, in kB; processes without swap
// use (kernel threads have no such line) are not listed.
Result<ProcessList> getTopSwapProcesses(int64_t limit);
Result<PartitionList> getAllPartitions();

// The three rankings of one reading: every process's files are read once, for the fields the
// wanted rankings need, and each wanted ranking is taken from that reading (the others stay no
// list). Rows, values and order are those of the single rankings below.
enum ProcessRanking : unsigned {
  kRankByCPU = 1u << 0,
  kRankByMemory = 1u << 1,
  kRankBySwap = 1u << 2,
};
struct ProcessRankings {
  ProcessList cpu;
  ProcessList memory;
  ProcessList swap;
};
Result<ProcessRankings> rankProcesses(host::MetricsSource& source, unsigned rankings, int64_t limit);

Result<ProcessList> getTopCPUProcesses(host::MetricsSource& source, int64_t limit);
Result<ProcessList> getTopMemoryProcesses(host::MetricsSource& source, int64_t limit);
Result<ProcessList> getTopSwapProcesses(host::MetricsSource& source, int64_t limit);
Result<PartitionList> getAllPartitions(host::MetricsSource& source);

// The swap use in kB that a status text declares: the second blank-separated field of its first
// line beginning with "VmSwap:" when that is a decimal number, else 0.
int64_t parseVmSwapKb(std::string_view status);

}  // namespace luma
