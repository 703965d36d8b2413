// The system-metrics facility: everything the service reads about the host, behind one
// interface so that callers can be tested against scripted values.
//
// LiveMetricsSource reads the running kernel (/proc, /sys, statvfs, sysinfo) under a root folder:
// "/" on a live host, a fixture tree in tests. It keeps no state between calls; every method is
// safe to call from several threads at once. Failures come back as Error values whose text names
// the file or call that failed; nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/function_ref.h"
#include "base/time.h"
#include "host/disk.h"
#include "host/host_info.h"
#include "host/memory.h"
#include "host/mounts.h"
#include "host/net.h"

namespace luma::host {

// What a process scan reads per process (bit flags).
//
// kProcessSwapStatus: the text of /proc/<pid>/status, the one file that tells a process's swap
// use, for the processes that can have any. Status is the costliest of a process's files for the
// kernel to produce, so the live source leaves it out where no swap use can be: for every
// process when the host has no swap in use (then no process holds swapped pages), and for a
// process that stat shows without an address space (a kernel thread, an ended process: their
// status has no VmSwap line), when stat is read for the other fields anyway.
enum ProcessField : unsigned {
  kProcessCPUPercent = 1u << 0,
  kProcessResident = 1u << 1,
  kProcessMemoryPercent = 1u << 2,
  kProcessSwapStatus = 1u << 3,
};

// One process as a scan saw it. A value asked for but not readable (the process ended, access
// was denied, the total memory was unknown) is left empty; the caller decides what that means.
struct ProcessSample {
  int pid = 0;
  std::optional<double> cpuPercent;  // lifetime average, see host/process.h
  std::optional<uint64_t> residentBytes;
  std::optional<float> memoryPercent;      // 100 × resident / total memory, single precision
  std::optional<std::string_view> status;  // see kProcessSwapStatus; valid during the visit only
};

using ProcessVisitor = FunctionRef<void(const ProcessSample&)>;

class MetricsSource {
 public:
  virtual ~MetricsSource() = default;

  // Host CPU utilisation over `interval`, all CPUs together: a list whose first element is the
  // busy percentage, 0 to 100. Blocks for the interval.
  virtual Result<std::vector<double>> cpuPercent(std::chrono::nanoseconds interval) = 0;
  virtual Result<int> logicalCPUCount() = 0;
  virtual Result<VirtualMemory> virtualMemory() = 0;
  virtual Result<SwapMemory> swapMemory() = 0;
  // File-system usage of the file system holding `path`.
  virtual Result<DiskUsage> diskUsage(const std::string& path) = 0;
  // Mounted partitions in mount order: device-backed only, or with `all` every mount.
  virtual Result<std::vector<Partition>> partitions(bool all) = 0;
  // Byte counters summed over every interface; nothing when the kernel lists no interface.
  virtual Result<std::optional<NetCounters>> netTotals() = 0;
  virtual Result<std::vector<NetCounters>> netPerInterface() = 0;
  virtual Result<HostInfo> hostInfo() = 0;

  // Calls `visit` once per process, in the order of the process list, with the values asked for
  // in `fields`. Fails only when the process list itself cannot be read.
  virtual Status forEachProcess(unsigned fields, ProcessVisitor visit) = 0;
  // The name of one process (see host/process.h); fails when the process has ended or its
  // status or, for a long name, its command line cannot be read.
  virtual Result<std::string> processName(int pid) = 0;
};

struct LiveOptions {
  std::string root = "/";
  // How cpuPercent waits for its interval (systemClock() when null); tests pass a fake clock so
  // that nothing sleeps. Must outlive the source.
  Clock* clock = nullptr;
  // 0: the running system's values (sysconf).
  long pageSize = 0;
  long clockTicksPerSecond = 0;
};

class LiveMetricsSource final : public MetricsSource {
 public:
  explicit LiveMetricsSource(LiveOptions options = {});

  // Swap comes from sysinfo(2) when the root is "/"; under any other root (a fixture tree) from
  // the SwapTotal and SwapFree lines of <root>/proc/meminfo.
  Result<std::vector<double>> cpuPercent(std::chrono::nanoseconds interval) override;
  Result<int> logicalCPUCount() override;
  Result<VirtualMemory> virtualMemory() override;
  Result<SwapMemory> swapMemory() override;
  Result<DiskUsage> diskUsage(const std::string& path) override;
  Result<std::vector<Partition>> partitions(bool all) override;
  Result<std::optional<NetCounters>> netTotals() override;
  Result<std::vector<NetCounters>> netPerInterface() override;
  Result<HostInfo> hostInfo() override;
  Status forEachProcess(unsigned fields, ProcessVisitor visit) override;
  Result<std::string> processName(int pid) override;

 private:
  LiveOptions options_;
  bool liveRoot_;
};

// The process-wide live source over "/", created on first use.
MetricsSource& liveMetrics();

}  // namespace luma::host
