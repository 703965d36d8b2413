// One sample of the host for a monitoring cycle: CPU, memory, root file system, swap and, when
// network monitoring is enabled, the network throughput since the previous reading.
//
// collectSystemMetrics blocks for the one-second CPU interval (through the metrics source's
// clock). It keeps no state of its own and may run in overlapping cycles at once; the network
// reading's state belongs to whoever supplies `collectNetworkStats`.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "config/config.h"
#include "base/error.h"
#include "base/time.h"
#include "host/metrics_source.h"

namespace luma {

// Received and sent throughput in KB/s.
struct NetworkRates {
  double InKBps = 0;
  double OutKBps = 0;
};

// Reads the network throughput since the previous reading (the network baseline's reading).
using NetworkStatsReader = std::function<Result<NetworkRates>()>;

struct SystemMetrics {
  std::string ServerID;
  std::string ServerName;
  // Start of the sample, to be shown in `TimestampZone` (nullptr: UTC).
  std::chrono::system_clock::time_point Timestamp;
  const date::time_zone* TimestampZone = nullptr;
  double CPUPercent = 0;
  double MemoryPercent = 0;
  double MemoryUsedGB = 0;
  double MemoryTotalGB = 0;
  double DiskPercent = 0;
  double DiskUsedGB = 0;
  double DiskTotalGB = 0;
  double SwapPercent = 0;
  double SwapUsedGB = 0;
  double SwapTotalGB = 0;
  double NetworkInKBps = 0;
  double NetworkOutKBps = 0;
};

// Takes one sample, in this order: time zone (an unknown zone logs "Warning: Could not load
// timezone '<name>', using UTC: <error>"), time, CPU over one second, memory, usage of "/",
// swap, network. CPU, memory and disk failures end the call with "failed to get CPU usage: ...",
// "failed to get memory stats: ..." or "failed to get disk stats: ..." and nothing later is
// read. A swap or network failure logs "Warning: failed to get swap stats: ..." or "Warning:
// failed to get network stats: ..." and leaves those fields 0. The network is read only when
// monitoring.network.enabled is true and a reader is given.
Result<SystemMetrics> collectSystemMetrics(const Config& config, const NetworkStatsReader& collectNetworkStats = {},
                                           host::MetricsSource& source = host::liveMetrics(),
                                           Clock& clock = systemClock());

}  // namespace luma
