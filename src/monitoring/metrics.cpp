/*
 * Fills one SystemMetrics step by step on the calling thread. CPU, memory and disk are required: a
 * failure there returns the wrapped error and drops the partly filled sample. Time zone, swap and
 * network are optional: a failure is logged and the defaults stay, so a swap or network value of 0
 * can also mean that the reading failed.
 */
#include "monitoring/metrics.h"

#include "base/format.h"
#include "base/log.h"
#include "monitoring/units.h"

namespace luma {
namespace {

constexpr std::chrono::seconds kCPUInterval{1};

}  // namespace

Result<SystemMetrics> collectSystemMetrics(const Config& config, const NetworkStatsReader& collectNetworkStats,
                                           host::MetricsSource& source, Clock& clock) {
  const date::time_zone* zone = nullptr;  // UTC
  if (Result<const date::time_zone*> loaded = loadLocation(config.Timezone)) {
    zone = *loaded;
  } else {
    log::print("Warning: Could not load timezone '{}', using UTC: {}", config.Timezone, loaded.error().message());
  }

  SystemMetrics m;
  m.ServerID = config.Server.ID;
  m.ServerName = config.Server.Name;
  m.Timestamp = clock.now();
  m.TimestampZone = zone;

  Result<std::vector<double>> cpu = source.cpuPercent(kCPUInterval);
  if (!cpu) return wrap("failed to get CPU usage", cpu.error());
  // An empty reading is no error here and leaves CPUPercent at 0, whereas cpuSampler in
  // thresholds.cpp reports it as a failure.
  if (!cpu->empty()) m.CPUPercent = cpu->front();

  Result<host::VirtualMemory> memory = source.virtualMemory();
  if (!memory) return wrap("failed to get memory stats", memory.error());
  m.MemoryPercent = memory->usedPercent;
  m.MemoryUsedGB = bytesToGB(memory->used);
  m.MemoryTotalGB = bytesToGB(memory->total);

  Result<host::DiskUsage> disk = source.diskUsage("/");
  if (!disk) return wrap("failed to get disk stats", disk.error());
  m.DiskPercent = disk->usedPercent;
  m.DiskUsedGB = bytesToGB(disk->used);
  m.DiskTotalGB = bytesToGB(disk->total);

  if (Result<host::SwapMemory> swap = source.swapMemory()) {
    m.SwapPercent = swap->usedPercent;
    m.SwapUsedGB = bytesToGB(swap->used);
    m.SwapTotalGB = bytesToGB(swap->total);
  } else {
    log::print("Warning: failed to get swap stats: {}", escapeControl(swap.error().message()));
  }

  // The second test is needed because calling an empty std::function throws. With a NetworkMonitor
  // behind it, each reading starts the next measuring interval, so the reader is called at most
  // once per sample.
  if (config.Monitoring.Network.Enabled && collectNetworkStats) {
    if (Result<NetworkRates> rates = collectNetworkStats()) {
      m.NetworkInKBps = rates->InKBps;
      m.NetworkOutKBps = rates->OutKBps;
    } else {
      log::print("Warning: failed to get network stats: {}", escapeControl(rates.error().message()));
    }
  }
  return m;
}

}  // namespace luma
